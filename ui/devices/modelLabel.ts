import type { Language } from '../shell/language';
import { storedText, storedValueLabel } from '../shell/storedTexts';

/** Whether `model` is the exact placeholder a NetBox import stores for a device without a model. */
export function isUnknownModel(model: string | null | undefined): boolean {
  return !!model && model === storedText('devices.models', 'unknown');
}

/**
 * A device's model in the interface language (or `language`): only the exact placeholder a NetBox import stores for
 * a device without one is worded; any other model, a real one named "Unknown" too, is shown as stored.
 */
export function modelLabel(model: string | undefined, language?: Language): string {
  if (!model) return '';
  return isUnknownModel(model) ? storedValueLabel('devices.models', model, language) : model;
}

/**
 * A device's model as a value to edit in a form: the placeholder is no model, so the field is empty (a form holds no
 * word in place of a missing value); any other model as stored. Exports keep the stored value so they round-trip.
 */
export function editableModel(model: string | null | undefined): string {
  return !model || isUnknownModel(model) ? '' : model;
}

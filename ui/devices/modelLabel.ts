import type { Language } from '../shell/language';
import { storedText, storedValueLabel } from '../shell/storedTexts';

/**
 * A device's model in the interface language (or `language`): only the exact placeholder a NetBox import stores for
 * a device without one is worded; any other model, a real one named "Unknown" too, is shown as stored.
 */
export function modelLabel(model: string | undefined, language?: Language): string {
  if (!model) return '';
  return model === storedText('devices.models', 'unknown') ? storedValueLabel('devices.models', model, language) : model;
}

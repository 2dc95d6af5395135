// A workbench run's summary in the run store: written from a template of its own, in Chinese as the store has
// always held it, and shown in the interface language (an earlier summary too, being the same Chinese text).
import { storedText, storedTextLabel } from '../../shell/storedTexts';
import type { Language } from '../../shell/language';
import { storedValueTexts } from '../../locales/storedValues';

export type RunSummaryKey = keyof (typeof storedValueTexts)['zh-CN']['records']['workbenchRuns'];

const group = 'records.workbenchRuns';

/** The summary stored for a run. */
export const runSummary = (key: RunSummaryKey, values: Record<string, string> = {}) => storedText(group, key, values);

/** A stored run summary in the interface language; one no template wrote is shown as stored. */
export const shownRunSummary = (text: string | null | undefined, language?: Language) => storedTextLabel(group, text, language);

// The words runs are told in: analyzers describe findings with them, answers are written in them. The trace words a finding in the interface language through the
// page's texts, an answer in the question's language through these tables, so both are at hand whichever
// language the interface loaded.
import { workbenchRunZh } from '../../locales/workbenchRun';
import { storedTextLabel } from '../../shell/storedTexts';
import { templateValues } from '../../shell/templates';
import { workbenchRunEn } from '../../locales/workbenchRun.en';

export type WordingLanguage = 'zh' | 'en';

/** A finding text by its key under the run's `findings` texts, with its placeholders filled. */
export type FindingWords = (key: string, values?: Record<string, unknown>) => string;

/** A text with its {{name}} placeholders filled from `values`. */
export function fillText(text: string, values: Record<string, unknown> = {}): string {
  return text.replace(/\{\{(\w+)\}\}/g, (_all, name: string) => String(values[name] ?? ''));
}

/** A run text of a language by its key under the run's texts, with its placeholders filled. */
export type RunWords = (key: string, values?: Record<string, unknown>) => string;

const lookup = (table: unknown, key: string): unknown =>
  key.split('.').reduce<unknown>((node, part) => (node && typeof node === 'object' ? (node as Record<string, unknown>)[part] : undefined), table);

/** The run's words of a language: answers use the question's language whichever language the interface loaded. */
export function runWords(language: WordingLanguage): RunWords {
  const table = language === 'en' ? workbenchRunEn : workbenchRunZh;
  return (key, values) => {
    const found = lookup(table, key);
    return typeof found === 'string' ? fillText(found, values) : key;
  };
}

/** The finding words of a language, from the run's texts of that language. */
export function findingWords(language: WordingLanguage): FindingWords {
  const words = runWords(language);
  return (key, values) => words(`findings.${key}`, values);
}

type TextTable = { [key: string]: string | TextTable };

/** The Chinese text of `table` that `text` is written from, and the values its placeholders stood for. */
function matchStored(table: TextTable, text: string, prefix = ''): { key: string; values: Record<string, string> } | undefined {
  for (const [key, template] of Object.entries(table)) {
    if (typeof template !== 'string') {
      const found = matchStored(template, text, `${prefix}${key}.`);
      if (found) return found;
      continue;
    }
    const values = templateValues(template, text);
    if (values) return { key: `${prefix}${key}`, values };
  }
  return undefined;
}

// The run's stored texts an answer may quote: why a gate holds an action, why an investigation stopped, the
// gaps adapters and analyzers report, why a capability was picked, what keeps a diagnosis from being sure and
// the playbooks' starting hypotheses and what a diagnosis asks before it starts.
const STORED_SECTIONS = ['gateReasons', 'blockedReasons', 'gaps', 'routeReasons', 'uncertainties', 'hypotheses', 'clarifications'] as const;

/**
 * A text the run stored in Chinese (a gate's reason, a blocked investigation's reason, a data gap), in the given
 * language: the text is matched against the Chinese texts of those kinds (their placeholders standing for any
 * words, themselves put in the language) and written with the same values; a part the tables do not know stays
 * as stored. A text no table knows whole is put part by part where "；" joins parts.
 */
export function storedTextIn(language: WordingLanguage, text: string, depth = 0): string {
  if (language === 'zh' || !text) return text;
  for (const section of STORED_SECTIONS) {
    const found = matchStored(workbenchRunZh[section] as TextTable, text);
    // One subject's gap holds one gap: "a: x；b: y" joins two, put part by part below.
    if (!found || (found.key === 'ofSubject' && found.values.gap.includes('；'))) continue;
    // Earlier releases wrote an unknown value as "未知", which is written "-" now.
    const valueIn = (value: string) => (value === '未知' ? '-' : storedTextIn(language, value, depth + 1));
    const values = depth < 2 ? Object.fromEntries(Object.entries(found.values).map(([name, value]) => [name, valueIn(value)])) : found.values;
    return runWords(language)(`${section}.${found.key}`, values);
  }
  // An inspection task's own stored line (cancelled, gone), quoted as a device action's failure.
  const inspection = storedTextLabel('records.inspection', text, 'en-US');
  if (inspection !== text) return inspection;
  const parts = text.split('；');
  return parts.length > 1 ? parts.map((part) => storedTextIn(language, part, depth)).join(workbenchRunEn.environment.gapSeparator) : text;
}

/**
 * A gap's text as a run stores it: its template under the run's `gaps` texts, in Chinese, which `storedTextIn`
 * words in the language it is shown in.
 */
export const storedGap = (key: keyof (typeof workbenchRunZh)['gaps'], values: Record<string, unknown> = {}) => runWords('zh')(`gaps.${key}`, values);

/** An uncertainty of a diagnosis as the run stores it, in Chinese, worded where shown by `storedTextIn`. */
export const storedUncertainty = (key: keyof (typeof workbenchRunZh)['uncertainties'], values: Record<string, unknown> = {}) =>
  runWords('zh')(`uncertainties.${key}`, values);

/** A gate's reason, stored in Chinese, in the given language. */
export function gateReasonIn(language: WordingLanguage, reason: string): string {
  return storedTextIn(language, reason);
}

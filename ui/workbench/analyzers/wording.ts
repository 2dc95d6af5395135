// The words analyzers describe findings with. The trace words a finding in the interface language through the
// page's texts, an answer in the question's language through these tables, so both are at hand whichever
// language the interface loaded.
import { workbenchRunZh } from '../../locales/workbenchRun';
import { workbenchRunEn } from '../../locales/workbenchRun.en';

export type WordingLanguage = 'zh' | 'en';

/** A finding text by its key under the run's `findings` texts, with its placeholders filled. */
export type FindingWords = (key: string, values?: Record<string, unknown>) => string;

/** A text with its {{name}} placeholders filled from `values`. */
export function fillText(text: string, values: Record<string, unknown> = {}): string {
  return text.replace(/\{\{(\w+)\}\}/g, (_all, name: string) => String(values[name] ?? ''));
}

/** The finding words of a language, from the run's texts of that language. */
export function findingWords(language: WordingLanguage): FindingWords {
  const table = (language === 'en' ? workbenchRunEn : workbenchRunZh).findings as Record<string, unknown>;
  return (key, values) => {
    const found = key.split('.').reduce<unknown>((node, part) => (node && typeof node === 'object' ? (node as Record<string, unknown>)[part] : undefined), table);
    return typeof found === 'string' ? fillText(found, values) : key;
  };
}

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
    const found = key
      .split('.')
      .reduce<unknown>((node, part) => (node && typeof node === 'object' ? (node as Record<string, unknown>)[part] : undefined), table);
    return typeof found === 'string' ? fillText(found, values) : key;
  };
}

/**
 * A gate's reason, stored in Chinese, in the given language: the reason is matched against the Chinese texts of
 * the gate's reasons (their placeholders standing for any word) and written with the same values; a reason the
 * table does not know stays as stored.
 */
export function gateReasonIn(language: WordingLanguage, reason: string): string {
  if (language === 'zh') return reason;
  for (const [key, template] of Object.entries(workbenchRunZh.gateReasons)) {
    const names: string[] = [];
    const pattern = template.replace(/[.*+?^${}()|[\]\\]/g, '\\$&').replace(/\\\{\\\{(\w+)\\\}\\\}/g, (_all, name: string) => {
      names.push(name);
      return '(\\S+?)';
    });
    const found = new RegExp(`^${pattern}$`).exec(reason);
    if (found)
      return fillText(
        workbenchRunEn.gateReasons[key as keyof typeof workbenchRunEn.gateReasons],
        Object.fromEntries(names.map((name, at) => [name, found[at + 1]])),
      );
  }
  return reason;
}

// A background inspection's stored lines (ui/workbench/inspection/health.ts writes them in Chinese) as a person reads
// them: the line by its template, and what it quotes, the collection's failure lines or the core's failure, by
// theirs, so that a quoted line is not left in the language it was stored in.
import { collectionErrorLine, splitStoredLines } from '../../devices/collectionErrorLines';
import { failuresZh } from '../../locales/failures';
import { failuresEn } from '../../locales/failures.en';
import { storedValueTexts } from '../../locales/storedValues';
import { workbenchRunZh } from '../../locales/workbenchRun';
import { workbenchRunEn } from '../../locales/workbenchRun.en';
import { coreLineText, storedCoreLine } from '../../shell/coreErrors';
import { currentLanguage, type Language } from '../../shell/language';
import { storedTextLabel } from '../../shell/storedTexts';
import { fillTemplate, templateValues } from '../../shell/templates';

const STORED = storedValueTexts['zh-CN'].records.inspection;
// How each language lists the collection's failure lines a stored line quotes.
const JOINERS: Record<Language, string> = { 'zh-CN': workbenchRunZh.environment.gapSeparator, 'en-US': workbenchRunEn.environment.gapSeparator };

/** Collection failure lines joined as stored, each in `language`: a part that starts no line belongs to the one before. */
function collectionLinesIn(joined: string, language: Language): string {
  return splitStoredLines(joined)
    .map((line) => collectionErrorLine(line, language))
    .join(JOINERS[language]);
}

/** A failure of the core as the window worded it when stored (in either language), in `language`. */
function coreFailureIn(text: string, language: Language): string {
  const line = storedCoreLine(text, failuresZh) ?? storedCoreLine(text, failuresEn);
  return line ? coreLineText(line, language) : text;
}

/** A stored line of a background inspection in the interface language (or `language`), with what it quotes. */
export function inspectionLineText(text: string, language: Language = currentLanguage()): string {
  const shown = storedValueTexts[language].records.inspection;
  const evidence = templateValues(STORED.noEvidence, text);
  if (evidence) {
    const errors = evidence.errors === STORED.unreachable ? shown.unreachable : collectionLinesIn(evidence.errors, language);
    return fillTemplate(shown.noEvidence, { errors });
  }
  const collect = templateValues(STORED.collectFailed, text);
  if (collect) return fillTemplate(shown.collectFailed, { error: coreFailureIn(collect.error, language) });
  return storedTextLabel('records.inspection', text, language);
}

// Whether a knowledge answer cites the retrieved passages honestly, and the answer that replaces one that does not.
// Answers are written with the markers of the question's language; the check takes either language's, so an
// answer stored by an earlier release (always Chinese) still passes as it did.
import type { KnowledgePolicy } from '../schemas';
import { runWords, type WordingLanguage } from '../analyzers/wording';

export interface FidelityReport {
  passed: boolean;
  citedReferenceNumbers: number[];
  missingReferenceNumbers: number[];
  uncitedClaims: string[];
  /** Why the answer failed, in the run's stored (Chinese) words. */
  violations: string[];
}

const zh = runWords('zh');
const en = runWords('en');
const escape = (text: string) => text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
// A marker without its colon, as the model may write it with either colon.
const bare = (heading: string) => heading.replace(/[:：]$/, '');
const citationPattern = (language: WordingLanguage) => escape(runWords(language)('knowledge.citation', { number: '\u0000' })).replace('\u0000', '(\\d+)');

const LOCAL = [bare(zh('knowledge.localHeading')), bare(en('knowledge.localHeading'))];
const MODEL_SUPPLEMENT = [bare(zh('knowledge.supplementHeading')), bare(en('knowledge.supplementHeading'))];
// The supplement's marker: the model's own one, or a bare "supplement" heading that fails to say whose it is.
// English is taken only as a heading, so the word inside a sentence is not a marker.
const SUPPLEMENT = new RegExp(`(?:${escape(MODEL_SUPPLEMENT[0])}|补充说明)[:：]?|^[ \\t]*(?:Model\\s+)?supplement[ \\t]*:`, 'im');
const CITATION = new RegExp(`${citationPattern('zh')}|${citationPattern('en')}`, 'gi');
const CITED = new RegExp(`${citationPattern('zh')}|${citationPattern('en')}`, 'i');
const HEADINGS = [
  ...LOCAL,
  ...MODEL_SUPPLEMENT,
  '补充说明',
  'Supplement',
  zh('knowledge.references'),
  en('knowledge.references'),
  '未检索到的部分',
  '知识库覆盖范围',
].map((heading) => bare(heading.split('\n')[0]));
const HEADING = new RegExp(`^(?:${HEADINGS.map(escape).join('|')})[:：]?$`, 'i');

const includesAny = (text: string, markers: string[]) => markers.some((marker) => text.toLowerCase().includes(marker.toLowerCase()));

export function checkFidelity(answer: string, referenceCount: number, policy: KnowledgePolicy): FidelityReport {
  const marker = SUPPLEMENT.exec(answer);
  const supplement = marker ? answer.slice(marker.index + marker[0].length) : '';
  const cited = [...new Set([...answer.matchAll(CITATION)].map((match) => Number(match[1] ?? match[2])))].sort((a, b) => a - b);
  const missing = cited.filter((number) => number < 1 || number > referenceCount);
  const preferred = policy === 'knowledge_preferred';
  const local = preferred && marker ? answer.slice(0, marker.index) : answer;
  const uncited =
    policy === 'knowledge_only' || preferred
      ? local
          .split('\n')
          .map((line) => line.trim())
          .filter((line) => [...line].length >= 8 && !HEADING.test(line) && !CITED.test(line))
      : [];
  const violations: string[] = [];
  if (referenceCount > 0 && cited.length === 0) violations.push(zh('fidelity.noCitation'));
  if (missing.length) violations.push(zh('fidelity.missingReference'));
  if (uncited.length) violations.push(zh('fidelity.uncitedClaims'));
  if (preferred) {
    if (!includesAny(answer, LOCAL)) violations.push(zh('fidelity.unmarkedLocal'));
    if (marker && !includesAny(marker[0], MODEL_SUPPLEMENT)) violations.push(zh('fidelity.unmarkedSupplement'));
    if (CITED.test(supplement)) violations.push(zh('fidelity.citedSupplement'));
  }
  return { passed: violations.length === 0, citedReferenceNumbers: cited, missingReferenceNumbers: missing, uncitedClaims: uncited, violations };
}

/** The reference list in a language: up to five passages, numbered from 1, white space collapsed. */
export function referenceList(references: Array<{ content: string }>, language: WordingLanguage): string {
  const say = runWords(language);
  return references
    .slice(0, 5)
    .map((reference, index) =>
      say('knowledge.reference', {
        number: index + 1,
        content: reference.content.replace(/\s+/g, ' ').trim(),
        citation: say('knowledge.citation', { number: index + 1 }),
      }),
    )
    .join('\n');
}

/**
 * The answer that replaces one failing the check, in a language: the passages, and for "knowledge_preferred" the
 * model's text marked as supplement, its citations (of either language) marked as the model's.
 */
export function rebuildAnswer(modelAnswer: string, references: Array<{ content: string }>, policy: KnowledgePolicy, language: WordingLanguage): string {
  const say = runWords(language);
  const local = `${say('knowledge.localHeading')}\n${referenceList(references, language)}`;
  if (policy !== 'knowledge_preferred') return local;
  return `${local}\n\n${say('knowledge.supplementHeading')}\n${modelAnswer.replace(CITATION, say('knowledge.supplementCitation'))}`;
}

// Whether a knowledge answer cites the retrieved passages honestly, and the answer that replaces one that does not.
import type { KnowledgePolicy } from '../schemas';

export interface FidelityReport {
  passed: boolean;
  citedReferenceNumbers: number[];
  missingReferenceNumbers: number[];
  uncitedClaims: string[];
  violations: string[];
}

const SUPPLEMENT = /(?:模型)?补充说明[:：]?/;
const CITATION = /\[资料(\d+)\]/g;
const HEADING = /^(来自本地知识库|补充说明|参考方法|未检索到的部分|知识库覆盖范围)[:：]?$/;

export function checkFidelity(answer: string, referenceCount: number, policy: KnowledgePolicy): FidelityReport {
  const marker = SUPPLEMENT.exec(answer);
  const supplement = marker ? answer.slice(marker.index + marker[0].length) : '';
  const cited = [...new Set([...answer.matchAll(CITATION)].map((match) => Number(match[1])))].sort((a, b) => a - b);
  const missing = cited.filter((number) => number < 1 || number > referenceCount);
  const preferred = policy === 'knowledge_preferred';
  const local = preferred && marker ? answer.slice(0, marker.index) : answer;
  const uncited =
    policy === 'knowledge_only' || preferred
      ? local
          .split('\n')
          .map((line) => line.trim())
          .filter((line) => [...line].length >= 8 && !HEADING.test(line) && !/\[资料\d+\]/.test(line))
      : [];
  const violations: string[] = [];
  if (referenceCount > 0 && cited.length === 0) violations.push('回答未引用任何检索资料');
  if (missing.length) violations.push('回答引用了不存在的资料编号');
  if (uncited.length) violations.push('本地知识结论缺少逐项引用');
  if (preferred) {
    if (!answer.includes('来自本地知识库')) violations.push('未标识本地知识库内容');
    if (marker && !marker[0].includes('模型补充说明')) violations.push('模型补充段未明确标识为模型内容');
    if (/\[资料\d+\]/.test(supplement)) violations.push('模型补充段不得伪装为本地资料引用');
  }
  return { passed: violations.length === 0, citedReferenceNumbers: cited, missingReferenceNumbers: missing, uncitedClaims: uncited, violations };
}

/** The reference list: up to five passages, numbered from 1, white space collapsed. */
export function referenceList(references: Array<{ content: string }>): string {
  return references
    .slice(0, 5)
    .map((reference, index) => `${index + 1}. ${reference.content.replace(/\s+/g, ' ').trim()}（[资料${index + 1}]）`)
    .join('\n');
}

/** The answer that replaces one failing the check: the passages, and for "knowledge_preferred" the model's text marked as such. */
export function rebuildAnswer(modelAnswer: string, references: Array<{ content: string }>, policy: KnowledgePolicy): string {
  const local = `来自本地知识库：\n${referenceList(references)}`;
  if (policy !== 'knowledge_preferred') return local;
  return `${local}\n\n模型补充说明：\n${modelAnswer.replace(/\[资料\d+\]/g, '[模型补充]')}`;
}

// A finding in words for answers and the run trace: what is wrong and where, not the finding's type code.
import type { Finding } from './core';
import { describeInterfaceFinding } from './interface';
import { type FindingWords, findingWords } from './wording';

const INTERFACE_TYPES = new Set(['interface_health_anomaly', 'interface_healthy']);

export function describeFinding(finding: Finding, words: FindingWords = findingWords('zh')): string {
  if (INTERFACE_TYPES.has(finding.type)) return describeInterfaceFinding(finding, words);
  const details = (finding.details ?? {}) as Record<string, unknown>;
  for (const key of ['summary', 'title', 'description', 'message']) {
    if (typeof details[key] === 'string' && (details[key] as string).trim()) return (details[key] as string).trim();
  }
  return finding.type;
}

/** The findings that report something wrong, each in words. */
export function describeAnomalies(findings: Finding[], words: FindingWords = findingWords('zh')): string[] {
  return findings.filter((finding) => finding.severity === 'critical' || finding.severity === 'warning').map((finding) => describeFinding(finding, words));
}

/** The run event announcing a finding, in the record the chat page and the stored trace read. */
export function findingProducedEvent(node: string, finding: Finding, at: Date = new Date()) {
  return {
    type: 'finding_produced',
    node,
    findingId: finding.id,
    findingType: finding.type,
    severity: finding.severity,
    summary: describeFinding(finding),
    timestamp: at.toISOString(),
    // A finding the page words itself goes along, so the trace shows it in the interface language.
    ...(INTERFACE_TYPES.has(finding.type) ? { finding } : {}),
  };
}

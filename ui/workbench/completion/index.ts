// How sure a diagnosis may be: the completion judge reads the run state alone, the score is capped by the
// level, and the answer verifier lowers any answer that claims more than the judge allows.
import type { z } from 'zod';
import type { DiagnosisAnswerSchema, WorkbenchRunState } from '../schemas';
import { type Claim, objectiveCoverage, verifyClaims } from '../evidence/claims';
import { type KnownDevice, runWords, storedTextIn, storedUncertainty } from '../analyzers/wording';

export type DiagnosisAnswer = z.infer<typeof DiagnosisAnswerSchema>;
export type Completion = DiagnosisAnswer['completion'];

const ON_SITE = new Set(['asset', 'topology', 'config', 'ssh', 'log', 'ipam', 'business_database', 'user_confirmed']);
const HALTED = new Set(['blocked', 'waiting_user', 'waiting_approval', 'failed', 'cancelled']);
const LEVELS: Completion[] = ['blocked', 'partial', 'probable', 'confirmed'];
const CAPS: Record<Completion, number> = { confirmed: 0.98, probable: 0.85, partial: 0.49, blocked: 0.2 };
const LABELS: Record<Completion, NonNullable<DiagnosisAnswer['confidenceLabel']>> = {
  confirmed: '已确认',
  probable: '高可能',
  partial: '候选原因',
  blocked: '无法确认',
};

export interface RepairVerification {
  valid: boolean;
  reasons: string[];
}

export function verifyRepair(state: WorkbenchRunState): RepairVerification {
  const record = (state.environmentContext as Record<string, any>).repairVerification;
  const isList = (value: unknown): value is string[] => Array.isArray(value) && value.every((item) => typeof item === 'string');
  if (
    !record ||
    !isList(record.beforeFactIds) ||
    !isList(record.afterFactIds) ||
    typeof record.expectedChange !== 'string' ||
    typeof record.observedChange !== 'string' ||
    typeof record.successful !== 'boolean'
  )
    return { valid: false, reasons: [storedUncertainty('noRepairCheck')] };
  const pick = (list: string[]) => list.map((id) => state.facts.find((fact) => fact.id === id));
  const before = pick(record.beforeFactIds);
  const after = pick(record.afterFactIds);
  const reasons: string[] = [];
  if (!before.length || before.some((fact) => !fact)) reasons.push(storedUncertainty('beforeFactsIncomplete'));
  if (!after.length || after.some((fact) => !fact)) reasons.push(storedUncertainty('afterFactsIncomplete'));
  const afterFacts = after.filter((fact): fact is NonNullable<typeof fact> => !!fact);
  const beforeFacts = before.filter((fact): fact is NonNullable<typeof fact> => !!fact);
  if (afterFacts.some((fact) => /command_success|命令执行成功/i.test(fact.type) || /command_success|命令执行成功/i.test(fact.statement)))
    reasons.push(storedUncertainty('commandNotVerification'));
  if (
    afterFacts.length &&
    beforeFacts.length &&
    Math.min(...afterFacts.map((fact) => Date.parse(fact.observedAt))) <= Math.max(...beforeFacts.map((fact) => Date.parse(fact.observedAt)))
  )
    reasons.push(storedUncertainty('afterNotLater'));
  if (afterFacts.some((fact) => !ON_SITE.has(fact.sourceType))) reasons.push(storedUncertainty('afterNotOnSite'));
  if (!record.expectedChange.trim() || !record.observedChange.trim()) reasons.push(storedUncertainty('changeMissing'));
  if (!record.successful) reasons.push(storedUncertainty('repairMissed'));
  return { valid: !reasons.length, reasons };
}

export interface Judgement {
  completion: Completion;
  primaryHypothesisId?: string;
  directFactIds: string[];
  supportingEvidenceIds: string[];
  rejectedHypothesisIds: string[];
  unresolvedHypothesisIds: string[];
  reasons: string[];
  repairVerification: RepairVerification;
}

export function judgeCompletion(state: WorkbenchRunState): Judgement {
  if (state.effectiveMode !== 'diagnosis') throw new Error('Completion Judge 只能用于深度诊断路径');
  const hypotheses = state.investigation?.hypotheses ?? [];
  const open = hypotheses.filter((item) => item.status !== 'rejected');
  const primary = [...open].sort((a, b) => b.supportingEvidenceIds.length - a.supportingEvidenceIds.length || b.confidence - a.confidence)[0];
  const supporting = primary
    ? state.evidence.filter((item) => item.targetHypothesisId === primary.id && item.relation === 'supports' && primary.supportingEvidenceIds.includes(item.id))
    : [];
  const direct = state.facts.filter((fact) => ON_SITE.has(fact.sourceType) && supporting.some((item) => item.factIds.includes(fact.id)));
  const sources = new Set(direct.map((fact) => fact.sourceType));
  const kinds = new Set(direct.map((fact) => fact.type));
  const stale = direct.some((fact) => fact.freshness === 'stale');
  const unresolved = open.filter((item) => item.id !== primary?.id);
  const openContradiction = state.contradictions.some((item) => item.status === 'open');
  const repair = verifyRepair(state);
  const halted = HALTED.has(state.status);
  const reasons: string[] = [];
  if (halted) reasons.push(state.waitingReason || storedUncertainty('runStatus', { status: state.status }));
  if (!primary || !supporting.length) reasons.push(storedUncertainty('noPrimary'));
  if (direct.length < 2) reasons.push(storedUncertainty('fewDirectFacts'));
  if (sources.size < 2) reasons.push(storedUncertainty('noCrossCheck'));
  if (kinds.size < 2) reasons.push(storedUncertainty('fewStateKinds'));
  if (stale) reasons.push(storedUncertainty('staleEvidence'));
  if (openContradiction) reasons.push(storedUncertainty('openContradiction'));
  if (unresolved.length) reasons.push(storedUncertainty('alternativesOpen'));
  reasons.push(...repair.reasons);
  const strong = !!primary && supporting.length >= 2 && direct.length >= 2 && sources.size >= 2 && kinds.size >= 2 && !stale;
  const completion: Completion = halted
    ? 'blocked'
    : state.status === 'completed' && strong && !openContradiction && !unresolved.length && repair.valid
      ? 'confirmed'
      : state.status === 'completed' && strong && !openContradiction && !unresolved.length
        ? 'probable'
        : 'partial';
  return {
    completion,
    ...(primary ? { primaryHypothesisId: primary.id } : {}),
    directFactIds: direct.map((fact) => fact.id),
    supportingEvidenceIds: supporting.map((item) => item.id),
    rejectedHypothesisIds: hypotheses.filter((item) => item.status === 'rejected').map((item) => item.id),
    unresolvedHypothesisIds: unresolved.map((item) => item.id),
    reasons: [...new Set(reasons)],
    repairVerification: repair,
  };
}

export function confidenceScore(state: WorkbenchRunState, judgement: Judgement): { score: number; label: string; factors: string[] } {
  const direct = state.facts.filter((fact) => judgement.directFactIds.includes(fact.id));
  const factors: string[] = [];
  let score = 0.2 + Math.min(0.2, 0.08 * direct.length);
  if (direct.some((fact) => fact.freshness === 'live')) {
    score += 0.12;
    factors.push('包含实时现场证据');
  }
  if (new Set(direct.map((fact) => fact.sourceType)).size >= 2) {
    score += 0.18;
    factors.push('多来源交叉验证');
  }
  if (judgement.repairVerification.valid) {
    score += 0.2;
    factors.push('修复前后验证符合预测');
  }
  const stale = direct.filter((fact) => fact.freshness === 'stale').length;
  if (stale) {
    score -= Math.min(0.2, 0.1 * stale);
    factors.push('存在过期证据');
  }
  if (state.contradictions.some((item) => item.status === 'open')) {
    score -= 0.25;
    factors.push('存在未解决冲突');
  }
  if (judgement.unresolvedHypothesisIds.length) {
    score -= Math.min(0.2, 0.05 * judgement.unresolvedHypothesisIds.length);
    factors.push('存在未排除替代假设');
  }
  if (state.facts.some((fact) => fact.sourceType === 'user_reported')) {
    score -= 0.05;
    factors.push('包含未确认用户描述');
  }
  const capped = Math.min(Math.max(score, 0), CAPS[judgement.completion]);
  return { score: Math.round(capped * 100) / 100, label: LABELS[judgement.completion], factors };
}

/** The proposed answer held to what the judge allows; ids it cites must exist. */
export function verifyAnswer(state: WorkbenchRunState, proposed: DiagnosisAnswer): { verified: boolean; answer: DiagnosisAnswer; issues: string[] } {
  const judgement = judgeCompletion(state);
  const issues: string[] = [];
  const missingFacts = proposed.confirmedFactIds.filter((id) => !state.facts.some((fact) => fact.id === id));
  const missingEvidence = proposed.supportingEvidenceIds.filter((id) => !state.evidence.some((item) => item.id === id));
  if (missingFacts.length) issues.push(storedUncertainty('answerMissingFacts', { ids: missingFacts.join(',') }));
  if (missingEvidence.length) issues.push(storedUncertainty('answerMissingEvidence', { ids: missingEvidence.join(',') }));
  if (LEVELS.indexOf(proposed.completion) > LEVELS.indexOf(judgement.completion))
    issues.push(storedUncertainty('answerRaised', { from: judgement.completion, to: proposed.completion }));
  if (proposed.completion === 'confirmed') {
    if (state.contradictions.some((item) => item.status === 'open')) issues.push(storedUncertainty('confirmedWithContradiction'));
    const cited = state.facts.filter((fact) => proposed.confirmedFactIds.includes(fact.id));
    if (cited.length && cited.every((fact) => fact.freshness === 'stale')) issues.push(storedUncertainty('confirmedOnStale'));
    if (!judgement.repairVerification.valid) issues.push(storedUncertainty('confirmedWithoutRepair'));
  }
  const risky = (state.investigation?.plannedActions ?? []).some((action) => ['R3', 'R4', 'R5'].includes(action.riskLevel) && action.status === 'completed');
  if (risky && !state.approvalIds.length) issues.push(storedUncertainty('unapprovedRisk'));
  const lowered = issues.length > 0 && judgement.completion === 'confirmed';
  const completion: Completion = lowered ? 'probable' : judgement.completion;
  const { score } = confidenceScore(state, judgement);
  const answer: DiagnosisAnswer = {
    ...proposed,
    completion,
    confirmedFactIds: judgement.directFactIds,
    supportingEvidenceIds: judgement.supportingEvidenceIds,
    rejectedHypothesisIds: judgement.rejectedHypothesisIds,
    uncertainties: [...new Set([...proposed.uncertainties, ...judgement.reasons, ...issues])],
    confidence: lowered ? Math.min(score, 0.85) : score,
    confidenceLabel: lowered ? '高可能' : LABELS[completion],
    verified: !issues.length,
    verificationIssues: issues,
  };
  return { verified: !issues.length, answer, issues };
}

/** The diagnosis answer of the run: its primary claim checked, the objective's coverage, then the verifier. */
export function diagnosisAnswer(state: WorkbenchRunState, now = () => new Date().toISOString()) {
  const judgement = judgeCompletion(state);
  const primary = state.investigation?.hypotheses.find((item) => item.id === judgement.primaryHypothesisId);
  const objectiveId = `objective:${state.runId}:diagnosis`;
  const claims: Claim[] = primary
    ? [
        {
          id: `claim:${state.runId}:primary`,
          runId: state.runId,
          objectiveIds: [objectiveId],
          kind: 'hypothesis',
          statement: primary.statement,
          factIds: judgement.directFactIds,
          evidenceIds: judgement.supportingEvidenceIds,
          artifactRefs: [],
          confidence: primary.confidence,
          certainty: judgement.completion === 'confirmed' ? 'verified' : judgement.completion === 'probable' ? 'supported' : 'possible',
        },
      ]
    : [];
  const claimVerifications = verifyClaims({ claims, facts: state.facts, evidence: state.evidence, artifactRefs: [] });
  const coverage = objectiveCoverage({
    objectives: [{ objectiveId, minIndependentSources: 2 }],
    claims,
    verifications: claimVerifications,
    facts: state.facts,
    gaps: [],
    verifiedActionObjectiveIds: [],
  });
  const proposed: DiagnosisAnswer = {
    kind: 'diagnosis',
    summary: primary?.statement || state.waitingReason || storedUncertainty('noRootCause'),
    generatedAt: now(),
    completion: judgement.completion,
    confirmedFactIds: judgement.directFactIds,
    supportingEvidenceIds: judgement.supportingEvidenceIds,
    rejectedHypothesisIds: judgement.rejectedHypothesisIds,
    uncertainties: [],
    recommendedActionIds: (state.investigation?.plannedActions ?? [])
      .filter((action) => action.status === 'planned' || action.status === 'blocked')
      .map((action) => action.actionId),
    verificationIssues: [],
    claims,
    claimVerifications,
    objectiveCoverage: coverage,
  };
  const verification = verifyAnswer(state, proposed);
  return { answer: verification.answer, verification, text: diagnosisText(verification.answer) };
}

/**
 * The answer's frame in the question's language; the findings it names are the analyzers' own words, the stored
 * texts it quotes read against `devices` (see `storedTextIn`).
 */
export function diagnosisText(answer: DiagnosisAnswer, language: 'zh' | 'en' = 'zh', devices: readonly KnownDevice[] = []): string {
  const say = runWords(language);
  const percent = Math.round((answer.confidence ?? 0) * 100);
  const label = answer.confidenceLabel ?? LABELS.blocked;
  const shownLabel = say(`diagnosisFrame.labels.${label}`);
  const lines = [
    say('diagnosisFrame.conclusion', {
      heading: say(`diagnosisFrame.headings.${answer.completion}`),
      summary: storedTextIn(language, answer.summary, devices),
    }),
    say('diagnosisFrame.confidence', { label: shownLabel === `diagnosisFrame.labels.${label}` ? label : shownLabel, percent }),
  ];
  // The uncertainties are stored in Chinese; each is worded in the answer's language.
  const uncertainties = answer.uncertainties.map((item) => storedTextIn(language, item, devices)).join(say('diagnosisFrame.separator'));
  if (uncertainties) lines.push(say('diagnosisFrame.uncertainties', { items: uncertainties }));
  return lines.join('\n');
}

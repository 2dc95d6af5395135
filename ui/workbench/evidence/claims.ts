// How much a claim may say: its cited facts, evidence and artifacts are checked, its confidence capped by the
// freshness and strength of what survives, and objectives are judged by the claims that cover them.
import type { z } from 'zod';
import type { ClaimSchema, ClaimVerificationSchema } from '../schemas';
import type { Evidence, Fact } from '../diagnosis/types';
import { storedUncertainty } from '../analyzers/wording';

export type Claim = z.infer<typeof ClaimSchema>;
export type ClaimVerification = z.infer<typeof ClaimVerificationSchema>;
type Certainty = Claim['certainty'];

export const FRESHNESS_WEIGHT: Record<Fact['freshness'], number> = { live: 1, current: 0.95, historical: 0.75, stale: 0.4 };
const CERTAINTY_ORDER: Certainty[] = ['unknown', 'possible', 'supported', 'verified'];
const ABSENCE_CLAIM = /(?:无|没有|不存在|均正常|全部正常|无异常|零风险)/;
const NOT_OBSERVED = /(?:未发现|未检出|未观察到|当前样本未见|没有匹配到)/;
export const NOT_OBSERVED_CAP = 0.64;

export function verifyClaims({
  claims,
  facts,
  evidence,
  artifactRefs,
}: {
  claims: Claim[];
  facts: Fact[];
  evidence: Evidence[];
  artifactRefs: string[];
}): ClaimVerification[] {
  return claims.map((claim) => {
    const issues: string[] = [];
    const keptFacts = facts.filter((fact) => claim.factIds.includes(fact.id));
    const keptEvidence = evidence.filter((item) => claim.evidenceIds.includes(item.id));
    const keptArtifacts = claim.artifactRefs.filter((ref) => artifactRefs.includes(ref));
    const missingFacts = claim.factIds.filter((id) => !keptFacts.some((fact) => fact.id === id));
    const missingEvidence = claim.evidenceIds.filter((id) => !keptEvidence.some((item) => item.id === id));
    const missingArtifacts = claim.artifactRefs.filter((ref) => !keptArtifacts.includes(ref));
    if (missingFacts.length) issues.push(storedUncertainty('missingFacts', { ids: missingFacts.join(',') }));
    if (missingEvidence.length) issues.push(storedUncertainty('missingEvidence', { ids: missingEvidence.join(',') }));
    if (missingArtifacts.length) issues.push(storedUncertainty('missingArtifacts', { ids: missingArtifacts.join(',') }));
    const citesNothing = !claim.factIds.length && !claim.evidenceIds.length && !claim.artifactRefs.length;
    if (citesNothing) issues.push(storedUncertainty('citesNothing'));
    const limits = [
      ...keptFacts.map((fact) => Math.min(fact.confidence, FRESHNESS_WEIGHT[fact.freshness])),
      ...keptEvidence.map((item) => item.confidence),
      ...(keptArtifacts.length ? [0.9] : []),
    ];
    let cap = limits.length ? Math.min(...limits) : 0;
    if (ABSENCE_CLAIM.test(claim.statement) && keptFacts.some((fact) => NOT_OBSERVED.test(fact.statement))) {
      cap = Math.min(cap, NOT_OBSERVED_CAP);
      issues.push(storedUncertainty('notObservedIsNotAbsent'));
    }
    const contradicted = keptEvidence.some((item) => item.relation === 'contradicts');
    if (contradicted) {
      cap = 0;
      issues.push(storedUncertainty('contradicted'));
    }
    const certainty: Certainty = keptFacts.length && cap >= 0.9 ? 'verified' : cap >= 0.65 ? 'supported' : cap > 0 ? 'possible' : 'unknown';
    const nothingValid = !keptFacts.length && !keptEvidence.length && !keptArtifacts.length;
    const decision =
      nothingValid || missingFacts.length || missingEvidence.length || missingArtifacts.length || contradicted
        ? 'rejected'
        : claim.confidence > cap || CERTAINTY_ORDER.indexOf(claim.certainty) > CERTAINTY_ORDER.indexOf(certainty) || issues.length
          ? 'downgraded'
          : 'accepted';
    return {
      claimId: claim.id,
      decision,
      certainty,
      confidenceCap: cap,
      issues,
      verifiedFactIds: keptFacts.map((fact) => fact.id),
      verifiedEvidenceIds: keptEvidence.map((item) => item.id),
      verifiedArtifactRefs: keptArtifacts,
    };
  });
}

export interface Objective {
  objectiveId: string;
  minIndependentSources?: number;
  requiresFreshness?: Fact['freshness'][];
  requiresActionVerification?: boolean;
}

export interface CoverageGap {
  objectiveIds: string[];
  recoverable: boolean;
}

export interface Coverage {
  objectiveId: string;
  status: 'covered' | 'partial' | 'uncovered' | 'blocked';
  claimIds: string[];
  reasons: string[];
}

export function objectiveCoverage({
  objectives,
  claims,
  verifications,
  facts,
  gaps,
  verifiedActionObjectiveIds,
}: {
  objectives: Objective[];
  claims: Claim[];
  verifications: ClaimVerification[];
  facts: Fact[];
  gaps: CoverageGap[];
  verifiedActionObjectiveIds: string[];
}): Coverage[] {
  return objectives.map((objective) => {
    const own = claims.filter((claim) => {
      const verdict = verifications.find((item) => item.claimId === claim.id)?.decision;
      return claim.objectiveIds.includes(objective.objectiveId) && (verdict === 'accepted' || verdict === 'downgraded');
    });
    const ownFacts = facts.filter((fact) => own.some((claim) => claim.factIds.includes(fact.id)));
    const reasons: string[] = [];
    if (!own.length) reasons.push(storedUncertainty('noVerifiedClaim'));
    const sources = new Set(ownFacts.map((fact) => `${fact.sourceType}|${fact.sourceRef}`));
    if (sources.size < (objective.minIndependentSources ?? 1)) reasons.push(storedUncertainty('fewSources'));
    if (objective.requiresFreshness?.length && !ownFacts.some((fact) => objective.requiresFreshness!.includes(fact.freshness)))
      reasons.push(storedUncertainty('notFresh'));
    if (objective.requiresActionVerification && !verifiedActionObjectiveIds.includes(objective.objectiveId))
      reasons.push(storedUncertainty('actionUnverified'));
    const ownGaps = gaps.filter((gap) => gap.objectiveIds.includes(objective.objectiveId));
    const status = ownGaps.some((gap) => !gap.recoverable) ? 'blocked' : !own.length ? 'uncovered' : reasons.length || ownGaps.length ? 'partial' : 'covered';
    return { objectiveId: objective.objectiveId, status, claimIds: own.map((claim) => claim.id), reasons };
  });
}

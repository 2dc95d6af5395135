// The rules for long-term environment memories: which run facts become candidates, which candidates verify
// themselves, review, correction, invalidation when a dependency changes, and the operator's policies.
import { redactObject, redactText } from '../redaction';
import { evaluatePolicyMemories } from '../risk';
import { type ContextMemoryClient, type EnvironmentMemory, memoryError, type PolicyMemory } from './client';

type Dependency = EnvironmentMemory['dependencyRefs'][number];
type SourceType = EnvironmentMemory['sourceType'];

export interface RunFact {
  id?: string;
  type: string;
  statement: string;
  sourceType: string;
  sourceRef?: string;
  observedAt?: string;
  freshness?: string;
  confidence?: number;
  scope?: { kind: string; refs: string[] };
}

export interface CandidateInput {
  id: string;
  subjectType: string;
  subjectId: string;
  predicate: string;
  value: unknown;
  scope?: { kind: string; refs: string[] };
  sourceType: SourceType;
  sourceRefs: string[];
  confidence: number;
  observedAt: string;
  invalidationRules?: string[];
  dependencyRefs?: Dependency[];
  expiresAt?: string;
}

export interface DependencyChange {
  dependencyType: Dependency['dependencyType'];
  dependencyId: string;
  previousVersion?: string;
  nextVersion?: string;
  changedAt: string;
}

const SOURCE_TYPES: Record<string, SourceType> = {
  asset: 'business_database',
  business_database: 'business_database',
  config: 'config_snapshot',
  ipam: 'ipam',
  topology: 'topology',
  user_confirmed: 'user_confirmed',
};

const DEPENDENCIES: Record<string, [string, Dependency['dependencyType']]> = {
  config: ['new_config_version', 'config_version'],
  topology: ['topology_neighbor_changed', 'topology_neighbor'],
  ipam: ['ipam_assignment_changed', 'ipam_assignment'],
};

const CONFIRMATION_PREDICATES = [/^business\./, /^policy\./, /^criticality\./, /^incident\.root_cause$/];

/** Whether the value holds a secret: its redaction differs from it. */
export function holdsSecret(value: unknown): boolean {
  if (typeof value === 'string') return redactText(value) !== value;
  return JSON.stringify(redactObject(value)) !== JSON.stringify(value);
}

/** 32-bit FNV-1a over the UTF-16 code units, as 8 lower-case hex digits. */
export function fnv1a(text: string): string {
  let hash = 2166136261;
  for (let index = 0; index < text.length; index += 1) {
    hash ^= text.charCodeAt(index);
    hash = Math.imul(hash, 16777619) >>> 0;
  }
  return hash.toString(16).padStart(8, '0');
}

/** A candidate memory, or the reason it cannot be one. */
export function makeCandidate(input: CandidateInput): EnvironmentMemory {
  if (!input.sourceRefs.length) throw memoryError('noSource');
  if (input.sourceType === 'derived') throw memoryError('derived');
  if (holdsSecret(input.value)) throw memoryError('secret');
  const userConfirmed = input.sourceType === 'user_confirmed';
  return {
    id: input.id,
    subjectType: input.subjectType,
    subjectId: input.subjectId,
    predicate: input.predicate,
    value: input.value,
    scope: input.scope ?? { kind: 'global', refs: [] },
    sourceType: input.sourceType,
    sourceRefs: input.sourceRefs,
    confidence: input.confidence,
    verificationStatus: 'candidate',
    sensitivity: 'internal',
    firstObservedAt: input.observedAt,
    lastObservedAt: input.observedAt,
    ...(input.expiresAt ? { expiresAt: input.expiresAt } : {}),
    invalidationRules: input.invalidationRules ?? [],
    dependencyRefs: input.dependencyRefs ?? [],
    version: 1,
    createdBy: userConfirmed ? 'user' : 'system',
    requiresUserConfirmation: userConfirmed || CONFIRMATION_PREDICATES.some((pattern) => pattern.test(input.predicate)),
  };
}

/** The candidates a run's facts give, in fact order; facts that cannot be one are skipped. */
export function candidatesFromFacts(facts: RunFact[], now = new Date()): EnvironmentMemory[] {
  const candidates: EnvironmentMemory[] = [];
  for (const fact of facts) {
    const sourceType = SOURCE_TYPES[fact.sourceType];
    if (!sourceType || fact.freshness === 'live') continue;
    const subjectId = fact.scope?.refs?.[0] || fact.sourceRef;
    if (!subjectId || holdsSecret(fact.statement)) continue;
    const subjectType = fact.scope?.kind === 'device' ? 'device' : fact.scope?.kind === 'site' ? 'site' : fact.type.split(/[._]/)[0] || 'environment';
    const [rule, dependencyType] = DEPENDENCIES[fact.sourceType] ?? ['source_or_device_changed', 'device'];
    const sourceRef = fact.sourceRef ?? '';
    try {
      candidates.push(
        makeCandidate({
          id: `memory-${fnv1a(`${subjectType}${subjectId}${fact.type}${sourceRef}`)}`,
          subjectType,
          subjectId,
          predicate: fact.type,
          value: { statement: fact.statement },
          scope: fact.scope,
          sourceType,
          sourceRefs: sourceRef ? [sourceRef] : [],
          observedAt: fact.observedAt || now.toISOString(),
          confidence: fact.confidence ?? 0,
          invalidationRules: [rule],
          dependencyRefs: [{ dependencyType, dependencyId: subjectId, ...(sourceRef ? { dependencyVersion: sourceRef } : {}), invalidationMode: 'stale' }],
        }),
      );
    } catch {
      // A fact that breaks a candidate rule is not remembered.
    }
  }
  return candidates;
}

export function verifyAutomatically(memory: EnvironmentMemory, now = new Date()): EnvironmentMemory {
  if (memory.verificationStatus !== 'candidate') throw memoryError('verifyPendingOnly');
  if (memory.requiresUserConfirmation) throw memoryError('needsConfirmation');
  if (
    memory.sourceType === 'user_confirmed' ||
    memory.sourceType === 'derived' ||
    !memory.sourceRefs.length ||
    !memory.invalidationRules.length ||
    !memory.dependencyRefs.length ||
    holdsSecret(memory.value)
  ) {
    throw memoryError('notAutoVerifiable');
  }
  return {
    ...memory,
    verificationStatus: 'verified',
    lastVerifiedAt: now.toISOString(),
    confirmedByUser: false,
    reviewedBy: 'system:authoritative-source-policy',
  };
}

export function reviewMemory(memory: EnvironmentMemory, decision: 'confirm' | 'reject', reviewer: string, now = new Date()): EnvironmentMemory {
  if (memory.verificationStatus !== 'candidate') throw memoryError('reviewPendingOnly');
  const { lastVerifiedAt: _dropped, ...rest } = memory;
  return decision === 'confirm'
    ? { ...rest, verificationStatus: 'verified', lastVerifiedAt: now.toISOString(), confirmedByUser: true, reviewedBy: reviewer }
    : { ...rest, verificationStatus: 'rejected', confirmedByUser: false, reviewedBy: reviewer };
}

export function correctMemoryRecord(old: EnvironmentMemory, correction: EnvironmentMemory): { superseded: EnvironmentMemory; correction: EnvironmentMemory } {
  if (old.subjectType !== correction.subjectType || old.subjectId !== correction.subjectId || old.predicate !== correction.predicate) {
    throw memoryError('samePredicate');
  }
  return { superseded: { ...old, verificationStatus: 'superseded', supersededBy: correction.id }, correction: { ...correction, version: old.version + 1 } };
}

const MODE_STATUS = { delete: 'deleted', supersede: 'superseded', stale: 'stale' } as const;

/** The memories after a dependency changed: affected verified ones take the state their dependency names. */
export function invalidateMemories(memories: EnvironmentMemory[], change: DependencyChange): EnvironmentMemory[] {
  return memories.map((memory) => {
    if (memory.verificationStatus !== 'verified') return memory;
    const dependency = memory.dependencyRefs.find(
      (item) =>
        item.dependencyType === change.dependencyType &&
        item.dependencyId === change.dependencyId &&
        !(change.previousVersion && item.dependencyVersion && change.previousVersion !== item.dependencyVersion),
    );
    if (!dependency) return memory;
    return { ...memory, verificationStatus: MODE_STATUS[dependency.invalidationMode ?? 'stale'], lastObservedAt: change.changedAt };
  });
}

export interface PolicyInput {
  id: string;
  scope: { kind: string; refs: string[] };
  policyType: PolicyMemory['policyType'];
  rule: Record<string, unknown>;
  source: PolicyMemory['source'];
  sourceRef?: string;
  confirmedBy?: string;
  confirmedAt: string;
}

export function makePolicy(input: PolicyInput): PolicyMemory {
  if (!input.confirmedBy?.trim()) throw memoryError('policyConfirmation');
  return {
    id: input.id,
    scope: input.scope,
    policyType: input.policyType,
    rule: input.rule,
    source: input.source,
    ...(input.sourceRef ? { sourceRef: input.sourceRef } : {}),
    confirmedBy: input.confirmedBy,
    confirmedAt: input.confirmedAt,
    active: true,
    status: 'active',
    createdAt: input.confirmedAt,
    updatedAt: input.confirmedAt,
    version: 1,
  };
}

/** The policy check the agent graph runs before an action (one rule, shared with the gate). */
export const checkPolicy = evaluatePolicyMemories;

const randomText = () => Math.random().toString(36).slice(2, 10).padEnd(8, '0');

export interface PipelineRun {
  runId: string;
  threadId: string;
  status: string;
  facts: RunFact[];
}

/**
 * After a turn or decision that ended with an answer: the run's facts stored as candidates, those that pass
 * the automatic checks stored as verified, older verified memories of the same subject and predicate made
 * stale (or changed through their configuration dependency), then one usage entry. Returns the written ids.
 */
export async function runFactCandidatePipeline(run: PipelineRun, client: ContextMemoryClient, now = new Date()): Promise<string[]> {
  if (['clarify', 'error', 'cancelled'].includes(run.status) || !run.facts.length) return [];
  const candidates = candidatesFromFacts(run.facts, now);
  if (!candidates.length) return [];
  const known = await client.listEnvironmentMemories(true);
  for (const candidate of candidates) {
    await client.saveEnvironmentMemory(candidate);
    let verified: EnvironmentMemory;
    try {
      verified = verifyAutomatically(candidate, now);
    } catch {
      continue;
    }
    for (const [index, other] of known.entries()) {
      if (
        other.id === verified.id ||
        other.verificationStatus !== 'verified' ||
        other.subjectType !== verified.subjectType ||
        other.subjectId !== verified.subjectId ||
        other.predicate !== verified.predicate
      ) {
        continue;
      }
      const dependency = other.dependencyRefs.find((item) => item.dependencyType === 'config_version');
      const changed = dependency
        ? invalidateMemories([other], {
            dependencyType: 'config_version',
            dependencyId: dependency.dependencyId,
            previousVersion: dependency.dependencyVersion,
            nextVersion: String(verified.version),
            changedAt: now.toISOString(),
          })[0]
        : { ...other, verificationStatus: 'stale' as const, lastObservedAt: now.toISOString() };
      known[index] = changed;
      await client.saveEnvironmentMemory(changed);
    }
    await client.saveEnvironmentMemory(verified);
    known.push(verified);
  }
  await client.appendUsage({
    id: `memory-write-audit-${now.getTime()}-${randomText()}`,
    threadId: run.threadId,
    runId: run.runId,
    memoryId: candidates.map((item) => item.id).join(','),
    memoryType: 'environment_candidate_write',
    recallReason: 'authoritative_fact_candidate_pipeline',
    injectedIntoModel: false,
    usedInConclusion: false,
    createdAt: now.toISOString(),
  });
  return candidates.map((item) => item.id);
}

/** The pipeline for a turn's or decision's result; failures are logged and change nothing else. */
export async function factPipelineAfter(
  threadId: string,
  result: { runId?: string; status?: string; data?: Record<string, any> } | null | undefined,
  client: ContextMemoryClient,
): Promise<void> {
  const facts = result?.data?.workbenchState?.facts;
  if (!result?.runId || !Array.isArray(facts)) return;
  try {
    await runFactCandidatePipeline({ runId: result.runId, threadId, status: String(result.status ?? ''), facts }, client);
  } catch (error) {
    console.error('[OperationsWorkbench] Writing the memory candidate failed:', error);
  }
}

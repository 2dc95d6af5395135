// The memories a turn recalls: ranked environment facts, the older environment memories and the historical
// incident signals, each with why it was recalled.
import type { EnvironmentMemory, IncidentMemory, LegacyEnvironmentMemory } from '../memory/client';

export const RECALLED_ENVIRONMENT = 12;
export const RECALLED_LEGACY = 8;
export const RECALLED_INCIDENTS = 5;
const HORIZON_MS = 180 * 24 * 3600 * 1000;

export const SIGNAL_CONSTRAINT = '该历史事件仅用于产生排查假设；必须使用当前现场证据验证，不能直接形成 confirmed。';

export interface RecalledMemory {
  memoryId: string;
  memoryType: 'environment' | 'incident_historical_signal';
  content: unknown;
  sourceRefs: string[];
  lastVerifiedAt?: string;
  confidence: number;
  status: string;
  recallReason: string;
  currentFactEligible: boolean;
}

const within = (refs: string[], requested: Set<string>) => refs.every((ref) => requested.has(ref));

export function memoryScore(memory: EnvironmentMemory, entityRefs: Set<string>, now = new Date()): number {
  const recency = memory.lastVerifiedAt ? Math.max(0, 1 - (now.getTime() - Date.parse(memory.lastVerifiedAt)) / HORIZON_MS) : 0.5;
  return (entityRefs.has(memory.subjectId) ? 2 : 0) + memory.confidence + recency;
}

/** Verified, in-scope, unexpired memories by score, highest first, at most 12. */
export function rankEnvironmentMemories(memories: EnvironmentMemory[], scopeRefs: string[], entityRefs: string[], now = new Date()): RecalledMemory[] {
  const requested = new Set(scopeRefs);
  const entities = new Set(entityRefs);
  return memories
    .filter(
      (memory) =>
        memory.verificationStatus === 'verified' &&
        (memory.scope.refs.length === 0 || (requested.size > 0 && within(memory.scope.refs, requested))) &&
        !(memory.expiresAt && Date.parse(memory.expiresAt) <= now.getTime()),
    )
    .map((memory) => ({ memory, score: memoryScore(memory, entities, now) }))
    .sort((a, b) => b.score - a.score)
    .slice(0, RECALLED_ENVIRONMENT)
    .map(({ memory }) => ({
      memoryId: memory.id,
      memoryType: 'environment',
      content: { subjectType: memory.subjectType, subjectId: memory.subjectId, predicate: memory.predicate, value: memory.value },
      sourceRefs: memory.sourceRefs,
      ...(memory.lastVerifiedAt ? { lastVerifiedAt: memory.lastVerifiedAt } : {}),
      confidence: memory.confidence,
      status: memory.verificationStatus,
      recallReason: entities.has(memory.subjectId) ? `scope_match+exact_entity:${memory.subjectId}` : 'scope_match+structured_predicate',
      currentFactEligible: true,
    }));
}

export function recallLegacyMemories(memories: LegacyEnvironmentMemory[], scopeRefs: string[]): RecalledMemory[] {
  const requested = new Set(scopeRefs);
  return memories
    .filter((memory) => memory.status === 'active' && within(memory.scope.refs, requested))
    .slice(0, RECALLED_LEGACY)
    .map((memory) => ({
      memoryId: memory.id,
      memoryType: 'environment',
      content: memory.statement,
      sourceRefs: [memory.sourceRef],
      ...(memory.lastVerifiedAt ? { lastVerifiedAt: memory.lastVerifiedAt } : {}),
      confidence: memory.source === 'user_confirmed' ? 1 : 0.9,
      status: memory.status,
      recallReason: 'scope_match+legacy_compatible',
      currentFactEligible: true,
    }));
}

/** The query's words: lower case, split at blanks and punctuation, at least 2 characters. */
export function queryWords(query: string): Set<string> {
  return new Set(
    query
      .toLowerCase()
      .split(/[\s,，。；;:：/\\()[\]{}]+/)
      .filter((word) => [...word].length >= 2),
  );
}

export function recallIncidentSignals(memories: IncidentMemory[], scopeRefs: string[], query: string): RecalledMemory[] {
  const requested = new Set(scopeRefs);
  const words = queryWords(query);
  return memories
    .filter((memory) => memory.status === 'active' && within(memory.scope.refs, requested))
    .map((memory) => {
      const overlap = [...queryWords(memory.symptom)].filter((word) => words.has(word)).length;
      return { memory, overlap, score: overlap + (memory.lastVerifiedAt ? 0.5 : 0) };
    })
    .sort((a, b) => b.score - a.score)
    .slice(0, RECALLED_INCIDENTS)
    .map(({ memory, overlap }) => ({
      memoryId: memory.id,
      memoryType: 'incident_historical_signal',
      content: {
        label: 'Historical Signal',
        symptom: memory.symptom,
        priorRootCause: memory.rootCause,
        evidenceIds: memory.evidenceIds,
        resolutionActionIds: memory.actionIds,
        constraint: SIGNAL_CONSTRAINT,
      },
      sourceRefs: [memory.sourceRef],
      ...(memory.lastVerifiedAt ? { lastVerifiedAt: memory.lastVerifiedAt } : {}),
      confidence: Math.min(0.75, 0.35 + 0.1 * overlap),
      status: memory.status,
      recallReason: `scope_match+historical_symptom_overlap:${overlap}`,
      currentFactEligible: false,
    }));
}

import { invoke } from '../native';

// Client of the core's workbench memory commands: the context-memory records with their usage audit, and the
// environment and incident memories. Records travel as JSON text; the workbench parses and checks them.

export interface ContextMemoryPayload {
  recordType: string;
  recordId: string;
  threadId?: string | null;
  recordJson: string;
  updatedAt: string;
}

export interface MemoryUsageAuditPayload {
  id: string;
  threadId: string;
  runId: string;
  messageId?: string | null;
  memoryId: string;
  memoryType: string;
  recallReason: string;
  injectedIntoModel: boolean;
  usedInConclusion: boolean;
  createdAt: string;
}

export interface MemoryPayload {
  kind: 'environment' | 'incident';
  id: string;
  scopeJson: string;
  source: string;
  sourceRef: string;
  status: string;
  lastVerifiedAt?: string | null;
  expiresAt?: string | null;
  invalidationRule?: string | null;
  supersededBy?: string | null;
  deletedAt?: string | null;
  statement?: string | null;
  incidentRunId?: string | null;
  recordJson: string;
}

export const upsertContextMemory = (payload: ContextMemoryPayload) => invoke<null>('workbench_upsert_context_memory', { payload });

export const getContextMemory = (recordType: string, recordId: string) => invoke<string | null>('workbench_get_context_memory', { recordType, recordId });

export const listContextMemories = (recordType: string) => invoke<string[]>('workbench_list_context_memories', { recordType });

export const queryContextMemories = (recordType: string, scopeRefs: string[], limit?: number) =>
  invoke<string[]>('workbench_query_context_memories', { recordType, scopeRefs, ...(limit === undefined ? {} : { limit }) });

export const appendMemoryUsageAudit = (payload: MemoryUsageAuditPayload) => invoke<null>('workbench_append_memory_usage_audit', { payload });

export const listMemoryUsageAudit = (threadId: string) => invoke<MemoryUsageAuditPayload[]>('workbench_list_memory_usage_audit', { threadId });

export const upsertMemory = (payload: MemoryPayload) => invoke<null>('workbench_upsert_memory', { payload });

export const listMemories = (kind: 'environment' | 'incident', includeDeleted = false) => invoke<string[]>('workbench_list_memories', { kind, includeDeleted });

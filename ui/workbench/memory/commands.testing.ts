// A small in-process stand-in for the core's memory commands in unit tests: records by type and id, newest
// store first, the verified/scope/expiry query, usage entries kept once per id, memories by kind.
import type { MemoryUsageAuditPayload } from '../../shell/commands/workbenchMemory';
import type { MemoryCommands } from './client';

export function memoryCommandsForTests() {
  let clock = 0;
  const records = new Map<string, { type: string; id: string; thread: string | null; json: string; at: number }>();
  const usage = new Map<string, MemoryUsageAuditPayload>();
  const memories = new Map<string, { kind: string; id: string; status: string; json: string; at: number }>();
  const calls: string[] = [];
  const ofType = (type: string) => [...records.values()].filter((record) => record.type === type).sort((a, b) => b.at - a.at || (a.id < b.id ? -1 : 1));
  const commands: MemoryCommands = {
    async upsertContextMemory(payload) {
      calls.push(`upsert:${payload.recordType}:${payload.recordId}`);
      JSON.parse(payload.recordJson);
      records.set(`${payload.recordType}\u0000${payload.recordId}`, {
        type: payload.recordType,
        id: payload.recordId,
        thread: payload.threadId ?? null,
        json: payload.recordJson,
        at: (clock += 1),
      });
      return null;
    },
    async getContextMemory(recordType, recordId) {
      return records.get(`${recordType}\u0000${recordId}`)?.json ?? null;
    },
    async listContextMemories(recordType) {
      return ofType(recordType).map((record) => record.json);
    },
    async queryContextMemories(recordType, scopeRefs, limit = 50) {
      const requested = new Set(scopeRefs);
      return ofType(recordType)
        .filter((record) => {
          const value = JSON.parse(record.json);
          const refs: unknown[] = value.scope?.refs ?? [];
          return (
            value.verificationStatus === 'verified' &&
            refs.every((ref) => typeof ref === 'string' && requested.has(ref)) &&
            (value.expiresAt == null || Date.parse(value.expiresAt) > Date.now())
          );
        })
        .slice(0, Math.min(200, Math.max(1, limit)))
        .map((record) => record.json);
    },
    async appendMemoryUsageAudit(payload) {
      if (!usage.has(payload.id)) usage.set(payload.id, { ...payload, messageId: payload.messageId ?? null });
      return null;
    },
    async listMemoryUsageAudit(threadId) {
      return [...usage.values()]
        .filter((entry) => entry.threadId === threadId)
        .sort((a, b) => (a.createdAt < b.createdAt ? 1 : -1))
        .slice(0, 200);
    },
    async upsertMemory(payload) {
      memories.set(`${payload.kind}\u0000${payload.id}`, {
        kind: payload.kind,
        id: payload.id,
        status: payload.status,
        json: payload.recordJson,
        at: (clock += 1),
      });
      return null;
    },
    async listMemories(kind, includeDeleted = false) {
      return [...memories.values()]
        .filter((memory) => memory.kind === kind && (includeDeleted || memory.status !== 'deleted'))
        .sort((a, b) => b.at - a.at)
        .map((memory) => memory.json);
    },
  };
  return {
    commands,
    calls,
    record: (type: string, id: string) => {
      const text = records.get(`${type}\u0000${id}`)?.json;
      return text === undefined ? undefined : JSON.parse(text);
    },
    usage: () => [...usage.values()],
  };
}

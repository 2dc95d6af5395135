import type { z } from 'zod';
import { redactObject, redactText } from '../../workbench/redaction';
import { ActionRequestSchema, ToolResultSchema } from '../../workbench/schemas';
import { canonicalJson, fnv1aBase36, type Freshness } from './actionIds';

// The workbench's catalogue of tool actions, the builder of actions with stable ids, the builders of adapter
// results and the approval check that every adapter applies before an approved action runs.

export type ToolAction = z.infer<typeof ActionRequestSchema>;
export type AdapterResult = z.infer<typeof ToolResultSchema>;
export type EvidenceMetadata = AdapterResult['metadata'];
export type RiskLevel = ToolAction['riskLevel'];
export type RetryPolicy = ToolAction['retryPolicy'];

export interface CatalogueEntry {
  riskLevel: RiskLevel;
  readOnly: boolean;
  retryPolicy: RetryPolicy;
  defaultTimeoutMs: number;
}

const entry = (riskLevel: RiskLevel, readOnly: boolean, retryPolicy: RetryPolicy, defaultTimeoutMs: number): CatalogueEntry => ({
  riskLevel,
  readOnly,
  retryPolicy,
  defaultTimeoutMs,
});

/** Every action the workbench may propose; `readOnly` false marks an action that changes stored data. */
export const actionCatalogue: Readonly<Record<string, CatalogueEntry>> = Object.freeze({
  'asset.read': entry('R0', true, 'idempotent', 5000),
  'config.read_history': entry('R0', true, 'idempotent', 5000),
  'topology.read': entry('R0', true, 'idempotent', 5000),
  'ipam.read': entry('R0', true, 'idempotent', 10000),
  'log.read_history': entry('R0', true, 'idempotent', 5000),
  'knowledge.search': entry('R0', true, 'idempotent', 20000),
  'deployment.read_history': entry('R0', true, 'idempotent', 5000),
  'analysis.local': entry('R1', true, 'idempotent', 10000),
  'ssh.read': entry('R2', true, 'idempotent', 30000),
  'config.collect': entry('R2', true, 'not_retryable', 60000),
  'device.collect': entry('R2', true, 'not_retryable', 120000),
  'health.inspect': entry('R2', true, 'not_retryable', 180000),
  'topology.discover': entry('R2', false, 'not_retryable', 180000),
  'topology.baseline.verify': entry('R2', false, 'not_retryable', 60000),
  'ipam.endpoint_trace': entry('R2', true, 'not_retryable', 30000),
  'ipam.scan': entry('R2', true, 'not_retryable', 300000),
  'ipam.port_scan': entry('R3', true, 'not_retryable', 120000),
  'ipam.sync': entry('R2', false, 'not_retryable', 300000),
  'config.backup': entry('R2', true, 'not_retryable', 180000),
  'diagnostics.active_test': entry('R3', false, 'not_retryable', 60000),
  'deployment.change': entry('R4', false, 'not_retryable', 120000),
  'ipam.writeback': entry('R4', false, 'not_retryable', 300000),
  'deployment.bulk_change': entry('R5', false, 'not_retryable', 300000),
  'deployment.patch': entry('R5', false, 'not_retryable', 600000),
});

/** Validates a record, failing with the schema's own messages (never a raw dump of the record). */
function validated<T extends z.ZodType>(schema: T, value: unknown): z.infer<T> {
  const parsed = schema.safeParse(value);
  if (!parsed.success) throw new Error(parsed.error.issues.map((issue) => issue.message).join('；'));
  return parsed.data;
}

export interface ToolActionRequest {
  actionType: string;
  title: string;
  purpose: string;
  targetRefs: string[];
  timeoutMs?: number;
  expectedResult: string;
  verificationPlan?: string;
  rollbackPlan?: string;
  input?: Record<string, unknown>;
}

/** An action with an id that depends only on its type, targets and (redacted) input, whatever the key order. */
export function buildToolAction(request: ToolActionRequest): ToolAction {
  const known = Object.prototype.hasOwnProperty.call(actionCatalogue, request.actionType) ? actionCatalogue[request.actionType] : undefined;
  if (!known) throw new Error(`未登记的工具动作: ${request.actionType}`);
  const input = redactObject(request.input ?? {});
  const hash = fnv1aBase36(canonicalJson({ actionType: request.actionType, targetRefs: request.targetRefs, input }));
  const actionId = `action:${request.actionType}:${hash}`;
  return validated(ActionRequestSchema, {
    actionId,
    idempotencyKey: known.retryPolicy === 'idempotent' ? actionId : undefined,
    retryPolicy: known.retryPolicy,
    actionType: request.actionType,
    title: request.title,
    purpose: request.purpose,
    targetRefs: request.targetRefs,
    riskLevel: known.riskLevel,
    readOnly: known.readOnly,
    timeoutMs: request.timeoutMs ?? known.defaultTimeoutMs,
    expectedResult: request.expectedResult,
    verificationPlan: request.verificationPlan,
    rollbackPlan: request.rollbackPlan,
    input,
  });
}

export function evidenceMetadata(
  sourceType: string,
  sourceRef: string,
  options: { collectedAt?: string; freshness?: Freshness; confidence?: number } = {},
): EvidenceMetadata {
  return {
    sourceType,
    sourceRef,
    collectedAt: options.collectedAt ?? new Date().toISOString(),
    freshness: options.freshness ?? 'current',
    confidence: options.confidence ?? 1,
  };
}

export function successResult(data: unknown, metadata: EvidenceMetadata, artifactRef?: string): AdapterResult {
  return validated(ToolResultSchema, { status: 'success', data: redactObject(data), metadata, artifactRef, gaps: [] });
}

export function partialResult(data: unknown, metadata: EvidenceMetadata, gaps: string[]): AdapterResult {
  return validated(ToolResultSchema, { status: 'partial', data: redactObject(data), metadata, gaps });
}

/** A failed result; its message passes through the text redaction (an empty one reads as the code). */
export function failedResult(error: unknown, metadata: EvidenceMetadata, code: string = 'adapter_failed'): AdapterResult {
  const message = redactText(error instanceof Error ? error.message : String(error)).trim() || code;
  return validated(ToolResultSchema, { status: 'failed', metadata, gaps: [], error: { code, message, retryable: false } });
}

export type PolicyDecision =
  | { decision: 'allow'; action: ToolAction }
  | { decision: 'approval_required'; action: ToolAction; approval?: unknown; reason?: string }
  | { decision: 'deny'; action?: ToolAction; [member: string]: unknown };

/** An approved action runs only under an "allow" decision for exactly the action rebuilt from the request. */
export function ensureApproved(decision: PolicyDecision | null | undefined, action: ToolAction): void {
  if (decision?.decision !== 'allow' || decision.action?.actionId !== action.actionId) throw new Error('拓扑动作没有匹配的审批哈希');
}

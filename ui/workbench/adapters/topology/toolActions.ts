import type { z } from 'zod';
import { redactObject, redactText } from '../../redaction';
import { ActionRequestSchema, ToolResultSchema } from '../../schemas';
import { authorizeExecution, createAction, type ActionInput, type GateDecision } from '../../risk';
import type { Freshness } from './actionIds';
import { shownError } from '../../../shell/coreErrors';
import { storedGap } from '../../analyzers/wording';

// The builder of tool actions, the builders of adapter results and the approval check that every adapter applies
// before an approved action runs. Actions come from the workbench's one action registry.

export type ToolAction = z.infer<typeof ActionRequestSchema>;
export type AdapterResult = z.infer<typeof ToolResultSchema>;
export type EvidenceMetadata = AdapterResult['metadata'];

export type ToolActionRequest = ActionInput;

/**
 * The requested action with its stable id, risk level and time limit from the action registry; an action type the
 * registry does not know fails with "未登记的工具动作: {actionType}".
 */
export function buildToolAction(request: ToolActionRequest): ToolAction {
  return createAction(request);
}

/** Validates a record, failing with the schema's own messages (never a raw dump of the record). */
function validated<T extends z.ZodType>(schema: T, value: unknown): z.infer<T> {
  const parsed = schema.safeParse(value);
  if (!parsed.success) throw new Error(parsed.error.issues.map((issue) => issue.message).join('；'));
  return parsed.data;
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
  const message = redactText(shownError(error)).trim() || code;
  return validated(ToolResultSchema, { status: 'failed', metadata, gaps: [], error: { code, message, retryable: false } });
}

export type PolicyDecision =
  | { decision: 'allow'; action: ToolAction }
  | { decision: 'approval_required'; action: ToolAction; approval?: unknown; reason?: string }
  | { decision: 'deny'; action?: ToolAction; [member: string]: unknown };

/** An approved action runs only under an "allow" decision for exactly the action rebuilt from the request. */
export function ensureApproved(decision: PolicyDecision | null | undefined, action: ToolAction): void {
  if (!authorizeExecution(action, decision as GateDecision | null | undefined)) throw new Error(storedGap('topologyNotApproved'));
}

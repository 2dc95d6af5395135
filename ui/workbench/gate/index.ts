// Every action outside the model has a registered type and risk level; the gate allows it, asks for approval or
// denies it, after the user's policy memories are consulted. Until the full approval module arrives this one
// holds the registry subset the environment path and the investigation raise, the id rule, the policy check and
// the gate.
import { redactObject } from '../redaction';
import { canonicalJson, fnv1aBase36 } from '../ids';
import { ActionRequestSchema, ApprovalRequestSchema, type PolicyMemorySchema } from '../schemas';
import type { z } from 'zod';

export type ActionRequest = z.infer<typeof ActionRequestSchema>;
export type ApprovalRequest = z.infer<typeof ApprovalRequestSchema>;
type Risk = ActionRequest['riskLevel'];
type PolicyMemory = z.infer<typeof PolicyMemorySchema>;

const ACTION_TYPES: Record<string, { risk: Risk; readOnly: boolean; retry: ActionRequest['retryPolicy']; timeoutMs: number }> = {
  'asset.read': { risk: 'R0', readOnly: true, retry: 'idempotent', timeoutMs: 5000 },
  'config.read_history': { risk: 'R0', readOnly: true, retry: 'idempotent', timeoutMs: 5000 },
  'topology.read': { risk: 'R0', readOnly: true, retry: 'idempotent', timeoutMs: 5000 },
  'ipam.read': { risk: 'R0', readOnly: true, retry: 'idempotent', timeoutMs: 10000 },
  'analysis.local': { risk: 'R1', readOnly: true, retry: 'idempotent', timeoutMs: 10000 },
  'ssh.read': { risk: 'R2', readOnly: true, retry: 'idempotent', timeoutMs: 30000 },
  'config.collect': { risk: 'R2', readOnly: true, retry: 'not_retryable', timeoutMs: 60000 },
  'device.collect': { risk: 'R2', readOnly: true, retry: 'not_retryable', timeoutMs: 120000 },
  'health.inspect': { risk: 'R2', readOnly: true, retry: 'not_retryable', timeoutMs: 180000 },
  'config.backup': { risk: 'R2', readOnly: true, retry: 'not_retryable', timeoutMs: 180000 },
};

export interface ActionInput {
  actionType: string;
  title: string;
  purpose: string;
  targetRefs: string[];
  expectedResult: string;
  timeoutMs?: number;
  verificationPlan?: string;
  rollbackPlan?: string;
  input?: Record<string, unknown>;
}

/** The action with its stable id: the same type, targets and (masked) input always give the same id. */
export function createAction(request: ActionInput): ActionRequest {
  const registered = ACTION_TYPES[request.actionType];
  if (!registered) throw new Error(`未登记的工具动作: ${request.actionType}`);
  const input = redactObject(request.input ?? {});
  const hash = fnv1aBase36(canonicalJson({ actionType: request.actionType, targetRefs: request.targetRefs, input }));
  const actionId = `action:${request.actionType}:${hash}`;
  return ActionRequestSchema.parse({
    actionId, idempotencyKey: registered.retry === 'idempotent' ? actionId : undefined, retryPolicy: registered.retry,
    actionType: request.actionType, title: request.title, purpose: request.purpose, targetRefs: request.targetRefs,
    riskLevel: registered.risk, readOnly: registered.readOnly, timeoutMs: request.timeoutMs ?? registered.timeoutMs,
    expectedResult: request.expectedResult, verificationPlan: request.verificationPlan, rollbackPlan: request.rollbackPlan, input,
  });
}

export type GateDecision =
  | { decision: 'allow'; action: ActionRequest }
  | { decision: 'approval_required'; action: ActionRequest; approval: ApprovalRequest; reason: string }
  | { decision: 'deny'; action: ActionRequest; reason: string };

export interface GateContext {
  runId: string;
  mode: string;
  approvedActionIds?: string[];
  allowAutomaticR2?: boolean;
  approvalCountByAction?: Record<string, number>;
}

export function gateAction(action: ActionRequest, context: GateContext): GateDecision {
  const risk = action.riskLevel;
  if (['R3', 'R4', 'R5'].includes(risk) && action.readOnly) return { decision: 'deny', action, reason: `${risk} 动作登记与只读属性冲突` };
  if (['R4', 'R5'].includes(risk) && (!action.verificationPlan || !action.rollbackPlan))
    return { decision: 'deny', action, reason: `${risk} 动作缺少验证或回滚方案` };
  const count = context.approvalCountByAction?.[action.actionId] ?? 0;
  const approved = (context.approvedActionIds ?? []).includes(action.actionId);
  const ask = (reason: string, number = count + 1): GateDecision => ({
    decision: 'approval_required', action, reason,
    approval: ApprovalRequestSchema.parse({
      approvalId: `approval:${context.runId}:${action.actionId}:${number}`, actionId: action.actionId, status: 'pending', purpose: action.purpose,
      targetRefs: action.targetRefs, actionType: action.actionType, actionInput: action.input, riskLevel: risk, expectedResult: action.expectedResult,
      timeoutMs: action.timeoutMs, verificationPlan: action.verificationPlan, rollbackPlan: action.rollbackPlan, createdAt: new Date().toISOString(),
    }),
  });
  if (risk === 'R5' && count < 2) return ask('R5 批量生产变更需要二次确认');
  if ((risk === 'R3' || risk === 'R4') && !approved) return ask(`${risk} 动作必须审批`);
  if (risk === 'R2' && !approved) {
    if (context.mode === 'environment') return ask('环境查询禁止隐式实时 SSH');
    if (!context.allowAutomaticR2) return ask('当前用户策略要求审批只读 SSH');
  }
  return { decision: 'allow', action };
}

/** Executors run an action only with an allow decision for exactly that action. */
export function isAuthorized(action: ActionRequest, decision: GateDecision | undefined): boolean {
  return decision?.decision === 'allow' && decision.action.actionId === action.actionId;
}

export type PolicyKind = 'ssh_read' | 'configuration_write' | 'data_access';
const POLICY_TYPES: Record<PolicyKind, string[]> = {
  ssh_read: ['ssh_access', 'approval', 'device_restriction'],
  configuration_write: ['configuration_write', 'approval', 'maintenance_window', 'device_restriction'],
  data_access: ['data_access', 'device_restriction'],
};

/** The user's stored policies that refuse an action of this kind on these targets. */
export function evaluatePolicyMemories({ policies, scopeRefs, kind }: { policies: unknown[]; scopeRefs: string[]; kind: PolicyKind }): {
  allowed: boolean;
  policyIds: string[];
  reason: string;
} {
  const denying = (policies as PolicyMemory[]).filter((policy) => {
    if (!policy || typeof policy !== 'object' || !policy.active || policy.status !== 'active') return false;
    const refs = Array.isArray(policy.scope?.refs) ? policy.scope.refs : [];
    if (refs.length && !refs.every((ref) => scopeRefs.includes(ref))) return false;
    if (!POLICY_TYPES[kind].includes(policy.policyType)) return false;
    const rule = (policy.rule ?? {}) as Record<string, unknown>;
    return rule.allowed === false || rule.denied === true || (kind === 'ssh_read' && rule.sshAllowed === false) ||
      (kind === 'configuration_write' && rule.writeAllowed === false);
  });
  return denying.length
    ? { allowed: false, policyIds: denying.map((policy) => policy.id), reason: `Policy Memory 拒绝 ${kind}` }
    : { allowed: true, policyIds: [], reason: '' };
}

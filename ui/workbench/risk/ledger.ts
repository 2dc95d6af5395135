// The approval requests a run raised, kept in its checkpointed state. A decision counts only when it names a
// pending request of this run; the request then becomes approved or rejected once, so a replayed decision, an
// id computed in advance or one carried in from elsewhere never runs anything by itself.
import { actionCanonicalText, type ActionRequest, type ApprovalRequest, type GateDecision } from '.';

export interface Decisions {
  approvedActionIds?: string[];
  rejectedActionIds?: string[];
}

export interface Settled {
  requests: ApprovalRequest[];
  approved: boolean;
  rejected: boolean;
}

/**
 * Settles the decisions for one action against the run's pending requests. A rejection wins over an approval
 * of the same action; ids that name no pending request change nothing.
 */
export function settleDecision(requests: ApprovalRequest[], action: ActionRequest, decisions: Decisions, at = new Date().toISOString()): Settled {
  const rejectedNow = (decisions.rejectedActionIds ?? []).includes(action.actionId);
  const approvedNow = !rejectedNow && (decisions.approvedActionIds ?? []).includes(action.actionId);
  const index = requests.findIndex((request) => request.status === 'pending' && request.actionId === action.actionId);
  if (index < 0 || !(rejectedNow || approvedNow)) return { requests, approved: false, rejected: false };
  // The pending request must describe this very action, not another one whose id collides with it.
  const pending = requests[index];
  const same =
    actionCanonicalText({ actionType: pending.actionType, targetRefs: pending.targetRefs, input: pending.actionInput }) === actionCanonicalText(action);
  if (!same) return { requests, approved: false, rejected: false };
  const next = requests.map((request, at_) =>
    at_ === index ? ({ ...request, status: rejectedNow ? 'rejected' : 'approved', resolvedAt: at } as ApprovalRequest) : request,
  );
  return { requests: next, approved: approvedNow, rejected: rejectedNow };
}

/**
 * Records the approval a gate asks for. A pending request for the same action is asked again as it is; a new
 * one is numbered after the requests this run already raised for the action.
 */
export function recordApproval(requests: ApprovalRequest[], decision: Extract<GateDecision, { decision: 'approval_required' }>, runId: string) {
  const pending = requests.find((request) => request.status === 'pending' && request.actionId === decision.action.actionId);
  if (pending) return { requests, approval: pending };
  const asked = requests.filter((request) => request.actionId === decision.action.actionId).length;
  const number = Math.max(asked + 1, Number(/:(\d+)$/.exec(decision.approval.approvalId)?.[1] ?? 1));
  const approval: ApprovalRequest = { ...decision.approval, approvalId: `approval:${runId}:${decision.action.actionId}:${number}` };
  return { requests: [...requests, approval], approval };
}

/**
 * A corrected read takes the place of the pending request it corrects (same type, targets and template key)
 * when the decision names the corrected action; the original is never run then.
 */
export function rebindCorrection(requests: ApprovalRequest[], corrected: ActionRequest, decisions: Decisions): ApprovalRequest[] {
  const named = [...(decisions.approvedActionIds ?? []), ...(decisions.rejectedActionIds ?? [])].includes(corrected.actionId);
  if (!named || requests.some((request) => request.status === 'pending' && request.actionId === corrected.actionId)) return requests;
  const key = corrected.input.templateKey;
  const index = requests.findIndex(
    (request) =>
      request.status === 'pending' &&
      request.actionType === corrected.actionType &&
      key !== undefined &&
      request.actionInput.templateKey === key &&
      JSON.stringify(request.targetRefs) === JSON.stringify(corrected.targetRefs),
  );
  if (index < 0) return requests;
  return requests.map((request, at) => (at === index ? { ...request, actionId: corrected.actionId, actionInput: corrected.input } : request));
}

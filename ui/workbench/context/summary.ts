// What the conversation allows, where the investigation stands, and the rolling summary that replaces the old
// one only when it keeps everything the old state named.
import type { ActiveContext, ConversationSummary } from '../memory/client';
import { redactText } from '../redaction';
import { ConversationSummarySchema } from '../schemas';

export const SUMMARY_MESSAGES = 12;
export const SUMMARY_TOKENS = 6000;
export const SUMMARY_BUDGET_SHARE = 0.7;

export interface ChatMessage {
  id: string;
  role: string;
  content: string;
  createdAt: string;
}

export interface AuthorizationState {
  sshAllowed: boolean;
  writeAllowed: boolean;
  historicalDataOnly: boolean;
  pendingApprovalIds: string[];
}

export interface InvestigationView {
  goal: string;
  confirmedFacts: Array<{ id: string; statement: string; sourceRef: string }>;
  rejectedHypotheses: Array<{ id: string; statement: string; reason: string }>;
  gaps: Array<{ id: string; message: string }>;
  pendingActions: Array<{ id: string; title: string }>;
  conclusionLevel: string;
}

const SSH_DENY = /(?:禁止|不得|不允许|不要).{0,12}(?:SSH|实时命令|登录设备)/i;
const SSH_ALLOW = /(?:允许|批准|同意).{0,12}(?:SSH|只读命令|登录设备)/i;
const WRITE_DENY = /(?:禁止|不得|不允许|不要).{0,12}(?:写配置|配置变更|下发配置)/i;
const WRITE_ALLOW = /(?:允许|批准|同意).{0,12}(?:写配置|配置变更|下发配置)/i;
export const CORRECTION = /(?:纠正|更正|不是.+而是|我说错|应当是|应该是)/;

/**
 * What the conversation allows, read from the operator's own messages only: an answer that says "如果您允许SSH
 * 登录设备" must not grant anything. The state informs the model; the risk gate never reads it.
 */
export function authorizationState(messages: Array<{ role: string; content: string }>, pendingApprovalIds: string[]): AuthorizationState {
  let sshAllowed = false;
  let writeAllowed = false;
  for (const message of messages) {
    if (message.role !== 'user') continue;
    if (SSH_DENY.test(message.content)) sshAllowed = false;
    else if (SSH_ALLOW.test(message.content)) sshAllowed = true;
    if (WRITE_DENY.test(message.content)) writeAllowed = false;
    else if (WRITE_ALLOW.test(message.content)) writeAllowed = true;
  }
  return { sshAllowed, writeAllowed, historicalDataOnly: !sshAllowed, pendingApprovalIds: [...new Set(pendingApprovalIds)] };
}

const obj = (value: unknown): Record<string, any> => (value && typeof value === 'object' && !Array.isArray(value) ? (value as Record<string, any>) : {});
const list = (value: unknown): any[] => (Array.isArray(value) ? value : []);
const str = (value: unknown) => (typeof value === 'string' ? value : '');

const LEVELS: Record<string, string> = { blocked: 'unsupported', partial: 'insufficient_evidence' };

/** The investigation as the model sees it, from the run state (or nothing but the query). */
export function investigationView(runState: unknown, query: string): InvestigationView {
  const state = obj(runState);
  const investigation = obj(state.investigation);
  const completed = new Set(list(investigation.completedActionIds).map(String));
  const answer = obj(state.answer);
  const completion = answer.kind === 'diagnosis' ? str(answer.completion) : '';
  return {
    goal: str(state.objective) || str(investigation.objective) || query,
    confirmedFacts: list(state.facts).map((fact) => ({ id: str(fact?.id), statement: str(fact?.statement), sourceRef: str(fact?.sourceRef) })),
    rejectedHypotheses: list(investigation.hypotheses)
      .filter((hypothesis) => hypothesis?.status === 'rejected')
      .map((hypothesis) => {
        const against = list(hypothesis.contradictingEvidenceIds).map(String);
        return { id: str(hypothesis.id), statement: str(hypothesis.statement), reason: against.length ? `反证：${against.join('、')}` : '已被当前调查排除' };
      }),
    gaps: list(state.contradictions).map((item) => ({ id: str(item?.id), message: str(item?.statement) })),
    pendingActions: list(investigation.plannedActions)
      .filter((action) => action && !completed.has(String(action.actionId)) && action.status !== 'completed')
      .map((action) => ({ id: str(action.actionId), title: str(action.title) })),
    conclusionLevel: completion ? (LEVELS[completion] ?? completion) : 'insufficient_evidence',
  };
}

export interface SummaryTrigger {
  unsummarized: ChatMessage[];
  unsummarizedTokens: number;
  estimatedTokens: number;
  inputBudget: number;
  newDeviceReplaced: boolean;
}

export function summaryDue(trigger: SummaryTrigger): boolean {
  return (
    trigger.unsummarized.length > 0 &&
    (trigger.newDeviceReplaced ||
      trigger.unsummarized.length >= SUMMARY_MESSAGES ||
      trigger.unsummarizedTokens >= SUMMARY_TOKENS ||
      trigger.estimatedTokens >= SUMMARY_BUDGET_SHARE * trigger.inputBudget)
  );
}

export interface SummaryInput {
  threadId: string;
  old?: ConversationSummary;
  unsummarized: ChatMessage[];
  investigation: InvestigationView;
  hasInvestigation: boolean;
  activeContext: ActiveContext;
  authorization: AuthorizationState;
  now: Date;
}

/** A new summary from the old one, the unsummarized messages and the current state. */
export function buildSummary(input: SummaryInput): ConversationSummary {
  const { old, unsummarized, investigation, activeContext: context, now } = input;
  const users = unsummarized.filter((message) => message.role === 'user');
  const goal = input.hasInvestigation ? investigation.goal : '';
  const corrections = unsummarized.filter((message) => CORRECTION.test(message.content)).map((message) => `用户纠正：${redactText(message.content)}`);
  const at = now.toISOString();
  return ConversationSummarySchema.parse({
    threadId: input.threadId,
    userGoal: goal || old?.userGoal || redactText(users[0]?.content ?? ''),
    currentTopic: goal || (users.length ? redactText(users[users.length - 1].content) : '') || old?.currentTopic || '',
    activeEntities: [
      ...context.activeDeviceIds.map((id) => ({ type: 'device', id })),
      ...context.activeConfigVersionIds.map((id) => ({ type: 'config_version', id })),
      ...context.activeInterfaceRefs.map((ref) => ({ type: 'interface', id: ref.interfaceName, sourceRef: `device:${ref.deviceId}` })),
      ...context.activeVlanIds.map((id) => ({ type: 'vlan', id: String(id) })),
      ...context.activeIpAddresses.map((id) => ({ type: 'ip', id })),
      ...(context.activeIncidentId ? [{ type: 'incident', id: context.activeIncidentId }] : []),
      ...context.pinnedEntityRefs,
    ],
    confirmedFacts: investigation.confirmedFacts.map((fact) => ({
      id: fact.id,
      statement: redactText(fact.statement),
      sourceRefs: fact.sourceRef ? [fact.sourceRef] : [],
    })),
    unresolvedQuestions: investigation.gaps.map((gap) => gap.message),
    rejectedHypotheses: investigation.rejectedHypotheses.map((hypothesis) => `${hypothesis.statement}：${hypothesis.reason}`),
    decisions: [...new Set([...(old?.decisions ?? []), ...corrections])],
    pendingActions: investigation.pendingActions.map((action) => action.title),
    authorizationSummary: input.authorization,
    summarizedUntilMessageId: unsummarized[unsummarized.length - 1]?.id,
    createdAt: old?.createdAt ?? at,
    updatedAt: at,
    version: (old?.version ?? 0) + 1,
    status: 'valid',
  });
}

/** What a new summary leaves out of the state it must keep; empty when it may replace the old one. */
export function summaryMissingItems(
  summary: ConversationSummary,
  expected: { activeContext: ActiveContext; investigation: InvestigationView; authorization: AuthorizationState; old?: ConversationSummary },
): string[] {
  const missing: string[] = [];
  const entities = new Set(summary.activeEntities.map((entity) => `${entity.type}\u0000${entity.id}`));
  for (const id of expected.activeContext.activeDeviceIds) if (!entities.has(`device\u0000${id}`)) missing.push(`active_device:${id}`);
  for (const id of expected.activeContext.activeConfigVersionIds) if (!entities.has(`config_version\u0000${id}`)) missing.push(`active_config:${id}`);
  const facts = new Set(summary.confirmedFacts.map((fact) => fact.id));
  for (const fact of expected.investigation.confirmedFacts) if (!facts.has(fact.id)) missing.push(`fact:${fact.id}`);
  const texts = [
    summary.userGoal,
    summary.currentTopic,
    ...summary.unresolvedQuestions,
    ...summary.rejectedHypotheses,
    ...summary.decisions,
    ...summary.pendingActions,
  ];
  for (const hypothesis of expected.investigation.rejectedHypotheses) {
    if (!texts.some((item) => item.includes(hypothesis.statement))) missing.push(`rejected_hypothesis:${hypothesis.id}`);
  }
  for (const gap of expected.investigation.gaps) if (!summary.unresolvedQuestions.includes(gap.message)) missing.push(`gap:${gap.id}`);
  for (const action of expected.investigation.pendingActions) if (!summary.pendingActions.includes(action.title)) missing.push(`pending_action:${action.id}`);
  for (const id of expected.authorization.pendingApprovalIds) if (!summary.authorizationSummary.pendingApprovalIds.includes(id)) missing.push(`approval:${id}`);
  if (summary.authorizationSummary.sshAllowed !== expected.authorization.sshAllowed) missing.push('authorization:ssh');
  if (summary.authorizationSummary.writeAllowed !== expected.authorization.writeAllowed) missing.push('authorization:write');
  for (const decision of expected.old?.decisions ?? []) if (!summary.decisions.includes(decision)) missing.push(`decision:${decision}`);
  return missing;
}

export type SummaryOutcome =
  { status: 'accepted'; summary: ConversationSummary; missing: [] } | { status: 'rejected' | 'failed'; summary?: ConversationSummary; missing: string[] };

/** Builds and checks a new summary: accepted only when nothing is missing. */
export function regenerateSummary(input: SummaryInput): SummaryOutcome {
  let summary: ConversationSummary;
  try {
    summary = buildSummary(input);
  } catch {
    return { status: 'failed', missing: ['summary_generation_failed'] };
  }
  const missing = summaryMissingItems(summary, {
    activeContext: input.activeContext,
    investigation: input.investigation,
    authorization: input.authorization,
    old: input.old,
  });
  return missing.length ? { status: 'rejected', summary, missing } : { status: 'accepted', summary, missing: [] };
}

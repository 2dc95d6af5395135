// Context assembly of one chat turn: what the model is to see (active context, authorization, investigation,
// summary, recalled memories, recent messages within the budget) and what the turn stores afterwards.
import type { WorkbenchSession } from '../../shell/workbenchSessions';
import {
  type ActiveContext,
  contextMemoryClient,
  type ConversationSummary,
  coreCommands,
  type MemoryCommands,
  memoryClient,
  type PolicyMemory,
} from '../memory/client';
import { runWords } from '../analyzers/wording';
import { estimateTokens } from '../models/roles';
import { normalizeTokenLimits } from '../models/registry';
import { type ConfigReference, explicitContext, mergeActiveContext, newActiveContext } from './activeContext';
import type { QuestionSurroundings } from '../paths/deviceResolution';
import { type ContextAudit, composeModelMessages } from './budget';
import { forbidsEnvironment } from '../routing';
import { type RecalledMemory, rankEnvironmentMemories, recallIncidentSignals, recallLegacyMemories } from './recall';
import {
  type AuthorizationState,
  type ChatMessage,
  type InvestigationView,
  authorizationState,
  investigationView,
  regenerateSummary,
  summaryDue,
} from './summary';

export const AUDITS_KEPT = 100;

export interface ContextAuditEntry extends ContextAudit {
  id: string;
  createdAt: string;
}

export interface AssembledContext {
  conversationHistory: Array<{ role: string; content: string }>;
  workbenchContextRefs: ConfigReference[];
  modelContextMessages: Array<{ role: string; content: string }>;
  activeContext: ActiveContext;
  conversationMemory?: ConversationSummary;
  authorizationState: AuthorizationState;
  investigationState: InvestigationView;
  /** Every active policy: the gate applies each to an action's own targets. */
  policyMemories: PolicyMemory[];
  recalledMemories: RecalledMemory[];
  contextAssemblyAudit: ContextAudit;
  /** What the page stores in the session. */
  sessionPatch: { activeContext: ActiveContext; conversationMemory?: ConversationSummary; contextAuditHistory: ContextAuditEntry[] };
  /** The summary regeneration of this turn, when there was one. */
  summaryGeneration?: { status: 'accepted' | 'rejected' | 'failed'; missing: string[] };
}

export interface AssemblyInput {
  session: WorkbenchSession | null | undefined;
  query: string;
  config: { contextWindowTokens?: number; maxTokens?: number };
  devices?: ReadonlyArray<Record<string, unknown>>;
  /** The device selected on the page, whose names the question's ports are read in. */
  selectedDevice?: QuestionSurroundings['selectedDevice'];
  /** The session message that carries this turn's query (sent last, not among the recent messages). */
  currentMessageId?: string;
  now?: Date;
  commands?: MemoryCommands;
}

const obj = (value: unknown): Record<string, any> => (value && typeof value === 'object' && !Array.isArray(value) ? (value as Record<string, any>) : {});
const list = (value: unknown): any[] => (Array.isArray(value) ? value : []);
const str = (value: unknown) => (typeof value === 'string' ? value : '');
const randomText = () => Math.random().toString(36).slice(2, 10).padEnd(8, '0');
const none = async <T>(work: () => Promise<T>, fallback: T): Promise<T> => {
  try {
    return await work();
  } catch {
    return fallback;
  }
};
const timeText = (value: unknown, fallback: string) => {
  if (value instanceof Date) return value.toISOString();
  return typeof value === 'string' && !Number.isNaN(Date.parse(value)) ? new Date(value).toISOString() : fallback;
};

/** Configuration references of the newest message that has them, plus configuration artifacts in context. */
export function configReferences(messages: Array<Record<string, any>>, context: ActiveContext | undefined): ConfigReference[] {
  const newest = [...messages].reverse().find((message) => Array.isArray(message.workbenchContextRefs) && message.workbenchContextRefs.length);
  const refs: ConfigReference[] = list(newest?.workbenchContextRefs)
    .map(obj)
    .filter((ref) => ref.kind === 'config_snapshot' && str(ref.sourceRef) && str(ref.deviceId) && str(ref.versionId))
    .map((ref) => ({
      kind: 'config_snapshot',
      sourceRef: ref.sourceRef,
      deviceId: ref.deviceId,
      versionId: ref.versionId,
      label: str(ref.label),
      collectedAt: str(ref.collectedAt),
    }));
  for (const artifact of context?.activeArtifacts ?? []) {
    if (artifact.artifactType !== 'configuration' || !artifact.deviceId || !artifact.configVersionId || !artifact.collectedAt) continue;
    refs.push({
      kind: 'config_snapshot',
      sourceRef: artifact.sourceRef,
      deviceId: artifact.deviceId,
      versionId: artifact.configVersionId,
      label: str(artifact.extractedSummary?.label),
      collectedAt: artifact.collectedAt,
    });
  }
  const bySource = new Map<string, ConfigReference>();
  for (const ref of refs) bySource.set(ref.sourceRef, ref);
  return [...bySource.values()];
}

/**
 * Stand-ins while the operator's policies cannot be read: live SSH and configuration writes are refused rather
 * than allowed past a policy nobody could check.
 */
export function unavailablePolicies(now = new Date()): PolicyMemory[] {
  const at = now.toISOString();
  return (['ssh_access', 'configuration_write'] as const).map((policyType) => ({
    id: `policy-unavailable-${policyType}`,
    scope: { kind: 'global', refs: [] },
    policyType,
    rule: { allowed: false, reason: runWords('zh')('gateReasons.policiesUnreadable') },
    source: 'organization_policy',
    active: true,
    confirmedAt: at,
    confirmedBy: 'system',
    createdAt: at,
    updatedAt: at,
    version: 1,
    status: 'active',
  }));
}

/** The pending approval cards of the session, by id. */
const pendingApprovals = (messages: Array<Record<string, any>>) =>
  messages
    .flatMap((message) =>
      list(message.approvals)
        .filter((card) => obj(card).status === 'pending')
        .map((card) => str(card.approvalId) || str(card.id)),
    )
    .filter(Boolean);

const STORED_ACTIVE_STATUSES = new Set(['active', 'verified']);

/** Assembles the context of one turn and saves what it decided; without a session there is nothing. */
export async function assembleTurnContext(input: AssemblyInput): Promise<AssembledContext | null> {
  const session = input.session;
  if (!session) return null;
  const now = input.now ?? new Date();
  const at = now.toISOString();
  const threadId = session.id;
  const call = input.commands ?? coreCommands;
  const store = contextMemoryClient(call);
  const legacy = memoryClient(call);
  const raw = session.messages as Array<Record<string, any>>;

  // 1. The model's limits.
  const limits = normalizeTokenLimits(input.config);
  // 3. The run state: the newest message's, else the thread's stored one.
  const stateMessage = [...raw].reverse().find((message) => message.workbenchState && typeof message.workbenchState === 'object');
  // 4. Stored records, each failure counting as none.
  const [storedState, storedContext, storedSummary, legacyMemories, incidents] = await Promise.all([
    stateMessage ? undefined : none(() => store.getThreadRecord('investigation_state', threadId), undefined),
    session.activeContext ? undefined : none(() => store.getThreadRecord('active_context', threadId), undefined),
    session.conversationMemory ? undefined : none(() => store.getThreadRecord('conversation_summary', threadId), undefined),
    none(() => legacy.listEnvironment(false), []),
    none(() => legacy.listIncidents(false), []),
  ]);
  const runState = stateMessage?.workbenchState ?? storedState;
  const previousContext = (session.activeContext as ActiveContext | undefined) ?? storedContext;
  const oldSummary = (session.conversationMemory as ConversationSummary | undefined) ?? storedSummary;
  // 2. Configuration references.
  const configRefs = configReferences(raw, previousContext);

  // 5. Scope and entity references.
  const state = obj(runState);
  const investigationScope = list(obj(state.investigation).scope?.refs).filter((ref) => typeof ref === 'string');
  const scopeRefs = [
    ...new Set([
      ...list(obj(session.environmentScope).refs).map(String),
      ...investigationScope,
      ...(previousContext?.activeDeviceIds ?? []),
      ...(previousContext?.environmentScope?.siteId ? [previousContext.environmentScope.siteId] : []),
      ...configRefs.flatMap((ref) => [ref.deviceId, ref.versionId]),
    ]),
  ].filter(Boolean);
  const entityRefs = [
    ...(previousContext?.activeDeviceIds ?? []),
    ...(previousContext?.activeConfigVersionIds ?? []),
    ...(previousContext?.activeVlanIds ?? []).map(String),
    ...(previousContext?.activeIpAddresses ?? []),
    ...configRefs.flatMap((ref) => [ref.deviceId, ref.versionId]),
    ...Object.values(obj(state.entities)).flatMap((values) => list(values).filter((value) => typeof value === 'string')),
  ];

  // 6. Environment memories of the scope and every active policy.
  const [queried, policies] = await Promise.all([
    none(() => store.queryEnvironmentMemories(scopeRefs), []),
    none(() => store.listPolicies(), unavailablePolicies(now)),
  ]);
  // 7-9. Recall. On a turn where the operator forbids reading the environment nothing is recalled: every
  // recalled memory is device data (environment facts come from inventories, configurations, IPAM and topology;
  // incident signals from past investigations of devices), and the structured ones can't be told from the
  // free-text ones.
  const withheld = forbidsEnvironment(input.query);
  const recalledMemories = withheld
    ? []
    : [
        ...rankEnvironmentMemories(queried, scopeRefs, entityRefs, now),
        ...recallLegacyMemories(legacyMemories, scopeRefs),
        ...recallIncidentSignals(incidents, scopeRefs, input.query),
      ];

  // 10-11. Explicit references of the query merged into the active context.
  const userMessages = raw.filter((message) => message.role === 'user' && str(message.id));
  const base = previousContext ?? newActiveContext(threadId, now);
  const explicit = explicitContext(
    input.query,
    input.devices ?? [],
    str(userMessages[userMessages.length - 1]?.id) || undefined,
    now,
    base.activeDeviceIds,
    input.selectedDevice,
  );
  const activeContext = mergeActiveContext(base, explicit, configRefs, now);
  const newDeviceReplaced = explicit.replaceDevices && explicit.deviceIds.some((id) => !base.activeDeviceIds.includes(id));

  // 12. Messages: all with text; the unsummarized ones follow the summary's last message.
  const messages: ChatMessage[] = raw
    .filter((message) => typeof message.content === 'string' && message.content.trim())
    .map((message, index) => ({
      id: str(message.id) || `message-${index}`,
      role: str(message.role),
      content: message.content as string,
      createdAt: timeText(message.timestamp, at),
    }));
  const summarizedAt = oldSummary ? messages.findIndex((message) => message.id === oldSummary.summarizedUntilMessageId) : -1;
  const unsummarized = summarizedAt >= 0 ? messages.slice(summarizedAt + 1) : messages;

  // 13-14. Authorization and investigation.
  const authorization = authorizationState(messages, pendingApprovals(raw));
  const investigation = investigationView(runState, input.query);

  // 15-16. Budget and summary.
  const budget = Math.max(1, limits.contextWindowTokens - limits.maxTokens);
  const unsummarizedTokens = unsummarized.reduce((sum, message) => sum + estimateTokens(message.content), 0);
  const estimatedTokens =
    unsummarizedTokens +
    estimateTokens(input.query) +
    estimateTokens(JSON.stringify(activeContext)) +
    estimateTokens(JSON.stringify(investigation)) +
    (oldSummary ? estimateTokens(JSON.stringify(oldSummary)) : 0);
  let summary = oldSummary;
  let summaryGeneration: AssembledContext['summaryGeneration'];
  if (summaryDue({ unsummarized, unsummarizedTokens, estimatedTokens, inputBudget: budget, newDeviceReplaced })) {
    const outcome = regenerateSummary({
      threadId,
      old: oldSummary,
      unsummarized,
      investigation,
      hasInvestigation: runState !== undefined,
      activeContext,
      authorization,
      now,
    });
    summaryGeneration = { status: outcome.status, missing: outcome.missing };
    if (outcome.status === 'accepted') summary = outcome.summary;
  }

  // 17. The model's messages within the budget. The model's policy section keeps the turn's scope. The facts
  // earlier runs collected from devices stay stored but are not shown on a turn that forbids reading them.
  const inScope = new Set(scopeRefs);
  const scopedPolicies = policies.filter((policy) => policy.scope.refs.every((ref) => inScope.has(ref)));
  const { messages: modelContextMessages, audit } = composeModelMessages({
    budget,
    policies: scopedPolicies,
    authorization,
    activeContext,
    investigation: withheld ? { ...investigation, confirmedFacts: [] } : investigation,
    summary: withheld && summary ? { ...summary, confirmedFacts: [] } : summary,
    messages: messages.filter((message) => message.id !== input.currentMessageId),
    environmentMemories: recalledMemories.filter((memory) => memory.memoryType === 'environment' && STORED_ACTIVE_STATUSES.has(memory.status)),
    incidentSignals: recalledMemories.filter((memory) => memory.memoryType === 'incident_historical_signal' && memory.status === 'active'),
    query: input.query,
  });

  // 18. Stored in the session, then saved through the store (failures ignored).
  const entry: ContextAuditEntry = { id: `context-audit-${now.getTime()}-${randomText()}`, ...audit, createdAt: at };
  const history = [...list(session.contextAuditHistory), entry].slice(-AUDITS_KEPT) as ContextAuditEntry[];
  const runId = str(state.runId) || `context:${threadId}`;
  const saves: Array<Promise<unknown>> = [store.saveThreadRecord('active_context', activeContext)];
  if (summary) saves.push(store.saveThreadRecord('conversation_summary', summary));
  if (runState && typeof runState === 'object') saves.push(store.saveThreadRecord('investigation_state', { ...(runState as object), threadId }));
  if (summaryGeneration) {
    saves.push(
      store.saveSummaryLog({
        id: `summary-log-${threadId}-${now.getTime()}`,
        threadId,
        previousVersion: oldSummary?.version ?? 0,
        ...(summaryGeneration.status === 'accepted' && summary ? { nextVersion: summary.version } : {}),
        inputMessageIds: unsummarized.map((message) => message.id),
        status: summaryGeneration.status,
        missingFields: summaryGeneration.missing,
        createdAt: at,
      }),
    );
  }
  for (const memory of recalledMemories) {
    saves.push(
      store.appendUsage({
        id: `memory-audit-${now.getTime()}-${memory.memoryId}-${randomText()}`,
        threadId,
        runId,
        memoryId: memory.memoryId,
        memoryType: memory.memoryType,
        recallReason: memory.recallReason,
        injectedIntoModel: true,
        usedInConclusion: false,
        createdAt: at,
      }),
    );
  }
  await Promise.allSettled(saves);

  return {
    conversationHistory: messages.map((message) => ({ role: message.role, content: message.content })),
    workbenchContextRefs: configRefs,
    modelContextMessages,
    activeContext,
    ...(summary ? { conversationMemory: summary } : {}),
    authorizationState: authorization,
    investigationState: investigation,
    policyMemories: policies,
    recalledMemories,
    contextAssemblyAudit: audit,
    sessionPatch: { activeContext, ...(summary ? { conversationMemory: summary } : {}), contextAuditHistory: history },
    ...(summaryGeneration ? { summaryGeneration } : {}),
  };
}

/** The fields of the request context that the assembly fills. */
export function requestContextOf(assembled: AssembledContext) {
  return {
    workbenchContextRefs: assembled.workbenchContextRefs,
    modelContextMessages: assembled.modelContextMessages,
    activeContext: assembled.activeContext,
    conversationMemory: assembled.conversationMemory,
    authorizationState: assembled.authorizationState,
    policyMemories: assembled.policyMemories,
    recalledMemories: assembled.recalledMemories,
    contextAssemblyAudit: assembled.contextAssemblyAudit,
  };
}

/**
 * Assembles the turn's context into `context` and returns what the page keeps in the session. A turn still
 * runs when assembly fails, without memories and with live SSH and writes refused (the policies are unknown).
 */
export async function prepareTurnContext(context: object, input: AssemblyInput): Promise<AssembledContext['sessionPatch'] | null> {
  try {
    const assembled = await assembleTurnContext(input);
    if (!assembled) return null;
    Object.assign(context, requestContextOf(assembled));
    return assembled.sessionPatch;
  } catch (error) {
    console.error('[OperationsWorkbench] Assembling the context failed:', error);
    Object.assign(context, { policyMemories: unavailablePolicies() });
    return null;
  }
}

/** Every active policy for a gate outside a turn (a card decision, an answer's script); refusing when unreadable. */
export async function activePolicies(call: MemoryCommands = coreCommands): Promise<PolicyMemory[]> {
  return none(() => contextMemoryClient(call).listPolicies(), unavailablePolicies());
}

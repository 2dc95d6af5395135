// The agent graph of one workbench turn: routing, the five paths, pause and resume through checkpoints, the
// hard time budget and the uniform result.
import { Annotation, type BaseCheckpointSaver, END, MemorySaver, START, StateGraph } from '@langchain/langgraph/web';
import { findCapability } from '../capabilities';
import { diagnosisAnswer } from '../completion';
import { redactText, secretMasker, secretsIn } from '../redaction';
import { ModelGateway } from '../models/gateway';
import type { ChatProviderConfig } from '../models/registry';
import { type ResolvedRoleOptions, readRoleSettings, resolveRoleOptions } from '../models/roles';
import { REQUEST_TYPES, questionLanguage, resolveKnowledgePolicy, routeTurn } from '../routing';
import { type KnownDevice, runWords, storedTextIn } from '../analyzers/wording';
import { deviceCandidate } from '../paths/deviceResolution';
import { translate } from '../../shell/i18n';
import {
  type Fact,
  FactSchema,
  KnowledgePolicySchema,
  type RouteDecision,
  type WorkbenchRunState,
  WorkbenchModeSchema,
  WorkbenchRunStateSchema,
} from '../schemas';
import { hasCore, invoke } from '../../shell/native';
import { WorkbenchCheckpointSaver } from '../persistence';
import { runSummary } from '../persistence/runSummaries';
import { DEFAULT_RUN_LIMIT_MS, runBudget, RunTimeLimitError } from './budget';
import { FIRST_DATA_MS, ModelSilence } from '../models/silence';
import { graphPaths, type PathOverrides } from './paths';
import { emitAnswer } from './answerEvents';
import { shownError } from '../../shell/coreErrors';
import type {
  Finding,
  Gap,
  PathFunction,
  PathTools,
  RunPersistence,
  WorkbenchEvent,
  WorkbenchResult,
  WorkbenchRunOptions,
  WorkbenchTurnContext,
} from './types';

export type { Finding, Gap };

export { DEFAULT_RUN_LIMIT_MS, runBudget };

export interface CapabilityPlan {
  capabilityIds: string[];
  analyzerIds: string[];
  targetRefs: string[];
  requiresApproval: boolean;
  gaps: string[];
}

export interface GraphBudget {
  startedAt: string;
  deadlineAt: string;
  maxDurationMs: number;
  modelCalls: number;
  toolCalls: number;
  inputTokens: number;
  outputTokens: number;
}

const replace = <T>() => Annotation<T>({ reducer: (_old: T, next: T) => next });
const replaceWith = <T>(initial: () => T) => Annotation<T>({ reducer: (_old: T, next: T) => next, default: initial });

export const WorkbenchGraphAnnotation = Annotation.Root({
  runState: replace<WorkbenchRunState>(),
  routeDecision: replace<RouteDecision | undefined>(),
  capabilityPlan: replaceWith<CapabilityPlan>(() => ({ capabilityIds: [], analyzerIds: [], targetRefs: [], requiresApproval: false, gaps: [] })),
  analyzerFindings: replaceWith<Finding[]>(() => []),
  gaps: replaceWith<Gap[]>(() => []),
  budget: replace<GraphBudget>(),
  currentNode: replace<string | undefined>(),
  nodeAttempts: replaceWith<Record<string, number>>(() => ({})),
  artifactRefs: replaceWith<string[]>(() => []),
  result: replace<WorkbenchResult | undefined>(),
});
export type WorkbenchGraphState = typeof WorkbenchGraphAnnotation.State;

export interface UsageTotals {
  modelCalls: number;
  inputTokens: number;
  outputTokens: number;
}

/** Replacements for parts of the graph; a path override is called as the path function it replaces. */
export interface WorkbenchOverrides extends PathOverrides {
  router?: typeof routeTurn;
  checkpointer?: BaseCheckpointSaver | false;
  runPersistence?: RunPersistence | false;
  runBudget?: typeof runBudget;
  /** Loads the chat providers that role settings name; the settings store's loader by default. */
  loadProviders?: () => Promise<Record<string, ChatProviderConfig>>;
}

const isObject = (value: unknown): value is Record<string, any> => typeof value === 'object' && value !== null && !Array.isArray(value);
const now = () => new Date().toISOString();

const RESULT_STATUS_TO_RUN: Record<string, WorkbenchRunState['status']> = {
  clarify: 'waiting_user',
  approval_pending: 'waiting_approval',
  error: 'failed',
  cancelled: 'failed',
};

/** Every artifact reference in a value: strings under artifactRef(s), numbers under artifactIds. */
function collectArtifactRefs(value: unknown, into: Set<string>, seen = new Set<object>()): void {
  if (typeof value !== 'object' || value === null || seen.has(value)) return;
  seen.add(value);
  const entries: Array<[string, unknown]> = Array.isArray(value) ? value.map((item) => ['', item]) : Object.entries(value);
  for (const [key, item] of entries) {
    if (key === 'artifactRef' || key === 'artifactRefs') {
      for (const ref of Array.isArray(item) ? item : [item]) if (typeof ref === 'string' && ref) into.add(ref);
    } else if (key === 'artifactIds') {
      for (const id of Array.isArray(item) ? item : [item]) if (typeof id === 'number') into.add(`artifact:${id}`);
    }
    collectArtifactRefs(item, into, seen);
  }
}

const validList = <T>(value: unknown, check: (item: unknown) => item is T): T[] => (Array.isArray(value) ? value.filter(check) : []);
const isFinding = (item: unknown): item is Finding =>
  isObject(item) &&
  typeof item.id === 'string' &&
  typeof item.type === 'string' &&
  ['info', 'warning', 'critical'].includes(item.severity) &&
  Array.isArray(item.factIds);
const isGap = (item: unknown): item is Gap =>
  isObject(item) && typeof item.code === 'string' && typeof item.capability === 'string' && typeof item.message === 'string';

/** The graph-state changes that record a path's result. */
export function projectLeafResultToGraphState({
  state,
  node,
  result,
  usage,
}: {
  state: WorkbenchGraphState;
  node: string;
  result: WorkbenchResult;
  usage: UsageTotals;
}): Partial<WorkbenchGraphState> {
  const data = isObject(result.data) ? result.data : {};
  const own = WorkbenchRunStateSchema.safeParse(data.workbenchState);
  let runState: WorkbenchRunState;
  if (own.success) runState = own.data;
  else {
    const waiting = result.status === 'clarify' || result.status === 'approval_pending';
    runState = WorkbenchRunStateSchema.parse({
      ...state.runState,
      facts: [...state.runState.facts, ...validList(data.analyzerFacts, (item): item is Fact => FactSchema.safeParse(item).success)],
      status: RESULT_STATUS_TO_RUN[result.status] ?? (result.partial ? 'partial' : 'completed'),
      waitingReason: waiting ? result.message : state.runState.waitingReason,
      updatedAt: now(),
    });
  }
  const refs = new Set(state.artifactRefs);
  collectArtifactRefs(data, refs);
  collectArtifactRefs(result.trace, refs);
  return {
    runState,
    analyzerFindings: [...state.analyzerFindings, ...validList(data.analyzerFindings, isFinding)],
    gaps: [...state.gaps, ...validList(data.analyzerGaps, isGap)],
    artifactRefs: [...refs],
    currentNode: node,
    result,
    nodeAttempts: { ...state.nodeAttempts, [node]: (state.nodeAttempts[node] ?? 0) + 1 },
    budget: {
      ...state.budget,
      modelCalls: usage.modelCalls,
      inputTokens: usage.inputTokens,
      outputTokens: usage.outputTokens,
      toolCalls: state.budget.toolCalls + result.trace.filter((step) => step.stepKind === 'tool').length,
    },
  };
}

/**
 * The answer of a run stopped by its hard time limit: what was gathered so far, marked partial; the stored gaps it
 * lists are read against the run's `devices`.
 */
export function graphBudgetPartialResult(state: WorkbenchGraphState, runId: string, devices: readonly KnownDevice[] = []): WorkbenchResult {
  const run = state.runState;
  // In the question's language, as every answer.
  const language = questionLanguage(run.query);
  const say = runWords(language);
  const stoppedText = say('budget.stopped');
  const mode = state.routeDecision?.mode ?? run.effectiveMode ?? (run.selectedMode === 'auto' ? 'general' : run.selectedMode);
  if (mode === 'diagnosis') {
    const investigation = run.investigation ?? {
      objective: run.objective || run.query,
      scope: { kind: 'auto', refs: [] },
      hypotheses: [],
      plannedActions: [],
      completedActionIds: [],
      iteration: run.iteration,
      maxIterations: 12,
      deadlineAt: state.budget.deadlineAt,
      completionCriteria: ['形成现场证据闭环'],
      status: 'partial' as const,
    };
    const stopped = WorkbenchRunStateSchema.parse({
      ...run,
      effectiveMode: 'diagnosis',
      status: 'partial',
      waitingReason: stoppedText,
      investigation: { ...investigation, status: 'partial' },
      answer: undefined,
    });
    const diagnosis = diagnosisAnswer(stopped);
    const workbenchState = WorkbenchRunStateSchema.parse({ ...stopped, answer: diagnosis.answer });
    const text = `${diagnosis.text}\n${stoppedText}`;
    return {
      runId,
      status: 'ok',
      intent: 'diagnosis_request',
      answer: text,
      message: text,
      trace: [],
      approvals: [],
      actions: [],
      confidence: diagnosis.answer.confidence ?? 0,
      partial: true,
      data: { workbenchPath: 'diagnosis', runtimeStage: 'budget_exhausted', workbenchState, diagnosisVerification: diagnosis.verification },
    };
  }
  const lines = [stoppedText, run.facts.length ? say('budget.factsKept', { count: run.facts.length }) : say('budget.noFacts')];
  if (state.gaps.length)
    lines.push(say('budget.gaps', { gaps: state.gaps.map((gap) => storedTextIn(language, gap.message, devices)).join(say('budget.gapJoiner')) }));
  const text = lines.join('\n');
  return {
    runId,
    status: 'ok',
    intent: mode === 'environment' ? 'asset_query' : 'chat',
    answer: text,
    message: text,
    trace: [],
    approvals: [],
    actions: [],
    confidence: 0,
    partial: true,
    data: {
      workbenchPath: mode,
      runtimeStage: 'budget_exhausted',
      workbenchState: { ...run, status: 'partial', waitingReason: stoppedText },
      analyzerFindings: state.analyzerFindings,
      analyzerGaps: state.gaps,
      artifactRefs: state.artifactRefs,
    },
  };
}

/** A fault of the graph itself, said in the interface language (the trace shows it on the failed step). */
const graphError = (key: string, values?: Record<string, unknown>) => translate(`workbenchPage.run.graphErrors.${key}`, values);

const RAW_KEYS = new Set(['config', 'raw', 'rawoutput', 'output', 'content', 'logs']);

/** An environment result may only carry archived references, never raw device text. */
function archiveCheck(result: WorkbenchResult): void {
  if (result.data?.workbenchPath !== 'environment') throw new Error(graphError('wrongPath'));
  const seen = new Set<object>();
  const walk = (value: unknown): void => {
    if (typeof value !== 'object' || value === null || seen.has(value)) return;
    seen.add(value);
    for (const [key, item] of Object.entries(value)) {
      if (typeof item === 'string' && RAW_KEYS.has(key.toLowerCase())) throw new Error(graphError('rawField', { key }));
      walk(item);
    }
  };
  walk(result.data.toolResult);
}

// Outside the shell the page's own memory keeps the checkpoints between turns.
const sharedMemorySaver = new MemorySaver();

const isPause = (result: WorkbenchResult | undefined) => result?.status === 'approval_pending' || result?.status === 'clarify';
const PAUSE_NODES = ['environment_pause', 'diagnosis_pause'];
const isPausedAt = (next: readonly string[] | undefined) => !!next?.some((node) => PAUSE_NODES.includes(node));

// Inside the shell runs are recorded in the agent store; elsewhere there is no store to record them in.
function defaultRunPersistence(): RunPersistence | undefined {
  if (!hasCore) return undefined;
  return {
    createRun: (run) => invoke('agent_create_run', run),
    updateRun: (run) => invoke('agent_update_run', { summary: null, diagnosisJson: null, resultJson: null, ...run }),
  };
}

const MASK_DEPTH = 64;

/** A copy of the plain objects and arrays of `value` with each of its texts (keys too) passed through `mask`. */
function withTextsMasked(value: unknown, mask: (text: string) => string, depth = 0): unknown {
  if (typeof value === 'string') return mask(value);
  if (value === null || typeof value !== 'object' || depth > MASK_DEPTH) return value;
  if (Array.isArray(value)) return value.map((item) => withTextsMasked(item, mask, depth + 1));
  if (Object.getPrototypeOf(value) !== Object.prototype) return value;
  return Object.fromEntries(Object.entries(value).map(([key, item]) => [mask(key), withTextsMasked(item, mask, depth + 1)]));
}

/** What every step of one graph turn works from. */
interface GraphTurn {
  query: string;
  /** The secrets the query holds, as `redactText` finds them; none of them may reach a stored record. */
  querySecrets: string[];
  context: WorkbenchTurnContext;
  aiConfig: ChatProviderConfig;
  options: WorkbenchRunOptions;
  overrides: WorkbenchOverrides;
  router: NonNullable<WorkbenchOverrides['router']>;
  paths: ReturnType<typeof graphPaths>;
  budget: ReturnType<typeof runBudget>;
  runId: string;
  selectedMode: WorkbenchGraphState['runState']['selectedMode'];
  threadPolicy: WorkbenchGraphState['runState']['knowledgePolicy'];
  initial: WorkbenchGraphState;
  pathContext: WorkbenchTurnContext;
  /** The turn answers a question back or decides an approval of its run. */
  resume: boolean;
  persistence?: RunPersistence;
  usage: UsageTotals;
  emit: (event: Omit<WorkbenchEvent, 'runId'>) => void;
  gateway: ModelGateway;
  tools: (runState: WorkbenchRunState) => PathTools;
}

/** Runs one turn through the agent graph and returns its uniform result. */
export async function runWorkbenchMainGraph(
  query: string,
  context: WorkbenchTurnContext,
  aiConfig: ChatProviderConfig,
  options: WorkbenchRunOptions = {},
  overrides: WorkbenchOverrides = {},
): Promise<WorkbenchResult> {
  const budget = (overrides.runBudget ?? runBudget)(options.signal);
  try {
    const turn = await startTurn(query, context, aiConfig, options, overrides, budget);
    return await driveGraph(turn, buildGraph(turn));
  } finally {
    budget.dispose();
  }
}

/** The run of the turn: its id and first state, its record in the store, its events, model gateway and path tools. */
async function startTurn(
  query: string,
  context: WorkbenchTurnContext,
  aiConfig: ChatProviderConfig,
  options: WorkbenchRunOptions,
  overrides: WorkbenchOverrides,
  budget: ReturnType<typeof runBudget>,
): Promise<GraphTurn> {
  const roles: Partial<ResolvedRoleOptions> =
    options.modelRoleOptions ?? (await resolveRoleOptions(readRoleSettings(), overrides.loadProviders ?? (async () => ({}))));
  const started = new Date();
  // What is stored (run state, checkpoints, the agent run) never holds a secret the user pasted.
  const storedQuery = redactText(query);
  const querySecrets = await secretsIn(query);
  const runId = context.workbenchRunId?.trim() || `workbench-run-${started.getTime()}`;
  const selectedMode = WorkbenchModeSchema.catch('auto').parse(context.workbenchMode ?? 'auto');
  const threadPolicy = KnowledgePolicySchema.catch('auto').parse(context.knowledgePolicy ?? 'auto');
  const initial: WorkbenchGraphState = {
    runState: WorkbenchRunStateSchema.parse({
      stateVersion: 1,
      threadId: context.sessionId,
      runId,
      query: storedQuery,
      selectedMode,
      knowledgePolicy: threadPolicy,
      environmentContext: context.environmentScope ?? { kind: 'auto', refs: [] },
      riskLevel: 'R0',
      status: 'routing',
      iteration: 0,
      updatedAt: started.toISOString(),
    }),
    routeDecision: undefined,
    capabilityPlan: { capabilityIds: [], analyzerIds: [], targetRefs: [], requiresApproval: false, gaps: [] },
    analyzerFindings: [],
    gaps: [],
    budget: {
      startedAt: started.toISOString(),
      deadlineAt: new Date(started.getTime() + DEFAULT_RUN_LIMIT_MS).toISOString(),
      maxDurationMs: DEFAULT_RUN_LIMIT_MS,
      modelCalls: 0,
      toolCalls: 0,
      inputTokens: 0,
      outputTokens: 0,
    },
    currentNode: undefined,
    nodeAttempts: {},
    artifactRefs: [],
    result: undefined,
  };
  const pathContext: WorkbenchTurnContext = { ...context, workbenchRunId: runId };
  const resume = !!context.clarificationResponse?.trim() || !!context.approvedActionIds?.length || !!context.rejectedActionIds?.length;
  options.onRunCreated?.(runId);

  const persistence = overrides.runPersistence === false ? undefined : (overrides.runPersistence ?? defaultRunPersistence());
  if (context.workbenchRunId) await persistence?.updateRun({ runId, status: 'running' });
  else
    await persistence?.createRun({
      runId,
      sessionId: context.sessionId,
      query: storedQuery,
      intent: 'workbench',
      framework: 'langgraph-workbench',
      status: 'running',
    });

  const usage: UsageTotals = { modelCalls: 0, inputTokens: 0, outputTokens: 0 };
  const emit = (event: Omit<WorkbenchEvent, 'runId'>) => {
    const full = { ...event, runId } as WorkbenchEvent;
    if (full.type === 'model_usage') {
      usage.modelCalls += 1;
      usage.inputTokens += Number(full.inputTokens) || 0;
      usage.outputTokens += Number(full.outputTokens) || 0;
    }
    options.onEvent?.(full);
  };
  // One bound per turn on a silent model, for every call of the turn; never longer than the answer's own limit.
  const modelSilence = new ModelSilence(Math.min(FIRST_DATA_MS, roles.composer?.timeoutMs ?? FIRST_DATA_MS));
  const gateway = new ModelGateway({
    defaultProvider: aiConfig,
    roles,
    runId,
    onUsage: (record) => emit({ type: 'model_usage', ...record }),
    silence: modelSilence,
  });
  const tools = (runState: WorkbenchRunState) => ({
    runId,
    signal: budget.signal,
    gateway,
    knowledgePolicy: runState.knowledgePolicy,
    emit,
    aiConfig,
    modelRoleOptions: roles,
    modelSilence,
    runState,
  });

  return {
    query,
    querySecrets,
    context,
    aiConfig,
    options,
    overrides,
    router: overrides.router ?? routeTurn,
    paths: graphPaths(overrides),
    budget,
    runId,
    selectedMode,
    threadPolicy,
    initial,
    pathContext,
    resume,
    persistence,
    usage,
    emit,
    gateway,
    tools,
  };
}

/** The graph's steps: routing, a question back, the general and knowledge paths, the environment and diagnosis subgraphs. */
function graphNodes(turn: GraphTurn) {
  const { query, querySecrets, pathContext, selectedMode, gateway, router, threadPolicy, usage, runId, paths, emit, tools } = turn;
  const reported =
    <A extends unknown[], R>(node: string, message: string, work: (...args: A) => Promise<R>, messageKey = node) =>
    async (...args: A): Promise<R> => {
      const begun = Date.now();
      emit({ type: 'node_started', node, message, messageKey, timestamp: now() });
      try {
        const value = await work(...args);
        emit({ type: 'node_completed', node, durationMs: Date.now() - begun, timestamp: now() });
        return value;
      } catch (error) {
        emit({ type: 'node_failed', node, message: shownError(error), retryable: false, timestamp: now() });
        throw error;
      }
    };

  const runPath = async (state: WorkbenchGraphState, path: PathFunction, extra: Partial<WorkbenchTurnContext> = {}) => {
    const result = await path(query, { ...pathContext, ...extra }, tools(state.runState));
    // A path's result goes into the stored state. It may quote the query in any form (as typed to continue an
    // answer, rewritten for a search, a part of it in a step): the secrets themselves are masked wherever they stand.
    return { result: querySecrets.length ? (withTextsMasked(result, secretMasker(querySecrets)) as WorkbenchResult) : result };
  };

  const routeNode = async (state: WorkbenchGraphState): Promise<Partial<WorkbenchGraphState>> => {
    const stored = state.routeDecision;
    const work = reported(
      'route',
      stored ? '正在恢复已确认的运行路径…' : '正在识别目标、实体和运行路径…',
      async () => {
        const decision = stored ?? (await router({ query, context: pathContext, selectedMode, gateway }));
        const capabilities = decision.requestedCapabilities.map((id) => findCapability(id));
        const plan: CapabilityPlan = stored
          ? state.capabilityPlan
          : {
              capabilityIds: decision.requestedCapabilities,
              analyzerIds: [...new Set(capabilities.flatMap((entry) => entry?.analyzerIds ?? []))],
              targetRefs: Object.values(decision.entities).flat(),
              requiresApproval: capabilities.some((entry) => entry?.approvalRequired),
              gaps: [],
            };
        return {
          routeDecision: decision,
          capabilityPlan: plan,
          runState: WorkbenchRunStateSchema.parse({
            ...state.runState,
            effectiveMode: decision.mode,
            requestType: REQUEST_TYPES[decision.mode],
            entities: decision.entities,
            knowledgePolicy: resolveKnowledgePolicy(decision, threadPolicy),
            status: 'running',
            updatedAt: now(),
          }),
          currentNode: 'route',
          nodeAttempts: { ...state.nodeAttempts, route: (state.nodeAttempts.route ?? 0) + 1 },
          budget: { ...state.budget, ...usage },
        };
      },
      stored ? 'route_resumed' : 'route',
    );
    return work();
  };

  const project = (state: WorkbenchGraphState, node: string, result: WorkbenchResult) => projectLeafResultToGraphState({ state, node, result, usage });

  const clarifyNode = reported('clarify', '需要补充调查目标…', async (state: WorkbenchGraphState) => {
    const questions = state.routeDecision?.clarification ?? [];
    const answer = questions.join('\n');
    const result: WorkbenchResult = {
      runId,
      status: 'clarify',
      intent: 'chat',
      answer,
      message: answer,
      trace: [
        {
          stepId: 'clarify',
          title: '需要补充信息',
          content: answer,
          wording: { title: { key: 'steps.clarify' } },
          status: 'success',
          stepKind: 'clarification',
          toolName: 'workbench_semantic_router',
        },
      ],
      approvals: [],
      actions: [],
      confidence: state.routeDecision?.confidence ?? 0,
      partial: false,
      clarificationOptions: questions,
      data: { workbenchPath: 'general' },
    };
    return project(state, 'clarify', result);
  });

  const generalNode = reported('general', '正在生成普通问答回复…', async (state: WorkbenchGraphState) =>
    project(state, 'general', (await runPath(state, paths.general)).result),
  );
  const knowledgeNode = reported('knowledge', '正在检索知识并校验引用…', async (state: WorkbenchGraphState) =>
    project(state, 'knowledge', (await runPath(state, paths.knowledge)).result),
  );

  const capabilityPlanNode = reported('environment_capability_plan', '正在校验环境能力、目标范围与风险边界…', async (state: WorkbenchGraphState) => {
    const ids = state.capabilityPlan.capabilityIds;
    const unknown = ids.filter((id) => !findCapability(id));
    if (unknown.length) throw new Error(graphError('unknownCapability', { ids: unknown.join(', ') }));
    if (!ids.length) throw new Error(graphError('noPlan'));
    return {
      nodeAttempts: { ...state.nodeAttempts, environment_capability_plan: (state.nodeAttempts.environment_capability_plan ?? 0) + 1 },
    };
  });
  const executeNode = reported('environment_execute', '正在调用本地优先的统一 Adapter…', async (state: WorkbenchGraphState) => {
    const { result } = await runPath(state, paths.environment, { workbenchCapabilityId: state.capabilityPlan.capabilityIds[0] });
    archiveCheck(result);
    // A paused path's own run state (its question, its waiting reason) is what the checkpoint keeps.
    const own = isPause(result) ? WorkbenchRunStateSchema.safeParse(result.data?.workbenchState) : undefined;
    return { result, currentNode: 'environment_execute', ...(own?.success ? { runState: own.data } : {}) };
  });
  const normalizeNode = reported('environment_normalize', '正在标准化事实、Finding、Gap 与 Artifact 引用…', async (state: WorkbenchGraphState) => {
    if (!state.result) throw new Error(graphError('noAdapterResult'));
    return project(state, 'environment', state.result);
  });
  const verifyEnvironmentNode = reported('environment_verify', '正在校验来源、时效和图状态安全边界…', async (state: WorkbenchGraphState) => {
    if (!state.result) throw new Error(graphError('noResultToVerify'));
    archiveCheck(state.result);
    return {};
  });
  const investigateNode = reported('diagnosis', '正在执行动态调查图…', async (state: WorkbenchGraphState) =>
    project(state, 'diagnosis', (await runPath(state, paths.investigation)).result),
  );
  const verifyDiagnosisNode = async (state: WorkbenchGraphState) => {
    if (!state.result) throw new Error(graphError('noInvestigation'));
    const data = state.result.data ?? {};
    const stated = data.workbenchState?.answer?.completion;
    const verified = data.diagnosisVerification?.answer?.completion;
    if (stated !== undefined && verified !== undefined && stated !== verified) throw new Error(graphError('gradeMismatch'));
    return {};
  };
  // A paused path stays paused before this node; the next turn's decision continues from here.
  const pauseNode = async () => ({});

  return {
    routeNode,
    clarifyNode,
    generalNode,
    knowledgeNode,
    capabilityPlanNode,
    executeNode,
    normalizeNode,
    verifyEnvironmentNode,
    investigateNode,
    verifyDiagnosisNode,
    pauseNode,
  };
}

function buildGraph(turn: GraphTurn) {
  const { overrides } = turn;
  const nodes = graphNodes(turn);
  // Without a saver the turn still pauses and resumes within itself, but nothing outlives it.
  const checkpointer =
    overrides.checkpointer === false ? new MemorySaver() : (overrides.checkpointer ?? (hasCore ? new WorkbenchCheckpointSaver() : sharedMemorySaver));
  return new StateGraph(WorkbenchGraphAnnotation)
    .addNode('route', nodes.routeNode)
    .addNode('clarify', nodes.clarifyNode)
    .addNode('general', nodes.generalNode)
    .addNode('knowledge', nodes.knowledgeNode)
    .addNode('environment_capability_plan', nodes.capabilityPlanNode)
    .addNode('environment_execute', nodes.executeNode)
    .addNode('environment_pause', nodes.pauseNode)
    .addNode('environment_normalize', nodes.normalizeNode)
    .addNode('environment_verify', nodes.verifyEnvironmentNode)
    .addNode('diagnosis_investigate', nodes.investigateNode)
    .addNode('diagnosis_pause', nodes.pauseNode)
    .addNode('diagnosis_verify', nodes.verifyDiagnosisNode)
    .addEdge(START, 'route')
    .addConditionalEdges('route', (state) =>
      state.routeDecision?.clarification?.length
        ? 'clarify'
        : state.routeDecision?.mode === 'environment'
          ? 'environment_capability_plan'
          : state.routeDecision?.mode === 'diagnosis'
            ? 'diagnosis_investigate'
            : (state.routeDecision?.mode ?? 'general'),
    )
    .addEdge('clarify', END)
    .addEdge('general', END)
    .addEdge('knowledge', END)
    .addEdge('environment_capability_plan', 'environment_execute')
    .addConditionalEdges('environment_execute', (state) => (isPause(state.result) ? 'environment_pause' : 'environment_normalize'))
    .addEdge('environment_pause', 'environment_execute')
    .addEdge('environment_normalize', 'environment_verify')
    .addEdge('environment_verify', END)
    .addConditionalEdges('diagnosis_investigate', (state) => (isPause(state.result) ? 'diagnosis_pause' : 'diagnosis_verify'))
    .addEdge('diagnosis_pause', 'diagnosis_investigate')
    .addEdge('diagnosis_verify', END)
    .compile({ checkpointer, interruptBefore: ['environment_pause', 'diagnosis_pause'] });
}

/**
 * Starts the turn, resumes its paused or cut-off run, or answers a finished one as it stands; a run stopped by its
 * budget answers partial with the evidence it has.
 */
async function driveGraph(turn: GraphTurn, graph: ReturnType<typeof buildGraph>): Promise<WorkbenchResult> {
  const { context, resume, initial, budget, options, persistence, runId, emit } = turn;
  const config = { configurable: { thread_id: `${context.sessionId}:${runId}`, checkpoint_ns: '' }, signal: budget.signal };
  // Each step's checkpoint is stored before the next step starts, so a run cut off (the core or the page gone)
  // goes on from the last step it finished and never decides a finished step again.
  const runConfig = { ...config, durability: 'sync' as const };

  const stored = async () => {
    try {
      const snapshot = await graph.getState(config);
      return snapshot.values && isObject(snapshot.values) && snapshot.values.runState ? snapshot : undefined;
    } catch {
      return undefined;
    }
  };

  const finish = async (state: WorkbenchGraphState | undefined, paused: boolean): Promise<WorkbenchResult> => {
    const result = state?.result;
    if (paused && result) {
      const approval = result.status === 'approval_pending';
      await persistence?.updateRun({ runId, status: 'running', summary: runSummary(approval ? 'waitingApproval' : 'waitingInput') });
      return result;
    }
    if (!result) throw new Error(graphError('noResult', { node: state?.currentNode ?? 'unknown' }));
    emit({ type: 'run_completed', status: result.status, timestamp: now() });
    const status = result.status === 'error' ? 'failed' : result.status === 'cancelled' ? 'cancelled' : isPause(result) ? 'running' : 'completed';
    await persistence?.updateRun({ runId, status, summary: runSummary(result.partial ? 'partial' : 'completed', { intent: String(result.intent) }) });
    return result;
  };

  try {
    const previous = context.workbenchRunId ? await stored() : undefined;
    const previousPaused = isPausedAt(previous?.next);
    // Steps still pending without a pause: the run was cut off mid-step (the core or the page went away). It
    // goes on from its last checkpoint, so the decision already stored is not made again.
    const previousCut = !!previous?.next.length && !previousPaused;
    if (previous && (previousCut || (resume && previousPaused))) {
      await graph.invoke(null, runConfig);
    } else if (previous && resume) {
      const values = previous.values as WorkbenchGraphState;
      // The approval requests already decided stay with the run, so a replayed decision finds nothing pending.
      const runState = { ...initial.runState, approvalRequests: values.runState?.approvalRequests ?? [] };
      await graph.invoke({ ...initial, runState, routeDecision: values.routeDecision, capabilityPlan: values.capabilityPlan }, runConfig);
    } else if (previous && !resume && (previousPaused || (previous.values as WorkbenchGraphState).result)) {
      return await finish(previous.values as WorkbenchGraphState, previousPaused);
    } else {
      await graph.invoke(initial, runConfig);
    }
    const after = await stored();
    return await finish(after?.values as WorkbenchGraphState | undefined, isPausedAt(after?.next));
  } catch (error) {
    const reason = budget.signal.reason;
    const budgetStop = budget.signal.aborted && !options.signal?.aborted && reason instanceof RunTimeLimitError;
    if (!budgetStop) {
      await persistence?.updateRun({ runId, status: options.signal?.aborted ? 'cancelled' : 'failed', summary: runSummary('failed') }).catch(() => undefined);
      throw error;
    }
    const last = (await stored())?.values as WorkbenchGraphState | undefined;
    const result = graphBudgetPartialResult(last ?? initial, runId, ((context.availableDevices ?? []) as Array<Record<string, any>>).map(deviceCandidate));
    await emitAnswer(emit, runId, result.message);
    emit({ type: 'run_completed', status: result.status, timestamp: now() });
    await persistence?.updateRun({ runId, status: 'completed', summary: runSummary('budgetPartial') });
    return result;
  }
}

// The diagnosis path: a fault investigated in bounded rounds. Each round checks the budget, lets the program
// propose actions and the planner pick one, passes it through the risk gate, runs it, analyses its output by
// rules and updates facts, evidence and hypotheses; the completion judge decides how sure the answer may be.
// The run state is saved after every round and at every pause, so an answer or an approval resumes it.
import { Annotation, END, START, StateGraph } from '@langchain/langgraph/web';
import { evaluatePolicyMemories, type GateDecision, gate, recordApproval, settleDecision } from '../gate';
import type { ModelGateway } from '../models/gateway';
import { redactObject, redactText } from '../redaction';
import { type WorkbenchRunState, WorkbenchRunStateSchema } from '../schemas';
import type { TraceStep, WorkbenchResult, WorkbenchTurnContext } from '../graph/types';
import { emitAnswer } from '../graph/answerEvents';
import { diagnosisAnswer, diagnosisText } from '../completion';
import { questionLanguage } from '../routing';
import { analyzeInvestigation } from '../evidence/investigation';
import { describeAnomalies, findingProducedEvent } from '../analyzers/describe';
import { findingWords, runWords, storedTextIn } from '../analyzers/wording';
import type { Finding } from '../analyzers';
import { actionWording, buildCandidates, chooseAction, rebuildAction } from './candidates';
import { type ExecutorAdapters, executeBuiltIn } from './executors';
import { initialHypotheses, initialRunState, resolveObjective } from './objective';
import type { ActionOutcome, Evidence, Hypothesis, PlannedAction } from './types';
import { shownError } from '../../shell/coreErrors';
import { deviceCandidate } from '../paths/deviceResolution';

export interface InvestigationDependencies extends ExecutorAdapters {
  repository: { saveCheckpoint: (state: unknown) => Promise<void>; getCheckpoint: (runId: string) => Promise<WorkbenchRunState | null> };
  insertArtifact: (artifact: { runId: string; stepKey: string; artifactType: string; title: string; contentJson: string }) => Promise<number>;
  createRunId?: () => string;
  now?: () => Date;
  allowAutomaticR2?: boolean;
  modelGateway?: ModelGateway;
  executeAction?: (state: WorkbenchRunState, action: PlannedAction, decision: GateDecision | undefined) => Promise<ActionOutcome>;
}

export interface InvestigationOptions {
  emit?: (event: Record<string, unknown>) => void;
  onRunCreated?: (runId: string) => void;
  signal?: AbortSignal;
  /** Pause between streamed slices of the answer. */
  sliceDelayMs?: number;
}

export const MAX_ITERATIONS_REASON = '调查达到 12 轮或 15 分钟资源限制';
export const NO_ACTION_REASON = '没有新的高价值非重复动作';
export const REJECTED_REASON = '用户拒绝调查动作审批';
const STEP_LIMIT = 100;

interface Analysed {
  facts: WorkbenchRunState['facts'];
  evidence: Evidence[];
  contradictions: WorkbenchRunState['contradictions'];
  gaps: string[];
  findings: Finding[];
  analyzerIds: string[];
}

const replace = <T>() => Annotation<T>({ reducer: (_old: T, next: T) => next });
const LoopState = Annotation.Root({
  run: replace<WorkbenchRunState>(),
  action: replace<PlannedAction | undefined>(),
  decision: replace<GateDecision | undefined>(),
  outcome: replace<ActionOutcome | undefined>(),
  analysed: replace<Analysed | undefined>(),
  persistedArtifacts: replace<Array<{ id: number; type: string; title: string }>>(),
  approvalCard: replace<Record<string, unknown> | undefined>(),
  terminal: replace<boolean>(),
});
type Loop = typeof LoopState.State;

/** Each hypothesis takes the new evidence aimed at it: any contradiction rejects it, support raises it. */
export function updateHypotheses(hypotheses: Hypothesis[], evidence: Evidence[]): Hypothesis[] {
  return hypotheses.map((hypothesis) => {
    const aimed = evidence.filter((item) => item.targetHypothesisId === hypothesis.id);
    if (!aimed.length) return hypothesis;
    const supporting = [...new Set([...hypothesis.supportingEvidenceIds, ...aimed.filter((item) => item.relation === 'supports').map((item) => item.id)])];
    const contradicting = [
      ...new Set([...hypothesis.contradictingEvidenceIds, ...aimed.filter((item) => item.relation === 'contradicts').map((item) => item.id)]),
    ];
    const next = { ...hypothesis, supportingEvidenceIds: supporting, contradictingEvidenceIds: contradicting };
    if (contradicting.length) return { ...next, status: 'rejected', confidence: 0 };
    if (supporting.length >= 2) return { ...next, status: 'probable', confidence: 0.75 };
    if (supporting.length === 1) return { ...next, status: 'supported', confidence: 0.5 };
    return { ...next, confidence: 0 };
  });
}

const withAction = (actions: PlannedAction[], action: PlannedAction) =>
  actions.some((item) => item.actionId === action.actionId) ? actions.map((item) => (item.actionId === action.actionId ? action : item)) : [...actions, action];

/** What every step of one investigation turn works from. */
interface Turn {
  query: string;
  context: WorkbenchTurnContext;
  deps: InvestigationDependencies;
  options: InvestigationOptions;
  emit: (event: Record<string, unknown>) => void;
  /** The answer is written in the question's language. */
  english: boolean;
  now: () => Date;
  signal?: AbortSignal;
  devices: Array<Record<string, any>>;
  selectedDeviceId?: string;
  runId: string;
}

const stamp = (turn: Turn, next: WorkbenchRunState): WorkbenchRunState => ({ ...next, updatedAt: turn.now().toISOString() });
function finalise(turn: Turn, next: WorkbenchRunState): WorkbenchRunState {
  const stamped = stamp(turn, next);
  return WorkbenchRunStateSchema.parse({ ...stamped, answer: diagnosisAnswer(stamped, () => turn.now().toISOString()).answer });
}
const save = (turn: Turn, next: WorkbenchRunState) => turn.deps.repository.saveCheckpoint(next);

export async function runInvestigation(
  query: string,
  context: WorkbenchTurnContext,
  deps: InvestigationDependencies,
  options: InvestigationOptions = {},
): Promise<WorkbenchResult> {
  const now = deps.now ?? (() => new Date());
  const turn: Turn = {
    query,
    context,
    deps,
    options,
    emit: options.emit ?? (() => undefined),
    english: questionLanguage(query) === 'en',
    now,
    signal: options.signal,
    devices: (context.availableDevices ?? []) as Array<Record<string, any>>,
    selectedDeviceId: context.selectedDevice?.id !== undefined && context.selectedDevice?.id !== null ? String(context.selectedDevice.id) : undefined,
    runId: context.workbenchRunId?.trim() || deps.createRunId?.() || `workbench-investigation-${now().getTime()}`,
  };
  const opened = await openRun(turn);
  if ('ended' in opened) return opened.ended;
  const end = (await loopGraph(turn).invoke(
    {
      run: opened.state,
      action: undefined,
      decision: undefined,
      outcome: undefined,
      analysed: undefined,
      persistedArtifacts: [],
      approvalCard: undefined,
      terminal: false,
    },
    { recursionLimit: STEP_LIMIT, signal: turn.signal },
  )) as Loop;
  const state = finalise(turn, end.run);
  await save(turn, state);
  return finish(turn, state, end.approvalCard);
}

/**
 * The run to go on with: the saved one (a decision or an answer resumes it) or a new one for the objective. A
 * stop, a rejection, a question still open or an approval not given ends the turn here.
 */
async function openRun(turn: Turn): Promise<{ state: WorkbenchRunState } | { ended: WorkbenchResult }> {
  const { query, context, deps, emit, runId, signal, now } = turn;
  const saved = context.workbenchRunId ? await deps.repository.getCheckpoint(runId) : null;
  let state: WorkbenchRunState;
  if (saved?.investigation) state = saved;
  else {
    const begun = Date.now();
    emit({ type: 'node_started', node: 'investigation_objective_resolver', message: '正在解析调查目标、实体、范围和 Playbook…' });
    const resolution = await resolveObjective(query, context, deps.modelGateway, signal);
    state = initialRunState({ runId, query, context, resolution, now: now() });
    emit({ type: 'node_completed', node: 'investigation_objective_resolver', durationMs: Date.now() - begun });
  }
  turn.options.onRunCreated?.(runId);
  emit({ type: 'progress', stage: 'investigation_start', message: '正在装配现场事实并规划调查动作…' });
  const investigation = () => state.investigation!;
  const end = async (next: WorkbenchRunState, answered = true) => {
    const final = finalise(turn, next);
    await save(turn, final);
    return { ended: answered ? await finish(turn, final, undefined) : result(turn, final, undefined) };
  };

  if (signal?.aborted) return end({ ...state, status: 'cancelled' }, false);
  if (context.rejectedActionIds?.length)
    return end({ ...state, status: 'blocked', waitingReason: REJECTED_REASON, investigation: { ...investigation(), status: 'blocked' } });
  if (state.status === 'waiting_user') {
    const answer = context.clarificationResponse?.trim();
    if (answer) state = await withClarification(turn, state, answer);
    if (state.status === 'waiting_user') return end(state);
  }
  if (state.status === 'waiting_approval') {
    const blocked = investigation().plannedActions.find(
      (action) => action.status === 'blocked' && !investigation().completedActionIds.includes(action.actionId),
    );
    if (!blocked || !(context.approvedActionIds ?? []).includes(blocked.actionId)) return end(state);
    state = { ...state, status: 'running', waitingReason: undefined, investigation: { ...investigation(), status: 'investigating' } };
  }
  return { state };
}

/** The operator's answer to the question back: the objective resolved again from the question and the answer. */
async function withClarification(turn: Turn, state: WorkbenchRunState, answer: string): Promise<WorkbenchRunState> {
  const { context, deps, signal, runId } = turn;
  const joined = `${state.query}\n${answer}`;
  const resolution = await resolveObjective(joined, context, deps.modelGateway, signal);
  const references = state.knowledgeReferences.filter((item) => item.usage === 'hypothesis_source').map((item) => item.id);
  const waiting = resolution.questions.length > 0;
  return {
    ...state,
    query: redactText(joined),
    objective: resolution.objective,
    entities: resolution.entities,
    clarificationQuestions: resolution.questions,
    investigation: {
      ...state.investigation!,
      objective: resolution.objective,
      scope: resolution.scope,
      hypotheses: initialHypotheses(runId, resolution, references),
      status: waiting ? 'waiting_user' : 'investigating',
    },
    status: waiting ? 'waiting_user' : 'running',
    waitingReason: waiting ? '用户补充后仍缺少终端标识' : undefined,
  };
}

/** A step of the loop, announced in the run's events with its duration. */
const node = (turn: Turn, name: string, message: string, work: (loop: Loop) => Promise<Partial<Loop>>) => async (loop: Loop) => {
  const begun = Date.now();
  turn.emit({ type: 'node_started', node: name, message });
  const update = await work(loop);
  turn.emit({ type: 'node_completed', node: name, durationMs: Date.now() - begun });
  return update;
};
const gapsSoFar = (run: WorkbenchRunState) => ((run.environmentContext as Record<string, any>).investigationGaps ?? []) as string[];

/** The rounds: budget, planner, risk gate, tool, analyzers, evidence and replanning, completion judge. */
function loopGraph(turn: Turn) {
  const budgetNode = node(turn, 'investigation_budget', '正在检查调查轮次、时间和设备范围预算…', async ({ run }) => {
    if (run.status !== 'running') return { terminal: true };
    const inv = run.investigation!;
    if (inv.iteration >= inv.maxIterations || turn.now().getTime() >= Date.parse(inv.deadlineAt))
      return { terminal: true, run: { ...run, status: 'partial', waitingReason: MAX_ITERATIONS_REASON, investigation: { ...inv, status: 'partial' } } };
    return { terminal: false };
  });

  const plannerNode = node(turn, 'investigation_planner', '正在选择当前信息价值最高的逻辑动作…', async ({ run }) => {
    const candidates = buildCandidates(run, { selectedDeviceId: turn.selectedDeviceId, devices: turn.devices });
    const chosen = await chooseAction(run, candidates, gapsSoFar(run), turn.deps.modelGateway, turn.signal);
    if (!chosen)
      return {
        terminal: true,
        action: undefined,
        run: { ...run, status: 'partial', waitingReason: NO_ACTION_REASON, investigation: { ...run.investigation!, status: 'partial' } },
      };
    rebuildAction(chosen);
    return { action: chosen, decision: undefined, outcome: undefined, analysed: undefined, persistedArtifacts: [] };
  });

  const toolNode = node(turn, 'investigation_tool', '正在执行受限工具并标准化 ToolResult…', async ({ run, action, decision }) => {
    if (!action || decision?.decision !== 'allow') throw new Error('执行节点缺少已批准动作');
    let outcome: ActionOutcome;
    try {
      outcome = turn.deps.executeAction
        ? await turn.deps.executeAction(run, action, decision)
        : await executeBuiltIn(run, action, decision, turn.deps, turn.devices);
    } catch (error) {
      if (turn.signal?.aborted) throw error;
      outcome = { status: 'failed', facts: [], evidence: [], gaps: [shownError(error)], artifacts: [], artifactRefs: [] };
    }
    const persisted: Array<{ id: number; type: string; title: string }> = [];
    for (const artifact of outcome.artifacts) {
      const id = await turn.deps.insertArtifact({
        runId: turn.runId,
        stepKey: action.actionId,
        artifactType: artifact.artifactType,
        title: artifact.title,
        contentJson: JSON.stringify(redactObject(artifact.content)),
      });
      persisted.push({ id, type: artifact.artifactType, title: artifact.title });
    }
    return {
      outcome: { ...outcome, artifactRefs: [...outcome.artifactRefs, ...persisted.map((item) => `artifact:${item.id}`)] },
      persistedArtifacts: persisted,
    };
  });

  const analyzerNode = node(turn, 'investigation_analyzer', '正在按 Capability 运行确定性 Analyzer 并生成 Evidence/Gap…', async ({ run, action, outcome }) => {
    if (!action || !outcome) throw new Error('Analyzer 节点缺少标准化 ToolResult');
    const analysis = analyzeInvestigation({
      state: run,
      action,
      outcome,
      devices: turn.devices,
      selectedDeviceId: turn.selectedDeviceId,
      observedAt: turn.now().toISOString(),
    });
    return {
      analysed: {
        facts: [...outcome.facts, ...analysis.facts],
        evidence: [...outcome.evidence, ...analysis.evidence],
        contradictions: [...(outcome.contradictions ?? []), ...analysis.contradictions],
        gaps: [...outcome.gaps, ...analysis.gaps.map((gap) => gap.message)],
        findings: analysis.findings,
        analyzerIds: analysis.invokedAnalyzerIds,
      },
    };
  });

  const judgeNode = node(turn, 'investigation_completion_judge', '正在按证据、冲突和替代假设判断完成等级…', async ({ run }) => {
    const next = finalise(turn, run);
    await save(turn, next);
    return { run: next, terminal: next.status !== 'running' };
  });

  return new StateGraph(LoopState)
    .addNode('budget', budgetNode)
    .addNode('planner', plannerNode)
    .addNode(
      'risk',
      node(turn, 'investigation_risk', '正在执行风险、审批和幂等门控…', (loop) => riskStep(turn, loop)),
    )
    .addNode('tool', toolNode)
    .addNode('analyzer', analyzerNode)
    .addNode(
      'evidence_replan',
      node(turn, 'investigation_evidence_replan', '正在更新 Fact、Evidence、Hypothesis、冲突和下一轮状态…', (loop) => replanStep(turn, loop)),
    )
    .addNode('completion_judge', judgeNode)
    .addEdge(START, 'budget')
    .addConditionalEdges('budget', (loop) => (loop.terminal ? END : 'planner'))
    .addConditionalEdges('planner', (loop) => (loop.terminal ? END : 'risk'))
    .addConditionalEdges('risk', (loop) => (loop.terminal ? END : 'tool'))
    .addEdge('tool', 'analyzer')
    .addEdge('analyzer', 'evidence_replan')
    .addEdge('evidence_replan', 'completion_judge')
    .addConditionalEdges('completion_judge', (loop) => (loop.terminal ? END : 'budget'))
    .compile();
}

/** The policy memories, a decision on this run's request and the gate: the action runs, waits for approval or is refused. */
async function riskStep(turn: Turn, { run, action }: Loop): Promise<Partial<Loop>> {
  const { context, deps, runId, emit } = turn;
  if (!action) throw new Error('风险节点缺少 Planner 动作');
  const request = rebuildAction(action);
  const inv = run.investigation!;
  const blocked = { ...action, status: 'blocked' as const };
  const kind = action.kind === 'ssh.read' ? 'ssh_read' : action.readOnly ? 'data_access' : 'configuration_write';
  const policy = evaluatePolicyMemories({ policies: context.policyMemories ?? [], scopeRefs: action.targetRefs, kind });
  if (!policy.allowed) {
    const next = stamp(turn, {
      ...run,
      status: 'blocked',
      waitingReason: `${policy.reason}（${policy.policyIds.join('、')}）`,
      investigation: { ...inv, status: 'blocked', plannedActions: withAction(inv.plannedActions, blocked) },
    });
    await save(turn, WorkbenchRunStateSchema.parse(next));
    return { terminal: true, run: next };
  }
  // An approval counts only when it answers a request this run raised for exactly this action, and only once.
  const settled = settleDecision(run.approvalRequests ?? [], request, { approvedActionIds: context.approvedActionIds ?? [] });
  const decision = gate(request, {
    runId,
    mode: 'diagnosis',
    approvedActionIds: settled.approved ? [request.actionId] : [],
    allowAutomaticR2: deps.allowAutomaticR2 ?? false,
  });
  if (decision.decision === 'approval_required') {
    const recorded = recordApproval(settled.requests, decision, runId);
    const next = finalise(turn, {
      ...run,
      status: 'waiting_approval',
      riskLevel: action.riskLevel,
      approvalRequests: recorded.requests,
      approvalIds: [...new Set([...run.approvalIds, recorded.approval.approvalId])],
      waitingReason: decision.reason,
      investigation: { ...inv, status: 'waiting_approval', plannedActions: withAction(inv.plannedActions, blocked) },
    });
    await save(turn, next);
    emit({
      type: 'approval_required',
      node: 'investigation_risk',
      approvalId: recorded.approval.approvalId,
      message: decision.reason,
      messageKey: decision.reasonKey,
      messageValues: decision.reasonValues,
    });
    const wording = actionWording(action);
    const approvalCard = {
      approvalId: recorded.approval.approvalId,
      runId,
      taskId: action.actionId,
      title: action.title,
      description: action.reason,
      status: 'pending',
      wording: { title: wording.title, description: wording.content },
      riskLevel: action.riskLevel === 'R2' ? 'medium' : 'high',
      actionType: action.kind === 'ssh.read' ? 'diagnostic_live_read' : 'investigation_action',
      payload: {
        actionId: action.actionId,
        actionType: action.kind,
        targetRefs: action.targetRefs,
        input: request.input,
        expectedResult: action.expectedResult,
        timeoutMs: action.timeoutMs,
      },
    };
    return { terminal: true, run: next, approvalCard };
  }
  if (decision.decision === 'deny')
    return {
      terminal: true,
      run: {
        ...run,
        status: 'blocked',
        waitingReason: decision.reason,
        investigation: { ...inv, status: 'blocked', plannedActions: withAction(inv.plannedActions, blocked) },
      },
    };
  return { decision, run: { ...run, approvalRequests: settled.requests } };
}

/** Facts, evidence, hypotheses and contradictions after the action; the next round's state. */
async function replanStep(turn: Turn, { run, action, outcome, analysed }: Loop): Promise<Partial<Loop>> {
  const { emit } = turn;
  if (!action || !outcome || !analysed) throw new Error('证据节点缺少 Analyzer 结果');
  const inv = run.investigation!;
  const done = { ...action, status: outcome.status === 'failed' ? ('failed' as const) : ('completed' as const) };
  const newFacts = analysed.facts.filter(
    (fact, index, all) => !run.facts.some((item) => item.id === fact.id) && all.findIndex((item) => item.id === fact.id) === index,
  );
  const facts = [...run.facts, ...newFacts];
  const newEvidence = analysed.evidence.filter(
    (item, index, all) =>
      !run.evidence.some((own) => own.id === item.id) &&
      all.findIndex((own) => own.id === item.id) === index &&
      item.factIds.every((id) => facts.some((fact) => fact.id === id)),
  );
  const newContradictions = analysed.contradictions.filter((item) => !run.contradictions.some((own) => own.id === item.id));
  const gaps = [...analysed.gaps];
  let scope = inv.scope;
  const named = outcome.scopeRefs ?? [];
  if (named.length) {
    const outside = named.some((ref) => !scope.refs.includes(ref));
    if (outside && !outcome.scopeExpansionReason) gaps.push('调查执行器请求扩大范围但未提供理由，范围未扩大');
    else scope = { kind: 'selected_devices', refs: named, description: outcome.scopeExpansionReason ?? scope.description };
  }
  const env = run.environmentContext as Record<string, any>;
  const iteration = inv.iteration + 1;
  let next: WorkbenchRunState = {
    ...run,
    facts,
    evidence: [...run.evidence, ...newEvidence],
    contradictions: [...run.contradictions, ...newContradictions],
    iteration,
    environmentContext: {
      ...env,
      investigationGaps: [...(env.investigationGaps ?? []), ...gaps],
      investigationArtifacts: [...(env.investigationArtifacts ?? []), ...outcome.artifactRefs],
      analyzerInvocations: [...(env.analyzerInvocations ?? []), { actionId: action.actionId, analyzerIds: analysed.analyzerIds }],
      analyzerFindings: [...(env.analyzerFindings ?? []), ...analysed.findings],
    },
    investigation: {
      ...inv,
      scope,
      iteration,
      status: 'investigating',
      plannedActions: withAction(inv.plannedActions, done),
      hypotheses: updateHypotheses(inv.hypotheses, newEvidence),
      completedActionIds: [...new Set([...inv.completedActionIds, action.actionId])],
    },
  };
  for (const fact of newFacts) emit({ type: 'fact_collected', node: 'investigation_evidence_replan', fact });
  for (const finding of analysed.findings) emit(findingProducedEvent('investigation_evidence_replan', finding));
  const signalled = outcome.completionSignal;
  if (signalled && signalled !== 'continue') {
    const reason = signalled === 'partial' ? gaps.join('；') || '证据不足' : signalled === 'blocked' ? gaps.join('；') || '工具受阻' : undefined;
    next = { ...next, status: signalled, ...(reason ? { waitingReason: reason } : {}), investigation: { ...next.investigation!, status: signalled } };
  }
  return { run: next };
}

async function finish(turn: Turn, final: WorkbenchRunState, card: Record<string, unknown> | undefined): Promise<WorkbenchResult> {
  const { runId, emit, options } = turn;
  const built = result(turn, final, card);
  await emitAnswer(emit, runId, built.answer, options.sliceDelayMs);
  return built;
}

/** A partial ending names what the analyzers found wrong first: that is the answer the operator came for. */
function partialText(final: WorkbenchRunState, english: boolean): string {
  const findings = (final.environmentContext as Record<string, any>)?.analyzerFindings;
  const language = english ? 'en' : 'zh';
  const named = [...new Set(describeAnomalies(Array.isArray(findings) ? findings : [], findingWords(language)))];
  const say = runWords(language);
  return named.length ? say('investigation.partialFound', { anomalies: named.map((line) => `- ${line}`).join('\n') }) : say('investigation.partial');
}

function result(turn: Turn, final: WorkbenchRunState, card: Record<string, unknown> | undefined): WorkbenchResult {
  const { english, runId } = turn;
  const verification = diagnosisAnswer(final, () => final.updatedAt);
  const answerRecord = final.answer?.kind === 'diagnosis' ? final.answer : verification.answer;
  const completion = answerRecord.completion;
  // The answer is written in the question's language.
  const language = english ? 'en' : 'zh';
  const say = runWords(language);
  // A stored question's candidates are read against the devices as they are now.
  const known = turn.devices.map(deviceCandidate);
  const reason = storedTextIn(language, final.waitingReason ?? '', known);
  const text =
    final.status === 'cancelled'
      ? say('investigation.cancelled')
      : final.status === 'waiting_user'
        ? final.clarificationQuestions.map((question) => storedTextIn(language, question, known)).join('\n')
        : final.status === 'waiting_approval'
          ? say('investigation.waitingApproval', { reason })
          : final.status === 'completed'
            ? diagnosisText(verification.answer, language, known)
            : final.status === 'blocked'
              ? say('investigation.blocked', { reason })
              : partialText(final, english);
  const status =
    final.status === 'cancelled'
      ? 'cancelled'
      : final.status === 'waiting_user'
        ? 'clarify'
        : final.status === 'waiting_approval'
          ? 'approval_pending'
          : final.status === 'failed'
            ? 'error'
            : 'ok';
  const evidenceRefs = final.evidence.filter((item) => item.factIds.every((id) => final.facts.some((fact) => fact.id === id))).map((item) => item.id);
  const trace: TraceStep[] = (final.investigation?.plannedActions ?? []).map((action) => ({
    stepId: action.actionId,
    title: action.title,
    content: action.reason,
    wording: actionWording(action),
    status: action.status === 'failed' || action.status === 'blocked' ? 'error' : action.status === 'completed' ? 'success' : 'running',
    toolName: action.kind,
    stepKind: 'investigation_action',
    timeoutMs: action.timeoutMs,
    riskLevel: action.riskLevel,
    evidenceRefs,
  }));
  return {
    runId,
    status,
    intent: 'diagnosis_request',
    answer: text,
    message: text,
    trace,
    approvals: card ? [card] : [],
    actions: [],
    confidence: answerRecord.confidence ?? 0,
    partial: completion !== 'confirmed' && completion !== 'probable',
    ...(final.status === 'waiting_user'
      ? { clarificationOptions: final.clarificationQuestions.map((question) => storedTextIn(language, question, known)) }
      : {}),
    data: {
      workbenchPath: 'diagnosis',
      runtimeStage: 'dynamic-investigation',
      workbenchState: final,
      diagnosisVerification: { ...verification.verification, answer: answerRecord },
    },
  };
}

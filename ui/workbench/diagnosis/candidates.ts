// The actions the program proposes for the next round, scored by information gain, freshness, relevance, cost
// and risk; a planner model may only pick among the first eight.
import { z } from 'zod';
import { findInterfaceNames, interfaceKey, type InterfaceVendor } from '../../shell/interfaceNames';
import { interfaceVendorOf } from '../../devices/vendors';
import { vendorProfileOf } from '../capabilities';
import { type ActionRequest, createAction } from '../gate';
import type { RunText } from '../graph/types';
import type { ModelGateway } from '../models/gateway';
import type { WorkbenchRunState } from '../schemas';
import { runWords } from '../analyzers/wording';
import { workbenchRunZh } from '../../locales/workbenchRun';
import { SCENARIOS, type ScenarioId, liveReadCommand, scenarioOf } from './data';
import type { Candidate, PlannedAction } from './types';

// An action's title, reason and expected result as the run stores them (in Chinese), worded where shown by its kind.
// (A kind holds a dot, so its texts are taken from the table directly.)
const storedWords = runWords('zh');
const actionTexts = (kind: 'asset.read' | 'ipam.read' | 'topology.read' | 'config.read_history' | 'analysis.local' | 'ssh.read') => {
  const { title, reason, expected } = workbenchRunZh.actions[kind];
  return [title, reason, expected] as const;
};

const RISK_COST: Record<string, number> = { R0: 0, R1: 0.05, R2: 0.25, R3: 0.55, R4: 0.8, R5: 1 };
const SSH_CAPABILITIES = new Set(['interface', 'aggregate', 'stp', 'ospf', 'bgp']);
const CONFIG_CAPABILITIES = new Set(['config_diff', 'vlan', 'route', 'acl']);

export function toPlanned(request: ActionRequest): PlannedAction {
  const risky = ['R3', 'R4', 'R5'].includes(request.riskLevel);
  return {
    actionId: request.actionId,
    idempotencyKey: request.idempotencyKey,
    retryPolicy: request.retryPolicy,
    kind: request.actionType,
    title: request.title,
    targetRefs: request.targetRefs.slice(0, 3),
    riskLevel: request.riskLevel,
    approvalMode: risky ? 'approval_required' : 'automatic',
    readOnly: request.readOnly,
    status: 'planned',
    reason: request.purpose,
    expectedResult: request.expectedResult,
    timeoutMs: request.timeoutMs,
    ...(request.rollbackPlan ? { rollbackPlan: request.rollbackPlan } : {}),
    ...(request.verificationPlan ? { verificationPlan: request.verificationPlan } : {}),
    subtasks: request.targetRefs.slice(0, 3).map((targetRef, index) => ({
      id: `${request.actionId}:subtask:${index + 1}`,
      targetRef,
      toolName: request.actionType,
      input: request.input,
    })),
  };
}

/** The action request a planned action stands for; the same type, targets and input give the same id. */
export function rebuildAction(action: PlannedAction): ActionRequest {
  const request = createAction({
    actionType: action.kind,
    title: action.title,
    purpose: action.reason,
    targetRefs: action.targetRefs,
    expectedResult: action.expectedResult,
    timeoutMs: action.timeoutMs,
    verificationPlan: action.verificationPlan,
    rollbackPlan: action.rollbackPlan,
    input: action.subtasks[0]?.input ?? {},
  });
  if (request.actionId !== action.actionId) throw new Error('调查动作重建后的稳定 ID 不一致');
  return request;
}

const WORDED_KINDS = new Set(['asset.read', 'ipam.read', 'topology.read', 'config.read_history', 'analysis.local', 'ssh.read']);

/** The key of a playbook step's objective, found by the step and the objective the action is titled with. */
function objectiveKey(stepId: string, title: string): string | undefined {
  for (const scenario of SCENARIOS) {
    if (scenario.steps.some((step) => step.id === stepId && step.objective === title)) return `playbookObjectives.${scenario.id}.${stepId}`;
  }
  return undefined;
}

/**
 * The keys of an action's title and reason in the interface language: a playbook step by its objective (by its
 * step and capability where the objective is unknown), another action by its kind. The action keeps its own Chinese texts for the run and the planner.
 */
export function actionWording(action: PlannedAction): { title?: RunText; content?: RunText } {
  const input = (action.subtasks[0]?.input ?? {}) as Record<string, unknown>;
  if (typeof input.playbookStepId === 'string') {
    const values = { step: input.playbookStepId, capability: Array.isArray(input.analyzerCapabilities) ? input.analyzerCapabilities.join(', ') : '' };
    const objective = objectiveKey(input.playbookStepId, action.title);
    return { title: objective ? { key: objective } : { key: 'actions.playbookStep.title', values }, content: { key: 'actions.playbookStep.reason', values } };
  }
  if (!WORDED_KINDS.has(action.kind)) return {};
  return { title: { key: `actions.${action.kind}.title` }, content: { key: `actions.${action.kind}.reason` } };
}

/**
 * What a live read reads: the device and the command, its blanks and case aside and every port in it by the one
 * interface-name reader, so "display interface XGE0/0/1" and "display interface XGigabitEthernet 0/0/1" are one
 * read, each port read as the device's vendor's (`vendorOfDevice`). Undefined for an action that reads no device.
 */
export function readKey(
  action: Pick<PlannedAction, 'kind' | 'subtasks'>,
  vendorOfDevice: (deviceId: string) => InterfaceVendor | undefined = () => undefined,
): string | undefined {
  const input = (action.subtasks[0]?.input ?? {}) as Record<string, unknown>;
  if (action.kind !== 'ssh.read' || typeof input.deviceId !== 'string' || typeof input.command !== 'string') return undefined;
  let command = input.command.trim().replace(/\s+/g, ' ');
  const vendor = vendorOfDevice(input.deviceId);
  for (const name of findInterfaceNames(command, vendor)) command = command.split(name).join(`\u0000${interfaceKey(name, vendor)}\u0000`);
  return `${input.deviceId}\u0000${command.toLowerCase()}`;
}

export const scoreOf = (candidate: Candidate) =>
  0.35 * candidate.informationGain +
  0.2 * candidate.freshness +
  0.25 * candidate.relevance -
  0.1 * candidate.cost -
  0.1 * (RISK_COST[candidate.action.riskLevel] ?? 1);

export interface CandidateContext {
  selectedDeviceId?: string;
  devices: Array<Record<string, any>>;
}

export function buildCandidates(state: WorkbenchRunState, context: CandidateContext): Candidate[] {
  const investigation = state.investigation!;
  const scope = investigation.scope.refs;
  const completed = new Set(investigation.completedActionIds);
  const done = investigation.plannedActions.filter((action) => completed.has(action.actionId));
  const completedKeys = new Set(done.filter((action) => action.idempotencyKey).map((action) => action.idempotencyKey));
  // A read already made in this run is not asked for (nor approved, nor run) again for another step.
  const nameVendorOf = (id: string) => interfaceVendorOf(context.devices.find((device) => device.id === id)?.vendor);
  const readsDone = new Set(done.map((action) => readKey(action, nameVendorOf)).filter((key) => key !== undefined));
  const waiting = investigation.plannedActions.find((action) => action.status === 'blocked' && !completed.has(action.actionId));
  if (waiting) return [{ action: { ...waiting, status: 'planned' }, informationGain: 1, freshness: 1, cost: 0, relevance: 2 }];

  const known = (id: string) => context.devices.some((device) => device.id === id);
  const liveDevice = context.selectedDeviceId && known(context.selectedDeviceId) ? context.selectedDeviceId : scope.slice(0, 3).find(known);
  const vendorOf = (id: string) => vendorProfileOf(context.devices.find((device) => device.id === id)?.vendor);
  const endpoint = state.entities.ip?.[0] ?? state.entities.mac?.[0];
  const out: Candidate[] = [];
  const add = (request: ActionRequest, informationGain: number, freshness: number, cost: number, relevance = 1) =>
    out.push({ action: toPlanned(request), informationGain, freshness, cost, relevance });
  const make = (
    actionType: string,
    title: string,
    purpose: string,
    expectedResult: string,
    targetRefs: string[],
    input: Record<string, unknown>,
    timeoutMs?: number,
  ) => createAction({ actionType, title, purpose, expectedResult, targetRefs: targetRefs.slice(0, 3), input, timeoutMs });

  const playbookId = (state.environmentContext as Record<string, unknown>).playbookId as ScenarioId | undefined;
  for (const step of playbookId ? scenarioOf(playbookId).steps : []) {
    const r2 = step.risk === 'R2';
    const input = { analyzerCapabilities: [step.capability], playbookStepId: step.id };
    const values = { step: step.id, capability: step.capability };
    const texts = [step.objective, storedWords('actions.playbookStep.reason', values), storedWords('actions.playbookStep.expected', values)] as const;
    const timeout = r2 ? 60000 : 30000;
    let request: ActionRequest | undefined;
    if (step.capability === 'entity') request = make('asset.read', ...texts, ['asset-store'], input, timeout);
    else if (step.capability === 'endpoint')
      request = endpoint ? make('ipam.read', ...texts, [endpoint], { ...input, endpointRef: endpoint }, timeout) : undefined;
    else if (step.capability === 'topology') request = make('topology.read', ...texts, scope.length ? scope : ['topology'], input, timeout);
    else if (CONFIG_CAPABILITIES.has(step.capability))
      request = scope.length ? make('config.read_history', ...texts, scope, { ...input, deviceIds: scope.slice(0, 3) }, timeout) : undefined;
    else if (SSH_CAPABILITIES.has(step.capability))
      request = liveDevice
        ? make('ssh.read', ...texts, [liveDevice], { ...input, deviceId: liveDevice, command: liveReadCommand(step.capability, vendorOf(liveDevice)) }, timeout)
        : undefined;
    else request = make('analysis.local', ...texts, scope.length ? scope : [state.runId], input, timeout);
    if (request) add(request, 1, r2 ? 1 : 0.8, r2 ? 0.5 : 0.2, 1.2);
  }
  add(make('asset.read', ...actionTexts('asset.read'), ['asset-store'], { query: state.query }), 0.65, 0.7, 0.1);
  if (endpoint) add(make('ipam.read', ...actionTexts('ipam.read'), [endpoint], { endpointRef: endpoint }), 1, 0.8, 0.15);
  add(
    make('topology.read', ...actionTexts('topology.read'), scope.length ? scope : ['topology'], {
      scope: scope.slice(0, 3),
    }),
    0.85,
    0.7,
    0.2,
  );
  if (scope.length)
    add(
      make('config.read_history', ...actionTexts('config.read_history'), scope, {
        deviceIds: scope.slice(0, 3),
      }),
      0.9,
      0.75,
      0.3,
    );
  if (completed.size >= 4)
    add(
      make('analysis.local', ...actionTexts('analysis.local'), [state.runId], {
        factIds: state.facts.map((fact) => fact.id),
      }),
      0.7,
      1,
      0.1,
    );
  if (completed.size >= 3 && liveDevice)
    add(
      make('ssh.read', ...actionTexts('ssh.read'), [liveDevice], {
        deviceId: liveDevice,
        command: liveReadCommand('interface', vendorOf(liveDevice)),
      }),
      0.95,
      1,
      0.5,
    );

  // The first of two candidates making one read stays: a playbook step's, which names what it analyses.
  const seen = new Set<string>();
  return out
    .filter((candidate) => {
      const { actionId, idempotencyKey } = candidate.action;
      const read = readKey(candidate.action, nameVendorOf);
      if (completed.has(actionId) || (idempotencyKey && completedKeys.has(idempotencyKey)) || seen.has(actionId)) return false;
      if (read !== undefined && (readsDone.has(read) || seen.has(read))) return false;
      seen.add(actionId);
      if (read !== undefined) seen.add(read);
      return true;
    })
    .sort((a, b) => scoreOf(b) - scoreOf(a) || (a.action.actionId < b.action.actionId ? -1 : a.action.actionId > b.action.actionId ? 1 : 0));
}

export const PlannerActionSelectionSchema = z.object({ selectedActionId: z.string().min(1), reason: z.string().min(1).max(1000) });

const PLANNER_SYSTEM =
  '从程序已经完成风险、范围、幂等和去重校验的候选动作中选择当前信息价值最高的一项。只能返回现有 actionId 和理由；不得创建动作、改变目标、风险、命令或设备范围。';

/** The first candidate, or the planner's pick among the first eight with its reason appended. */
export async function chooseAction(
  state: WorkbenchRunState,
  candidates: Candidate[],
  gaps: string[],
  gateway?: ModelGateway,
  signal?: AbortSignal,
): Promise<PlannedAction | undefined> {
  const first = candidates[0]?.action;
  if (!first || candidates.length < 2 || !gateway) return first;
  const offered = candidates.slice(0, 8);
  try {
    const { value } = await gateway.completeStructured({
      role: 'planner',
      schema: PlannerActionSelectionSchema,
      schemaName: 'PlannerActionSelection',
      signal,
      messages: [
        { role: 'system', content: PLANNER_SYSTEM },
        {
          role: 'user',
          content: JSON.stringify({
            objective: state.investigation?.objective,
            scope: state.investigation?.scope,
            hypotheses: (state.investigation?.hypotheses ?? []).map(({ id, statement, status }) => ({ id, statement, status })),
            gaps,
            candidates: offered.map(({ action, informationGain, freshness, cost, relevance }) => ({
              actionId: action.actionId,
              kind: action.kind,
              title: action.title,
              reason: action.reason,
              targetRefs: action.targetRefs,
              riskLevel: action.riskLevel,
              informationGain,
              freshness,
              cost,
              relevance,
            })),
          }),
        },
      ],
    });
    const picked = offered.find((candidate) => candidate.action.actionId === value.selectedActionId);
    if (!picked) throw new Error('Planner 返回了候选集之外的 actionId');
    return { ...picked.action, reason: `${picked.action.reason}；Planner 建议：${value.reason}` };
  } catch (error) {
    if (signal?.aborted) throw error;
    return first;
  }
}

// The environment path: questions about the managed network answered from local data first, with sources and
// freshness. Live work on devices (a read-only command, a collection, an inspection, a backup) is proposed as an
// approval card and runs only once the user approved exactly that action.
import { findingProducedEvent, wordRunText } from '../analyzers/describe';
import { runWords, storedTextIn, type RunWords } from '../analyzers/wording';
import type { DeviceRecord } from '../../devices/deviceStore';
import { vendorCommandsFor } from '../../devices/commandSets';
import { lookupCapability, pickCapability } from '../capabilities';
import { type ActionRequest, type ApprovalRequest, evaluatePolicyMemories, gate, type GateDecision, scopeRefsOf } from '../risk';
import { recordApproval, rebindCorrection, settleDecision } from '../risk/ledger';
import { redactObject, redactText } from '../redaction';
import { type WorkbenchRunState, WorkbenchRunStateSchema } from '../schemas';
import { liveReadBindings } from '../liveRead/catalogue';
import type { ResultIntent, RunText, TraceStep, WorkbenchResult, WorkbenchTurnContext } from '../graph/types';
import type { ToolResult } from '../adapters/toolResult';
import type { AlertFilter, ReadRequest } from '../adapters/environment';
import type { ExecutionKind } from '../adapters/deviceActions';
import { candidateLabel, deviceCandidate, type DeviceResolution, resolveDevice } from './deviceResolution';
import { analyseConfiguration } from '../config-analysis';
import { type CapabilityAnalysis, analyzeCapability } from '../evidence/capability';
import type { ModelGateway } from '../models/gateway';
import { affirmedText, questionLanguage } from '../routing';

type Adapter<K extends string> = Record<K, (...args: any[]) => Promise<ToolResult>>;

export interface EnvironmentDependencies {
  assets: Adapter<'list' | 'get'>;
  configs: Adapter<'getHistory' | 'getLatest'> & Partial<Adapter<'getVersion' | 'compareLatest'>>;
  collections: Adapter<'getHistory' | 'getLatest'>;
  health: Adapter<'getReport'>;
  alerts: { list: (filter?: AlertFilter) => Promise<ToolResult>; summarize: (filter?: AlertFilter) => Promise<ToolResult> };
  backups: Adapter<'getSchedule'>;
  topology: Adapter<'getSnapshot'>;
  ipam: Adapter<'getSnapshot'>;
  logs: Adapter<'getHistory'>;
  ssh: {
    createReadAction: (request: ReadRequest) => ActionRequest;
    executeRead: (request: ReadRequest, decision: GateDecision | undefined) => Promise<ToolResult>;
  };
  executions?: {
    createAction: (kind: ExecutionKind, devices: DeviceRecord[]) => ActionRequest;
    execute: (kind: ExecutionKind, devices: DeviceRecord[], decision: GateDecision | undefined) => Promise<ToolResult>;
  };
  repository: { saveCheckpoint: (state: unknown) => Promise<void> };
  insertArtifact: (artifact: { runId: string; stepKey: string; artifactType: string; title: string; contentJson: string }) => Promise<number>;
  createRunId?: () => string;
}

export interface EnvironmentOptions {
  emit?: (event: Record<string, unknown>) => void;
  onRunCreated?: (runId: string) => void;
  /** The run's checkpointed state: the approval requests it raised are the only ones a decision can answer. */
  runState?: WorkbenchRunState;
  /** The run's model gateway; configuration analysis needs it for its bounded workers. */
  gateway?: ModelGateway;
  signal?: AbortSignal;
}

const EXECUTION_KINDS: Record<string, ExecutionKind> = {
  'config.collect.execute': 'config_collect',
  'collection.execute': 'device_collect',
  'health.inspect.execute': 'health_inspect',
  'backup.config.execute': 'config_backup',
};

const RAW_KEYS = new Set(['config', 'raw', 'rawoutput', 'output', 'content', 'logs']);

/** An execution's title and purpose as run texts: the card and trace show them in the interface language. */
function executionWording(kind: ExecutionKind, devices: DeviceRecord[]): { title: RunText; description: RunText } {
  const named = devices.map((device) => ({ key: 'executions.device', values: { name: String(device.name ?? ''), ip: String(device.ip ?? '') } }));
  return { title: { key: `executions.${kind}.title`, values: { devices: named } }, description: { key: `executions.${kind}.purpose` } };
}

/** Stored texts (data gaps, reasons) in the answer's language, joined as the language joins them. */
function storedList(texts: string[], say: RunWords, language: 'zh' | 'en'): string {
  return texts.map((text) => storedTextIn(language, text)).join(say('environment.gapSeparator'));
}

/** The result with raw device text replaced by a reference to where it is kept and its size. */
export function archiveToolResult(result: ToolResult): ToolResult {
  const artifactRef = result.artifactRef ?? result.metadata.sourceRef;
  const walk = (value: unknown, depth: number): unknown => {
    if (depth > 64 || typeof value !== 'object' || value === null) return value;
    if (Array.isArray(value)) return value.map((item) => walk(item, depth + 1));
    return Object.fromEntries(
      Object.entries(value).map(([key, item]) =>
        RAW_KEYS.has(key.toLowerCase()) && (typeof item === 'string' || Array.isArray(item) || (typeof item === 'object' && item !== null))
          ? [key, { artifactRef, size: typeof item === 'string' || Array.isArray(item) ? item.length : Object.keys(item).length }]
          : [key, walk(item, depth + 1)],
      ),
    );
  };
  return { ...result, data: walk(result.data, 0), artifactRef };
}

interface ConfigRef {
  kind: 'config_snapshot';
  sourceRef: string;
  deviceId: string;
  versionId: string;
  label: string;
  collectedAt: string;
}

function configRefsOf(result: ToolResult): ConfigRef[] {
  const data = result.data as Record<string, any> | null | undefined;
  const ok = (version: any) => typeof version?.id === 'string' && typeof version?.version === 'string' && typeof version?.timestamp === 'string';
  const ref = (deviceId: string, version: any): ConfigRef => ({
    kind: 'config_snapshot',
    sourceRef: `config:${deviceId}:${version.id}`,
    deviceId,
    versionId: version.id,
    label: version.version,
    collectedAt: version.timestamp,
  });
  if (Array.isArray(data?.versions) && typeof data?.deviceId === 'string') return data!.versions.filter(ok).map((version: any) => ref(data!.deviceId, version));
  const match = /^config:(.+):([^:]+)$/.exec(result.metadata.sourceRef);
  return match && ok(data) ? [ref(match[1], data)] : [];
}

/** A cell of a Markdown table: one line, its bars escaped. */
const cell = (value: unknown) =>
  String(value ?? '')
    .replace(/\s+/g, ' ')
    .replace(/\|/g, '\\|')
    .trim() || '-';

const TABLE_COLUMNS = ['name', 'ip', 'vendor', 'model', 'type', 'status', 'alerts'];

/** A list of device summaries as a Markdown table, headed in the question's language; nothing for other data. */
export function deviceTable(data: unknown, query: string): string | undefined {
  if (!Array.isArray(data) || !data.length || !data.every((item) => item && typeof item === 'object' && 'assetKind' in item && 'ip' in item)) return undefined;
  const say = runWords(questionLanguage(query));
  const header = TABLE_COLUMNS.map((column) => say(`environment.tableHeader.${column}`));
  const rows = (data as Array<Record<string, unknown>>).map((device) =>
    [device.name, device.ip, device.vendor, device.model, device.deviceType, device.status, device.alertCount].map(cell),
  );
  return [header, header.map(() => '---'), ...rows].map((row) => `| ${row.join(' | ')} |`).join('\n');
}

export async function runEnvironmentPath(
  query: string,
  context: WorkbenchTurnContext,
  deps: EnvironmentDependencies,
  options: EnvironmentOptions = {},
): Promise<WorkbenchResult> {
  const runId = context.workbenchRunId || deps.createRunId?.() || `workbench-environment-${Date.now()}`;
  options.onRunCreated?.(runId);
  const emit = options.emit ?? (() => undefined);
  // The answer is written in the question's language; trace steps and cards carry keys for the interface language.
  const language = questionLanguage(query);
  const say = runWords(language);
  emit({ type: 'progress', stage: 'environment_query', message: '正在解析目标设备并查询本地环境数据…', messageKey: 'environment.progress' });
  const devices = (context.availableDevices ?? []) as DeviceRecord[];
  // What the operator negated ("不要查看日志，…") picks neither a read nor a device.
  const asked = affirmedText(query);
  const decision = pickCapability(asked, context.workbenchCapabilityId);
  const capabilityId = decision?.capabilityId;
  const entry = capabilityId ? lookupCapability(capabilityId) : undefined;

  const resolution = (): DeviceResolution => {
    const candidates = devices.map(deviceCandidate);
    const selectedId = context.selectedDevice?.id !== undefined && context.selectedDevice?.id !== null ? String(context.selectedDevice.id) : undefined;
    const named = [...new Set([...(context.workbenchContextRefs ?? []).map((ref) => ref.deviceId), ...(context.activeContext?.activeDeviceIds ?? [])])];
    return resolveDevice({
      query: asked,
      candidates,
      selectedDeviceId: selectedId ?? (named.length === 1 ? named[0] : undefined),
      scope: context.environmentScope,
    });
  };
  const deviceOf = (outcome: DeviceResolution) => (outcome.status === 'resolved' ? devices.find((device) => device.id === outcome.candidate.id) : undefined);

  const base = (over: Partial<WorkbenchResult> & Pick<WorkbenchResult, 'status' | 'intent' | 'answer'>): WorkbenchResult => ({
    runId,
    message: over.answer,
    trace: [],
    approvals: [],
    actions: [],
    confidence: 1,
    partial: false,
    ...over,
    data: { workbenchPath: 'environment', ...(capabilityId ? { capabilityId } : {}), ...over.data },
  });

  async function clarify(question: string, reason: string, intent: ResultIntent, options: string[], waitingReason?: string): Promise<WorkbenchResult> {
    const at = new Date().toISOString();
    const state = WorkbenchRunStateSchema.parse({
      stateVersion: 1,
      threadId: context.sessionId,
      runId,
      query: redactText(query),
      selectedMode: context.workbenchMode ?? 'auto',
      effectiveMode: 'environment',
      knowledgePolicy: context.knowledgePolicy ?? 'reference_only',
      requestType: 'environment_query',
      clarificationQuestions: [question],
      environmentContext: context.environmentScope ?? { kind: 'auto', refs: [] },
      riskLevel: 'R0',
      status: 'waiting_user',
      iteration: 0,
      waitingReason: reason,
      updatedAt: at,
    });
    await deps.repository.saveCheckpoint(state);
    return base({
      status: 'clarify',
      intent,
      answer: question,
      partial: true,
      clarificationOptions: options,
      data: { workbenchState: state, ...(waitingReason ? { waitingReason } : {}) },
    });
  }
  let requests: ApprovalRequest[] = [...(options.runState?.runId === runId ? (options.runState.approvalRequests ?? []) : [])];
  const decisions = { approvedActionIds: context.approvedActionIds ?? [], rejectedActionIds: context.rejectedActionIds ?? [] };

  /** The run state holding this turn's approval requests, for the graph's checkpoint. */
  function stateWith(status: WorkbenchRunState['status'], waitingReason?: string): WorkbenchRunState {
    const prior = options.runState?.runId === runId ? options.runState : undefined;
    return WorkbenchRunStateSchema.parse({
      stateVersion: 1,
      threadId: context.sessionId,
      runId,
      query: redactText(query),
      selectedMode: context.workbenchMode ?? 'auto',
      knowledgePolicy: context.knowledgePolicy ?? 'reference_only',
      environmentContext: context.environmentScope ?? { kind: 'auto', refs: [] },
      riskLevel: 'R0',
      iteration: 0,
      ...prior,
      effectiveMode: 'environment',
      requestType: 'environment_query',
      approvalRequests: requests,
      approvalIds: requests.map((request) => request.approvalId),
      status,
      waitingReason,
      updatedAt: new Date().toISOString(),
    });
  }
  const settledState = (result: ToolResult) => stateWith(result.status === 'failed' ? 'failed' : result.status === 'partial' ? 'partial' : 'completed');

  const allLabels = () => devices.map((device) => candidateLabel(deviceCandidate(device)));
  const optionsOf = (outcome: DeviceResolution) => (outcome.status === 'ambiguous' ? outcome.candidates.map(candidateLabel) : allLabels());

  /**
   * Policy memories, a decision on this run's pending request and the gate, in that order. Only a decision that
   * names a pending request of this run counts; the turn's ids never reach the gate otherwise.
   */
  function guard(
    action: ActionRequest,
    denyPrefix: string,
  ): {
    decision?: GateDecision;
    approval?: ApprovalRequest;
    policy?: ReturnType<typeof evaluatePolicyMemories>;
    rejected?: boolean;
  } {
    const policy = evaluatePolicyMemories({
      policies: context.policyMemories ?? [],
      scopeRefs: scopeRefsOf(action.targetRefs, devices),
      action: action.readOnly ? 'ssh_read' : 'configuration_write',
    });
    if (!policy.allowed) return { policy };
    const settled = settleDecision(requests, action, decisions);
    requests = settled.requests;
    if (settled.rejected) return { rejected: true };
    const decision = gate(action, {
      runId,
      mode: 'environment',
      approvedActionIds: settled.approved ? [action.actionId] : [],
      allowAutomaticR2: action.actionType === 'ssh.read',
    });
    if (decision.decision === 'deny') throw new Error(`${denyPrefix}${decision.reason}`);
    if (decision.decision === 'approval_required') {
      const recorded = recordApproval(requests, decision, runId);
      requests = recorded.requests;
      return { decision, approval: recorded.approval };
    }
    return { decision };
  }

  const capabilitySummary = (analysis: CapabilityAnalysis) => (analysis.wording ? wordRunText(analysis.wording, say) : analysis.summary);
  const policyAnswer = (text: string, policyIds: string[]) =>
    base({ status: 'ok', intent: 'asset_status', answer: text, partial: true, data: { waitingReason: 'policy_memory_denied', policyIds } });

  // 1. Execute capabilities.
  const kind = capabilityId ? EXECUTION_KINDS[capabilityId] : undefined;
  if (capabilityId && entry?.operation === 'execute') {
    if (!kind || !deps.executions) throw new Error(`V2 能力 ${capabilityId} 尚未接入执行 Adapter`);
    const outcome = resolution();
    const all = /所有|全部|这些|批量|\ball\b/i.test(asked);
    const targets =
      outcome.status === 'resolved'
        ? [deviceOf(outcome)!]
        : outcome.status === 'ambiguous' && all
          ? outcome.candidates.map((candidate) => devices.find((device) => device.id === candidate.id)!)
          : [];
    if (!targets.length) {
      const question = say(outcome.status === 'ambiguous' ? 'environment.ask.executeAmbiguous' : 'environment.ask.executeTarget');
      return clarify(question, '执行能力缺少明确目标', 'asset_status', optionsOf(outcome), 'missing_device');
    }
    const action = deps.executions.createAction(kind, targets);
    const wording = executionWording(kind, targets);
    const title = wordRunText(wording.title, say);
    const guarded = guard(action, 'V2 拒绝执行能力动作：');
    if (guarded.policy)
      return policyAnswer(
        say('environment.executePolicyDenied', { reason: storedTextIn(language, guarded.policy.reason), action: title }),
        guarded.policy.policyIds,
      );
    if (guarded.rejected)
      return base({
        status: 'ok',
        intent: 'asset_status',
        answer: say('environment.executeRejected', { action: title }),
        partial: true,
        data: { waitingReason: 'approval_rejected', workbenchState: stateWith('partial') },
      });
    if (guarded.decision!.decision === 'approval_required') {
      const answer = [
        say('environment.waitingApproval', { action: title }),
        say('environment.target', {
          targets: targets
            .map((device) => say('executions.device', { name: String(device.name ?? ''), ip: String(device.ip ?? '') }))
            .join(say('listSeparator')),
        }),
        say('environment.risk', { risk: action.riskLevel }),
        say('environment.purpose', { purpose: say(`executions.${kind}.purpose`) }),
        say('environment.expected', { expected: say(`executions.${kind}.expected`) }),
      ].join('\n');
      return base({
        status: 'approval_pending',
        intent: 'asset_status',
        answer,
        approvals: [
          {
            approvalId: guarded.approval!.approvalId,
            runId,
            taskId: action.actionId,
            title: action.title,
            description: action.purpose,
            status: 'pending',
            wording,
            riskLevel: 'medium',
            actionType: 'workbench_capability_execute',
            payload: {
              actionId: action.actionId,
              capabilityId,
              executionKind: kind,
              targetDeviceIds: action.targetRefs,
              expectedResult: action.expectedResult,
              timeoutMs: action.timeoutMs,
            },
          },
        ],
        data: { proposedAction: action, workbenchState: stateWith('waiting_approval', answer) },
      });
    }
    // An executor refusing an allowed action is a programming fault: it fails the node.
    const result = await deps.executions.execute(kind, targets, guarded.decision);
    const step: TraceStep = {
      stepId: `workbench-capability-${action.actionId}`,
      title: action.title,
      content: result.status === 'failed' ? result.error?.message || '执行失败' : '已执行审批动作',
      wording: {
        title: wording.title,
        content: result.status === 'failed' ? (result.error?.message ? undefined : { key: 'executions.failed' }) : { key: 'executions.done' },
      },
      status: result.status === 'failed' ? 'error' : 'success',
      toolName: capabilityId,
      stepKind: 'tool',
      riskLevel: action.riskLevel,
      retryable: false,
    };
    return finish(result, title, 'asset_status', [step], say('environment.executed', { action: title }), [], [], settledState(result));
  }

  // 2-7. Local reads by capability.
  let read: { result: ToolResult; title: string; intent: ResultIntent; alerts?: ToolResult } | undefined;
  const needDevice = async (question: string, reason: string, intent: ResultIntent = 'asset_query') => {
    const outcome = resolution();
    const device = deviceOf(outcome);
    return device ? { device } : { ask: await clarify(question, reason, intent, optionsOf(outcome), 'missing_device') };
  };
  if (capabilityId === 'asset.get') {
    const found = await needDevice(say('environment.ask.assetDetail'), '资产详情查询缺少唯一目标设备');
    if (found.ask) return found.ask;
    read = { result: await deps.assets.get(found.device!.id), title: say('environment.titles.assetDetail'), intent: 'asset_query' };
  } else if (capabilityId === 'asset.list' || capabilityId === 'asset.status.read') {
    read = {
      result: await deps.assets.list(),
      title: capabilityId === 'asset.list' ? say('environment.titles.assetList') : say('environment.titles.assetStatus'),
      intent: capabilityId === 'asset.list' ? 'asset_query' : 'asset_status',
    };
  } else if (entry?.domain === 'collection') {
    const found = await needDevice(say('environment.ask.collectionDevice'), '采集记录查询缺少目标设备');
    if (found.ask) return found.ask;
    const result =
      capabilityId === 'collection.history.list' ? await deps.collections.getHistory(found.device!.id) : await deps.collections.getLatest(found.device!.id);
    read = {
      result,
      title: entry.operation === 'analyze' ? say('environment.titles.collectionInput') : say('environment.titles.collection'),
      intent: 'asset_query',
    };
  } else if (entry?.domain === 'health') {
    const found = await needDevice(say('environment.ask.healthDevice'), '巡检报告查询缺少目标设备');
    if (found.ask) return found.ask;
    read = {
      result: await deps.health.getReport(found.device!.id),
      title: entry.operation === 'analyze' ? say('environment.titles.healthInput') : say('environment.titles.health'),
      intent: 'asset_status',
    };
  } else if (entry?.domain === 'alert') {
    const resolved = query.includes('已解决') ? true : query.includes('未解决') ? false : undefined;
    const filter = resolved === undefined ? {} : { resolved };
    read =
      capabilityId === 'alert.summary'
        ? {
            result: await deps.alerts.summarize(filter),
            title: say('environment.titles.alertSummary'),
            intent: 'asset_status',
            alerts: await deps.alerts.list(filter),
          }
        : { result: await deps.alerts.list(filter), title: say('environment.titles.alertList'), intent: 'asset_status' };
  } else if (capabilityId === 'backup.schedule.read') {
    read = { result: await deps.backups.getSchedule(), title: say('environment.titles.backupSchedule'), intent: 'asset_query' };
  } else if (capabilityId === 'topology.snapshot.read') {
    read = { result: await deps.topology.getSnapshot(), title: say('environment.titles.topology'), intent: 'asset_query' };
  } else if (capabilityId === 'ipam.snapshot.read') {
    read = { result: await deps.ipam.getSnapshot(), title: say('environment.titles.ipam'), intent: 'asset_query' };
  } else if (capabilityId === 'log.history.read') {
    const found = await needDevice(say('environment.ask.logDevice'), '日志查询缺少目标设备', 'log_analysis');
    if (found.ask) return found.ask;
    read = { result: await deps.logs.getHistory(found.device!.id), title: say('environment.titles.logs'), intent: 'log_analysis' };
  }
  if (read) return finish(read.result, read.title, read.intent, [], undefined, [], Array.isArray(read.alerts?.data) ? read.alerts.data : []);

  // 8-11. Tests on the words (or the capability's domain).
  const isLive = entry ? capabilityId === 'terminal.live.read' : /实时|ssh|当前接口状态|现场状态|当前运行状态|\b(?:live|real-?time)\b/i.test(asked);
  const isIpam = entry
    ? entry.domain === 'ipam'
    : /ipam|vlan|网段|前缀|ip 地址|mac 地址|\b(?:subnets?|prefixes|ip\s+address(?:es)?|mac\s+address(?:es)?)\b/i.test(asked);
  const isTopology = entry ? entry.domain === 'topology' : /拓扑|链路|上联|下联|聚合|连接|\b(?:topology|uplinks?|downlinks?)\b/i.test(asked);
  const isConfig = entry
    ? entry.domain === 'config'
    : /配置管理|配置版本|配置快照|配置记录|历史配置|最新配置|配置来源|采集时间|比较.*配置|配置.*(?:分析|异常)|\bconfig(?:uration)?\s+(?:history|versions?|snapshots?)\b/i.test(
        asked,
      );
  if (isLive) return liveRead();
  if (isIpam) return finish(await deps.ipam.getSnapshot(), say('environment.titles.ipam'), 'asset_query', []);
  if (isTopology) return finish(await deps.topology.getSnapshot(), say('environment.titles.topology'), 'asset_query', []);
  if (isConfig) return configBranch();
  return finish(await deps.assets.list(), say('environment.titles.assets'), 'asset_query', []);

  async function liveRead(): Promise<WorkbenchResult> {
    const outcome = resolution();
    const device = deviceOf(outcome);
    if (!device) {
      const options = outcome.status === 'ambiguous' ? outcome.candidates.map(candidateLabel) : devices.map((item) => String(item.name ?? ''));
      return clarify(say('environment.ask.liveDevice'), '实时查询缺少目标设备', 'asset_status', options, 'missing_device');
    }
    const binding = liveReadBindings(device, asked).bindings[0];
    if (!binding) {
      return base({
        status: 'ok',
        intent: 'asset_status',
        answer: say('environment.unsupportedCommand'),
        partial: true,
        data: { waitingReason: 'unsupported_command' },
      });
    }
    const ownInterfaces = binding.key === 'cap_interface_status' ? vendorCommandsFor(device).get_interfaces?.trim() : undefined;
    // A command the user corrected on the card replaces the listed one (same key and device); it still runs
    // only once its own action is approved.
    const corrected = (context.approvedReadCommands ?? []).find((item) => item?.key === binding.key && typeof item.command === 'string');
    const listed = corrected
      ? { ...binding, command: corrected.command, source: corrected.source ?? binding.source, hint: corrected.hint ?? binding.hint }
      : binding;
    const request: ReadRequest = {
      deviceId: device.id,
      command: corrected ? corrected.command : ownInterfaces || binding.command,
      purpose: `查询 ${String(device.name ?? '')} 的实时只读状态`,
      expectedResult: '返回带采集时间的实时状态',
      templateKey: binding.key,
      templateSource: listed.source,
    };
    const action = deps.ssh.createReadAction(request);
    if (corrected) requests = rebindCorrection(requests, action, decisions);
    const guarded = guard(action, 'V2 环境查询拒绝执行动作：');
    if (guarded.policy)
      return policyAnswer(say('environment.livePolicyDenied', { reason: storedTextIn(language, guarded.policy.reason) }), guarded.policy.policyIds);
    if (guarded.rejected) {
      return base({
        status: 'ok',
        intent: 'asset_status',
        answer: say('environment.liveRejected', { device: String(device.name ?? '') }),
        partial: true,
        trace: [
          {
            stepId: 'workbench-live-read-rejected',
            title: '只读实时查询未执行',
            content: '用户拒绝审批',
            wording: { title: { key: 'steps.liveReadRejected' }, content: { key: 'steps.rejectedByUser' } },
            status: 'error',
            toolName: 'ssh_adapter',
            stepKind: 'approval',
            riskLevel: 'R2',
            retryable: true,
          },
        ],
        data: { waitingReason: 'approval_rejected', workbenchState: stateWith('partial') },
      });
    }
    if (guarded.decision!.decision === 'approval_required') {
      const answer = say('environment.liveWaiting', { command: String(action.input.command) });
      return base({
        status: 'approval_pending',
        intent: 'asset_status',
        answer,
        approvals: [
          {
            approvalId: guarded.approval!.approvalId,
            runId,
            taskId: action.actionId,
            title: action.title,
            description: action.purpose,
            status: 'pending',
            wording: {
              title: { key: 'liveRead.title', values: { command: String(action.input.command) } },
              description: { key: 'liveRead.description', values: { device: String(device.name ?? '') } },
            },
            riskLevel: 'medium',
            actionType: 'diagnostic_live_read',
            payload: {
              actionId: action.actionId,
              targetRefs: action.targetRefs,
              commands: [{ ...listed, command: String(action.input.command) }],
              expectedResult: action.expectedResult,
              timeoutMs: action.timeoutMs,
            },
          },
        ],
        data: { proposedAction: action, workbenchState: stateWith('waiting_approval', answer) },
      });
    }
    let result = await deps.ssh.executeRead(request, guarded.decision);
    if (result.status === 'success' && typeof (result.data as any)?.output === 'string') {
      const data = result.data as { command: string; output: string; timestamp: string };
      const id = await deps.insertArtifact({
        runId,
        stepKey: action.actionId,
        artifactType: 'ssh_output',
        title: `${String(device.name ?? '')} 只读 SSH 输出`,
        contentJson: JSON.stringify(redactObject({ command: data.command, output: data.output, timestamp: data.timestamp })),
      });
      result = { ...result, artifactRef: `artifact:${id}` };
    }
    const name = String(device.name ?? '');
    const analysis =
      binding.key === 'cap_interface_status' && result.status !== 'failed'
        ? analyzeCapability({ runId, query, capabilityId: 'terminal.live.read', result, vendor: String(device.vendor ?? ''), runtimeAnalyzerId: 'interface' })
        : undefined;
    if (analysis) announce('environment_live_analysis', analysis);
    const archived = archiveToolResult(result);
    const gapTexts = [...result.gaps, ...(analysis?.gaps.map((gap) => gap.message) ?? [])];
    const source = say('environment.source', { source: result.metadata.sourceRef });
    const lines = analysis
      ? [capabilitySummary(analysis), source, say('environment.collectedAt', { time: result.metadata.collectedAt })]
      : [say('environment.liveDone', { device: name }), source];
    if (result.artifactRef) lines.push(say('environment.rawOutput', { ref: result.artifactRef }));
    if (result.status === 'failed') lines.push(say('environment.queryFailed', { error: storedTextIn(language, result.error?.message ?? '') }));
    if (gapTexts.length) lines.push(say('environment.gaps', { gaps: storedList(gapTexts, say, language) }));
    const answer = lines.join('\n');
    return base({
      status: result.status === 'failed' ? 'error' : 'ok',
      intent: 'asset_status',
      answer,
      confidence: result.metadata.confidence,
      partial: result.status !== 'success' || !!analysis?.gaps.length,
      trace: [
        {
          stepId: 'workbench-live-read',
          title: '执行已审批的只读实时查询',
          content: result.status === 'failed' ? result.error?.message || '实时查询失败' : `已读取 ${name} 的实时状态`,
          wording: {
            title: { key: 'steps.liveRead' },
            content:
              result.status === 'failed'
                ? result.error?.message
                  ? undefined
                  : { key: 'steps.liveReadFailed' }
                : { key: 'steps.liveReadDone', values: { device: name } },
          },
          status: result.status === 'failed' ? 'error' : 'success',
          toolName: 'ssh_adapter',
          stepKind: 'tool',
          riskLevel: 'R2',
          retryable: result.status === 'failed',
        },
        ...(analysis
          ? [
              {
                stepId: 'workbench-live-interface-analysis',
                title: '分析实时接口状态',
                content: analysis.summary,
                wording: { title: { key: 'steps.liveInterfaceAnalysis' }, content: analysis.wording },
                status: analysis.gaps.length ? ('error' as const) : ('success' as const),
                toolName: 'interface',
                stepKind: 'analysis' as const,
                riskLevel: 'R1',
              },
            ]
          : []),
      ],
      data: {
        toolResult: archived,
        sourceRef: result.metadata.sourceRef,
        collectedAt: result.metadata.collectedAt,
        freshness: result.metadata.freshness,
        structuredAnswer: structured(result, analysis ? capabilitySummary(analysis) : say('environment.liveSummary', { device: name })),
        ...analysisData(analysis),
        workbenchState: settledState(result),
      },
    });
  }

  async function configBranch(): Promise<WorkbenchResult> {
    const analysis = capabilityId === 'config.explain' || /分析|异常|审计|风险|检查/.test(query);
    const intent: ResultIntent = analysis ? 'config_analysis' : 'config_view';
    const outcome = resolution();
    const device = deviceOf(outcome);
    if (!device) {
      const question = say(outcome.status === 'ambiguous' ? 'environment.ask.configAmbiguous' : 'environment.ask.configDevice');
      return clarify(question, '配置查询缺少目标设备', intent, optionsOf(outcome), 'missing_device');
    }
    let result: ToolResult;
    if (capabilityId === 'config.explain') {
      const refs = (context.workbenchContextRefs ?? []).filter((ref) => ref.deviceId === device.id);
      if (refs.length !== 1) {
        const question = say(refs.length ? 'environment.ask.configManyVersions' : 'environment.ask.configNoVersion');
        return clarify(
          question,
          '配置分析缺少唯一版本引用',
          'config_analysis',
          refs.map((ref) => `${ref.label || ref.versionId}（${ref.versionId}）`),
          'missing_unique_config_version',
        );
      }
      if (!deps.configs.getVersion) throw new Error('V2 ConfigAdapter 未提供指定配置版本读取能力');
      result = await deps.configs.getVersion(device.id, refs[0].versionId);
    } else if (capabilityId === 'config.version.diff') {
      if (!deps.configs.compareLatest) throw new Error('V2 ConfigAdapter 未提供配置版本比较能力');
      result = await deps.configs.compareLatest(device.id);
    } else if (capabilityId === 'config.version.read') {
      const version = /(?:版本|version)\s*[:：]?\s*([A-Za-z0-9_-]+)/i.exec(query)?.[1];
      if (!version) return clarify(say('environment.ask.versionId'), '配置查询缺少版本 ID', intent, [], 'missing_version');
      if (!deps.configs.getVersion) throw new Error('V2 ConfigAdapter 未提供指定配置版本读取能力');
      result = await deps.configs.getVersion(device.id, version);
    } else if (capabilityId === 'config.history.list' || query.includes('历史')) {
      result = await deps.configs.getHistory(device.id);
    } else {
      result = await deps.configs.getLatest(device.id);
    }
    const step: TraceStep = {
      stepId: 'workbench-config-read',
      title: '读取配置管理快照',
      content: result.status === 'failed' ? result.error?.message || '配置读取失败' : `已读取 ${result.metadata.sourceRef}`,
      wording: {
        title: { key: 'steps.configRead' },
        content:
          result.status === 'failed'
            ? result.error?.message
              ? undefined
              : { key: 'steps.configReadFailed' }
            : { key: 'steps.configReadDone', values: { source: result.metadata.sourceRef } },
      },
      status: result.status === 'failed' ? 'error' : 'success',
      toolName: 'config_adapter',
      stepKind: 'tool',
      riskLevel: 'R0',
      retryable: result.status === 'failed',
    };
    const snapshot = result.data as Record<string, unknown> | null | undefined;
    const single =
      typeof snapshot?.config === 'string' && typeof snapshot.id === 'string' && typeof snapshot.version === 'string' && typeof snapshot.timestamp === 'string';
    if (analysis && options.gateway && result.status !== 'failed' && single) return analyseConfig(result, device, step);
    return finish(result, say('environment.titles.configVersions'), intent, [step], undefined, configRefsOf(result));
  }

  async function analyseConfig(result: ToolResult, device: DeviceRecord, read: TraceStep): Promise<WorkbenchResult> {
    const version = result.data as { id: string; version: string; timestamp: string; config: string; source?: string; author?: string };
    const vlans = [...new Set([...query.matchAll(/\bVLAN\s*([0-9]{1,4})\b/gi)].map((match) => Number(match[1])))];
    const analysed = await analyseConfiguration({
      runId,
      snapshot: version,
      toolResult: result,
      device: { id: device.id, vendor: device.vendor },
      configs: deps.configs,
      gateway: options.gateway!,
      targetVlans: vlans,
      goals: [query],
      language,
      emit,
      signal: options.signal,
    });
    const failures = analysed.modelFailures.join('；');
    const step: TraceStep = {
      stepId: 'workbench-config-synthesis',
      title: '分析配置快照',
      content: failures ? `部分模型 Worker 失败，已保留确定性 Findings：${failures}` : '确定性 Analyzer 与有界模型 Worker 已完成',
      wording: {
        title: { key: 'steps.configSynthesis' },
        content: failures ? { key: 'steps.configSynthesisPartial', values: { failures } } : { key: 'steps.configSynthesisDone' },
      },
      status: failures ? 'error' : 'success',
      toolName: 'v2_config_analysis',
      stepKind: 'analysis',
      riskLevel: 'R1',
      retryable: !!failures,
    };
    const messageId = `${runId}:response`;
    emit({ type: 'response_start', messageId });
    for (let at = 0; at < analysed.summary.length; at += 160) {
      emit({ type: 'response_delta', messageId, delta: analysed.summary.slice(at, at + 160) });
      await new Promise((resolve) => setTimeout(resolve, 8));
    }
    emit({ type: 'response_complete', messageId });
    const { id, version: label, timestamp, source, author } = version;
    const contextRefs = configRefsOf(result);
    return base({
      status: 'ok',
      intent: 'config_analysis',
      answer: analysed.summary,
      confidence: result.metadata.confidence,
      partial: analysed.partial || result.status !== 'success',
      trace: [read, step],
      data: {
        toolResult: {
          status: result.status,
          metadata: result.metadata,
          artifactRef: result.artifactRef,
          data: { id, version: label, timestamp, source, author },
        },
        sourceRef: result.metadata.sourceRef,
        collectedAt: result.metadata.collectedAt,
        freshness: result.metadata.freshness,
        structuredAnswer: { ...structured(result, analysed.summary), gaps: analysed.gaps.map((gap) => gap.message), factIds: analysed.factIds },
        analyzerFacts: analysed.facts,
        analyzerFindings: analysed.findings,
        analyzerGaps: analysed.gaps,
        analyzerInvocations: analysed.analyzerInvocations,
        configAnalysis: {
          workerCoverage: analysed.workerCoverage,
          modelSections: analysed.modelSections,
          claims: analysed.claims,
          claimVerifications: analysed.claimVerifications,
        },
        ...(failures ? { synthesisFallbackReason: failures } : {}),
        ...(contextRefs.length ? { contextRefs } : {}),
      },
    });
  }

  function structured(result: ToolResult, summary: string) {
    return {
      kind: 'environment',
      summary,
      generatedAt: new Date().toISOString(),
      factIds: result.data !== undefined && result.status !== 'failed' ? [`fact:${result.metadata.sourceRef}`] : [],
      sources: [
        {
          sourceRef: result.metadata.sourceRef,
          collectedAt: result.metadata.collectedAt,
          freshness: result.metadata.freshness,
          confidence: result.metadata.confidence,
        },
      ],
      gaps: result.gaps,
    };
  }

  function announce(node: string, analysis: CapabilityAnalysis) {
    for (const fact of analysis.facts) emit({ type: 'fact_collected', node, fact });
    for (const finding of analysis.findings) emit(findingProducedEvent(node, finding));
  }

  function analysisData(analysis: CapabilityAnalysis | undefined) {
    return {
      analyzerFindings: analysis?.findings ?? [],
      analyzerGaps: analysis?.gaps ?? [],
      analyzerFacts: analysis?.facts ?? [],
      analyzerInvocations: analysis ? [{ analyzerIds: analysis.invokedAnalyzerIds, summary: analysis.summary }] : [],
    };
  }

  /** The common ending: the capability's analysis when it has one, the archived data, its source, time and freshness. */
  function finish(
    result: ToolResult,
    title: string,
    intent: ResultIntent,
    trace: TraceStep[],
    summary?: string,
    contextRefs: ConfigRef[] = [],
    alertRecords: Array<Record<string, any>> = [],
    workbenchState?: WorkbenchRunState,
  ): WorkbenchResult {
    const analysis = capabilityId ? analyzeCapability({ runId, query, capabilityId, result, alertRecords }) : undefined;
    const steps = [...trace];
    if (analysis) {
      announce('environment_capability_analysis', analysis);
      steps.push({
        stepId: `workbench-capability-analysis-${capabilityId}`,
        title: '执行确定性能力分析',
        content: `${analysis.invokedAnalyzerIds.join('、')}：${analysis.summary}`,
        wording: {
          title: { key: 'steps.capabilityAnalysis' },
          content: { key: 'capability.step', values: { analyzers: analysis.invokedAnalyzerIds, summary: analysis.wording ?? analysis.summary } },
        },
        status: analysis.gaps.length ? 'error' : 'success',
        toolName: analysis.invokedAnalyzerIds.join(','),
        stepKind: 'analysis',
        riskLevel: 'R1',
        retryable: false,
      });
    }
    const archived = archiveToolResult(result);
    const lines = analysis ? [capabilitySummary(analysis)] : [title, deviceTable(archived.data, query) ?? JSON.stringify(archived.data ?? null, null, 2)];
    if (!analysis && result.status === 'failed') lines.push(say('environment.queryFailed', { error: storedTextIn(language, result.error?.message ?? '') }));
    lines.push(
      say('environment.source', { source: result.metadata.sourceRef }),
      say('environment.syncedAt', { time: result.metadata.collectedAt }),
      say('environment.freshness', { freshness: result.metadata.freshness }),
    );
    const gapTexts = [...result.gaps, ...(analysis?.gaps.map((gap) => gap.message) ?? [])];
    if (gapTexts.length) lines.push(say('environment.gaps', { gaps: storedList(gapTexts, say, language) }));
    const answer = lines.join('\n');
    return base({
      status: result.status === 'failed' ? 'error' : 'ok',
      intent,
      answer,
      confidence: result.metadata.confidence,
      partial: result.status !== 'success' || !!analysis?.gaps.length,
      trace: steps,
      data: {
        toolResult: archived,
        sourceRef: result.metadata.sourceRef,
        collectedAt: result.metadata.collectedAt,
        freshness: result.metadata.freshness,
        structuredAnswer: structured(result, analysis ? capabilitySummary(analysis) : (summary ?? title)),
        ...analysisData(analysis),
        ...(contextRefs.length ? { contextRefs } : {}),
        ...(workbenchState ? { workbenchState } : {}),
      },
    });
  }
}

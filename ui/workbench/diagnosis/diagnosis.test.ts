import { readFileSync } from 'node:fs';
import { describe, expect, it } from 'vitest';
import type { DeviceRecord } from '../../devices/deviceStore';
import { createAssetAdapter, createConfigAdapter, createIpamAdapter, createSshAdapter } from '../adapters/environment';
import { sourceMetadata, successResult } from '../adapters/toolResult';
import { createAction, gate } from '../gate';
import type { WorkbenchTurnContext } from '../graph/types';
import { ModelGateway } from '../models/gateway';
import { type WorkbenchRunState, WorkbenchRunStateSchema } from '../schemas';
import { buildCandidates, chooseAction, readKey, scoreOf, toPlanned } from './candidates';
import { addressMatches, executeBuiltIn } from './executors';
import { MAX_ITERATIONS_REASON, REJECTED_REASON, type InvestigationDependencies, runInvestigation, updateHypotheses } from './investigation';
import { IP_MAC_QUESTION, initialRunState, resolveObjective, resolveObjectiveByRules } from './objective';

const BRIEF = [
  'Interface                   PHY      Protocol  InUti OutUti   inErrors  outErrors',
  'GigabitEthernet0/0/1        up       up        0.01%  0.02%          0          0',
  'GigabitEthernet0/0/2        down     down         0%     0%          3          0',
].join('\n');

function fixture({ answers = [] as string[], output = BRIEF } = {}) {
  const devices: DeviceRecord[] = [
    {
      id: 'd1',
      name: 'KLV-SW1',
      ip: '10.0.0.1',
      vendor: '华为',
      deviceType: '接入交换机',
      sshConfig: { host: '10.0.0.1' },
      configVersions: [{ id: 'v1', version: 'V1', timestamp: '2026-12-14T09:00:00.000Z', config: 'interface GigabitEthernet0/0/2\n port link-type access\n#' }],
    },
    { id: 'd12', name: 'KLV-SW12', ip: '10.0.0.12', vendor: '华为', deviceType: '接入交换机', sshConfig: { host: '10.0.0.12' } },
  ];
  const ran: string[] = [];
  const store = new Map<string, WorkbenchRunState>();
  const saves: string[] = [];
  const artifacts: Array<{ artifactType: string; contentJson: string }> = [];
  const modelCalls: string[] = [];
  const gateway = new ModelGateway(
    { defaultProvider: { provider: 'custom', apiKey: 'k', baseUrl: 'http://127.0.0.1:9', modelName: 'm' } as never, roles: {}, runId: 'r' },
    async (_config, messages) => {
      modelCalls.push(String(messages.filter((message) => message.role === 'user')[0]?.content ?? ''));
      return answers.shift() ?? 'not json';
    },
  );
  let clock = Date.parse('2026-12-14T10:00:00.000Z');
  const deps: InvestigationDependencies = {
    assets: createAssetAdapter(devices),
    configs: createConfigAdapter({ getDevice: async (id) => devices.find((device) => device.id === id) ?? null }),
    ipam: createIpamAdapter({
      overview: async () => ({ last_sync_at: null }),
      vlans: async () => [],
      prefixes: async () => [],
      ranges: async () => [],
      ipAddresses: async () => [
        { id: 1, address_cidr: '10.0.0.10/24', host_ip: '10.0.0.10' },
        { id: 2, address_cidr: '10.0.0.1/24', host_ip: '10.0.0.1', description: 'gw' },
      ],
    }),
    topology: { getSnapshot: async () => successResult({ nodes: [{ id: 'd1' }], edges: [] }, sourceMetadata('topology', 'topology:snapshot')) },
    ssh: createSshAdapter(
      async () => devices,
      async (device, command) => {
        ran.push(`${device.id}:${command}`);
        return { success: true, output, timestamp: '2026-12-14T10:00:05.000Z' };
      },
    ),
    repository: {
      saveCheckpoint: async (state) => {
        const parsed = WorkbenchRunStateSchema.parse(state);
        saves.push(parsed.status);
        store.set(parsed.runId, parsed);
      },
      getCheckpoint: async (runId) => store.get(runId) ?? null,
    },
    insertArtifact: async (artifact) => artifacts.push(artifact),
    now: () => new Date((clock += 1000)),
  };
  const context = (over: Partial<WorkbenchTurnContext> = {}): WorkbenchTurnContext => ({
    sessionId: 's',
    conversationHistory: [],
    selectedKnowledgeScopes: [],
    availableDevices: devices as never,
    workbenchRunId: 'run-1',
    ...over,
  });
  return { devices, deps, ran, store, saves, artifacts, gateway, modelCalls, context };
}

describe('objective resolution', () => {
  const { context } = fixture();
  it.each<[string, string, Partial<ReturnType<typeof resolveObjectiveByRules>>]>([
    [
      'an endpoint without an address asks for it',
      '有终端无法上网',
      { scenario: 'endpoint_no_internet', questions: [IP_MAC_QUESTION], scope: { kind: 'auto', refs: [], description: '由调查动作动态收敛' } },
    ],
    ['an endpoint address names the objective', '10.0.0.55 无法上网', { objective: '定位终端 10.0.0.55 无法上网的故障范围与候选原因', questions: [] }],
    [
      'whole-token names keep KLV-SW12 apart from KLV-SW1',
      'KLV-SW12 接口频繁 down',
      { scenario: 'interface_flap', scope: { kind: 'selected_devices', refs: ['d12'], description: '用户选择或请求中解析的设备范围' } },
    ],
    ['a bare question is generic', '帮我看看网络怎么了', { scenario: 'generic_diagnosis', objective: '帮我看看网络怎么了' }],
  ])('%s', (_name, query, expected) => {
    expect(resolveObjectiveByRules(query, context())).toMatchObject(expected);
  });

  it.each([
    [
      'classifies a generic question and rewords it',
      JSON.stringify({ objective: '核查 OSPF', scenario: 'ospf_anomaly', scopeRefs: ['d9'], reason: 'r' }),
      '帮我看看网络怎么了',
      'ospf_anomaly',
      '核查 OSPF',
    ],
    [
      "never overrides the rules' scenario",
      JSON.stringify({ objective: '改写', scenario: 'bgp_anomaly', scopeRefs: [], reason: 'r' }),
      'KLV-SW1 接口频繁 down',
      'interface_flap',
      'KLV-SW1 接口频繁 down',
    ],
    ['falls back on an unparsable answer', 'not json', '帮我看看网络怎么了', 'generic_diagnosis', '帮我看看网络怎么了'],
  ])('planner objective: %s', async (_name, answer, query, scenario, objective) => {
    const own = fixture({ answers: [answer, answer] });
    const resolved = await resolveObjective(query, own.context(), own.gateway);
    expect(resolved).toMatchObject({ scenario, objective });
    expect(resolved.scope.refs).not.toContain('d9');
  });
});

describe('candidates', () => {
  const own = fixture();
  const state = (query: string, completed = 0) => {
    const resolution = resolveObjectiveByRules(query, own.context());
    const initial = initialRunState({ runId: 'run-1', query, context: own.context(), resolution, now: new Date('2026-12-14T10:00:00Z') });
    return { ...initial, investigation: { ...initial.investigation!, completedActionIds: Array.from({ length: completed }, (_, n) => `done-${n}`) } };
  };
  it('without devices in scope reads assets and topology; a live read only after three completed actions', () => {
    const kinds = (completed: number) =>
      buildCandidates(state('帮我看看网络怎么了', completed), { devices: own.devices, selectedDeviceId: 'd1' }).map((item) => item.action.kind);
    expect(kinds(0)).toEqual(['topology.read', 'asset.read']);
    expect(kinds(3)).toEqual(['ssh.read', 'topology.read', 'asset.read']);
    expect(kinds(4)).toEqual(['ssh.read', 'analysis.local', 'topology.read', 'asset.read']);
  });
  it('stores each action with the Chinese title, reason and expected result earlier runs stored', () => {
    const actions = buildCandidates(state('帮我看看网络怎么了', 4), { devices: own.devices, selectedDeviceId: 'd1' }).map((item) => item.action);
    expect(actions.map(({ kind, title, reason, expectedResult }) => [kind, title, reason, expectedResult])).toEqual([
      ['ssh.read', '采集关键设备实时接口状态', '验证配置快照无法确认的实时接口状态', '返回带采集时间的接口状态'],
      ['analysis.local', '分析当前调查证据', '用确定性分析器更新候选假设和证据缺口', '返回结构化 Fact、Evidence、Hypothesis 更新和缺口'],
      ['topology.read', '读取网络拓扑', '计算终端到网关的候选访问路径', '返回结构化节点、链路和路径数据缺口'],
      ['asset.read', '读取设备资产范围', '确认调查可用设备和设备标识', '返回不含凭据的设备资产快照'],
    ]);
  });
  it('orders by score and keeps ties by id', () => {
    const list = buildCandidates(state('KLV-SW1 接口频繁 down'), { devices: own.devices });
    const scores = list.map(scoreOf);
    expect(scores).toEqual([...scores].sort((a, b) => b - a));
    expect(list.map((item) => item.action.kind).slice(0, 3)).toEqual(['analysis.local', 'analysis.local', 'ssh.read']);
    expect(list[2].action.subtasks[0].input).toMatchObject({ command: 'display interface brief', analyzerCapabilities: ['interface'] });
  });
  it.each([
    ['a pick among the first eight', (ids: string[]) => JSON.stringify({ selectedActionId: ids[1], reason: '更直接' }), 1, '；Planner 建议：更直接'],
    ['a pick outside the candidates', () => JSON.stringify({ selectedActionId: 'action:invented', reason: 'x' }), 0, ''],
    ['an unparsable answer', () => '```\nnope', 0, ''],
  ])('planner selection: %s', async (_name, answer, index, suffix) => {
    const scoped = fixture();
    const list = buildCandidates(state('KLV-SW1 接口频繁 down'), { devices: scoped.devices });
    const text = answer(list.map((item) => item.action.actionId));
    const scripted = fixture({ answers: [text, text] });
    const chosen = await chooseAction(state('KLV-SW1 接口频繁 down'), list, [], scripted.gateway);
    expect(chosen?.actionId).toBe(list[index].action.actionId);
    expect(chosen?.reason).toBe(`${list[index].action.reason}${suffix}`);
    expect(JSON.parse(scripted.modelCalls[0]).candidates).toHaveLength(Math.min(8, list.length));
  });
});

describe('one read, one approval', () => {
  const read = (command: string, deviceId = 'd12', extra: Record<string, unknown> = {}) =>
    toPlanned(
      createAction({ actionType: 'ssh.read', title: 't', purpose: 'p', expectedResult: 'e', targetRefs: [deviceId], input: { deviceId, command, ...extra } }),
    );
  it.each([
    ['XGE0/0/1', 'XGigabitEthernet0/0/1', true],
    ['XGE0/0/1', 'XGigabitEthernet 0/0/1', true],
    ['xge0/0/1', 'XGE0/0/1', true],
    ['Eth-Trunk1', 'Eth-Trunk 1', true],
    ['Eth-Trunk1', 'eth-trunk1', true],
    ['GE0/0/1', 'GigabitEthernet0/0/1', true],
    ['Gi0/0/1', 'GigabitEthernet0/0/1', true],
    ['Ten-GigabitEthernet1/0/1', 'XGE1/0/1', true],
    ['GE0/0/1', 'GE0/0/2', false],
    ['XGE0/0/1', 'GE0/0/1', false],
    ['Eth-Trunk1', 'Eth-Trunk10', false],
  ])('display interface %s and %s are one read: %s', (a, b, same) => {
    expect(readKey(read(`display interface ${a}`)) === readKey(read(`display  interface ${b}`))).toBe(same);
  });
  it('another device, another command or an action that reads no device is another read', () => {
    expect(readKey(read('display interface brief', 'd1'))).not.toBe(readKey(read('display interface brief', 'd12')));
    expect(readKey(read('display interface brief'))).not.toBe(readKey(read('display link-aggregation verbose')));
    expect(readKey(read('display interface brief', 'd12', { playbookStepId: 'health' }))).toBe(readKey(read('display interface brief')));
    expect(
      readKey(toPlanned(createAction({ actionType: 'topology.read', title: 't', purpose: 'p', expectedResult: 'e', targetRefs: ['d12'], input: {} }))),
    ).toBeUndefined();
  });

  it.each(['KLV-SW12 的 XGE0/0/1 接口频繁 down', 'KLV-SW12 的 Eth-Trunk1 异常', 'KLV-SW12 的 Eth-Trunk 1 成员异常', 'KLV-SW12 的 GE0/0/2 接口频繁 down'])(
    '%s: each read is approved and run once in the run',
    async (query) => {
      const own = fixture();
      const asked: string[] = [];
      let turn = own.context();
      for (let round = 0; round < 8; round += 1) {
        const answer = await runInvestigation(query, turn, own.deps, { sliceDelayMs: 0 });
        if (answer.status !== 'approval_pending') break;
        const { actionId } = (answer.approvals[0] as { payload: { actionId: string } }).payload;
        const planned = (answer.data.workbenchState as WorkbenchRunState).investigation!.plannedActions.find((action) => action.actionId === actionId)!;
        asked.push(readKey(planned)!);
        turn = own.context({ approvedActionIds: [actionId] });
      }
      expect(asked.length).toBeGreaterThan(0);
      expect(new Set(asked).size).toBe(asked.length);
      expect(new Set(own.ran).size).toBe(own.ran.length);
      expect(own.ran).toHaveLength(asked.length);
    },
  );
});

describe('executors', () => {
  it.each([
    [{ host_ip: '10.0.0.1' }, '10.0.0.1', true],
    [{ address_cidr: '10.0.0.1/24' }, '10.0.0.1', true],
    [{ host_ip: '10.0.0.10', address_cidr: '10.0.0.10/24' }, '10.0.0.1', false],
    [{ host_ip: '10.0.0.2', description: 'next to 10.0.0.1' }, '10.0.0.1', false],
  ])('address match %o for %s', (record, endpoint, expected) => {
    expect(addressMatches(record, endpoint)).toBe(expected);
  });

  it('an IPAM read takes the record of exactly that address', async () => {
    const own = fixture();
    const state = initialRunState({
      runId: 'run-1',
      query: 'q',
      context: own.context(),
      resolution: resolveObjectiveByRules('10.0.0.1 无法上网', own.context()),
      now: new Date(),
    });
    const action = toPlanned(
      createAction({ actionType: 'ipam.read', title: 't', purpose: 'p', expectedResult: 'e', targetRefs: ['10.0.0.1'], input: { endpointRef: '10.0.0.1' } }),
    );
    const outcome = await executeBuiltIn(state, action, undefined, own.deps, own.devices);
    expect(outcome.artifacts[0].content).toMatchObject({ id: 2 });
    expect(outcome.facts[0]).toMatchObject({ type: 'endpoint_ipam_record', sourceType: 'ipam' });
  });

  // The same address kept in the global table and in VPN instances: the global record speaks for the endpoint, a
  // record of a VPN instance only when it is the address's only one, never the first of several.
  it.each([
    ['10.0.0.1', 'g1', undefined],
    ['10.0.0.5', 'a5', undefined],
    ['10.0.0.7', 'no record', '2 条不同 VPN 实例'],
  ])('an IPAM read of %s among VPN instances takes %s', async (endpoint, id, gap) => {
    const own = fixture();
    own.deps.ipam = createIpamAdapter({
      overview: async () => ({ last_sync_at: null }),
      vlans: async () => [],
      prefixes: async () => [],
      ranges: async () => [],
      ipAddresses: async () => [
        { id: 'a1', address_cidr: '10.0.0.1/32', host_ip: '10.0.0.1', vrf: 'vpn-a' },
        { id: 'g1', address_cidr: '10.0.0.1/24', host_ip: '10.0.0.1', vrf: '' },
        { id: 'a5', address_cidr: '10.0.0.5/32', host_ip: '10.0.0.5', vrf: 'vpn-a' },
        { id: 'a7', address_cidr: '10.0.0.7/32', host_ip: '10.0.0.7', vrf: 'vpn-a' },
        { id: 'b7', address_cidr: '10.0.0.7/32', host_ip: '10.0.0.7', vrf: 'vpn-b' },
      ],
    });
    const state = initialRunState({
      runId: 'run-1',
      query: 'q',
      context: own.context(),
      resolution: resolveObjectiveByRules(`${endpoint} 无法上网`, own.context()),
      now: new Date(),
    });
    const action = toPlanned(
      createAction({ actionType: 'ipam.read', title: 't', purpose: 'p', expectedResult: 'e', targetRefs: [endpoint], input: { endpointRef: endpoint } }),
    );
    const outcome = await executeBuiltIn(state, action, undefined, own.deps, own.devices);
    expect((outcome.artifacts[0]?.content as { id?: string } | undefined)?.id ?? 'no record').toBe(id);
    if (gap) expect(outcome).toMatchObject({ status: 'partial', facts: [] });
    expect(outcome.gaps.join(' ')).toContain(gap ?? '');
  });

  it('a live read runs only on the risk decision for that very action', async () => {
    const own = fixture();
    const state = initialRunState({
      runId: 'run-1',
      query: 'q',
      context: own.context(),
      resolution: resolveObjectiveByRules('KLV-SW1 接口频繁 down', own.context()),
      now: new Date(),
    });
    const request = createAction({
      actionType: 'ssh.read',
      title: 't',
      purpose: 'p',
      expectedResult: 'e',
      targetRefs: ['d1'],
      input: { deviceId: 'd1', command: 'display interface brief' },
    });
    const other = createAction({
      actionType: 'ssh.read',
      title: 't',
      purpose: 'p',
      expectedResult: 'e',
      targetRefs: ['d12'],
      input: { deviceId: 'd12', command: 'display interface brief' },
    });
    const action = toPlanned(request);
    const allow = (item: typeof request) => gate(item, { runId: 'run-1', mode: 'diagnosis', approvedActionIds: [item.actionId] });
    for (const decision of [undefined, allow(other)])
      expect(await executeBuiltIn(state, action, decision, own.deps, own.devices)).toMatchObject({ status: 'failed', gaps: ['SSH 动作没有有效执行许可'] });
    expect(own.ran).toEqual([]);
    const outcome = await executeBuiltIn(state, action, allow(request), own.deps, own.devices);
    expect(outcome).toMatchObject({ status: 'success', facts: [{ type: 'live_ssh_snapshot', freshness: 'live' }] });
    expect(own.ran).toEqual(['d1:display interface brief']);
  });
});

describe('investigation loop', () => {
  it('pauses at the first live read, runs it once on approval, never asks for that read again, and ends blocked on a rejection', async () => {
    const own = fixture();
    const query = 'KLV-SW1 接口频繁 down';
    const first = await runInvestigation(query, own.context(), own.deps, { sliceDelayMs: 0 });
    expect(first).toMatchObject({
      status: 'approval_pending',
      answer: '等待审批：当前用户策略要求审批只读 SSH',
      approvals: [{ actionType: 'diagnostic_live_read' }],
    });
    expect(own.ran).toEqual([]);
    expect(own.store.get('run-1')).toMatchObject({ status: 'waiting_approval', iteration: 2 });
    expect(own.saves).toEqual(['running', 'running', 'waiting_approval', 'waiting_approval']);

    const approved = (first.approvals[0] as { payload: { actionId: string } }).payload.actionId;
    const second = await runInvestigation(query, own.context({ approvedActionIds: [approved] }), own.deps, { sliceDelayMs: 0 });
    expect(own.ran).toEqual(['d1:display interface brief']);
    // The run's other candidate live read is the same command on the same device: it is neither asked nor run.
    expect(second.approvals).toEqual([]);
    const state = second.data.workbenchState as WorkbenchRunState;
    expect(state.facts.map((fact) => fact.type)).toEqual(expect.arrayContaining(['live_interface_snapshot', 'interface_health']));
    const down = state.evidence.find((item) => item.relation === 'supports');
    expect(down?.targetHypothesisId).toBe('run-1-hypothesis-1');
    expect(state.evidence.filter((item) => item.relation === 'contradicts')).toEqual([]);
    expect(state.investigation!.hypotheses[0]).toMatchObject({ status: 'supported', confidence: 0.5 });
    expect(own.artifacts.filter((item) => item.artifactType === 'ssh-output')).toHaveLength(1);

    // The same approval again runs nothing twice.
    await runInvestigation(query, own.context({ approvedActionIds: [approved] }), own.deps, { sliceDelayMs: 0 });
    expect(own.ran).toHaveLength(1);

    const rejected = await runInvestigation(query, own.context({ rejectedActionIds: ['any'] }), own.deps, { sliceDelayMs: 0 });
    expect(rejected).toMatchObject({ status: 'ok', answer: `调查受阻：${REJECTED_REASON}`, partial: true });
    expect(rejected.data.diagnosisVerification.answer).toMatchObject({ completion: 'blocked' });
    expect(own.store.get('run-1')?.status).toBe('blocked');
  });

  it('a first turn carrying the computed id of the read it would raise still asks, and runs nothing', async () => {
    const query = 'KLV-SW1 接口频繁 down';
    const learn = fixture();
    const asked = await runInvestigation(query, learn.context(), learn.deps, { sliceDelayMs: 0 });
    const computed = (asked.approvals[0] as { payload: { actionId: string } }).payload.actionId;

    const own = fixture();
    const first = await runInvestigation(query, own.context({ approvedActionIds: [computed] }), own.deps, { sliceDelayMs: 0 });
    expect(first.status).toBe('approval_pending');
    expect(own.ran).toEqual([]);
    expect((own.store.get('run-1')?.approvalRequests ?? []).map((request) => request.status)).toEqual(['pending']);
  });

  it('names the down port with errors in a partial ending, also when the planner answers plain text', async () => {
    const scenario = readFileSync(new URL('../../../e2e/workbench/switches/port-errors.scenario', import.meta.url), 'utf8');
    const own = fixture({ output: scenario.split('### display interface brief\n')[1].split('###')[0], answers: ['我觉得应该先看接口'] });
    own.deps.modelGateway = own.gateway;
    const query = 'KLV-SW1 接口频繁 down';
    const first = await runInvestigation(query, own.context(), own.deps, { sliceDelayMs: 0 });
    const approved = (first.approvals[0] as { payload: { actionId: string } }).payload.actionId;
    // The last round: after the approved read the budget ends the investigation.
    const waiting = own.store.get('run-1')!;
    own.store.set('run-1', { ...waiting, iteration: 11, investigation: { ...waiting.investigation!, iteration: 11 } });
    const events: Array<Record<string, unknown>> = [];
    const ended = await runInvestigation(query, own.context({ approvedActionIds: [approved] }), own.deps, {
      sliceDelayMs: 0,
      emit: (event) => events.push(event),
    });
    expect(own.ran).toEqual(['d1:display interface brief']);
    expect(ended).toMatchObject({ status: 'ok', partial: true });
    expect(ended.answer).toContain('GigabitEthernet0/0/2 物理状态 down、协议状态 down，输入错误 120、输出错误 35');
    expect(ended.answer).not.toContain('GigabitEthernet0/0/1');
    expect(own.modelCalls.length).toBeGreaterThan(0);
    expect(events.some((event) => event.type === 'finding_produced')).toBe(true);
  });

  it('stops at twelve rounds with a partial answer', async () => {
    const own = fixture();
    const query = '帮我看看网络怎么了';
    const start = initialRunState({
      runId: 'run-1',
      query,
      context: own.context(),
      resolution: resolveObjectiveByRules(query, own.context()),
      now: new Date('2026-12-14T10:00:00Z'),
    });
    await own.deps.repository.saveCheckpoint({ ...start, iteration: 11, investigation: { ...start.investigation!, iteration: 11 } });
    const result = await runInvestigation(query, own.context(), own.deps, { sliceDelayMs: 0 });
    expect(result).toMatchObject({ status: 'ok', partial: true, answer: '调查已完成当前可用动作，现有证据不足，结果为 partial。' });
    expect(result.data.workbenchState).toMatchObject({ status: 'partial', waitingReason: MAX_ITERATIONS_REASON, iteration: 12 });
    expect(result.confidence).toBeLessThanOrEqual(0.49);
  });

  it('writes the ending of an English question in English', async () => {
    const own = fixture();
    const query = 'What is wrong with my network?';
    const start = initialRunState({
      runId: 'run-1',
      query,
      context: own.context(),
      resolution: resolveObjectiveByRules(query, own.context()),
      now: new Date('2026-12-14T10:00:00Z'),
    });
    await own.deps.repository.saveCheckpoint({ ...start, iteration: 11, investigation: { ...start.investigation!, iteration: 11 } });
    const result = await runInvestigation(query, own.context(), own.deps, { sliceDelayMs: 0 });
    expect(result.answer).toBe('The investigation ran every action available; the evidence is insufficient, so the result is partial.');
  });

  it('waits for an endpoint, then resolves the answer and starts', async () => {
    const own = fixture();
    const first = await runInvestigation('有终端无法上网', own.context(), own.deps, { sliceDelayMs: 0 });
    expect(first).toMatchObject({ status: 'clarify', answer: IP_MAC_QUESTION, clarificationOptions: [IP_MAC_QUESTION] });
    const second = await runInvestigation('有终端无法上网', own.context({ clarificationResponse: '10.0.0.1' }), own.deps, { sliceDelayMs: 0 });
    const state = second.data.workbenchState as WorkbenchRunState;
    expect(state.objective).toBe('定位终端 10.0.0.1 无法上网的故障范围与候选原因');
    expect(state.facts.some((fact) => fact.type === 'endpoint_ipam_record')).toBe(true);
  });

  it.each([
    ['有终端无法上网', IP_MAC_QUESTION],
    ['A user endpoint has no internet', 'Give the IP or MAC address of the endpoint that cannot reach the internet.'],
  ])('asks %j for the endpoint in the language of the question, storing the question as before', async (query, answer) => {
    const own = fixture();
    const result = await runInvestigation(query, own.context(), own.deps, { sliceDelayMs: 0 });
    // The options offered are the questions in the language of the question; the run stores them in Chinese.
    expect(result).toMatchObject({ status: 'clarify', answer, clarificationOptions: [answer] });
    expect((result.data.workbenchState as WorkbenchRunState).clarificationQuestions).toEqual([IP_MAC_QUESTION]);
  });

  it('stores neither the question nor a clarification answer with a pasted secret', async () => {
    const own = fixture();
    await runInvestigation('KLV-SW1 接口频繁 down，enable password Pl4nted1', own.context(), own.deps, { sliceDelayMs: 0 });
    await runInvestigation('有终端无法上网', own.context({ workbenchRunId: 'run-2' }), own.deps, { sliceDelayMs: 0 });
    await runInvestigation(
      '有终端无法上网',
      own.context({ workbenchRunId: 'run-2', clarificationResponse: '10.0.0.1 tacacs-server key 7 Pl4nted2' }),
      own.deps,
      { sliceDelayMs: 0 },
    );
    const stored = JSON.stringify([...own.store.values()]);
    expect(own.store.get('run-1')?.query).toContain('[REDACTED]');
    expect(own.store.get('run-2')?.query).toContain('[REDACTED]');
    for (const secret of ['Pl4nted1', 'Pl4nted2']) expect(stored).not.toContain(secret);
    expect(JSON.stringify(own.artifacts)).not.toContain('Pl4nted1');
  });

  it('streams the answer in 160-character slices and ends cancelled on an aborted signal', async () => {
    const own = fixture();
    const events: Array<Record<string, unknown>> = [];
    await runInvestigation('有终端无法上网', own.context(), own.deps, { sliceDelayMs: 0, emit: (event) => events.push(event) });
    expect(events.filter((event) => event.type === 'response_delta').map((event) => event.delta)).toEqual([IP_MAC_QUESTION]);
    const controller = new AbortController();
    controller.abort();
    const cancelled = await runInvestigation('有终端无法上网', own.context(), own.deps, { signal: controller.signal });
    expect(cancelled).toMatchObject({ status: 'cancelled', answer: '运行已取消。' });
  });

  it('a policy memory blocks the live read; an executor may not widen the scope without a reason', async () => {
    const own = fixture();
    const policy = { id: 'p1', active: true, status: 'active', policyType: 'ssh_access', scope: { kind: 'device', refs: [] }, rule: { sshAllowed: false } };
    const blocked = await runInvestigation('KLV-SW1 接口频繁 down', own.context({ policyMemories: [policy] }), own.deps, { sliceDelayMs: 0 });
    expect(blocked).toMatchObject({ status: 'ok', answer: '调查受阻：Policy Memory 拒绝 ssh_read（p1）' });
    expect(own.ran).toEqual([]);

    const widened = fixture();
    widened.deps.executeAction = async () => ({
      status: 'success',
      facts: [],
      evidence: [],
      gaps: [],
      artifacts: [],
      artifactRefs: [],
      scopeRefs: ['d1', 'd12'],
    });
    const result = await runInvestigation('KLV-SW1 接口频繁 down', widened.context(), widened.deps, { sliceDelayMs: 0 });
    const state = result.data.workbenchState as WorkbenchRunState;
    expect(state.investigation!.scope.refs).toEqual(['d1']);
    expect((state.environmentContext as { investigationGaps: string[] }).investigationGaps).toContain('调查执行器请求扩大范围但未提供理由，范围未扩大');
  });

  it('rejects a hypothesis on contradicting evidence and raises it with support', () => {
    const base = {
      id: 'h',
      statement: 's',
      category: 'c',
      status: 'active' as const,
      supportingEvidenceIds: [],
      contradictingEvidenceIds: [],
      knowledgeReferenceIds: [],
      confidence: 0,
      nextVerificationActions: [],
    };
    const ev = (id: string, relation: 'supports' | 'contradicts') => ({
      id,
      runId: 'r',
      factIds: ['f'],
      relation,
      targetHypothesisId: 'h',
      interpretation: 'i',
      confidence: 0.9,
    });
    expect(updateHypotheses([base], [ev('a', 'supports'), ev('b', 'supports')])[0]).toMatchObject({ status: 'probable', confidence: 0.75 });
    expect(updateHypotheses([base], [ev('a', 'supports'), ev('b', 'contradicts')])[0]).toMatchObject({ status: 'rejected', confidence: 0 });
  });
});

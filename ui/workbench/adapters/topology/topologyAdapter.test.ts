import { describe, expect, it } from 'vitest';
import type { DeviceMetadata, DeviceRecord } from '../../../devices/deviceStore';
import type { LinkRelation } from '../../../topology/linkRelations';
import { createAction } from '../../risk';
import { storedTextIn } from '../../analyzers/wording';
import { buildToolAction, evidenceMetadata, failedResult, partialResult, successResult, type PolicyDecision, type ToolActionRequest } from './toolActions';
import {
  confirmLinksIn,
  createBaselineAction,
  createDiscoveryAction,
  createTopologyAdapter,
  discoverFromHistory,
  type RelationStore,
  type TopologyAdapterDeps,
} from './topologyAdapter';

const request = (over: Partial<ToolActionRequest> = {}): ToolActionRequest => ({
  actionType: 'topology.read',
  title: '读取拓扑',
  purpose: '查看链路',
  targetRefs: ['dev-b', 'dev-a'],
  expectedResult: '链路列表',
  input: { scope: { layer: 'core', depth: 2 }, filter: 'up' },
  ...over,
});

describe('tool actions', () => {
  it('are built by the one action registry, which refuses an action type it does not know', () => {
    expect(buildToolAction(request())).toEqual(createAction(request()));
    expect(createDiscoveryAction(['dev-b', 'dev-a'])).toEqual(
      createAction({
        actionType: 'topology.discover',
        title: '执行 LLDP/CDP 链路发现',
        purpose: '从已采集的邻居证据生成待确认拓扑关系',
        targetRefs: ['dev-a', 'dev-b'],
        expectedResult: '生成带来源且尚未确认的链路关系',
        input: { protocol: 'lldp_or_cdp' },
      }),
    );
    expect(() => buildToolAction(request({ actionType: 'device.format' }))).toThrow('未登记的工具动作: device.format');
  });

  it('equal requests get equal ids whatever the key order; the id follows type, targets and input', () => {
    const a = buildToolAction(request());
    const b = buildToolAction(request({ input: { filter: 'up', scope: { depth: 2, layer: 'core' } }, title: '另一个标题' }));
    expect(b.actionId).toBe(a.actionId);
    expect(a.actionId).toMatch(/^action:topology\.read:[0-9a-z]+$/);
    for (const other of [request({ targetRefs: ['dev-a', 'dev-b'] }), request({ input: { filter: 'down' } }), request({ actionType: 'asset.read' })]) {
      expect(buildToolAction(other).actionId).not.toBe(a.actionId);
    }
  });

  it('secrets in the input are redacted before the id is taken', () => {
    const one = buildToolAction(request({ input: { host: '10.0.0.1', password: 'Secret#1', note: 'community public1 here' } }));
    const two = buildToolAction(request({ input: { host: '10.0.0.1', password: 'Other#2', note: 'community other2 here' } }));
    expect(one.input).toEqual({ host: '10.0.0.1', password: '[REDACTED]', note: 'community [REDACTED] here' });
    expect(two.actionId).toBe(one.actionId);
    expect(JSON.stringify(one)).not.toContain('Secret#1');
  });

  it.each<[string, Partial<ToolActionRequest>, Record<string, unknown>]>([
    ['a read carries its id as idempotency key', {}, { riskLevel: 'R0', readOnly: true, retryPolicy: 'idempotent', timeoutMs: 5000 }],
    [
      'discovery has none and writes',
      { actionType: 'topology.discover' },
      { riskLevel: 'R2', readOnly: false, retryPolicy: 'not_retryable', timeoutMs: 180000, idempotencyKey: undefined },
    ],
    ['a time limit of the request wins', { actionType: 'ipam.port_scan', timeoutMs: 999 }, { riskLevel: 'R3', timeoutMs: 999 }],
    ['the riskiest change', { actionType: 'deployment.patch' }, { riskLevel: 'R5', readOnly: false, timeoutMs: 600000 }],
  ])('%s', (_, over, expected) => {
    const action = buildToolAction(request(over));
    expect(action).toMatchObject(expected);
    if (action.retryPolicy === 'idempotent') expect(action.idempotencyKey).toBe(action.actionId);
  });

  it.each<[string, Partial<ToolActionRequest>, string]>([
    ['an unknown type', { actionType: 'topology.erase' }, '未登记的工具动作: topology.erase'],
    ['an inherited name is no catalogue entry', { actionType: 'toString' }, '未登记的工具动作: toString'],
    ['an empty purpose', { purpose: '' }, 'Too small'],
    ['a zero time limit', { timeoutMs: 0 }, 'Too small'],
  ])('refuses %s', (_, over, message) => {
    expect(() => buildToolAction(request(over))).toThrow(message);
  });
});

describe('results', () => {
  const metadata = evidenceMetadata('topology', 'ref', { collectedAt: '2026-01-01T00:00:00.000Z' });

  it('success and partial data are redacted; failures are redacted texts with a code', () => {
    expect(successResult({ token: 'abc', note: 'Bearer xyz.abc' }, metadata, 'artifact:1')).toEqual({
      status: 'success',
      data: { token: '[REDACTED]', note: 'Bearer [REDACTED]' },
      metadata,
      artifactRef: 'artifact:1',
      gaps: [],
    });
    expect(partialResult([1], metadata, ['a gap'])).toMatchObject({ status: 'partial', gaps: ['a gap'] });
    expect(failedResult(new Error('login failed: password=hunter2'), metadata)).toEqual({
      status: 'failed',
      metadata,
      gaps: [],
      error: { code: 'adapter_failed', message: 'login failed: password=[REDACTED]', retryable: false },
    });
    expect(failedResult('plain text', metadata, 'x_failed').error).toEqual({ code: 'x_failed', message: 'plain text', retryable: false });
    expect(failedResult(new Error(''), metadata).error?.message).toBe('adapter_failed');
  });

  it.each<[string, () => unknown, string]>([
    ['a partial result without gaps', () => partialResult([1], metadata, []), '部分结果必须说明缺口'],
    ['a success without data', () => successResult(undefined, metadata), '成功或部分结果必须包含数据'],
    ['metadata with a time lacking its offset', () => successResult(1, { ...metadata, collectedAt: '2026-01-01 00:00' }), 'Invalid'],
    ['a confidence above 1', () => successResult(1, { ...metadata, confidence: 1.5 }), 'Too big'],
  ])('refuses %s', (_, build, message) => {
    expect(build).toThrow(message);
  });
});

// Two switches linked on both ends under one group, a third without links.
function fixture(): DeviceRecord[] {
  const relation = (over: Partial<LinkRelation>): LinkRelation => ({ id: 'x', type: 'peer', source: 'manual', ...over });
  return [
    {
      id: 'a',
      name: 'core-1',
      ip: '10.0.0.1',
      status: 'online',
      metadata: {
        linkRelations: [
          relation({
            id: 'r1',
            linkGroupId: 'g1',
            type: 'downlink',
            localInterface: 'Gi0/1',
            peerDeviceId: 'b',
            peerInterface: 'Gi0/24',
            status: 'up',
            lastVerifiedAt: '2026-01-01T00:00:00.000Z',
          }),
        ],
      },
    },
    {
      id: 'b',
      name: 'acc-1',
      ip: '10.0.0.2',
      status: 'offline',
      metadata: {
        linkRelations: [relation({ id: 'r2', linkGroupId: 'g1', type: 'uplink', localInterface: 'Gi0/24', peerDeviceId: 'a', peerInterface: 'Gi0/1' })],
      },
    },
    { id: 'c', name: 'lonely', ip: '10.0.0.3', status: 'online', metadata: {} },
  ];
}

/** Devices in memory; every metadata change runs on the list as it is when the change runs. */
function memoryStore(devices: DeviceRecord[], refuse?: string) {
  const writes: string[] = [];
  const store: RelationStore = {
    loadDevices: async () => structuredClone(devices),
    async updateDeviceMetadata(id, change) {
      if (id === refuse) throw new Error('需要权限 device.write');
      const index = devices.findIndex((device) => device.id === id);
      if (index < 0) return null;
      writes.push(id);
      devices[index] = { ...devices[index], metadata: change({ ...(devices[index].metadata as DeviceMetadata) }, devices[index]) };
      return devices[index];
    },
  };
  return { store, writes };
}

const adapterOn = (over: Partial<TopologyAdapterDeps>) =>
  createTopologyAdapter({
    loadDevices: async () => fixture(),
    discover: async () => ({ discovered: 0 }),
    confirmLinks: async () => [],
    ...over,
  });

describe('topology reads', () => {
  it('snapshot, links, baselines and stored observations come from the relations', async () => {
    const adapter = adapterOn({});
    const snapshot = await adapter.getSnapshot();
    expect(snapshot.status).toBe('success');
    expect(snapshot.metadata).toMatchObject({ sourceType: 'topology', sourceRef: 'topology:device-link-relations', freshness: 'historical', confidence: 1 });
    const link = {
      source: 'a',
      target: 'b',
      localInterface: 'Gi0/1',
      peerInterface: 'Gi0/24',
      type: 'downlink',
      status: 'up',
      relationSource: 'manual',
      confirmed: false,
      lastVerifiedAt: '2026-01-01T00:00:00.000Z',
    };
    expect(snapshot.data).toMatchObject({
      nodes: [
        { id: 'a', name: 'core-1', ip: '10.0.0.1', status: 'online', connected: true },
        { id: 'b', name: 'acc-1', ip: '10.0.0.2', status: 'offline', connected: true },
      ],
      edges: [link],
      unconnectedDeviceIds: ['c'],
    });
    expect((await adapter.getLinks()).data).toMatchObject([link]);

    const baselines = await adapter.getBaselines();
    expect(baselines.metadata.sourceRef).toBe('topology:trusted-baselines');
    expect(baselines.data).toEqual([{ linkId: (snapshot.data as { edges: Array<{ id: string }> }).edges[0].id, source: 'a', target: 'b', confirmed: false }]);

    const observed = await adapter.getInterfaceMonitoring();
    expect(observed.metadata).toMatchObject({ sourceRef: 'topology:stored-interface-observations', confidence: 0.75 });
    expect(observed.data).toEqual([
      {
        deviceId: 'a',
        interfaceName: 'Gi0/1',
        peerDeviceId: 'b',
        peerInterface: 'Gi0/24',
        status: 'up',
        observedAt: '2026-01-01T00:00:00.000Z',
        observationKind: 'stored_relation',
      },
      { deviceId: 'b', interfaceName: 'Gi0/24', peerDeviceId: 'a', peerInterface: 'Gi0/1', status: 'unknown', observationKind: 'stored_relation' },
    ]);
  });

  it('a failing load comes back as failed results, never as a throw', async () => {
    const adapter = adapterOn({ loadDevices: async () => Promise.reject(new Error('store unreadable: token=abc')) });
    for (const result of await Promise.all([adapter.getSnapshot(), adapter.getLinks(), adapter.getBaselines(), adapter.getInterfaceMonitoring()])) {
      expect(result).toMatchObject({ status: 'failed', error: { code: 'adapter_failed', message: 'store unreadable: token=[REDACTED]' } });
    }
  });
});

describe('approved writes', () => {
  const devices = fixture().slice(0, 2);
  const allow = (action: ReturnType<typeof createDiscoveryAction>): PolicyDecision => ({ decision: 'allow', action });
  const discovery = createDiscoveryAction(['b', 'a', 'b']);

  it('the discovery action targets the distinct ids in order', () => {
    expect(discovery).toMatchObject({ targetRefs: ['a', 'b'], input: { protocol: 'lldp_or_cdp' }, title: '执行 LLDP/CDP 链路发现' });
    expect(createBaselineAction(['g2', 'g1', 'g2'])).toMatchObject({ targetRefs: ['g1', 'g2'], input: { linkIds: ['g1', 'g2'] } });
  });

  it.each<[string, PolicyDecision | null]>([
    ['no decision', null],
    ['a denial', { decision: 'deny' }],
    ['an approval still pending', { decision: 'approval_required', action: discovery, reason: 'R2' }],
    ['an allow for another action', { decision: 'allow', action: createDiscoveryAction(['a']) }],
  ])('refuses to discover with %s', async (_, decision) => {
    let ran = false;
    const result = await adapterOn({ discover: async () => (ran = true) }).executeDiscovery(devices, decision);
    expect(result).toMatchObject({ status: 'failed', error: { code: 'topology_discovery_failed', message: '拓扑动作没有匹配的审批哈希' } });
    expect(result.metadata.sourceRef).toBe(`topology-discovery:${discovery.actionId}`);
    expect(ran).toBe(false);
  });

  it('discovery of two devices where one has no evidence is partial; none with evidence fails', async () => {
    const histories: Record<string, Array<Record<string, unknown>>> = {
      a: [{ data: { data: { commandOutputs: { get_neighbors: { output: 'Device ID: acc-1' } } } } }, { data: { data: { neighbors: 'older' } } }],
      b: [{ data: { data: { neighbors: '   ' } } }, { data: { data: { neighbors: 'older evidence' } } }],
    };
    const discover = (device: DeviceRecord) =>
      discoverFromHistory(
        device,
        async (id) => histories[id] ?? [],
        async (_, output) => ({ device: device.id, output }),
      );
    const partial = await adapterOn({ discover }).executeDiscovery(devices, allow(discovery));
    expect(partial).toMatchObject({
      status: 'partial',
      data: [{ device: 'a', output: 'Device ID: acc-1' }],
      gaps: ['acc-1: acc-1 没有可用的 LLDP/CDP 采集证据'],
      metadata: { freshness: 'current', sourceRef: `topology-discovery:${discovery.actionId}` },
    });

    histories.a = [];
    const failed = await adapterOn({ discover }).executeDiscovery(devices, allow(discovery));
    expect(failed.error).toEqual({
      code: 'adapter_failed',
      message: 'core-1: core-1 没有可用的 LLDP/CDP 采集证据；acc-1: acc-1 没有可用的 LLDP/CDP 采集证据',
      retryable: false,
    });
    // Kept in Chinese as runs store them, and said in English where an English page shows them.
    expect(partial.gaps.map((gap) => storedTextIn('en', gap))).toEqual(['acc-1: acc-1 has no usable LLDP/CDP evidence collected']);
    expect(storedTextIn('en', failed.error!.message)).toBe(
      'core-1: core-1 has no usable LLDP/CDP evidence collected; acc-1: acc-1 has no usable LLDP/CDP evidence collected',
    );
  });

  it('a group id confirms both ends once; the write keeps relations added meanwhile', async () => {
    const stored = fixture();
    const { store, writes } = memoryStore(stored);
    // Another writer adds a relation to b after the load but before b's write.
    const load = store.loadDevices;
    store.loadDevices = async () => {
      const loaded = await load();
      (stored[1].metadata!.linkRelations as LinkRelation[]).push({ id: 'r9', type: 'peer', source: 'manual', peerDeviceId: 'c' });
      return loaded;
    };
    const at = new Date('2026-03-01T08:00:00.000Z');
    const action = createBaselineAction(['g1']);
    const adapter = adapterOn({ confirmLinks: (ids) => confirmLinksIn(store, ids, () => at) });
    const result = await adapter.verifyBaseline(['g1'], { decision: 'allow', action });
    expect(result).toMatchObject({ status: 'success', data: { verifiedLinkIds: ['g1'] } });
    expect(writes).toEqual(['a', 'b']);
    const relations = (id: string) => stored.find((d) => d.id === id)!.metadata!.linkRelations as LinkRelation[];
    for (const id of ['a', 'b']) {
      expect(relations(id)[0]).toMatchObject({
        confirmed: true,
        confirmedBy: 'workbench-approved-user',
        confirmedAt: at.toISOString(),
        lastVerifiedAt: at.toISOString(),
      });
    }
    expect(relations('b').map((r) => r.id)).toEqual(['r2', 'r9']);
    expect(relations('b')[1].confirmed).toBeUndefined();

    // Confirming again keeps who and when, stamps the verification and counts it.
    const later = new Date('2026-03-02T08:00:00.000Z');
    expect(await confirmLinksIn(store, ['r1'], () => later)).toEqual(['g1']);
    expect(relations('a')[0]).toMatchObject({ confirmedAt: at.toISOString(), lastVerifiedAt: later.toISOString() });
  });

  it.each<[string, Partial<TopologyAdapterDeps>, string]>([
    ['nothing to confirm', { confirmLinks: async () => [] }, '没有找到待确认链路'],
    ['a refused write', { confirmLinks: (ids) => confirmLinksIn(memoryStore(fixture(), 'b').store, ids) }, '需要权限 device.write'],
  ])('a baseline with %s fails', async (_, deps, message) => {
    const action = createBaselineAction(['g1']);
    const result = await adapterOn(deps).verifyBaseline(['g1'], { decision: 'allow', action });
    expect(result).toMatchObject({ status: 'failed', error: { code: 'topology_baseline_failed', message } });
    if (message === '没有找到待确认链路') expect(storedTextIn('en', result.error!.message)).toBe('No links awaiting confirmation were found');
  });

  // An approval is bound to the action's type, targets and input: a title worded otherwise (another language, an
  // earlier release) neither breaks an approval given before nor lets one action's approval pass for another.
  it.each<[string, (action: ReturnType<typeof createBaselineAction>) => ReturnType<typeof createBaselineAction>, string]>([
    ['another title', (action) => ({ ...action, title: 'Confirm the topology baseline', purpose: 'p', expectedResult: 'e' }), 'success'],
    ['other targets', () => createBaselineAction(['g2']), 'failed'],
  ])('a baseline approved with %s', async (_, approved, status) => {
    const result = await adapterOn({ confirmLinks: async (ids) => ids }).verifyBaseline(['g1'], {
      decision: 'allow',
      action: approved(createBaselineAction(['g1'])),
    });
    expect(result.status).toBe(status);
  });
});

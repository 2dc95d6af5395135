import { beforeEach, describe, expect, it, vi } from 'vitest';
import type { DeviceRecord } from '../devices/deviceStore';
import { edgeBaselineIds } from './baseline';
import { confirmLinksIn as confirmLinks } from './baseline';
import type { LinkRelation } from './linkRelations';
import {
  deleteManualLink,
  findPeerDevice,
  manualLinkProblem,
  newManualLinkForm,
  saveManualLink,
  withLinkType,
  withLocalDevice,
  withMember,
  withoutMember,
  withPeerDevice,
  type ManualLinkForm,
} from './manualLinks';
import { buildTopologyGraph } from './topologyGraph';
import { memoryRelationStore } from './relationStore.testing';

// Manual links and the baseline against the real device store over an in-memory store file.

const setup = memoryRelationStore;

const inventory = (): DeviceRecord[] => [
  { id: 'a', name: 'SW-A', ip: '10.0.0.1' },
  { id: 'b', name: 'SW-B', ip: '10.0.0.2' },
  { id: 'c', name: 'SW-C', ip: '10.0.0.3' },
];

const form = (change: Partial<ManualLinkForm>): ManualLinkForm => ({ ...newManualLinkForm('a', '', 1), ...change });
const member = (localInterface: string, peerDeviceId: string, peerInterface: string) => ({
  id: `m-${localInterface}`,
  localInterface,
  peerDeviceId,
  peerDeviceName: '',
  peerInterface,
});

beforeEach(() => {
  vi.spyOn(console, 'error').mockImplementation(() => {});
});

describe('the manual link form', () => {
  it.each([
    ['no local device', { sourceDeviceId: '' }, 'noLocal'],
    ['no peer device', { targetDeviceId: '', sourceInterface: 'GE1', targetInterface: 'GE2' }, 'incomplete'],
    ['a blank interface', { targetDeviceId: 'b', sourceInterface: 'GE1', targetInterface: '  ' }, 'incomplete'],
    ['the same device at both ends', { targetDeviceId: 'a', sourceInterface: 'GE1', targetInterface: 'GE2' }, 'incomplete'],
    ['a complete peer link', { targetDeviceId: 'b', sourceInterface: 'GE1', targetInterface: 'GE2' }, null],
    ['an aggregate without a group', { type: 'aggregate', members: [member('GE1', 'b', 'GE1'), member('GE2', 'c', 'GE1')] }, 'aggregate'],
    [
      'an aggregate with one complete member',
      { type: 'mlag', aggregationGroup: 'Eth-Trunk1', members: [member('GE1', 'b', 'GE1'), member('GE2', 'c', '')] },
      'aggregate',
    ],
    [
      'an aggregate with two complete members',
      { type: 'vpc', aggregationGroup: 'Eth-Trunk1', members: [member('GE1', 'b', 'GE1'), member('GE2', 'c', 'GE1')] },
      null,
    ],
  ])('%s', (_name, change, problem) => {
    expect(manualLinkProblem(form(change as Partial<ManualLinkForm>))).toBe(problem);
  });

  it('opens as a peer link with two empty members; changes clear what belonged to the old choice', () => {
    const fresh = newManualLinkForm('a', 'b', 1000);
    expect(fresh).toMatchObject({ sourceDeviceId: 'a', targetDeviceId: 'b', type: 'peer', sourceInterface: '', aggregationGroup: '' });
    expect(fresh.members).toHaveLength(2);
    expect(fresh.members[0].id).toMatch(/^member_1000_[0-9a-z]{6}$/);

    const filled = form({
      targetDeviceId: 'b',
      sourceInterface: 'GE1',
      targetInterface: 'GE2',
      aggregationGroup: 'Eth-Trunk1',
      members: [member('GE1', 'b', 'GE9'), member('GE2', 'c', 'GE8')],
    });
    const local = withLocalDevice(filled, 'c');
    expect(local).toMatchObject({ sourceDeviceId: 'c', sourceInterface: '', aggregationGroup: '', targetInterface: 'GE2' });
    expect(local.members.map((m) => [m.localInterface, m.peerInterface])).toEqual([
      ['', 'GE9'],
      ['', 'GE8'],
    ]);
    expect(withLinkType(filled, 'uplink')).toMatchObject({ type: 'uplink', sourceInterface: '', targetInterface: '', targetDeviceId: '' });
    expect(withPeerDevice(filled, 'c')).toMatchObject({ targetDeviceId: 'c', targetInterface: '', sourceInterface: 'GE1' });
    expect(withMember(filled, 1, { peerDeviceId: 'a' }).members[1]).toMatchObject({ peerDeviceId: 'a', peerInterface: '' });
    expect(withMember(filled, 1, { peerInterface: 'GE7' }).members[1]).toMatchObject({ peerDeviceId: 'c', peerInterface: 'GE7' });
    expect(withoutMember(filled, 0)).toBe(filled);
  });
});

describe('saving and deleting manual links', () => {
  it('a peer link writes one relation on each end with one group; the graph shows one manual edge', async () => {
    const { store, seed, relations } = setup();
    seed(inventory());
    await saveManualLink(store, form({ targetDeviceId: 'b', sourceInterface: ' GE0/0/1 ', targetInterface: 'GE0/0/2' }), inventory());
    const [onA] = await relations('a');
    const [onB] = await relations('b');
    expect(onA).toMatchObject({ localInterface: 'GE0/0/1', peerDeviceId: 'b', peerInterface: 'GE0/0/2', source: 'manual', confirmed: true });
    expect(onB).toMatchObject({ localInterface: 'GE0/0/2', peerDeviceId: 'a', peerInterface: 'GE0/0/1', linkGroupId: onA.linkGroupId });
    const graph = buildTopologyGraph(await store.loadDevices());
    expect(graph.edges).toHaveLength(1);
    expect(graph.edges[0]).toMatchObject({ relationSource: 'manual', readonly: false });
  });

  it('an aggregate to two peers writes the local relation and one per peer listing its members', async () => {
    const { store, seed, relations } = setup();
    seed(inventory());
    const aggregate = form({
      type: 'aggregate',
      aggregationGroup: 'Eth-Trunk1',
      members: [member('GE1', 'b', 'GE9'), member('GE2', 'c', 'GE8'), member('GE3', '', '')],
    });
    await saveManualLink(store, aggregate, inventory());
    const [local] = await relations('a');
    expect(local.members?.map((m) => [m.localInterface, m.peerDeviceId, m.peerInterface])).toEqual([
      ['GE1', 'b', 'GE9'],
      ['GE2', 'c', 'GE8'],
    ]);
    for (const [peer, port] of [
      ['b', 'GE9'],
      ['c', 'GE8'],
    ]) {
      const [mirrored] = await relations(peer);
      expect(mirrored.linkGroupId).toBe(local.linkGroupId);
      expect(mirrored.members?.map((m) => [m.localInterface, m.peerDeviceId])).toEqual([[port, 'a']]);
    }
  });

  it('keeps relations written meanwhile, and fails when an end is gone rather than reporting a half link', async () => {
    const { store, seed, relations } = setup();
    seed([...inventory(), { id: 'x', name: 'old', metadata: { linkRelations: [{ id: 'keep', type: 'peer', peerDeviceId: 'c' }] } }]);
    const stale = inventory();
    await store.updateDeviceMetadata('a', (metadata) => ({ ...metadata, linkRelations: [{ id: 'meanwhile', type: 'peer', peerDeviceId: 'c' }] }));
    await saveManualLink(store, form({ targetDeviceId: 'b', sourceInterface: 'GE1', targetInterface: 'GE2' }), stale);
    expect((await relations('a')).map((r) => r.id)[0]).toBe('meanwhile');

    await store.deleteDevice('b');
    await expect(saveManualLink(store, form({ targetDeviceId: 'b', sourceInterface: 'GE3', targetInterface: 'GE4' }), stale)).rejects.toThrow('设备不存在: b');
  });

  it('deletes a manual edge on both ends; refuses NetBox and discovered edges and writes nothing', async () => {
    const { store, seed, relations } = setup();
    const discovered = (id: string, peer: string): LinkRelation => ({
      id: `cmd-${id}`,
      linkGroupId: 'cmd-group',
      type: 'peer',
      peerDeviceId: peer,
      source: 'command',
    });
    const netbox: LinkRelation = { id: 'netbox-cable-7-a', type: 'peer', peerDeviceId: 'c', source: 'netbox' };
    seed([
      { id: 'a', name: 'SW-A', metadata: { linkRelations: [discovered('a', 'b'), netbox] } },
      { id: 'b', name: 'SW-B', metadata: { linkRelations: [discovered('b', 'a')] } },
      { id: 'c', name: 'SW-C' },
    ]);
    await saveManualLink(store, form({ targetDeviceId: 'c', sourceInterface: 'GE5', targetInterface: 'GE6' }), await store.loadDevices());
    const edges = buildTopologyGraph(await store.loadDevices()).edges;
    const bySource = (source: string) => edges.find((edge) => edge.relationSource === source)!;
    const before = await store.loadDevices();

    expect(await deleteManualLink(store, bySource('netbox'))).toBe('readonly');
    expect(await deleteManualLink(store, bySource('command'))).toBe('discovered');
    expect(await deleteManualLink(store, { ...bySource('command'), relationSource: 'legacy' })).toBe('notManual');
    expect(await store.loadDevices()).toEqual(before);

    expect(await deleteManualLink(store, bySource('manual'))).toBe('deleted');
    expect((await relations('a')).map((r) => r.source)).toEqual(['command', 'netbox']);
    expect(await relations('c')).toEqual([]);
  });

  it('finds a peer by id, then by name', () => {
    const devices = [
      { id: 'n1', name: 'x' },
      { id: 'x', name: 'other' },
      { id: 'n3', name: 'SW' },
    ];
    expect(findPeerDevice(devices, 'x')?.id).toBe('x');
    expect(findPeerDevice(devices, 'SW')?.id).toBe('n3');
    expect(findPeerDevice(devices, 'nobody')).toBeUndefined();
  });
});

describe('the trusted baseline', () => {
  const pending = (id: string, group: string, peer: string, extra: Partial<LinkRelation> = {}): LinkRelation => ({
    id,
    linkGroupId: group,
    type: 'peer',
    peerDeviceId: peer,
    source: 'command',
    confirmed: false,
    ...extra,
  });

  it('a group id confirms both mirrored ends once; an earlier confirmer and time are kept, the check time stamped', async () => {
    const { store, seed, relations } = setup();
    seed([
      { id: 'a', metadata: { linkRelations: [pending('r-a', 'g1', 'b'), pending('r-other', 'g2', 'c')] } },
      { id: 'b', metadata: { linkRelations: [pending('r-b', 'g1', 'a', { confirmed: true, confirmedBy: 'alice', confirmedAt: '2025-01-01T00:00:00.000Z' })] } },
      { id: 'c' },
    ]);
    const now = new Date('2026-03-01T10:00:00.000Z');
    expect(await confirmLinks(store, ['g1'], () => now)).toEqual(['g1']);
    const [onA, other] = await relations('a');
    const [onB] = await relations('b');
    expect(onA).toMatchObject({ confirmed: true, confirmedBy: 'workbench-approved-user', confirmedAt: now.toISOString(), lastVerifiedAt: now.toISOString() });
    expect(onB).toMatchObject({ confirmedBy: 'alice', confirmedAt: '2025-01-01T00:00:00.000Z', lastVerifiedAt: now.toISOString() });
    expect(other.confirmed).toBe(false);
    expect(await confirmLinks(store, ['nothing'], () => now)).toEqual([]);
  });

  it('an edge sends, per end, the groups of its relations; a relation without a group by its id', () => {
    const list = [pending('r1', 'g1', 'b'), { id: 'r2', type: 'peer' }, pending('r3', 'g3', 'b')];
    expect(edgeBaselineIds(list, { relationIds: ['r1', 'r2'], linkGroupId: 'g1' })).toEqual(['g1', 'r2']);
    expect(edgeBaselineIds(list, { relationIds: ['zz'], linkGroupId: 'g3' })).toEqual(['g3']);
    expect(edgeBaselineIds(list, { relationIds: ['zz'] })).toEqual([]);
  });

  it('a refused write ends the confirmation with its error; the device written before stays confirmed', async () => {
    const { store, seed, relations } = setup({ deniedAfter: 1 });
    seed([
      { id: 'a', metadata: { linkRelations: [pending('r-a', 'g1', 'b')] } },
      { id: 'b', metadata: { linkRelations: [pending('r-b', 'g1', 'a')] } },
    ]);
    await expect(confirmLinks(store, ['g1'])).rejects.toThrow('当前用户缺少权限: device.write');
    expect((await relations('a'))[0].confirmed).toBe(true);
    expect((await relations('b'))[0].confirmed).toBe(false);
  });
});

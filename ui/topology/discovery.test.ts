import { beforeEach, describe, expect, it, vi } from 'vitest';
import type { DeviceRecord } from '../devices/deviceStore';
import { addRelation, confirmRelation, deleteRelation } from './deviceLinkForm';
import { commandLinkGroupId, discoverLinksFromNeighbors, discoveredNote, type DiscoveryStore } from './discovery';
import { relationsOf, type LinkRelation } from './linkRelations';
import { buildTopologyGraph } from './topologyGraph';
import { memoryRelationStore } from './relationStore.testing';

// Discovery against the real device store over an in-memory store file.

const setup = memoryRelationStore;

const huawei = (rows: string[]) => ['Local Intf       Neighbor Dev             Neighbor Intf             Exptime(s)', ...rows].join('\n');

const inventory = (): DeviceRecord[] => [
  { id: 'd1', name: 'ACC-SW01', ip: '10.0.0.11' },
  { id: 'd2', name: 'CORE-SW', ip: '10.0.0.1' },
  { id: 'd3', name: 'fw-edge', ip: '10.0.0.254' },
];

beforeEach(() => {
  vi.spyOn(console, 'error').mockImplementation(() => {});
});

describe('link discovery on the device store', () => {
  it('writes both ends with their ids, matches names and addresses, and lists unmatched names once', async () => {
    const { store, seed, relations } = setup();
    seed(inventory());
    const before = Date.now();
    const result = await discoverLinksFromNeighbors(
      store,
      { id: 'd1', name: 'ACC-SW01' },
      huawei([
        'GE0/0/1          core-sw.corp.local       GE 1/0/1                  105',
        'GE0/0/2          10.0.0.254               Eth1                      105',
        'GE0/0/3          unknown-sw               GE1                       105',
        'GE0/0/4          ACC-SW01                 GE9                       105',
        'GE0/0/5          unknown-sw               GE2                       105',
      ]),
    );
    expect(result.discovered).toBe(5);
    expect(result.matched).toBe(2);
    expect(result.unmatchedPeers).toEqual(['unknown-sw', 'ACC-SW01']);
    expect(result.updatedDevices.map((d) => d.id).sort()).toEqual(['d1', 'd2', 'd3']);

    const group = commandLinkGroupId('d1', 'GE0/0/1', 'd2', 'GE1/0/1');
    expect(group).toBe('command-link-d1-ge0/0/1-d2-ge1/0/1');
    const [own, toFw] = await relations('d1');
    expect(own).toMatchObject({
      id: `${group}-d1`,
      linkGroupId: group,
      type: 'peer',
      localInterface: 'GE0/0/1',
      peerDeviceId: 'd2',
      peerDeviceName: 'CORE-SW',
      peerInterface: 'GE1/0/1',
      status: 'unknown',
      source: 'command',
      confirmed: false,
      notes: discoveredNote,
    });
    expect(Date.parse(own.lastVerifiedAt!)).toBeGreaterThanOrEqual(before - 1000);
    expect(toFw.peerDeviceId).toBe('d3');
    expect(await relations('d2')).toEqual([
      expect.objectContaining({
        id: `${group}-d2`,
        linkGroupId: group,
        localInterface: 'GE1/0/1',
        peerDeviceId: 'd1',
        peerDeviceName: 'ACC-SW01',
        peerInterface: 'GE0/0/1',
      }),
    ]);
  });

  it('reads nothing from output without neighbours and never touches the store', async () => {
    const load = vi.fn(async () => []);
    const result = await discoverLinksFromNeighbors({ loadDevices: load, updateDeviceMetadata: vi.fn() }, { id: 'd1' }, '<SW1>\n---');
    expect(result).toEqual({ discovered: 0, matched: 0, updatedDevices: [], unmatchedPeers: [] });
    expect(load).not.toHaveBeenCalled();
  });

  it('a refused write ends the discovery with its error; the earlier entry stays written', async () => {
    const { store, seed, relations } = setup({ deniedAfter: 2 });
    seed(inventory());
    const output = huawei([
      'GE0/0/1          CORE-SW                  GE1/0/1                   105',
      'GE0/0/2          fw-edge                  Eth1                      105',
    ]);
    await expect(discoverLinksFromNeighbors(store, { id: 'd1', name: 'ACC-SW01' }, output)).rejects.toThrow('当前用户缺少权限: device.write');
    expect((await relations('d1')).map((r) => r.peerDeviceId)).toEqual(['d2']);
    expect(await relations('d2')).toHaveLength(1);
    expect(await relations('d3')).toHaveLength(0);
  });

  it('a device gone since the inventory was read is passed over', async () => {
    const { store, seed, relations } = setup();
    seed(inventory());
    const withGhost: DiscoveryStore = {
      loadDevices: async () => [...(await store.loadDevices()), { id: 'ghost', name: 'GHOST' }],
      updateDeviceMetadata: store.updateDeviceMetadata,
    };
    const output = huawei([
      'GE0/0/1          ghost                    GE1/0/1                   105',
      'GE0/0/2          CORE-SW                  GE1/0/2                   105',
    ]);
    const result = await discoverLinksFromNeighbors(withGhost, { id: 'd1' }, output);
    expect(result.matched).toBe(2);
    expect(result.updatedDevices.map((d) => d.id).sort()).toEqual(['d1', 'd2']);
    expect((await relations('d1')).map((r) => r.peerDeviceId)).toEqual(['ghost', 'd2']);
  });
});

describe('relation writers never lose each other’s changes', () => {
  it('a relation and a metadata key written while discovery runs survive it', async () => {
    const { store, seed, relations } = setup();
    seed(inventory());
    const manual: LinkRelation = { id: 'link_1_abcdef', type: 'uplink', source: 'manual', peerDeviceId: 'd3', confirmed: true };
    const meanwhile: DiscoveryStore = {
      loadDevices: async () => {
        const loaded = await store.loadDevices();
        // Another writer (the topology page, the dialog) changes d1 after discovery has read the inventory.
        await store.updateDeviceMetadata('d1', (m) => ({ ...m, topologyPosition: { x: 1, y: 2 }, linkRelations: [...relationsOf({ metadata: m }), manual] }));
        return loaded;
      },
      updateDeviceMetadata: store.updateDeviceMetadata,
    };
    await discoverLinksFromNeighbors(meanwhile, { id: 'd1' }, huawei(['GE0/0/1          CORE-SW                  GE1/0/1                   105']));
    const d1 = await store.getDevice('d1');
    expect(d1?.metadata?.topologyPosition).toEqual({ x: 1, y: 2 });
    expect((await relations('d1')).map((r) => r.id)).toEqual(['link_1_abcdef', 'command-link-d1-ge0/0/1-d2-ge1/0/1-d1']);
  });

  it('the dialog applies its one change to the stored list, not to the copy it opened with', async () => {
    const { store, seed, relations } = setup();
    seed(inventory());
    const opened = await relations('d1');
    await discoverLinksFromNeighbors(store, { id: 'd1' }, huawei(['GE0/0/1          CORE-SW                  GE1/0/1                   105']));
    const discovered = (await relations('d1'))[0].id;
    const change = (apply: (list: LinkRelation[]) => LinkRelation[]) =>
      store.updateDeviceMetadata('d1', (m) => ({ ...m, linkRelations: apply(relationsOf({ metadata: m })) }));
    expect(opened).toEqual([]);
    await change((list) => addRelation(list, { id: 'link_2_zzzzzz', type: 'peer', source: 'manual' }));
    expect((await relations('d1')).map((r) => r.id)).toEqual([discovered, 'link_2_zzzzzz']);
    await change((list) => confirmRelation(list, discovered, new Date('2026-12-14T12:00:00Z')));
    expect((await relations('d1'))[0]).toMatchObject({ confirmed: true, confirmedBy: 'local-user', confirmedAt: '2026-12-14T12:00:00.000Z' });
    await change((list) => deleteRelation(list, discovered));
    expect((await relations('d1')).map((r) => r.id)).toEqual(['link_2_zzzzzz']);
  });

  it('a confirmed link stays confirmed when discovered again; its verification time is renewed', async () => {
    const { store, seed, relations } = setup();
    seed(inventory());
    const output = huawei(['GE0/0/1          CORE-SW                  GE1/0/1                   105']);
    let clock = new Date('2026-12-14T10:00:00Z');
    await discoverLinksFromNeighbors(store, { id: 'd1' }, output, () => clock);
    for (const id of ['d1', 'd2']) {
      await store.updateDeviceMetadata(id, (m) => ({
        ...m,
        linkRelations: relationsOf({ metadata: m }).map((r) => ({
          ...r,
          confirmed: true,
          confirmedBy: 'workbench-approved-user',
          confirmedAt: '2026-12-14T11:00:00.000Z',
        })),
      }));
    }
    clock = new Date('2026-12-15T10:00:00Z');
    await discoverLinksFromNeighbors(store, { id: 'd1' }, output, () => clock);
    for (const id of ['d1', 'd2']) {
      const list = await relations(id);
      expect(list).toHaveLength(1);
      expect(list[0]).toMatchObject({
        confirmed: true,
        confirmedBy: 'workbench-approved-user',
        confirmedAt: '2026-12-14T11:00:00.000Z',
        lastVerifiedAt: clock.toISOString(),
      });
    }
  });

  it('a cable discovered from its second end joins the group of the first', async () => {
    const { store, seed, relations } = setup();
    seed(inventory());
    await discoverLinksFromNeighbors(store, { id: 'd1' }, huawei(['GE0/0/1          CORE-SW                  GE1/0/1                   105']));
    await discoverLinksFromNeighbors(store, { id: 'd2' }, huawei(['ge1/0/1          ACC-SW01                 GE 0/0/1                  105']));
    const group = 'command-link-d1-ge0/0/1-d2-ge1/0/1';
    expect((await relations('d1')).map((r) => r.id)).toEqual([`${group}-d1`]);
    expect((await relations('d2')).map((r) => r.id)).toEqual([`${group}-d2`]);
    expect(buildTopologyGraph(await store.loadDevices()).edges).toHaveLength(1);
    // A different port pair on the same two devices is a link of its own.
    await discoverLinksFromNeighbors(store, { id: 'd2' }, huawei(['GE1/0/2          ACC-SW01                 GE0/0/2                   105']));
    expect(buildTopologyGraph(await store.loadDevices()).edges.map((e) => e.id)).toEqual([group, 'command-link-d2-ge1/0/2-d1-ge0/0/2']);
  });
});

import { describe, expect, it } from 'vitest';
import type { DeviceRecord } from '../devices/deviceStore';
import { MemoryStore } from '../shell/settings/memoryStore.testing';
import { deviceImage } from './deviceImage';
import {
  alignInsideLayers,
  alignmentGuides,
  assignDeviceLayer,
  builtInLayers,
  createLayoutStore,
  fitLayersToDevices,
  geometry,
  layoutTopologyNodes,
  localKeys,
  normalizeLayers,
  prepareEditedLayers,
  splitKeywords,
  type TopologyLayer,
} from './layers';
import { buildTopologyGraph, deviceIconKind, withEveryDevicePlaced, type TopologyNode } from './topologyGraph';

const label = (key: string) => key.split('.').pop() ?? key;
const dev = (id: string, fields: Partial<DeviceRecord> = {}): DeviceRecord => ({ id, name: id, ...fields });
const layers = builtInLayers(label);

describe('layers', () => {
  it('built-in layers stack from y 60 with a gap of 68', () => {
    expect(layers.map((layer) => [layer.id, layer.x, layer.y, layer.width, layer.height])).toEqual([
      ['core', 60, 60, 1180, 220],
      ['aggregation', 60, 348, 1180, 220],
      ['access', 60, 636, 1180, 220],
      ['management', 60, 924, 1180, 220],
      ['endpoint', 60, 1212, 1180, 220],
    ]);
  });

  it.each<[string, unknown, Partial<TopologyLayer>]>([
    [
      'too narrow and too low boxes fall back',
      [{ id: 'a', label: 'A', x: 10.4, y: 20.6, width: 259, height: 119 }],
      { x: 10, y: 21, width: 1180, height: 220 },
    ],
    ['whole numbers, kept sizes', [{ id: 'a', label: 'A', x: 1, y: 2, width: 300.6, height: 120 }], { width: 301, height: 120 }],
    ['bad members get defaults', [{ id: 7, label: null, tone: 3, keywords: 'x' }], { id: 'layer-5', label: 'unnamed', tone: 'default', keywords: [], y: 60 }],
    ['a built-in id is built in whatever was stored', [{ id: 'core', builtIn: false }], { builtIn: true }],
  ])('normalising: %s', (_name, stored, expected) => {
    expect(normalizeLayers(stored, label, 5)[0]).toMatchObject(expected);
  });

  it.each([[null], [[]], ['text'], [{ layers: [] }]])('a stored value %j that is not a list gives the built-in list', (stored) => {
    expect(normalizeLayers(stored, label).map((layer) => layer.id)).toEqual(layers.map((layer) => layer.id));
  });

  it('a layer without a box is stacked below the lowest one', () => {
    const list = normalizeLayers([{ id: 'a', x: 0, y: 500, width: 400, height: 300 }, { id: 'b' }], label);
    expect(list[1]).toMatchObject({ x: 60, y: 868, width: 1180, height: 220 });
  });

  it.each([
    ['管理，MGMT, oob、带外\nx', ['管理', 'mgmt', 'oob', '带外', 'x']],
    [' , ，', []],
  ])('keywords typed as %j', (typed, words) => {
    expect(splitKeywords(typed)).toEqual(words);
  });

  it('the dialog keeps the boxes of layers that had them and stacks new ones below; labels lead the keywords', () => {
    const edited = [
      { ...layers[0], label: '  ', keywords: ['Core'] },
      { ...layers[1], x: 999, label: '汇聚 层/区', keywords: ['agg'] },
      { id: 'custom-1', label: 'Lab', tone: 'default', keywords: ['lab', 'Test'], width: 520, height: 220, builtIn: false },
    ];
    const saved = prepareEditedLayers(edited, layers, label);
    expect(saved[0]).toMatchObject({ label: 'unnamed', keywords: ['unnamed', 'core'], x: 60, y: 60 });
    expect(saved[1]).toMatchObject({ keywords: ['汇聚', 'agg'], x: 60, y: 348 });
    expect(saved[2]).toMatchObject({ keywords: ['lab', 'test'], x: 60, y: 1500, width: 520, height: 220 });
  });
});

describe('layer of a device', () => {
  const counts = (neighbors: number, incoming = 0, outgoing = 0) => ({ neighbors, incoming, outgoing });
  it.each<[string, Partial<DeviceRecord>, ReturnType<typeof counts>, string]>([
    ['a keyword wins over links', { name: 'Core-SW1' }, counts(2), 'core'],
    ['firewall type goes to core whatever its links', { name: 'x', deviceType: '防火墙' }, counts(0), 'core'],
    ['switch with 6 neighbours', { name: 'sw', deviceType: 'Switch' }, counts(6), 'core'],
    ['switch with 4 out-edges', { name: 'sw', deviceType: 'Switch' }, counts(1, 0, 4), 'core'],
    ['switch with 3 neighbours', { name: 'sw', deviceType: 'Switch' }, counts(3), 'aggregation'],
    ['switch with 1 neighbour', { name: 'sw', deviceType: 'Switch' }, counts(1), 'access'],
    ['aggregation words on a switch', { name: 'x', deviceType: 'switch', metadata: { deviceGroup: 'dist' } }, counts(9), 'aggregation'],
    ['server without links or keywords', { name: 'srv', deviceType: 'Server' }, counts(0), 'endpoint'],
    ['endpoint keyword before link counts', { name: 'db01' }, counts(8), 'endpoint'],
    ['unknown device with an in-edge', { name: 'x' }, counts(1, 1, 0), 'access'],
    ['unknown device with nothing', { name: 'x' }, counts(0), 'endpoint'],
    ['"ap" matches inside a longer word', { name: 'x', model: 'laptop' }, counts(0), 'access'],
  ])('%s', (_name, fields, linkCounts, layer) => {
    expect(assignDeviceLayer(dev('d', fields), linkCounts, layers)).toBe(layer);
  });

  it('a named layer that the list lacks means the first layer', () => {
    const only = [{ ...layers[4], id: 'lab', keywords: [] }];
    expect(assignDeviceLayer(dev('d', { name: 'sw', deviceType: 'switch' }), counts(6), only)).toBe('lab');
  });
});

describe('placement', () => {
  const node = (id: string, fields: Partial<DeviceRecord> = {}, position?: { x: number; y: number }): TopologyNode => ({
    id,
    device: dev(id, fields),
    iconKind: 'other',
    connected: true,
    ...(position ? { position } : {}),
  });

  it('three cards a row in a 1180 box; a fourth starts a row 118 lower; pinned cards keep their places', () => {
    const nodes = ['a', 'b', 'c', 'd'].map((id) => node(id, { name: `core-${id}` }));
    nodes.push(node('e', { name: 'core-e' }, { x: 5, y: 6 }));
    const placed = layoutTopologyNodes({ nodes, edges: [] }, layers, { label, stored: { b: { x: 1, y: 2, pinned: true, updatedAt: '' } } });
    const at = Object.fromEntries(placed.map((card) => [card.id, [card.x, card.y]]));
    expect(at).toEqual({ a: [95, 122], b: [1, 2], c: [715, 122], d: [95, 240], e: [5, 6] });
  });

  it('a place on the canvas wins over the snapshot and the device record', () => {
    const placed = layoutTopologyNodes({ nodes: [node('a', {}, { x: 5, y: 6 })], edges: [] }, layers, {
      label,
      current: new Map([['a', { x: 10.6, y: 20.2 }]]),
      stored: { a: { x: 1, y: 2, pinned: true, updatedAt: '' } },
    });
    expect(placed[0]).toMatchObject({ x: 11, y: 20, pinned: true });
  });

  it('auto align re-grids the cards inside each box by row then x and leaves the rest', () => {
    const moved = alignInsideLayers(
      [
        { id: 'right', x: 700, y: 100 },
        { id: 'left', x: 100, y: 104 },
        { id: 'lower', x: 90, y: 180 },
        { id: 'outside', x: 2000, y: 100 },
      ],
      layers,
    );
    expect(moved).toEqual([
      { id: 'left', x: 95, y: 122 },
      { id: 'right', x: 405, y: 122 },
      { id: 'lower', x: 715, y: 122 },
    ]);
  });

  it('guides: values within 6 count, at most three, near-equal ones once', () => {
    const dragged = { x: 100, y: 100, width: 230, height: 92 };
    const guides = alignmentGuides(dragged, [
      { x: 104, y: 500, width: 230, height: 92 },
      { x: 104.5, y: 900, width: 230, height: 92 },
      { x: 600, y: 95, width: 230, height: 92 },
    ]);
    expect(guides.vertical).toEqual([104, 219, 334]);
    expect(guides.horizontal).toEqual([95, 141, 187]);
  });
});

describe('a layout nobody has saved yet', () => {
  // Sixty devices as an inventory first holds them: no positions, two links, types as the device page stores them.
  const inventory: DeviceRecord[] = [
    ...Array.from({ length: 4 }, (_, i) => dev(`rt${i}`, { name: `edge-rt-${i}`, deviceType: '路由器' })),
    ...Array.from({ length: 2 }, (_, i) => dev(`fw${i}`, { name: `fw-${i}`, deviceType: '防火墙' })),
    ...Array.from({ length: 6 }, (_, i) => dev(`agg${i}`, { name: `agg-sw-${i}`, deviceType: '交换机' })),
    ...Array.from({ length: 30 }, (_, i) => dev(`acc${i}`, { name: `floor${i}-sw`, deviceType: '交换机' })),
    ...Array.from({ length: 4 }, (_, i) => dev(`oob${i}`, { name: `oob-${i}`, deviceType: '交换机' })),
    ...Array.from({ length: 14 }, (_, i) => dev(`srv${i}`, { name: `srv-${i}`, assetKind: 'linux', deviceType: 'Linux 服务器' })),
  ];
  inventory[0]!.metadata = {
    linkRelations: [{ id: 'r1', type: 'downlink', localInterface: 'GE0/1', peerDeviceId: 'agg0', peerInterface: 'GE0/48', source: 'manual' }],
  };
  const graph = withEveryDevicePlaced(buildTopologyGraph(inventory));
  const rowWidth = 1500; // four grid columns
  const fitted = fitLayersToDevices(graph, layers, { rowWidth, label });
  const cards = layoutTopologyNodes(graph, fitted, { label });
  const boxOf = (id: string) => fitted.find((layer) => layer.id === id)!;

  it('every device is drawn in the layer its type gives, none waits in the pool', () => {
    expect(graph.unconnectedDevices).toEqual([]);
    expect(cards).toHaveLength(60);
    const layerOf = Object.fromEntries(cards.map((card) => [card.id, card.layerId]));
    expect([layerOf.rt3, layerOf.fw1, layerOf.agg5, layerOf.acc29, layerOf.oob0, layerOf.srv13]).toEqual([
      'core',
      'core',
      'aggregation',
      'access',
      'management',
      'endpoint',
    ]);
  });

  it('no two cards overlap and every card lies inside its layer box', () => {
    const overlaps = (a: { x: number; y: number }, b: { x: number; y: number }) =>
      a.x < b.x + geometry.cardWidth && b.x < a.x + geometry.cardWidth && a.y < b.y + geometry.cardHeight && b.y < a.y + geometry.cardHeight;
    for (const [index, card] of cards.entries()) {
      for (const other of cards.slice(index + 1)) expect(overlaps(card, other), `${card.id} and ${other.id}`).toBe(false);
      const box = boxOf(card.layerId);
      expect(card.x >= box.x! && card.x + geometry.cardWidth <= box.x! + box.width!, card.id).toBe(true);
      expect(card.y >= box.y! + geometry.labelBand && card.y + geometry.cardHeight <= box.y! + box.height!, card.id).toBe(true);
    }
  });

  it('the layers stay in their order top to bottom, apart by the gap', () => {
    fitted.slice(1).forEach((layer, index) => {
      const above = fitted[index]!;
      expect(layer.y! - (above.y! + above.height!)).toBeGreaterThanOrEqual(geometry.layerGap);
    });
    expect(fitted.map((layer) => layer.id)).toEqual(layers.map((layer) => layer.id));
  });

  it('a wide layer wraps into rows as wide as the canvas, and every box takes that width', () => {
    const access = cards.filter((card) => card.layerId === 'access');
    expect(new Set(access.map((card) => card.x)).size).toBe(4);
    expect(new Set(access.map((card) => card.y)).size).toBe(8);
    expect(access.slice(0, 5).map((card) => card.device.name)).toEqual(['floor0-sw', 'floor1-sw', 'floor2-sw', 'floor3-sw', 'floor4-sw']);
    expect(Math.max(...cards.map((card) => card.x + geometry.cardWidth))).toBeLessThanOrEqual(geometry.layerX + rowWidth);
    expect(new Set(fitted.map((layer) => layer.width))).toEqual(new Set([1310]));
  });

  it('a small network keeps the stored boxes; a box never shrinks', () => {
    const small = withEveryDevicePlaced(buildTopologyGraph(inventory.slice(0, 3)));
    expect(fitLayersToDevices(small, layers, { rowWidth, label })).toEqual(layers);
    const wide = layers.map((layer) => ({ ...layer, width: 3000, height: 900 }));
    expect(fitLayersToDevices(graph, wide, { rowWidth, label }).map((layer) => [layer.width, layer.height])).toEqual(wide.map(() => [3000, 900]));
  });
});

describe('layout storage', () => {
  const snapshot = (updatedAt: number, x: number) => ({
    layers: [{ id: 'core', label: 'C', x, y: 60, width: 1180, height: 220 }],
    devicePositions: { d: { x, y: 1 } },
    updatedAt,
  });

  it('first visit: built-in layers written to the file', async () => {
    const memory = new MemoryStore();
    const store = createLayoutStore({ backend: memory.backend(), label, now: () => 42 });
    const loaded = await store.loadLayout();
    expect(loaded.layers).toHaveLength(5);
    expect(loaded.saved).toBe(false);
    expect(memory.files.get('topology.json')).toMatchObject({ layersUpdatedAt: 42 });
    expect((memory.files.get('topology.json')?.layers as unknown[]).length).toBe(5);
  });

  it.each<[string, number | null, number | null, number]>([
    ['an equal local snapshot wins and goes back to the file', 10, 10, 1],
    ['a newer file snapshot wins', 10, 11, 2],
    ['only the file has one', null, 11, 2],
    ['only local storage has one', 10, null, 1],
  ])('snapshot precedence: %s', async (_name, localAt, fileAt, winner) => {
    const memory = new MemoryStore();
    if (localAt !== null) memory.local.set(localKeys.snapshot, JSON.stringify(snapshot(localAt, 1)));
    if (fileAt !== null) memory.files.set('topology.json', { layoutSnapshot: snapshot(fileAt, 2) });
    const loaded = await createLayoutStore({ backend: memory.backend(), label, now: () => 99 }).loadLayout();
    expect(loaded.positions.d.x).toBe(winner);
    expect(loaded.saved).toBe(true);
    expect(loaded.layers[0].x).toBe(winner);
    expect((memory.files.get('topology.json')?.layoutSnapshot as { devicePositions: { d: { x: number } } }).devicePositions.d.x).toBe(winner);
    expect(JSON.parse(memory.local.get(localKeys.snapshot)!).devicePositions.d.x).toBe(winner);
  });

  it.each<[string, number | string | null, number | null, string]>([
    ['local list not older than the file', 5, 5, 'local'],
    ['file list newer', 5, 6, 'file'],
    ['local time not a number counts as 0', 'x', 1, 'file'],
    ['no file list', 1, null, 'local'],
  ])('layer list precedence without a snapshot: %s', async (_name, localAt, fileAt, winner) => {
    const memory = new MemoryStore();
    memory.local.set(localKeys.layers, JSON.stringify([{ id: 'local', label: 'L' }]));
    if (localAt !== null) memory.local.set(localKeys.layersUpdatedAt, String(localAt));
    if (fileAt !== null) memory.files.set('topology.json', { layers: [{ id: 'file', label: 'F' }], layersUpdatedAt: fileAt });
    const loaded = await createLayoutStore({ backend: memory.backend(), label }).loadLayout();
    expect(loaded.layers.map((layer) => layer.id)).toEqual([winner]);
    expect((memory.files.get('topology.json')?.layers as TopologyLayer[])[0].id).toBe(winner);
    expect(JSON.parse(memory.local.get(localKeys.layers)!)[0].id).toBe(winner);
  });

  it('unreadable local entries count as absent; a failing file gives the built-in list', async () => {
    const memory = new MemoryStore();
    memory.local.set(localKeys.snapshot, '{bad');
    memory.local.set(localKeys.layers, '"text"');
    memory.failReads = true;
    const loaded = await createLayoutStore({ backend: memory.backend(), label }).loadLayout();
    expect(loaded.layers.map((layer) => layer.id)).toEqual(layers.map((layer) => layer.id));
  });

  it('outside the shell only local storage counts', async () => {
    const memory = new MemoryStore();
    memory.local.set(localKeys.snapshot, JSON.stringify(snapshot(3, 7)));
    const loaded = await createLayoutStore({ backend: memory.backend(false), label }).loadLayout();
    expect(loaded.positions.d).toMatchObject({ x: 7, pinned: true });
    expect(memory.files.size).toBe(0);
  });
});

describe('device picture', () => {
  it.each<[string, Partial<DeviceRecord>, string, string]>([
    ['Sangfor AC model', { name: 'AC-1000', vendor: 'Sangfor', model: 'AC 1000' }, 'sangfor-ac', 'sangforAc'],
    ['Sangfor WAF before security', { vendor: '深信服', model: 'WAF-2000' }, 'sangfor-waf', 'sangforWaf'],
    ['generic wireless controller', { name: 'wlc-01' }, 'sundray-wireless', 'wireless'],
    ['Ruijie router', { vendor: 'Ruijie', deviceType: 'router' }, 'ruijie-router', 'ruijieRouter'],
    ['Ruijie without other hints', { model: 'RG-S5750' }, 'ruijie-switch', 'ruijieSwitch'],
    ['a firewall without a vendor', { deviceType: 'firewall' }, 'sangfor-firewall', 'firewall'],
    ['a Linux host', { assetKind: 'linux', osType: 'linux' }, 'sangfor-linux', 'linuxServer'],
    ['a server word on a switch is no server', { name: 'core switch for servers' }, 'ruijie-switch', 'switch'],
    ['the internet edge', { name: 'ISP uplink' }, 'sangfor-cloud', 'cloud'],
    ['no hints', { name: 'box' }, 'sangfor-switch', 'networkDevice'],
    // "-AC" after a model number is the power supply: a Huawei switch, not a wireless controller.
    ['a switch with an AC supply', { name: 'S5720-28X-SI-AC', vendor: '华为', model: 'S5720-28X-SI-AC' }, 'ruijie-switch', 'switch'],
    [
      'a model of another vendor with a DC supply: unknown, no controller',
      { name: 'CE6850-48S4Q-EI-DC', vendor: '其他', model: 'CE6850-48S4Q-EI-DC' },
      'sangfor-switch',
      'networkDevice',
    ],
    ['a firewall the model names, no type stored', { vendor: '华为', model: 'USG6330' }, 'sangfor-firewall', 'firewall'],
  ])('%s', (_name, fields, picture, alt) => {
    const device = dev('d', { name: '', ...fields });
    expect(deviceImage(device, deviceIconKind(device))).toEqual({ picture, altKey: alt });
  });
});

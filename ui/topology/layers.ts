import type { DeviceRecord } from '../devices/deviceStore';
import { deviceTypeOf } from '../devices/deviceType';
import { parseBoundedJson } from '../shell/boundedJson';
import { storedValueLabel } from '../shell/storedTexts';
import type { StoreBackend, StoreFile } from '../shell/settings/recordStore';
import type { TopologyGraph } from './topologyGraph';
import { plainOrder } from './topologyGraph';

// Layers of the topology canvas, the saved layout and where each device card goes.

export type LayerTone = 'core' | 'aggregation' | 'access' | 'management' | 'server' | 'production' | 'default';
export const layerTones: LayerTone[] = ['core', 'aggregation', 'access', 'management', 'server', 'production', 'default'];

export interface TopologyLayer {
  id: string;
  label: string;
  tone: string;
  keywords: string[];
  x?: number;
  y?: number;
  width?: number;
  height?: number;
  builtIn: boolean;
}

export interface PositionRecord {
  x: number;
  y: number;
  pinned: boolean;
  updatedAt: string;
}

export interface LayoutSnapshot {
  layers: TopologyLayer[];
  devicePositions: Record<string, PositionRecord>;
  updatedAt: number;
}

export const geometry = {
  cardWidth: 230,
  cardHeight: 92,
  labelBand: 34,
  cellWidth: 310,
  cellHeight: 118,
  gridLeft: 35,
  gridTop: 62,
  layerX: 60,
  layerWidth: 1180,
  layerHeight: 220,
  layerGap: 68,
  firstLayerY: 60,
  minWidth: 260,
  minHeight: 120,
  alignTolerance: 6,
} as const;

export const topologyStoreFile = 'topology.json';
export const localKeys = {
  layers: 'kalvenor.topology.layers',
  layersUpdatedAt: 'kalvenor.topology.layers.updatedAt',
  snapshot: 'kalvenor.topology.layoutSnapshot',
} as const;

export type Label = (key: string) => string;

const builtInSpecs: Array<{ id: string; tone: LayerTone; keywords: string[] }> = [
  { id: 'core', tone: 'core', keywords: ['internet', '出口', 'border', 'edge', '核心', 'core', 'mdf', '防火墙', 'firewall', 'router', '路由'] },
  { id: 'aggregation', tone: 'aggregation', keywords: ['aggregation', 'distribution', '汇聚', 'agg', 'dist'] },
  { id: 'access', tone: 'access', keywords: ['access', '接入', 'ap', '无线', 'wireless', 'poe'] },
  { id: 'management', tone: 'management', keywords: ['管理', 'management', 'mgmt', 'oob', '带外', '网管'] },
  { id: 'endpoint', tone: 'server', keywords: ['server', '服务器', 'compute', 'storage', 'db', 'database', '数据库', 'web', '应用', '终端', 'client', 'pc'] },
];
const builtInIds = new Set(builtInSpecs.map((spec) => spec.id));

/** The five built-in layers, stacked from y 60, labelled in the language of `label`. */
export function builtInLayers(label: Label): TopologyLayer[] {
  return fillLayerGeometry(
    builtInSpecs.map((spec) => ({
      id: spec.id,
      label: label(`topology.layers.builtIn.${spec.id}`),
      tone: spec.tone,
      keywords: [...spec.keywords],
      builtIn: true,
    })),
  );
}

const finite = (value: unknown): value is number => typeof value === 'number' && Number.isFinite(value);
const hasBox = (layer: TopologyLayer) => finite(layer.x) && finite(layer.y) && finite(layer.width) && finite(layer.height);

/**
 * A layer's name as the page shows it: a built-in layer's name (stored in the language it was made in) or id in
 * the interface language; a name of the user's own as stored.
 */
export function layerLabel(layer: Pick<TopologyLayer, 'label'>): string {
  return storedValueLabel('topology.layers.builtIn', layer.label);
}

/** Fills missing x, y, width and height: from the previous layer of the same id, else stacked below the rest. */
export function fillLayerGeometry(layers: TopologyLayer[], previous: TopologyLayer[] = []): TopologyLayer[] {
  const bottoms = [...layers, ...previous].filter(hasBox).map((layer) => layer.y! + layer.height!);
  let nextY = bottoms.length > 0 ? Math.max(...bottoms) + geometry.layerGap : geometry.firstLayerY;
  const before = new Map(previous.map((layer) => [layer.id, layer]));
  return layers.map((layer) => {
    const old = before.get(layer.id);
    const pick = (field: 'x' | 'y' | 'width' | 'height', fallback: number) =>
      finite(layer[field]) ? layer[field]! : finite(old?.[field]) ? old![field]! : fallback;
    const filled = {
      ...layer,
      x: pick('x', geometry.layerX),
      y: pick('y', nextY),
      width: pick('width', geometry.layerWidth),
      height: pick('height', geometry.layerHeight),
    };
    nextY = Math.max(nextY, filled.y + filled.height + geometry.layerGap);
    return filled;
  });
}

const isObject = (value: unknown): value is Record<string, unknown> => typeof value === 'object' && value !== null && !Array.isArray(value);

/** A stored layer list made usable: bad entries get defaults, a list that is not one gives the built-in list. */
export function normalizeLayers(value: unknown, label: Label, now: number = Date.now()): TopologyLayer[] {
  if (!Array.isArray(value) || value.length === 0) return builtInLayers(label);
  const layers = value.map((entry): TopologyLayer => {
    const item = isObject(entry) ? entry : {};
    const id = typeof item.id === 'string' ? item.id : `layer-${now}`;
    const layer: TopologyLayer = {
      id,
      label: typeof item.label === 'string' ? item.label : label('topology.layers.unnamed'),
      tone: typeof item.tone === 'string' ? item.tone : 'default',
      keywords: Array.isArray(item.keywords) ? item.keywords.filter((word): word is string => typeof word === 'string') : [],
      builtIn: builtInIds.has(id),
    };
    if (finite(item.x)) layer.x = Math.round(item.x);
    if (finite(item.y)) layer.y = Math.round(item.y);
    if (finite(item.width) && item.width >= geometry.minWidth) layer.width = Math.round(item.width);
    if (finite(item.height) && item.height >= geometry.minHeight) layer.height = Math.round(item.height);
    return layer;
  });
  return fillLayerGeometry(layers);
}

/** Stored positions with finite coordinates, whole-numbered; pinned unless said otherwise. */
export function normalizePositions(value: unknown, nowIso: string): Record<string, PositionRecord> {
  const positions: Record<string, PositionRecord> = {};
  if (!isObject(value)) return positions;
  for (const [id, entry] of Object.entries(value)) {
    if (!isObject(entry) || !finite(entry.x) || !finite(entry.y)) continue;
    positions[id] = {
      x: Math.round(entry.x),
      y: Math.round(entry.y),
      pinned: typeof entry.pinned === 'boolean' ? entry.pinned : true,
      updatedAt: typeof entry.updatedAt === 'string' ? entry.updatedAt : nowIso,
    };
  }
  return positions;
}

export function normalizeSnapshot(value: unknown, label: Label, now: number): LayoutSnapshot | null {
  if (!isObject(value)) return null;
  return {
    layers: normalizeLayers(value.layers, label, now),
    devicePositions: normalizePositions(value.devicePositions, new Date(now).toISOString()),
    updatedAt: finite(value.updatedAt) ? value.updatedAt : 0,
  };
}

/** Splits typed keywords at commas (either width), "、" and line breaks; trimmed, lower-cased, no empty words. */
export function splitKeywords(text: string): string[] {
  return text
    .split(/[,，、\r\n]+/)
    .map((word) => word.trim().toLowerCase())
    .filter((word) => word !== '');
}

/**
 * The settings dialog's list made ready to store: labels trimmed, keywords led by the label's own words,
 * boxes kept from the list before the change, new layers stacked below.
 */
export function prepareEditedLayers(edited: TopologyLayer[], before: TopologyLayer[], label: Label): TopologyLayer[] {
  const old = new Map(before.map((layer) => [layer.id, layer]));
  const layers = edited.map((layer) => {
    const name = layer.label.trim() || label('topology.layers.unnamed');
    const own = name
      .replace(/[层区域\s/]/g, '')
      .trim()
      .toLowerCase();
    const keywords = [...new Set([own, ...splitKeywords(layer.keywords.join(','))].filter((word) => word !== ''))];
    const next: TopologyLayer = { id: layer.id, label: name, tone: layer.tone, keywords, builtIn: builtInIds.has(layer.id) };
    if (finite(layer.x)) next.x = Math.round(layer.x);
    if (finite(layer.y)) next.y = Math.round(layer.y);
    if (finite(layer.width) && layer.width >= geometry.minWidth) next.width = layer.width;
    if (finite(layer.height) && layer.height >= geometry.minHeight) next.height = layer.height;
    const previous = old.get(layer.id);
    if (previous && hasBox(previous)) {
      next.x = previous.x;
      next.y = previous.y;
      next.width = previous.width;
      next.height = previous.height;
    }
    return next;
  });
  return fillLayerGeometry(layers, before);
}

export function newCustomLayer(label: Label, ms: number = Date.now()): TopologyLayer {
  return {
    id: `custom-${ms}`,
    label: label('topology.layers.custom'),
    tone: 'default',
    keywords: ['自定义', 'custom'],
    width: 520,
    height: 220,
    builtIn: false,
  };
}

// ---- storage -------------------------------------------------------------------------------------------

function readLocalJson(backend: StoreBackend, key: string): unknown {
  const text = backend.local()?.getItem(key);
  if (!text) return undefined;
  try {
    return parseBoundedJson(text);
  } catch {
    return undefined;
  }
}

function writeLocal(backend: StoreBackend, key: string, value: string): void {
  try {
    backend.local()?.setItem(key, value);
  } catch (error) {
    console.error('拓扑本地存储写入失败:', error);
  }
}

export interface LayoutStoreDeps {
  backend: StoreBackend;
  label: Label;
  now?: () => number;
}

export interface LoadedLayout {
  layers: TopologyLayer[];
  positions: Record<string, PositionRecord>;
  /** A layout was saved before (a snapshot exists); without one the page lays every device out itself. */
  saved: boolean;
}

/** The layout of "topology.json" with its local-storage mirror; the file is opened once and reused. */
export function createLayoutStore(deps: LayoutStoreDeps) {
  const now = () => (deps.now ? deps.now() : Date.now());
  let fileHandle: Promise<StoreFile> | null = null;

  function storeFile(): Promise<StoreFile> | null {
    if (fileHandle) return fileHandle;
    const opening = deps.backend.openFile(topologyStoreFile);
    if (!opening) return null;
    fileHandle = opening.catch((error) => {
      fileHandle = null;
      throw error;
    });
    return fileHandle;
  }

  async function writeFile(entries: Array<[string, unknown]>): Promise<void> {
    const opening = storeFile();
    if (!opening) return;
    const file = await opening;
    for (const [key, value] of entries) await file.set(key, value);
    await file.save();
  }

  function localLayers(): { layers: TopologyLayer[] | null; updatedAt: number } {
    const raw = readLocalJson(deps.backend, localKeys.layers);
    const stamp = Number(deps.backend.local()?.getItem(localKeys.layersUpdatedAt) ?? '');
    const usable = Array.isArray(raw) && raw.length > 0;
    return { layers: usable ? normalizeLayers(raw, deps.label, now()) : null, updatedAt: Number.isFinite(stamp) ? stamp : 0 };
  }

  /** What the page shows before the load completes. */
  function initialLayers(): TopologyLayer[] {
    return localLayers().layers ?? builtInLayers(deps.label);
  }

  function mirrorLayers(layers: TopologyLayer[], stamp: number): void {
    writeLocal(deps.backend, localKeys.layers, JSON.stringify(layers));
    writeLocal(deps.backend, localKeys.layersUpdatedAt, String(stamp));
  }

  async function loadLayoutFromStorage(): Promise<LoadedLayout> {
    const ms = now();
    const opening = storeFile();
    const file = opening ? await opening : null;
    const local = normalizeSnapshot(readLocalJson(deps.backend, localKeys.snapshot), deps.label, ms);
    const stored = file ? normalizeSnapshot(await file.get('layoutSnapshot'), deps.label, ms) : null;
    if (local && (!stored || local.updatedAt >= stored.updatedAt)) {
      if (file)
        await writeFile([
          ['layoutSnapshot', local],
          ['layers', local.layers],
          ['layersUpdatedAt', local.updatedAt],
        ]);
      return { layers: local.layers, positions: local.devicePositions, saved: true };
    }
    if (stored) {
      writeLocal(deps.backend, localKeys.snapshot, JSON.stringify(stored));
      mirrorLayers(stored.layers, stored.updatedAt);
      return { layers: stored.layers, positions: stored.devicePositions, saved: true };
    }
    const localList = localLayers();
    const fileList = file ? await file.get('layers') : undefined;
    const fileHas = Array.isArray(fileList) && fileList.length > 0;
    const fileStampRaw = file ? Number(await file.get('layersUpdatedAt')) : 0;
    const fileStamp = Number.isFinite(fileStampRaw) ? fileStampRaw : 0;
    if (localList.layers && (!fileHas || localList.updatedAt >= fileStamp)) {
      if (file)
        await writeFile([
          ['layers', localList.layers],
          ['layersUpdatedAt', localList.updatedAt],
        ]);
      return { layers: localList.layers, positions: {}, saved: false };
    }
    if (fileHas) {
      const layers = normalizeLayers(fileList, deps.label, ms);
      mirrorLayers(layers, fileStamp || ms);
      return { layers, positions: {}, saved: false };
    }
    const layers = builtInLayers(deps.label);
    if (file)
      await writeFile([
        ['layers', layers],
        ['layersUpdatedAt', ms],
      ]);
    else mirrorLayers(layers, ms);
    return { layers, positions: {}, saved: false };
  }

  /** The layout the page starts with; any failure gives the built-in layers. */
  async function loadLayout(): Promise<LoadedLayout> {
    try {
      return await loadLayoutFromStorage();
    } catch (error) {
      console.error('加载拓扑分层失败:', error);
      return { layers: builtInLayers(deps.label), positions: {}, saved: false };
    }
  }

  /** Stores a layer list now; the file write is not awaited. */
  function saveLayers(layers: TopologyLayer[]): void {
    const stamp = now();
    mirrorLayers(layers, stamp);
    writeFile([
      ['layers', layers],
      ['layersUpdatedAt', stamp],
    ]).catch((error) => console.error('保存拓扑分层失败:', error));
  }

  /** Writes a snapshot to local storage, then to the file; the file's failure is the caller's. */
  async function saveSnapshot(snapshot: LayoutSnapshot): Promise<void> {
    writeLocal(deps.backend, localKeys.snapshot, JSON.stringify(snapshot));
    mirrorLayers(snapshot.layers, snapshot.updatedAt);
    await writeFile([
      ['layoutSnapshot', snapshot],
      ['layers', snapshot.layers],
      ['layersUpdatedAt', snapshot.updatedAt],
    ]);
  }

  return { initialLayers, loadLayout, saveLayers, saveSnapshot };
}

export type LayoutStore = ReturnType<typeof createLayoutStore>;

// ---- placement -----------------------------------------------------------------------------------------

const switchWords = ['switch', '交换', '核心', '汇聚', '接入', 'core', 'aggregation', 'distribution', 'access', 'leaf', 'spine'];
const includesAny = (text: string, words: readonly string[]) => words.some((word) => text.includes(word));
const str = (value: unknown) => (typeof value === 'string' ? value : '');

function layerText(device: DeviceRecord): string {
  const metadata = device.metadata ?? {};
  return [
    device.name,
    device.vendor,
    device.model,
    deviceTypeOf(device),
    device.assetKind,
    device.osType,
    metadata.netboxRole,
    metadata.netboxRoleSlug,
    metadata.deviceGroup,
  ]
    .map(str)
    .join(' ')
    .toLowerCase();
}

export interface LinkCounts {
  neighbors: number;
  incoming: number;
  outgoing: number;
}

/** The layer a device belongs in: a layer keyword first, then switch words, then how many links it has. */
export function assignDeviceLayer(device: DeviceRecord, counts: LinkCounts, layers: TopologyLayer[]): string {
  const text = layerText(device);
  const named = (id: string) => (layers.some((layer) => layer.id === id) ? id : (layers[0]?.id ?? id));
  for (const layer of layers) {
    if (layer.id === 'endpoint') continue;
    if (layer.keywords.some((word) => word.trim() !== '' && text.includes(word.trim().toLowerCase()))) return layer.id;
  }
  const { neighbors, incoming, outgoing } = counts;
  const byLinks = () => (neighbors >= 6 || outgoing >= 4 ? named('core') : neighbors >= 3 || outgoing >= 2 ? named('aggregation') : null);
  if (includesAny(text, switchWords)) {
    if (includesAny(text, ['aggregation', 'distribution', '汇聚', 'agg', 'dist'])) return named('aggregation');
    if (includesAny(text, ['access', '接入', 'ap', '无线', 'wireless', 'poe'])) return named('access');
    return byLinks() ?? named('access');
  }
  const endpoint = layers.find((layer) => layer.id === 'endpoint') ?? layers[layers.length - 1];
  if (!endpoint) return 'endpoint';
  if (endpoint.keywords.some((word) => word.trim() !== '' && text.includes(word.trim().toLowerCase()))) return endpoint.id;
  return byLinks() ?? (incoming > 0 || neighbors > 0 ? named('access') : endpoint.id);
}

/** The zone a card is ordered by inside its layer. */
export function groupLabel(device: DeviceRecord, label: Label): string {
  const metadata = device.metadata ?? {};
  if (str(metadata.deviceGroup)) return str(metadata.deviceGroup);
  const text = [device.name, device.deviceType, metadata.netboxRole, metadata.netboxRoleSlug, metadata.deviceGroup].map(str).join(' ').toLowerCase();
  if (includesAny(text, ['server', '服务器', 'compute', 'storage', 'db', '数据库'])) return label('topology.zones.server');
  if (includesAny(text, ['prod', '生产', 'ot', '车间', '厂区'])) return label('topology.zones.production');
  return label('topology.zones.access');
}

export function layerColumns(layer: TopologyLayer): number {
  return Math.max(1, Math.floor(((layer.width ?? geometry.layerWidth) - 70) / geometry.cellWidth));
}

export function gridPosition(layer: TopologyLayer, index: number): { x: number; y: number } {
  const columns = layerColumns(layer);
  return {
    x: (layer.x ?? geometry.layerX) + geometry.gridLeft + (index % columns) * geometry.cellWidth,
    y: (layer.y ?? geometry.firstLayerY) + geometry.gridTop + Math.floor(index / columns) * geometry.cellHeight,
  };
}

export interface PlacedDevice {
  id: string;
  device: DeviceRecord;
  layerId: string;
  x: number;
  y: number;
  pinned: boolean;
}

// Numbers inside names count as numbers: floor-sw-2 comes before floor-sw-10.
const collator = new Intl.Collator(undefined, { numeric: true });

interface LayerMember {
  node: TopologyGraph['nodes'][number];
  neighbors: number;
  group: string;
}

/** Each node in its layer (`assignDeviceLayer`), in the order the layer's grid takes them. */
function layerMembers(graph: Pick<TopologyGraph, 'nodes' | 'edges'>, layers: TopologyLayer[], label: Label): Map<string, LayerMember[]> {
  const ids = new Set(graph.nodes.map((node) => node.id));
  const counts = new Map<string, { peers: Set<string>; incoming: number; outgoing: number }>();
  const countOf = (id: string) => {
    let entry = counts.get(id);
    if (!entry) counts.set(id, (entry = { peers: new Set(), incoming: 0, outgoing: 0 }));
    return entry;
  };
  for (const edge of graph.edges) {
    if (!ids.has(edge.source) || !ids.has(edge.target)) continue;
    const source = countOf(edge.source);
    const target = countOf(edge.target);
    source.peers.add(edge.target);
    target.peers.add(edge.source);
    source.outgoing += 1;
    target.incoming += 1;
  }
  const byLayer = new Map<string, LayerMember[]>();
  for (const node of graph.nodes) {
    const entry = counts.get(node.id);
    const linkCounts = { neighbors: entry?.peers.size ?? 0, incoming: entry?.incoming ?? 0, outgoing: entry?.outgoing ?? 0 };
    const layerId = assignDeviceLayer(node.device, linkCounts, layers);
    let list = byLayer.get(layerId);
    if (!list) byLayer.set(layerId, (list = []));
    list.push({ node, neighbors: linkCounts.neighbors, group: groupLabel(node.device, label) });
  }
  for (const list of byLayer.values()) {
    list.sort(
      (a, b) =>
        collator.compare(a.group, b.group) ||
        b.neighbors - a.neighbors ||
        collator.compare(str(a.node.device.name), str(b.node.device.name)) ||
        plainOrder(a.node.id, b.node.id),
    );
  }
  return byLayer;
}

/**
 * Where every graph node's card goes: its place on the canvas, the snapshot's, its stored position, else the
 * next cell of its layer's grid (pinned cards still take their cell in the order).
 */
export function layoutTopologyNodes(
  graph: Pick<TopologyGraph, 'nodes' | 'edges'>,
  layers: TopologyLayer[],
  options: { current?: Map<string, { x: number; y: number }>; stored?: Record<string, PositionRecord>; label: Label },
): PlacedDevice[] {
  const placed: PlacedDevice[] = [];
  const fallbackLayer = layers[0];
  for (const [layerId, list] of layerMembers(graph, layers, options.label)) {
    const layer = layers.find((entry) => entry.id === layerId) ?? fallbackLayer;
    list.forEach(({ node }, index) => {
      const current = options.current?.get(node.id);
      const kept = current
        ? { x: Math.round(current.x), y: Math.round(current.y) }
        : (options.stored?.[node.id] ?? (node.position && Number.isFinite(node.position.x) && Number.isFinite(node.position.y) ? node.position : null));
      const cell = layer ? gridPosition(layer, index) : { x: geometry.layerX, y: geometry.firstLayerY };
      placed.push({ id: node.id, device: node.device, layerId, x: kept ? kept.x : cell.x, y: kept ? kept.y : cell.y, pinned: Boolean(kept) });
    });
  }
  return placed;
}

/**
 * The layer boxes of a layout nobody has saved yet, sized for the devices they get: a layer takes as many grid
 * columns as fit in `rowWidth` (the canvas width at a readable zoom) and wraps the rest into rows; every box
 * grows to the width the fullest layer needs and to its own rows, and the boxes stack in list order without
 * overlapping. Boxes only grow: a stored box that already holds its devices keeps its size.
 */
export function fitLayersToDevices(
  graph: Pick<TopologyGraph, 'nodes' | 'edges'>,
  layers: TopologyLayer[],
  options: { rowWidth: number; label: Label },
): TopologyLayer[] {
  const members = layerMembers(graph, layers, options.label);
  const countOf = (layer: TopologyLayer, index: number) =>
    (members.get(layer.id)?.length ?? 0) +
    // Devices whose layer is missing from the list go to the first layer, as placement puts them.
    (index === 0 ? [...members].filter(([id]) => !layers.some((entry) => entry.id === id)).reduce((sum, [, list]) => sum + list.length, 0) : 0);
  const fitColumns = Math.max(1, Math.floor((options.rowWidth - 70) / geometry.cellWidth));
  const widthFor = (columns: number) => 70 + columns * geometry.cellWidth;
  const commonWidth = Math.max(0, ...layers.map((layer, index) => widthFor(Math.max(1, Math.min(countOf(layer, index), fitColumns)))));
  let bottom = -Infinity;
  return layers.map((layer, index) => {
    const width = Math.max(layer.width ?? geometry.layerWidth, commonWidth);
    const columns = Math.max(1, Math.floor((width - 70) / geometry.cellWidth));
    const rows = Math.ceil(countOf(layer, index) / columns);
    const height = Math.max(layer.height ?? geometry.layerHeight, geometry.gridTop + rows * geometry.cellHeight);
    const y = Math.max(layer.y ?? geometry.firstLayerY, bottom + geometry.layerGap);
    bottom = y + height;
    return { ...layer, x: layer.x ?? geometry.layerX, y, width, height };
  });
}

/** Auto Align: the cards whose centre lies in a box, re-gridded in row then x order. Answers the moved ones. */
export function alignInsideLayers(cards: Array<{ id: string; x: number; y: number }>, layers: TopologyLayer[]): Array<{ id: string; x: number; y: number }> {
  const moved: Array<{ id: string; x: number; y: number }> = [];
  const taken = new Set<string>();
  for (const layer of layers) {
    const x = layer.x ?? geometry.layerX;
    const y = layer.y ?? geometry.firstLayerY;
    const width = layer.width ?? geometry.layerWidth;
    const height = layer.height ?? geometry.layerHeight;
    const inside = cards.filter((card) => {
      if (taken.has(card.id)) return false;
      const cx = card.x + geometry.cardWidth / 2;
      const cy = card.y + geometry.cardHeight / 2;
      return cx >= x && cx <= x + width && cy >= y && cy <= y + height;
    });
    inside.sort((a, b) => Math.round(a.y / 24) - Math.round(b.y / 24) || a.x - b.x);
    inside.forEach((card, index) => {
      taken.add(card.id);
      moved.push({ id: card.id, ...gridPosition(layer, index) });
    });
  }
  return moved;
}

/** Alignment guides of a dragged box against every other box (at most three each way). */
export function alignmentGuides(
  dragged: { x: number; y: number; width: number; height: number },
  others: Array<{ x: number; y: number; width: number; height: number }>,
): { vertical: number[]; horizontal: number[] } {
  const within = (values: number[], targets: number[]) => {
    const found: number[] = [];
    for (const value of values) {
      if (!targets.some((target) => Math.abs(target - value) <= geometry.alignTolerance)) continue;
      if (found.some((seen) => Math.abs(seen - value) < 1)) continue;
      found.push(value);
      if (found.length === 3) break;
    }
    return found;
  };
  const xs = (box: typeof dragged) => [box.x, box.x + box.width / 2, box.x + box.width];
  const ys = (box: typeof dragged) => [box.y, box.y + box.height / 2, box.y + box.height];
  return {
    vertical: within(others.flatMap(xs), xs(dragged)),
    horizontal: within(others.flatMap(ys), ys(dragged)),
  };
}

/** Drag data type of a device dragged from the unconnected pool onto the canvas. */
export const poolDragType = 'application/topology-device-id';

/** The unconnected devices whose name, address, vendor and type contain the trimmed search. */
export function filterUnconnected(devices: DeviceRecord[], search: string): DeviceRecord[] {
  const wanted = search.trim().toLowerCase();
  if (!wanted) return devices;
  return devices.filter((device) => [device.name, device.ip, device.vendor, device.deviceType].map(str).join(' ').toLowerCase().includes(wanted));
}

import type { DeviceRecord } from '../devices/deviceStore';
import { plainOrder } from './topologyGraph';

// Which interface names of a device the link dialogs offer, from its newest collection results, else its
// stored configuration versions. Names are ports, aggregates or logical interfaces by their prefix.

export type InterfaceSource = 'collection' | 'config' | 'none';

const portPrefixes = [
  'eth-trunk', 'bridge-aggregation', 'route-aggregation', 'port-channel', 'bundle-ether', 'ge-', 'xe-', 'et-',
  'gigabitethernet', 'xgigabitethernet', 'ten-gigabitethernet', 'twenty-fivegige', 'twentyfivegige', 'fortygige',
  'fiftygige', 'hundredgige', 'twohundredgige', 'fourhundredgige', 'tengigabitethernet', 'ethernet', 'fastethernet',
  'ge', 'xge', 'gi', 'te', 'fa', 'eth', 'bagg', 'ragg',
];
// Short forms that only count with a number behind them: Et1, Fo1/1, Hu0/0/0/1, Twe1/0/1, Po1, BE1.10, Huawei's
// 10GE1/0/1 and 400GE1/0/1, ae0.
const numberedPortForms = /^(?:et|fo|hu|twe|tw|po|be|ae|\d+ge)\d/i;
const aggregatePrefixes = [
  'eth-trunk', 'bridge-aggregation', 'route-aggregation', 'port-channel', 'bundle-ether', 'aggregate-ethernet', 'bagg',
  'ragg',
];
const numberedAggregateForms = /^(?:ae|po|be)\d/i;
// Logical names, and the short forms of VLAN, loopback, tunnel and management interfaces (Vl10, Lo0, Tu1, Ma1).
const logicalPrefixes = ['vlanif', 'vlan-interface', 'vlan', 'loopback', 'tunnel', 'null', 'meth', 'management', 'mgmt', 'irb', 'lo'];
const numberedLogicalForms = /^(?:vl|tu|ma|nve)\d/i;

const startsWithAny = (name: string, prefixes: string[]) => {
  const lower = name.toLowerCase();
  return prefixes.some((prefix) => lower.startsWith(prefix));
};

/** The name without a leading word "interface". */
export function normalizeInterfaceName(name: string): string {
  return (typeof name === 'string' ? name : '').trim().replace(/^interface\s+/i, '').trim();
}

export function isAggregateInterface(name: string): boolean {
  const text = normalizeInterfaceName(name);
  if (!text || /\s/.test(text)) return false;
  return startsWithAny(text, aggregatePrefixes) || numberedAggregateForms.test(text);
}

function isPortName(name: string): boolean {
  return !/\s/.test(name) && (startsWithAny(name, portPrefixes) || numberedPortForms.test(name));
}

export function isLogicalInterface(name: string): boolean {
  const text = normalizeInterfaceName(name);
  return startsWithAny(text, logicalPrefixes) || numberedLogicalForms.test(text);
}

export function isSelectableInterface(name: string): boolean {
  const text = normalizeInterfaceName(name);
  if (!text || /\s/.test(text) || isLogicalInterface(text)) return false;
  return isPortName(text);
}

const unique = (names: string[]) => [...new Set(names)];

/** Selectable names of the configuration's interface lines, in order of first appearance. */
export function interfacesFromConfig(config: string): string[] {
  if (typeof config !== 'string' || !config.trim()) return [];
  const names: string[] = [];
  for (const raw of config.split(/\r\n|\r|\n/)) {
    const match = /^interface\s+(.+)$/i.exec(raw.trim());
    if (!match) continue;
    const name = normalizeInterfaceName(match[1]);
    if (isSelectableInterface(name)) names.push(name);
  }
  return unique(names);
}

const memberReferences: Array<[RegExp, (n: string) => string]> = [
  [/\beth-trunk\s+(\d+)\b/gi, (n) => `Eth-Trunk${n}`],
  [/\bchannel-group\s+(\d+)\s+mode\b/gi, (n) => `Port-channel${n}`],
  [/\bport\s+link-aggregation\s+group\s+(\d+)\b/gi, (n) => `Bridge-Aggregation${n}`],
  [/\bbundle\s+id\s+(\d+)\b/gi, (n) => `Bundle-Ether${n}`],
  [/\b802\.3ad\s+ae(\d+)\b/gi, (n) => `ae${n}`],
];

/** Aggregates the configuration declares, then those its member ports reference. */
export function aggregateGroupsFromConfig(config: string): string[] {
  if (typeof config !== 'string' || !config.trim()) return [];
  const groups = interfacesFromConfig(config).filter(isAggregateInterface);
  for (const [pattern, group] of memberReferences) {
    for (const match of config.matchAll(pattern)) groups.push(group(match[1]));
  }
  return unique(groups);
}

interface ResultData {
  interfaces?: unknown;
  configText?: unknown;
}

/** The collection results of a device that hold data of their own, newest first. */
function collectionResults(device: DeviceRecord): ResultData[] {
  const history = Array.isArray(device.collectionHistory) ? device.collectionHistory : [];
  const time = (entry: Record<string, unknown>) => Date.parse(String(entry.timestamp ?? '')) || 0;
  return history
    .filter((entry) => typeof entry === 'object' && entry !== null)
    .map((entry, order) => ({ entry: entry as Record<string, unknown>, order }))
    .sort((a, b) => time(b.entry) - time(a.entry) || a.order - b.order)
    .map(({ entry }) => entry.data as { data?: unknown } | undefined)
    .filter((result): result is { data: ResultData } => typeof result?.data === 'object' && result.data !== null)
    .map((result) => result.data);
}

function interfaceNames(data: ResultData): string[] {
  if (!Array.isArray(data.interfaces)) return [];
  return data.interfaces
    .map((row) => (typeof row === 'object' && row !== null ? (row as { interface?: unknown }).interface : undefined))
    .filter((name): name is string => typeof name === 'string')
    .map(normalizeInterfaceName);
}

const configText = (value: unknown) => (typeof value === 'string' ? value : '');

function firstFound(
  device: DeviceRecord,
  fromResult: (data: ResultData) => string[],
  fromConfig: (config: string) => string[],
): { names: string[]; source: InterfaceSource } {
  const done = (names: string[], source: InterfaceSource) => ({ names: unique(names).sort(plainOrder), source });
  for (const data of collectionResults(device)) {
    const names = fromResult(data);
    if (names.length > 0) return done(names, 'collection');
  }
  for (const version of Array.isArray(device.configVersions) ? device.configVersions : []) {
    const names = fromConfig(configText(version?.config));
    if (names.length > 0) return done(names, 'config');
  }
  return { names: [], source: 'none' };
}

export function deviceInterfaceOptions(device: DeviceRecord): { interfaces: string[]; source: InterfaceSource } {
  const { names, source } = firstFound(
    device,
    (data) => [...interfaceNames(data).filter(isSelectableInterface), ...interfacesFromConfig(configText(data.configText))],
    interfacesFromConfig,
  );
  return { interfaces: names, source };
}

export function deviceAggregateGroups(device: DeviceRecord): { groups: string[]; source: InterfaceSource } {
  const { names, source } = firstFound(
    device,
    (data) => [...interfaceNames(data).filter(isAggregateInterface), ...aggregateGroupsFromConfig(configText(data.configText))],
    aggregateGroupsFromConfig,
  );
  return { groups: names, source };
}

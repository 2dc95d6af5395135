import type { DeviceRecord } from '../devices/deviceStore';
import { interfaceRole } from '../shell/interfaceNames';
import { plainOrder } from './topologyGraph';

// Which interface names of a device the link dialogs offer, from its newest collection results, else its
// stored configuration versions. Names are ports, aggregates or logical interfaces by their kind.

export type InterfaceSource = 'collection' | 'config' | 'none';

/** The name without a leading word "interface". */
export function normalizeInterfaceName(name: string): string {
  return (typeof name === 'string' ? name : '')
    .trim()
    .replace(/^interface\s+/i, '')
    .trim();
}

/** One word of a known kind: a name with blanks ("Port 1", "Gig 1/0/1") is a table's text, not a stored name. */
function roleOf(name: string) {
  const text = normalizeInterfaceName(name);
  return text && !/\s/.test(text) ? interfaceRole(text) : undefined;
}

export const isAggregateInterface = (name: string) => roleOf(name) === 'aggregate';

export function isLogicalInterface(name: string): boolean {
  const role = roleOf(name);
  return role === 'logical' || role === 'management';
}

export function isSelectableInterface(name: string): boolean {
  const role = roleOf(name);
  return role === 'port' || role === 'aggregate';
}

const unique = (names: string[]) => [...new Set(names)];

/** Selectable names of the configuration's interface lines, in order of first appearance. */
export function interfacesFromConfig(config: string): string[] {
  if (typeof config !== 'string' || !config.trim()) return [];
  const names: string[] = [];
  for (const raw of config.split(/\r\n|\r|\n/)) {
    const match = /^interface\s+(.+)$/i.exec(raw.trim());
    if (!match) continue;
    // RGOS writes a blank between the type and its numbers ("interface GigabitEthernet 0/1"): in a configuration
    // line that is the port's name, kept without the blank.
    const name = normalizeInterfaceName(match[1]).replace(/^([A-Za-z][A-Za-z-]*) (\d[\d/:.]*)$/, '$1$2');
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
  // RGOS: "port-group 1 mode active" under the member port.
  [/\bport-group\s+(\d+)\b/gi, (n) => `AggregatePort${n}`],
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

import type { DeviceRecord } from '../devices/deviceStore';
import { interfaceVendorOf } from '../devices/vendors';
import { interfaceRole, type InterfaceVendor } from '../shell/interfaceNames';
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
// `vendor`: the device's, where known (see interfaceVendorOf): "1/1/1" is a port on an SR OS device only.
function roleOf(name: string, vendor?: InterfaceVendor) {
  const text = normalizeInterfaceName(name);
  return text && !/\s/.test(text) ? interfaceRole(text, vendor) : undefined;
}

export const isAggregateInterface = (name: string, vendor?: InterfaceVendor) => roleOf(name, vendor) === 'aggregate';

export function isLogicalInterface(name: string, vendor?: InterfaceVendor): boolean {
  const role = roleOf(name, vendor);
  return role === 'logical' || role === 'management';
}

export function isSelectableInterface(name: string, vendor?: InterfaceVendor): boolean {
  const role = roleOf(name, vendor);
  return role === 'port' || role === 'aggregate';
}

const unique = (names: string[]) => [...new Set(names)];

/** Selectable names of the configuration's interface lines, in order of first appearance. */
// A configuration's interface line: "interface GE0/0/1", SR Linux's "interface ethernet-1/1 {", SR OS's port
// blocks "port 1/1/1" (classic) or "port 1/1/c1/1 {" (model-driven), a name in quotes where it has to be.
const interfaceLine = /^(?:interface|port)\s+"?([^"{]+?)"?(?:\s*\{)?$/i;

export function interfacesFromConfig(config: string, vendor?: InterfaceVendor): string[] {
  if (typeof config !== 'string' || !config.trim()) return [];
  const names: string[] = [];
  for (const raw of config.split(/\r\n|\r|\n/)) {
    const match = interfaceLine.exec(raw.trim());
    if (!match || (/^port/i.test(raw.trim()) && vendor !== 'nokia')) continue;
    // RGOS writes a blank between the type and its numbers ("interface GigabitEthernet 0/1"): in a configuration
    // line that is the port's name, kept without the blank.
    const name = normalizeInterfaceName(match[1]).replace(/^([A-Za-z][A-Za-z-]*) (\d[\d/:.]*)$/, '$1$2');
    if (isSelectableInterface(name, vendor)) names.push(name);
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
export function aggregateGroupsFromConfig(config: string, vendor?: InterfaceVendor): string[] {
  if (typeof config !== 'string' || !config.trim()) return [];
  const groups = interfacesFromConfig(config, vendor).filter((name) => isAggregateInterface(name, vendor));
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

/** The names a device offers for a link: all of them, its aggregates only or its ports only, read as its vendor's. */
export function deviceInterfaceOptions(device: DeviceRecord, pick: 'all' | 'aggregate' | 'port' = 'all'): { interfaces: string[]; source: InterfaceSource } {
  const vendor = interfaceVendorOf(device.vendor);
  const { names, source } = firstFound(
    device,
    (data) => [...interfaceNames(data).filter((name) => isSelectableInterface(name, vendor)), ...interfacesFromConfig(configText(data.configText), vendor)],
    (config) => interfacesFromConfig(config, vendor),
  );
  if (pick === 'all') return { interfaces: names, source };
  return { interfaces: names.filter((name) => isAggregateInterface(name, vendor) === (pick === 'aggregate')), source };
}

export function deviceAggregateGroups(device: DeviceRecord): { groups: string[]; source: InterfaceSource } {
  const vendor = interfaceVendorOf(device.vendor);
  const { names, source } = firstFound(
    device,
    (data) => [...interfaceNames(data).filter((name) => isAggregateInterface(name, vendor)), ...aggregateGroupsFromConfig(configText(data.configText), vendor)],
    (config) => aggregateGroupsFromConfig(config, vendor),
  );
  return { groups: names, source };
}

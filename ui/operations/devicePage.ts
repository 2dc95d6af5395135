import { latestSnapshotSerial } from '../collection/engine';
import { compareIpAddresses } from '../shell/ipAddress';
import type { DeviceRecord } from '../devices/deviceStore';
import { deviceTypeOf } from '../devices/deviceType';
import { modelLabel } from '../devices/modelLabel';
import { assetKindOf, isLinuxDevice, normalizeVendor, type VendorFamily } from '../devices/vendors';

// The device page's rules that hold no view: filters, sort, paging, the channel and web address of a device,
// the menu's place and the write-back of serials and types at load.

export type SortKey = 'name' | 'ip' | 'vendor' | 'status' | 'healthScore';
export type SortDirection = 'asc' | 'desc';
export const pageSizes = [10, 20, 50, 100] as const;

export interface DeviceFilters {
  search: string;
  status: string;
  vendor: string;
  group: string;
  type: string;
  focusId?: string | null;
}

export const allFilters: Pick<DeviceFilters, 'status' | 'vendor' | 'group' | 'type'> = { status: 'all', vendor: 'all', group: 'all', type: 'all' };

const lower = (value: unknown) => (typeof value === 'string' ? value.toLowerCase() : '');

export function matchesSearch(device: DeviceRecord, search: string): boolean {
  if (!search) return true;
  const needle = search.toLowerCase();
  if ([device.name, device.vendor, modelLabel(device.model), device.serialNumber, device.rackPosition].some((value) => lower(value).includes(needle)))
    return true;
  // Addresses compare as typed.
  return typeof device.ip === 'string' && device.ip.includes(search);
}

export function filterDevices(devices: DeviceRecord[], filters: DeviceFilters): DeviceRecord[] {
  return devices.filter(
    (device) =>
      matchesSearch(device, filters.search) &&
      (filters.status === 'all' || deviceStatusKey(device.status) === filters.status) &&
      (filters.vendor === 'all' || normalizeVendor(device.vendor) === filters.vendor) &&
      (filters.group === 'all' || device.metadata?.deviceGroup === filters.group) &&
      (filters.type === 'all' || deviceTypeOf(device) === filters.type) &&
      (!filters.focusId || device.id === filters.focusId),
  );
}

// A device nobody has probed, connected to or collected from has no status: it is unknown, not offline.
export const deviceStatuses = ['online', 'offline', 'warning', 'error', 'unknown'] as const;
export type DeviceStatusKey = (typeof deviceStatuses)[number];

export function deviceStatusKey(status: unknown): DeviceStatusKey {
  return (deviceStatuses as readonly unknown[]).includes(status) ? (status as DeviceStatusKey) : 'unknown';
}

const statusRank = (status: unknown) => (status === 'online' ? 0 : status === 'warning' ? 1 : status === 'error' ? 2 : 3);

function sortValue(device: DeviceRecord, key: SortKey): string | number {
  switch (key) {
    case 'name':
      return lower(device.name);
    case 'ip':
      return device.ip ?? '';
    case 'vendor':
      return device.vendor ?? '';
    case 'status':
      return statusRank(device.status);
    case 'healthScore':
      return typeof device.healthScore === 'number' ? device.healthScore : -1;
  }
}

/** A stable sort: devices with equal keys keep their order. */
export function sortDevices(devices: DeviceRecord[], key: SortKey, direction: SortDirection): DeviceRecord[] {
  const sign = direction === 'asc' ? 1 : -1;
  if (key === 'ip') return [...devices].sort((a, b) => sign * compareIpAddresses(a.ip ?? '', b.ip ?? ''));
  // Each device's key is made once, not at each of the sort's comparisons.
  const keyed = devices.map((device) => ({ device, value: sortValue(device, key) }));
  keyed.sort((a, b) => (a.value < b.value ? -sign : a.value > b.value ? sign : 0));
  return keyed.map(({ device }) => device);
}

/** The sort after a click on a column header: the same column flips, another starts ascending. */
export function nextSort(current: { key: SortKey; direction: SortDirection }, clicked: SortKey) {
  return current.key === clicked
    ? { key: clicked, direction: current.direction === 'asc' ? ('desc' as const) : ('asc' as const) }
    : { key: clicked, direction: 'asc' as const };
}

export function pageCount(total: number, size: number): number {
  return Math.max(1, Math.ceil(total / size));
}

/** The page shown: the number lowered to the page count, and the devices on it. */
export function pageOf<T>(items: T[], page: number, size: number): { page: number; items: T[] } {
  const shown = Math.min(Math.max(1, page), pageCount(items.length, size));
  return { page: shown, items: items.slice((shown - 1) * size, shown * size) };
}

/** The choices of the filters, from all devices: one pass over them. A device's type is the one the page shows. */
export function filterOptions(devices: DeviceRecord[]) {
  const families = new Set<VendorFamily>();
  const groups = new Set<string>();
  const types = new Set<string>();
  for (const device of devices) {
    families.add(normalizeVendor(device.vendor));
    const group = device.metadata?.deviceGroup;
    if (group) groups.add(group);
    types.add(deviceTypeOf(device));
  }
  return { vendors: [...families].sort((a, b) => a.localeCompare(b, 'zh-CN')), groups: [...groups], types: [...types].sort() };
}

export type Channel = 'SSH' | 'Telnet' | 'SNMP' | null;

export function collectionChannel(device: DeviceRecord): Channel {
  if (device.sshConfig) return 'SSH';
  if (device.telnetConfig) return 'Telnet';
  if (device.snmpConfig) return 'SNMP';
  return null;
}

/** Network devices with SSH or Telnet can have their configuration backed up and managed. */
export function isBackupCapable(device: DeviceRecord): boolean {
  return assetKindOf(device) === 'network' && !isLinuxDevice(device) && Boolean(device.sshConfig || device.telnetConfig);
}

export function healthTone(score: unknown): 'good' | 'warning' | 'danger' | null {
  if (typeof score !== 'number') return null;
  return score >= 90 ? 'good' : score >= 70 ? 'warning' : 'danger';
}

export function unresolvedAlerts(device: DeviceRecord): number {
  let count = 0;
  for (const alert of device.alerts ?? []) if (!alert.resolved) count += 1;
  return count;
}

export function statistics(devices: DeviceRecord[]) {
  let online = 0;
  let offline = 0;
  let alerts = 0;
  for (const device of devices) {
    if (device.status === 'online') online += 1;
    else if (device.status === 'offline') offline += 1;
    alerts += unresolvedAlerts(device);
  }
  return { online, offline, alerts };
}

/** The web address of a device with web access on, else null. */
export function webAddress(device: DeviceRecord): string | null {
  const web = device.webAccess;
  if (!web?.enabled) return null;
  const protocol = web.protocol === 'https' ? 'https' : 'http';
  const port = web.port ?? (protocol === 'https' ? 443 : 80);
  const trimmed = (web.path ?? '').trim();
  const path = trimmed && !trimmed.startsWith('/') ? `/${trimmed}` : trimmed;
  return `${protocol}://${device.ip ?? ''}:${port}${path}`;
}

export const menuWidth = 240;
const menuMargin = 8;
const menuGap = 4;

/** Where the "More" menu goes: below its button, above when it would leave the window and fits there. */
export function menuPosition(
  button: { top: number; bottom: number; right: number },
  menuHeight: number,
  view: { width: number; height: number },
): { left: number; top: number; above: boolean } {
  const left = Math.min(Math.max(menuMargin, button.right - menuWidth), Math.max(menuMargin, view.width - menuWidth - menuMargin));
  const below = button.bottom + menuGap;
  const aboveTop = button.top - menuGap - menuHeight;
  const above = below + menuHeight > view.height - menuMargin && aboveTop >= menuMargin;
  const top = above ? aboveTop : Math.max(menuMargin, Math.min(below, view.height - menuMargin - menuHeight));
  return { left, top, above };
}

/** A newer serial found in the collection history, which a load writes back; null when the record has it. */
export function serialWriteBack(device: DeviceRecord): Pick<DeviceRecord, 'serialNumber'> | null {
  const serial = latestSnapshotSerial(device.collectionHistory);
  return serial && serial !== (device.serialNumber ?? '') ? { serialNumber: serial } : null;
}

export type PageFlag = 'syncArpToIpamAfterCollection' | 'deviceMonitoringEnabled' | 'deviceMonitoringUseWebSocket';

export function readPageFlag(flag: PageFlag): boolean {
  try {
    return typeof localStorage !== 'undefined' && localStorage.getItem(flag) === 'true';
  } catch {
    return false;
  }
}

export function writePageFlag(flag: PageFlag, value: boolean): void {
  try {
    localStorage.setItem(flag, value ? 'true' : 'false');
  } catch (error) {
    console.error('保存页面开关失败:', error);
  }
}

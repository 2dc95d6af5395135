import { coreLineText, shownError } from '../shell/coreErrors';
import { translate } from '../shell/i18n';
import { storedText } from '../shell/storedTexts';
import { type CoreLine, invoke } from '../shell/native';
import { getNetboxConfig, syncNetbox, type NetBoxCable, type NetBoxDevice, type NetBoxSyncResponse } from '../shell/commands/netbox_sync';
import { inferDeviceType } from '../workbench/inspection';
import type { ConfigVersion, NewDevice } from '../devices/deviceStore';
import { newConfigVersionId } from '../devices/configVersions';
import { normalizeVendor } from '../devices/vendors';

// The NetBox device data source: the sync that turns NetBox devices and cables into device records with link
// relations, the connection test, and a device's configuration from NetBox as a configuration version.

export interface NetboxSettings {
  url: string;
  token: string;
  enabled: boolean;
  /** Absent: true. Off only for a server with a self-signed certificate the user trusts. */
  verifyTls?: boolean;
}

export interface NetBoxSyncResult {
  success: boolean;
  added: number;
  updated: number;
  importedAdded: number;
  importedUpdated: number;
  fetchedTotal: number;
  /** What went wrong: a line the core left with its kind, or a failure already in the interface's words. */
  errors: Array<{ device: string; error: CoreLine | string }>;
  alerts: number;
  devices: NewDevice[];
}

export interface LinkRelation {
  [member: string]: unknown;
  id: string;
  type: 'peer';
  localInterface: string;
  peerDeviceName: string;
  peerInterface: string;
  status: 'up' | 'down' | 'unknown';
  source: 'netbox';
  confirmed: false;
  notes: string;
}

export const netboxSyncTimeoutMs = 180000;
const n = (key: string, values?: Record<string, unknown>) => translate(`devicePage.netbox.${key}`, values);
export const netboxCacheKey = 'netbox_devices_cache';
export const netboxCacheTimestampKey = 'netbox_cache_timestamp';
const v2TokenPrefix = 'nbt_';

/** The Authorization value for a NetBox token: the core's rule, so the connection test says what the sync does. */
export function netboxAuthorization(token: string): string {
  const trimmed = token.trim();
  const lower = trimmed.toLowerCase();
  if (lower.startsWith('token ') || lower.startsWith('bearer ')) return trimmed;
  if (trimmed.startsWith(v2TokenPrefix)) return `Bearer ${trimmed}`;
  return `Token ${trimmed}`;
}

/** The base address: blanks and every trailing "/" removed. */
export function netboxBase(url: string): string {
  return url.trim().replace(/\/+$/, '');
}

export function deviceStatusOf(status: string | null | undefined): 'online' | 'error' | 'offline' {
  const lower = (status ?? '').toLowerCase();
  if (lower === 'active') return 'online';
  if (lower === 'failed') return 'error';
  return 'offline';
}

export function linkStatusOf(status: string | null | undefined): LinkRelation['status'] {
  if (status === 'connected') return 'up';
  if (status === 'decommissioning') return 'down';
  return 'unknown';
}

/** How a NetBox device is found among the relations: by its NetBox id, by its name only where no id came. */
const deviceKey = (id: number | null | undefined, name: string) => (typeof id === 'number' ? `id:${id}` : `name:${name}`);

/** One relation per cable end, keyed by that end's device (`deviceKey`), in cable order. */
export function buildLinkRelations(cables: NetBoxCable[]): Map<string, LinkRelation[]> {
  const byDevice = new Map<string, LinkRelation[]>();
  const add = (key: string, device: string, local: string, peer: string, peerInterface: string, cable: NetBoxCable) => {
    const relation: LinkRelation = {
      id: `netbox-cable-${cable.id}-${device}-${local}`,
      type: 'peer',
      localInterface: local,
      peerDeviceName: peer,
      peerInterface,
      status: linkStatusOf(cable.status),
      source: 'netbox',
      confirmed: false,
      notes: 'NetBox Cable 同步',
    };
    byDevice.set(key, [...(byDevice.get(key) ?? []), relation]);
  };
  for (const cable of cables) {
    add(deviceKey(cable.device_a_id, cable.device_a), cable.device_a, cable.interface_a, cable.device_b, cable.interface_b, cable);
    add(deviceKey(cable.device_b_id, cable.device_b), cable.device_b, cable.interface_b, cable.device_a, cable.interface_a, cable);
  }
  return byDevice;
}

/** The device record of one NetBox device. */
export function netboxDeviceRecord(device: NetBoxDevice, relations: Map<string, LinkRelation[]>, syncedAt: string): NewDevice {
  const vendor = normalizeVendor(device.vendor);
  return {
    name: device.name,
    ip: device.ip,
    vendor,
    deviceType: inferDeviceType({
      vendor,
      model: device.model ?? '',
      name: device.name,
      role: device.device_role ?? undefined,
      roleSlug: device.device_role_slug ?? undefined,
    }),
    model: device.model || '未知型号',
    // What NetBox has no value for is left out, so a re-sync keeps what was set here (a group typed for a device
    // without a site, a rack position, the first comments, the id an older server did not send); what it sent for
    // the site and rack is kept as `netboxSent`, so a value NetBox later clears is told from one it never had.
    ...(device.rack_position !== null && { rackPosition: device.rack_position }),
    status: deviceStatusOf(device.status),
    lastSeen: syncedAt,
    metadata: {
      ...(device.netbox_id !== null && { netboxId: device.netbox_id }),
      netboxStatus: device.status,
      ...(device.comments !== null && { initialComments: device.comments }),
      ...(device.site !== null && { deviceGroup: device.site }),
      netboxSent: { deviceGroup: device.site, rackPosition: device.rack_position },
      netboxRole: device.device_role,
      netboxRoleSlug: device.device_role_slug,
      originalVendor: device.vendor,
      linkRelations: relations.get(deviceKey(device.netbox_id, device.name)) ?? [],
    },
  };
}

function writeLocalCopy(answer: NetBoxSyncResponse, timestamp: string) {
  try {
    localStorage.setItem(netboxCacheKey, JSON.stringify({ devices: answer.devices, total: answer.total, timestamp }));
    localStorage.setItem(netboxCacheTimestampKey, timestamp);
    console.log(`[NetBox Cache] 已缓存 ${answer.total} 台设备`);
  } catch (error) {
    console.log('[NetBox Cache] 保存失败:', error);
  }
}

export function emptySyncResult(): NetBoxSyncResult {
  return { success: false, added: 0, updated: 0, importedAdded: 0, importedUpdated: 0, fetchedTotal: 0, errors: [], alerts: 0, devices: [] };
}

/** Reads NetBox through the core and builds the device records; never throws, failures are in the result. */
export async function syncNetboxDevices(
  settings: NetboxSettings,
  onProgress: (text: string) => void,
  timeoutMs: number = netboxSyncTimeoutMs,
): Promise<NetBoxSyncResult> {
  const result = emptySyncResult();
  onProgress(n('connecting'));
  try {
    let timer: ReturnType<typeof setTimeout> | undefined;
    const timedOut = new Promise<never>((_, reject) => {
      timer = setTimeout(() => reject(new Error(n('timedOut', { s: Math.round(timeoutMs / 1000) }))), timeoutMs);
    });
    let answer: NetBoxSyncResponse;
    try {
      answer = await Promise.race([syncNetbox({ url: netboxBase(settings.url), token: settings.token, verify_tls: settings.verifyTls !== false }), timedOut]);
    } finally {
      clearTimeout(timer);
    }
    result.fetchedTotal = answer.total;
    const syncedAt = new Date().toISOString();
    writeLocalCopy(answer, syncedAt);
    onProgress(n('parsing', { n: answer.total, count: answer.total }));
    const relations = buildLinkRelations(answer.cables);
    for (const device of answer.devices) {
      try {
        result.devices.push(netboxDeviceRecord(device, relations, syncedAt));
      } catch (error) {
        result.errors.push({ device: device?.name || n('unknownDevice'), error: shownError(error) });
      }
    }
    for (const line of answer.skipped ?? []) result.errors.push({ device: 'NetBox', error: line });
    if (answer.cables_unread) result.errors.push({ device: 'NetBox', error: answer.cables_unread });
    onProgress(n('done'));
    result.success = true;
  } catch (error) {
    const message = shownError(error);
    result.errors.push({ device: n('stage'), error: message });
    onProgress(n('progressFailed', { message }));
    result.success = false;
  }
  return result;
}

interface RelayAnswer {
  status: number;
  status_text?: string;
  body?: string;
  success?: boolean;
}

function failureDetail(status: number, statusText: string, body: string): string {
  try {
    const parsed = JSON.parse(body) as { detail?: unknown; message?: unknown };
    if (parsed && typeof parsed === 'object') {
      if (parsed.detail !== undefined) return String(parsed.detail);
      if (parsed.message !== undefined) return String(parsed.message);
    }
  } catch {
    // not JSON: the status says it
  }
  return `${status} ${statusText}`;
}

const retryStatuses = [400, 404, 422];

/** Asks NetBox for one device, through the core's relay, or the web view's own request where the relay fails. */
export async function testNetboxConnection(settings: NetboxSettings): Promise<{ success: boolean; message: string }> {
  if (!settings.url || !settings.token) return { success: false, message: n('testMissing') };
  const base = netboxBase(settings.url);
  const links = [`${base}/api/dcim/devices/?limit=1&exclude=config_context`, `${base}/api/dcim/devices/?limit=1`];
  const headers = { Authorization: netboxAuthorization(settings.token), 'Content-Type': 'application/json', Accept: 'application/json' };
  // Why the core's relay failed, said in the interface language: the WebView's own failure after it says less,
  // and only in English ("Failed to fetch").
  let relayError: unknown = null;
  try {
    let relayed: RelayAnswer | null = null;
    try {
      for (const url of links) {
        relayed = await invoke<RelayAnswer>('proxy_http_request', { request: { url, method: 'GET', headers } });
        const ok = relayed.success ?? (relayed.status >= 200 && relayed.status < 300);
        if (ok || !retryStatuses.includes(relayed.status)) break;
      }
    } catch (error) {
      console.warn('NetBox 连接测试：代理请求失败，改用 WebView 直接请求', error);
      relayError = error;
      relayed = null;
    }
    if (relayed) {
      const ok = relayed.success ?? (relayed.status >= 200 && relayed.status < 300);
      if (!ok) return { success: false, message: n('testRefused', { detail: failureDetail(relayed.status, relayed.status_text ?? '', relayed.body ?? '') }) };
      try {
        JSON.parse(relayed.body ?? '');
      } catch {
        return { success: false, message: n('testNotJson') };
      }
      return { success: true, message: n('testOk') };
    }
    let response: Response | null = null;
    for (const url of links) {
      response = await fetch(url, { method: 'GET', headers });
      if (response.ok || !retryStatuses.includes(response.status)) break;
    }
    if (!response) return { success: false, message: n('unknownError') };
    if (!response.ok) {
      return { success: false, message: n('testRefused', { detail: failureDetail(response.status, response.statusText, await response.text()) }) };
    }
    await response.json();
    return { success: true, message: n('testOk') };
  } catch (error) {
    return { success: false, message: shownError(relayError ?? error) || n('unknownError') };
  }
}

/** Which NetBox device a stored device record is: its NetBox id from the import, and its name. */
export function netboxDeviceOf(device: { name?: unknown; metadata?: unknown }): { name: string; netboxId?: number } {
  const id = (device.metadata as { netboxId?: unknown } | undefined)?.netboxId;
  return { name: String(device.name ?? ''), ...(typeof id === 'number' ? { netboxId: id } : {}) };
}

/** The configuration NetBox holds for a device as a version to store; never throws. */
export async function fetchNetboxConfigVersion(
  url: string,
  token: string,
  device: { name: string; netboxId?: number },
  verifyTls = true,
): Promise<{ version: ConfigVersion | null; message: string }> {
  try {
    // A device imported from NetBox is asked for by its id: two devices may share a name.
    const which = device.netboxId !== undefined ? { device_id: device.netboxId } : { device_name: device.name };
    // Blanks typed around the address would make it no address at all; the core drops trailing slashes itself.
    const answer = await getNetboxConfig({ url: url.trim(), token, ...which, verify_tls: verifyTls });
    const message = coreLineText(answer.message);
    if (!answer.success || !answer.config) return { version: null, message };
    const now = new Date();
    return {
      version: {
        id: newConfigVersionId(now.getTime()),
        version: 'V1_NetBox_Initial',
        timestamp: now.toISOString(),
        config: answer.config,
        source: 'netbox',
        author: storedText('records.configVersions', 'netboxAuthor'),
        description: storedText('records.configVersions', 'netboxFetched', { source: answer.source }),
      },
      message,
    };
  } catch (error) {
    console.error('获取 NetBox 配置失败:', error);
    return { version: null, message: shownError(error) };
  }
}

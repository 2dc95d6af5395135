import { decryptSnmpConfig, type DeviceRecord } from '../devices/deviceStore';
import { interfaceVendorOf } from '../devices/vendors';
import { storedSnmpVersion } from '../devices/snmpVersion';
import type { SnmpInterfaceCollectionResponse } from '../shell/commands/snmpCollector';
import { interfaceKey, type InterfaceVendor } from '../shell/interfaceNames';
import { mapWithConcurrency, type InterfaceEntry, type LinkSample } from './linkMonitor';
import { buildTopologyGraph } from './topologyGraph';
import { coreLineText, shownError } from '../shell/coreErrors';
import { asCoreLine, type CoreLine, coreLineWords } from '../shell/native';

// SNMP samples of the devices at either end of a link, one refresh at a time, and the loop that repeats them.

/** At most this many collections run at once, whatever the number of linked devices. */
export const collectionLanes = 8;
export const intervalChoices = [15, 30, 60, 120, 300] as const;
export const defaultIntervalSeconds = 60;
/** The loop never refreshes faster than this, whatever the interval. */
export const shortestWaitSeconds = 10;

/**
 * Whether a device's SNMP settings can be used: a host, and a user name for v3. A version that names none is
 * sampled too, so that the core's refusal is shown for the device rather than the device left out unsaid.
 */
export function isSnmpEligible(device: DeviceRecord): boolean {
  if (!device.snmpConfig) return false;
  try {
    const snmp = decryptSnmpConfig(device.snmpConfig) as { host?: unknown; version?: unknown; username?: unknown };
    const text = (value: unknown) => (typeof value === 'string' ? value.trim() : '');
    if (!text(snmp.host)) return false;
    return storedSnmpVersion(snmp.version) !== 'v3' || text(snmp.username) !== '';
  } catch {
    return false;
  }
}

const finite = (value: number | null | undefined) => (typeof value === 'number' && Number.isFinite(value) ? value : undefined);
const word = (value: string | null | undefined) => (typeof value === 'string' && value !== '' ? value : undefined);

/**
 * A collection answer as a sample: each interface under the key of its name, read as `vendor`'s (the device's),
 * and under its index.
 */
export function sampleFromResponse(deviceId: string, response: SnmpInterfaceCollectionResponse, startedMs: number, vendor?: InterfaceVendor): LinkSample {
  const parsed = Date.parse(response.timestamp);
  const timestampMs = Number.isFinite(parsed) ? parsed : startedMs;
  const interfaces = new Map<string, InterfaceEntry>();
  for (const info of Array.isArray(response.interfaces) ? response.interfaces : []) {
    const index = String(info.index);
    const name = word(info.name) ?? index;
    const entry: InterfaceEntry = { name, timestampMs };
    const oper = word(info.operStatus);
    const admin = word(info.adminStatus);
    const inOctets = finite(info.inOctets);
    const outOctets = finite(info.outOctets);
    if (oper !== undefined) entry.operStatus = oper;
    if (admin !== undefined) entry.adminStatus = admin;
    if (inOctets !== undefined) entry.inOctets = inOctets;
    if (outOctets !== undefined) entry.outOctets = outOctets;
    interfaces.set(interfaceKey(name, vendor), entry);
    if (index.trim()) interfaces.set(interfaceKey(index, vendor), entry);
  }
  const sample: LinkSample = { deviceId, success: response.success !== false, timestampMs, interfaces };
  if (vendor !== undefined) sample.vendor = vendor;
  // A collection that read interfaces may still have left some unread: said beside the sample, not dropped.
  const notes = (Array.isArray(response.errors) ? response.errors : [])
    .map(asCoreLine)
    .filter((line): line is CoreLine | string => line !== null && coreLineWords(line) !== '');
  if (notes.length > 0) sample.notes = notes;
  return sample;
}

export interface SamplerDeps {
  collect: (device: DeviceRecord) => Promise<SnmpInterfaceCollectionResponse>;
  eligible?: (device: DeviceRecord) => boolean;
  now?: () => number;
  failureText?: () => string;
}

export interface RefreshOptions {
  /** Told, before anything is collected, of linked devices that cannot be sampled, and whether none can. */
  onIneligible?: (devices: DeviceRecord[], noneEligible: boolean) => void;
}

export interface SamplerState {
  current: Map<string, LinkSample>;
  previous: Map<string, LinkSample>;
  lastRefreshAt: number | null;
  busy: boolean;
}

export function createLinkSampler(deps: SamplerDeps) {
  const eligible = deps.eligible ?? isSnmpEligible;
  const now = deps.now ?? Date.now;
  const state: SamplerState = { current: new Map(), previous: new Map(), lastRefreshAt: null, busy: false };
  let running: Promise<SamplerState> | null = null;

  async function sampleOne(device: DeviceRecord): Promise<LinkSample> {
    const started = now();
    try {
      const response = await deps.collect(device);
      const interfaces = Array.isArray(response?.interfaces) ? response.interfaces : [];
      if (response?.success === false && interfaces.length === 0) {
        const errors = (Array.isArray(response.errors) ? response.errors : []).map((line) => coreLineText(line)).filter((text) => text !== '');
        throw new Error(errors.length > 0 ? errors.join('; ') : (deps.failureText?.() ?? 'SNMP 接口采集失败'));
      }
      return sampleFromResponse(device.id, response, started, interfaceVendorOf(device.vendor));
    } catch (error) {
      const text = shownError(error);
      return { deviceId: device.id, success: false, timestampMs: started, interfaces: new Map(), error: text };
    }
  }

  async function run(devices: DeviceRecord[], options: RefreshOptions): Promise<SamplerState> {
    const graph = buildTopologyGraph(devices);
    const linked = new Set(graph.edges.flatMap((edge) => [edge.source, edge.target]));
    const candidates = devices.filter((device) => linked.has(device.id));
    const usable = candidates.filter(eligible);
    const unusable = candidates.filter((device) => !usable.includes(device));
    if (unusable.length > 0 || usable.length === 0) options.onIneligible?.(unusable, usable.length === 0);
    if (usable.length === 0) {
      state.current = new Map();
      state.previous = new Map();
      state.lastRefreshAt = null;
      return state;
    }
    state.busy = true;
    try {
      const samples = await mapWithConcurrency(usable, collectionLanes, sampleOne);
      state.previous = state.current;
      state.current = new Map(samples.map((sample) => [sample.deviceId, sample]));
      state.lastRefreshAt = now();
    } finally {
      state.busy = false;
    }
    return state;
  }

  return {
    state: (): Readonly<SamplerState> => state,
    /** One refresh over the linked devices of `devices`; a call while one runs joins that run. */
    collectLinkSamples(devices: DeviceRecord[], options: RefreshOptions = {}): Promise<SamplerState> {
      if (!running) running = run(devices, options).finally(() => (running = null));
      return running;
    },
  };
}

export type LinkSampler = ReturnType<typeof createLinkSampler>;

/** The names of devices missing SNMP: the first five, then "...". */
export function missingNames(devices: DeviceRecord[], separator: string): string {
  const names = devices.slice(0, 5).map((device) => device.name || device.ip || device.id);
  return names.join(separator) + (devices.length > 5 ? '...' : '');
}

export interface LoopTimers {
  setTimeout: (run: () => void, ms: number) => unknown;
  clearTimeout: (handle: unknown) => void;
}

/**
 * Refreshes, waits max(10, interval) seconds after each refresh has finished, and refreshes again without
 * notices; `immediate` starts with a refresh with notices, else with a wait. The answer cancels the pending wait.
 */
export function startMonitorLoop(
  refresh: (notices: boolean) => Promise<unknown>,
  intervalSeconds: number,
  immediate: boolean,
  timers: LoopTimers = { setTimeout: (run, ms) => setTimeout(run, ms), clearTimeout: (handle) => clearTimeout(handle as number) },
): () => void {
  let stopped = false;
  let pending: unknown = null;
  const wait = () => {
    if (stopped) return;
    pending = timers.setTimeout(
      () => {
        pending = null;
        void cycle(false);
      },
      Math.max(shortestWaitSeconds, intervalSeconds) * 1000,
    );
  };
  const cycle = async (notices: boolean) => {
    if (stopped) return;
    try {
      await refresh(notices);
    } catch (error) {
      console.error('拓扑链路监控刷新失败:', error);
    }
    wait();
  };
  if (immediate) void cycle(true);
  else wait();
  return () => {
    stopped = true;
    if (pending !== null) timers.clearTimeout(pending);
  };
}

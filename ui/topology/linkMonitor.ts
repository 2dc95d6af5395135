import { interfaceKey, type InterfaceVendor } from '../shell/interfaceNames';
import type { CoreLine } from '../shell/native';
import type { TopologyEdge } from './topologyGraph';

// SNMP samples of linked devices turned into link states and rates.

export interface InterfaceEntry {
  name: string;
  operStatus?: string;
  adminStatus?: string;
  inOctets?: number;
  outOctets?: number;
  timestampMs: number;
}

export interface LinkSample {
  deviceId: string;
  success: boolean;
  timestampMs: number;
  interfaces: Map<string, InterfaceEntry>;
  /** The device's vendor, as its interfaces are keyed: a link end's name is looked up the same way. */
  vendor?: InterfaceVendor;
  error?: string;
  /** What a collection that succeeded left unread (a table cut, its time limit), each with its kind. */
  notes?: Array<CoreLine | string>;
}

export interface LinkMonitor {
  status: 'up' | 'down' | 'unknown';
  inBps?: number;
  outBps?: number;
  label?: string;
  lastUpdatedAt: string;
  error?: string;
  /** Both ends' notes (see LinkSample). */
  notes?: Array<CoreLine | string>;
}

/** Bits per second in the largest unit that keeps the number at or above 1 (e.g. "12.5 Mbps"). */
export function formatBitRate(bps: number | undefined): string {
  if (bps === undefined || !Number.isFinite(bps)) return '-';
  const units = ['bps', 'Kbps', 'Mbps', 'Gbps', 'Tbps'];
  let value = bps;
  let unit = 0;
  while (value >= 1000 && unit < units.length - 1) {
    value /= 1000;
    unit += 1;
  }
  const digits = value >= 100 ? 0 : value >= 10 ? 1 : 2;
  return `${value.toFixed(digits)} ${units[unit]}`;
}

/** Runs `worker` over the items with at most `limit` at once; results in item order. */
export async function mapWithConcurrency<T, R>(items: T[], limit: number, worker: (item: T, index: number) => Promise<R>): Promise<R[]> {
  if (!Number.isInteger(limit) || limit <= 0) throw new Error('concurrency must be a positive integer');
  const results = new Array<R>(items.length);
  let next = 0;
  async function lane() {
    while (next < items.length) {
      const index = next;
      next += 1;
      results[index] = await worker(items[index], index);
    }
  }
  await Promise.all(Array.from({ length: Math.min(limit, items.length) }, lane));
  return results;
}

/** The sampled interface of a link end, by its name in any spelling, or by its SNMP index. */
function findInterface(sample: LinkSample | undefined, name: string): InterfaceEntry | undefined {
  return sample?.interfaces.get(interfaceKey(name, sample.vendor));
}

function rate(current: InterfaceEntry | undefined, previous: InterfaceEntry | undefined, member: 'inOctets' | 'outOctets') {
  if (!current || !previous) return undefined;
  const now = current[member];
  const before = previous[member];
  if (now === undefined || before === undefined) return undefined;
  const seconds = (current.timestampMs - previous.timestampMs) / 1000;
  if (!(seconds > 0)) return undefined;
  return ((now >= before ? now - before : now) * 8) / seconds;
}

/** The state and rates of one link from the current and previous samples of its two devices. */
export function computeLinkMonitor(
  edge: Pick<TopologyEdge, 'source' | 'target' | 'localInterface' | 'peerInterface'>,
  current: Map<string, LinkSample>,
  previous: Map<string, LinkSample>,
): LinkMonitor {
  const sourceSample = current.get(edge.source);
  const targetSample = current.get(edge.target);
  const source = findInterface(sourceSample, edge.localInterface);
  const target = findInterface(targetSample, edge.peerInterface);
  const ends = [source, target].filter((entry): entry is InterfaceEntry => entry !== undefined);
  const status = ends.some((entry) => entry.operStatus === 'down' || entry.adminStatus === 'down')
    ? 'down'
    : ends.some((entry) => entry.operStatus === 'up')
      ? 'up'
      : 'unknown';
  const sourceBefore = findInterface(previous.get(edge.source), edge.localInterface);
  const targetBefore = findInterface(previous.get(edge.target), edge.peerInterface);
  const inBps = rate(source, sourceBefore, 'inOctets') ?? rate(target, targetBefore, 'outOctets');
  const outBps = rate(source, sourceBefore, 'outOctets') ?? rate(target, targetBefore, 'inOctets');
  const latest = Math.max(sourceSample?.timestampMs ?? 0, targetSample?.timestampMs ?? 0);
  const monitor: LinkMonitor = { status, lastUpdatedAt: new Date(latest).toISOString() };
  if (inBps !== undefined) monitor.inBps = inBps;
  if (outBps !== undefined) monitor.outBps = outBps;
  if (inBps !== undefined || outBps !== undefined) monitor.label = `In ${formatBitRate(inBps)} / Out ${formatBitRate(outBps)}`;
  const error = sourceSample?.error ?? targetSample?.error;
  if (error !== undefined) monitor.error = error;
  const notes = [...(sourceSample?.notes ?? []), ...(targetSample?.notes ?? [])];
  if (notes.length > 0) monitor.notes = notes;
  return monitor;
}

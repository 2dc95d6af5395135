import { analyzeStack, type StackAnalysis } from '../collection/stack';
import type { DeviceRecord } from '../devices/deviceStore';

// What the stack panel of the link relations dialog shows: the newest stack state a collection stored, else
// the state of the baseline alone, as member and link rows.

type Bag = Record<string, unknown>;
const isObject = (value: unknown): value is Bag => typeof value === 'object' && value !== null && !Array.isArray(value);
const text = (value: unknown) => (typeof value === 'string' && value ? value : undefined);

/** The stack state stored with a collection entry: its result's data, else the result itself. */
function storedStack(entry: unknown): StackAnalysis | undefined {
  if (!isObject(entry) || !isObject(entry.data)) return undefined;
  const result = entry.data;
  if (isObject(result.data) && isObject(result.data.stack)) return result.data.stack as unknown as StackAnalysis;
  return isObject(result.stack) ? (result.stack as unknown as StackAnalysis) : undefined;
}

function newestFirst(device: DeviceRecord): unknown[] {
  const history = Array.isArray(device.collectionHistory) ? device.collectionHistory : [];
  const time = (entry: unknown) => (isObject(entry) ? Date.parse(String(entry.timestamp ?? '')) || 0 : 0);
  return history
    .map((entry, order) => ({ entry, order }))
    .sort((a, b) => time(b.entry) - time(a.entry) || a.order - b.order)
    .map(({ entry }) => entry);
}

/** Shown when the device has a stack baseline or any collection that stored a stack state. */
export function hasStackPanel(device: DeviceRecord): boolean {
  return isObject(device.metadata?.stack) || newestFirst(device).some((entry) => storedStack(entry) !== undefined);
}

export function stackStateOf(device: DeviceRecord, at: Date = new Date()): StackAnalysis {
  for (const entry of newestFirst(device)) {
    const stack = storedStack(entry);
    if (stack) return stack;
  }
  return analyzeStack(device, {}, at.toISOString());
}

export type BadgeTone = 'success' | 'warning' | 'muted' | 'info';
const badgeStates = new Set(['verified', 'degraded', 'drifted', 'observed_only', 'baseline_only', 'not_configured']);

export function stackBadge(healthState: unknown): { key: string; tone: BadgeTone } {
  const key = typeof healthState === 'string' && badgeStates.has(healthState) ? healthState : 'unknown';
  const tone: BadgeTone = key === 'verified' ? 'success' : key === 'degraded' || key === 'drifted' ? 'warning' : key === 'not_configured' ? 'muted' : 'info';
  return { key, tone };
}

export interface StackMemberRow {
  memberId: string;
  deviceName: string;
  serialNumber: string;
  role: string;
  status: string;
}

function baselineMembers(state: StackAnalysis): Bag[] {
  const members = (state.baseline as Bag | undefined)?.members;
  return Array.isArray(members) ? members.filter(isObject) : [];
}

export function stackMemberRows(state: StackAnalysis): StackMemberRow[] {
  const baseline = baselineMembers(state);
  const observed = Array.isArray(state.observedMembers) ? state.observedMembers : [];
  if (observed.length > 0) {
    return observed.map((member) => {
      const known = baseline.find((item) => String(item.memberId) === String(member.memberId));
      return {
        memberId: String(member.memberId),
        deviceName: text(known?.deviceName) ?? '-',
        serialNumber: text(member.serialNumber) ?? text(known?.serialNumber) ?? '-',
        role: member.role,
        status: member.status,
      };
    });
  }
  return baseline.map((member) => ({
    memberId: String(member.memberId ?? '-'),
    deviceName: text(member.deviceName) ?? '-',
    serialNumber: text(member.serialNumber) ?? '-',
    role: text(member.role) ?? 'unknown',
    status: text(member.status) ?? 'unknown',
  }));
}

export interface StackLinkRow {
  id: string;
  aSide: string;
  bSide: string;
  status: string;
  source: 'command' | 'manual' | 'netbox' | 'unknown';
  agrees: boolean;
}

const side = (member: unknown, port: unknown) => `${text(member) ?? 'unknown'} / ${text(port) ?? 'unknown'}`;

export function stackLinkRows(state: StackAnalysis): StackLinkRow[] {
  const observed = Array.isArray(state.observedLinks) ? state.observedLinks : [];
  if (observed.length > 0) {
    const agrees = state.hasConfirmedBaseline === true && state.healthState !== 'drifted';
    return observed.map((link, index) => ({
      id: link.id || `observed-${index}`,
      aSide: side(link.memberA, link.portA),
      bSide: side(link.memberB, link.portB),
      status: link.status,
      source: 'command',
      agrees,
    }));
  }
  const links = (state.baseline as Bag | undefined)?.links;
  return (Array.isArray(links) ? links.filter(isObject) : []).map((link, index) => ({
    id: text(link.id) ?? `baseline-${index}`,
    aSide: side(link.memberA, link.portA),
    bSide: side(link.memberB, link.portB),
    status: text(link.status) ?? 'unknown',
    source: link.source === 'manual' || link.source === 'netbox' || link.source === 'command' ? link.source : 'unknown',
    agrees: link.confirmed === true,
  }));
}

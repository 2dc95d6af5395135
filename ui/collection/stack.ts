import type { DeviceRecord } from '../devices/deviceStore';
import { completeOutput } from './parsers';
import { storedText } from '../shell/storedTexts';

// A stack is judged by comparing the trusted baseline kept in the device's metadata with what the device
// reports at collection time. The texts are Chinese in both interface languages (they feed AI prompts too).

export interface CommandRecord {
  command: string;
  output: string;
  success: boolean;
  error?: string;
  /** The reading stopped before the output's end; only its complete lines are read. */
  truncated?: boolean;
}

export interface StackEvidence {
  members?: CommandRecord;
  ports?: CommandRecord;
  logs?: CommandRecord;
}

export interface StackBaselineMember {
  memberId: string;
  role: string;
  [member: string]: unknown;
}

export interface StackBaseline {
  groupId?: string;
  groupName?: string;
  confirmed?: boolean;
  topologyType?: string;
  members: StackBaselineMember[];
  [member: string]: unknown;
}

export type StackRole = 'master' | 'standby' | 'member' | 'unknown';
export type StackStatus = 'online' | 'offline' | 'unknown';
export type TopologyType = 'ring' | 'single' | 'unknown';
export type StackHealthState = 'verified' | 'degraded' | 'drifted' | 'observed_only' | 'baseline_only' | 'not_configured' | 'unknown';
export type EvidenceStrength = 'strong' | 'drift' | 'gap' | 'weak';

export interface StackMember {
  memberId: string;
  role: StackRole;
  status: StackStatus;
  priority?: number;
  serialNumber?: string;
  rawLine: string;
}

export interface StackLink {
  id: string;
  memberA: string;
  portA: string;
  memberB?: string;
  portB?: string;
  status: 'up' | 'down' | 'unknown';
  rawLine: string;
}

export interface StackAnalysis {
  groupId?: string;
  groupName?: string;
  logicalDeviceName?: string;
  managementIp?: string;
  topologyType: TopologyType;
  hasConfirmedBaseline: boolean;
  baseline?: StackBaseline;
  observedMembers: StackMember[];
  observedLinks: StackLink[];
  currentMasterMemberId?: string;
  healthState: StackHealthState;
  evidenceStrength: EvidenceStrength;
  summary: string;
  findings: string[];
  evidenceGaps: string[];
  lastObservedAt: string;
  rawEvidence: StackEvidence;
}

export type StackSummary = Pick<
  StackAnalysis,
  'summary' | 'evidenceStrength' | 'healthState' | 'hasConfirmedBaseline' | 'currentMasterMemberId' | 'findings' | 'evidenceGaps'
>;

// A member table row starts with its number, after the current-member and master marks ("*1", IRF's "*+1");
// only without one is a labelled number taken, so "2  Member  0000.0000.0000" is member 2, not "0000".
const MEMBER_NUMBER = [/^\s*[*+]*\s*(\d+)\s+/, /\b(?:member|switch|slot|chassis|unit|member-id|id)\s*[:#-]?\s*(\d+)\b/i];

function memberNumber(line: string): string | undefined {
  for (const pattern of MEMBER_NUMBER) {
    const match = pattern.exec(line);
    if (match) return match[1];
  }
  return undefined;
}

function roleOf(line: string): StackRole {
  if (/\b(master|active|commander|主|主控)\b/i.test(line)) return 'master';
  if (/\b(standby|backup|备|备控)\b/i.test(line)) return 'standby';
  if (/\b(member|slave|成员)\b/i.test(line)) return 'member';
  return 'unknown';
}

function memberStatusOf(line: string): StackStatus {
  if (/\b(down|offline|removed|absent|lost|fault|failed|离线|故障|缺失)\b/i.test(line)) return 'offline';
  if (/\b(up|ready|online|ok|normal|present|active|standby|master|在线|正常)\b/i.test(line)) return 'online';
  return 'unknown';
}

function linkStatusOf(line: string): StackLink['status'] {
  if (/\b(down|offline|failed|fault|inactive|离线|故障)\b/i.test(line)) return 'down';
  if (/\b(up|online|active|ok|normal|connected|在线|正常)\b/i.test(line)) return 'up';
  return 'unknown';
}

function priorityOf(line: string): number | undefined {
  const match = /\bpriority\s*[:#-]?\s*(\d+)\b/i.exec(line);
  return match ? Number(match[1]) : undefined;
}

function serialOf(line: string): string | undefined {
  return /\b(?:sn|serial|serial-number)\s*[:#-]?\s*([a-z0-9-]{5,})\b/i.exec(line)?.[1];
}

function evidenceLines(output: unknown): string[] {
  if (typeof output !== 'string') return [];
  return output
    .split(/\r?\n/)
    .map((line) => line.trim())
    .filter(Boolean);
}

export function parseStackMembers(output: string): StackMember[] {
  const members = new Map<string, StackMember>();
  for (const line of evidenceLines(output)) {
    if (/member\s+role\s+status/i.test(line)) continue;
    const id = memberNumber(line);
    if (id === undefined) continue;
    const known = members.get(id);
    if (!known) {
      const member: StackMember = { memberId: id, role: roleOf(line), status: memberStatusOf(line), rawLine: line };
      const priority = priorityOf(line);
      const serial = serialOf(line);
      if (priority !== undefined) member.priority = priority;
      if (serial !== undefined) member.serialNumber = serial;
      members.set(id, member);
      continue;
    }
    if (known.role === 'unknown') known.role = roleOf(line);
    if (known.status === 'unknown') known.status = memberStatusOf(line);
    if (known.priority === undefined) {
      const priority = priorityOf(line);
      if (priority !== undefined) known.priority = priority;
    }
    if (known.serialNumber === undefined) {
      const serial = serialOf(line);
      if (serial !== undefined) known.serialNumber = serial;
    }
    known.rawLine = `${known.rawLine}\n${line}`;
  }
  return [...members.values()].sort((a, b) => Number(a.memberId) - Number(b.memberId));
}

export function parseStackLinks(output: string): StackLink[] {
  const links: StackLink[] = [];
  for (const line of evidenceLines(output)) {
    if (!/(stack|irf|css|vsl|port|link|xg|ge|ten|forty|hundred)/i.test(line)) continue;
    const memberIds = [...line.matchAll(/\b(?:member|switch|slot|unit)\s*[:#-]?\s*(\d+)\b/gi)].map((m) => m[1]);
    const ports = [...line.matchAll(/\b(?:stack-?port|port|interface)\s*[:#-]?\s*([a-z]+\S*|\d+\/\d+\/\d+|\d+\/\d+)\b/gi)].map((m) => m[1]);
    const memberA = memberIds[0] ?? memberNumber(line) ?? 'unknown';
    const portA = ports[0] ?? 'stack-port';
    const link: StackLink = {
      id: `${memberA}:${portA}->${memberIds[1] ?? 'unknown'}:${ports[1] ?? 'unknown'}`,
      memberA,
      portA,
      status: linkStatusOf(line),
      rawLine: line,
    };
    if (memberIds[1] !== undefined) link.memberB = memberIds[1];
    if (ports[1] !== undefined) link.portB = ports[1];
    links.push(link);
  }
  return links;
}

// Only event words mark a log line as an anomaly. The stack-log commands filter on the stack words
// themselves, so judging on "member", "stack", "irf" and the like would mark every stack with a log as drifted.
const STACK_LOG_ANOMALY = /\b(split|dual|down|removed|lost|fail|fault|topology|主备|分裂|故障|离线)\b/i;

// The texts are stored in Chinese, as analyses always wrote them, and worded where shown through the stored
// values' "stack" templates.
const stackText = (key: string, values: Record<string, string | number> = {}) => storedText('stack', key, values);

export const STACK_TEXTS = {
  gapNoBaseline: stackText('gapNoBaseline'),
  gapNoObservation: stackText('gapNoObservation'),
  ringSingleDown: stackText('ringSingleDown'),
  logAnomaly: stackText('logAnomaly'),
};

export const STACK_SUMMARIES: Record<StackHealthState, string> = {
  verified: stackText('verified'),
  degraded: stackText('degraded'),
  drifted: stackText('drifted'),
  observed_only: stackText('observed_only'),
  baseline_only: stackText('baseline_only'),
  not_configured: stackText('not_configured'),
  unknown: stackText('not_configured'),
};

function isObject(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null && !Array.isArray(value);
}

function readBaseline(device: DeviceRecord): StackBaseline | undefined {
  const stack = device.metadata?.stack;
  if (!isObject(stack)) return undefined;
  const members = Array.isArray(stack.members)
    ? stack.members.filter(isObject).map((member) => ({ ...member, memberId: String(member.memberId ?? ''), role: String(member.role ?? '') }))
    : [];
  return { ...stack, members } as StackBaseline;
}

const memberList = (ids: string[]): string => ids.map((id) => stackText('member', { id })).join('、');

export function analyzeStack(device: DeviceRecord, evidence: StackEvidence = {}, time?: string): StackAnalysis {
  const baseline = readBaseline(device);
  const observedMembers = parseStackMembers(completeOutput(evidence.members));
  const observedLinks = parseStackLinks(completeOutput(evidence.ports));
  const baselineTopology = baseline?.topologyType;
  const topologyType: TopologyType =
    baselineTopology === 'ring' || baselineTopology === 'single'
      ? baselineTopology
      : observedLinks.length >= 2
        ? 'ring'
        : observedLinks.length === 1
          ? 'single'
          : 'unknown';
  const hasConfirmedBaseline = baseline?.confirmed === true;

  const evidenceGaps: string[] = [];
  if (!hasConfirmedBaseline) evidenceGaps.push(STACK_TEXTS.gapNoBaseline);
  if (!evidence.members?.success && !evidence.ports?.success) evidenceGaps.push(STACK_TEXTS.gapNoObservation);

  const findings: string[] = [];
  const offline = observedMembers.filter((member) => member.status === 'offline');
  const downLinks = observedLinks.filter((link) => link.status === 'down');
  if (offline.length) findings.push(stackText('membersOffline', { members: memberList(offline.map((member) => member.memberId)) }));
  if (downLinks.length) findings.push(stackText('linksDown', { count: downLinks.length }));
  if (topologyType === 'ring' && downLinks.length === 1) findings.push(STACK_TEXTS.ringSingleDown);
  const logAnomaly = typeof evidence.logs?.output === 'string' && STACK_LOG_ANOMALY.test(evidence.logs.output);
  if (logAnomaly) findings.push(STACK_TEXTS.logAnomaly);
  const observedIds = new Set(observedMembers.map((member) => member.memberId));
  const missing =
    baseline && baseline.members.length && evidence.members?.success
      ? baseline.members.map((member) => member.memberId).filter((id) => !observedIds.has(id))
      : [];
  if (missing.length) findings.push(stackText('baselineMissing', { members: memberList(missing) }));

  const observed = observedMembers.length > 0 || observedLinks.length > 0;
  let healthState: StackHealthState;
  if (!baseline && !observed) healthState = 'not_configured';
  else if (hasConfirmedBaseline && !observed) healthState = 'baseline_only';
  else if (!hasConfirmedBaseline && observed) healthState = 'observed_only';
  else if (missing.length || logAnomaly) healthState = 'drifted';
  else if (offline.length || downLinks.length) healthState = 'degraded';
  else if (hasConfirmedBaseline && observed) healthState = 'verified';
  else healthState = 'unknown';

  let evidenceStrength: EvidenceStrength;
  if (hasConfirmedBaseline && healthState === 'verified') evidenceStrength = 'strong';
  else if (hasConfirmedBaseline && (healthState === 'drifted' || healthState === 'degraded')) evidenceStrength = 'drift';
  else evidenceStrength = evidenceGaps.length ? 'gap' : 'weak';

  const master = observedMembers.find((member) => member.role === 'master')?.memberId ?? baseline?.members.find((member) => member.role === 'master')?.memberId;

  return {
    groupId: baseline?.groupId,
    groupName: baseline?.groupName ?? device.name,
    logicalDeviceName: device.name,
    managementIp: device.ip,
    topologyType,
    hasConfirmedBaseline,
    baseline,
    observedMembers,
    observedLinks,
    currentMasterMemberId: master,
    healthState,
    evidenceStrength,
    summary: STACK_SUMMARIES[healthState],
    findings,
    evidenceGaps,
    lastObservedAt: time ?? new Date().toISOString(),
    rawEvidence: evidence,
  };
}

export function summarizeStack(device: DeviceRecord, analysis?: StackAnalysis): StackSummary {
  const source = analysis ?? analyzeStack(device, {});
  return {
    summary: source.summary,
    evidenceStrength: source.evidenceStrength,
    healthState: source.healthState,
    hasConfirmedBaseline: source.hasConfirmedBaseline,
    currentMasterMemberId: source.currentMasterMemberId,
    findings: source.findings,
    evidenceGaps: source.evidenceGaps,
  };
}

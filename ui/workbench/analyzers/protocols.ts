// Protocol analyzers over structured tables: ACL decisions, aggregate members, BGP sessions, OSPF neighbours
// and spanning tree. Each reports its own gap when the table it needs is missing.
import { type AnalyzerResult, type Finding, type Gap, ids, makeFact, missing, statusOf, vendorGate } from './core';
import { prefixMatch } from './paths';

interface Common {
  runId: string;
  deviceId: string;
  vendor: string;
  sourceRef: string;
  observedAt: string;
}

const gated = (vendor: string, analyzer: string): Gap[] => {
  const gap = vendorGate(vendor, analyzer);
  return gap ? [gap] : [];
};

function result(
  runId: string,
  kind: string,
  gaps: Gap[],
  fact: Parameters<typeof makeFact>[0],
  type: string,
  severity: Finding['severity'],
  details: unknown,
): AnalyzerResult {
  const made = makeFact(fact);
  return { status: statusOf(true, gaps), facts: [made], findings: [{ id: ids(runId, kind).finding(), type, severity, factIds: [made.id], details }], gaps };
}

export interface AclRule {
  sequence: number;
  action: 'permit' | 'deny';
  protocol: string;
  source: string;
  destination: string;
  sourcePorts?: [number, number];
  destinationPorts?: [number, number];
  enabled?: boolean;
}

export interface Packet {
  source: string;
  destination: string;
  protocol: string;
  sourcePort?: number;
  destinationPort?: number;
}

const inRange = (range: [number, number] | undefined, port: number | undefined) => !range || (port !== undefined && port >= range[0] && port <= range[1]);

export function analyzeAcl({
  runId,
  deviceId,
  vendor,
  sourceRef,
  observedAt,
  rules,
  packet,
  aclName,
  direction,
}: Common & {
  rules: AclRule[];
  packet: Packet;
  aclName: string;
  direction: string;
}): AnalyzerResult {
  const gaps = gated(vendor, 'acl');
  if (!rules.length)
    return missing({ code: 'acl_rules_missing', capability: 'acl', message: '缺少结构化 ACL 规则，无法判断五元组', requiredInput: 'normalized_acl_rules' });
  const sorted = [...rules].sort((a, b) => a.sequence - b.sequence);
  const shape = (rule: AclRule) => JSON.stringify([rule.sequence, rule.protocol, rule.source, rule.destination, rule.sourcePorts, rule.destinationPorts]);
  const contradictions = sorted.filter((rule, index) =>
    sorted.some((other, at) => at !== index && shape(other) === shape(rule) && other.action !== rule.action),
  );
  const decisive = sorted.find(
    (rule) =>
      rule.enabled !== false &&
      (rule.protocol === 'ip' || rule.protocol === packet.protocol) &&
      prefixMatch(rule.source, packet.source) >= 0 &&
      prefixMatch(rule.destination, packet.destination) >= 0 &&
      inRange(rule.sourcePorts, packet.sourcePort) &&
      inRange(rule.destinationPorts, packet.destinationPort),
  );
  const decision = decisive?.action ?? 'deny';
  const [type, severity]: [string, Finding['severity']] = contradictions.length
    ? ['acl_rule_contradiction', 'critical']
    : decision === 'deny'
      ? ['acl_traffic_denied', 'critical']
      : ['acl_traffic_permitted', 'info'];
  return result(
    runId,
    'acl',
    gaps,
    {
      id: ids(runId, 'acl').fact(),
      runId,
      type: 'acl_decision',
      statement: `${deviceId} ${aclName} ${direction} 对当前五元组判定为 ${decision}${decisive ? '' : '（隐含拒绝）'}`,
      wording: { key: decisive ? 'facts.acl' : 'facts.aclImplicit', values: { device: deviceId, acl: aclName, direction, decision } },
      sourceType: 'config',
      sourceRef,
      observedAt,
      confidence: contradictions.length ? 0.7 : 1,
    },
    type,
    severity,
    { decision, matchedSequence: decisive?.sequence ?? null, contradictions: contradictions.map((rule) => rule.sequence) },
  );
}

export interface AggregateMember {
  interface: string;
  localState: string;
  peerState?: string;
  speed?: string;
  mode?: string;
  vlanSignature?: string;
}

export function analyzeAggregate({
  runId,
  deviceId,
  vendor,
  sourceRef,
  observedAt,
  aggregate,
  members,
  minimumActive = 1,
}: Common & {
  aggregate: string;
  members: AggregateMember[];
  minimumActive?: number;
}): AnalyzerResult {
  const gaps = gated(vendor, 'aggregate');
  if (!members.length) return missing({ code: 'aggregate_members_missing', capability: 'aggregate', message: '缺少聚合成员结构化状态' });
  const active = members.filter((member) => member.localState === 'active');
  const unilateral = members.filter((member) => (member.localState === 'active') !== (member.peerState === 'active'));
  const reference = active[0] ?? members[0];
  const inconsistent = members.filter(
    (member) => member.speed !== reference.speed || member.mode !== reference.mode || member.vlanSignature !== reference.vlanSignature,
  );
  const healthy = active.length >= minimumActive && !unilateral.length && !inconsistent.length;
  return result(
    runId,
    'aggregate',
    gaps,
    {
      id: ids(runId, 'aggregate').fact(),
      runId,
      type: 'aggregate_health',
      statement: `${deviceId} ${aggregate} 活动成员 ${active.length}/${members.length}，最低要求 ${minimumActive}`,
      wording: { key: 'facts.aggregate', values: { device: deviceId, aggregate, active: active.length, members: members.length, minimum: minimumActive } },
      sourceType: 'ssh',
      sourceRef,
      observedAt,
      confidence: unilateral.length ? 0.9 : 1,
    },
    healthy ? 'aggregate_healthy' : 'aggregate_anomaly',
    healthy ? 'info' : active.length < minimumActive || unilateral.length ? 'critical' : 'warning',
    {
      active: active.map((member) => member.interface),
      unilateral: unilateral.map((member) => member.interface),
      inconsistent: inconsistent.map((member) => member.interface),
    },
  );
}

export interface BgpSession {
  neighbor: string;
  state: string;
  receivedPrefixes?: number;
  expectedMinimum?: number;
  expectedMaximum?: number;
  nextHopReachable?: boolean;
  importPolicy?: string;
  expectedPolicy?: string;
}

export function analyzeBgp({ runId, deviceId, vendor, sourceRef, observedAt, sessions }: Common & { sessions: BgpSession[] }): AnalyzerResult {
  const gaps = gated(vendor, 'bgp');
  if (!sessions.length) return missing({ code: 'bgp_sessions_missing', capability: 'bgp', message: '缺少结构化 BGP 会话数据' });
  const abnormal = sessions
    .map((session) => {
      const reasons: string[] = [];
      if (session.state.toLowerCase() !== 'established') reasons.push(`state_${session.state.toLowerCase()}`);
      if (session.expectedMinimum !== undefined && (session.receivedPrefixes ?? 0) < session.expectedMinimum) reasons.push('prefixes_below_minimum');
      if (session.expectedMaximum !== undefined && (session.receivedPrefixes ?? 0) > session.expectedMaximum) reasons.push('prefixes_above_maximum');
      if (session.nextHopReachable === false) reasons.push('next_hop_unreachable');
      if (session.expectedPolicy !== undefined && session.importPolicy !== session.expectedPolicy) reasons.push('import_policy_mismatch');
      return { neighbor: session.neighbor, reasons };
    })
    .filter((item) => item.reasons.length);
  const duplicates = [...new Set(sessions.map((session) => session.neighbor).filter((item, index, all) => all.indexOf(item) !== index))];
  const established = sessions.filter((session) => session.state.toLowerCase() === 'established').length;
  const [type, severity]: [string, Finding['severity']] = duplicates.length
    ? ['bgp_observation_contradiction', 'critical']
    : abnormal.length
      ? ['bgp_session_anomaly', 'critical']
      : ['bgp_sessions_healthy', 'info'];
  return result(
    runId,
    'bgp',
    gaps,
    {
      id: ids(runId, 'bgp').fact(),
      runId,
      type: 'bgp_session_state',
      statement: `${deviceId} BGP 会话 ${sessions.length} 个，Established ${established} 个，异常 ${abnormal.length} 个`,
      wording: { key: 'facts.bgp', values: { device: deviceId, sessions: sessions.length, established, abnormal: abnormal.length } },
      sourceType: 'ssh',
      sourceRef,
      observedAt,
      confidence: duplicates.length ? 0.75 : 1,
    },
    type,
    severity,
    { abnormal, duplicates },
  );
}

export interface OspfNeighbor {
  id: string;
  state: string;
  area?: string;
  interface?: string;
  expectedArea?: string;
  expectedInterface?: string;
}

export function analyzeOspf({ runId, deviceId, vendor, sourceRef, observedAt, neighbors }: Common & { neighbors: OspfNeighbor[] }): AnalyzerResult {
  const gaps = gated(vendor, 'ospf');
  if (!neighbors.length) return missing({ code: 'ospf_neighbors_missing', capability: 'ospf', message: '缺少结构化 OSPF 邻居数据' });
  const abnormal = neighbors
    .map((neighbor) => {
      const reasons: string[] = [];
      const state = neighbor.state.toLowerCase().split('/')[0];
      if (state !== 'full') reasons.push(`state_${state}`);
      if (neighbor.expectedArea !== undefined && neighbor.area !== neighbor.expectedArea) reasons.push('area_mismatch');
      if (neighbor.expectedInterface !== undefined && neighbor.interface !== neighbor.expectedInterface) reasons.push('interface_mismatch');
      return { id: neighbor.id, reasons: reasons.join(',') };
    })
    .filter((item) => item.reasons);
  const duplicates = [...new Set(neighbors.map((item) => item.id).filter((item, index, all) => all.indexOf(item) !== index))];
  const full = neighbors.length - neighbors.filter((neighbor) => neighbor.state.toLowerCase().split('/')[0] !== 'full').length;
  const [type, severity]: [string, Finding['severity']] = duplicates.length
    ? ['ospf_observation_contradiction', 'critical']
    : abnormal.length
      ? ['ospf_neighbor_anomaly', 'critical']
      : ['ospf_neighbors_healthy', 'info'];
  return result(
    runId,
    'ospf',
    gaps,
    {
      id: ids(runId, 'ospf').fact(),
      runId,
      type: 'ospf_neighbor_state',
      statement: `${deviceId} OSPF 邻居 ${neighbors.length} 个，Full ${full} 个，异常 ${abnormal.length} 个`,
      wording: { key: 'facts.ospf', values: { device: deviceId, neighbors: neighbors.length, full, abnormal: abnormal.length } },
      sourceType: 'ssh',
      sourceRef,
      observedAt,
    },
    type,
    severity,
    { abnormal, duplicates },
  );
}

export interface StpPort {
  deviceId: string;
  interface: string;
  role: string;
  state: string;
}

export function analyzeStp({
  runId,
  deviceId,
  vendor,
  sourceRef,
  observedAt,
  ports,
  rootBridgeIds,
  topologyChanges = 0,
  warningThreshold = 5,
}: Common & {
  ports: StpPort[];
  rootBridgeIds: string[];
  topologyChanges?: number;
  warningThreshold?: number;
}): AnalyzerResult {
  const gaps = gated(vendor, 'stp');
  if (!ports.length) return missing({ code: 'stp_ports_missing', capability: 'stp', message: '缺少 STP 端口角色和状态' });
  const lower = (text: string) => text.toLowerCase();
  const blocked = ports.filter((port) => ['blocking', 'discarding'].includes(lower(port.state)));
  const unknown = ports.filter((port) => lower(port.state) === 'unknown' || lower(port.role) === 'unknown');
  const roots = [...new Set(rootBridgeIds)];
  const loopRisk = roots.length > 1 || (ports.length >= 3 && ports.every((port) => lower(port.state) === 'forwarding' && lower(port.role) === 'designated'));
  const [type, severity]: [string, Finding['severity']] = loopRisk
    ? ['stp_loop_risk', 'critical']
    : topologyChanges >= warningThreshold
      ? ['stp_unstable', 'warning']
      : ['stp_state_consistent', 'info'];
  return result(
    runId,
    'stp',
    gaps,
    {
      id: ids(runId, 'stp').fact(),
      runId,
      type: 'stp_state',
      statement: `${deviceId} 根桥观测 ${roots.join(',') || '未知'}，阻塞端口 ${blocked.length} 个，拓扑变化 ${topologyChanges} 次`,
      wording: roots.length
        ? { key: 'facts.stp', values: { device: deviceId, roots: roots.join(','), blocked: blocked.length, changes: topologyChanges } }
        : { key: 'facts.stp', values: { device: deviceId, roots: { key: 'facts.unknownRoot' }, blocked: blocked.length, changes: topologyChanges } },
      sourceType: 'ssh',
      sourceRef,
      observedAt,
      confidence: unknown.length ? 0.75 : 1,
    },
    type,
    severity,
    { blocked: blocked.map((port) => port.interface), unknown: unknown.map((port) => port.interface), roots },
  );
}

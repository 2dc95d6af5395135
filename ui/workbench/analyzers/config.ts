// Configuration analyzers: the block parser and its categories, the snapshot index with its risk rules, the
// version difference and the VLAN path check over access and trunk ports.
import { diffConfigs } from '../../devices/configDiff';
import { interfaceVendorOf } from '../../devices/vendors';
import { interfaceKey, type InterfaceVendor } from '../../shell/interfaceNames';
import { vendorProfileOf } from '../capabilities';
import { redactText } from '../redaction';
import { type AnalyzerResult, type Finding, type Gap, ids, makeFact, statusOf, vendorGate } from './core';

export interface ConfigBlock {
  key: string;
  header: string;
  lines: string[];
}

const OPENER =
  /^(interface|vlan|router|ospf|bgp|ip route(?:-static)?|ipv6 route-static|ip access-list|acl|route-policy|policy-map|class-map|line|aaa|stp|spanning-tree)\b/i;

export function parseConfigBlocks(text: string): ConfigBlock[] {
  const blocks: ConfigBlock[] = [];
  let open: ConfigBlock | undefined;
  for (const raw of text.split(/\r?\n/)) {
    const line = raw.trimEnd();
    const trimmed = line.trim();
    if (!trimmed || /^<.*>$/.test(trimmed)) continue;
    if (trimmed === '!' || trimmed === '#') {
      open = undefined;
      continue;
    }
    if (OPENER.test(trimmed)) {
      open = { key: trimmed.toLowerCase().replace(/\s+/g, ' '), header: trimmed, lines: [] };
      blocks.push(open);
    } else open?.lines.push(trimmed);
  }
  return blocks;
}

export type BlockCategory = 'interface' | 'vlan' | 'route' | 'acl' | 'stp' | 'ospf' | 'bgp' | 'system';

export function blockCategory(block: Pick<ConfigBlock, 'header'>): BlockCategory {
  const header = block.header.toLowerCase();
  if (header.startsWith('interface')) return 'interface';
  if (header.startsWith('vlan')) return 'vlan';
  if (/^(?:router|ip route|ipv6 route-static|route-policy)/.test(header)) return 'route';
  if (/^(?:acl|ip access-list|policy-map|class-map)/.test(header)) return 'acl';
  if (/^(?:stp|spanning-tree)/.test(header)) return 'stp';
  if (header.includes('ospf')) return 'ospf';
  if (header.includes('bgp')) return 'bgp';
  return 'system';
}

const RISK_RULES: Array<[string, Finding['severity'], RegExp, string]> = [
  ['plaintext_password_configuration', 'critical', /\b(?:password|secret)\s+(?:simple|plaintext)\b/i, '配置显式声明了明文口令模式'],
  ['telnet_service_enabled', 'warning', /\btelnet\s+(?:server\s+)?enable\b/i, '配置显式启用了 Telnet 服务'],
  ['unencrypted_http_service_enabled', 'warning', /\bhttp\s+(?:server\s+)?enable\b/i, '配置显式启用了未加密 HTTP 管理服务'],
];

export interface SnapshotInput {
  runId: string;
  config: string;
  vendor: string;
  sourceRef: string;
  observedAt: string;
}

export function analyzeConfigSnapshot({ runId, config, vendor, sourceRef, observedAt }: SnapshotInput) {
  // The redaction runs before anything else reads the text, so no finding can quote a secret.
  const redacted = redactText(config);
  const blocks = parseConfigBlocks(redacted);
  const vendorId = vendorProfileOf(vendor);
  const gaps: Gap[] = [];
  if (vendorId === 'unknown')
    gaps.push({
      code: 'unsupported',
      capability: 'config_snapshot',
      message: '无法识别配置厂商，保留通用块索引但不猜测厂商语义',
      requiredInput: 'recognized_vendor',
    });
  if (!blocks.length)
    gaps.push({
      code: 'config_blocks_missing',
      capability: 'config_snapshot',
      message: '未解析到受支持的配置块，原始快照仍保留为 Artifact',
      requiredInput: 'supported_config_block_syntax',
    });
  const categories: BlockCategory[] = [];
  for (const block of blocks) {
    const category = blockCategory(block);
    if (!categories.includes(category)) categories.push(category);
  }
  if (vendorId !== 'unknown')
    for (const category of ['vlan', 'route', 'acl', 'stp', 'ospf', 'bgp'] as const) {
      if (!categories.includes(category)) continue;
      const gap = vendorGate(vendor, category);
      if (gap) gaps.push(gap);
    }
  const fact = makeFact({
    id: ids(runId, 'config-snapshot').fact(),
    runId,
    type: 'config_snapshot_index',
    statement: `配置快照已脱敏并解析为 ${blocks.length} 个配置块，识别厂商 ${vendorId}`,
    wording: { key: 'facts.configParsed', values: { count: blocks.length, vendor: vendorId } },
    sourceType: 'config',
    sourceRef,
    observedAt,
    confidence: vendorId === 'unknown' ? 0.7 : 1,
  });
  const index = ids(runId, 'config-snapshot-index');
  const findings: Finding[] = categories.map((category, position) => {
    const own = blocks.filter((block) => blockCategory(block) === category);
    return {
      id: index.finding(position + 1),
      type: 'config_block_inventory',
      severity: 'info',
      factIds: [fact.id],
      details: {
        category,
        evidenceLines: own.slice(0, 5).map((block) => block.header),
        blockCount: own.length,
        description: `${category} 类配置块 ${own.length} 个`,
      },
      wording: { key: 'configBlocks', values: { category, count: own.length } },
    };
  });
  const risk = ids(runId, 'config-snapshot-risk');
  const lines = redacted.split(/\r?\n/);
  RISK_RULES.forEach(([type, severity, pattern, description], position) => {
    const line = lines.find((item) => pattern.test(item));
    if (line === undefined) return;
    findings.push({
      id: risk.finding(position + 1),
      type,
      severity,
      factIds: [fact.id],
      details: { category: 'system', evidenceLines: [line.trim()], blockCount: 1, description },
      wording: { key: `configRisk.${type}` },
    });
  });
  return { status: statusOf(findings.length > 0, gaps), facts: [fact], findings, gaps, blocks, redactedText: redacted, vendorId };
}

export interface DiffInput {
  runId: string;
  oldConfig: string;
  newConfig: string;
  vendor: string;
  oldSourceRef: string;
  newSourceRef: string;
  observedAt: string;
}

export function analyzeConfigDiff({ runId, oldConfig, newConfig, vendor, oldSourceRef, newSourceRef, observedAt }: DiffInput): AnalyzerResult {
  const lineDiff = diffConfigs(oldConfig, newConfig);
  const gap = vendorGate(vendor, 'config_diff');
  const semanticChanges: Array<{ key: string; change: 'added' | 'removed' | 'modified' }> = [];
  if (!gap) {
    const byKey = (text: string) => new Map(parseConfigBlocks(text).map((block) => [block.key, block.lines.join('\n')]));
    const before = byKey(oldConfig);
    const after = byKey(newConfig);
    for (const [key, body] of after) {
      if (!before.has(key)) semanticChanges.push({ key, change: 'added' });
      else if (before.get(key) !== body) semanticChanges.push({ key, change: 'modified' });
    }
    for (const key of before.keys()) if (!after.has(key)) semanticChanges.push({ key, change: 'removed' });
  }
  const count = lineDiff.added.length + lineDiff.removed.length + lineDiff.modified.length + semanticChanges.length;
  const make = ids(runId, 'config-diff');
  const facts =
    count > 0
      ? [
          makeFact({
            id: make.fact(),
            runId,
            type: 'config_version_change',
            statement: `配置版本存在 ${count} 项行级或语义级变化`,
            wording: { key: 'facts.configChanges', values: { count } },
            sourceType: 'config',
            sourceRef: `${oldSourceRef}->${newSourceRef}`,
            observedAt,
            freshness: 'historical',
          }),
        ]
      : [];
  const findings: Finding[] = [
    {
      id: make.finding(),
      type: count > 0 ? 'config_changed' : 'config_unchanged',
      severity: count > 0 ? 'warning' : 'info',
      factIds: facts.map((fact) => fact.id),
      details: { lineDiff, semanticChanges },
    },
  ];
  const gaps = gap ? [gap] : [];
  return { status: statusOf(true, gaps), facts, findings, gaps };
}

/** The VLAN numbers a list names: "10,20 30-32" or "10 20 30 to 32". */
export function parseVlanList(text: string): Set<number> {
  const words = text
    .replace(/,/g, ' ')
    .replace(/(?<!\d)(\d+)\s*-\s*(\d+)/g, '$1 to $2')
    .trim()
    .split(/\s+/);
  const found = new Set<number>();
  for (let i = 0; i < words.length; i += 1) {
    const start = Number(words[i]);
    if (!/^\d+$/.test(words[i])) continue;
    if (words[i + 1] === 'to' && /^\d+$/.test(words[i + 2] ?? '')) {
      const end = Math.min(Number(words[i + 2]), 4094);
      for (let vlan = Math.max(start, 1); vlan <= end; vlan += 1) found.add(vlan);
      i += 2;
    } else if (start >= 1 && start <= 4094) found.add(start);
  }
  return found;
}

interface PortConfig {
  mode?: 'access' | 'trunk';
  accessVlan?: number;
  allowed?: Set<number>;
}

function portsOf(config: string, vendor: InterfaceVendor | undefined): { vlans: Set<number>; ports: Map<string, PortConfig> } {
  const vlans = new Set<number>();
  const ports = new Map<string, PortConfig>();
  for (const line of config.split(/\r?\n/)) {
    const defined = /^vlan\s+(\d{1,4})\b/i.exec(line.trim());
    if (defined && Number(defined[1]) <= 4094) vlans.add(Number(defined[1]));
  }
  for (const block of parseConfigBlocks(config)) {
    if (blockCategory(block) !== 'interface') continue;
    const port: PortConfig = {};
    let cisco = false;
    for (const line of block.lines) {
      if (/^(?:port link-type|switchport mode)\s+access/i.test(line)) port.mode = 'access';
      if (/^(?:port link-type|switchport mode)\s+trunk/i.test(line)) {
        port.mode = 'trunk';
        cisco ||= /^switchport/i.test(line);
      }
      const access = /^(?:port default vlan|switchport access vlan)\s+(\d{1,4})/i.exec(line);
      if (access) port.accessVlan = Number(access[1]);
      const allowed = /^(?:port trunk (?:permit|allow-pass) vlan|switchport trunk allowed vlan)\s+(.+)$/i.exec(line);
      if (allowed) port.allowed = new Set([...(port.allowed ?? []), ...parseVlanList(allowed[1])]);
    }
    // A Cisco trunk with no allowed list carries every VLAN.
    if (port.mode === 'trunk' && cisco && !port.allowed) port.allowed = parseVlanList('1-4094');
    ports.set(interfaceKey(block.header, vendor), port);
  }
  return { vlans, ports };
}

export interface VlanHop {
  deviceId: string;
  vendor: string;
  softwareVersion?: string;
  config: string;
  sourceRef: string;
  ingressInterface?: string;
  egressInterface?: string;
}

export function analyzeVlanPath({ runId, vlanId, hops, observedAt }: { runId: string; vlanId: number; hops: VlanHop[]; observedAt: string }): AnalyzerResult {
  const gaps: Gap[] = [];
  const checks: Array<{ deviceId: string; check: string; interface?: string; passed: boolean; observed: string }> = [];
  const refs: string[] = [];
  for (const hop of hops) {
    const gate = vendorGate(hop.vendor, 'vlan', hop.softwareVersion);
    if (gate) {
      gaps.push({ ...gate, message: `${hop.deviceId}: ${gate.message}` });
      continue;
    }
    refs.push(hop.sourceRef);
    const vendor = interfaceVendorOf(hop.vendor);
    const { vlans, ports } = portsOf(hop.config, vendor);
    checks.push({
      deviceId: hop.deviceId,
      check: 'vlan_exists',
      passed: vlans.has(vlanId),
      observed: vlans.has(vlanId) ? `VLAN ${vlanId}` : '未找到显式 VLAN 定义',
    });
    for (const name of [...new Set([hop.ingressInterface, hop.egressInterface].filter((item): item is string => !!item))]) {
      const port = ports.get(interfaceKey(name, vendor));
      if (!port) {
        gaps.push({
          code: 'interface_config_missing',
          capability: 'vlan',
          message: `${hop.deviceId} 缺少接口 ${name} 的配置块`,
          requiredInput: 'interface_config',
        });
      } else if (port.mode === 'access') {
        checks.push({
          deviceId: hop.deviceId,
          check: 'access_vlan',
          interface: name,
          passed: port.accessVlan === vlanId,
          observed: port.accessVlan !== undefined ? `access VLAN ${port.accessVlan}` : 'access VLAN 未声明',
        });
      } else if (port.mode === 'trunk') {
        const allowed = port.allowed ?? new Set<number>();
        checks.push({ deviceId: hop.deviceId, check: 'trunk_allowed', interface: name, passed: allowed.has(vlanId), observed: `允许 ${allowed.size} 个 VLAN` });
      } else {
        gaps.push({
          code: 'interface_mode_unknown',
          capability: 'vlan',
          message: `${hop.deviceId} ${name} 无法确定 Access/Trunk 模式`,
          requiredInput: 'interface_switchport_mode',
        });
      }
    }
  }
  if (!hops.length) gaps.push({ code: 'vlan_hops_missing', capability: 'vlan', message: '缺少 VLAN 路径设备配置', requiredInput: 'vlan+config' });
  const make = ids(runId, 'vlan');
  const failed = checks.filter((check) => !check.passed).length;
  const facts = checks.length
    ? [
        makeFact({
          id: make.fact(),
          runId,
          type: 'vlan_path_check',
          statement: `VLAN ${vlanId} 路径检查 ${checks.length} 项，失败 ${failed} 项`,
          wording: { key: 'facts.vlanPath', values: { vlan: vlanId, checks: checks.length, failed } },
          sourceType: 'config',
          sourceRef: refs.join(','),
          observedAt,
        }),
      ]
    : [];
  const findings: Finding[] = checks.length
    ? [
        {
          id: make.finding(),
          type: failed ? 'vlan_path_inconsistent' : 'vlan_path_consistent',
          severity: failed ? 'critical' : 'info',
          factIds: facts.map((fact) => fact.id),
          details: { vlan: vlanId, checks },
        },
      ]
    : [];
  return { status: statusOf(checks.length > 0, gaps), facts, findings, gaps };
}

import { diffConfigs, type ConfigDiff } from '../devices/configDiff';
import { interfaceKey } from '../shell/interfaceNames';
import { fillTemplate } from '../shell/templates';
import { workbenchRunZh } from '../locales/workbenchRun';

// What each supported vendor's parsing is backed by, and the configuration analysis that the trace engine and the
// workbench's analysis share. A capability without real device samples behind it is reported as a gap instead of
// being parsed on a guess.

// A gap's or a fact's text as the workbench run stores it: the Chinese of its template under the run's texts, worded
// in the language it is shown in (a gap by matching it against those templates, a fact by the key it carries).
const runText = (template: string, values: Record<string, string | number> = {}) =>
  fillTemplate(template, Object.fromEntries(Object.entries(values).map(([name, value]) => [name, String(value)])));
const gapText = (key: keyof typeof workbenchRunZh.gaps, values?: Record<string, string | number>) => runText(workbenchRunZh.gaps[key], values);

export type CapabilityLevel = 'verified_by_existing_test' | 'code_path_only' | 'unsupported';

export interface VendorEvidenceProfile {
  id: string;
  /** The names a device's vendor field may hold for this vendor, in either language. */
  aliases: string[];
  commandProfile: CapabilityLevel;
  interfaceParser: CapabilityLevel;
  cpuParser: CapabilityLevel;
  ipamDiscovery: CapabilityLevel;
  terminalTrace: CapabilityLevel;
  existingEvidence: string[];
  knownGaps: string[];
}

const V: CapabilityLevel = 'verified_by_existing_test';
const C: CapabilityLevel = 'code_path_only';
const U: CapabilityLevel = 'unsupported';

export const vendorEvidenceProfiles: readonly VendorEvidenceProfile[] = [
  {
    id: 'huawei',
    aliases: ['华为', 'Huawei'],
    commandProfile: V,
    interfaceParser: V,
    cpuParser: V,
    ipamDiscovery: V,
    terminalTrace: V,
    existingEvidence: [
      'ui/collection/fixtures/huawei: interface, CPU, memory, version and stack output pairs',
      'ui/trace/fixtures/huawei: ARP, MAC table, interface status and LLDP output pairs',
      'ui/topology/fixtures/neighbors/huawei: LLDP neighbour tables',
    ],
    knownGaps: [gapText('vendorSamplesHuawei')],
  },
  {
    id: 'h3c',
    aliases: ['H3C', '新华三'],
    commandProfile: C,
    interfaceParser: V,
    cpuParser: C,
    ipamDiscovery: V,
    terminalTrace: V,
    existingEvidence: [
      'ui/collection/fixtures/h3c: interface, inventory and transceiver output pairs',
      'ui/trace/fixtures/h3c: ARP and MAC table output pairs',
      'ui/topology/fixtures/neighbors/h3c: LLDP neighbour tables',
    ],
    knownGaps: [gapText('vendorSamplesH3c')],
  },
  {
    id: 'cisco',
    aliases: ['思科', 'Cisco'],
    commandProfile: V,
    interfaceParser: C,
    cpuParser: C,
    ipamDiscovery: V,
    terminalTrace: V,
    existingEvidence: [
      'ui/collection/fixtures/cisco: interface status, version, CPU and memory output pairs',
      'ui/trace/fixtures/cisco: ARP, MAC table, interface status and CDP output pairs',
      'ui/topology/fixtures/neighbors/cisco: CDP and LLDP neighbour tables',
      'e2e device commands: the scripted Cisco command line over SSH with enable',
    ],
    knownGaps: [gapText('vendorSamplesCisco')],
  },
  {
    id: 'ruijie',
    aliases: ['锐捷', 'Ruijie', 'RGOS'],
    commandProfile: C,
    interfaceParser: C,
    cpuParser: C,
    ipamDiscovery: C,
    terminalTrace: C,
    existingEvidence: [],
    knownGaps: [gapText('vendorSamplesRuijie')],
  },
  {
    id: 'arista',
    aliases: ['Arista', 'EOS'],
    commandProfile: C,
    interfaceParser: C,
    cpuParser: C,
    ipamDiscovery: C,
    terminalTrace: C,
    existingEvidence: [],
    knownGaps: [gapText('vendorSamplesArista')],
  },
  {
    id: 'juniper',
    aliases: ['Juniper', '瞻博', 'Junos'],
    commandProfile: V,
    interfaceParser: V,
    cpuParser: V,
    ipamDiscovery: U,
    terminalTrace: C,
    existingEvidence: [
      'ui/collection/fixtures/juniper: interface, route engine, optics and version output pairs',
      'ui/trace/fixtures/juniper: ARP and ethernet-switching table output pairs',
      'ui/topology/fixtures/neighbors/juniper: LLDP neighbour tables',
    ],
    knownGaps: [gapText('vendorSamplesJuniper')],
  },
  {
    id: 'nokia',
    aliases: ['Nokia', 'SR OS', 'SR Linux'],
    commandProfile: C,
    interfaceParser: V,
    cpuParser: U,
    ipamDiscovery: V,
    terminalTrace: C,
    existingEvidence: [
      'ui/collection/fixtures/nokia: SR OS and SR Linux port tables, SR OS configuration and ARP (base router and VPRN) pairs',
      'ui/trace/fixtures/nokia: SR OS ARP, service FDB and port tables, SR Linux interface brief pairs',
      'ui/topology/fixtures/neighbors/nokia: SR OS and SR Linux LLDP neighbour tables',
    ],
    knownGaps: [gapText('vendorSamplesNokia')],
  },
];

// The analyzer families of the workbench (one list: the workbench runs these, and each is rated per vendor here).
export const analysisCapabilities = [
  'entity',
  'config_diff',
  'endpoint',
  'topology',
  'vlan',
  'interface',
  'route',
  'acl',
  'aggregate',
  'stp',
  'ospf',
  'bgp',
  'change_correlation',
  'event_correlation',
  'baseline',
] as const;
export type AnalysisCapability = (typeof analysisCapabilities)[number];

const wellSampled = new Set(['huawei', 'h3c', 'cisco']);

function levelOf(profile: VendorEvidenceProfile, capability: AnalysisCapability): CapabilityLevel {
  switch (capability) {
    case 'entity':
    case 'topology':
      return V;
    case 'config_diff':
      return wellSampled.has(profile.id) ? V : C;
    case 'endpoint':
      return profile.terminalTrace;
    case 'vlan':
      return profile.ipamDiscovery;
    case 'interface':
      return profile.interfaceParser;
    case 'route':
      return wellSampled.has(profile.id) ? C : U;
    default:
      return C;
  }
}

export interface VendorCapabilityRecord {
  vendor: string;
  aliases: string[];
  verifiedVersionPatterns: RegExp[];
  capabilities: Record<AnalysisCapability, CapabilityLevel>;
  evidence: string[];
  gaps: string[];
}

export const vendorCapabilityLevels: readonly VendorCapabilityRecord[] = vendorEvidenceProfiles.map((profile) => ({
  vendor: profile.id,
  aliases: profile.aliases,
  verifiedVersionPatterns: [],
  capabilities: Object.fromEntries(analysisCapabilities.map((capability) => [capability, levelOf(profile, capability)])) as Record<
    AnalysisCapability,
    CapabilityLevel
  >,
  evidence: profile.existingEvidence,
  gaps: profile.knownGaps,
}));

export interface CapabilityGap {
  code: 'unsupported' | 'unverified_vendor_version' | 'unverified_vendor_parser';
  capability: string;
  vendor: string;
  message: string;
  requiredInput?: string;
}

export function normalizeAnalysisVendor(text: string | null | undefined): string {
  const value = (text ?? '').trim().toLowerCase();
  if (!value) return 'unknown';
  const profile = vendorEvidenceProfiles.find((candidate) => candidate.id === value || candidate.aliases.some((alias) => alias.toLowerCase() === value));
  return profile ? profile.id : 'unknown';
}

/** The gap that forbids or weakens parsing `capability` for the vendor, or nothing when it is backed by samples. */
export function capabilityGap(vendorText: string, capability: string, softwareVersion?: string): CapabilityGap | null {
  const vendor = normalizeAnalysisVendor(vendorText);
  if (vendor === 'unknown') {
    return { code: 'unsupported', capability, vendor, message: gapText('unknownVendor') };
  }
  const record = vendorCapabilityLevels.find((candidate) => candidate.vendor === vendor)!;
  const level: CapabilityLevel | undefined = (record.capabilities as Record<string, CapabilityLevel>)[capability];
  const version = softwareVersion?.trim();
  if (level === V) {
    if (!version || record.verifiedVersionPatterns.some((pattern) => pattern.test(version))) return null;
    return {
      code: 'unverified_vendor_version',
      capability,
      vendor,
      message: gapText('noVersionSample', { vendor, version }),
      requiredInput: 'verified_version_sample',
    };
  }
  if (level === U) {
    return { code: 'unsupported', capability, vendor, message: gapText('unsupported', { vendor, analyzer: capability }) };
  }
  return {
    code: 'unverified_vendor_parser',
    capability,
    vendor,
    message: gapText('unverified', { vendor, analyzer: capability }),
  };
}

export type AnalysisStatus = 'success' | 'partial' | 'unsupported';

export function analysisStatus(gaps: CapabilityGap[], allowUnsupported: boolean): AnalysisStatus {
  if (!allowUnsupported && gaps.some((gap) => gap.code === 'unsupported')) return 'unsupported';
  return gaps.length > 0 ? 'partial' : 'success';
}

export const factId = (runId: string, kind: string, index: number) => `${runId}-${kind}-fact-${index + 1}`;
export const findingId = (runId: string, kind: string, index: number) => `${runId}-${kind}-finding-${index + 1}`;
export const evidenceId = (runId: string, kind: string, index: number) => `${runId}-${kind}-evidence-${index + 1}`;

export interface AnalysisFact {
  id: string;
  runId: string;
  type: string;
  statement: string;
  sourceType: string;
  sourceRef: string;
  observedAt: string;
  freshness: string;
  confidence: number;
  /** The statement by its key under the run's texts; the statement above is the run's own. */
  wording?: { key: string; values?: Record<string, unknown> };
}

export interface AnalysisFinding {
  id: string;
  type: string;
  severity: 'info' | 'warning' | 'critical' | string;
  factIds: string[];
  details: Record<string, unknown>;
}

export interface AnalysisEvidence {
  id: string;
  runId: string;
  factIds: string[];
  relation: 'supports' | 'contradicts' | 'neutral';
  interpretation: string;
  confidence: number;
}

const reassuringEndings = ['_healthy', '_consistent', '_complete', '_permitted', '_unchanged', '_not_correlated'];

export function evidenceFromFindings(runId: string, kind: string, findings: AnalysisFinding[]): AnalysisEvidence[] {
  return findings
    .filter((finding) => finding.factIds.length > 0)
    .map((finding, index) => ({
      id: evidenceId(runId, kind, index),
      runId,
      factIds: finding.factIds,
      relation: finding.severity !== 'info' ? 'supports' : reassuringEndings.some((ending) => finding.type.endsWith(ending)) ? 'contradicts' : 'neutral',
      interpretation: `${finding.type}:${finding.severity}`,
      confidence: finding.severity === 'critical' ? 0.95 : 0.9,
    }));
}

export interface ConfigBlock {
  key: string;
  header: string;
  lines: string[];
}

const blockHeader =
  /^(interface|vlan|router|ospf|bgp|ip route(?:-static)?|ipv6 route-static|ip access-list|acl|route-policy|policy-map|class-map|line|aaa|stp|spanning-tree)\b/i;

/** Cuts a configuration into its interface, VLAN, routing and policy blocks; lines outside a block are dropped. */
export function parseConfigBlocks(config: string): ConfigBlock[] {
  const blocks: ConfigBlock[] = [];
  let current: ConfigBlock | null = null;
  for (const raw of (config ?? '').split('\n')) {
    const line = raw.replace(/\r$/, '').trimEnd();
    const trimmed = line.trim();
    if (!trimmed || (trimmed.startsWith('<') && trimmed.endsWith('>'))) continue;
    if (trimmed === '!' || trimmed === '#') {
      current = null;
    } else if (blockHeader.test(trimmed)) {
      current = { key: trimmed.toLowerCase().replace(/\s+/g, ' '), header: trimmed, lines: [] };
      blocks.push(current);
    } else if (current) {
      current.lines.push(trimmed);
    }
  }
  return blocks;
}

export interface SemanticChange {
  blockKey: string;
  kind: 'added' | 'removed' | 'modified';
  before?: string[];
  after?: string[];
}

// An interface block is the same block however the version spells its name ("interface GE0/0/1", "interface
// GigabitEthernet0/0/1"); the change names it as the newer version does.
const blockIdentity = (block: ConfigBlock) => (/^interface\s/i.test(block.header) ? `interface ${interfaceKey(block.header)}` : block.key);

export function diffConfigBlocks(oldBlocks: ConfigBlock[], newBlocks: ConfigBlock[]): SemanticChange[] {
  const index = (blocks: ConfigBlock[]) => new Map(blocks.map((block) => [blockIdentity(block), block]));
  const before = index(oldBlocks);
  const after = index(newBlocks);
  const changes: SemanticChange[] = [];
  for (const [identity, old] of before) {
    const current = after.get(identity);
    if (!current) changes.push({ blockKey: old.key, kind: 'removed', before: old.lines });
    else if (old.lines.join('\n') !== current.lines.join('\n')) {
      changes.push({ blockKey: current.key, kind: 'modified', before: old.lines, after: current.lines });
    }
  }
  for (const [identity, block] of after) {
    if (!before.has(identity)) changes.push({ blockKey: block.key, kind: 'added', after: block.lines });
  }
  return changes;
}

export interface ConfigDiffInput {
  runId: string;
  vendor: string;
  softwareVersion?: string;
  oldConfig: string;
  newConfig: string;
  oldSourceRef: string;
  newSourceRef: string;
  observedAt: string;
}

export interface ConfigDiffAnalysis {
  status: AnalysisStatus;
  facts: AnalysisFact[];
  findings: AnalysisFinding[];
  gaps: CapabilityGap[];
}

export function analyzeConfigDiff(input: ConfigDiffInput): ConfigDiffAnalysis {
  const lineDiff: ConfigDiff = diffConfigs(input.oldConfig, input.newConfig);
  const gap = capabilityGap(input.vendor, 'config_diff', input.softwareVersion);
  const gaps = gap ? [gap] : [];
  const semanticChanges = gap ? [] : diffConfigBlocks(parseConfigBlocks(input.oldConfig), parseConfigBlocks(input.newConfig));
  const count = lineDiff.added.length + lineDiff.removed.length + lineDiff.modified.length + semanticChanges.length;
  const facts: AnalysisFact[] =
    count > 0
      ? [
          {
            id: factId(input.runId, 'config-diff', 0),
            runId: input.runId,
            type: 'config_version_change',
            statement: runText(workbenchRunZh.facts.configChanges, { count }),
            wording: { key: 'facts.configChanges', values: { count } },
            sourceType: 'config',
            sourceRef: `${input.oldSourceRef}->${input.newSourceRef}`,
            observedAt: input.observedAt,
            freshness: 'historical',
            confidence: 1,
          },
        ]
      : [];
  const findings: AnalysisFinding[] = [
    {
      id: findingId(input.runId, 'config-diff', 0),
      type: count > 0 ? 'config_changed' : 'config_unchanged',
      severity: count > 0 ? 'warning' : 'info',
      factIds: facts.map((fact) => fact.id),
      details: { lineDiff, semanticChanges },
    },
  ];
  return { status: analysisStatus(gaps, true), facts, findings, gaps };
}

// Fault scenarios, their playbooks and starting hypotheses, kept as data: a new scenario is a new row.
import { workbenchRunZh } from '../../locales/workbenchRun';
export type ScenarioId =
  | 'endpoint_no_internet'
  | 'cross_subnet_tcp_unreachable'
  | 'vlan_unreachable'
  | 'interface_flap'
  | 'aggregate_anomaly'
  | 'ospf_anomaly'
  | 'bgp_anomaly'
  | 'generic_diagnosis';

export const SCENARIO_IDS: readonly ScenarioId[] = [
  'endpoint_no_internet',
  'cross_subnet_tcp_unreachable',
  'vlan_unreachable',
  'interface_flap',
  'aggregate_anomaly',
  'ospf_anomaly',
  'bgp_anomaly',
  'generic_diagnosis',
];

export const PLAYBOOK_VERSION = '1.0.0';

export interface PlaybookStep {
  id: string;
  objective: string;
  capability: string;
  risk: 'R1' | 'R2';
  optional: boolean;
}

// A step without its objective, which comes from the run's tables by scenario and step.
type StepRow = Omit<PlaybookStep, 'objective'>;
const step = (id: string, capability: string, risk: 'R1' | 'R2' = 'R1', optional = false): StepRow => ({ id, capability, risk, optional });

export interface Scenario {
  id: ScenarioId;
  title: string;
  detect?: RegExp;
  steps: PlaybookStep[];
  hypotheses: Array<[category: string, statement: string]>;
}

// Step objectives and starting hypotheses are the run's stored (Chinese) texts from its tables, so each has its
// wording in every language; the first hypothesis is the active one.
const stored = workbenchRunZh;
const scenario = ({ steps, ...row }: Omit<Scenario, 'steps' | 'hypotheses'> & { steps: StepRow[] }): Scenario => {
  const objectives = (stored.playbookObjectives as Record<string, Record<string, string>>)[row.id] ?? {};
  const hypotheses = (stored.hypotheses as unknown as Record<string, Record<string, string> | undefined>)[row.id] ?? {};
  return {
    ...row,
    steps: steps.map((item) => ({ ...item, objective: objectives[item.id] })),
    hypotheses: Object.entries(hypotheses),
  };
};

export const SCENARIOS: readonly Scenario[] = [
  scenario({
    id: 'endpoint_no_internet',
    title: '终端无法上网',
    detect: /无法上网|不能上网|上不了网|无法访问互联网|no internet/i,
    steps: [
      step('locate-endpoint', 'endpoint'),
      step('calculate-path', 'topology'),
      step('verify-vlan', 'vlan'),
      step('verify-interface', 'interface', 'R2', true),
      step('verify-route', 'route', 'R2', true),
    ],
  }),
  scenario({
    id: 'cross_subnet_tcp_unreachable',
    title: '跨网段 TCP 不通',
    detect: /跨网段.*(?:TCP|端口|不通)|TCP.*(?:不通|失败|超时)/i,
    steps: [step('locate-endpoints', 'endpoint'), step('calculate-path', 'route'), step('match-acl', 'acl'), step('verify-live', 'route', 'R2', true)],
  }),
  scenario({
    id: 'vlan_unreachable',
    title: 'VLAN 不通',
    detect: /VLAN.*(?:不通|异常|故障)|同网段.*不通/i,
    steps: [step('locate-endpoint', 'endpoint'), step('verify-vlan-path', 'vlan'), step('verify-stp', 'stp', 'R2', true)],
  }),
  scenario({
    id: 'interface_flap',
    title: '接口频繁 flap',
    detect: /接口.*(?:flap|频繁.*(?:up|down|抖动|中断))/i,
    steps: [step('health', 'interface'), step('timeline', 'event_correlation'), step('baseline', 'baseline')],
  }),
  scenario({
    id: 'aggregate_anomaly',
    title: '聚合链路异常',
    detect: /聚合|Eth-Trunk|Port-Channel|LAG/i,
    steps: [step('members', 'aggregate'), step('interfaces', 'interface'), step('timeline', 'event_correlation')],
  }),
  scenario({
    id: 'ospf_anomaly',
    title: 'OSPF 邻居异常',
    detect: /OSPF.*(?:异常|故障|邻居|不通|exstart)/i,
    steps: [step('neighbor', 'ospf'), step('interface', 'interface'), step('changes', 'change_correlation')],
  }),
  scenario({
    id: 'bgp_anomaly',
    title: 'BGP 会话异常',
    detect: /BGP.*(?:异常|故障|会话|不通|established)/i,
    steps: [step('session', 'bgp'), step('next-hop', 'route'), step('changes', 'change_correlation')],
  }),
  scenario({ id: 'generic_diagnosis', title: '通用诊断', steps: [] }),
];

export const scenarioOf = (id: ScenarioId): Scenario => SCENARIOS.find((item) => item.id === id)!;

export function detectScenario(query: string): ScenarioId {
  return SCENARIOS.find((item) => item.detect?.test(query))?.id ?? 'generic_diagnosis';
}

/** Live-read commands by capability and vendor family: Juniper, Cisco or Arista, any other. */
const LIVE_COMMANDS: Record<string, [string, string, string]> = {
  interface: ['show interfaces terse', 'show interfaces status', 'display interface brief'],
  ospf: ['show ospf neighbor', 'show ip ospf neighbor', 'display ospf peer brief'],
  bgp: ['show bgp summary', 'show ip bgp summary', 'display bgp peer'],
  stp: ['show spanning-tree bridge', 'show spanning-tree', 'display stp brief'],
  aggregate: ['show lacp interfaces', 'show etherchannel summary', 'display link-aggregation verbose'],
};

export function liveReadCommand(capability: string, vendorId: string): string {
  const row = LIVE_COMMANDS[capability] ?? LIVE_COMMANDS.interface;
  return vendorId === 'juniper' ? row[0] : vendorId === 'cisco' || vendorId === 'arista' ? row[1] : row[2];
}

export const COMPLETION_CRITERIA = ['主要判断有现场 Fact 和 Evidence 支持', '关键替代假设已验证或明确保留', '超出能力时诚实输出 partial/blocked'];

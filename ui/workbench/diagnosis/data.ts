// Fault scenarios, their playbooks and starting hypotheses, kept as data: a new scenario is a new row.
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

const step = (id: string, objective: string, capability: string, risk: 'R1' | 'R2' = 'R1', optional = false): PlaybookStep => ({
  id,
  objective,
  capability,
  risk,
  optional,
});

export interface Scenario {
  id: ScenarioId;
  title: string;
  detect?: RegExp;
  steps: PlaybookStep[];
  hypotheses: Array<[category: string, statement: string]>;
}

export const SCENARIOS: readonly Scenario[] = [
  {
    id: 'endpoint_no_internet',
    title: '终端无法上网',
    detect: /无法上网|不能上网|上不了网|无法访问互联网|no internet/i,
    steps: [
      step('locate-endpoint', '定位终端 IP、MAC 和接入范围', 'endpoint'),
      step('calculate-path', '计算终端到网关的候选路径', 'topology'),
      step('verify-vlan', '检查 Access VLAN 与 Trunk 路径', 'vlan'),
      step('verify-interface', '核验关键接口实时状态', 'interface', 'R2', true),
      step('verify-route', '核验网关正向与回程路由', 'route', 'R2', true),
    ],
    hypotheses: [
      ['endpoint_location', '终端定位或接入范围不完整'],
      ['access_vlan', '接入口 VLAN 配置与终端所属 VLAN 不一致'],
      ['trunk_vlan', '上联 Trunk 未沿路径放行终端 VLAN'],
      ['interface_health', '接入口或上联接口存在状态、误码、丢包或 flap 异常'],
      ['route_path', '网关路由或回程路径不完整'],
    ],
  },
  {
    id: 'cross_subnet_tcp_unreachable',
    title: '跨网段 TCP 不通',
    detect: /跨网段.*(?:TCP|端口|不通)|TCP.*(?:不通|失败|超时)/i,
    steps: [
      step('locate-endpoints', '定位源和目的端点', 'endpoint'),
      step('calculate-path', '计算正向和回程路径', 'route'),
      step('match-acl', '沿路径匹配 ACL 五元组', 'acl'),
      step('verify-live', '对关键节点执行受控实时验证', 'route', 'R2', true),
    ],
    hypotheses: [
      ['route', '正向或回程路由路径不完整'],
      ['acl', '路径 ACL 或安全策略拒绝目标五元组'],
      ['endpoint', '源或目的端点定位错误'],
    ],
  },
  {
    id: 'vlan_unreachable',
    title: 'VLAN 不通',
    detect: /VLAN.*(?:不通|异常|故障)|同网段.*不通/i,
    steps: [
      step('locate-endpoint', '定位终端接入口', 'endpoint'),
      step('verify-vlan-path', '验证 Access/Trunk 路径一致性', 'vlan'),
      step('verify-stp', '检查 STP 阻塞和环路风险', 'stp', 'R2', true),
    ],
    hypotheses: [
      ['vlan', 'Access VLAN 或 Trunk 放行不一致'],
      ['stp', 'STP 阻塞或拓扑变化影响 VLAN 路径'],
      ['endpoint', '终端接入口定位错误'],
    ],
  },
  {
    id: 'interface_flap',
    title: '接口频繁 flap',
    detect: /接口.*(?:flap|频繁.*(?:up|down|抖动|中断))/i,
    steps: [
      step('health', '分析接口状态和计数器', 'interface'),
      step('timeline', '关联告警、日志和采集时间', 'event_correlation'),
      step('baseline', '比较历史 flap 基线', 'baseline'),
    ],
    hypotheses: [
      ['interface', '接口物理层、误码或协商异常'],
      ['event_correlation', '告警和日志显示持续 flap'],
      ['baseline', '当前 flap 次数偏离历史基线'],
    ],
  },
  {
    id: 'aggregate_anomaly',
    title: '聚合链路异常',
    detect: /聚合|Eth-Trunk|Port-Channel|LAG/i,
    steps: [
      step('members', '检查成员、最低活动数和单边状态', 'aggregate'),
      step('interfaces', '检查成员接口健康', 'interface'),
      step('timeline', '关联成员状态变化', 'event_correlation'),
    ],
    hypotheses: [
      ['aggregate', '聚合成员状态或参数不一致'],
      ['interface', '成员接口存在单边或物理异常'],
      ['event_correlation', '成员异常与告警时间相关'],
    ],
  },
  {
    id: 'ospf_anomaly',
    title: 'OSPF 邻居异常',
    detect: /OSPF.*(?:异常|故障|邻居|不通|exstart)/i,
    steps: [
      step('neighbor', '识别 OSPF 邻居异常阶段', 'ospf'),
      step('interface', '核验承载接口', 'interface'),
      step('changes', '关联配置变更窗口', 'change_correlation'),
    ],
    hypotheses: [
      ['ospf', 'OSPF 邻居阶段、区域或接口参数异常'],
      ['interface', '承载接口状态异常'],
      ['change_correlation', '近期配置变更与邻居异常相关'],
    ],
  },
  {
    id: 'bgp_anomaly',
    title: 'BGP 会话异常',
    detect: /BGP.*(?:异常|故障|会话|不通|established)/i,
    steps: [
      step('session', '检查会话、前缀和策略', 'bgp'),
      step('next-hop', '核验下一跳可达性', 'route'),
      step('changes', '关联策略与配置变更', 'change_correlation'),
    ],
    hypotheses: [
      ['bgp', 'BGP 会话、前缀或策略异常'],
      ['route', 'BGP 下一跳不可达'],
      ['change_correlation', '近期路由策略变更与异常相关'],
    ],
  },
  { id: 'generic_diagnosis', title: '通用诊断', steps: [], hypotheses: [] },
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

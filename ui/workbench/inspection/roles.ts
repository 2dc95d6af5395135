import type { VendorFamily } from '../../devices/vendors';
import baselines from './baselines.json';

// Device roles, role profiles and baseline items: what an inspection prompt says about the kind of device.

export type { BaselineCategory } from '../../devices/deviceType';
import type { BaselineCategory } from '../../devices/deviceType';
export type Importance = 'critical' | 'high' | 'medium' | 'low';

export interface RoleProfile {
  deviceImportance: Importance;
  cpuWeight: number;
  memoryWeight: number;
  interfaceWeight: number;
  logWeight: number;
  configWeight: number;
}

const profile = (deviceImportance: Importance, cpu: number, memory: number, iface: number, log: number, config: number): RoleProfile => ({
  deviceImportance,
  cpuWeight: cpu,
  memoryWeight: memory,
  interfaceWeight: iface,
  logWeight: log,
  configWeight: config,
});

const CORE = profile('critical', 0.3, 0.25, 0.2, 0.1, 0.15);
const FIREWALL = profile('critical', 0.25, 0.2, 0.15, 0.15, 0.25);
const AGGREGATION = profile('high', 0.25, 0.2, 0.25, 0.15, 0.15);
const WIRELESS = profile('high', 0.25, 0.2, 0.15, 0.2, 0.2);
const ACCESS = profile('medium', 0.15, 0.15, 0.35, 0.15, 0.2);
const REPLAY = profile('medium', 0.18, 0.17, 0.3, 0.15, 0.2);
export const DEFAULT_PROFILE = profile('medium', 0.2, 0.2, 0.25, 0.15, 0.2);

export const ROLE_PROFILES: Readonly<Record<string, RoleProfile>> = {
  核心交换机: CORE,
  核心路由器: CORE,
  负载均衡器: CORE,
  出口路由器: profile('critical', 0.28, 0.22, 0.25, 0.1, 0.15),
  防火墙: FIREWALL,
  出口防火墙: FIREWALL,
  边界防火墙: FIREWALL,
  汇聚交换机: AGGREGATION,
  汇聚层交换机: AGGREGATION,
  分布交换机: AGGREGATION,
  分布层交换机: AGGREGATION,
  出口交换机: profile('high', 0.22, 0.18, 0.3, 0.15, 0.15),
  无线控制器: WIRELESS,
  WLAN控制器: WIRELESS,
  接入交换机: ACCESS,
  接入层交换机: ACCESS,
  POE交换机: profile('medium', 0.15, 0.15, 0.3, 0.2, 0.2),
  复投交换机: REPLAY,
  集控交换机: REPLAY,
  管理交换机: profile('low', 0.15, 0.15, 0.3, 0.2, 0.2),
  测试设备: profile('low', 0.1, 0.1, 0.3, 0.3, 0.2),
};

// The type inference lives with the device records; the inspection names its categories by it.
export { inferDeviceRole, inferDeviceType, typeFromName } from '../../devices/deviceType';

const containsAny = (text: string, words: string[]) => words.some((word) => text.includes(word));

export function baselineCategoryOf(role: string): BaselineCategory {
  const r = role.toLowerCase();
  if (containsAny(r, ['防火墙', 'firewall'])) return '防火墙';
  if (containsAny(r, ['无线控制器', '无线', 'wireless', 'wlan'])) return '无线控制器';
  if (containsAny(r, ['路由', 'router'])) return '路由器';
  if (containsAny(r, ['负载均衡', 'load', 'balancer'])) return '负载均衡器';
  const switchWords = ['交换机', 'switch', '核心', '汇聚', '接入', '分布', 'poe', '复投', '集控', '出口', 'core', 'aggregation', 'access', 'distribution'];
  if (containsAny(r, switchWords)) return '交换机';
  return '其他';
}

type VendorColumn = keyof typeof baselines.byVendor;
const OWN_COLUMNS: readonly string[] = ['思科', 'H3C', '锐捷', 'Arista'];

/** The baseline items of a category for a vendor family; families without a column of their own use "其他". */
export function baselineItemsFor(category: BaselineCategory, family: VendorFamily): string[] {
  if (family === '华为') return [...baselines.base[category]];
  const column = (OWN_COLUMNS.includes(family) ? family : '其他') as VendorColumn;
  const changed = (baselines.byVendor[column] as Partial<Record<BaselineCategory, string[]>>)[category];
  return [...(changed ?? baselines.base[category])];
}

export function roleProfileOf(role: string): RoleProfile {
  const exact = ROLE_PROFILES[role];
  if (exact) return exact;
  const r = role.toLowerCase();
  const has = (...words: string[]) => containsAny(r, words);
  if (has('核心', 'core')) {
    if (has('交换', 'switch')) return ROLE_PROFILES.核心交换机;
    if (has('路由', 'router')) return ROLE_PROFILES.核心路由器;
  }
  if (has('汇聚', 'aggregation', 'agg', '分布', 'distribution')) return ROLE_PROFILES.汇聚交换机;
  if (has('接入', 'access')) return ROLE_PROFILES.接入交换机;
  if (has('出口', '边界', '边缘')) {
    if (has('防火墙', 'firewall')) return ROLE_PROFILES.出口防火墙;
    if (has('路由', 'router')) return ROLE_PROFILES.出口路由器;
    if (has('交换', 'switch')) return ROLE_PROFILES.出口交换机;
  }
  if (has('防火墙', 'firewall', 'fw')) return ROLE_PROFILES.防火墙;
  if (has('无线', 'wlan', 'wireless', '控制器', 'ac')) return ROLE_PROFILES.无线控制器;
  if (has('负载均衡', 'load', 'balancer')) return ROLE_PROFILES.负载均衡器;
  if (has('poe')) return ROLE_PROFILES.POE交换机;
  return DEFAULT_PROFILE;
}

/** The name of the largest weight, the first of equals in the order CPU, memory, interfaces, logs, configuration. */
export function highestWeightCategory(p: RoleProfile): string {
  const named: Array<[string, number]> = [
    ['CPU 使用率', p.cpuWeight],
    ['内存使用率', p.memoryWeight],
    ['接口状态', p.interfaceWeight],
    ['日志异常', p.logWeight],
    ['配置合规性', p.configWeight],
  ];
  let best = named[0];
  for (const entry of named) if (entry[1] > best[1]) best = entry;
  return best[0];
}

import { normalizeVendor, type VendorFamily } from '../../devices/vendors';
import baselines from './baselines.json';

// Device roles, role profiles and baseline items: what an inspection prompt says about the kind of device.

export type BaselineCategory = '交换机' | '防火墙' | '路由器' | '无线控制器' | '负载均衡器' | '其他';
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

const MODEL_PATTERNS: Partial<Record<VendorFamily, Array<[RegExp, BaselineCategory]>>> = {
  华为: [
    [/^AC\d+/i, '无线控制器'], [/AIR-?AC/i, '无线控制器'], [/^USG\d+/i, '防火墙'], [/^NGFW/i, '防火墙'], [/^Eudemon/i, '防火墙'],
    [/^AR\d+/i, '路由器'], [/^NE\d+/i, '路由器'], [/^ATN/i, '路由器'], [/^SLB/i, '负载均衡器'], [/^S\d+/i, '交换机'],
    [/^CE\d+/i, '交换机'], [/^CloudEngine/i, '交换机'],
  ],
  H3C: [
    [/^WA\d+/i, '无线控制器'], [/^AC-/i, '无线控制器'], [/^WLAN/i, '无线控制器'], [/^F\d+/i, '防火墙'], [/^SecPath/i, '防火墙'],
    [/^SecBlade/i, '防火墙'], [/^MSR\d+/i, '路由器'], [/^MER\d+/i, '路由器'], [/^CR\d+/i, '路由器'], [/^S\d+/i, '交换机'],
    [/^HP\s*\d+/i, '交换机'],
  ],
  思科: [
    [/^AIR-CT/i, '无线控制器'], [/^WLC\d+/i, '无线控制器'], [/Wireless.*Controller/i, '无线控制器'], [/^ASA\d+/i, '防火墙'],
    [/^FTD/i, '防火墙'], [/^Firepower/i, '防火墙'], [/^PIX/i, '防火墙'], [/^ISR\d+/i, '路由器'], [/^ASR\d+/i, '路由器'],
    [/^NCS\d+/i, '路由器'], [/^CSR\d+/i, '路由器'], [/^ACE\d+/i, '负载均衡器'], [/^Catalyst/i, '交换机'], [/^Nexus/i, '交换机'],
    [/^C\d{4}/i, '交换机'], [/^N\d{4}/i, '交换机'],
  ],
  锐捷: [
    [/^RGAC/i, '无线控制器'], [/^WS-AC/i, '无线控制器'], [/^RG-WALL/i, '防火墙'], [/^NGFW/i, '防火墙'], [/^RG-NBR/i, '路由器'],
    [/^RSR\d+/i, '路由器'], [/^RG-RCD/i, '负载均衡器'], [/^RG-S\d+/i, '交换机'], [/^S\d+/i, '交换机'],
  ],
  Arista: [[/^DCS-7280/i, '路由器'], [/^DCS-7500/i, '路由器'], [/^DCS-/i, '交换机']],
  Juniper: [
    [/^SRX[\d-]/i, '防火墙'], [/^MX[\d-]/i, '路由器'], [/^PTX[\d-]/i, '路由器'], [/^ACX[\d-]/i, '路由器'], [/^EX[\d-]/i, '交换机'],
    [/^QFX[\d-]/i, '交换机'],
  ],
};

const NAME_KEYWORDS: Array<[string[], BaselineCategory]> = [
  [['ac', '无线', 'wlan', 'wireless'], '无线控制器'],
  [['fw', 'firewall', '防火墙', 'usg'], '防火墙'],
  [['router', '路由', '边界', 'ar', 'isr'], '路由器'],
  [['lb', 'loadbalancer', '负载均衡'], '负载均衡器'],
  [['switch', '交换', '核心', '汇聚', '接入'], '交换机'],
];

const containsAny = (text: string, words: string[]) => words.some((word) => text.includes(word));

// Short role words ("ac", "ar", "fw", "lb") name a role only as a whole token of the name, split at "-", "_",
// ".", blanks and digits: "bj-ac-01" is a wireless controller, "access-sw2" is not. Longer words ("firewall",
// "router") and Chinese words may sit inside a token ("corerouter", "核心交换机").
function nameHasWord(name: string, tokens: Set<string>, word: string): boolean {
  return /^[a-z]{1,4}$/.test(word) ? tokens.has(word) : name.includes(word);
}

/** The type the name's role words give, or undefined. */
export function typeFromName(name: unknown): BaselineCategory | undefined {
  const lowered = String(name ?? '').toLowerCase();
  const tokens = new Set(lowered.split(/[-_.\s\d]+/).filter(Boolean));
  return NAME_KEYWORDS.find(([words]) => words.some((word) => nameHasWord(lowered, tokens, word)))?.[1];
}

/** The device type from vendor, model, name and NetBox role. */
export function inferDeviceRole(vendor: unknown, model: unknown, name: unknown, netboxRole?: unknown): string {
  if (typeof netboxRole === 'string' && netboxRole.trim()) return netboxRole;
  const modelText = typeof model === 'string' ? model.trim() : '';
  // A model the vendor's patterns know says what the device is, a switch included; when the model is missing or
  // unknown the name's own role word decides, and without one the type stays unknown: an access point named
  // "ap-lobby" is no switch.
  const byModel = modelText ? (MODEL_PATTERNS[normalizeVendor(vendor)] ?? []).find(([pattern]) => pattern.test(modelText))?.[1] : undefined;
  return byModel ?? typeFromName(name) ?? '其他';
}

/** The device page's form of the rule: vendor family, model, name, NetBox role and role slug. */
export function inferDeviceType(fields: { vendor?: string; model?: string; name?: string; role?: string; roleSlug?: string }): string {
  return inferDeviceRole(fields.vendor, fields.model, fields.name, fields.role);
}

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

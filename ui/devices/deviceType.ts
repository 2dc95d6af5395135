import type { DeviceRecord } from './deviceStore';
import { assetKindOf, normalizeVendor, type AssetKind, type VendorFamily } from './vendors';

// A device's type: the one it was stored with, else the type inferred from its vendor, model, name and NetBox
// role. The list, its filters, the map's cards and pictures, the exports and the workbench all ask `deviceTypeOf`,
// so a device reads as the same kind everywhere. Types are stored in Chinese ("交换机") and shown in the interface
// language through `deviceTypeLabel`.

export type BaselineCategory = '交换机' | '防火墙' | '路由器' | '无线控制器' | '负载均衡器' | '其他';

const MODEL_PATTERNS: Partial<Record<VendorFamily, Array<[RegExp, BaselineCategory]>>> = {
  华为: [
    [/^AC\d+/i, '无线控制器'],
    [/AIR-?AC/i, '无线控制器'],
    [/^USG\d+/i, '防火墙'],
    [/^NGFW/i, '防火墙'],
    [/^Eudemon/i, '防火墙'],
    [/^AR\d+/i, '路由器'],
    [/^NE\d+/i, '路由器'],
    [/^ATN/i, '路由器'],
    [/^SLB/i, '负载均衡器'],
    [/^S\d+/i, '交换机'],
    [/^CE\d+/i, '交换机'],
    [/^CloudEngine/i, '交换机'],
  ],
  H3C: [
    [/^WA\d+/i, '无线控制器'],
    [/^AC-/i, '无线控制器'],
    [/^WLAN/i, '无线控制器'],
    [/^F\d+/i, '防火墙'],
    [/^SecPath/i, '防火墙'],
    [/^SecBlade/i, '防火墙'],
    [/^MSR\d+/i, '路由器'],
    [/^MER\d+/i, '路由器'],
    [/^CR\d+/i, '路由器'],
    [/^S\d+/i, '交换机'],
    [/^HP\s*\d+/i, '交换机'],
  ],
  思科: [
    [/^AIR-CT/i, '无线控制器'],
    [/^WLC\d+/i, '无线控制器'],
    [/Wireless.*Controller/i, '无线控制器'],
    [/^ASA\d+/i, '防火墙'],
    [/^FTD/i, '防火墙'],
    [/^Firepower/i, '防火墙'],
    [/^PIX/i, '防火墙'],
    [/^ISR\d+/i, '路由器'],
    [/^ASR\d+/i, '路由器'],
    [/^NCS\d+/i, '路由器'],
    [/^CSR\d+/i, '路由器'],
    [/^ACE\d+/i, '负载均衡器'],
    [/^Catalyst/i, '交换机'],
    [/^Nexus/i, '交换机'],
    [/^C\d{4}/i, '交换机'],
    [/^N\d{4}/i, '交换机'],
  ],
  锐捷: [
    [/^RGAC/i, '无线控制器'],
    [/^WS-AC/i, '无线控制器'],
    [/^RG-WALL/i, '防火墙'],
    [/^NGFW/i, '防火墙'],
    [/^RG-NBR/i, '路由器'],
    [/^RSR\d+/i, '路由器'],
    [/^RG-RCD/i, '负载均衡器'],
    [/^RG-S\d+/i, '交换机'],
    [/^S\d+/i, '交换机'],
  ],
  Arista: [
    [/^DCS-7280/i, '路由器'],
    [/^DCS-7500/i, '路由器'],
    [/^DCS-/i, '交换机'],
  ],
  Juniper: [
    [/^SRX[\d-]/i, '防火墙'],
    [/^MX[\d-]/i, '路由器'],
    [/^PTX[\d-]/i, '路由器'],
    [/^ACX[\d-]/i, '路由器'],
    [/^EX[\d-]/i, '交换机'],
    [/^QFX[\d-]/i, '交换机'],
  ],
  // Service routers (7750 SR, 7950 XRS, 7450 ESS, 7705 SAR, 7250 IXR) and data-centre and access switches
  // (7220 and 7215 IXR, 7210 SAS), as their models start.
  Nokia: [
    [/^7(?:750|950|450|705|250)(?!\d)/i, '路由器'],
    [/^7(?:220|215|210)(?!\d)/i, '交换机'],
  ],
};

const NAME_KEYWORDS: Array<[string[], BaselineCategory]> = [
  [['ac', '无线', 'wlan', 'wireless'], '无线控制器'],
  [['fw', 'firewall', '防火墙', 'usg'], '防火墙'],
  [['router', '路由', '边界', 'ar', 'isr'], '路由器'],
  [['lb', 'loadbalancer', '负载均衡'], '负载均衡器'],
  [['switch', '交换', '核心', '汇聚', '接入'], '交换机'],
];

// Short role words ("ac", "ar", "fw", "lb") name a role only as a whole token of the name, split at "-", "_",
// ".", blanks and digits: "bj-ac-01" is a wireless controller, "access-sw2" is not. Longer words ("firewall",
// "router") and Chinese words may sit inside a token ("corerouter", "核心交换机").
function nameHasWord(name: string, tokens: Set<string>, word: string): boolean {
  return /^[a-z]{1,4}$/.test(word) ? tokens.has(word) : name.includes(word);
}

// A model number with a power-supply suffix ("S5720-28X-SI-AC", "CE6850-48S4Q-EI-DC", "AR2220_DC") names the
// supply, not a role: "AC" there is alternating current, never a wireless controller.
const powerSupplySuffix = /^([a-z]{1,8}\d{3,}[\w-]*?)[-_](?:ac|dc)$/i;

/** The text without a power-supply suffix after a model number; any other text as it is. */
export function withoutPowerSupplySuffix(text: string): string {
  const trimmed = text.trim();
  return powerSupplySuffix.exec(trimmed)?.[1] ?? trimmed;
}

/** The type the name's role words give, or undefined. */
export function typeFromName(name: unknown): BaselineCategory | undefined {
  const lowered = withoutPowerSupplySuffix(String(name ?? '')).toLowerCase();
  const tokens = new Set(lowered.split(/[-_.\s\d]+/).filter(Boolean));
  return NAME_KEYWORDS.find(([words]) => words.some((word) => nameHasWord(lowered, tokens, word)))?.[1];
}

/** The type a vendor's model patterns give the model, or undefined. */
function typeFromModel(vendor: unknown, model: unknown): string | undefined {
  const modelText = typeof model === 'string' ? withoutPowerSupplySuffix(model) : '';
  return modelText ? (MODEL_PATTERNS[normalizeVendor(vendor)] ?? []).find(([pattern]) => pattern.test(modelText))?.[1] : undefined;
}

/** The device type from vendor, model, name and NetBox role. */
export function inferDeviceRole(vendor: unknown, model: unknown, name: unknown, netboxRole?: unknown): string {
  if (typeof netboxRole === 'string' && netboxRole.trim()) return netboxRole;
  // A model the vendor's patterns know says what the device is, a switch included; when the model is missing or
  // unknown the name's own role word decides, and without one the type stays unknown: an access point named
  // "ap-lobby" is no switch.
  return typeFromModel(vendor, model) ?? typeFromName(name) ?? '其他';
}

/** The device page's form of the rule: vendor family, model, name, NetBox role and role slug. */
export function inferDeviceType(fields: { vendor?: string; model?: string; name?: string; role?: string; roleSlug?: string }): string {
  return inferDeviceRole(fields.vendor, fields.model, fields.name, fields.role);
}

/** The type a Linux server or a web asset has unless another is stored; none for the other kinds. */
export function defaultDeviceType(kind: AssetKind): string | undefined {
  if (kind === 'linux') return 'Linux 服务器';
  if (kind === 'web') return 'Web 类资产';
  return undefined;
}

// What models and names say, kept apart: an inventory repeats a few models over thousands of devices, and the list
// asks for every row's type on each render. Null: nothing.
const typeOfModel = new Map<string, string | null>();
const typeOfName = new Map<string, string | null>();
const rememberedLimit = 10_000;

function remembered(cache: Map<string, string | null>, key: string, infer: () => string | undefined): string | null {
  let type = cache.get(key);
  if (type === undefined) {
    type = infer() ?? null;
    if (cache.size >= rememberedLimit) cache.clear();
    cache.set(key, type);
  }
  return type;
}

/**
 * The record's stored type, else its asset kind's own type (a Linux server, a web asset), else the type inferred
 * from its vendor, model, name and NetBox role.
 */
export function deviceTypeOf(device: Pick<DeviceRecord, 'deviceType' | 'vendor' | 'model' | 'name' | 'metadata' | 'assetKind' | 'osType'>): string {
  if (typeof device.deviceType === 'string' && device.deviceType.trim()) return device.deviceType.trim();
  const kindType = defaultDeviceType(assetKindOf(device));
  if (kindType) return kindType;
  const text = (value: unknown) => (typeof value === 'string' ? value : '');
  const role = device.metadata?.netboxRole;
  if (typeof role === 'string' && role.trim()) return role;
  const vendor = text(device.vendor);
  const model = text(device.model);
  const name = text(device.name);
  return (
    (model ? remembered(typeOfModel, `${vendor.length}:${vendor}${model}`, () => typeFromModel(vendor, model)) : null) ??
    remembered(typeOfName, name, () => typeFromName(name)) ??
    '其他'
  );
}

// Vendor families and the asset rules every part of the interface uses to tell devices apart.
import { translate } from '../shell/i18n';
import type { InterfaceVendor } from '../shell/interfaceNames';
import type { Language } from '../shell/language';

export const vendorFamilies = ['华为', '思科', 'H3C', '锐捷', 'Arista', 'Juniper', 'Nokia', 'Linux', '其他'] as const;
export type VendorFamily = (typeof vendorFamilies)[number];

/** A stored vendor ("华为", "思科") in the interface language; a vendor outside the list as stored, none as a dash. */
export function vendorLabel(vendor: string | undefined, language?: Language): string {
  if (!vendor?.trim()) return '—';
  return (vendorFamilies as readonly string[]).includes(vendor) ? translate(`devices.vendors.${vendor}`, {}, language) : vendor;
}

/** English display names of the families. */
export const vendorEnglishNames: Record<VendorFamily, string> = {
  华为: 'Huawei',
  思科: 'Cisco',
  H3C: 'H3C',
  锐捷: 'Ruijie',
  Arista: 'Arista',
  Juniper: 'Juniper',
  Nokia: 'Nokia',
  Linux: 'Linux',
  其他: 'Other',
};

export type AssetKind = 'network' | 'linux' | 'web' | 'other';
export type OsType = 'linux' | 'network_os' | 'unknown';

const linuxServerWords = /\blinux\b|ubuntu|debian|centos|rocky|alma|rhel|red hat|服务器/;

export function isJuniperText(text: unknown): boolean {
  if (typeof text !== 'string' || !text.trim()) return false;
  return /\b(juniper|junos)\b/i.test(text);
}

export function isJuniperModel(text: unknown): boolean {
  if (typeof text !== 'string') return false;
  return /^(EX|MX|QFX|SRX|ACX|PTX)[0-9-]/i.test(text.trim());
}

// Nokia's routers and switches by the names a record, an import, a NetBox manufacturer or an SNMP sysDescr gives
// them: "Nokia", SR OS as "SR OS", "SROS" or its sysDescr's "TiMOS-…", SR Linux as "SR Linux" or its sysDescr's
// "SRLinux-v…". The older "Alcatel-Lucent" also names Alcatel-Lucent Enterprise's OmniSwitch, another maker's
// switches: it counts only beside a service router's words (7750 / 7450 / 7950, SR; TiMOS says Nokia alone) and never
// beside the other maker's.
const nokiaWords = /\bnokia\b|\btimos\b|\bsr ?os\b|\bsr ?linux\b|\bsrlinux\b/i;
const alcatelLucent = /\balcatel[- ]?lucent\b/i;
const serviceRouterWords = /\b7[479]50\b|\bsr\b/i;
const enterpriseWords = /\benterprise\b|omniswitch|\bale\b/i;

export function isNokiaText(text: unknown): boolean {
  if (typeof text !== 'string') return false;
  if (nokiaWords.test(text)) return true;
  return alcatelLucent.test(text) && serviceRouterWords.test(text) && !enterpriseWords.test(text);
}

const srLinuxWords = /\bsr ?linux\b|\bsrlinux\b/i;

/** A Nokia device running SR Linux, by its vendor, model, type or original vendor text ("SR Linux", "SRLinux-v…"). */
export function isSrLinuxDevice(record: { vendor?: unknown; model?: unknown; deviceType?: unknown; metadata?: { originalVendor?: unknown } | null }): boolean {
  return [record.vendor, record.model, record.deviceType, record.metadata?.originalVendor].some((text) => typeof text === 'string' && srLinuxWords.test(text));
}

export function normalizeVendor(text: unknown): VendorFamily {
  const vendor = typeof text === 'string' ? text.trim() : '';
  if (!vendor) return '其他';
  const lower = vendor.toLowerCase();
  if (vendor === '华为' || lower.includes('huawei')) return '华为';
  if (vendor === '思科' || lower.includes('cisco')) return '思科';
  if (lower === 'h3c') return 'H3C';
  if (vendor === '锐捷' || lower.includes('ruijie')) return '锐捷';
  if (lower.includes('arista')) return 'Arista';
  if (isJuniperText(vendor)) return 'Juniper';
  // Before the Linux words: SR Linux is a network system.
  if (isNokiaText(vendor)) return 'Nokia';
  if (linuxServerWords.test(lower) || lower.includes('suse')) return 'Linux';
  return '其他';
}

const interfaceVendors: Partial<Record<VendorFamily, InterfaceVendor>> = {
  华为: 'huawei',
  思科: 'cisco',
  H3C: 'h3c',
  锐捷: 'ruijie',
  Arista: 'arista',
  Juniper: 'juniper',
  Nokia: 'nokia',
};

/**
 * The vendor the interface-name reader reads a device's names as, from its vendor text; none for a server or a
 * device of another vendor, whose names are read by the rules every vendor shares.
 */
export function interfaceVendorOf(vendor: unknown): InterfaceVendor | undefined {
  return interfaceVendors[normalizeVendor(vendor)];
}

interface VendorFields {
  vendor?: unknown;
  model?: unknown;
  metadata?: { originalVendor?: unknown } | null;
}

/** A device filed under 其他 whose original vendor text or model says Juniper. */
export function isMisfiledJuniperDevice(record: VendorFields): boolean {
  return record.vendor === '其他' && (isJuniperText(record.metadata?.originalVendor) || isJuniperModel(record.model));
}

export function assetKindOf(record: { assetKind?: unknown; osType?: unknown }): AssetKind {
  const kind = record.assetKind;
  if (kind === 'network' || kind === 'linux' || kind === 'web' || kind === 'other') return kind;
  if (typeof kind === 'string' && kind) return kind as AssetKind;
  return record.osType === 'linux' ? 'linux' : 'network';
}

export function osTypeOf(kind: AssetKind): OsType {
  if (kind === 'linux') return 'linux';
  if (kind === 'network') return 'network_os';
  return 'unknown';
}

export function isLinuxDevice(record: { osType?: unknown; assetKind?: unknown; deviceType?: unknown; vendor?: unknown; model?: unknown }): boolean {
  if (record.osType === 'linux' || record.assetKind === 'linux') return true;
  const text = [record.deviceType, record.vendor, record.model]
    .filter((value): value is string => typeof value === 'string')
    .join(' ')
    .toLowerCase()
    .replace(/\bsr ?linux\b|\bsrlinux\b/g, '');
  return linuxServerWords.test(text);
}

import { parseBoundedJson } from '../shell/boundedJson';
import { currentLanguage } from '../shell/language';
import type { DeviceRecord } from './deviceStore';
import { isLinuxDevice, isSrLinuxDevice, normalizeVendor, vendorEnglishNames, vendorFamilies, type VendorFamily } from './vendors';

// Which command a device uses for each kind of task: the built-in defaults per vendor family, overlaid by
// the operator's command templates that match the device (vendor, then device group, then device).

export const commandKinds = [
  'disable_paging',
  'get_config',
  'get_serial',
  'get_arp',
  'get_mac_table',
  'get_routes',
  'check_health',
  'get_interfaces',
  'get_interface_detail',
  'get_interface_description',
  'get_ip_interfaces',
  'get_logs',
  'get_version',
  'get_cpu',
  'get_memory',
  'get_neighbors',
  'get_fans',
  'get_power',
  'get_modules',
  'get_transceivers',
  'get_optical',
  'get_stack_members',
  'get_stack_ports',
  'get_stack_logs',
  'get_uptime',
  'get_disk',
  'get_failed_services',
  'get_top_processes',
] as const;
export type CommandKind = (typeof commandKinds)[number];
export type CommandMap = Record<string, string>;

// One row per command kind; the columns follow `vendorFamilies`: 华为, 思科, H3C, 锐捷, Arista, Juniper, Nokia, Linux,
// 其他. Nokia's are SR OS's classic commands (an SR Linux device has none of them: see deviceFamily).
// An empty text: the family has no such command.
const defaultsTable: Record<CommandKind, readonly [string, string, string, string, string, string, string, string, string]> = {
  disable_paging: [
    'screen-length 0 temporary',
    'terminal length 0',
    'screen-length disable',
    'terminal length 0',
    'terminal length 0',
    'set cli screen-length 0',
    'environment no more',
    '',
    '',
  ],
  get_config: [
    'display current-configuration',
    'show running-config',
    'display current-configuration',
    'show running-config',
    'show running-config',
    'show configuration | no-more',
    'admin display-config',
    '',
    'show running-config',
  ],
  get_serial: [
    'display device elabel brief',
    'show inventory',
    'display device manuinfo',
    'show version',
    'show inventory',
    'show chassis hardware | no-more',
    'show chassis',
    '',
    'show inventory',
  ],
  get_arp: ['display arp', 'show arp', 'display arp', 'show arp', 'show arp', 'show arp no-resolve | no-more', 'show router arp', '', 'show arp'],
  get_mac_table: [
    'display mac-address',
    'show mac address-table',
    'display mac-address',
    'show mac address-table',
    'show mac address-table',
    'show ethernet-switching table | no-more',
    'show service fdb-mac',
    '',
    'show mac address-table',
  ],
  get_routes: [
    'display ip routing-table',
    'show ip route',
    'display ip routing-table',
    'show ip route',
    'show ip route',
    'show route | no-more',
    'show router route-table',
    'ip route',
    'show ip route',
  ],
  check_health: [
    'display cpu-usage',
    'show processes cpu',
    'display cpu-usage',
    'show cpu',
    'show processes cpu',
    'show system alarms | no-more',
    'show chassis',
    '',
    'show system',
  ],
  get_interfaces: [
    'display interface brief',
    'show interfaces status',
    'display interface brief',
    'show interfaces status',
    'show interfaces status',
    'show interfaces terse | no-more',
    'show port',
    'ip addr',
    'show interfaces',
  ],
  get_interface_detail: [
    'display interface',
    'show interfaces',
    'display interface',
    'show interfaces',
    'show interfaces',
    'show interfaces | no-more',
    'show port detail',
    '',
    'show interfaces',
  ],
  get_interface_description: [
    'display interface description',
    'show interfaces description',
    'display interface description',
    'show interfaces description',
    'show interfaces description',
    'show interfaces descriptions | no-more',
    'show port description',
    '',
    'show interfaces description',
  ],
  // The router's own IP interfaces with their addresses and router instance: only SR OS has one table of them all.
  get_ip_interfaces: ['', '', '', '', '', '', 'show router interface', '', ''],
  get_logs: [
    'display logbuffer',
    'show logging',
    'display logbuffer',
    'show logging',
    'show logging',
    'show log messages | last 100 | no-more',
    'show log log-id 99',
    'journalctl -p warning -n 80 --no-pager 2>/dev/null || dmesg | tail -80',
    'show log',
  ],
  get_version: [
    'display version',
    'show version',
    'display version',
    'show version',
    'show version',
    'show version | no-more',
    'show version',
    'uname -a',
    'show version',
  ],
  get_cpu: [
    'display cpu-usage',
    'show processes cpu',
    'display cpu-usage',
    'show cpu',
    'show processes cpu',
    'show chassis routing-engine | no-more',
    'show system cpu',
    'top -bn1 | head -20',
    'show cpu',
  ],
  get_memory: [
    'display memory-usage',
    'show memory',
    'display memory',
    'show memory',
    'show memory',
    'show chassis routing-engine | no-more',
    'show system memory-pools',
    'free -h',
    'show memory',
  ],
  get_neighbors: [
    'display lldp neighbor',
    'show cdp neighbors',
    'display lldp neighbor brief',
    'show lldp neighbors',
    'show lldp neighbors',
    'show lldp neighbors | no-more',
    'show system lldp neighbor',
    '',
    'show lldp neighbors',
  ],
  get_fans: [
    'display device',
    'show environment all',
    'display fan',
    'show environment',
    'show environment all',
    'show chassis environment | no-more',
    'show chassis environment',
    '',
    'show environment',
  ],
  get_power: [
    'display device',
    'show environment all',
    'display power',
    'show environment',
    'show environment all',
    'show chassis environment | no-more',
    'show chassis power-supply',
    '',
    'show environment',
  ],
  get_modules: [
    'display device',
    'show inventory',
    'display device',
    'show inventory',
    'show inventory',
    'show chassis environment | no-more',
    'show mda',
    '',
    'show inventory',
  ],
  get_transceivers: [
    'display transceiver interface',
    'show interfaces transceiver',
    'display transceiver',
    'show interfaces transceiver',
    'show interfaces transceiver',
    'show interfaces diagnostics optics | no-more',
    'show port detail',
    '',
    'show interfaces transceiver',
  ],
  get_optical: [
    'display transceiver diagnosis interface',
    'show interfaces transceiver',
    'display interface optical',
    'show interfaces transceiver',
    'show interfaces transceiver',
    'show interfaces diagnostics optics | no-more',
    'show port detail',
    '',
    'show interfaces transceiver',
  ],
  get_stack_members: ['display stack', 'show switch', 'display irf', 'show switch virtual', 'show switch', '', '', '', ''],
  get_stack_ports: [
    'display stack port',
    'show switch stack-ports',
    'display irf topology',
    'show switch virtual link',
    'show switch stack-ports',
    '',
    '',
    '',
    '',
  ],
  get_stack_logs: [
    'display logbuffer | include -i stack|css|member|split|dual',
    'show logging | include STACK|SWITCH|DUAL|VSS|StackWise',
    'display logbuffer | include -i irf|stack|member|split|dual',
    'show logging | include VSU|virtual|stack|member|dual',
    'show logging | include STACK|SWITCH|MLAG|peer',
    'show log messages | match "virtual-chassis|vc|member|split" | no-more',
    '',
    '',
    '',
  ],
  get_uptime: ['', '', '', '', '', '', 'show uptime', 'uptime', ''],
  get_disk: ['', '', '', '', '', '', '', 'df -h', ''],
  get_failed_services: ['', '', '', '', '', '', '', 'systemctl --failed --no-pager 2>/dev/null || true', ''],
  get_top_processes: ['', '', '', '', '', '', '', 'ps aux --sort=-%cpu | head', ''],
};

export const vendorDefaultCommands: Record<VendorFamily, Record<CommandKind, string>> = Object.fromEntries(
  vendorFamilies.map((family, column) => [family, Object.fromEntries(commandKinds.map((kind) => [kind, defaultsTable[kind][column]]))]),
) as Record<VendorFamily, Record<CommandKind, string>>;

/** A copy of the defaults of the vendor text's family. */
export function vendorDefaultsFor(vendor: unknown): CommandMap {
  return { ...(vendorDefaultCommands[normalizeVendor(vendor)] ?? vendorDefaultCommands['其他']) };
}

export interface CustomCommand {
  key: string;
  label?: string;
  command: string;
  section?: string;
  hint?: string;
}

export interface CommandTemplate {
  id: string;
  name?: string;
  scope?: 'vendor' | 'device_group' | 'device' | string;
  vendor?: string;
  deviceId?: string;
  deviceGroup?: string;
  commands?: Record<string, unknown>;
  customCommands?: CustomCommand[];
  removedKeys?: string[];
  enabled?: boolean;
  updatedAt?: string;
}

export interface CommandProfile {
  id: string;
  name?: string;
  vendor?: string;
  commands?: Record<string, unknown>;
  customCommands?: CustomCommand[];
  removedKeys?: string[];
  updatedAt?: string;
}

export const templatesKey = 'deviceCommandTemplates';
export const profilesKey = 'deviceCommandTemplateProfiles';
export const templatesMarkerKey = 'deviceCommandTemplatesMigrationVersion';
export const profilesMarkerKey = 'deviceCommandTemplateProfilesMigrationVersion';
const juniperMarker = 'juniper-v1';

type LocalStorageLike = Pick<Storage, 'getItem' | 'setItem'>;

function templateName(family: VendorFamily, language: 'zh-CN' | 'en-US'): string {
  return language === 'en-US' ? `${vendorEnglishNames[family]} Default Commands` : `${family} 默认命令`;
}

function profileName(family: VendorFamily, language: 'zh-CN' | 'en-US'): string {
  return language === 'en-US' ? `${vendorEnglishNames[family]} Default Template` : `${family} 默认模板`;
}

/** A missing or default name follows the interface language; a name the operator chose stays. */
function displayName(entry: { vendor?: string; name?: string }, naming: typeof templateName): string | undefined {
  const family = entry.vendor as VendorFamily;
  if (!(vendorFamilies as readonly string[]).includes(family)) return entry.name;
  const name = entry.name;
  const isDefault = !name || name === naming(family, 'zh-CN') || name === naming(family, 'en-US');
  return isDefault ? naming(family, currentLanguage()) : name;
}

export function defaultCommandTemplates(): CommandTemplate[] {
  const updatedAt = new Date().toISOString();
  return vendorFamilies.map((family) => ({
    id: `vendor-${family}`,
    name: templateName(family, currentLanguage()),
    scope: 'vendor',
    vendor: family,
    commands: { ...vendorDefaultCommands[family] },
    enabled: true,
    updatedAt,
  }));
}

export function defaultCommandProfiles(): CommandProfile[] {
  const updatedAt = new Date().toISOString();
  return vendorFamilies.map((family) => ({
    id: `profile-${family}`,
    name: profileName(family, currentLanguage()),
    vendor: family,
    commands: { ...vendorDefaultCommands[family] },
    customCommands: [],
    updatedAt,
  }));
}

const juniperSigns = [
  /\bjuniper\b/i,
  /\bjunos\b/i,
  /show\s+configuration/i,
  /show\s+interfaces\s+terse/i,
  /show\s+interfaces\s+extensive/i,
  /set\s+cli\s+screen-length/i,
];

function isJuniperTemplate(entry: CommandTemplate | CommandProfile): boolean {
  if (entry.vendor !== '其他') return false;
  const texts: string[] = [];
  if (typeof entry.name === 'string') texts.push(entry.name);
  for (const command of Object.values(entry.commands ?? {})) if (typeof command === 'string' && command) texts.push(command);
  for (const custom of Array.isArray(entry.customCommands) ? entry.customCommands : []) {
    if (typeof custom?.label === 'string') texts.push(custom.label);
    if (typeof custom?.command === 'string') texts.push(custom.command);
  }
  return texts.some((text) => juniperSigns.some((sign) => sign.test(text)));
}

function fixJuniperEntries<T extends CommandTemplate | CommandProfile>(entries: T[], idPrefix: 'vendor-' | 'profile-'): T[] {
  const updatedAt = new Date().toISOString();
  return entries.map((entry) => {
    if (!entry || typeof entry !== 'object' || !isJuniperTemplate(entry)) return entry;
    const fixed = { ...entry, vendor: 'Juniper', updatedAt };
    const builtIn = idPrefix === 'vendor-' ? (entry as CommandTemplate).scope === 'vendor' : true;
    if (builtIn && typeof entry.id === 'string' && entry.id.startsWith(idPrefix)) fixed.id = `${idPrefix}Juniper`;
    return fixed;
  });
}

/** The stored list (after the one-time Juniper fix), or null when nothing is stored. */
function readList<T extends CommandTemplate | CommandProfile>(
  local: LocalStorageLike,
  key: string,
  markerKey: string,
  idPrefix: 'vendor-' | 'profile-',
): T[] | null {
  const text = local.getItem(key);
  if (!text) return null;
  const parsed = parseBoundedJson(text);
  let list = (Array.isArray(parsed) ? parsed : []) as T[];
  if (local.getItem(markerKey) !== juniperMarker) {
    list = fixJuniperEntries(list, idPrefix);
    local.setItem(key, JSON.stringify(list));
    local.setItem(markerKey, juniperMarker);
  }
  return list;
}

function browserStorage(): LocalStorageLike | null {
  return typeof localStorage === 'undefined' ? null : localStorage;
}

export function loadCommandTemplates(local: LocalStorageLike | null = browserStorage()): CommandTemplate[] {
  if (!local) return defaultCommandTemplates();
  try {
    const stored = readList<CommandTemplate>(local, templatesKey, templatesMarkerKey, 'vendor-');
    if (!stored) return defaultCommandTemplates();
    const vendorEntries = new Map<string, CommandTemplate>();
    for (const entry of stored) {
      if (!entry || typeof entry !== 'object' || entry.scope !== 'vendor') continue;
      vendorEntries.set(String(entry.vendor), {
        ...entry,
        name: displayName(entry, templateName),
        commands: { ...vendorDefaultsFor(entry.vendor), ...entry.commands },
      });
    }
    const defaults = defaultCommandTemplates();
    const vendors = vendorFamilies.map((family, i) => vendorEntries.get(family) ?? defaults[i]);
    const others = stored.filter((entry) => entry && typeof entry === 'object' && entry.scope !== 'vendor');
    return [...vendors, ...others];
  } catch (error) {
    console.warn('加载命令模板失败:', error);
    return defaultCommandTemplates();
  }
}

/** Stores a list with its Juniper marker; a failure is logged, never passed on. */
function writeList(local: LocalStorageLike | null, key: string, markerKey: string, list: unknown[], failure: string) {
  if (!local) return;
  try {
    local.setItem(key, JSON.stringify(list));
    local.setItem(markerKey, juniperMarker);
  } catch (error) {
    console.error(failure, error);
  }
}

export function saveCommandTemplates(entries: CommandTemplate[], local: LocalStorageLike | null = browserStorage()): void {
  writeList(local, templatesKey, templatesMarkerKey, entries, '保存命令模板失败:');
}

export function loadCommandProfiles(local: LocalStorageLike | null = browserStorage()): CommandProfile[] {
  if (!local) return defaultCommandProfiles();
  try {
    const stored = readList<CommandProfile>(local, profilesKey, profilesMarkerKey, 'profile-');
    if (!stored || stored.length === 0) return defaultCommandProfiles();
    const profiles = stored
      .filter((profile) => profile && typeof profile === 'object')
      .map((profile) => {
        const commands: Record<string, unknown> = { ...vendorDefaultsFor(profile.vendor), ...profile.commands };
        for (const key of Array.isArray(profile.removedKeys) ? profile.removedKeys : []) commands[key] = '';
        return {
          ...profile,
          commands,
          removedKeys: [],
          customCommands: Array.isArray(profile.customCommands) ? profile.customCommands : [],
          name: displayName(profile, profileName),
        };
      });
    const present = new Set(profiles.map((profile) => normalizeVendor(profile.vendor)));
    const missing = defaultCommandProfiles().filter((profile) => !present.has(profile.vendor as VendorFamily));
    return [...profiles, ...missing];
  } catch (error) {
    console.warn('加载命令模板库失败:', error);
    return defaultCommandProfiles();
  }
}

export function saveCommandProfiles(profiles: CommandProfile[], local: LocalStorageLike | null = browserStorage()): void {
  writeList(local, profilesKey, profilesMarkerKey, profiles, '保存命令模板库失败:');
}

// A Nokia device running SR Linux has none of SR OS's commands: it has its own, from Nokia's SR Linux CLI (its
// bordered tables are read by the Nokia readers). No paging-off line: none is documented for a session.
const srLinuxCommands: Partial<Record<CommandKind, string>> = {
  get_config: 'info',
  get_serial: 'show version',
  get_version: 'show version',
  get_arp: 'show arpnd arp-entries',
  // Every MAC-VRF's bridge table at once: the wildcard names no instance the operator must know.
  get_mac_table: 'show network-instance * bridge-table mac-table all',
  get_routes: 'show network-instance default route-table',
  get_interfaces: 'show interface brief',
  // The brief's Description column: SR Linux has no table of descriptions alone.
  get_interface_description: 'show interface brief',
  get_interface_detail: 'show interface',
  get_neighbors: 'show system lldp neighbor',
};
export const srLinuxDefaultCommands: Record<CommandKind, string> = Object.fromEntries(
  commandKinds.map((kind) => [kind, srLinuxCommands[kind] ?? '']),
) as Record<CommandKind, string>;

/**
 * The command family of a device: Linux for a Linux asset, else its vendor's family. An SR Linux device has its own
 * built-in commands and takes the operator's templates of 其他.
 */
export function deviceFamily(device: DeviceRecord): VendorFamily {
  if (isLinuxDevice(device)) return 'Linux';
  return isSrLinuxDevice(device) ? '其他' : normalizeVendor(device.vendor);
}

/** A copy of the built-in commands a device starts from: its family's (Linux for a Linux asset), SR Linux's own. */
export function deviceDefaultsFor(device: DeviceRecord): CommandMap {
  return isSrLinuxDevice(device) ? { ...srLinuxDefaultCommands } : vendorDefaultsFor(deviceFamily(device));
}

/**
 * Whether a template's command for a kind applies to a device. An SR Linux device takes 其他's templates but not
 * where one holds 其他's untouched built-in: there it keeps its own.
 */
export function templateOverrides(device: DeviceRecord, template: CommandTemplate, key: string, value: string): boolean {
  if (!isSrLinuxDevice(device) || template.scope === 'device' || template.scope === 'device_group') return true;
  return value.trim() !== (vendorDefaultsFor(template.vendor)[key] ?? '').trim();
}

export function templateMatchesDevice(template: CommandTemplate, device: DeviceRecord): boolean {
  if (template.enabled !== true) return false;
  if (template.scope === 'device') return template.deviceId === device.id;
  const sameFamily = normalizeVendor(template.vendor) === deviceFamily(device);
  if (template.scope === 'device_group') {
    return !!template.deviceGroup && template.deviceGroup === device.metadata?.deviceGroup && sameFamily;
  }
  return sameFamily;
}

export function templateScopeRank(scope: unknown): number {
  if (scope === 'device') return 3;
  if (scope === 'device_group') return 2;
  return 1;
}

function matchingTemplates(device: DeviceRecord, local?: LocalStorageLike | null): CommandTemplate[] {
  return matchingEntries(device, loadCommandTemplates(local === undefined ? browserStorage() : local));
}

/** The entries that apply to a device, in ascending precedence (later ones win). */
export function matchingEntries(device: DeviceRecord, entries: CommandTemplate[]): CommandTemplate[] {
  return entries
    .filter((template) => templateMatchesDevice(template, device))
    .map((template, index) => ({ template, index }))
    .sort((a, b) => templateScopeRank(a.template.scope) - templateScopeRank(b.template.scope) || a.index - b.index)
    .map(({ template }) => template);
}

function usableCustom(template: CommandTemplate): CustomCommand[] {
  return (Array.isArray(template.customCommands) ? template.customCommands : []).filter(
    (custom) => custom && typeof custom.key === 'string' && custom.key && typeof custom.command === 'string' && custom.command.trim(),
  );
}

// A command's older form, sent where a device's release refuses the default: Huawei's detailed LLDP table prints
// each neighbour's capabilities and system description, which tell a server or a camera from an uplink; its brief
// table prints neither.
const olderForms: Readonly<Record<string, string>> = { 'display lldp neighbor': 'display lldp neighbor brief' };

/** The form to send after `command` is refused, or undefined where there is none. */
export function olderCommandForm(command: string): string | undefined {
  return olderForms[command.trim().replace(/\s+/g, ' ').toLowerCase()];
}

export function vendorCommandsFor(device: DeviceRecord, local?: LocalStorageLike | null): CommandMap {
  const commands = deviceDefaultsFor(device);
  for (const template of matchingTemplates(device, local)) {
    for (const [key, value] of Object.entries(template.commands ?? {})) {
      if (typeof value !== 'string' || !templateOverrides(device, template, key, value)) continue;
      if (value.trim()) commands[key] = value.trim();
      else delete commands[key];
    }
    for (const custom of usableCustom(template)) commands[custom.key] = custom.command.trim();
    for (const key of Array.isArray(template.removedKeys) ? template.removedKeys : []) delete commands[key];
  }
  return commands;
}

export function customCommandsFor(device: DeviceRecord, local?: LocalStorageLike | null): CustomCommand[] {
  const byKey = new Map<string, CustomCommand>();
  for (const template of matchingTemplates(device, local)) {
    for (const custom of usableCustom(template)) {
      byKey.delete(custom.key);
      byKey.set(custom.key, custom);
    }
    for (const key of Array.isArray(template.removedKeys) ? template.removedKeys : []) byKey.delete(key);
  }
  return [...byKey.values()];
}

export interface CommandListItem {
  key: string;
  command: string;
  source: 'default' | 'vendor' | 'device_group' | 'device';
  label?: string;
  section?: string;
  hint?: string;
  isCustom?: true;
}

export function commandListWithSources(device: DeviceRecord, local?: LocalStorageLike | null): CommandListItem[] {
  const items = new Map<string, CommandListItem>();
  const defaults = deviceDefaultsFor(device);
  for (const kind of commandKinds) {
    const command = defaults[kind]?.trim();
    if (command) items.set(kind, { key: kind, command, source: 'default' });
  }
  for (const template of matchingTemplates(device, local)) {
    const source = (template.scope === 'device' || template.scope === 'device_group' ? template.scope : 'vendor') as CommandListItem['source'];
    // Map.set keeps an existing key in its place, as the list should.
    for (const [key, value] of Object.entries(template.commands ?? {})) {
      if (typeof value !== 'string' || !templateOverrides(device, template, key, value)) continue;
      if (value.trim()) items.set(key, { key, command: value.trim(), source });
      else items.delete(key);
    }
    for (const custom of usableCustom(template)) {
      items.set(custom.key, {
        key: custom.key,
        command: custom.command.trim(),
        source,
        label: custom.label,
        section: custom.section,
        hint: custom.hint,
        isCustom: true,
      });
    }
    for (const key of Array.isArray(template.removedKeys) ? template.removedKeys : []) items.delete(key);
  }
  return [...items.values()];
}

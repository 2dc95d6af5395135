import { parseBoundedJson } from '../shell/boundedJson';
import { translate } from '../shell/i18n';
import { decryptLayers, encryptSecret } from '../shell/secrets';
import type { DeviceRecord, DeviceStore, SnmpConfig, SshConfig, TelnetConfig } from './deviceStore';
import { snmpVersionName, type SnmpVersion } from './snmpVersion';
import { assetKindOf } from './vendors';
import { shownError } from '../shell/coreErrors';

// Named SSH, Telnet and SNMP connection templates (up to five per protocol, one active each) and the page's
// connection and collection flags, kept in local storage and written through on every change. Template secrets are
// obfuscated like the device store's; a value stored in the clear earlier is read as is and protected at the
// next write. Other parts (enterprise synchronisation) read and write these lists only through this module.

export type Protocol = 'ssh' | 'telnet' | 'snmp';
export const protocols: readonly Protocol[] = ['ssh', 'telnet', 'snmp'];
export const templateLimit = 5;

interface TemplateBase {
  id: string;
  name: string;
  hostMode: 'device_ip' | 'custom';
  host: string;
  port: number;
  timeout: number;
}

export interface SshTemplate extends TemplateBase {
  username: string;
  authMethod: 'password' | 'private_key';
  password: string;
  privateKey: string;
  enablePassword: string;
}

export interface TelnetTemplate extends TemplateBase {
  username: string;
  password: string;
}

export interface SnmpTemplate extends TemplateBase {
  version: SnmpVersion;
  retries: number;
  community: string;
  username: string;
  securityLevel: 'noAuthNoPriv' | 'authNoPriv' | 'authPriv';
  authProtocol: string;
  authPassword: string;
  privProtocol: string;
  privPassword: string;
}

export interface TemplateOf {
  ssh: SshTemplate;
  telnet: TelnetTemplate;
  snmp: SnmpTemplate;
}
type AnyTemplate = TemplateOf[Protocol];

export const authProtocols = ['md5', 'sha1', 'sha224', 'sha256', 'sha384', 'sha512'] as const;
export const privProtocols = ['des', 'aes128', 'aes192', 'aes256'] as const;
export const securityLevels = ['noAuthNoPriv', 'authNoPriv', 'authPriv'] as const;

export const listKeys: Record<Protocol, string> = { ssh: 'sshTemplates', telnet: 'telnetTemplates', snmp: 'snmpTemplates' };
export const activeKeys: Record<Protocol, string> = {
  ssh: 'activeSshTemplateId',
  telnet: 'activeTelnetTemplateId',
  snmp: 'activeSnmpTemplateId',
};
export const flagKeys = {
  applyOnImport: 'applySshTemplateOnImport',
  autoCollect: 'autoCollectAfterConnectionSave',
  syncArp: 'syncArpToIpamAfterCollection',
  discoverLinks: 'discoverLinksAfterCollection',
} as const;
export type Flag = keyof typeof flagKeys;

const secretFields: Record<Protocol, readonly string[]> = {
  ssh: ['password', 'privateKey', 'enablePassword'],
  telnet: ['password'],
  snmp: ['community', 'authPassword', 'privPassword'],
};
const idPrefixes: Record<Protocol, string> = { ssh: 'template', telnet: 'telnet-template', snmp: 'snmp-template' };
const listFailures: Record<Protocol, string> = {
  ssh: '保存 SSH 模板失败:',
  telnet: '保存 Telnet 模板失败:',
  snmp: '保存 SNMP 模板失败:',
};
const activeFailures: Record<Protocol, string> = {
  ssh: '保存 SSH 模板选择失败:',
  telnet: '保存 Telnet 模板选择失败:',
  snmp: '保存 SNMP 模板选择失败:',
};
const flagFailures: Record<Flag, string> = {
  applyOnImport: '保存导入应用模板开关失败:',
  autoCollect: '保存连接配置后自动化采集开关失败:',
  syncArp: '保存采集后同步 ARP 开关失败:',
  discoverLinks: '保存采集后发现链路开关失败:',
};
export const defaultPorts: Record<Protocol, number> = { ssh: 22, telnet: 23, snmp: 161 };
export const defaultTimeouts: Record<Protocol, number> = { ssh: 30, telnet: 10, snmp: 5 };
export const timeoutLimits: Record<Protocol, number> = { ssh: 300, telnet: 60, snmp: 60 };

type LocalStorageLike = Pick<Storage, 'getItem' | 'setItem'>;

function browserStorage(): LocalStorageLike | null {
  return typeof localStorage === 'undefined' ? null : localStorage;
}

export function templateDefaults<P extends Protocol>(protocol: P, id: string, name: string): TemplateOf[P] {
  const common = { id, name, hostMode: 'device_ip' as const, host: '', port: defaultPorts[protocol], timeout: defaultTimeouts[protocol] };
  if (protocol === 'ssh') {
    return { ...common, username: '', authMethod: 'password', password: '', privateKey: '', enablePassword: '' } as TemplateOf[P];
  }
  if (protocol === 'telnet') return { ...common, username: '', password: '' } as TemplateOf[P];
  return {
    ...common,
    version: 'v2c',
    retries: 1,
    community: '',
    username: '',
    securityLevel: 'authNoPriv',
    authProtocol: 'sha1',
    authPassword: '',
    privProtocol: 'aes128',
    privPassword: '',
  } as TemplateOf[P];
}

export function defaultTemplateList<P extends Protocol>(protocol: P): TemplateOf[P][] {
  return [templateDefaults(protocol, 'default', translate('connectionTemplates.defaultName'))];
}

export function newTemplateId(protocol: Protocol, ms: number = Date.now()): string {
  const random = Math.random().toString(36).slice(2, 6).padEnd(4, '0');
  return `${idPrefixes[protocol]}-${ms}-${random}`;
}

/** A template with the defaults of a new entry, named for the list length after adding it. */
export function newTemplate<P extends Protocol>(protocol: P, listLength: number): TemplateOf[P] {
  return templateDefaults(protocol, newTemplateId(protocol), translate(`connectionTemplates.newName.${protocol}`, { n: listLength + 1 }));
}

function isObject(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null && !Array.isArray(value);
}

function revealSecrets<P extends Protocol>(protocol: P, stored: Record<string, unknown>): TemplateOf[P] {
  const template: Record<string, unknown> = { ...templateDefaults(protocol, '', ''), ...stored };
  for (const field of secretFields[protocol]) template[field] = decryptLayers(stored[field]) ?? '';
  return template as unknown as TemplateOf[P];
}

function protectSecrets(protocol: Protocol, template: AnyTemplate): Record<string, unknown> {
  const stored: Record<string, unknown> = { ...template };
  for (const field of secretFields[protocol]) {
    const plain = decryptLayers(stored[field]) ?? '';
    stored[field] = plain ? encryptSecret(plain) : '';
  }
  return stored;
}

/** The stored list of a protocol (secrets readable), or the default list when nothing usable is stored. */
export function readTemplates<P extends Protocol>(protocol: P, local: LocalStorageLike | null = browserStorage()): TemplateOf[P][] {
  try {
    const text = local?.getItem(listKeys[protocol]);
    if (text) {
      const parsed = parseBoundedJson(text);
      const entries = Array.isArray(parsed) ? parsed.filter(isObject) : [];
      if (entries.length > 0) return entries.slice(0, templateLimit).map((entry) => revealSecrets(protocol, entry));
    }
  } catch (error) {
    console.error('加载连接模板配置失败:', error);
  }
  return defaultTemplateList(protocol);
}

export function writeTemplates(protocol: Protocol, list: AnyTemplate[], local: LocalStorageLike | null = browserStorage()): void {
  try {
    local?.setItem(listKeys[protocol], JSON.stringify(list.map((template) => protectSecrets(protocol, template))));
  } catch (error) {
    console.error(listFailures[protocol], error);
  }
}

export function readActiveTemplateId(protocol: Protocol, local: LocalStorageLike | null = browserStorage()): string {
  try {
    return local?.getItem(activeKeys[protocol]) || 'default';
  } catch (error) {
    console.error('加载连接模板配置失败:', error);
    return 'default';
  }
}

export function writeActiveTemplateId(protocol: Protocol, id: string, local: LocalStorageLike | null = browserStorage()): void {
  try {
    local?.setItem(activeKeys[protocol], id);
  } catch (error) {
    console.error(activeFailures[protocol], error);
  }
}

export function readFlag(flag: Flag, local: LocalStorageLike | null = browserStorage()): boolean {
  try {
    return local?.getItem(flagKeys[flag]) === 'true';
  } catch (error) {
    console.error('加载连接模板配置失败:', error);
    return false;
  }
}

export function writeFlag(flag: Flag, value: boolean, local: LocalStorageLike | null = browserStorage()): void {
  try {
    local?.setItem(flagKeys[flag], value ? 'true' : 'false');
  } catch (error) {
    console.error(flagFailures[flag], error);
  }
}

/** The active template: the one the active id names, else the first. */
export function activeTemplate<P extends Protocol>(protocol: P, local: LocalStorageLike | null = browserStorage()): TemplateOf[P] {
  const list = readTemplates(protocol, local);
  const id = readActiveTemplateId(protocol, local);
  return list.find((template) => template.id === id) ?? list[0];
}

// ---- Template to device settings ----

function text(value: unknown): string {
  return typeof value === 'string' ? value : typeof value === 'number' && Number.isFinite(value) ? String(value) : '';
}

/** A whole number above 0, else the fallback (0, missing and unreadable values alike). */
export function positiveOr(value: unknown, fallback: number): number {
  const number = typeof value === 'number' ? value : Number.parseInt(text(value), 10);
  return Number.isFinite(number) && Math.trunc(number) > 0 ? Math.trunc(number) : fallback;
}

function chosenHost(template: { hostMode?: unknown; host?: unknown }, address: string): string {
  const custom = text(template.host).trim();
  return template.hostMode === 'custom' && custom ? custom : address;
}

function fail(key: string): never {
  throw new Error(translate(`connectionTemplates.errors.${key}`));
}

export function sshTemplateToConfig(template: Partial<SshTemplate>, address: string): SshConfig {
  const username = text(template.username).trim();
  if (!username) fail('sshUsername');
  const keyAuth = template.authMethod === 'private_key';
  const password = text(template.password);
  const privateKey = text(template.privateKey);
  if (!keyAuth && !password) fail('sshPassword');
  if (keyAuth && !privateKey) fail('sshKey');
  const config: SshConfig = {
    host: chosenHost(template, address),
    port: positiveOr(template.port, defaultPorts.ssh),
    username,
    authMethod: keyAuth ? 'private_key' : 'password',
    timeout: positiveOr(template.timeout, defaultTimeouts.ssh),
  };
  if (keyAuth) config.privateKey = privateKey;
  else config.password = password;
  const enable = text(template.enablePassword).trim();
  if (enable) config.enablePassword = enable;
  return config;
}

export function telnetTemplateToConfig(template: Partial<TelnetTemplate>, address: string): TelnetConfig {
  const password = text(template.password);
  if (!password.trim()) fail('telnetPassword');
  const host = chosenHost(template, address).trim();
  if (!host) fail('telnetHost');
  const config: TelnetConfig = {
    host,
    port: positiveOr(template.port, defaultPorts.telnet),
    password,
    timeout: positiveOr(template.timeout, defaultTimeouts.telnet),
  };
  const username = text(template.username).trim();
  if (username) config.username = username;
  return config;
}

export function snmpTemplateToConfig(template: Partial<SnmpTemplate>, address: string): SnmpConfig {
  const host = chosenHost(template, address).trim();
  if (!host) fail('snmpHost');
  const base = {
    host,
    port: positiveOr(template.port, defaultPorts.snmp),
    timeout: positiveOr(template.timeout, defaultTimeouts.snmp),
    retries: positiveOr(template.retries, 1),
  };
  // A template's version is read as the core reads it: one it cannot read is refused, never taken for v2c.
  const version = snmpVersionName(template.version ?? 'v2c');
  if (!version) fail('snmpVersion');
  if (version !== 'v3') {
    const community = text(template.community);
    if (!community.trim()) fail('snmpCommunity');
    return { version, ...base, community };
  }
  const username = text(template.username).trim();
  if (!username) fail('snmpUsername');
  const securityLevel = (securityLevels as readonly string[]).includes(text(template.securityLevel))
    ? (template.securityLevel as SnmpConfig['securityLevel'])
    : 'authNoPriv';
  const authPassword = text(template.authPassword);
  const privPassword = text(template.privPassword);
  if (securityLevel !== 'noAuthNoPriv' && !authPassword.trim()) fail('snmpAuthPassword');
  if (securityLevel === 'authPriv' && !privPassword.trim()) fail('snmpPrivPassword');
  const config: SnmpConfig = {
    version: 'v3',
    ...base,
    username,
    securityLevel,
    authProtocol: text(template.authProtocol) || 'sha1',
    privProtocol: text(template.privProtocol) || 'aes128',
  };
  if (securityLevel !== 'noAuthNoPriv') config.authPassword = authPassword;
  if (securityLevel === 'authPriv') config.privPassword = privPassword;
  return config;
}

// ---- Applying the active template to ticked devices ----

export interface ApplyResult {
  updatedCount: number;
  failedCount: number;
  totalCount: number;
  message: string;
}

export interface TemplateApplyDeps {
  store: Pick<DeviceStore, 'updateDevice' | 'getDevice' | 'withDeviceAuditSuppressed' | 'recordDeviceAudit'>;
  runAutomatedCollection: (devices: DeviceRecord[], title: string) => Promise<void>;
  local?: LocalStorageLike | null;
}

const configMembers = { ssh: 'sshConfig', telnet: 'telnetConfig', snmp: 'snmpConfig' } as const;
const converters: { [P in Protocol]: (template: TemplateOf[P], address: string) => Record<string, unknown> } = {
  ssh: sshTemplateToConfig,
  telnet: telnetTemplateToConfig,
  snmp: snmpTemplateToConfig,
};

function hasAddress(device: DeviceRecord): boolean {
  return typeof device.ip === 'string' && device.ip.trim() !== '';
}

/** Background collection of the written devices, re-read from the store; its failure is only logged. */
function collectAfterwards(deps: TemplateApplyDeps, targets: DeviceRecord[], title: string): void {
  void (async () => {
    const fresh = (await Promise.all(targets.map((device) => deps.store.getDevice(device.id)))).filter((device): device is DeviceRecord => device !== null);
    if (fresh.length > 0) await deps.runAutomatedCollection(fresh, title);
  })().catch((error) => console.error('自动化采集启动失败:', error));
}

async function applyTemplate(protocol: Protocol, deps: TemplateApplyDeps, ticked: DeviceRecord[]): Promise<ApplyResult> {
  const local = deps.local === undefined ? browserStorage() : deps.local;
  try {
    const addressed = ticked.filter(hasAddress);
    const targets = protocol === 'telnet' ? addressed.filter((device) => assetKindOf(device) === 'network') : addressed;
    if (targets.length === 0) {
      const message =
        protocol === 'telnet' && addressed.length > 0
          ? translate('connectionTemplates.apply.telnetNetworkOnly')
          : translate('connectionTemplates.apply.selectFirst');
      return { updatedCount: 0, failedCount: 0, totalCount: protocol === 'telnet' ? addressed.length : 0, message };
    }
    const template = activeTemplate(protocol, local);
    const member = configMembers[protocol];
    const outcomes = await deps.store.withDeviceAuditSuppressed(() =>
      Promise.all(
        targets.map(async (device) => {
          try {
            const config = (converters[protocol] as (t: AnyTemplate, a: string) => Record<string, unknown>)(template, device.ip!.trim());
            const written = await deps.store.updateDevice(device.id, { [member]: config });
            if (!written) console.error(`应用模板失败 (${device.name ?? device.id}): 设备不存在`);
            return written !== null;
          } catch (error) {
            console.error(`应用模板失败 (${device.name ?? device.id}):`, error);
            return false;
          }
        }),
      ),
    );
    const updated = outcomes.filter(Boolean).length;
    const failed = outcomes.length - updated;
    try {
      await deps.store.recordDeviceAudit('device.template_applied', 'devices', {
        template_type: protocol,
        template_id: template.id,
        target_count: targets.length,
        updated,
        failed,
      });
    } catch (error) {
      console.error('记录模板应用审计日志失败:', error);
    }
    if (updated > 0 && readFlag('autoCollect', local)) {
      collectAfterwards(deps, targets, translate(`connectionTemplates.apply.collect${protocol === 'ssh' ? 'Ssh' : protocol === 'telnet' ? 'Telnet' : 'Snmp'}`));
    }
    const totalCount = protocol === 'telnet' ? addressed.length : targets.length;
    return { updatedCount: updated, failedCount: failed, totalCount, message: applyMessage(protocol, updated, failed, totalCount - targets.length) };
  } catch (error) {
    return {
      updatedCount: 0,
      failedCount: ticked.length,
      totalCount: ticked.length,
      message: shownError(error),
    };
  }
}

function applyMessage(protocol: Protocol, updated: number, failed: number, skipped: number): string {
  const kind = failed > 0 ? 'Partial' : 'Done';
  if (protocol !== 'telnet') return translate(`connectionTemplates.apply.${protocol}${kind}`, { updated, failed, count: updated });
  const skip = skipped > 0 ? translate('connectionTemplates.apply.telnetSkip', { skipped, count: skipped }) : '';
  return translate(`connectionTemplates.apply.telnet${kind}`, { updated, failed, skip, count: updated });
}

/** The three apply functions over one device store; none of them ever rejects. */
export function createTemplateApplier(deps: TemplateApplyDeps) {
  return {
    applySshTemplate: (devices: DeviceRecord[]) => applyTemplate('ssh', deps, devices),
    applyTelnetTemplate: (devices: DeviceRecord[]) => applyTemplate('telnet', deps, devices),
    applySnmpTemplate: (devices: DeviceRecord[]) => applyTemplate('snmp', deps, devices),
  };
}

/**
 * The SSH settings imports give each record, or null with the flag off. The active template is checked for
 * the address "0.0.0.0" first, so a template that cannot apply stops the import with its message.
 */
export function sshTemplateForImport(local: LocalStorageLike | null = browserStorage()): ((ip: string) => SshConfig) | null {
  if (!readFlag('applyOnImport', local)) return null;
  const template = activeTemplate('ssh', local);
  try {
    sshTemplateToConfig(template, '0.0.0.0');
  } catch (error) {
    throw new Error(translate('connectionTemplates.apply.importFailed', { message: shownError(error) }));
  }
  return (ip: string) => sshTemplateToConfig(template, ip);
}

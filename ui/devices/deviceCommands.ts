import { collectSnmpTopologyInterfaces, type SnmpRequest } from '../shell/commands/snmpCollector';
import { storedSnmpVersion } from './snmpVersion';
import { executeSingleSsh, type SshCommandRequest } from '../shell/commands/sshExecutor';
import { executeSingleTelnet, type TelnetCommandRequest } from '../shell/commands/telnetSession';
import { deviceDefaultsFor, vendorCommandsFor } from './commandSets';
import { isLinuxDevice } from './vendors';
import { decryptSnmpConfig, decryptSshConfig, decryptTelnetConfig, type DeviceRecord, type SshConfig, type TelnetConfig } from './deviceStore';

// The interface's one way of running a command on an inventory device. The device id always goes along,
// so the core fills from the credential vault whatever secret the request leaves out.

const blankCommand = '模板命令为空，无法执行';

function nonEmpty(value: unknown): string | undefined {
  return typeof value === 'string' && value !== '' ? value : undefined;
}

function portOr(value: unknown, fallback: number): number {
  const port = Number(value);
  return Number.isInteger(port) && port > 0 && port <= 65535 ? port : fallback;
}

export function pagingPreCommands(device: DeviceRecord): string[] {
  const command = vendorCommandsFor(device).disable_paging?.trim();
  return command ? [command] : [];
}

export function isCiscoDevice(device: DeviceRecord): boolean {
  const text = [device.vendor, device.metadata?.originalVendor, device.model, device.name]
    .map((part) => (typeof part === 'string' ? part : ''))
    .join(' ')
    .toLowerCase();
  return text.includes('思科') || text.includes('cisco');
}

export function buildSshCommandConfig(device: DeviceRecord, command: string, settings?: SshConfig): SshCommandRequest {
  const ssh = settings ?? (device.sshConfig ? decryptSshConfig(device.sshConfig) : undefined);
  if (!ssh) throw new Error('设备未配置 SSH 连接信息');
  const text = typeof command === 'string' ? command.trim() : '';
  if (!text) throw new Error(blankCommand);
  const request: SshCommandRequest = { ip: String(ssh.host ?? ''), port: portOr(ssh.port, 22), command: text };
  if (typeof ssh.username === 'string') request.username = ssh.username;
  const password = nonEmpty(ssh.password);
  if (password) request.password = password;
  const privateKey = nonEmpty(ssh.privateKey);
  if (privateKey) request.private_key = privateKey;
  const enable = typeof ssh.enablePassword === 'string' ? ssh.enablePassword.trim() : '';
  if (enable && isCiscoDevice(device)) request.enable_password = enable;
  const pre = pagingPreCommands(device);
  if (pre.length > 0) request.pre_commands = pre;
  const timeout = Number(ssh.timeout);
  if (Number.isFinite(timeout) && timeout > 0) request.timeout = Math.ceil(timeout);
  return request;
}

export function buildTelnetCommandConfig(device: DeviceRecord, command: string, settings?: TelnetConfig): TelnetCommandRequest {
  const telnet = settings ?? (device.telnetConfig ? decryptTelnetConfig(device.telnetConfig) : undefined);
  if (!telnet) throw new Error('设备未配置 Telnet 连接信息');
  const text = typeof command === 'string' ? command.trim() : '';
  if (!text) throw new Error(blankCommand);
  const timeout = Number(telnet.timeout);
  const request: TelnetCommandRequest = {
    ip: String(telnet.host ?? ''),
    port: portOr(telnet.port, 23),
    command: text,
    timeout: Number.isFinite(timeout) && timeout > 0 ? timeout : 10,
  };
  const username = typeof telnet.username === 'string' ? telnet.username.trim() : '';
  if (username) request.username = username;
  const password = nonEmpty(telnet.password);
  if (password) request.password = password;
  const pre = pagingPreCommands(device);
  if (pre.length > 0) request.pre_commands = pre;
  return request;
}

export function deviceCommandProtocol(device: DeviceRecord): 'ssh' | 'telnet' | undefined {
  if (device.sshConfig) return 'ssh';
  if (device.telnetConfig) return 'telnet';
  return undefined;
}

export async function executeSshCommandOnDevice(device: DeviceRecord, command: string, settings?: SshConfig, readOnly?: boolean) {
  const config = buildSshCommandConfig(device, command, settings);
  return executeSingleSsh(config, device.id, isCiscoDevice(device), readOnly);
}

export async function executeTelnetCommandOnDevice(device: DeviceRecord, command: string, settings?: TelnetConfig, readOnly?: boolean) {
  const config = buildTelnetCommandConfig(device, command, settings);
  return executeSingleTelnet(config, device.id, readOnly);
}

/** `readOnly`: a read the core runs only when it is a deterministic, bounded read (the workbench's reads). */
export async function executeDeviceCommand(device: DeviceRecord, command: string, settings?: SshConfig | TelnetConfig, readOnly?: boolean) {
  const protocol = deviceCommandProtocol(device);
  if (protocol === 'ssh') return executeSshCommandOnDevice(device, command, settings as SshConfig | undefined, readOnly);
  if (protocol === 'telnet') return executeTelnetCommandOnDevice(device, command, settings as TelnetConfig | undefined, readOnly);
  throw new Error('设备未配置 SSH 或 Telnet 连接信息');
}

function positiveOr(value: unknown, fallback: number): number {
  const number = Number(value);
  return Number.isFinite(number) && number > 0 ? number : fallback;
}

function textOr(value: unknown, fallback: string): string {
  return typeof value === 'string' && value ? value : fallback;
}

/** The device's SNMP settings checked and completed for a collection request. */
export function prepareSnmpConfig(device: DeviceRecord): SnmpRequest {
  if (!device.snmpConfig) throw new Error('设备未配置 SNMP 连接信息');
  const snmp = decryptSnmpConfig(device.snmpConfig);
  const host = typeof snmp.host === 'string' ? snmp.host.trim() : '';
  if (!host) throw new Error('SNMP 配置缺少主机地址');
  const version = storedSnmpVersion(snmp.version);
  const username = typeof snmp.username === 'string' ? snmp.username.trim() : '';
  if (version === 'v3' && !username) throw new Error('SNMPv3 配置缺少用户名');
  const request: SnmpRequest = {
    version,
    host,
    port: portOr(snmp.port, 161),
    timeout: positiveOr(snmp.timeout, 5),
    retries: positiveOr(snmp.retries, 1),
    securityLevel: textOr(snmp.securityLevel, 'authNoPriv'),
    authProtocol: textOr(snmp.authProtocol, 'sha1'),
    privProtocol: textOr(snmp.privProtocol, 'aes128'),
  };
  if (username) request.username = snmp.username;
  for (const secret of ['community', 'authPassword', 'privPassword'] as const) {
    const value = nonEmpty(snmp[secret]);
    if (value) request[secret] = value;
  }
  return request;
}

export async function collectTopologyInterfaces(device: DeviceRecord) {
  const config = prepareSnmpConfig(device);
  return collectSnmpTopologyInterfaces(config, device.id);
}

/** The one read-only command a connection test sends: the version display, `uname -a` on a Linux server. */
export function connectionTestCommand(device: DeviceRecord): string {
  if (isLinuxDevice(device)) return 'uname -a';
  return deviceDefaultsFor(device).get_version || 'show version';
}

/** The first lines of a test's answer, enough to recognise the device. */
export function connectionTestExcerpt(output: string, lines = 6): string {
  return output
    .split('\n')
    .map((line) => line.trimEnd())
    .filter((line) => line.trim() !== '')
    .slice(0, lines)
    .join('\n');
}

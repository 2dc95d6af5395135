import { coreLineKind, errorKindOf, failureLine, shownError } from '../shell/coreErrors';
import { collectionLine, storedCustomStep } from '../devices/collectionErrorLines';
import { collectionErrorsZh } from '../locales/collectionErrors';
import { storedValueTexts } from '../locales/storedValues';
import { collectSnmpDevice, type SnmpRequest } from '../shell/commands/snmpCollector';
import { asCoreLine, type CoreLine, coreLineWords } from '../shell/native';
import { customCommandsFor, deviceDefaultsFor, olderCommandForm, vendorCommandsFor, type CommandMap, type CustomCommand } from '../devices/commandSets';
import { executeDeviceCommand, prepareSnmpConfig } from '../devices/deviceCommands';
import { decryptSshConfig, decryptTelnetConfig, type DeviceRecord, type SshConfig, type TelnetConfig } from '../devices/deviceStore';
import { isLinuxDevice, normalizeVendor } from '../devices/vendors';
import {
  completeOutput,
  isErrorOutput,
  parseCpuDisplay,
  parseCpuIdle,
  parseCpuShow,
  parseInterfaceBrief,
  parseInterfaceStatus,
  parseInterfaceTerse,
  parsePortTable,
  parseRouterInterfaces,
  parseLinuxMemory,
  parseLogEntries,
  parseMemoryUsage,
  parseSerialNumber,
  type CpuUsage,
  type InterfaceRow,
  type LogEntry,
  type MemoryUsage,
} from './parsers';
import { vprnServiceIds } from './ipamDiscovery';
import { analyzeStack, type CommandRecord, type StackAnalysis, type StackEvidence } from './stack';

// Gathers the running state of one inventory device: network devices over SSH or Telnet with one one-shot
// job per command, Linux servers with a fixed list of items, and SNMP when no command channel exists.
// A failure line is stored with the result as a kinded line (ui/devices/collectionErrorLines.ts): its Chinese
// wording, and its kind with the step, command and reason, so it is shown in the interface's language.

export type CommandRun = CommandRecord;

export interface CustomResult {
  key: string;
  label: string;
  command: string;
  section: 'general' | 'hardware';
  output: string;
  success: boolean;
  error?: string;
  /** A read the caller added on chance (a vendor's command that may be refused): its failure is no collection fault. */
  optional?: boolean;
}

export type HardwareField = 'fans' | 'power' | 'modules' | 'transceivers' | 'optical';

export interface CollectionData {
  serialNumber?: string;
  configText?: string;
  interfaces?: InterfaceRow[];
  arpTable?: string;
  routeTable?: string;
  cpuUsage?: CpuUsage | null;
  memoryUsage?: MemoryUsage;
  neighbors?: string;
  stack?: StackAnalysis;
  logs?: LogEntry[];
  hardware?: Partial<Record<HardwareField, string>>;
  customResults?: CustomResult[];
  commandOutputs?: Record<string, CommandRun>;
  ipAddresses?: Array<{ interfaceName: string; address: string; prefixLength?: number | null; vrf?: string; port?: string; source?: 'cli' }>;
  linuxSnapshot?: Record<string, string>;
}

/**
 * A line of a collection's errors: the collection's own text, or a line of the core with its kind (an SNMP group
 * that failed, a table cut short), shown by that kind in the interface's language.
 */
export type CollectionLine = string | CoreLine;

export interface CollectionResult {
  deviceId: string;
  deviceIp: string;
  success: boolean;
  timestamp: string;
  data: CollectionData;
  errors: CollectionLine[];
}

export interface CustomItem {
  key: string;
  label?: string;
  command: string;
  section?: string;
  /** Its failure records no collection error and counts as no failed step; the result says why it failed. */
  optional?: boolean;
}

export interface CollectionOptions {
  commandKeys?: string[];
  customCommandKeys?: string[];
  customCommands?: CustomItem[];
  /** Told before each command is sent: its number, how many the run plans, the command. */
  onCommand?: (step: CommandStep) => void;
}

export interface CommandStep {
  step: number;
  total: number;
  command: string;
}

interface JobOutcome {
  success: boolean;
  output?: string | null;
  /** A kinded line of the core (a bare text from a stand-in). */
  error?: CoreLine | string | null;
  truncated?: boolean;
}

/** What a run talks to; the defaults are the interface's device command calls. */
export interface CollectionDeps {
  execute(device: DeviceRecord, command: string, settings: SshConfig | TelnetConfig): Promise<JobOutcome>;
  collectSnmp(config: SnmpRequest, deviceId: string): Promise<unknown>;
  sleep(ms: number): Promise<void>;
  commandsFor(device: DeviceRecord): CommandMap;
  customsFor(device: DeviceRecord): CustomCommand[];
}

export const defaultCollectionDeps: CollectionDeps = {
  execute: (device, command, settings) => executeDeviceCommand(device, command, settings),
  collectSnmp: (config, deviceId) => collectSnmpDevice(config, deviceId),
  sleep: (ms) => new Promise((resolve) => setTimeout(resolve, ms)),
  commandsFor: (device) => vendorCommandsFor(device),
  customsFor: (device) => customCommandsFor(device),
};

// The collection's own reasons, kept with a result in Chinese as earlier releases stored them and worded where shown.
export const NO_CHANNEL = collectionErrorsZh.noChannel;
const RETURNED_ERROR = collectionErrorsZh.returnedError;
const UNKNOWN_ERROR = collectionErrorsZh.unknownError;
const UNSUPPORTED = collectionErrorsZh.unsupported;
// A run whose reading stopped before the output's end: what its unfinished last line held is not collected.
const CUT_SHORT = collectionErrorsZh.cutShort;
const CONFIG_CUT_SHORT = collectionErrorsZh.configCutShort;
// Step names as a result stores them (Chinese), worded where shown.
const STEP = storedValueTexts['zh-CN'].collection.errorLines.steps;

// The device's connection could not be opened (refused, timed out, no route, or the SSH handshake never
// completed within the device's time-out): every further command would fail the same way, so the device's
// collection stops at the first one and says why once.
// The core's failures to reach a device at all: connecting, refused, or a port that never completes the handshake.
const CONNECT_FAILURE_KINDS: ReadonlySet<string> = new Set([
  'sshRefused',
  'sshUnreachable',
  'telnetRefused',
  'telnetUnreachable',
  'refused',
  'unreachable',
  'sshHandshakeFailed',
  'handshake',
]);
const isConnectFailure = (error: unknown) => CONNECT_FAILURE_KINDS.has(errorKindOf(error) ?? '');

class UnreachableDevice extends Error {
  constructor(readonly reason: CoreLine | string) {
    super(coreLineWords(reason));
  }
}

type StandardStep =
  | 'get_version'
  | 'get_serial'
  | 'get_config'
  | 'get_interfaces'
  | 'get_ip_interfaces'
  | 'get_arp'
  | 'get_routes'
  | 'get_cpu'
  | 'get_memory'
  | 'get_neighbors'
  | 'get_stack_members'
  | 'get_stack_ports'
  | 'get_stack_logs'
  | 'get_logs'
  | 'check_health'
  | 'get_fans'
  | 'get_power'
  | 'get_modules'
  | 'get_transceivers'
  | 'get_optical';

const STEP_LABELS: Record<StandardStep, [label: string, defaultError: string]> = {
  get_version: [STEP.version, UNKNOWN_ERROR],
  get_serial: [STEP.serial, UNKNOWN_ERROR],
  get_config: [STEP.config, UNKNOWN_ERROR],
  get_interfaces: [STEP.interfaces, UNKNOWN_ERROR],
  get_ip_interfaces: [STEP.addresses, UNSUPPORTED],
  get_arp: [STEP.arp, UNKNOWN_ERROR],
  get_routes: [STEP.routes, UNKNOWN_ERROR],
  get_cpu: [STEP.cpu, UNKNOWN_ERROR],
  get_memory: [STEP.memory, UNSUPPORTED],
  get_neighbors: [STEP.neighbors, UNSUPPORTED],
  get_stack_members: [STEP.stack, UNSUPPORTED],
  get_stack_ports: [STEP.stack, UNSUPPORTED],
  get_stack_logs: [STEP.stack, UNSUPPORTED],
  get_logs: [STEP.logs, UNKNOWN_ERROR],
  check_health: [STEP.health, UNSUPPORTED],
  get_fans: [STEP.fans, UNSUPPORTED],
  get_power: [STEP.power, UNSUPPORTED],
  get_modules: [STEP.modules, UNSUPPORTED],
  get_transceivers: [STEP.transceivers, UNSUPPORTED],
  get_optical: [STEP.optical, UNSUPPORTED],
};

/** The network path's steps in order, with the pause taken after each (whether or not it ran). */
const NETWORK_STEPS: Array<{ key: StandardStep; pause: number }> = [
  { key: 'get_version', pause: 1000 },
  { key: 'get_serial', pause: 1000 },
  { key: 'get_config', pause: 1000 },
  { key: 'get_interfaces', pause: 1000 },
  // Only SR OS has this step; a device without its command is given no pause for it.
  { key: 'get_ip_interfaces', pause: 0 },
  { key: 'get_arp', pause: 1000 },
  { key: 'get_routes', pause: 1000 },
  { key: 'get_cpu', pause: 1000 },
  { key: 'get_memory', pause: 1000 },
  { key: 'get_neighbors', pause: 1000 },
  { key: 'get_stack_members', pause: 500 },
  { key: 'get_stack_ports', pause: 500 },
  { key: 'get_stack_logs', pause: 0 },
  { key: 'get_logs', pause: 1000 },
];

const HARDWARE_STEPS: Array<{ key: StandardStep; field: HardwareField; pause: number }> = [
  { key: 'get_fans', field: 'fans', pause: 500 },
  { key: 'get_power', field: 'power', pause: 500 },
  { key: 'get_modules', field: 'modules', pause: 500 },
  { key: 'get_transceivers', field: 'transceivers', pause: 500 },
  { key: 'get_optical', field: 'optical', pause: 0 },
];

export const LINUX_ITEMS: Array<{ key: string; label: string; snapshotKey: string; section: 'general' | 'hardware' }> = [
  { key: 'get_version', label: STEP.system, snapshotKey: 'system', section: 'general' },
  { key: 'get_uptime', label: STEP.uptime, snapshotKey: 'uptime', section: 'general' },
  { key: 'get_interfaces', label: STEP.addresses, snapshotKey: 'network', section: 'general' },
  { key: 'get_routes', label: STEP.routes, snapshotKey: 'routes', section: 'general' },
  { key: 'get_logs', label: STEP.logInfo, snapshotKey: 'logs', section: 'general' },
  { key: 'get_failed_services', label: STEP.failedServices, snapshotKey: 'failedServices', section: 'general' },
  { key: 'get_cpu', label: STEP.cpuUsage, snapshotKey: 'cpu', section: 'hardware' },
  { key: 'get_disk', label: STEP.disk, snapshotKey: 'disk', section: 'hardware' },
  { key: 'get_memory', label: STEP.memoryUse, snapshotKey: 'memory', section: 'hardware' },
  { key: 'get_top_processes', label: STEP.topProcesses, snapshotKey: 'topProcesses', section: 'hardware' },
];

const SHOW_STYLE_FAMILIES = new Set(['思科', '锐捷', 'Arista']);
// A bound on the per-VPRN interface tables one collection reads.
const MAX_VPRN_TABLES = 64;

function passes(keys: string[] | undefined, key: string): boolean {
  return !keys || keys.length === 0 || keys.includes(key);
}

function commandOf(map: CommandMap, key: string): string {
  const value = map[key];
  return typeof value === 'string' ? value.trim() : '';
}

const isBlank = (text: string) => text.trim() === '';

interface Attempt {
  run: CommandRun;
  /** The job's own error, when it gave one. */
  jobError?: CoreLine | string;
  /** Set when the job threw. */
  thrown?: CoreLine | string;
}

// A failure's text for a run's record (the raw view and the report show it as it stands), in the interface language.
const failureText = (reason: CoreLine | string) => (typeof reason === 'string' ? reason : shownError(reason));

async function attempt(deps: CollectionDeps, device: DeviceRecord, command: string, settings: SshConfig | TelnetConfig): Promise<Attempt> {
  try {
    const outcome = await deps.execute(device, command, settings);
    const output = typeof outcome?.output === 'string' ? outcome.output : '';
    const jobError = (outcome?.error && asCoreLine(outcome.error)) || undefined;
    if (jobError && isConnectFailure(jobError)) throw new UnreachableDevice(jobError);
    const refused = isErrorOutput(output);
    const run: CommandRun = { command, output, success: outcome?.success === true && !refused };
    if (jobError) run.error = failureText(jobError);
    else if (refused) run.error = RETURNED_ERROR;
    if (outcome?.truncated === true) run.truncated = true;
    return { run, jobError };
  } catch (error) {
    if (error instanceof UnreachableDevice) throw error;
    const reason = failureLine(error);
    if (isConnectFailure(error)) throw new UnreachableDevice(reason);
    return { run: { command, output: '', success: false, error: failureText(reason) }, thrown: reason };
  }
}

function customItemsFor(device: DeviceRecord, options: CollectionOptions, deps: CollectionDeps): CustomItem[] {
  const byKey = new Map<string, CustomItem>();
  for (const item of deps.customsFor(device)) byKey.set(item.key, item);
  for (const item of Array.isArray(options.customCommands) ? options.customCommands : []) {
    if (item && typeof item.key === 'string' && item.key && typeof item.command === 'string' && item.command.trim()) {
      byKey.set(item.key, item);
    }
  }
  return [...byKey.values()].filter((item) => passes(options.customCommandKeys, item.key) && typeof item.command === 'string' && item.command.trim());
}

/** How many commands a run over SSH or Telnet will send, as the steps below choose them. */
export function plannedCommandCount(device: DeviceRecord, options: CollectionOptions, deps: CollectionDeps): number {
  const commands = deps.commandsFor(device);
  const customs = customItemsFor(device, options, deps).length;
  if (isLinuxDevice(device)) return LINUX_ITEMS.filter((item) => commandOf(commands, item.key) && passes(options.commandKeys, item.key)).length + customs;
  const standard = NETWORK_STEPS.filter(({ key }) => {
    const command = key === 'get_serial' ? commandOf(commands, key) || commandOf(deviceDefaultsFor(device), key) : commandOf(commands, key);
    return command && passes(options.commandKeys, key);
  }).length;
  const health = commandOf(commands, 'check_health') && passes(options.commandKeys, 'check_health') ? 1 : 0;
  const hardware = new Set(HARDWARE_STEPS.map(({ key }) => (passes(options.commandKeys, key) ? commandOf(commands, key) : '')).filter(Boolean)).size;
  return standard + health + hardware + customs;
}

// The run's commands counted as they are sent, so a progress line can say "3 / 19: display interface brief".
function countingCommands(device: DeviceRecord, options: CollectionOptions, deps: CollectionDeps, onCommand: (step: CommandStep) => void): CollectionDeps {
  const total = plannedCommandCount(device, options, deps);
  let step = 0;
  return {
    ...deps,
    execute: (target, command, settings) => {
      step += 1;
      onCommand({ step, total: Math.max(total, step), command });
      return deps.execute(target, command, settings);
    },
  };
}

const sectionOf = (section: unknown): 'general' | 'hardware' => (section === 'hardware' ? 'hardware' : 'general');

/** Collects one device; rejects only without a usable channel or when the SNMP request cannot be made. */
export async function collectDevice(
  device: DeviceRecord,
  options: CollectionOptions = {},
  deps: CollectionDeps = defaultCollectionDeps,
): Promise<CollectionResult> {
  if (!device.sshConfig && !device.telnetConfig) {
    if (!device.snmpConfig) throw new Error(NO_CHANNEL);
    return collectOverSnmp(device, deps);
  }
  const settings: SshConfig | TelnetConfig = device.sshConfig ? decryptSshConfig(device.sshConfig) : decryptTelnetConfig(device.telnetConfig as TelnetConfig);
  if (options.onCommand) deps = countingCommands(device, options, deps, options.onCommand);
  const result: CollectionResult = {
    deviceId: device.id,
    deviceIp: String(device.ip ?? ''),
    success: false,
    timestamp: new Date().toISOString(),
    data: {},
    errors: [],
  };
  try {
    if (isLinuxDevice(device)) await collectLinux(device, settings, options, deps, result);
    else await collectNetwork(device, settings, options, deps, result);
  } catch (error) {
    if (!(error instanceof UnreachableDevice) && isLinuxDevice(device)) throw error;
    result.errors.push(
      error instanceof UnreachableDevice ? collectionLine('unreachable', { reason: error.reason }) : collectionLine('runThrew', { reason: failureLine(error) }),
    );
    result.success = false;
  }
  return result;
}

async function collectNetwork(
  device: DeviceRecord,
  settings: SshConfig | TelnetConfig,
  options: CollectionOptions,
  deps: CollectionDeps,
  result: CollectionResult,
): Promise<void> {
  const { data, errors } = result;
  const commands = deps.commandsFor(device);
  const family = normalizeVendor(device.vendor);
  const outputs: Record<string, CommandRun> = {};
  const evidence: StackEvidence = {};
  let anySuccess = false;

  const note = (key: StandardStep, command: string, outcome: Attempt) => {
    const [label, fallback] = STEP_LABELS[key];
    if (outcome.thrown !== undefined) errors.push(collectionLine('stepThrew', { step: label, command, reason: outcome.thrown }));
    else if (!outcome.run.success) errors.push(collectionLine('stepFailed', { step: label, command, reason: outcome.jobError ?? fallback }));
    else if (outcome.run.truncated) {
      errors.push(collectionLine('stepCut', { step: label, command, reason: key === 'get_config' ? CONFIG_CUT_SHORT : CUT_SHORT }));
    }
  };
  const runStep = async (key: StandardStep, command: string): Promise<CommandRun | undefined> => {
    if (!command || !passes(options.commandKeys, key)) return undefined;
    let outcome = await attempt(deps, device, command, settings);
    // A release whose CLI refuses the command may have its older form: what that gives is the step's outcome. A job
    // that failed (a time-out, a closed channel) is not sent again.
    const older = olderCommandForm(command);
    if (older && !outcome.run.success && outcome.thrown === undefined && outcome.jobError === undefined) {
      const second = await attempt(deps, device, older, settings);
      if (second.run.success) outcome = second;
    }
    outputs[key] = outcome.run;
    note(key, outcome.run.command, outcome);
    if (outcome.run.success && !isBlank(outcome.run.output)) anySuccess = true;
    return outcome.run;
  };
  const fillSerial = (output: string) => {
    if (data.serialNumber) return;
    const serial = parseSerialNumber(output);
    if (serial) data.serialNumber = serial;
  };

  try {
    for (const { key, pause } of NETWORK_STEPS) {
      const command = key === 'get_serial' ? commandOf(commands, key) || commandOf(deviceDefaultsFor(device), key) : commandOf(commands, key);
      const run = await runStep(key, command);
      const ok = run?.success === true;
      const output = completeOutput(run);
      switch (key) {
        case 'get_serial':
          if (ok) fillSerial(output);
          if (outputs.get_version?.success) fillSerial(completeOutput(outputs.get_version));
          break;
        case 'get_config':
          // A configuration is only whole: a cut one would be stored as a version that lost its tail.
          if (ok && !run?.truncated) data.configText = output.trim();
          break;
        case 'get_interfaces':
          if (ok) {
            data.interfaces =
              family === 'Juniper'
                ? parseInterfaceTerse(output)
                : family === 'Nokia'
                  ? parsePortTable(output)
                  : SHOW_STYLE_FAMILIES.has(family)
                    ? parseInterfaceStatus(output)
                    : parseInterfaceBrief(output);
          }
          break;
        case 'get_ip_interfaces':
          // The device's own table of interface addresses, read where SNMP's would be.
          if (ok) {
            const rows = parseRouterInterfaces(output);
            // The base router's table holds no VPRN's interfaces: each VPRN the configuration holds has its own.
            const vprns = command === 'show router interface' ? vprnServiceIds(data.configText ?? '').slice(0, MAX_VPRN_TABLES) : [];
            for (const id of vprns) {
              const vprnCommand = `show router ${id} interface`;
              const outcome = await attempt(deps, device, vprnCommand, settings);
              note(key, vprnCommand, outcome);
              if (outcome.run.success) rows.push(...parseRouterInterfaces(completeOutput(outcome.run)));
            }
            data.ipAddresses = rows.map((row) => ({ ...row, source: 'cli' as const }));
          }
          break;
        case 'get_arp':
          if (ok) data.arpTable = output.trim();
          break;
        case 'get_routes':
          if (ok) data.routeTable = output.trim();
          break;
        case 'get_cpu':
          if (ok) {
            data.cpuUsage = family === 'Juniper' ? parseCpuIdle(output) : SHOW_STYLE_FAMILIES.has(family) ? parseCpuShow(output) : parseCpuDisplay(output);
          }
          break;
        case 'get_memory':
          if (ok) data.memoryUsage = parseMemoryUsage(output) ?? { total: 0, used: 0, free: 0, usage: 0, rawOutput: output.trim() };
          break;
        case 'get_neighbors':
          if (ok) data.neighbors = output.trim();
          break;
        case 'get_stack_members':
          if (run) evidence.members = run;
          break;
        case 'get_stack_ports':
          if (run) evidence.ports = run;
          break;
        case 'get_stack_logs':
          if (run) evidence.logs = run;
          if (evidence.members || evidence.ports || evidence.logs || device.metadata?.stack) {
            data.stack = analyzeStack(device, evidence, result.timestamp);
          }
          break;
        case 'get_logs':
          if (ok) data.logs = parseLogEntries(output);
          break;
        default:
          break;
      }
      if (pause) await deps.sleep(pause);
    }

    const customResults: CustomResult[] = [];
    // The health check reads the command map as it is at this moment.
    const healthCommand = commandOf(commands, 'check_health');
    if (healthCommand && passes(options.commandKeys, 'check_health')) {
      await deps.sleep(500);
      const run = await runStep('check_health', healthCommand);
      if (run) {
        customResults.push({
          key: 'check_health',
          label: STEP.health,
          command: healthCommand,
          section: 'general',
          output: run.output,
          success: run.success,
          ...(run.success ? {} : { error: run.error && run.error !== RETURNED_ERROR ? run.error : UNSUPPORTED }),
        });
      }
    }

    // Vendor defaults give one command to several hardware items: each distinct command is sent once.
    const hardwareCache = new Map<string, Attempt>();
    const hardware: Partial<Record<HardwareField, string>> = {};
    for (const { key, field, pause } of HARDWARE_STEPS) {
      const command = commandOf(commands, key);
      if (!command || !passes(options.commandKeys, key)) {
        console.info(`[collection] ${device.name ?? device.id}: ${field} skipped (no command, or left out)`);
      } else {
        let outcome = hardwareCache.get(command);
        if (!outcome) {
          outcome = await attempt(deps, device, command, settings);
          hardwareCache.set(command, outcome);
        }
        const readable = completeOutput(outcome.run);
        const filled = outcome.run.success && readable !== '';
        outputs[key] = { ...outcome.run, success: filled };
        const [label, fallback] = STEP_LABELS[key];
        if (outcome.thrown !== undefined) errors.push(collectionLine('stepThrewPlain', { step: label, reason: outcome.thrown }));
        else if (!filled) errors.push(collectionLine('stepFailed', { step: label, command, reason: outcome.jobError ?? fallback }));
        else if (outcome.run.truncated) errors.push(collectionLine('stepCut', { step: label, command, reason: CUT_SHORT }));
        if (filled) {
          hardware[field] = readable;
          if (!isBlank(readable)) anySuccess = true;
          if (field === 'modules') fillSerial(readable);
        }
      }
      if (pause) await deps.sleep(pause);
    }
    if (Object.keys(hardware).length > 0) data.hardware = hardware;

    for (const item of customItemsFor(device, options, deps)) {
      await deps.sleep(500);
      const command = item.command.trim();
      const label = item.label || item.key;
      const outcome = await attempt(deps, device, command, settings);
      const success = outcome.run.success;
      if (success && !isBlank(outcome.run.output)) anySuccess = true;
      const reason = success ? undefined : (outcome.thrown ?? outcome.jobError ?? UNSUPPORTED);
      const error = reason === undefined ? undefined : failureText(reason);
      // An optional read's reason stays on its result alone.
      if (!item.optional && outcome.thrown !== undefined) errors.push(collectionLine('customThrew', { name: label, reason: outcome.thrown }));
      else if (!item.optional && reason !== undefined) errors.push(collectionLine('customFailed', { name: label, reason }));
      customResults.push({
        key: item.key,
        label,
        command,
        section: sectionOf(item.section),
        output: outcome.run.output,
        success,
        ...(error === undefined ? {} : { error }),
        ...(item.optional ? { optional: true } : {}),
      });
    }
    if (customResults.length > 0) data.customResults = customResults;
  } finally {
    if (Object.keys(outputs).length > 0) data.commandOutputs = outputs;
    result.success = anySuccess;
  }
}

async function collectLinux(
  device: DeviceRecord,
  settings: SshConfig | TelnetConfig,
  options: CollectionOptions,
  deps: CollectionDeps,
  result: CollectionResult,
): Promise<void> {
  const commands = deps.commandsFor(device);
  const snapshot: Record<string, string> = {};
  const outputs: Record<string, CommandRun> = {};
  const customResults: CustomResult[] = [];
  let anySuccess = false;

  const runItem = async (label: string, command: string, errorPrefix: string) => {
    const outcome = await attempt(deps, device, command, settings);
    const run = outcome.run;
    // Here a failed run with output but no error text is a returned error, also when the output is not one.
    if (!run.success && !run.error && run.output !== '') run.error = RETURNED_ERROR;
    if (outcome.thrown !== undefined) result.errors.push(collectionLine('stepThrew', { step: errorPrefix, command, reason: outcome.thrown }));
    else if (outcome.jobError) result.errors.push(collectionLine('stepFailed', { step: errorPrefix, command, reason: outcome.jobError }));
    if (run.success && !isBlank(run.output)) anySuccess = true;
    return { label, run };
  };

  for (const item of LINUX_ITEMS) {
    const command = commandOf(commands, item.key);
    if (!command || !passes(options.commandKeys, item.key)) continue;
    const { run } = await runItem(item.label, command, item.label);
    outputs[item.key] = run;
    const readable = completeOutput(run);
    if (run.success && !isBlank(readable)) snapshot[item.snapshotKey] = readable.trim();
    customResults.push({
      key: item.key,
      label: item.label,
      command,
      section: item.section,
      output: run.output,
      success: run.success,
      ...(run.error === undefined ? {} : { error: run.error }),
    });
  }
  for (const item of customItemsFor(device, options, deps)) {
    const label = item.label || item.key;
    const command = item.command.trim();
    const { run } = await runItem(label, command, storedCustomStep(label));
    customResults.push({
      key: item.key,
      label,
      command,
      section: sectionOf(item.section),
      output: run.output,
      success: run.success,
      ...(run.error === undefined ? {} : { error: run.error }),
    });
  }
  if (outputs.get_memory?.success) {
    const memory = snapshot.memory ?? '';
    result.data.memoryUsage = parseLinuxMemory(memory) ?? { total: 0, used: 0, free: 0, usage: 0, rawOutput: memory };
  }
  result.data.linuxSnapshot = snapshot;
  result.data.commandOutputs = outputs;
  if (customResults.length > 0) result.data.customResults = customResults;
  result.success = anySuccess;
}

function isObject(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null && !Array.isArray(value);
}

const finite = (value: unknown): number | undefined => (typeof value === 'number' && Number.isFinite(value) ? value : undefined);
const textValue = (value: unknown): string | undefined => (typeof value === 'string' && value !== '' ? value : undefined);
const dash = (value: unknown): string => (value === undefined || value === null || value === '' ? '-' : String(value));

export const SNMP_SUMMARY = 'snmp_summary';
// The SNMP summary's title and line labels as a result stores them (Chinese), worded where shown.
const SNMP_SUMMARY_TEXT = storedValueTexts['zh-CN'].collection.snmpSummary;
// The SNMP groups as steps: the reads shown as their command, and the line the core begins a group's failure with.
const SNMP_STEPS = {
  get_version: ['SNMP GET sysDescr/sysName/sysUpTime', 'snmpSystemFailed'],
  get_interfaces: ['SNMP WALK IF-MIB', 'snmpInterfacesFailed'],
  get_cpu: ['SNMP WALK HOST-RESOURCES-MIB::hrProcessorLoad', 'snmpCpuFailed'],
  get_memory: ['SNMP WALK HOST-RESOURCES-MIB::hrStorageTable', 'snmpMemoryFailed'],
} as const;

async function collectOverSnmp(device: DeviceRecord, deps: CollectionDeps): Promise<CollectionResult> {
  const config = prepareSnmpConfig(device);
  const answer = await deps.collectSnmp(config, device.id);
  const body = isObject(answer) ? answer : {};
  const system = isObject(body.system) ? body.system : {};
  const interfaces = (Array.isArray(body.interfaces) ? body.interfaces : []).filter(isObject);
  const cpu = isObject(body.cpu) ? body.cpu : undefined;
  const memory = isObject(body.memory) ? body.memory : undefined;
  const data: CollectionData = {};
  const outputs: Record<string, CommandRun> = {};

  const sysLines = (
    [
      ['sysName', system.sysName],
      ['sysDescr', system.sysDescr],
      ['sysUpTime', system.sysUptime],
    ] as const
  )
    .filter(([, value]) => textValue(value) !== undefined)
    .map(([name, value]) => `${name}: ${value}`);
  if (sysLines.length > 0) {
    outputs.get_version = { command: SNMP_STEPS.get_version[0], output: sysLines.join('\n'), success: true };
  }

  const nameOf = (entry: Record<string, unknown>) => textValue(entry.name) ?? String(entry.index ?? '');
  const addressesOf = (entry: Record<string, unknown>) =>
    (Array.isArray(entry.ipAddresses) ? entry.ipAddresses : []).filter(isObject).filter((a) => textValue(a.address) !== undefined);
  if (interfaces.length > 0) {
    data.interfaces = interfaces.map((entry) => {
      const row: InterfaceRow = {
        interface: nameOf(entry),
        physical: textValue(entry.operStatus) ?? 'unknown',
        protocol: textValue(entry.adminStatus) ?? 'unknown',
      };
      const inOctets = finite(entry.inOctets);
      const outOctets = finite(entry.outOctets);
      if (inOctets !== undefined) row.inUtilization = `${inOctets} octets`;
      if (outOctets !== undefined) row.outUtilization = `${outOctets} octets`;
      const inErrors = finite(entry.inErrors);
      const outErrors = finite(entry.outErrors);
      if (inErrors !== undefined) row.inErrors = inErrors;
      if (outErrors !== undefined) row.outErrors = outErrors;
      return row;
    });
    data.ipAddresses = interfaces.flatMap((entry) =>
      addressesOf(entry).map((a) => ({
        interfaceName: nameOf(entry),
        address: String(a.address),
        prefixLength: finite(a.prefixLength) ?? null,
      })),
    );
    outputs.get_interfaces = {
      command: SNMP_STEPS.get_interfaces[0],
      output: interfaces
        .map((entry) => {
          const ips = addressesOf(entry).map((a) => `${a.address}/${dash(a.prefixLength)}`);
          return `${nameOf(entry)}: admin=${dash(entry.adminStatus)} oper=${dash(entry.operStatus)} ip=${ips.length ? ips.join(',') : '-'} in=${dash(entry.inOctets)} out=${dash(entry.outOctets)} inErr=${dash(entry.inErrors)} outErr=${dash(entry.outErrors)}`;
        })
        .join('\n'),
      success: true,
    };
  }

  const cpuCurrent = cpu ? (finite(cpu.current) ?? 0) : undefined;
  if (cpu && cpuCurrent !== undefined) {
    data.cpuUsage = { current: cpuCurrent, max1Sec: cpuCurrent, max1Min: cpuCurrent, max5Min: cpuCurrent };
    const samples = (Array.isArray(cpu.samples) ? cpu.samples : []).map((sample) => String(sample)).join(', ');
    outputs.get_cpu = {
      command: SNMP_STEPS.get_cpu[0],
      output: `CPU average: ${cpuCurrent.toFixed(1)}%\nSamples: ${samples}`,
      success: true,
    };
  }
  const memoryUsage = memory ? (finite(memory.usage) ?? 0) : undefined;
  if (memory && memoryUsage !== undefined) {
    data.memoryUsage = {
      total: finite(memory.total) ?? 0,
      used: finite(memory.used) ?? 0,
      free: finite(memory.free) ?? 0,
      usage: memoryUsage,
      rawOutput: typeof memory.description === 'string' ? memory.description : '',
    };
    outputs.get_memory = {
      command: SNMP_STEPS.get_memory[0],
      output: `Memory usage: ${memoryUsage.toFixed(1)}%\nUsed: ${dash(memory.used)}\nTotal: ${dash(memory.total)}`,
      success: true,
    };
  }
  const errors = (Array.isArray(body.errors) ? body.errors : []).map(asCoreLine).filter((line) => line !== null);
  // A group the core could not read is a failed step, with the core's reason.
  for (const [key, [command, failed]] of Object.entries(SNMP_STEPS)) {
    const reason = errors.map(coreLineKind).find((line) => line?.kind === failed)?.params.reason;
    if (reason !== undefined && !outputs[key]) outputs[key] = { command, output: '', success: false, error: coreLineWords(reason) };
  }
  if (Object.keys(outputs).length > 0) data.commandOutputs = outputs;

  const success = body.success === true;
  data.customResults = [
    {
      key: SNMP_SUMMARY,
      label: SNMP_SUMMARY_TEXT.title,
      command: `${config.version.toUpperCase()} ${config.host}:${config.port}`,
      section: 'general',
      success,
      output: [
        `${SNMP_SUMMARY_TEXT.host}：${config.host}`,
        `${SNMP_SUMMARY_TEXT.sysName}：${textValue(system.sysName) ?? '-'}`,
        `${SNMP_SUMMARY_TEXT.interfaces}：${interfaces.length}`,
        `${SNMP_SUMMARY_TEXT.cpu}：${cpuCurrent === undefined ? '-' : `${cpuCurrent.toFixed(1)}%`}`,
        `${SNMP_SUMMARY_TEXT.memory}：${memoryUsage === undefined ? '-' : `${memoryUsage.toFixed(1)}%`}`,
      ].join('\n'),
    },
  ];

  return {
    deviceId: device.id,
    deviceIp: String(device.ip ?? ''),
    success,
    timestamp: typeof body.timestamp === 'string' ? body.timestamp : new Date().toISOString(),
    data,
    errors,
  };
}

// ---- how whole a collection is ----

// The core's notes of an SNMP collection that read less than the device holds: a table cut at its row bound or broken
// off by the device, a column that failed, groups left unread at the time limit. They stand beside a success, so they
// are said with it, not only with a failure.
const SNMP_NOTE_KINDS: ReadonlySet<string> = new Set(['snmpTableCut', 'snmpWalkError', 'snmpWalkNotIncreasing', 'snmpColumnFailed', 'snmpTimeLimitUnread']);

/** The lines of a collection's errors that note what a successful collection left unread. */
export function collectionNotes(result: CollectionResult | undefined | null): CoreLine[] {
  const errors: unknown[] = isObject(result) && Array.isArray(result.errors) ? result.errors : [];
  return errors.map(coreLineKind).filter((line): line is CoreLine => line !== null && SNMP_NOTE_KINDS.has(line.kind));
}

/** A collection's steps (standard, hardware and custom items, each run once): how many ran and which failed. */
export interface CollectionSteps {
  total: number;
  failed: number;
  /** The failed steps' stored names, each once (the three stack steps share one name). */
  failedNames: string[];
}

export function collectionSteps(result: CollectionResult | undefined | null): CollectionSteps {
  const data = isObject(result) && isObject(result.data) ? (result.data as CollectionData) : {};
  const runs = isObject(data.commandOutputs) ? data.commandOutputs : {};
  const custom = (Array.isArray(data.customResults) ? data.customResults : []).filter(isObject);
  const labels = new Map(custom.map((item) => [item.key, item.label || item.key]));
  const steps: CollectionSteps = { total: 0, failed: 0, failedNames: [] };
  const count = (name: string, success: unknown) => {
    steps.total += 1;
    if (success === true) return;
    steps.failed += 1;
    if (!steps.failedNames.includes(name)) steps.failedNames.push(name);
  };
  // In the order the collection runs them: a stored record keeps its runs in no order of their own.
  const order = [...Object.keys(STEP_LABELS), ...custom.map((item) => item.key)];
  const rank = (key: string) => (order.includes(key) ? order.indexOf(key) : order.length);
  for (const key of Object.keys(runs).sort((a, b) => rank(a) - rank(b))) {
    const run = runs[key];
    count(STEP_LABELS[key as StandardStep]?.[0] ?? labels.get(key) ?? key, isObject(run) && run.success);
  }
  // A Linux item and the health check are in both lists; each counts once. The SNMP summary is no step of its own.
  for (const item of custom) if (!(item.key in runs) && item.key !== SNMP_SUMMARY && !item.optional) count(item.label || item.key, item.success);
  return steps;
}

/** A collection that succeeded with some of its steps failed (its stored flag stays a success). */
export const isPartialCollection = (result: CollectionResult | undefined | null): boolean => result?.success === true && collectionSteps(result).failed > 0;

// ---- snapshots of the collection history ----

export interface CollectionSnapshot {
  id: string;
  timestamp: string;
  success: boolean;
  errors: CollectionLine[];
  summary: {
    hasVersion: boolean;
    interfaces: number;
    logs: number;
    hasCpu: boolean;
    hasMemory: boolean;
    hasHardware: boolean;
    customItems: number;
  };
  data: CollectionResult;
  aiAnalysis?: { summary: string; createdAt: string };
}

export function newSnapshotId(ms: number = Date.now()): string {
  const tail = Array.from({ length: 6 }, () => Math.floor(Math.random() * 36).toString(36)).join('');
  return `collection-${ms}-${tail}`;
}

const present = (value: unknown) => value !== undefined && value !== null;

export function buildCollectionSnapshot(result: CollectionResult, id?: string): CollectionSnapshot {
  const data = result.data ?? {};
  return {
    id: id || newSnapshotId(),
    timestamp: result.timestamp,
    success: result.success,
    errors: result.errors,
    summary: {
      hasVersion: !isBlank(data.commandOutputs?.get_version?.output ?? ''),
      interfaces: Array.isArray(data.interfaces) ? data.interfaces.length : 0,
      logs: Array.isArray(data.logs) ? data.logs.length : 0,
      hasCpu: present(data.cpuUsage),
      hasMemory: present(data.memoryUsage),
      hasHardware: present(data.hardware),
      customItems: Array.isArray(data.customResults) ? data.customResults.length : 0,
    },
    data: result,
  };
}

export function snapshotSerialNumber(result: CollectionResult | undefined | null): string | null {
  const data = isObject(result) && isObject(result.data) ? (result.data as CollectionData) : undefined;
  if (!data) return null;
  const own = typeof data.serialNumber === 'string' ? data.serialNumber.trim() : '';
  if (own) return own;
  for (const key of ['get_serial', 'get_version', 'get_modules']) {
    const run = data.commandOutputs?.[key];
    const serial = isObject(run) ? parseSerialNumber(completeOutput(run)) : null;
    if (serial) return serial;
  }
  return null;
}

export function latestSnapshotSerial(history: unknown): string | null {
  for (const entry of Array.isArray(history) ? history : []) {
    const serial = isObject(entry) ? snapshotSerialNumber(entry.data as CollectionResult) : null;
    if (serial) return serial;
  }
  return null;
}

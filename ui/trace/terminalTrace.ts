import { olderCommandForm, vendorCommandsFor } from '../devices/commandSets';
import { executeDeviceCommand } from '../devices/deviceCommands';
import type { DeviceRecord } from '../devices/deviceStore';
import { interfaceVendorOf } from '../devices/vendors';
import { cliRefusalLine } from '../collection/cliRefusal';
import { storedText } from '../shell/storedTexts';
import { recordForAddress } from '../shell/ipAddress';
import {
  aggregateMembersFromConfig,
  cidrAddress,
  findTraceDevice,
  formatMac,
  isAggregateLike,
  isTraceableDevice,
  isValidIpv4,
  linkRelationsOnInterface,
  macHex,
  parseArpTable,
  parseInterfaceStatus,
  parseMacTable,
  parseTraceNeighbors,
  portModeFromConfig,
  relationPeers,
  type InterfaceStatusEntry,
} from './traceParsers';
import { interfaceKey, interfacePort, sameInterface } from '../shell/interfaceNames';
import { isOnlineStatus } from '../shell/interfaceStates';
import { shownError } from '../shell/coreErrors';
import type { CoreLine } from '../shell/native';

// Follows an IPv4 address from a gateway's ARP table through the MAC tables of the switches to the port where it
// is learned. Device problems never fail the trace: each leaves a warning, and what was found is still returned.

export const maxTraceHops = 8;
export const traceCommandTimeoutMs = 30_000;

/** The address fields the trace reads of an IPAM address record. */
export interface TraceAddressRecord {
  host_ip?: string | null;
  address_cidr?: string | null;
  mac_address?: string | null;
  learned_interface?: string | null;
  collector_device_id?: string | null;
  device_id?: string | null;
  last_seen_at?: string | null;
  /** "" for the global table; the same address may be a record in each of several VRFs. */
  vrf?: string | null;
}

export interface CommandAnswer {
  success: boolean;
  output?: string | null;
  error?: CoreLine | string | null;
}

export type TraceCommandKey = 'get_arp' | 'get_mac_table' | 'get_neighbors' | 'get_config' | 'get_interface_description' | 'get_interfaces';

export type TracePhase = 'starting' | 'selecting_start' | 'querying_arp' | 'querying_mac' | 'querying_interface' | 'completed';

export interface TraceProgress {
  phase: TracePhase;
  current: number;
  total: number;
  message: string;
  deviceId?: string;
  deviceName?: string;
}

export interface TerminalTraceQuery {
  ip: string;
  startDeviceId?: string;
}

export interface TerminalTraceContext {
  devices: DeviceRecord[];
  ipAddresses: TraceAddressRecord[];
  executeCommand?: (device: DeviceRecord, key: TraceCommandKey, command: string) => Promise<CommandAnswer>;
  signal?: AbortSignal;
  onProgress?: (progress: TraceProgress) => Promise<void> | void;
}

export interface TraceHop {
  deviceId: string;
  deviceName: string;
  interfaceName: string;
  role: 'unknown' | 'transit' | 'access';
  evidenceType: 'mac_table' | 'link_relation' | 'neighbor' | 'partial';
}

export interface TraceLocation {
  switchId: string;
  switchName: string;
  port: string;
  interfaceDescription?: string;
  portStatus?: string;
}

export interface TraceEvidence {
  type: 'ipam' | 'link_relation' | 'arp' | 'mac_table' | 'neighbor' | 'config';
  deviceId?: string;
  deviceName?: string;
  message: string;
}

export interface TerminalTraceResult {
  queryIp: string;
  evidenceVersion: number;
  macAddress?: string;
  vlan?: string;
  gatewayInterface?: string;
  observation?: { interfaceName: string; deviceId?: string; deviceName?: string; observedAt?: string };
  path: TraceHop[];
  candidateLocation?: TraceLocation;
  finalLocation?: TraceLocation;
  confidence: 'low' | 'medium' | 'high';
  warnings: string[];
  evidence: TraceEvidence[];
}

export const traceAbortMessage = storedText('records.trace', 'cancelled');

export function traceAbortError(): Error {
  const error = new Error(traceAbortMessage);
  error.name = 'AbortError';
  return error;
}

/** The state one trace's device commands share: where commands run, the abort signal, the warnings. */
export interface TraceRun {
  executeCommand: NonNullable<TerminalTraceContext['executeCommand']>;
  signal?: AbortSignal;
  warnings: string[];
}

function stopIfAborted(signal?: AbortSignal) {
  if (signal?.aborted) throw traceAbortError();
}

const deviceName = (device: DeviceRecord) => device.name || device.ip || device.id;

const defaultExecute = (device: DeviceRecord, _key: TraceCommandKey, command: string): Promise<CommandAnswer> => executeDeviceCommand(device, command);

/** One command's answer, bounded by 30 s and the abort signal; a time-out or an abort is thrown. */
async function askDevice(run: TraceRun, device: DeviceRecord, key: TraceCommandKey, command: string): Promise<CommandAnswer> {
  let timer: ReturnType<typeof setTimeout> | undefined;
  let onAbort: (() => void) | undefined;
  try {
    const answer = await Promise.race([
      run.executeCommand(device, key, command),
      new Promise<never>((_, reject) => {
        timer = setTimeout(() => reject(new Error(storedText('records.trace', 'readTimedOut'))), traceCommandTimeoutMs);
      }),
      new Promise<never>((_, reject) => {
        onAbort = () => reject(traceAbortError());
        run.signal?.addEventListener('abort', onAbort, { once: true });
      }),
    ]);
    stopIfAborted(run.signal);
    return answer;
  } finally {
    clearTimeout(timer);
    if (onAbort) run.signal?.removeEventListener('abort', onAbort);
  }
}

// The CLI refused the command (it printed its error line), as against a job that failed or timed out.
const refused = (answer: CommandAnswer) => cliRefusalLine(answer.output ?? '') !== null;

/**
 * Runs one command of the device's command set, bounded by 30 s and the abort signal; where the device refuses it
 * and it has an older form (Huawei's brief LLDP table), that form. A missing command text, a failure or a time-out
 * adds its warning and gives nothing; only an abort is thrown.
 */
export async function runTraceCommand(run: TraceRun, device: DeviceRecord, key: TraceCommandKey): Promise<string | undefined> {
  const command = (vendorCommandsFor(device)[key] ?? '').trim();
  if (!command) {
    run.warnings.push(storedText('records.trace', 'noCommand', { device: deviceName(device), key }));
    return undefined;
  }
  stopIfAborted(run.signal);
  const failed = (error: CommandAnswer['error']) => {
    run.warnings.push(
      error
        ? storedText('records.trace', 'commandFailed', { device: deviceName(device), key, error: shownError(error) })
        : storedText('records.trace', 'commandFailedUnknown', { device: deviceName(device), key }),
    );
    return undefined;
  };
  try {
    const answer = await askDevice(run, device, key, command);
    const older = olderCommandForm(command);
    if (older && refused(answer)) {
      // The older form answers for both: its failure or refusal is the command's, never an empty table.
      const second = await askDevice(run, device, key, older);
      if (second.success !== false && !refused(second)) return second.output ?? '';
      return failed(second.error ?? cliRefusalLine(second.output ?? ''));
    }
    if (!answer.success) return failed(answer.error);
    return answer.output ?? '';
  } catch (error) {
    if (run.signal?.aborted) throw traceAbortError();
    run.warnings.push(storedText('records.trace', 'commandError', { device: deviceName(device), key, error: shownError(error) }));
    return undefined;
  }
}

/** The port's status and description from both interface tables, read at the same time. */
export async function interfaceStatusOf(run: TraceRun, device: DeviceRecord, port: string): Promise<InterfaceStatusEntry | undefined> {
  const outputs = await Promise.all([runTraceCommand(run, device, 'get_interface_description'), runTraceCommand(run, device, 'get_interfaces')]);
  const vendor = interfaceVendorOf(device.vendor);
  const key = interfaceKey(port, vendor);
  const entries = outputs.flatMap((output) => {
    const entry = output === undefined ? undefined : parseInterfaceStatus(output, vendor).get(key);
    return entry ? [entry] : [];
  });
  if (entries.length === 0) return undefined;
  return {
    interfaceName: entries[0].interfaceName,
    status: entries.find((entry) => entry.status)?.status,
    description: entries.find((entry) => entry.description)?.description,
  };
}

// The trace asks the global table's ARP, so the global record speaks for the address.
function findAddressRecord(records: TraceAddressRecord[], ip: string) {
  return recordForAddress(records.filter((record) => record.host_ip === ip || cidrAddress(record.address_cidr) === ip));
}

export async function runTerminalTrace(query: TerminalTraceQuery, context: TerminalTraceContext): Promise<TerminalTraceResult> {
  const ip = (query.ip ?? '').trim();
  if (!isValidIpv4(ip)) throw new Error(storedText('records.trace', 'invalidIp'));
  const { devices, signal } = context;
  const result: TerminalTraceResult = { queryIp: ip, evidenceVersion: 2, path: [], confidence: 'low', warnings: [], evidence: [] };
  const run: TraceRun = { executeCommand: context.executeCommand ?? defaultExecute, signal, warnings: result.warnings };
  const report = async (progress: TraceProgress) => {
    await context.onProgress?.(progress);
  };
  const onDevice = (device: DeviceRecord) => ({ deviceId: device.id, deviceName: deviceName(device) });
  const byId = (id: string | null | undefined) => (id ? devices.find((device) => device.id === id) : undefined);

  const finish = async () => {
    stopIfAborted(signal);
    await report({
      phase: 'completed',
      current: maxTraceHops,
      total: maxTraceHops,
      message: storedText('records.trace', result.finalLocation ? 'confirmed' : 'endedUnconfirmed'),
    });
    return result;
  };

  await report({ phase: 'starting', current: 0, total: maxTraceHops, message: storedText('records.trace', 'starting', { ip }) });
  stopIfAborted(signal);

  const record = findAddressRecord(context.ipAddresses ?? [], ip);
  if (record) {
    result.macAddress = formatMac(record.mac_address);
    result.evidence.push({
      type: 'ipam',
      message: record.mac_address
        ? storedText('records.trace', 'ipamSavedMac', { address: record.address_cidr ?? '', mac: record.mac_address })
        : storedText('records.trace', 'ipamSaved', { address: record.address_cidr ?? '' }),
    });
    if (record.learned_interface) {
      const collector = byId(record.collector_device_id);
      result.observation = {
        interfaceName: record.learned_interface,
        deviceId: collector?.id,
        deviceName: collector ? deviceName(collector) : undefined,
        observedAt: record.last_seen_at || undefined,
      };
      if (collector) {
        for (const relation of linkRelationsOnInterface(collector, record.learned_interface)) {
          result.evidence.push({
            type: 'link_relation',
            ...onDevice(collector),
            message: storedText('records.trace', 'linkRecorded', {
              port: record.learned_interface,
              peers: relationPeers(relation, record.learned_interface, interfaceVendorOf(collector.vendor)).join(', '),
            }),
          });
        }
      }
    }
  }

  const startIds = query.startDeviceId ? [query.startDeviceId] : [record?.collector_device_id, record?.device_id];
  const starts = [...new Set(startIds.filter((id): id is string => Boolean(id)))]
    .map(byId)
    .filter((device): device is DeviceRecord => Boolean(device) && isTraceableDevice(device!));
  await report({
    phase: 'selecting_start',
    current: 0,
    total: Math.max(1, starts.length),
    message: storedText('records.trace', 'startsSelected', { count: starts.length }),
  });
  if (starts.length === 0) {
    result.warnings.push(storedText('records.trace', 'chooseStart'));
    return finish();
  }

  let current: DeviceRecord | undefined = starts[0];
  let liveArp = false;
  for (const start of starts) {
    stopIfAborted(signal);
    await report({
      phase: 'querying_arp',
      current: 0,
      total: maxTraceHops,
      ...onDevice(start),
      message: storedText('records.trace', 'queryingArp', { device: deviceName(start) }),
    });
    const output = await runTraceCommand(run, start, 'get_arp');
    const matches = parseArpTable(output ?? '', interfaceVendorOf(start.vendor)).filter((entry) => entry.ip === ip && entry.macAddress);
    if (new Set(matches.map((entry) => entry.macAddress)).size > 1) {
      result.warnings.push(storedText('records.trace', 'ipOnSeveralMacs'));
      return finish();
    }
    if (matches.length > 0) {
      const entry = matches[0];
      result.macAddress = entry.macAddress;
      result.vlan = entry.vlan;
      result.gatewayInterface = entry.interfaceName;
      result.evidence.push({
        type: 'arp',
        ...onDevice(start),
        message: storedText('records.trace', 'arpHitMac', { device: deviceName(start), ip, mac: entry.macAddress ?? '' }),
      });
      current = start;
      liveArp = true;
      break;
    }
  }

  if (!result.macAddress) {
    result.warnings.push(storedText('records.trace', 'noMac'));
    return finish();
  }
  if (!liveArp) result.warnings.push(storedText('records.trace', 'savedBinding'));
  const mac = macHex(result.macAddress);

  const visited = new Set<string>();
  for (let hopNumber = 1; hopNumber <= maxTraceHops && current; hopNumber += 1) {
    const device: DeviceRecord = current;
    const name = deviceName(device);
    current = undefined;
    stopIfAborted(signal);
    if (visited.has(device.id)) {
      result.warnings.push(storedText('records.trace', 'linkLoop', { device: name }));
      break;
    }
    visited.add(device.id);
    if (!isTraceableDevice(device)) {
      result.warnings.push(storedText('records.trace', 'noConnection', { device: name }));
      break;
    }

    await report({
      phase: 'querying_mac',
      current: hopNumber,
      total: maxTraceHops,
      ...onDevice(device),
      message: storedText('records.trace', 'queryingMac', { device: name }),
    });
    const macOutput = await runTraceCommand(run, device, 'get_mac_table');
    stopIfAborted(signal);
    // The device's own names: "1/1/1" is a port on an SR OS device, no name on any other.
    const vendor = interfaceVendorOf(device.vendor);
    const learned = parseMacTable(macOutput ?? '', vendor).filter(
      // A table that names its VLANs (Junos "vlan-20") gives no number to hold against the ARP's.
      (entry) => macHex(entry.macAddress) === mac && (!result.vlan || !entry.vlan || entry.vlan === result.vlan),
    );
    if (new Set(learned.map((entry) => `${entry.vlan ?? ''}|${interfaceKey(entry.interfaceName, vendor)}`)).size > 1) {
      result.warnings.push(storedText('records.trace', 'macMoves', { device: name }));
      break;
    }
    if (learned.length === 0) {
      result.path.push({ deviceId: device.id, deviceName: name, interfaceName: '-', role: 'unknown', evidenceType: 'partial' });
      result.warnings.push(storedText('records.trace', 'macNotFound', { device: name, mac: result.macAddress }));
      break;
    }

    const entry = learned[0];
    const port = entry.interfaceName;
    // A MAC learned on a unit or sub-interface ("ae7.0", "et-0/0/48.0") came in on the port that carries it.
    const carrier = interfacePort(port, vendor);
    if (entry.vlan) result.vlan = entry.vlan;
    result.evidence.push({
      type: 'mac_table',
      ...onDevice(device),
      message: storedText('records.trace', 'macHit', { device: name, mac: result.macAddress, port }),
    });
    const hop: TraceHop = { deviceId: device.id, deviceName: name, interfaceName: port, role: 'unknown', evidenceType: 'mac_table' };
    result.path.push(hop);
    const location: TraceLocation = { switchId: device.id, switchName: name, port };
    result.candidateLocation = location;

    let next = linkRelationsOnInterface(device, carrier)
      .filter((relation) => relation.confirmed)
      .flatMap((relation) => relationPeers(relation, carrier, vendor));
    next = [...new Set(next)];
    let neighborsObtained = false;
    if (next.length > 0) {
      hop.evidenceType = 'link_relation';
    } else {
      const neighborOutput = await runTraceCommand(run, device, 'get_neighbors');
      neighborsObtained = neighborOutput !== undefined;
      const ports = new Set([interfaceKey(port, vendor), interfaceKey(carrier, vendor)]);
      const neighbors = parseTraceNeighbors(neighborOutput ?? '', vendor);
      if (isAggregateLike(carrier, vendor) && neighborOutput?.trim()) {
        const config = await runTraceCommand(run, device, 'get_config');
        // Members by the configuration, and by the neighbour table where it names each port's aggregate (Junos).
        const members = [
          ...aggregateMembersFromConfig(config ?? '', carrier, vendor),
          ...neighbors.filter((neighbor) => sameInterface(neighbor.parentInterface, carrier, vendor)).map((neighbor) => neighbor.localInterface),
        ].filter((member, index, all) => all.findIndex((other) => sameInterface(other, member, vendor)) === index);
        if (members.length > 0) {
          members.forEach((member) => ports.add(interfaceKey(member, vendor)));
          result.evidence.push({
            type: 'config',
            ...onDevice(device),
            message: storedText('records.trace', 'aggregateMembers', { port, members: members.join(', ') }),
          });
        }
      }
      next = [
        ...new Set(
          neighbors
            .filter((neighbor) => ports.has(interfaceKey(neighbor.localInterface, vendor)))
            .map((neighbor) => neighbor.peerDeviceName.trim())
            .filter(Boolean),
        ),
      ];
      if (next.length > 0) hop.evidenceType = 'neighbor';
    }

    if (next.length > 0) {
      hop.role = 'transit';
      result.evidence.push({
        type: hop.evidenceType === 'neighbor' ? 'neighbor' : 'link_relation',
        ...onDevice(device),
        message: storedText('records.trace', 'pointsTo', { device: name, port, next: next.join(', ') }),
      });
      const resolved = next.map((peer) => findTraceDevice(devices, peer));
      const distinct = new Set(resolved.map((candidate) => candidate?.id));
      if (resolved.some((candidate) => !candidate) || distinct.size !== 1) {
        result.warnings.push(storedText('records.trace', 'nextHopUnknown'));
        break;
      }
      current = resolved[0];
      if (hopNumber === maxTraceHops) result.warnings.push(storedText('records.trace', 'maxHops'));
      continue;
    }

    if (isAggregateLike(carrier, vendor)) {
      hop.role = 'transit';
      result.warnings.push(storedText('records.trace', 'uplinkPort', { device: name, port }));
      break;
    }

    await report({
      phase: 'querying_interface',
      current: hopNumber,
      total: maxTraceHops,
      ...onDevice(device),
      message: storedText('records.trace', 'checkingInterface', { device: name, port }),
    });
    const [status, config] = await Promise.all([interfaceStatusOf(run, device, port), runTraceCommand(run, device, 'get_config')]);
    stopIfAborted(signal);
    location.interfaceDescription = status?.description;
    location.portStatus = status?.status;
    const mode = portModeFromConfig(config ?? '', port, vendor);
    if (mode === 'transit') hop.role = 'transit';
    if (mode === 'access' && neighborsObtained && liveArp && isOnlineStatus(status?.status)) {
      hop.role = 'access';
      result.finalLocation = { ...location };
      result.confidence = 'high';
      result.evidence.push({
        type: 'config',
        ...onDevice(device),
        message: storedText('records.trace', 'accessVerified', { port }),
      });
      // Several MACs on one access port: an unmanaged switch or a hub may sit between the port and the host.
      const macsOnPort = new Set(
        parseMacTable(macOutput ?? '', vendor)
          .filter((other) => sameInterface(other.interfaceName, port, vendor))
          .map((other) => macHex(other.macAddress)),
      );
      if (macsOnPort.size > 1) {
        result.confidence = 'medium';
        result.warnings.push(storedText('records.trace', 'manyMacs', { device: name, port, count: macsOnPort.size }));
      }
    } else {
      result.warnings.push(storedText('records.trace', 'portUnverified'));
    }
    break;
  }

  if (!result.finalLocation && result.path.length > 0) result.confidence = 'medium';
  return finish();
}

/** Older stored reports claimed a final port without checking it: they are shown as a candidate to verify. */
export function upgradeTraceReport(report: TerminalTraceResult): TerminalTraceResult {
  if (report.evidenceVersion === 2 || !report.finalLocation) return report;
  const { finalLocation, ...rest } = report;
  return {
    ...rest,
    candidateLocation: finalLocation,
    confidence: 'medium',
    path: (report.path ?? []).map((hop) => ({ ...hop, role: isAggregateLike(hop.interfaceName ?? '') ? 'transit' : 'unknown' })),
    warnings: [...(report.warnings ?? []), storedText('records.trace', 'oldReport')],
  };
}

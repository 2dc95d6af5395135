import { describe, expect, it } from 'vitest';
import {
  captureCommands,
  captureSets,
  capturesOf,
  expectGoal,
  field,
  firstValue,
  scoreByCommand,
  scoreRows,
  type Capture,
  type ReferenceRecord,
  type Row,
  type Score,
  skipWithoutCorpus,
} from '../shell/deviceOutputCorpus.testing';
import { parseCpuShow, parseInterfaceBrief, parseInterfaceStatus, parseSerialNumber, parseVersionInfo } from './parsers';

// The collection parsers over every capture of a command the command sets send, held against the reference
// parser's records where the fields overlap. A capture folder that no table here or in the neighbour and
// interface-name tests checks is listed with the reason.

interface Table {
  /** Our rows and the reference's, under our field names; `file` keys the one-value tables. */
  ours: (capture: Capture) => Row[];
  theirs: (records: ReferenceRecord[], capture: Capture) => Row[];
  key: string;
}

const firstToken = (text: string | undefined) => (text ?? '').trim().split(/\s+/)[0].replace(/,$/, '');

const versionTable = (referenceField: string): Table => ({
  key: 'file',
  ours: (capture) => {
    const version = parseVersionInfo(capture.raw)?.softwareVersion;
    return version ? [{ file: capture.name, version: firstToken(version) }] : [];
  },
  theirs: (records, capture) => {
    const version = records.length ? field(records[0], referenceField) : '';
    return version ? [{ file: capture.name, version: firstToken(version) }] : [];
  },
});

const serialTable = (pick: (records: ReferenceRecord[]) => string): Table => ({
  key: 'file',
  ours: (capture) => {
    const serial = parseSerialNumber(capture.raw);
    return serial ? [{ file: capture.name, serial }] : [];
  },
  theirs: (records, capture) => {
    const serial = pick(records);
    return serial ? [{ file: capture.name, serial }] : [];
  },
});
const firstOf = (name: string) => (records: ReferenceRecord[]) => (records.length ? firstValue(records[0], name) : '');
const firstFilled = (name: string) => (records: ReferenceRecord[]) => records.map((record) => firstValue(record, name)).find(Boolean) ?? '';

const interfaceTable = (
  parse: (raw: string) => Array<{ interface: string; physical: string; protocol: string }>,
  names: { interface: string; physical: string; protocol?: string },
): Table => ({
  key: 'interface',
  ours: (capture) =>
    parse(capture.raw).map((row) => ({
      interface: row.interface,
      physical: row.physical.toLowerCase(),
      // "-" is our mark for a table without a protocol column, "--" the device's for no protocol.
      ...(names.protocol ? { protocol: /^-+$/.test(row.protocol) ? '' : row.protocol.toLowerCase() } : {}),
    })),
  theirs: (records) =>
    records.map((record) => ({
      interface: field(record, names.interface),
      physical: field(record, names.physical).toLowerCase(),
      ...(names.protocol ? { protocol: field(record, names.protocol).toLowerCase() } : {}),
    })),
});

const cpuTable = (current: string, oneMinute: string, fiveMinutes: string, interrupts: string): Table => ({
  key: 'file',
  ours: (capture) => {
    const cpu = parseCpuShow(capture.raw);
    return cpu
      ? [
          {
            file: capture.name,
            current: `${cpu.current}`,
            max1Sec: `${cpu.max1Sec}`,
            interrupt5Sec: `${cpu.interrupt5Sec}`,
            max1Min: `${cpu.max1Min}`,
            max5Min: `${cpu.max5Min}`,
          },
        ]
      : [];
  },
  theirs: (records, capture) =>
    records.length
      ? [
          {
            file: capture.name,
            current: field(records[0], current),
            max1Sec: field(records[0], current),
            interrupt5Sec: field(records[0], interrupts),
            max1Min: field(records[0], oneMinute),
            max5Min: field(records[0], fiveMinutes),
          },
        ]
      : [],
});

const tables: Record<string, Record<string, Table>> = {
  'software version': {
    'arista_eos/show_version': versionTable('image'),
    'cisco_ios/show_version': versionTable('version'),
    'cisco_nxos/show_version': versionTable('os'),
    'cisco_s300/show_version': versionTable('sw_version'),
    'huawei_vrp/display_version': versionTable('vrp_version'),
    'juniper_junos/show_version': versionTable('junos_version'),
  },
  'serial number': {
    'arista_eos/show_inventory': serialTable(firstOf('sn')),
    'arista_eos/show_version': serialTable(firstOf('serial_number')),
    'cisco_ios/show_inventory': serialTable(firstOf('sn')),
    'cisco_ios/show_version': serialTable(firstOf('serial')),
    'cisco_nxos/show_inventory': serialTable(firstOf('sn')),
    'cisco_nxos/show_version': serialTable(firstOf('serial')),
    'hp_comware/display_device_manuinfo': serialTable(firstFilled('device_serial_number')),
    'juniper_junos/show_chassis_hardware': serialTable(firstFilled('chassis_serial_number')),
    'juniper_junos/show_version': serialTable(firstOf('serial_number')),
  },
  'interface rows': {
    'arista_eos/show_interfaces_status': interfaceTable(parseInterfaceStatus, { interface: 'port', physical: 'status' }),
    'cisco_ios/show_interfaces_status': interfaceTable(parseInterfaceStatus, { interface: 'port', physical: 'status' }),
    'cisco_s300/show_interfaces_status': interfaceTable(parseInterfaceStatus, { interface: 'port', physical: 'linkstate' }),
    'hp_comware/display_interface_brief': interfaceTable(parseInterfaceBrief, {
      interface: 'interface',
      physical: 'link',
      protocol: 'protocol',
    }),
    'huawei_vrp/display_interface_brief': interfaceTable(parseInterfaceBrief, {
      interface: 'interface',
      physical: 'phy',
      protocol: 'protocol',
    }),
  },
  'CPU figures': {
    'cisco_ios/show_processes_cpu': cpuTable('cpu_usage_5_sec', 'cpu_usage_1_min', 'cpu_usage_5_min', 'cpu_interruption_5_sec'),
    'cisco_nxos/show_processes_cpu': cpuTable('cpu_5_sec', 'cpu_1_min', 'cpu_5_min', 'interrupts'),
  },
};

/** Reference records the capture plainly contradicts: the capture wins. */
const referenceFaults: Record<string, { reason: string; mend: (records: ReferenceRecord[]) => ReferenceRecord[] }> = {
  'cisco_s300/show_interfaces_status/cisco_s300_show_interfaces_status': {
    reason: 'the reference reads the port table only; the port-channel table below it lists Po1 to Po8 as "Not Present"',
    mend: (records) => [...records, ...[1, 2, 3, 4, 5, 6, 7, 8].map((n) => ({ port: `Po${n}`, linkstate: 'Not Present' }))],
  },
  'juniper_junos/show_chassis_hardware/juniper_junos_show_chassis_hardware_dac_no_revision': {
    reason: 'the chassis row reads "Chassis  XH3123120000  Virtual Chassis": the reference took the description\'s first word',
    mend: (records) => records.map((record, index) => (index === 0 ? { ...record, chassis_serial_number: 'XH3123120000' } : record)),
  },
};

const checkedElsewhere = 'checked by the neighbour table test';
/** Capture folders no table checks, and why. */
const notMapped: Record<string, string> = {
  'arista_eos/show_lldp_neighbors': checkedElsewhere,
  'cisco_ios/show_cdp_neighbors': checkedElsewhere,
  'cisco_ios/show_lldp_neighbors': checkedElsewhere,
  'cisco_nxos/show_cdp_neighbors': checkedElsewhere,
  'cisco_nxos/show_lldp_neighbors': checkedElsewhere,
  'cisco_s300/show_lldp_neighbors': checkedElsewhere,
  'hp_comware/display_lldp_neighbor-information_list': checkedElsewhere,
  'juniper_junos/show_lldp_neighbors': checkedElsewhere,
  'huawei_vrp/display_lldp_neighbor': 'the detailed form; the command set sends the brief table',
  'huawei_vrp/display_device': 'board status only; the serial comes from "display device elabel brief" or "display esn"',
};
const storedRaw = 'kept as raw text (routes, clock, NTP, VLANs and aggregation tables are stored, not parsed)';
const rawOnlyCommands = /route|routing-table|clock|ntp|vlan|port-channel|etherchannel|link-aggregation|eth-trunk|lacp|transceiver/;
const arpAndMac = /arp|mac|ethernet-switching/;
const wholeInterfaceForms =
  'the long per-interface form; get_interfaces sends the one-line table (brief, status or terse), and the interface names are checked by the interface-name test';

function reasonNotMapped(command: string): string | undefined {
  if (notMapped[command]) return notMapped[command];
  const name = command.split('/')[1];
  if (arpAndMac.test(name)) return 'checked by the ARP and MAC table test of the trace';
  if (rawOnlyCommands.test(name)) return storedRaw;
  if (/^(show|display)_interface(s)?$|interfaces?_description|ip_interface_brief/.test(name)) return wholeInterfaceForms;
  return undefined;
}

function scoreCapture(table: Table, capture: Capture): Score {
  const records = referenceFaults[capture.name]?.mend(capture.records) ?? capture.records;
  return scoreRows(table.theirs(records, capture), table.ours(capture), table.key);
}

describe.skipIf(skipWithoutCorpus)('collection parsers on real device output', () => {
  it('every capture folder is checked by a table or listed with the reason', () => {
    const checked = new Set(Object.values(tables).flatMap((kind) => Object.keys(kind)));
    const unaccounted = captureCommands().filter((command) => !checked.has(command) && !reasonNotMapped(command));
    expect(unaccounted).toEqual([]);
    for (const name of Object.keys(referenceFaults)) expect(capturesOf(name.split('/').slice(0, 2).join('/')).length).toBeGreaterThan(0);
  });

  const cases = Object.keys(tables).flatMap((kind) => captureSets.map(([title, heldBack]) => [kind, title, heldBack] as const));
  it.each(cases)('%s, %s: at least 95 in 100 rows right, no junk rows', (kind, title, heldBack) => {
    const scorers = Object.fromEntries(Object.entries(tables[kind]).map(([command, table]) => [command, (capture: Capture) => scoreCapture(table, capture)]));
    expectGoal(`${kind}, ${title}`, scoreByCommand(scorers, heldBack));
  });
});

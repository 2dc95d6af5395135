import { describe, it } from 'vitest';
import {
  captureSets,
  expectGoal,
  field,
  scoreByCommand,
  scoreRows,
  type Capture,
  type ReferenceRecord,
  type Row,
  type Score,
  skipWithoutCorpus,
} from '../shell/deviceOutputCorpus.testing';
import { formatMac, parseArpTable, parseMacTable } from './traceParsers';

// The ARP and MAC tables the trace reads, over every capture of them from real devices: address, MAC and
// interface (and the VLAN of a MAC entry) must agree with the reference records.

interface Table {
  ours: (raw: string) => Row[];
  theirs: (record: ReferenceRecord) => Row;
  key: string;
  expected?: (record: ReferenceRecord) => boolean;
}

/** A MAC as our parsers write it; an unresolved entry ("INCOMPLETE") has none. */
const mac = (text: string) => formatMac(text) ?? '';

/** Arista names the VLAN interface and the port it was learned on ("Vlan101, Port-Channel2"): the port counts. */
const learnedOn = (text: string) =>
  text
    .split(/,\s*/)
    .filter((name) => /\d/.test(name) && !/\s/.test(name))
    .pop() ?? text;

const arpTable = (address: string, hardware: string): Table => ({
  key: 'ip',
  ours: (raw) => parseArpTable(raw).map((entry) => ({ ip: entry.ip, mac: entry.macAddress ?? '', interface: entry.interfaceName ?? '' })),
  theirs: (record) => ({ ip: field(record, address), mac: mac(field(record, hardware)), interface: learnedOn(field(record, 'interface')) }),
});

// Entries learned by the switch itself (CPU, Router, Switch, Drop, the supervisor, port 0 of a small-business
// switch), on a VLAN interface, on no port or on several (static and flooded entries) have no one place: the
// trace follows single ports only, so they are no expected rows; nor is a capture's scrubbed MAC ("jenn.3057.8423").
const notAPort = /^(CPU|Router|Switch|Drop|sup-eth|Vl\d|Vlan|0$|$)|,/i;
const portList = (record: ReferenceRecord, name: string) => [record[name] ?? ''].flat().join(',');

const macTable = (address: string, port: string): Table => ({
  key: 'mac',
  ours: (raw) => parseMacTable(raw).map((entry) => ({ mac: entry.macAddress, vlan: entry.vlan ?? '', interface: entry.interfaceName })),
  theirs: (record) => ({ mac: mac(field(record, address)), vlan: field(record, 'vlan_id'), interface: portList(record, port) }),
  expected: (record) => !notAPort.test(portList(record, port)) && formatMac(field(record, address)) !== undefined,
});

const tables: Record<string, Table> = {
  'arista_eos/show_ip_arp': arpTable('ip_address', 'mac_address'),
  'cisco_ios/show_arp': arpTable('address', 'hardware_address'),
  'cisco_ios/show_ip_arp': arpTable('ip_address', 'mac_address'),
  'cisco_nxos/show_ip_arp': arpTable('ip_address', 'mac_address'),
  'hp_comware/display_arp': arpTable('ip_address', 'mac_address'),
  'huawei_vrp/display_arp_all': arpTable('ip_address', 'mac_address'),
  'arista_eos/show_mac_address-table': macTable('mac_address', 'destination_port'),
  'cisco_ios/show_mac-address-table': macTable('destination_address', 'destination_port'),
  'cisco_nxos/show_mac_address-table': macTable('mac_address', 'ports'),
  'cisco_s300/show_mac_address-table': macTable('destination_address', 'destination_port'),
  'hp_comware/display_mac-address': macTable('mac_address', 'interface'),
  'huawei_vrp/display_mac-address': macTable('destination_address', 'destination_port'),
  'juniper_junos/show_ethernet-switching_table': macTable('mac_address', 'logical_interface'),
};

function scoreCapture(table: Table, capture: Capture): Score {
  const records = capture.records.filter((record) => table.expected?.(record) ?? true);
  return scoreRows(records.map(table.theirs), table.ours(capture.raw), table.key);
}

describe.skipIf(skipWithoutCorpus)('ARP and MAC tables of real devices', () => {
  it.each(captureSets)('%s: at least 95 in 100 rows right, no junk rows', (title, heldBack) => {
    const scorers = Object.fromEntries(Object.entries(tables).map(([command, table]) => [command, (capture: Capture) => scoreCapture(table, capture)]));
    expectGoal(`ARP and MAC tables, ${title}`, scoreByCommand(scorers, heldBack));
  });
});

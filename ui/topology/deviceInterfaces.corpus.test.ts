import { describe, expect, it } from 'vitest';
import { captureCommands, capturesOf, type ReferenceRecord, skipWithoutCorpus } from '../shell/deviceOutputCorpus.testing';
import { isAggregateInterface, isSelectableInterface } from './deviceInterfaces';

// Every interface name that real devices printed in the captures (interface tables, MAC and ARP tables, neighbour
// and aggregation tables), classed here by what the name is, and held against the link dialogs' rules: a port
// or aggregate must be offered, an aggregate known as one, and a logical interface never offered.

const interfaceFields = [
  'interface',
  'local_interface',
  'port',
  'destination_port',
  'member_interface',
  'bundle_name',
  'ports',
  'interfaces',
  'nexthop_if',
  'logical_interface',
  'local_interfaces',
];

type NameClass = 'port' | 'aggregate' | 'logical';

// What each name is, by its form as the devices print it.
const classes: Array<[RegExp, NameClass]> = [
  [/^(Po|Port-?channel|Bridge-Aggregation|BAGG|RAGG|Route-Aggregation|Eth-Trunk|ae|BE|Bundle-Ether)\d/i, 'aggregate'],
  [
    /^(Et|Eth|Ethernet|Fa|FastEthernet|Gi|Gig|GE|GigabitEthernet|XGE|XGigabitEthernet|Te|TenGigabitEthernet|Ten-GigabitEthernet|Twe|TwentyFiveGigE|Fo|FortyGigE|Hu|HundredGigE|FourHundredGigE|\d+GE)\d/i,
    'port',
  ],
  [/^(ge|xe|et)-\d/, 'port'],
  [
    /^(Vlan|Vl|Vlanif|Vlan-interface|Vxlan|Loopback|Loop|Lo|InLoop|Null|Tunnel|Tu|MEth|Management|Ma|mgmt|irb|sup-eth|Dialer|Cellular|REG|Aux|Wlan-\w+|Virtual-\w+|E-Ch|MP|M-GE|Serial|gr-|ip-|lsq-|lt-|mt-|sp-)\d?/i,
    'logical',
  ],
];

/** Values of interface fields that are no interface name of the device itself, nor a range of ports ("fa1-2"). */
const notNames = /^(\d[\d/]*|dst|src|Static|CPU|Router|Switch|Drop)\b|\s|^[a-z]+\d+-\d+$/i;

function classOf(name: string): NameClass | undefined {
  return classes.find(([pattern]) => pattern.test(name))?.[1];
}

function namesOf(record: ReferenceRecord): string[] {
  return interfaceFields
    .flatMap((name) => record[name] ?? [])
    .flatMap((value) => value.split(','))
    .map((value) => value.trim())
    .filter((value) => /\d/.test(value) && !notNames.test(value));
}

const allNames = [...new Set(captureCommands().flatMap((command) => capturesOf(command).flatMap((capture) => capture.records.flatMap(namesOf))))].sort();

describe.skipIf(skipWithoutCorpus)('interface names of real devices', () => {
  it('every captured name has a class', () => {
    expect(allNames.length).toBeGreaterThan(500);
    expect(allNames.filter((name) => classOf(name) === undefined)).toEqual([]);
  });

  it('ports and aggregates are offered, aggregates known as such, logical interfaces never offered', () => {
    const wrong = allNames.filter((name) => {
      const kind = classOf(name);
      return isSelectableInterface(name) !== (kind !== 'logical') || isAggregateInterface(name) !== (kind === 'aggregate');
    });
    console.info(`interface names: ${allNames.length - wrong.length} of ${allNames.length} classed right`);
    expect(wrong).toEqual([]);
  });

  it.each([
    ['Po1', true, true],
    ['BE1.10', true, true],
    ['BAGG10', true, true],
    ['FourHundredGigE0/0/0/1', true, false],
    ['Fo1/1/1', true, false],
    ['Twe1/0/1', true, false],
    ['Et0/0', true, false],
    ['10GE1/0/1', true, false],
    ['Vl10', false, false],
    ['Ma1', false, false],
  ])('%s: selectable %s, aggregate %s', (name, selectable, aggregate) => {
    expect(isSelectableInterface(name)).toBe(selectable);
    expect(isAggregateInterface(name)).toBe(aggregate);
  });
});

import { afterAll, beforeAll, describe, expect, it, vi } from 'vitest';
import { captureCommands, capturesOf, skipWithoutCorpus } from './deviceOutputCorpus.testing';
import {
  findInterfaceNames,
  fullInterfaceName,
  interfaceKey,
  isInterfaceName,
  parseInterfaceName,
  sameInterface,
  shortInterfaceName,
  type InterfaceName,
  type InterfaceVendor,
} from './interfaceNames';
import { findDateRanges } from './textDates';

// A two-digit year is read as a recent one, so the questions below are asked on one fixed day.
const ASKED_ON = new Date('2026-07-10T09:00:00Z');
const askedOnOneDay = () => {
  beforeAll(() => {
    vi.useFakeTimers({ toFake: ['Date'] });
    vi.setSystemTime(ASKED_ON);
  });
  afterAll(() => vi.useRealTimers());
};

describe('interface names', () => {
  askedOnOneDay();
  it.each([
    // Spellings of one port as devices print them, and as operators type them.
    ['GigabitEthernet1/0/24', 'Gi1/0/24'],
    ['GigabitEthernet1/0/24', 'Gig 1/0/24'],
    ['GigabitEthernet1/0/24', 'gi1/0/24'],
    ['GigabitEthernet0/0/2', 'GE0/0/2'],
    ['GigabitEthernet0/0/2', 'ge 0/0/2'],
    ['interface GigabitEthernet0/0/2', 'GE0/0/2(10G)'],
    ['Ethernet1/3', 'Eth1/3'],
    ['Ethernet3', 'Et3'],
    ['XGigabitEthernet0/0/3', 'XGE0/0/3'],
    ['Ten-GigabitEthernet1/0/1', 'XGE1/0/1'],
    ['TenGigabitEthernet1/1/1', 'Te1/1/1'],
    ['TenGigabitEthernet1/1/1', 'Ten 1/1/1'],
    ['FastEthernet0/1', 'Fa0/1'],
    ['FastEthernet1/0/9', 'Fas 1/0/9'],
    ['TwoGigabitEthernet1/0/1', 'Tw1/0/1'],
    ['FiveGigabitEthernet1/0/1', 'Fi1/0/1'],
    ['TwentyFiveGigE1/0/1', 'Twe1/0/1'],
    ['TwentyFiveGigE1/0/1', 'WGE1/0/1'],
    ['FortyGigabitEthernet1/1/1', 'Fo1/1/1'],
    ['FortyGigE2/0/30', 'FGE2/0/30'],
    ['HundredGigE3/0/23', 'HGE3/0/23'],
    ['HundredGigE0/0/0/1', 'Hu0/0/0/1'],
    ['Port-channel10', 'Po10'],
    ['Port-Channel2', 'port-channel2'],
    ['Bridge-Aggregation1', 'BAGG1'],
    ['Route-Aggregation1', 'RAGG1'],
    ['Bundle-Ether10.100', 'BE10.100'],
    ['Vlan-interface2000', 'Vlan-int2000'],
    ['Vlanif10', 'Vlan10'],
    ['Loopback0', 'Lo0'],
    ['LoopBack0', 'Loop0'],
    ['InLoopBack0', 'InLoop0'],
    ['M-GigabitEthernet0/0/0', 'M-GE0/0/0'],
    ['Management1', 'Ma1'],
    ['Tunnel11', 'Tu11'],
    ['NULL0', 'Null0'],
    ['ae0.0*', 'ae0.0'],
    ['XGE0/0/9(D)', 'XGigabitEthernet0/0/9'],
    ['xe-0/0/0:0', 'XE-0/0/0:0'],
  ])('%s and %s are one interface', (a, b) => {
    expect(sameInterface(a, b)).toBe(true);
    expect(interfaceKey(a)).toBe(interfaceKey(b));
  });

  it.each([
    ['GigabitEthernet1/0/24', 'GigabitEthernet1/0/2'],
    ['GE0/0/2', 'XGE0/0/2'],
    ['Eth1', 'Eth-Trunk1'],
    ['Ethernet1/1', 'Ethernet1/1/1'],
    ['Fa0/1', 'Fo0/1'],
    ['Tw1/0/1', 'Twe1/0/1'],
    ['Te1/0/1', 'Twe1/0/1'],
    ['Bridge-Aggregation1', 'Route-Aggregation1'],
    ['Bundle-Ether10', 'Bundle-Ether10.100'],
    ['ge-0/0/1', 'ge-0/0/1.0'],
    ['Loopback0', 'InLoop0'],
    ['', ''],
  ])('%s and %s are different interfaces', (a, b) => {
    expect(sameInterface(a, b)).toBe(false);
  });

  it('reads kind, numbering and sub-interface, and gives the full and short forms of the vendor', () => {
    const fields = (name: InterfaceName | undefined) =>
      name && { kind: name.kind, role: name.role, numbering: name.numbering, sub: name.subInterface, full: name.full, short: name.short };
    expect(fields(parseInterfaceName('Gig 1/0/24'))).toEqual({
      kind: 'gigabit',
      role: 'port',
      numbering: '1/0/24',
      sub: undefined,
      full: 'GigabitEthernet1/0/24',
      short: 'Gi1/0/24',
    });
    expect(fields(parseInterfaceName('GigabitEthernet0/0/1.100', 'huawei'))).toEqual({
      kind: 'gigabit',
      role: 'port',
      numbering: '0/0/1',
      sub: '100',
      full: 'GigabitEthernet0/0/1.100',
      short: 'GE0/0/1.100',
    });
    expect(fields(parseInterfaceName('irb.10'))).toMatchObject({ kind: 'irb', role: 'logical', numbering: '', sub: '10' });
    expect(fields(parseInterfaceName('Eth-Trunk12'))).toMatchObject({ kind: 'aggregate', role: 'aggregate', full: 'Eth-Trunk12' });
    expect(fields(parseInterfaceName('MEth0/0/1'))).toMatchObject({ kind: 'management', role: 'management' });
    expect(fullInterfaceName('XGE1/0/1', 'h3c')).toBe('Ten-GigabitEthernet1/0/1');
    expect(fullInterfaceName('XGE0/0/3', 'huawei')).toBe('XGigabitEthernet0/0/3');
    expect(shortInterfaceName('Ten-GigabitEthernet1/0/1')).toBe('XGE1/0/1');
    expect(shortInterfaceName('Ethernet1/3', 'arista')).toBe('Et1/3');
    expect(shortInterfaceName('Ethernet1/3')).toBe('Eth1/3');
    expect(shortInterfaceName('HundredGigE1/0/1', 'h3c')).toBe('HGE1/0/1');
    expect(shortInterfaceName('100GE1/0/1')).toBe('100GE1/0/1');
    expect(fullInterfaceName('Cellular0/0/0')).toBe('Cellular0/0/0');
    expect(fullInterfaceName('not a name')).toBe('not a name');
  });

  it.each([
    ['KLV-SW12 的 GE0/0/2 接口不通，帮我排查一下', ['GE0/0/2']],
    ['KLV-SW1 的 Te1/1/1 和 XGE0/0/3 丢包', ['Te1/1/1', 'XGE0/0/3']],
    ['Why is Eth1/3 down on leaf-2 and Gig 1/0/24 on the core?', ['Eth1/3', 'Gig 1/0/24']],
    ['Gi1/0/5、GigabitEthernet1/0/5 与 Eth-Trunk2', ['Gi1/0/5', 'Eth-Trunk2']],
    ['VLAN 20 的网关 Vlanif20 不通，VLAN30 正常', ['Vlanif20']],
    ['192.168.1.10 在 KLV-SW12 上', []],
    ['waited for 2 days: Hun 1/0/49 and two 10G links down, Twenty-FiveGigE1/0/3 too', ['Hun 1/0/49', 'Twenty-FiveGigE1/0/3']],
    ['CE-1 的 50|100GE1/0/2 与 Fif 1/0/1 丢包', ['50|100GE1/0/2', 'Fif 1/0/1']],
    ['Switch1 的 Et3 与 switch 2 的 MuxIn2/1/1 不通', ['Et3', 'MuxIn2/1/1']],
    ['PS1 fails on mx-1, then ps0.1 and xe-0/0/1 go down', ['xe-0/0/1']],
    ['System2 的 ethernet-1/3 与 lag1 不通，a lag 2 s long on lag-3', ['ethernet-1/3', 'lag1', 'lag-3']],
    ['the fabric 2 links of Fabric3/1 and Recirc-Channel1 over UnconnectedEthernet1', ['Fabric3/1', 'Recirc-Channel1', 'UnconnectedEthernet1']],
  ])('finds the interfaces in %j', (text, names) => {
    expect(findInterfaceNames(text)).toEqual(names);
  });

  // A device's own names are found in text about it: SR OS names a port by its place alone. An address, a prefix, a
  // date or a SAP's tag is no port; another vendor's device finds none of these.
  it.each([
    ['KLV-PE1 的 1/1/1 接口不通', 'nokia', ['1/1/1']],
    ['1/1/c1/1 and ethernet-1/3 flap, then lag-10 and 1/x2/3/4', 'nokia', ['1/1/c1/1', 'ethernet-1/3', 'lag-10', '1/x2/3/4']],
    ['sap 1/1/3:100 drops traffic', 'nokia', ['1/1/3']],
    ['sap 2/1/4:* and sap 1/1/c1/1:10.20 learn', 'nokia', ['2/1/4', '1/1/c1/1']],
    ['1/1/3:5000 is no SAP, 1/2/3:10:30 no time of a port', 'nokia', []],
    ['drops since 2025/07/18 on 10.0.0.1/24', 'nokia', []],
    ['dates 07/18/2025, 18/07/2025 and 12/31/25', 'nokia', []],
    ['a 10/100/1000 copper port', 'nokia', []],
    ['rebooted 12/3/25 08:41', 'nokia', []],
    ['1/1/3 down at 07/18/2025 10:22, 1/1/4 up since 12/3/25 08:41, then 1/1/5.', 'nokia', ['1/1/3', '1/1/4', '1/1/5']],
    // A bare place is a port unless a date or a version speaks for it: with no such word before or after it, a
    // date-shaped place is a port too.
    ['rebooted on 7/1/25 after the upgrade', 'nokia', []],
    ['the upgrade to 1/2/3 went fine. Port 1/2/4 is down', 'nokia', ['1/2/4']],
    ['升级到 1/2/3 后重启；1/1/2 端口闪断', 'nokia', ['1/1/2']],
    ['7/1/25 and 1/1/c1/1 flap', 'nokia', ['7/1/25', '1/1/c1/1']],
    ['since 12/31/2025 the sap 1/1/3:100 drops', 'nokia', ['1/1/3']],
    ['KLV-SW12 的 1/1/1 接口不通', 'huawei', []],
    ['KLV-SW12 的 1/1/1 接口不通', undefined, []],
    ['ethernet-1/3 on a Huawei switch', 'huawei', []],
  ] as const)('finds the interfaces in %j on a device of %s', (text, vendor, names) => {
    expect(findInterfaceNames(text, vendor)).toEqual(names);
  });

  // On SR OS a bare place ("1/1/1") is a port however the question is put, in either language, unless a word of a
  // date (since, until, from, a month or day after it, on or at after an event) or of a ratio or version stands by it.
  it.each([
    ['查看 PE1 的 1/1/1 状态', ['1/1/1']],
    ['status of 1/1/1', ['1/1/1']],
    ['1/1/1 is up?', ['1/1/1']],
    ['PE1 1/1/1 状态', ['1/1/1']],
    ['1/1/1 的配置', ['1/1/1']],
    ['show 1/1/1 on PE1', ['1/1/1']],
    ['check 1/1/1', ['1/1/1']],
    ['look at 1/1/1', ['1/1/1']],
    ['1/1/1 traffic', ['1/1/1']],
    ['1/1/1 的流量', ['1/1/1']],
    ['1/1/1 utilization', ['1/1/1']],
    ['1/1/1 counters', ['1/1/1']],
    ['1/1/1 drops', ['1/1/1']],
    ['1/1/1 的错包', ['1/1/1']],
    ['1/1/1 的光功率', ['1/1/1']],
    ['1/1/1 rx power', ['1/1/1']],
    ['1/1/1 的 VLAN', ['1/1/1']],
    ['show mac on 1/1/1', ['1/1/1']],
    ['arp on 1/1/1', ['1/1/1']],
    ['what is on 1/1/1', ['1/1/1']],
    ['what happened on 1/1/1?', ['1/1/1']],
    ['1/1/1, 1/1/2 status', ['1/1/1', '1/1/2']],
    ['1/1/1 的状态。端口 1/1/2 正常', ['1/1/1', '1/1/2']],
    ['1/1/1 比 1/1/2 的流量大', ['1/1/1', '1/1/2']],
    // A date: a word before it, a month, day or zone word after it, on or at after an event.
    ['since 7/1/25 port 1/1/3 is down', ['1/1/3']],
    ['port 1/1/3 down since 7/1/25', ['1/1/3']],
    ['1/1/3 flapped from 7/1/25 until 7/3/25', ['1/1/3']],
    ['errors on 1/1/3 till 7/3/25, dated 7/4/25', ['1/1/3']],
    ['1/1/3 went down 7/1/25 UTC, back up 7/2/25 am', ['1/1/3']],
    ['PE1 rebooted on 7/1/25 and reloaded at 7/2/25; 1/1/3 failed on 7/3/25', ['1/1/3']],
    ['自 7/1/25 起 1/1/2 闪断，从7/2/25开始丢包，截至 7/3/25', ['1/1/2']],
    ['日期 7/1/25，1/1/2 重启于 7/2/25，7/3/25 号又断', ['1/1/2']],
    ['1/1/2 在 7/1/25 日闪断', ['1/1/2']],
    // A ratio or a version.
    ['version 1/2/3, release 2/1/4, v 3/1/2, ver 4/1/1 and a 1/2/3 ratio', []],
    ['upgraded to 1/2/3 and then upgrade to 2/1/4, ratio 3/1/2', []],
    ['版本 1/2/3，升级到 2/1/4，比例 3/1/2；1/1/5 比 1/1/6 忙', ['1/1/5', '1/1/6']],
  ])('finds the SR OS ports in %j', (text, names) => {
    expect(findInterfaceNames(text, 'nokia')).toEqual(names);
  });

  // A question about traffic between two ports names both, in each vendor's spelling, however it is put. A place
  // whose last part has two digits can be a date, so it is a port after a word of traffic.
  const twoPorts: Array<[InterfaceVendor, string, string]> = [
    ['nokia', '1/1/1', '1/1/2'],
    ['nokia', '1/1/c1/1', '1/1/c2/1'],
    ['nokia', '1/x1/1/1', '2/x1/1/1'],
    ['nokia', 'lag-1', 'lag-2'],
    ['nokia', '1/1/3:100', '1/1/4'],
    ['juniper', 'ge-0/0/1', 'xe-0/0/2'],
    ['juniper', 'ae7.0', 'et-0/0/48'],
    ['cisco', 'Gi0/1', 'Gi0/2'],
    ['cisco', 'TenGigabitEthernet1/0/1', 'Po10'],
    ['huawei', 'GE0/0/1', 'GE0/0/2'],
    ['huawei', '10GE1/0/1', 'Eth-Trunk1'],
  ];
  const trafficPhrases = [
    'traffic from A to B',
    'Show the traffic from A to B on PE1',
    'path from A to B',
    'from A to B',
    'packets from A to B are dropped',
    'between A and B',
    'A -> B traffic',
    '从 A 到 B 的流量',
    '查看 PE1 从 A 到 B 的流量',
    '流量从 A 到 B',
    'A 到 B 的流量',
    '自 A 至 B 的链路',
  ];
  it.each(
    twoPorts.flatMap(([vendor, a, b]) =>
      trafficPhrases.map((phrase) => [vendor, phrase.replace('A', a).replace('B', b), [a, b].map((name) => name.replace(/:\d+$/, ''))] as const),
    ),
  )('on a device of %s finds both ports in %j', (vendor, text, names) => {
    expect(findInterfaceNames(text, vendor)).toEqual(names);
  });

  it.each([
    ['traffic from 1/1/10 to 1/1/12', ['1/1/10', '1/1/12']],
    ['流量从 1/1/10 到 1/1/12', ['1/1/10', '1/1/12']],
    ['ping from 1/1/10 to 2/1/31', ['1/1/10', '2/1/31']],
    // A range with an end that can be no date is one of ports.
    ['from 1/1/10 to 1/1/2', ['1/1/10', '1/1/2']],
    ['from 1/1/2 to 1/1/10', ['1/1/2', '1/1/3', '1/1/4', '1/1/5', '1/1/6', '1/1/7', '1/1/8', '1/1/9', '1/1/10']],
    ['从 1/1/12 到 1/1/3 的流量', ['1/1/12', '1/1/3']],
    // A date range: from a date to a date, with or without a port beside it.
    ['from 7/1/25 to 7/3/25', []],
    ['1/1/3 flapped from 7/1/25 to 7/3/25', ['1/1/3']],
    ['从 7/1/25 到 7/3/25，1/1/2 闪断', ['1/1/2']],
    ['since 7/1/25 traffic from 1/1/1 to 1/1/2 dropped', ['1/1/1', '1/1/2']],
    // Ends that can be no recent days (2010 to 2012) are ports, with or without a word of traffic or ports; on one
    // card, with no traffic between them, they name each port from the first to the last.
    ['from 1/1/10 to 1/1/12', ['1/1/10', '1/1/11', '1/1/12']],
    ['errors from 1/1/10 to 1/1/12', ['1/1/10', '1/1/11', '1/1/12']],
    ['show ports from 1/1/10 to 1/1/12', ['1/1/10', '1/1/11', '1/1/12']],
    ['status from 1/1/10 to 1/1/12', ['1/1/10', '1/1/11', '1/1/12']],
    ['CRC errors on ports from 1/1/10 to 1/1/12', ['1/1/10', '1/1/11', '1/1/12']],
    ['从 1/1/10 到 1/1/12 的错误', ['1/1/10', '1/1/11', '1/1/12']],
    ['from 1/2/10 to 1/2/12', ['1/2/10', '1/2/11', '1/2/12']],
    ['1/1/10 - 1/1/12 down', ['1/1/10', '1/1/11', '1/1/12']],
    // A date after a word of traffic: no range, a range sharing its year, or a word saying since when.
    ['traffic from 7/1/25', []],
    ['path from 7/1/25', []],
    ['flows from 1/2/25', []],
    ['流量从 7/1/25 开始', []],
    ['1/1/3 的流量从 7/1/25 起', ['1/1/3']],
    ['traffic from 7/1/25 to 7/3/25', []],
    ['流量从 7/1/25 到 8/2/25 下降', []],
    ['traffic from 7/1/24 to 9/1/25 onwards', []],
    ['from 12/30/25 to 1/2/26 1/1/3 flapped', ['1/1/3']],
    ['ping from 1/1/10 to 2/1/31 after reboot on 7/1/25', ['1/1/10', '2/1/31']],
  ])('on SR OS reads dates apart from ports in %j', (text, names) => {
    expect(findInterfaceNames(text, 'nokia')).toEqual(names);
  });

  // In a table's cell an SR OS port is read by the same shape: a card, connector, port and breakout of up to two digits,
  // an MDA of 1 to 12; a date in a "Last Change" column or a speed list is no port.
  it.each([
    ['1/1/1', 'nokia-port'],
    ['1/1/01', 'nokia-port'],
    ['1/12/1', 'nokia-port'],
    ['1/1/c10/1', 'nokia-port'],
    ['1/x2/3/c4/5', 'nokia-port'],
    ['01/31/17', undefined],
    ['07/18/2025', undefined],
    ['10/100/1000', undefined],
    ['1/1/100', undefined],
  ])('reads the SR OS cell %s as %s', (cell, kind) => {
    expect(parseInterfaceName(cell, 'nokia')?.kind).toBe(kind);
  });

  it('knows a name from words of a table', () => {
    for (const name of ['GE1/0/1', 'Et7', 'et-0/0/1', 'mgmt0', '10GE1/0/1', '400GE1/0/1', 'MultiGE0/0/1', 'ae0', 'Vlanif20', 'Po1']) {
      expect(isInterfaceName(name), name).toBe(true);
    }
    for (const text of ['Total', 'Total 5', 'dynamic', '0/-', 'Port 1', '1/0/1', 'GE', 'Vlan', 'up', '120R', 'ge-']) {
      expect(isInterfaceName(text), text).toBe(false);
    }
  });
});

// A range of ports and a span of days are written alike ("1/1/10-1/1/12", "7/1/25 to 7/3/25"): each vendor's ports on
// one card name each port from the first to the last, a pair of dates is a span of days and names no port.
describe('ranges of ports and spans of days in a question', () => {
  askedOnOneDay();

  // [vendor, first, last, the last's numbers alone, every port between]
  const portRanges: Array<[InterfaceVendor, string, string, string, string[]]> = [
    ['nokia', '1/1/10', '1/1/12', '1/1/12', ['1/1/10', '1/1/11', '1/1/12']],
    ['nokia', '1/x1/1/3', '1/x1/1/5', '1/x1/1/5', ['1/x1/1/3', '1/x1/1/4', '1/x1/1/5']],
    ['nokia', 'ethernet-1/1', 'ethernet-1/3', '1/3', ['ethernet-1/1', 'ethernet-1/2', 'ethernet-1/3']],
    ['cisco', 'Gi1/0/1', 'Gi1/0/3', '1/0/3', ['Gi1/0/1', 'Gi1/0/2', 'Gi1/0/3']],
    ['cisco', 'GigabitEthernet1/0/23', 'GigabitEthernet1/0/24', '1/0/24', ['GigabitEthernet1/0/23', 'GigabitEthernet1/0/24']],
    ['cisco', 'Te1/1/1', 'Te1/1/3', '1/1/3', ['Te1/1/1', 'Te1/1/2', 'Te1/1/3']],
    ['cisco', 'Eth1/47', 'Eth1/49', '1/49', ['Eth1/47', 'Eth1/48', 'Eth1/49']],
    ['huawei', 'GE0/0/1', 'GE0/0/3', '0/0/3', ['GE0/0/1', 'GE0/0/2', 'GE0/0/3']],
    ['huawei', '10GE1/0/1', '10GE1/0/3', '1/0/3', ['10GE1/0/1', '10GE1/0/2', '10GE1/0/3']],
    ['h3c', 'XGE1/0/1', 'XGE1/0/3', '1/0/3', ['XGE1/0/1', 'XGE1/0/2', 'XGE1/0/3']],
    ['juniper', 'ge-0/0/1', 'ge-0/0/3', '0/0/3', ['ge-0/0/1', 'ge-0/0/2', 'ge-0/0/3']],
    ['juniper', 'xe-0/1/10', 'xe-0/1/12', '0/1/12', ['xe-0/1/10', 'xe-0/1/11', 'xe-0/1/12']],
    ['arista', 'Ethernet1', 'Ethernet3', '3', ['Ethernet1', 'Ethernet2', 'Ethernet3']],
    ['arista', 'Et49/1', 'Et49/4', '49/4', ['Et49/1', 'Et49/2', 'Et49/3', 'Et49/4']],
  ];
  const rangePhrases = [
    'A-B',
    'A - B down',
    'A~B',
    'A ～ B 的状态',
    'A to B',
    'A through B',
    'ports A to B',
    'show interfaces from A to B',
    'errors on A~B',
    'A 到 B',
    '从 A 到 B 的端口',
    'A 至 B 端口状态',
    'A to N',
    '从 A 到 N 的错包',
    'A-L',
    'A - L',
    'A~L',
    'A–L',
  ];
  it.each(
    portRanges.flatMap(([vendor, first, last, numbers, ports]) =>
      rangePhrases.map((phrase) => {
        const text = phrase.replace('A', first).replace('B', last).replace('N', numbers).replace('L', last.split('/').at(-1)!.replace(/^\D+/, ''));
        return [vendor, text, ports] as const;
      }),
    ),
  )('on a device of %s reads each port of %j', (vendor, text, ports) => {
    expect(findInterfaceNames(text, vendor)).toEqual(ports);
  });

  // Traffic between two ports, a pair after "between", a range across cards or wider than a line card, downwards, or
  // of aggregates and sub-interfaces names its two ends only.
  const flowPhrases = ['traffic from A to B', '从 A 到 B 的流量', 'path A to B', 'A-B link', 'between A and B', 'ping A to B'];
  it.each([
    ...portRanges.flatMap(([vendor, first, last]) =>
      flowPhrases.map((phrase) => [vendor, phrase.replace('A', first).replace('B', last), [first, last]] as const),
    ),
    ['cisco', 'Gi1/0/1-Gi1/0/96', ['Gi1/0/1', 'Gi1/0/96']],
    ['cisco', 'Gi1/0/1 to Gi2/0/3', ['Gi1/0/1', 'Gi2/0/3']],
    ['cisco', 'Gi1/0/3-1', ['Gi1/0/3', 'Gi1/0/1']],
    ['huawei', 'Eth-Trunk1-3', ['Eth-Trunk1', 'Eth-Trunk3']],
    ['juniper', 'ae1 to ae3', ['ae1', 'ae3']],
    ['nokia', 'lag-1 to lag-3', ['lag-1', 'lag-3']],
    ['cisco', 'Vlan10-20', []],
    // A word of prose before a number is no port, and a count after "to" is no end.
    ['cisco', 'wait for 2-3 days', []],
    ['cisco', 'connect Gi0/1 to 2 switches', ['Gi0/1']],
    // "AS65001" is a BGP AS and "AP 1" an access point in free text; "Ap1/0/1" is a port.
    ['cisco', 'AS65001-65002 peering down', []],
    ['cisco', 'AP 1-3 offline', []],
    ['cisco', 'Ap1/0/1-2 down', ['Ap1/0/1', 'Ap1/0/2']],
    // A text's ranges expand to 64 ports in all; past that each range is named by its ends.
    [
      'cisco',
      [1, 2, 3, 4, 5, 6, 7, 8].map((slot) => `interface range GigabitEthernet${slot}/0/1 - 48`).join('\n'),
      [
        ...Array.from({ length: 48 }, (_, index) => `GigabitEthernet1/0/${index + 1}`),
        ...[2, 3, 4, 5, 6, 7, 8].flatMap((slot) => [`GigabitEthernet${slot}/0/1`, `GigabitEthernet${slot}/0/48`]),
      ],
    ],
    ['cisco', 'Gi1/0/1-40, Gi1/0/41-48 and Gi2/0/1-30', [...Array.from({ length: 48 }, (_, index) => `Gi1/0/${index + 1}`), 'Gi2/0/1', 'Gi2/0/30']],
  ] as Array<readonly [InterfaceVendor, string, string[]]>)('on a device of %s reads the ends of %j', (vendor, text, ports) => {
    expect(findInterfaceNames(text, vendor)).toEqual(ports);
  });

  // [first, last, from, to]: a day and month with a two-digit year in either order, the year first, Chinese dates
  // with and without the year, month names; an SR OS place of that shape ("7/1/25") is a date here.
  const dateSpellings: Array<[string, string, string, string]> = [
    ['7/1/25', '7/3/25', '2025-07-01', '2025-07-03'],
    ['25/12/25', '27/12/25', '2025-12-25', '2025-12-27'],
    ['12/30/25', '1/2/26', '2025-12-30', '2026-01-02'],
    ['3/1/26', '3/2/26', '2026-03-01', '2026-03-02'],
    ['07/01/2025', '07/03/2025', '2025-07-01', '2025-07-03'],
    ['2025-07-01', '2025-07-03', '2025-07-01', '2025-07-03'],
    ['2025/7/1', '2025/7/3', '2025-07-01', '2025-07-03'],
    ['2025年7月1日', '2025年7月3日', '2025-07-01', '2025-07-03'],
    ['7月1日', '7月3号', '2026-07-01', '2026-07-03'],
    ['Jul 1', 'Jul 3', '2026-07-01', '2026-07-03'],
    ['July 1, 2025', 'August 3, 2025', '2025-07-01', '2025-08-03'],
    ['1 July 2025', '3 July 2025', '2025-07-01', '2025-07-03'],
  ];
  const datePhrases = [
    'between A and B',
    'from A to B',
    'A-B',
    'A - B',
    'A~B',
    'A–B',
    'A through B',
    'A 到 B',
    '从 A 到 B',
    'A 至 B',
    '在 A 和 B 之间',
    '1/1/3 flapped between A and B',
    'errors on 1/1/3 from A to B',
    '从 A 到 B 1/1/3 闪断',
  ];
  it.each(dateSpellings.flatMap(([first, last, from, to]) => datePhrases.map((phrase) => [phrase.replace('A', first).replace('B', last), from, to] as const)))(
    'on SR OS reads %j as the days from %s to %s',
    (text, from, to) => {
      expect(findInterfaceNames(text, 'nokia')).toEqual(text.includes('1/1/3') ? ['1/1/3'] : []);
      expect(findDateRanges(text).map((range) => [range.from, range.to])).toEqual([[from, to]]);
    },
  );

  // Two SR OS places of a date's shape that share all but the year: the words around them say which they are, and
  // with no such word the device's own names do.
  it.each([
    ['from 7/1/25 to 7/1/26', []],
    ['errors from 7/1/25 to 7/1/26', []],
    ['between 7/1/25 and 7/1/26', []],
    ['从 7/1/25 到 7/1/26', []],
    ['since 7/1/24, from 7/1/25 to 7/1/26', []],
    // A port or traffic word only as a whole word: inside "export", "flapping", "support", "important", "blinks" it is none.
    ['export logs from 7/1/25 to 7/1/26', []],
    ['BGP flapping from 7/1/25 to 7/1/26', []],
    ['dropping from 7/1/25 to 7/1/26', []],
    ['support case alarms from 7/1/25 to 7/1/26', []],
    ['important: alarms between 7/1/25 and 7/1/26', []],
    ['blinks from 7/1/25 to 7/1/26', []],
    ['7/1/25 到 7/1/26 以来', []],
    ['traffic from 7/1/25 to 7/1/26', ['7/1/25', '7/1/26']],
    ['从 7/1/25 到 7/1/26 的流量', ['7/1/25', '7/1/26']],
    ['ports 7/1/25-7/1/26', ['7/1/25', '7/1/26']],
    ['端口 7/1/25 到 7/1/27', ['7/1/25', '7/1/26', '7/1/27']],
    ['7/1/25-7/1/27 down', ['7/1/25', '7/1/26', '7/1/27']],
    ['7/1/25~27 down', ['7/1/25', '7/1/26', '7/1/27']],
    // Years no question means now (2010, 2031) are no dates.
    ['errors from 7/1/10 to 7/1/12', ['7/1/10', '7/1/11', '7/1/12']],
    ['from 7/1/29 to 7/1/31', ['7/1/29', '7/1/30', '7/1/31']],
  ])('on SR OS reads %j as the ports %j', (text, ports) => {
    expect(findInterfaceNames(text, 'nokia')).toEqual(ports);
  });

  // A pair of either shape is dates only by a word of time, a log or a date, or where both are recent days of the
  // turn (none after it, none more than two years before); "from", "between", 从 and 在 alone say neither.
  it.each([
    ['errors from 1/1/20 to 1/1/21', '2026-12-18', ['1/1/20', '1/1/21']],
    ['errors from 1/1/21 to 1/1/24', '2026-12-18', ['1/1/21', '1/1/22', '1/1/23', '1/1/24']],
    ['CRC errors from 2/1/22 to 2/1/25', '2026-12-18', ['2/1/22', '2/1/23', '2/1/24', '2/1/25']],
    ['从 1/1/21 到 1/1/24 的错包', '2026-12-18', ['1/1/21', '1/1/22', '1/1/23', '1/1/24']],
    ['between 1/1/21 and 1/1/23', '2026-12-18', ['1/1/21', '1/1/23']],
    ['在 1/1/21 和 1/1/23 之间', '2026-12-18', ['1/1/21', '1/1/23']],
    ['from 7/1/25 to 7/1/26', '2026-12-18', []],
    ['7/1/25 to 7/1/26 errors', '2026-12-18', []],
    ['from 7/1/25 to 7/1/26', '2026-03-01', ['7/1/25', '7/1/26']],
    ['ports from 7/1/25 to 7/1/26', '2026-12-18', ['7/1/25', '7/1/26']],
    ['logs from 1/1/21 to 1/1/24', '2026-12-18', []],
    ['events between 1/1/21 and 1/1/23', '2026-12-18', []],
    ['1/1/21 到 1/1/24 的日志', '2026-12-18', []],
    ['alarms from 1/1/24 to 1/1/26', '2026-12-18', []],
  ] as Array<[string, string, string[]]>)('on SR OS reads %j asked on %s as the ports %j', (text, asked, ports) => {
    expect(findInterfaceNames(text, 'nokia', new Date(`${asked}T10:00:00Z`))).toEqual(ports);
  });
});

// Every interface name in the reference records of one platform's captures: a short word and the long word it abbreviates
// (letters in order, as "Gi" in "GigabitEthernet") with the same numbers are one port; the same word with other
// numbers is another port. Cisco's small-business "Port 1" is no interface word.
describe.skipIf(skipWithoutCorpus)('interface names of real devices', () => {
  const nameFields = /interface|port|^members?$/;
  const byPlatform = new Map<string, Set<string>>();
  for (const command of captureCommands()) {
    const platform = command.split('/')[0];
    const names = byPlatform.get(platform) ?? new Set<string>();
    byPlatform.set(platform, names);
    for (const capture of capturesOf(command)) {
      for (const record of capture.records) {
        for (const [field, value] of Object.entries(record)) {
          if (!nameFields.test(field)) continue;
          for (const name of [value].flat()) if (/^[A-Za-z][\w-]*\s?\d+(?:[/:]\d+)*(?:\.\d+)?$/.test(name.trim())) names.add(name.trim());
        }
      }
    }
  }
  const split = (name: string) => /^(\d+ge|[A-Za-z][A-Za-z-]*?)\s?(\d.*)$/i.exec(name)!;
  const abbreviates = (short: string, long: string) => {
    let at = 0;
    for (const char of long.toLowerCase()) if (char === short[at]?.toLowerCase()) at += 1;
    return short.length < long.length && short[0].toLowerCase() === long[0].toLowerCase() && at === short.length;
  };
  // H3C's short word for its 10G and 25G ports is not made of the long word's letters.
  const vendorWords = new Set(['XGE Ten-GigabitEthernet', 'WGE TwentyFiveGigE']);
  const plainNumbers = (numbers: string) => numbers.replace(/\d+/g, (part) => String(Number(part)));
  const pairs: Array<[string, string]> = [];
  const apart: Array<[string, string]> = [];
  for (const names of byPlatform.values()) {
    const list = [...names].filter((name) => !/^port\b/i.test(name));
    for (const a of list) {
      for (const b of list) {
        const [, wordA, numberA] = split(a);
        const [, wordB, numberB] = split(b);
        if (numberA === numberB && (abbreviates(wordA, wordB) || vendorWords.has(`${wordA} ${wordB}`))) pairs.push([a, b]);
        if (wordA === wordB && plainNumbers(numberA) !== plainNumbers(numberB) && a < b) apart.push([a, b]);
      }
    }
  }

  it('short and long forms of one port key alike', () => {
    expect(pairs.length).toBeGreaterThan(50);
    const missed = pairs.filter(([a, b]) => !sameInterface(a, b));
    expect(missed).toEqual([]);
  });

  it('different ports key apart', () => {
    expect(apart.length).toBeGreaterThan(1000);
    expect(apart.filter(([a, b]) => sameInterface(a, b))).toEqual([]);
  });

  it('every port word of the captures is known', () => {
    const words = new Set([...byPlatform.values()].flatMap((names) => [...names].map((name) => split(name)[1])));
    const unknown = [...words].filter((word) => !isInterfaceName(`${word}1`)).sort();
    // Words no table row names: a PoE class ("Class4"), H3C's E1 channels and MP groups, Junos service PICs.
    expect(unknown).toEqual(['Class', 'E-Ch', 'MP', 'Port', 'lsq-', 'port', 'port-', 'sp-']);
  });
});

// Each supported vendor's own list of interface types, every form it prints one port in: the CLI tables' full and
// short words, CDP's three letters and a blank, LLDP and SNMP's ifDescr and ifName, the configuration. Every form
// is the same port as every other of its row, and another port than the next one.
describe('every interface type of each vendor', () => {
  const vendors: Record<InterfaceVendor, string[][]> = {
    cisco: [
      ['FastEthernet0/1', 'Fa0/1', 'Fas 0/1', 'interface FastEthernet0/1'],
      ['GigabitEthernet1/0/1', 'Gi1/0/1', 'Gig 1/0/1', 'interface GigabitEthernet1/0/1', 'GigabitEthernet 1/0/1'],
      ['AppGigabitEthernet1/0/1', 'Ap1/0/1', 'App 1/0/1'],
      ['TwoGigabitEthernet1/0/1', 'Tw1/0/1', 'Two 1/0/1'],
      ['FiveGigabitEthernet1/0/1', 'Fi1/0/1', 'Fiv 1/0/1'],
      ['TenGigabitEthernet1/1/1', 'Te1/1/1', 'Ten 1/1/1', 'TenGigE1/1/1'],
      ['TwentyFiveGigE1/0/1', 'Twe1/0/1', 'Twe 1/0/1', 'TwentyFiveGigabitEthernet1/0/1'],
      ['FortyGigabitEthernet1/1/1', 'Fo1/1/1', 'For 1/1/1', 'FortyGigE1/1/1'],
      ['FiftyGigE0/0/0/1', 'FiftyGigabitEthernet0/0/0/1'],
      ['HundredGigE1/0/49', 'Hu1/0/49', 'Hun 1/0/49', 'HundredGigabitEthernet1/0/49'],
      ['TwoHundredGigE0/0/0/1', 'TH0/0/0/1'],
      ['FourHundredGigE0/0/0/1', 'FH0/0/0/1'],
      ['Ethernet1/1', 'Eth1/1', 'Eth 1/1', 'interface Ethernet1/1'],
      ['Port-channel10', 'Po10', 'Por 10', 'port-channel10'],
      ['Bundle-Ether10', 'BE10'],
      ['san-port-channel1', 'san-po1'],
      ['Vlan10', 'Vl10', 'interface Vlan10'],
      ['BDI10', 'bdi10'],
      ['BVI10', 'BV10'],
      ['Loopback0', 'Lo0', 'Loo 0'],
      ['Null0', 'Nu0'],
      ['Tunnel1', 'Tu1'],
      ['tunnel-te1', 'tt1'],
      ['tunnel-ip1', 'Tunnel-IP1', 'interface tunnel-ip1'],
      ['Serial0/0/0', 'Se0/0/0', 'Ser 0/0/0'],
      ['POS0/1/0/0', 'pos0/1/0/0'],
      ['Multilink1', 'Mu1'],
      ['Cellular0/1/0', 'cellular0/1/0'],
      ['Virtual-Template1', 'Vt1'],
      ['Virtual-Access1', 'Vi1'],
      ['Dialer1', 'Di1'],
      ['nve1', 'NVE1'],
      ['fc1/1', 'FC1/1'],
      ['vfc1', 'VFC1'],
      ['mgmt0', 'MGMT0'],
      ['MgmtEth0/RP0/CPU0/0', 'Mg0/RP0/CPU0/0'],
      ['Management1', 'Ma1'],
      ['Aux0', 'aux0'],
    ],
    arista: [
      ['Ethernet1', 'Et1', 'interface Ethernet1'],
      ['Ethernet49/1', 'Et49/1'],
      ['Management1', 'Ma1'],
      ['Port-Channel1', 'Po1', 'port-channel1'],
      ['Vlan10', 'Vl10'],
      ['Loopback0', 'Lo0'],
      ['Vxlan1', 'Vx1'],
      ['Tunnel1', 'Tu1'],
      ['UnconnectedEthernet1', 'interface UnconnectedEthernet 1', 'UnconnectedEthernet 1'],
      ['Recirc-Channel1', 'interface Recirc-Channel 1', 'Recirc-Channel 1'],
      ['Fabric1/2', 'Fabric 1/2'],
    ],
    huawei: [
      ['Ethernet0/0/1', 'Eth0/0/1', 'interface Ethernet0/0/1'],
      ['GigabitEthernet0/0/1', 'GE0/0/1', 'interface GigabitEthernet0/0/1', 'GigabitEthernet0/0/1(10G)'],
      ['MultiGE0/0/1', 'multige0/0/1'],
      ['XGigabitEthernet0/0/1', 'XGE0/0/1', '10GE0/0/1'],
      ['25GE1/0/3', 'interface 25GE1/0/3'],
      ['40GE1/0/1', 'interface 40GE1/0/1'],
      ['50GE1/0/1', '50ge1/0/1'],
      ['100GE1/0/2', 'interface 100GE1/0/2'],
      ['200GE1/0/1', '200ge1/0/1'],
      ['400GE1/0/1', '400ge1/0/1'],
      ['FlexE1/0/129', 'flexe1/0/129'],
      ['Eth-Trunk1', 'eth-trunk1', 'interface Eth-Trunk1'],
      ['Ip-Trunk1', 'ip-trunk1'],
      ['Pos1/0/0', 'POS1/0/0'],
      ['Mp-group0/0/1', 'mp-group0/0/1'],
      ['Vlanif10', 'vlanif10', 'interface Vlanif10'],
      ['Vbdif10', 'vbdif10'],
      ['Nve1', 'nve1'],
      ['LoopBack0', 'Loop0'],
      ['InLoopBack0', 'InLoop0'],
      ['NULL0', 'null0'],
      ['Tunnel0/0/1', 'Tun0/0/1'],
      ['MTunnel0', 'mtunnel0'],
      ['Virtual-Ethernet0/0/1', 'VE0/0/1'],
      ['Global-VE1', 'global-ve1'],
      ['Virtual-Template0', 'VT0'],
      ['Dialer1', 'dialer1'],
      ['Serial1/0/0', 'serial1/0/0'],
      ['Cellular0/0/0', 'cellular0/0/0'],
      ['Wlan-Radio0/0/0', 'wlan-radio0/0/0'],
      ['Wlan-Bss1', 'wlan-bss1'],
      ['MEth0/0/1', 'meth0/0/1'],
      ['Aux0/0/1', 'aux0/0/1'],
    ],
    h3c: [
      ['GigabitEthernet1/0/1', 'GE1/0/1', 'GigabitEthernet1/0/1 Interface', 'interface GigabitEthernet1/0/1'],
      ['Ten-GigabitEthernet1/0/49', 'XGE1/0/49', 'Ten-GigabitEthernet1/0/49 Interface'],
      ['Twenty-FiveGigE1/0/1', 'WGE1/0/1', 'Twenty-FiveGigE1/0/1 Interface', 'interface Twenty-FiveGigE1/0/1'],
      ['FortyGigE1/0/53', 'FGE1/0/53', 'FortyGigE1/0/53 Interface'],
      ['HundredGigE1/0/1', 'HGE1/0/1', 'HundredGigE1/0/1 Interface'],
      ['M-GigabitEthernet0/0/0', 'MGE0/0/0', 'M-GigabitEthernet0/0/0 Interface'],
      ['Bridge-Aggregation1', 'BAGG1', 'Bridge-Aggregation1 Interface'],
      ['Route-Aggregation1', 'RAGG1'],
      ['S-Channel1/0/1:2', 'S-Ch1/0/1:2'],
      ['Schannel-Aggregation1:2', 'SCH-AGG1:2'],
      ['Pex100', 'PEX100'],
      ['Vlan-interface10', 'Vlan-int10', 'Vlan10', 'Vlan-interface10 Interface'],
      ['Vsi-interface1', 'Vsi1'],
      ['LoopBack0', 'Loop0'],
      ['InLoopBack0', 'InLoop0'],
      ['NULL0', 'null0'],
      ['Tunnel1', 'Tun1'],
      ['Register-Tunnel0', 'REG0'],
      ['MTunnel0', 'mtunnel0'],
      ['Vfc1', 'vfc1'],
      ['Virtual-Template1', 'VT1'],
      ['Dialer1', 'dialer1'],
      ['Serial1/0', 'serial1/0'],
    ],
    juniper: [
      ['fe-0/0/1', 'FE-0/0/1'],
      ['ge-0/0/1', 'GE-0/0/1'],
      ['mge-0/0/1', 'MGE-0/0/1'],
      ['xe-0/0/1', 'XE-0/0/1'],
      ['xe-0/0/0:1', 'XE-0/0/0:1'],
      ['et-0/0/48', 'ET-0/0/48'],
      ['vcp-1/0/2', 'VCP-1/0/2'],
      ['ae7', 'AE7'],
      ['reth0', 'RETH0'],
      ['irb.10', 'IRB.10'],
      ['lo0', 'LO0'],
      ['gr-0/0/0', 'GR-0/0/0'],
      ['ip-0/0/0', 'IP-0/0/0'],
      ['lt-0/0/0', 'LT-0/0/0'],
      ['mt-0/0/0', 'MT-0/0/0'],
      ['st0.1', 'ST0.1'],
      ['ps0.1', 'PS0.1'],
      ['fxp0', 'FXP0'],
      ['em0', 'EM0'],
      ['me0', 'ME0'],
      ['vme0', 'VME0'],
    ],
    // SR Linux in its tables, its configuration ("interface ethernet-1/1") and its subinterfaces; SR OS's LAGs.
    nokia: [
      ['ethernet-1/1', 'interface ethernet-1/1', 'Ethernet-1/1'],
      ['ethernet-1/3/1', 'interface ethernet-1/3/1'],
      ['ethernet-1/1.0', 'interface ethernet-1/1.0'],
      ['lag1', 'LAG1'],
      ['lag-1', 'interface lag-1'],
      ['lo0', 'interface lo0', 'LO0'],
      ['system0', 'interface system0'],
      ['irb0', 'interface irb0'],
      ['mgmt0', 'interface mgmt0'],
      ['mgmt0.0', 'interface mgmt0.0'],
    ],
    ruijie: [
      ['FastEthernet0/1', 'Fa0/1'],
      ['GigabitEthernet0/1', 'Gi0/1'],
      ['TenGigabitEthernet0/49', 'Te0/49'],
      ['TFGigabitEthernet0/1', 'TF0/1'],
      ['FortyGigabitEthernet0/1', 'Fo0/1'],
      ['HundredGigabitEthernet0/1', 'Hu0/1'],
      ['AggregatePort1', 'Ag1'],
      ['Mgmt0', 'mgmt0'],
    ],
  };
  // The port after this one: the last number one up ("GE0/0/1" → "GE0/0/2", "irb.10" → "irb.11"), a flag aside.
  const nextPort = (name: string) =>
    name.replace(/\([^)]*\)$/, '').replace(/(\d+)(\D*)$/, (_match, number: string, rest: string) => `${Number(number) + 1}${rest}`);
  const rows = Object.entries(vendors).flatMap(([vendor, types]) => types.map((forms) => [vendor, forms[0], forms] as const));

  it.each(rows)('%s %s: every form is this port, none the next', (vendor, _name, forms) => {
    for (const form of forms) {
      expect(isInterfaceName(form), form).toBe(true);
      expect(parseInterfaceName(form, vendor as InterfaceVendor)?.kind, form).toBe(parseInterfaceName(forms[0], vendor as InterfaceVendor)?.kind);
      for (const other of forms) {
        expect(sameInterface(form, other), `${form} = ${other}`).toBe(true);
        expect(sameInterface(form, nextPort(other)), `${form} ≠ ${nextPort(other)}`).toBe(false);
      }
    }
  });
});

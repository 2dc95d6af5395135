import { describe, expect, it } from 'vitest';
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
} from './interfaceNames';

describe('interface names', () => {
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
  ])('finds the interfaces in %j', (text, names) => {
    expect(findInterfaceNames(text)).toEqual(names);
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

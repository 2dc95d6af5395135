import { describe, expect, it } from 'vitest';
import { compareIpAddresses, isIpAddress, sortByIpAddress } from './ipAddress';

describe('address order', () => {
  it('orders IPv4 as numbers, then IPv6, then texts that are no address', () => {
    const list = ['fe80::2', 'db01', '10.0.0.10', '2001:db8::1', '10.0.0.2', '::ffff:10.0.0.1', '192.168.1.1', '10.0.0.1'];
    expect([...list].sort(compareIpAddresses)).toEqual([
      '10.0.0.1',
      '10.0.0.2',
      '10.0.0.10',
      '192.168.1.1',
      '::ffff:10.0.0.1',
      '2001:db8::1',
      'fe80::2',
      'db01',
    ]);
  });

  it('orders prefixes by network, then by length', () => {
    expect(['10.0.0.0/24', '10.0.0.0/16', '9.0.0.0/8', '10.0.10.0/24'].sort(compareIpAddresses)).toEqual([
      '9.0.0.0/8',
      '10.0.0.0/16',
      '10.0.0.0/24',
      '10.0.10.0/24',
    ]);
  });

  it('sorts records by one read of each address into the same order as the comparison', () => {
    const addresses = ['fe80::2', 'db01', '10.0.0.0/24', '10.0.0.10', null, '10.0.0.0/16', '2001:db8::1', '10.0.0.2', 'abc', '::ffff:10.0.0.1'];
    const records = addresses.map((address, index) => ({ index, address }));
    const sorted = sortByIpAddress(records, (record) => record.address).map((record) => record.address);
    expect(sorted).toEqual([...addresses].sort(compareIpAddresses));
  });

  it.each([
    ['10.10.0.11', true],
    [' 10.10.0.11 ', true],
    ['999.1.1.1', false],
    ['10.1.1', false],
    ['01.2.3.4a', false],
    ['10.0.0.01', false],
    ['2001:db8::1', true],
    ['1::2::3', false],
    ['router.example', false],
  ])('%s is an address: %s', (text, expected) => {
    expect(isIpAddress(text)).toBe(expected);
  });
});

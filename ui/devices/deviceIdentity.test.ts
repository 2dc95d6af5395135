import { describe, expect, it } from 'vitest';
import { importableRecords } from './deviceCsv';
import { addressProblem, identityIssues, managementAddressKey, nameProblem } from './deviceIdentity';
import type { NewDevice } from './deviceStore';

describe('the management address a device may be stored with', () => {
  it.each([
    ['10.0.0.1', null],
    ['2001:db8::1', null],
    ['::ffff:10.0.0.1', null],
    ['core-1.example.com', null],
    ['localhost', null],
    ['Core-SW', null],
    ['', 'missing'],
    ['   ', 'missing'],
    [' 10.0.0.1 ', 'untrimmed'],
    ['999.1.1.1', 'invalid'],
    ['10.0.0.01', 'invalid'],
    ['10.0.0', 'invalid'],
    ['10.0.0.0/24', 'invalid'],
    ['fe80::1%eth0', 'invalid'],
    ['2001:db8:::1', 'invalid'],
    ['bad_host', 'invalid'],
    ['-core.example', 'invalid'],
    ['core..example', 'invalid'],
    ['core.example.', 'invalid'],
    ['sw 1', 'invalid'],
    [`${'a'.repeat(64)}.example`, 'invalid'],
  ])('%j: %s', (ip, problem) => {
    expect(addressProblem(ip)).toBe(problem);
  });

  it('gives one key to the same address however it is written, host names in any case', () => {
    expect(managementAddressKey('::1')).toBe(managementAddressKey('0:0::1'));
    expect(managementAddressKey('Core.Example')).toBe(managementAddressKey('core.example'));
    expect(managementAddressKey('10.0.0.1')).not.toBe(managementAddressKey('10.0.0.10'));
  });
});

describe('a device name and address against the stored devices', () => {
  const stored = [
    { id: 'a', name: 'core-sw-1', ip: '10.0.0.1' },
    { id: 'b', name: 'srv', ip: 'Srv.Example' },
  ];
  it.each([
    ['a new device', { name: 'edge', ip: '10.0.0.9' }, undefined, []],
    ['a blank name', { name: '   ', ip: '10.0.0.9' }, undefined, [{ field: 'name', problem: 'missing' }]],
    [
      'a wrong address, and no name',
      { name: '', ip: '999.1.1.1' },
      undefined,
      [
        { field: 'name', problem: 'missing' },
        { field: 'ip', problem: 'invalid' },
      ],
    ],
    ['a taken address', { name: 'edge', ip: '10.0.0.1' }, undefined, [{ field: 'ip', problem: 'duplicate', holder: 'core-sw-1' }]],
    ['a taken host name in another case', { name: 'edge', ip: 'srv.example' }, undefined, [{ field: 'ip', problem: 'duplicate', holder: 'srv' }]],
    ['the edited device keeping its address', { name: 'core', ip: '10.0.0.1' }, 'a', []],
  ])('%s', (_, record, self, issues) => {
    expect(identityIssues(record, stored, self)).toEqual(issues);
  });

  it('refuses a padded name as given', () => {
    expect(nameProblem(' core ')).toBe('untrimmed');
    expect(nameProblem('core')).toBeNull();
  });
});

describe('the CSV import applies the same address rules', () => {
  const row = (ip: string): NewDevice => ({ name: ip, ip, model: 'S5720', metadata: { deviceGroup: 'core' } });
  it('keeps IP addresses and host names, names wrong and repeated ones by their line', () => {
    const check = importableRecords([row('10.0.0.1'), row('999.1.1.1'), row('router.example'), row('ROUTER.example'), row('bad_host')]);
    expect(check.kept.map((record) => record.ip)).toEqual(['10.0.0.1', 'router.example']);
    expect(check.invalidAddresses).toEqual([
      { line: 3, ip: '999.1.1.1' },
      { line: 6, ip: 'bad_host' },
    ]);
    expect(check.duplicates).toEqual([{ line: 5, ip: 'ROUTER.example', firstLine: 4 }]);
  });
});

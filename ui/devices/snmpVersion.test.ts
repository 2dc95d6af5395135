import { describe, expect, it } from 'vitest';
import table from './snmpVersion.cases.json';
import { snmpVersionName, storedSnmpVersion } from './snmpVersion';

describe('SNMP version spellings', () => {
  const accepted = Object.entries(table.accepted).flatMap(([name, spellings]) => spellings.map((spelling) => [spelling, name] as const));

  it.each(accepted)('reads %j as %s, as the core does', (spelling, name) => {
    expect(snmpVersionName(spelling)).toBe(name);
    expect(storedSnmpVersion(spelling)).toBe(name);
  });

  it.each(table.refused)('names no version for %j and passes it on unchanged for the core to refuse', (spelling) => {
    expect(snmpVersionName(spelling)).toBeUndefined();
    expect(storedSnmpVersion(spelling)).toBe(spelling);
  });

  it('takes settings without a version for the form default and never reads other values as one', () => {
    expect(storedSnmpVersion(undefined)).toBe('v2c');
    expect(storedSnmpVersion(null)).toBe('v2c');
    expect(snmpVersionName(3)).toBeUndefined();
    expect(storedSnmpVersion(3)).toBe('v3');
    expect(storedSnmpVersion({})).toBe('[object Object]');
  });
});

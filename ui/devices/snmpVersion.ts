// The SNMP version a device's settings name, read as the core reads it (src/device_credentials/snmp_names.cpp);
// snmpVersion.cases.json holds the spellings both must agree on. Imported inventories and users write "SNMPv2c",
// "2c", "V3" or " v3 " as readily as the form's "v2c" and "v3".

export type SnmpVersion = 'v2c' | 'v3';

/** The version a spelling names (any letter case, blanks around, an optional "snmp" and "v"), or undefined. */
export function snmpVersionName(spelling: unknown): SnmpVersion | undefined {
  if (typeof spelling !== 'string') return undefined;
  let rest = spelling.trim().replace(/[A-Z]/g, (letter) => letter.toLowerCase());
  if (rest.startsWith('snmp')) rest = rest.slice(4).replace(/^[ _-]/, '');
  if (rest.startsWith('v')) rest = rest.slice(1);
  if (rest === '2c' || rest === '2') return 'v2c';
  if (rest === '3') return 'v3';
  return undefined;
}

/**
 * The version of stored settings: the form's default (v2c) when none is stored. A spelling that names no version
 * is passed on as written, for the core to refuse in its own words; it is never taken for another version.
 */
export function storedSnmpVersion(version: unknown): string {
  if (version === undefined || version === null) return 'v2c';
  const text = String(version);
  return snmpVersionName(text) ?? text;
}

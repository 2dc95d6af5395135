// Addresses compare as numbers, so 10.0.0.2 comes before 10.0.0.10. IPv4 sorts before IPv6; anything that is
// not an address (a host name, a typo) sorts after both, by its text.

/** A dotted IPv4 address as its 32-bit number, or null; a group with a leading zero is refused (it reads as octal elsewhere). */
export function ipv4Number(text: string): number | null {
  const parts = text.split('.');
  if (parts.length !== 4) return null;
  let value = 0;
  for (const part of parts) {
    if (!/^(0|[1-9]\d{0,2})$/.test(part) || Number(part) > 255) return null;
    value = value * 256 + Number(part);
  }
  return value;
}

function ipv4Key(text: string): bigint | null {
  const value = ipv4Number(text);
  return value === null ? null : BigInt(value);
}

function ipv6Key(text: string): bigint | null {
  if (!text.includes(':') || !/^[0-9a-fA-F:.]+$/.test(text)) return null;
  const halves = text.split('::');
  if (halves.length > 2) return null;
  const groups = (half: string) => (half === '' ? [] : half.split(':'));
  const head = groups(halves[0]);
  const tail = halves.length === 2 ? groups(halves[1]) : [];
  // A trailing dotted quad fills the last two groups.
  const last = (halves.length === 2 ? tail : head).at(-1);
  const list = halves.length === 2 ? tail : head;
  if (last?.includes('.')) {
    const v4 = ipv4Key(last);
    if (v4 === null) return null;
    list.splice(-1, 1, (v4 >> 16n).toString(16), (v4 & 0xffffn).toString(16));
  }
  const missing = 8 - head.length - tail.length;
  if (halves.length === 2 ? missing < 1 : missing !== 0) return null;
  let key = 0n;
  for (const group of [...head, ...Array<string>(halves.length === 2 ? missing : 0).fill('0'), ...tail]) {
    if (!/^[0-9a-fA-F]{1,4}$/.test(group)) return null;
    key = key * 65536n + BigInt(`0x${group}`);
  }
  return key;
}

/** An address text exactly (no length, no zone index) as its number and family, or null when it is none. */
export function ipAddressNumber(text: string): { family: 4 | 6; key: bigint } | null {
  const v4 = ipv4Key(text);
  if (v4 !== null) return { family: 4, key: v4 };
  const v6 = ipv6Key(text);
  return v6 === null ? null : { family: 6, key: v6 };
}

/** The address as a number and its family, or null when the text is no IP address (a prefix length is ignored). */
export function ipAddressKey(value: unknown): { family: 4 | 6; key: bigint } | null {
  if (typeof value !== 'string') return null;
  return ipAddressNumber(value.trim().split('/')[0].split('%')[0]);
}

export const isIpAddress = (value: unknown): boolean => ipAddressKey(value) !== null;

/** Orders addresses (or prefixes, then by length) as addresses; texts that are none come last. */
export function compareIpAddresses(a: unknown, b: unknown): number {
  const x = ipAddressKey(a);
  const y = ipAddressKey(b);
  if (x && y) {
    if (x.family !== y.family) return x.family - y.family;
    if (x.key !== y.key) return x.key < y.key ? -1 : 1;
    return prefixLength(a) - prefixLength(b);
  }
  if (x) return -1;
  if (y) return 1;
  const s = String(a ?? '');
  const t = String(b ?? '');
  return s < t ? -1 : s > t ? 1 : 0;
}

/**
 * `records` in the order of compareIpAddresses over `addressOf`, each address read once (a comparison that parses
 * both sides costs a list of 50,000 about 800,000 parses).
 */
export function sortByIpAddress<T>(records: readonly T[], addressOf: (record: T) => unknown): T[] {
  const keyed = records.map((record) => {
    const address = addressOf(record);
    return { record, address, key: ipAddressKey(address), length: prefixLength(address), text: String(address ?? '') };
  });
  keyed.sort((a, b) => {
    const x = a.key;
    const y = b.key;
    if (x && y) {
      if (x.family !== y.family) return x.family - y.family;
      if (x.key !== y.key) return x.key < y.key ? -1 : 1;
      return a.length - b.length;
    }
    if (x) return -1;
    if (y) return 1;
    return a.text < b.text ? -1 : a.text > b.text ? 1 : 0;
  });
  return keyed.map((entry) => entry.record);
}

function prefixLength(value: unknown): number {
  const match = /\/(\d+)\s*$/.exec(String(value ?? ''));
  return match ? Number(match[1]) : -1;
}

/** Of the IPAM records of one address, the one that speaks for it: the global table's, or the only one there is;
 * never one picked among several VPN instances' records, which are different hosts. */
export function recordForAddress<T extends { vrf?: unknown }>(matches: readonly T[]): T | undefined {
  return matches.find((record) => !record.vrf) ?? (matches.length === 1 ? matches[0] : undefined);
}

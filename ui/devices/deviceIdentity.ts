import { ipAddressKey } from '../shell/ipAddress';

// What a device's name and management address must be before a record is stored, whether typed into the form or
// read from a CSV row: the same rules as the core's device list gate, so a refusal there never surprises the page.

/** Why a name or an address cannot be stored. */
export type IdentityProblem = 'missing' | 'untrimmed' | 'invalid' | 'duplicate';

export interface IdentityIssue {
  field: 'name' | 'ip';
  problem: IdentityProblem;
  /** For a duplicate: the name of the device (or the CSV line) that already holds the address. */
  holder?: string;
}

// A host name of letters, digits and hyphens in dot-separated labels (no label starting or ending with a hyphen,
// 63 characters at most each, 253 in all), whose last label is not all digits: "999.1.1.1" is a mistyped IPv4
// address, not a name.
const hostLabel = /^[a-z0-9](?:[a-z0-9-]{0,61}[a-z0-9])?$/i;

export function isHostName(text: string): boolean {
  if (text.length === 0 || text.length > 253) return false;
  const labels = text.split('.');
  return labels.every((label) => hostLabel.test(label)) && !/^\d+$/.test(labels[labels.length - 1]);
}

/** A literal IPv4 or IPv6 address, without prefix length or zone. */
export function isAddressLiteral(text: string): boolean {
  return !/[/%\s]/.test(text) && ipAddressKey(text) !== null;
}

/**
 * The key two addresses share when they name the same device: an IP address by its value (so "::1" and
 * "0:0::1" are one), a host name case-insensitively; null for a text that is neither.
 */
export function managementAddressKey(text: string): string | null {
  if (isAddressLiteral(text)) {
    const key = ipAddressKey(text)!;
    return `ip${key.family}:${key.key}`;
  }
  return isHostName(text) ? `host:${text.toLowerCase()}` : null;
}

/** What is wrong with a management address as given, or null when it can be stored. */
export function addressProblem(ip: string): Exclude<IdentityProblem, 'duplicate'> | null {
  if (!ip.trim()) return 'missing';
  if (ip !== ip.trim()) return 'untrimmed';
  return managementAddressKey(ip) === null ? 'invalid' : null;
}

/** What is wrong with a device name as given, or null when it can be stored. */
export function nameProblem(name: string): Exclude<IdentityProblem, 'duplicate' | 'invalid'> | null {
  if (!name.trim()) return 'missing';
  return name !== name.trim() ? 'untrimmed' : null;
}

export interface StoredIdentity {
  id?: string;
  name?: string;
  ip?: string;
}

/**
 * The issues of a device's name and address against the stored devices (`self` is the device being edited, which
 * may keep its own address). Give the values trimmed, as they are to be stored.
 */
export function identityIssues(record: { name: string; ip: string }, stored: readonly StoredIdentity[], self?: string): IdentityIssue[] {
  const issues: IdentityIssue[] = [];
  const name = nameProblem(record.name);
  if (name) issues.push({ field: 'name', problem: name });
  const address = addressProblem(record.ip);
  if (address) {
    issues.push({ field: 'ip', problem: address });
    return issues;
  }
  const key = managementAddressKey(record.ip);
  const holder = stored.find((device) => device.id !== self && typeof device.ip === 'string' && managementAddressKey(device.ip.trim()) === key);
  if (holder) issues.push({ field: 'ip', problem: 'duplicate', holder: String(holder.name || holder.ip) });
  return issues;
}

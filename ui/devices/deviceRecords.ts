import type { DeviceListChange } from '../shell/commands/deviceStore';
import { decryptLayers, encryptSecret, encryptedPrefix } from '../shell/secrets';
import type { StoreBackend } from '../shell/settings/recordStore';
import { isMisfiledJuniperDevice } from './vendors';

// Device records: what they hold, the page's form of a stored one (the record itself, its secrets decrypted where they
// are used) and the file's form of a changed one (new secrets encrypted, vault references kept).

export const deviceStoreFile = 'devices.json';
export const devicesLocalKey = 'devices';
export const juniperMarker = 'juniper-v1';
export const configVersionCap = 50;
export const healthHistoryCap = 20;
export const collectionHistoryCap = 20;

export interface CredentialReference {
  credentialStatus: 'ready' | 'needs_reentry';
  credentialRef?: unknown;
  [member: string]: unknown;
}

export interface SshConfig {
  host?: string;
  port?: number;
  username?: string;
  authMethod?: 'password' | 'private_key';
  password?: string;
  privateKey?: string;
  enablePassword?: string;
  timeout?: number;
  [member: string]: unknown;
}

export interface TelnetConfig {
  host?: string;
  port?: number;
  username?: string;
  password?: string;
  timeout?: number;
  [member: string]: unknown;
}

export interface SnmpConfig {
  /** v2c or v3 as the form writes them; imported records may spell them otherwise (see snmpVersion.ts). */
  version?: string;
  host?: string;
  port?: number;
  timeout?: number;
  retries?: number;
  community?: string;
  username?: string;
  securityLevel?: 'noAuthNoPriv' | 'authNoPriv' | 'authPriv';
  authProtocol?: string;
  authPassword?: string;
  privProtocol?: string;
  privPassword?: string;
  [member: string]: unknown;
}

export interface DeviceMetadata {
  deviceGroup?: string;
  site?: string;
  originalVendor?: string;
  linkRelations?: Array<{ source?: string; [member: string]: unknown }>;
  initialComments?: string;
  [member: string]: unknown;
}

export interface DeviceAlert {
  id: string;
  timestamp: string;
  severity?: 'critical' | 'warning' | 'info';
  title?: string;
  description?: string;
  resolved?: boolean;
  source?: string;
  [member: string]: unknown;
}

export interface ConfigVersion {
  id?: string;
  version?: string;
  timestamp?: string;
  config?: string;
  description?: string;
  source?: string;
  author?: string;
  [member: string]: unknown;
}

/** Every member of a device record except its id, all optional. */
export interface DeviceFields {
  id?: string;
  name?: string;
  ip?: string;
  vendor?: string;
  model?: string;
  assetKind?: string;
  osType?: string;
  deviceType?: string;
  serialNumber?: string;
  rackPosition?: string;
  status?: string;
  lastSeen?: string;
  tags?: string[];
  notes?: string;
  webAccess?: { enabled?: boolean; protocol?: 'https' | 'http'; port?: number; path?: string };
  metadata?: DeviceMetadata;
  sshConfig?: SshConfig;
  telnetConfig?: TelnetConfig;
  snmpConfig?: SnmpConfig;
  alerts?: DeviceAlert[];
  configVersions?: ConfigVersion[];
  healthScore?: number;
  healthReport?: { score?: number; issues?: unknown[]; timestamp?: string; executionKey?: string; [m: string]: unknown };
  healthHistory?: Array<{ timestamp?: string; executionKey?: string; [m: string]: unknown }>;
  collectionHistory?: Array<{ id?: string; success?: boolean; [m: string]: unknown }>;
  createdAt?: string;
  updatedAt?: string;
  [member: string]: unknown;
}

export interface DeviceRecord extends DeviceFields {
  id: string;
}

export type NewDevice = DeviceFields;

export interface DeviceData {
  devices: DeviceRecord[];
  lastSync?: string;
  migrationVersions?: Record<string, unknown>;
  [member: string]: unknown;
}

export const secretMembers = {
  sshConfig: ['password', 'privateKey', 'enablePassword'],
  telnetConfig: ['password'],
  snmpConfig: ['community', 'authPassword', 'privPassword'],
} as const;
type ConnectionKey = keyof typeof secretMembers;
export const connectionKeys = Object.keys(secretMembers) as ConnectionKey[];

export type Bag = Record<string, unknown>;

export function isObject(value: unknown): value is Bag {
  return typeof value === 'object' && value !== null && !Array.isArray(value);
}

export function isCredentialReference(value: unknown): value is CredentialReference {
  if (!isObject(value)) return false;
  return value.credentialStatus === 'needs_reentry' || (value.credentialStatus === 'ready' && 'credentialRef' in value);
}

// References taken out of a connection by a decryption (the copy it answers holds no reference), kept beside that
// copy: a save of it writes them back for members that hold no new secret.
const setAside = new WeakMap<object, Record<string, CredentialReference>>();

const isEncrypted = (value: unknown): value is string => typeof value === 'string' && value.startsWith(encryptedPrefix);

/** The references a connection holds in its members or had set aside. */
function referencesOf(connection: Bag, members: readonly string[]): Record<string, CredentialReference> | undefined {
  const carried = setAside.get(connection);
  // Most connections hold no reference: none is made for them.
  let references: Record<string, CredentialReference> | undefined = carried && { ...carried };
  for (const member of members) {
    const value = Object.hasOwn(connection, member) ? connection[member] : undefined;
    if (isCredentialReference(value)) (references ??= {})[member] = value;
  }
  return references && Object.keys(references).length > 0 ? references : undefined;
}

// A stored record keeps its secrets as the file holds them (encrypted, or a vault reference) until something uses
// one: each use takes a decrypted copy of the connection. The cipher costs a fraction of a millisecond per secret,
// and a large inventory is read, filtered and shown without any of them.
function decryptConnection<T extends Bag>(connection: T, members: readonly string[]): T {
  const copy: Bag = { ...connection };
  for (const member of members) {
    if (!Object.hasOwn(connection, member)) continue;
    const plain = decryptLayers(connection[member]);
    if (plain === undefined) delete copy[member];
    else copy[member] = plain;
  }
  const references = referencesOf(connection, members);
  if (references) setAside.set(copy, references);
  return copy as T;
}

export const decryptSshConfig = (config: SshConfig) => decryptConnection(config, secretMembers.sshConfig);
export const decryptTelnetConfig = (config: TelnetConfig) => decryptConnection(config, secretMembers.telnetConfig);
export const decryptSnmpConfig = (config: SnmpConfig) => decryptConnection(config, secretMembers.snmpConfig);

/** The record with every connection's secrets in the clear (references left out), for what carries them elsewhere. */
export function withPlainSecrets(record: DeviceRecord): DeviceRecord {
  const out: DeviceRecord = { ...record };
  for (const key of connectionKeys) {
    if (isObject(out[key])) (out as Bag)[key] = decryptConnection(out[key] as Bag, secretMembers[key]);
  }
  return out;
}

/** Whether the reading rules change a stored record: a misfiled Juniper vendor, the group only in the older site member. */
export function isReformedByReading(record: DeviceRecord): boolean {
  const metadata = record.metadata;
  return isMisfiledJuniperDevice(record) || (isObject(metadata) && metadata.deviceGroup === undefined && metadata.site !== undefined);
}

/** A record as pages see it: the Juniper fix and the device group applied; the record itself when neither applies. */
export function normalizeDeviceRecord(record: DeviceRecord): DeviceRecord {
  if (!isReformedByReading(record)) return record;
  const out: DeviceRecord = { ...record };
  if (isMisfiledJuniperDevice(out)) out.vendor = 'Juniper';
  if (isObject(out.metadata) && out.metadata.deviceGroup === undefined && out.metadata.site !== undefined) {
    out.metadata = { ...out.metadata, deviceGroup: out.metadata.site };
  }
  return out;
}

function secretText(value: unknown): string {
  if (typeof value === 'string') return value;
  if (typeof value === 'number' && Number.isFinite(value)) return String(value);
  return '';
}

/** A record as the file holds it: new secrets encrypted, references kept or restored. */
export function prepareDeviceRecordForSave(record: DeviceRecord): DeviceRecord {
  const out: DeviceRecord = { ...record };
  for (const key of connectionKeys) {
    const connection = out[key];
    if (!isObject(connection)) continue;
    const copy: Bag = { ...connection };
    const references = setAside.get(connection);
    for (const member of secretMembers[key]) {
      const value = connection[member];
      const text = secretText(value);
      // Text still encrypted (never used, or a passphrase that did not open it) is written as it was read.
      if (isEncrypted(text)) copy[member] = text;
      else if (text) copy[member] = encryptSecret(text);
      else if (isCredentialReference(value)) copy[member] = value;
      else if (references?.[member]) copy[member] = references[member];
      else delete copy[member];
    }
    (out as Bag)[key] = copy;
  }
  return out;
}

/** A connection object that replaces another keeps the references set aside for the old one. */
function carryReferences(previous: unknown, next: unknown, members: readonly string[]): unknown {
  if (!isObject(next)) return next;
  const old = isObject(previous) ? referencesOf(previous, members) : undefined;
  if (!old) return next;
  const copy = { ...next };
  setAside.set(copy, { ...old, ...setAside.get(next) });
  return copy;
}

export function layOver(current: DeviceRecord, changes: Partial<DeviceRecord>): DeviceRecord {
  const next: DeviceRecord = { ...current, ...changes, id: current.id };
  for (const key of connectionKeys) {
    if (key in changes) (next as Bag)[key] = carryReferences(current[key], changes[key], secretMembers[key]);
  }
  return next;
}

export function randomPart(): string {
  return Math.random().toString(36).slice(2, 11);
}

export function newDeviceId(ms: number = Date.now()): string {
  return `device-${ms}-${randomPart()}`;
}

export interface DeviceStoreDeps {
  backend: StoreBackend;
  /** The core's gated write of the list (desktop shell only); false when a patch found another list. */
  writeDevices: (change: DeviceListChange) => Promise<boolean>;
  /** Entries of the pages' own batch work (`recordDeviceAudit`); the store's changes are audited by `writeDevices`. */
  recordAudit: (action: string, target: string, detail: unknown) => Promise<void>;
  now?: () => Date;
}

export interface DataSourceConfig {
  /** `verifyTls` absent: certificates are checked. */
  netbox?: { url: string; token: string; enabled: boolean; verifyTls?: boolean };
}

/**
 * Version names carry the minute of the capture; a second capture in the same minute gets "_2", "_3", … so no two
 * versions of a device (and no two rollback files named after them) share a name.
 */
export function uniqueVersionName(name: string | undefined, versions: ReadonlyArray<{ version?: string }>): string | undefined {
  if (!name) return name;
  const taken = new Set(versions.map((v) => v.version));
  if (!taken.has(name)) return name;
  let n = 2;
  while (taken.has(`${name}_${n}`)) n += 1;
  return `${name}_${n}`;
}

export type DevicePermission = NonNullable<DeviceListChange['permission']>;
/** The audit entry of a change: its action and detail (target "devices"). */
export type AuditEntry = readonly [action: string, detail: Bag];
/** What a change needs before the core writes it, and the entry it records once written. */
export interface WriteGate {
  permission: DevicePermission | null;
  audit?: AuditEntry;
}
/** What a change function answers: whether it changed the list, its result, and the change's audit entry. */
export interface ChangeOutcome<T> {
  changed: boolean;
  result: T;
  audit?: AuditEntry;
}

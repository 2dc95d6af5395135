import { parseBoundedJson } from '../shell/boundedJson';
import type { DeviceListChange } from '../shell/commands/deviceStore';
import { decryptLayers, decryptSecret, encryptSecret, encryptedPrefix } from '../shell/secrets';
import type { StoreBackend, StoreFile } from '../shell/settings/recordStore';
import { DeviceListEdit, type HeldLists, type RecordForms } from './deviceListEdit';
import { isMisfiledJuniperDevice } from './vendors';

// The device inventory in the store file "devices.json" (web storage "devices" outside the desktop shell).
// The list is read once and then held here; every change is applied to it on one write chain and written once,
// through the core's gated change, which checks the permission and records the change's audit entry in that call.
// A secret is decrypted when something first reads it, not when the list is read, and encrypted again only when
// its record changed; vault references are carried through.

export const deviceStoreFile = 'devices.json';
export const devicesLocalKey = 'devices';
export const juniperMarker = 'juniper-v1';
export const configVersionCap = 50;
export const healthHistoryCap = 20;
export const collectionHistoryCap = 20;
/** Changes of at most this share of the list are sent as the changed records; larger ones as the whole list. */
const patchShare = 0.25;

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
  version?: 'v2c' | 'v3';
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
const connectionKeys = Object.keys(secretMembers) as ConnectionKey[];

type Bag = Record<string, unknown>;

function isObject(value: unknown): value is Bag {
  return typeof value === 'object' && value !== null && !Array.isArray(value);
}

export function isCredentialReference(value: unknown): value is CredentialReference {
  if (!isObject(value)) return false;
  return value.credentialStatus === 'needs_reentry' || (value.credentialStatus === 'ready' && 'credentialRef' in value);
}

// References read from the file, kept beside the in-memory connection object they came with; pages never
// see them, and the next save writes them back for members that hold no new secret.
const setAside = new WeakMap<object, Record<string, CredentialReference>>();

// An encrypted member of a record read from the file is decrypted when something first reads it (a connection,
// the edit form, an export, a save of the changed record), then holds its plain text: the cipher costs a fraction
// of a millisecond per secret, so decrypting every secret as the list is read kept a large inventory waiting seconds.
function decryptWhenRead(target: Bag, member: string, encrypted: string): void {
  const settle = (value: unknown) => Object.defineProperty(target, member, { value, writable: true, enumerable: true, configurable: true });
  Object.defineProperty(target, member, {
    enumerable: true,
    configurable: true,
    get: () => {
      const plain = decryptLayers(encrypted);
      // A secret that did not open (the session's passphrase not in place yet) is tried again at the next read.
      if (!plain?.startsWith(encryptedPrefix)) settle(plain);
      return plain;
    },
    set: settle,
  });
}

function decryptConnection<T extends Bag>(connection: T, members: readonly string[], whenRead = false): T {
  const copy: Bag = { ...connection };
  const references: Record<string, CredentialReference> = { ...setAside.get(connection) };
  for (const member of members) {
    if (!(member in connection)) continue;
    const value = connection[member];
    if (isCredentialReference(value)) references[member] = value;
    if (whenRead && typeof value === 'string' && value.startsWith(encryptedPrefix)) {
      decryptWhenRead(copy, member, value);
      continue;
    }
    const plain = decryptLayers(value);
    if (plain === undefined) delete copy[member];
    else copy[member] = plain;
  }
  if (Object.keys(references).length > 0) setAside.set(copy, references);
  return copy as T;
}

export const decryptSshConfig = (config: SshConfig) => decryptConnection(config, secretMembers.sshConfig);
export const decryptTelnetConfig = (config: TelnetConfig) => decryptConnection(config, secretMembers.telnetConfig);
export const decryptSnmpConfig = (config: SnmpConfig) => decryptConnection(config, secretMembers.snmpConfig);

/** A record as pages see it: Juniper fix, device group, secrets plain once read (references set aside). */
export function normalizeDeviceRecord(record: DeviceRecord): DeviceRecord {
  const out: DeviceRecord = { ...record };
  if (isMisfiledJuniperDevice(out)) out.vendor = 'Juniper';
  if (isObject(out.metadata)) {
    const metadata = { ...out.metadata };
    if (metadata.deviceGroup === undefined && metadata.site !== undefined) metadata.deviceGroup = metadata.site;
    out.metadata = metadata;
  }
  for (const key of connectionKeys) {
    if (isObject(out[key])) (out as Bag)[key] = decryptConnection(out[key] as Bag, secretMembers[key], true);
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
      if (text) copy[member] = encryptSecret(text);
      else if (isCredentialReference(value)) copy[member] = value;
      else if (references?.[member]) copy[member] = references[member];
      else delete copy[member];
    }
    (out as Bag)[key] = copy;
  }
  return out;
}

/** A connection object that replaces another keeps the references set aside for the old one. */
function carryReferences(previous: unknown, next: unknown): unknown {
  if (!isObject(next)) return next;
  const old = isObject(previous) ? setAside.get(previous) : undefined;
  if (!old) return next;
  const copy = { ...next };
  setAside.set(copy, { ...old, ...setAside.get(next) });
  return copy;
}

function layOver(current: DeviceRecord, changes: Partial<DeviceRecord>): DeviceRecord {
  const next: DeviceRecord = { ...current, ...changes, id: current.id };
  for (const key of connectionKeys) {
    if (key in changes) (next as Bag)[key] = carryReferences(current[key], changes[key]);
  }
  return next;
}

function randomPart(): string {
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

type DevicePermission = NonNullable<DeviceListChange['permission']>;
/** The audit entry of a change: its action and detail (target "devices"). */
type AuditEntry = readonly [action: string, detail: Bag];
/** What a change needs before the core writes it, and the entry it records once written. */
interface WriteGate {
  permission: DevicePermission | null;
  audit?: AuditEntry;
}
/** What a change function answers: whether it changed the list, its result, and the change's audit entry. */
interface ChangeOutcome<T> {
  changed: boolean;
  result: T;
  audit?: AuditEntry;
}

export function createDeviceStore(deps: DeviceStoreDeps) {
  const now = () => (deps.now ? deps.now() : new Date());
  const isoNow = () => now().toISOString();
  let chain: Promise<unknown> = Promise.resolve();
  let fileHandle: Promise<StoreFile> | null = null;
  let suppressed = 0;

  function enqueueDeviceWrite<T>(work: () => Promise<T>): Promise<T> {
    const result = chain.then(work, work);
    chain = result.catch(() => undefined);
    return result;
  }

  /** The store file, opened once for the life of the page; null outside the desktop shell. */
  function storeFile(): Promise<StoreFile> | null {
    if (fileHandle) return fileHandle;
    const opening = deps.backend.openFile(deviceStoreFile);
    if (!opening) return null;
    fileHandle = opening.catch((error) => {
      fileHandle = null;
      throw error;
    });
    return fileHandle;
  }

  function asDeviceData(value: unknown): DeviceData {
    const data: DeviceData = isObject(value) ? ({ ...value } as DeviceData) : { devices: [] };
    data.devices = Array.isArray(data.devices) ? data.devices.filter((d): d is DeviceRecord => isObject(d)) : [];
    return data;
  }

  function migrateJuniperVendor(data: DeviceData): boolean {
    const versions = isObject(data.migrationVersions) ? data.migrationVersions : {};
    if (versions.juniperVendor === juniperMarker) return false;
    const stamp = isoNow();
    data.devices = data.devices.map((device) => (isMisfiledJuniperDevice(device) ? { ...device, vendor: 'Juniper', updatedAt: stamp } : device));
    data.migrationVersions = { ...versions, juniperVendor: juniperMarker };
    return true;
  }

  // `operations` (on `/devices`) are a change of a few records of the list the file holds, sent as those records
  // alone: the write answers false, writing nothing, when the file holds another list (a backup was restored behind
  // the page). Without them the whole list is written.
  async function writeDeviceData(data: DeviceData, operations: unknown[] | null, gate: WriteGate): Promise<boolean> {
    if (!storeFile()) {
      const local = deps.backend.local();
      if (!local) throw new Error('Device storage requires the desktop shell or web storage');
      local.setItem(devicesLocalKey, JSON.stringify(data));
      return true;
    }
    const audit = gate.audit && suppressed === 0 ? { action: gate.audit[0], detail: gate.audit[1] } : null;
    if (operations) return deps.writeDevices({ operations, permission: gate.permission, audit });
    return deps.writeDevices({ value: data, permission: gate.permission, audit });
  }

  // The page form of each stored record, made once; and the stored record each page form came from, so a record no
  // change replaced is written back as it was read, without encrypting it again. A record the reading rules
  // changed (a misfiled Juniper vendor, the group taken from the older site member) is written in its new form.
  const pageFormOf = new WeakMap<DeviceRecord, DeviceRecord>();
  const heldFormOf = new WeakMap<DeviceRecord, DeviceRecord>();

  function pageForm(stored: DeviceRecord): DeviceRecord {
    let record = pageFormOf.get(stored);
    if (!record) {
      record = normalizeDeviceRecord(stored);
      pageFormOf.set(stored, record);
      const metadata = isObject(stored.metadata) ? stored.metadata : {};
      const regrouped = metadata.deviceGroup === undefined && metadata.site !== undefined;
      if (!isMisfiledJuniperDevice(stored) && !regrouped) heldFormOf.set(record, stored);
    }
    return record;
  }

  const forms: RecordForms<DeviceRecord> = {
    pageForm,
    // A changed record is held as the file will hold it, members without a value left out, so it reads back the
    // same from memory as from the file.
    fileForm: (record) => heldFormOf.get(record) ?? JSON.parse(JSON.stringify(prepareDeviceRecordForSave(record))),
    isReformed: (page) => !heldFormOf.has(page),
  };

  function holdList(files: DeviceRecord[]): HeldLists<DeviceRecord> {
    const pages = files.map(pageForm);
    return { files, pages, reformed: new Set(pages.filter(forms.isReformed)) };
  }

  // The list as the file holds it, once read, with the page's form of it; null until then, and after a failed write
  // (the file is read again).
  let held: { data: DeviceData; lists: HeldLists<DeviceRecord> } | null = null;

  async function readDeviceData(): Promise<{ data: DeviceData; lists: HeldLists<DeviceRecord> }> {
    if (held) return held;
    const opening = storeFile();
    let data: DeviceData;
    if (!opening) {
      const text = deps.backend.local()?.getItem(devicesLocalKey);
      data = text ? asDeviceData(parseBoundedJson(text)) : { devices: [] };
    } else {
      const file = await opening;
      data = asDeviceData(await file.get('devices'));
    }
    if (migrateJuniperVendor(data)) await writeDeviceData(data, null, { permission: null });
    held = { data, lists: holdList(data.devices) };
    return held;
  }

  // Writes the list once, by `operations` when given, else whole; false when the file held another list. A failed or
  // missed write leaves nothing held, so the next change starts from the file.
  async function commit(data: DeviceData, lists: HeldLists<DeviceRecord>, gate: WriteGate, operations: unknown[] | null): Promise<boolean> {
    try {
      const written = await writeDeviceData(data, operations, gate);
      held = written ? { data, lists } : null;
      return written;
    } catch (error) {
      held = null;
      throw error;
    }
  }

  // The core checks `permission` as it writes; a change that changes nothing is neither written nor checked. A few
  // records changed are sent as a patch whose first operation checks that the file still holds the `lastSync` the
  // page wrote last, so it never lands on a list that changed behind the page; such a list is read again and the
  // change made on it, so what a restore brought back is kept.
  function mutateDevices<T>(permission: DevicePermission | null, change: (edit: DeviceListEdit<DeviceRecord>) => ChangeOutcome<T>): Promise<T> {
    return enqueueDeviceWrite(async () => {
      for (let attempt = 0; ; attempt += 1) {
        const { data, lists } = await readDeviceData();
        const edit = new DeviceListEdit(lists);
        const { changed, result, audit } = change(edit);
        if (!changed) return result;
        const after = edit.result(patchShare, forms);
        const next = { ...data, devices: after.lists.files, lastSync: isoNow() };
        const operations =
          attempt === 0 && after.operations && typeof data.lastSync === 'string'
            ? [{ op: 'test', path: '/lastSync', value: data.lastSync }, ...after.operations, { op: 'replace', path: '/lastSync', value: next.lastSync }]
            : null;
        if (await commit(next, after.lists, { permission, audit }, operations)) return result;
      }
    });
  }

  async function recordDeviceAudit(action: string, target: string, detail: unknown): Promise<void> {
    if (suppressed > 0) return;
    await deps.recordAudit(action, target, detail);
  }

  async function withDeviceAuditSuppressed<T>(work: () => T | Promise<T>): Promise<T> {
    suppressed += 1;
    try {
      return await work();
    } finally {
      suppressed = Math.max(0, suppressed - 1);
    }
  }

  async function loadDevices(): Promise<DeviceRecord[]> {
    try {
      const { lists } = await enqueueDeviceWrite(readDeviceData);
      return lists.pages.map((record) => ({ ...record }));
    } catch (error) {
      console.error('加载设备列表失败:', error);
      return [];
    }
  }

  async function getDevice(id: string): Promise<DeviceRecord | null> {
    return (await loadDevices()).find((device) => device.id === id) ?? null;
  }

  async function getHealthHistory(id: string) {
    const device = await getDevice(id);
    if (!device) return [];
    const history =
      Array.isArray(device.healthHistory) && device.healthHistory.length > 0 ? [...device.healthHistory] : device.healthReport ? [device.healthReport] : [];
    const time = (entry: { timestamp?: string }) => Date.parse(entry.timestamp ?? '') || 0;
    return history.sort((a, b) => time(b) - time(a));
  }

  async function getCollectionHistory(id: string) {
    const device = await getDevice(id);
    return Array.isArray(device?.collectionHistory) ? device.collectionHistory : [];
  }

  async function getConfigVersion(deviceId: string, versionId: string): Promise<ConfigVersion | null> {
    const device = await getDevice(deviceId);
    return device?.configVersions?.find((version) => version.id === versionId) ?? null;
  }

  async function exportDevices() {
    return { devices: await loadDevices(), lastSync: isoNow() };
  }

  async function createDevice(record: NewDevice): Promise<DeviceRecord> {
    const stamp = now();
    const created = await mutateDevices('device.write', (edit) => {
      const device: DeviceRecord = {
        ...record,
        id: newDeviceId(stamp.getTime()),
        alerts: [],
        configVersions: [],
        createdAt: stamp.toISOString(),
        updatedAt: stamp.toISOString(),
      };
      edit.add(device);
      return { changed: true, result: device, audit: ['device.created', { device_id: device.id, name: device.name, ip: device.ip }] };
    });
    return normalizeDeviceRecord(created);
  }

  async function updateDevice(id: string, changes: Partial<DeviceRecord>): Promise<DeviceRecord | null> {
    return mutateDevices('device.write', (edit) => {
      const index = edit.devices.findIndex((device) => device.id === id);
      if (index < 0) return { changed: false, result: null };
      const before = edit.devices[index];
      const fields = Object.keys(changes).filter((key) => JSON.stringify(before[key]) !== JSON.stringify(changes[key as keyof DeviceRecord]));
      const device = { ...layOver(before, changes), updatedAt: isoNow() };
      edit.replace(index, device);
      return { changed: true, result: device, audit: ['device.updated', { device_id: id, name: device.name, ip: device.ip, fields }] };
    });
  }

  /** Lays each change over its device in one write and one audit entry; a device gone meanwhile is skipped. */
  async function updateDevices(changes: ReadonlyArray<readonly [string, Partial<DeviceRecord>]>): Promise<number> {
    if (changes.length === 0) return 0;
    const updated = await mutateDevices('device.write', (edit) => {
      const places = new Map(edit.devices.map((device, index) => [device.id, index]));
      const ids: string[] = [];
      for (const [id, change] of changes) {
        const index = places.get(id);
        if (index === undefined) continue;
        edit.replace(index, { ...layOver(edit.devices[index], change), updatedAt: isoNow() });
        ids.push(id);
      }
      const fields = [...new Set(changes.flatMap(([, change]) => Object.keys(change)))];
      return { changed: ids.length > 0, result: ids, audit: ['device.updated', { device_ids: ids, fields }] };
    });
    return updated.length;
  }

  /**
   * Changes a device's metadata from what is stored at the moment the change runs, in its turn on the write
   * chain, so a key or relation written meanwhile by another writer is kept. Audited like `updateDevice`.
   */
  async function updateDeviceMetadata(id: string, change: (metadata: DeviceMetadata, device: DeviceRecord) => DeviceMetadata): Promise<DeviceRecord | null> {
    return mutateDevices('device.write', (edit) => {
      const index = edit.devices.findIndex((item) => item.id === id);
      if (index < 0) return { changed: false, result: null };
      const before = edit.devices[index];
      const metadata = change(isObject(before.metadata) ? { ...before.metadata } : {}, before);
      const device = { ...before, metadata, updatedAt: isoNow() };
      edit.replace(index, device);
      return { changed: true, result: device, audit: ['device.updated', { device_id: id, name: device.name, ip: device.ip, fields: ['metadata'] }] };
    });
  }

  async function deleteDevice(id: string): Promise<boolean> {
    return mutateDevices('device.delete', (edit) => {
      const index = edit.devices.findIndex((device) => device.id === id);
      if (index < 0) return { changed: false, result: false };
      edit.remove(index);
      return { changed: true, result: true, audit: ['device.deleted', { device_id: id }] };
    });
  }

  async function deleteDevices(ids: string[]): Promise<{ deleted: number; missing: number }> {
    if (ids.length === 0) return { deleted: 0, missing: 0 };
    const wanted = new Set(ids);
    return mutateDevices('device.delete', (edit) => {
      const deleted = edit.removeWhere((device) => wanted.has(device.id));
      const counts = { deleted, missing: wanted.size - deleted };
      return { changed: deleted > 0, result: counts, audit: ['device.batch_deleted', { ...counts }] };
    });
  }

  /** Replaces the whole list; `synced`: the list the enterprise master published, applied as this installation's act. */
  async function saveAllDevices(devices: DeviceRecord[], options: { synced?: boolean } = {}): Promise<void> {
    const gate: WriteGate = options.synced
      ? { permission: 'enterprise.sync', audit: ['device.sync_from_master', { count: devices.length }] }
      : { permission: 'device.write', audit: ['device.save_all', { count: devices.length }] };
    try {
      await enqueueDeviceWrite(async () => {
        const { data } = await readDeviceData();
        const files = devices.map(forms.fileForm);
        await commit({ ...data, devices: files, lastSync: isoNow() }, holdList(files), gate, null);
      });
    } catch (error) {
      console.error('保存设备列表失败:', error);
      throw error;
    }
  }

  /** Changes one device; `audit` makes the change's entry from its result. */
  function changeOne<T>(
    id: string,
    missing: T,
    permission: DevicePermission | null,
    change: (device: DeviceRecord) => { device: DeviceRecord; result: T; audit?: AuditEntry },
  ) {
    return mutateDevices(permission, (edit) => {
      const index = edit.devices.findIndex((device) => device.id === id);
      if (index < 0) return { changed: false, result: missing };
      const { device, result, audit } = change(edit.devices[index]);
      edit.replace(index, { ...device, updatedAt: isoNow() });
      return { changed: true, result, audit };
    });
  }

  async function saveHealthReport(id: string, report: NonNullable<DeviceRecord['healthReport']>): Promise<boolean> {
    const issues = Array.isArray(report.issues) ? report.issues.length : 0;
    return changeOne(id, false, null, (device) => {
      const older = (device.healthHistory ?? []).filter(
        (entry) => entry.timestamp !== report.timestamp && !(report.executionKey && entry.executionKey === report.executionKey),
      );
      return {
        device: {
          ...device,
          healthScore: report.score,
          healthReport: report,
          healthHistory: [report, ...older].slice(0, healthHistoryCap),
        },
        result: true,
        audit: ['device.health_report_saved', { device_id: id, score: report.score, issue_count: issues }],
      };
    });
  }

  async function saveCollectionSnapshot(id: string, snapshot: { id?: string; success?: boolean; [m: string]: unknown }) {
    return changeOne(id, false, null, (device) => ({
      device: {
        ...device,
        collectionHistory: [snapshot, ...(device.collectionHistory ?? []).filter((e) => e.id !== snapshot.id)].slice(0, collectionHistoryCap),
      },
      result: true,
      audit: ['device.collection_saved', { device_id: id, snapshot_id: snapshot.id, success: snapshot.success }],
    }));
  }

  async function updateCollectionSnapshot(id: string, snapshotId: string, changes: Bag): Promise<boolean> {
    return mutateDevices(null, (edit) => {
      const index = edit.devices.findIndex((device) => device.id === id);
      const history = index >= 0 ? (edit.devices[index].collectionHistory ?? []) : [];
      const at = history.findIndex((entry) => entry.id === snapshotId);
      if (at < 0) return { changed: false, result: false };
      const next = [...history];
      next[at] = { ...next[at], ...changes };
      edit.replace(index, { ...edit.devices[index], collectionHistory: next, updatedAt: isoNow() });
      return { changed: true, result: true };
    });
  }

  async function createAlert(id: string, alert: Omit<DeviceAlert, 'id' | 'timestamp'>): Promise<DeviceAlert | null> {
    const stamp = now();
    return changeOne<DeviceAlert | null>(id, null, null, (device) => {
      const created: DeviceAlert = { ...alert, id: `alert-${stamp.getTime()}-${randomPart()}`, timestamp: stamp.toISOString() };
      return {
        device: { ...device, alerts: [...(device.alerts ?? []), created] },
        result: created,
        audit: ['device.alert_created', { device_id: id, alert_id: created.id, severity: created.severity, source: created.source }],
      };
    });
  }

  async function saveConfigVersion(id: string, version: ConfigVersion) {
    return changeOne(
      id,
      { success: false } as {
        success: boolean;
        needsCleanup?: boolean;
        currentCount?: number;
        deviceName?: string;
        version?: string;
      },
      'device.write',
      (device) => {
        const versions = device.configVersions ?? [];
        const stored = { ...version, version: uniqueVersionName(version.version, versions) };
        const next = [stored, ...versions].slice(0, configVersionCap);
        return {
          device: { ...device, configVersions: next },
          result: {
            success: true,
            needsCleanup: versions.length >= configVersionCap,
            currentCount: next.length,
            deviceName: device.name,
            version: stored.version,
          },
          audit: ['device.config_version_saved', { device_id: id, version_id: version.id, source: version.source, description: version.description }],
        };
      },
    );
  }

  async function importDevices(records: NewDevice[], updateExisting = false) {
    const stamp = now();
    return mutateDevices('device.write', (edit) => {
      const devices = edit.devices;
      // An empty address matches nothing: devices without an IP are always added, never laid over another.
      const byIp = new Map<string, number>();
      const addressOf = (record: { ip?: unknown }) => (typeof record.ip === 'string' ? record.ip : '');
      devices.forEach((device, index) => {
        if (addressOf(device).trim()) byIp.set(addressOf(device), index);
      });
      const added: DeviceRecord[] = [];
      const updated: DeviceRecord[] = [];
      for (const given of records) {
        const ip = addressOf(given);
        const match = ip.trim() ? byIp.get(ip) : undefined;
        if (match !== undefined) {
          if (!updateExisting) continue;
          const current = devices[match];
          const oldRelations = current.metadata?.linkRelations;
          const newRelations = given.metadata?.linkRelations;
          const metadata: DeviceMetadata = { ...current.metadata, ...given.metadata };
          if (Array.isArray(newRelations) && newRelations.length > 0) {
            metadata.linkRelations = [
              ...(Array.isArray(oldRelations) ? oldRelations.filter((relation) => relation?.source !== 'netbox') : []),
              ...newRelations,
            ];
          } else if (oldRelations !== undefined) {
            metadata.linkRelations = oldRelations;
          }
          const merged = { ...layOver(current, given as Partial<DeviceRecord>), metadata, updatedAt: stamp.toISOString() };
          edit.replace(match, merged);
          byIp.set(addressOf(merged), match);
          updated.push(merged);
          continue;
        }
        const device: DeviceRecord = {
          ...given,
          id: newDeviceId(stamp.getTime()),
          alerts: [],
          configVersions: [],
          createdAt: stamp.toISOString(),
          updatedAt: stamp.toISOString(),
        };
        const comments = given.metadata?.initialComments;
        if (typeof comments === 'string' && comments.trim()) {
          device.configVersions = [
            {
              id: `config-${stamp.getTime()}-${randomPart()}`,
              version: 'V0_NetBox_Import',
              timestamp: stamp.toISOString(),
              config: comments,
              source: 'netbox',
              author: 'NetBox 同步',
              description: '从 NetBox 导入的初始配置',
            },
          ];
        }
        edit.add(device);
        if (ip.trim()) byIp.set(ip, devices.length - 1);
        added.push(device);
      }
      return {
        changed: added.length + updated.length > 0,
        result: { added, updated },
        audit: ['device.imported', { added: added.length, updated: updated.length, update_existing: updateExisting }],
      };
    });
  }

  async function saveDataSourceConfig(settings: DataSourceConfig): Promise<void> {
    try {
      const opening = storeFile();
      if (!opening) throw new Error('Device storage requires the desktop shell');
      const file = await opening;
      const netbox = settings.netbox;
      await file.set(
        'dataSourceConfig',
        netbox ? { netbox: { url: netbox.url, token: encryptSecret(netbox.token), enabled: netbox.enabled, verifyTls: netbox.verifyTls !== false } } : {},
      );
      await file.save();
    } catch (error) {
      console.error('保存数据源配置失败:', error);
      throw error;
    }
  }

  async function loadDataSourceConfig(): Promise<DataSourceConfig> {
    try {
      const opening = storeFile();
      if (!opening) throw new Error('Device storage requires the desktop shell');
      const stored = await (await opening).get('dataSourceConfig');
      if (!isObject(stored) || !isObject(stored.netbox)) return {};
      const netbox = stored.netbox;
      return {
        netbox: {
          url: typeof netbox.url === 'string' ? netbox.url : '',
          token: typeof netbox.token === 'string' && netbox.token ? decryptSecret(netbox.token) : '',
          enabled: netbox.enabled === true,
          verifyTls: netbox.verifyTls !== false,
        },
      };
    } catch (error) {
      console.error('加载数据源配置失败:', error);
      return {};
    }
  }

  return {
    loadDevices,
    getDevice,
    getHealthHistory,
    getCollectionHistory,
    getConfigVersion,
    exportDevices,
    createDevice,
    updateDevice,
    updateDevices,
    updateDeviceMetadata,
    deleteDevice,
    deleteDevices,
    saveAllDevices,
    saveHealthReport,
    saveCollectionSnapshot,
    updateCollectionSnapshot,
    createAlert,
    saveConfigVersion,
    importDevices,
    saveDataSourceConfig,
    loadDataSourceConfig,
    recordDeviceAudit,
    withDeviceAuditSuppressed,
    enqueueDeviceWrite,
  };
}

export type DeviceStore = ReturnType<typeof createDeviceStore>;

import { parseBoundedJson } from '../shell/boundedJson';
import type { StoreFile } from '../shell/settings/recordStore';
import { DeviceListEdit, type HeldLists, type RecordForms } from './deviceListEdit';
import {
  type ChangeOutcome,
  type DeviceData,
  type DevicePermission,
  type DeviceRecord,
  type DeviceStoreDeps,
  type WriteGate,
  deviceStoreFile,
  devicesLocalKey,
  isObject,
  connectionKeys,
  juniperMarker,
  normalizeDeviceRecord,
  prepareDeviceRecordForSave,
} from './deviceRecords';
import { isMisfiledJuniperDevice } from './vendors';

/** Changes of at most this share of the list are sent as the changed records; larger ones as the whole list. */
const patchShare = 0.25;

// The device list of "devices.json" (web storage "devices" outside the desktop shell), read once and then held; every
// change is applied to it on one write chain and written once, through the core's gated change, which checks the
// permission and records the change's audit entry in that call.
export function createHeldDeviceList(deps: DeviceStoreDeps) {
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

  // The page sees a stored record as it is, secrets as the file holds them (decrypted where one is used), so reading a
  // large inventory copies no record; a record no change replaced is written back as it was read. Only a record the
  // reading rules change (a misfiled Juniper vendor, the group taken from the older site member) is shown as a copy,
  // which the next change writes in its new form. Held records are frozen with their connections: a change goes
  // through the store, never into the record the file's list shares.
  const fileRecords = new WeakSet<DeviceRecord>();

  function pageForm(stored: DeviceRecord): DeviceRecord {
    if (!fileRecords.has(stored)) {
      for (const key of connectionKeys) if (isObject(stored[key])) Object.freeze(stored[key]);
      fileRecords.add(Object.freeze(stored));
    }
    return normalizeDeviceRecord(stored);
  }

  const forms: RecordForms<DeviceRecord> = {
    pageForm,
    // A changed record is held as the file will hold it, members without a value left out, so it reads back the
    // same from memory as from the file.
    fileForm: (record) => (fileRecords.has(record) ? record : JSON.parse(JSON.stringify(prepareDeviceRecordForSave(record)))),
    isReformed: (page) => !fileRecords.has(page),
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

  /** The list in the page's form, an array of its own for the caller; the records are the held ones, frozen. */
  async function loadDevices(): Promise<DeviceRecord[]> {
    try {
      const { lists } = await enqueueDeviceWrite(readDeviceData);
      return lists.pages.slice();
    } catch (error) {
      console.error('loading the device list failed:', error);
      return [];
    }
  }

  async function getDevice(id: string): Promise<DeviceRecord | null> {
    return (await loadDevices()).find((device) => device.id === id) ?? null;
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
      console.error('saving the device list failed:', error);
      throw error;
    }
  }

  return {
    now,
    isoNow,
    enqueueDeviceWrite,
    storeFile,
    mutateDevices,
    loadDevices,
    getDevice,
    saveAllDevices,
    recordDeviceAudit,
    withDeviceAuditSuppressed,
  };
}

export type HeldDeviceList = ReturnType<typeof createHeldDeviceList>;

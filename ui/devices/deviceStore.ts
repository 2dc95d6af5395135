import { createDataSourceSettings } from './dataSourceSettings';
import { createDeviceHistories } from './deviceHistories';
import { createDeviceImport, settleNetboxKept } from './deviceImport';
import {
  type DeviceMetadata,
  type DeviceRecord,
  type DeviceStoreDeps,
  type NewDevice,
  isObject,
  layOver,
  newDeviceId,
  normalizeDeviceRecord,
} from './deviceRecords';
import { createHeldDeviceList } from './heldDeviceList';

export * from './deviceRecords';

// The device inventory in the store file "devices.json" (web storage "devices" outside the desktop shell).
// The list is read once and then held; every change is applied to it on one write chain and written once,
// through the core's gated change, which checks the permission and records the change's audit entry in that call.
// A secret stays as the file holds it until something uses it (`decryptSshConfig` and its kin), and is encrypted
// only when its record changed and it was typed anew; vault references are carried through.
export function createDeviceStore(deps: DeviceStoreDeps) {
  const list = createHeldDeviceList(deps);
  const { now, isoNow, mutateDevices, loadDevices } = list;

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
      const device = { ...settleNetboxKept(layOver(before, changes), changes), updatedAt: isoNow() };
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

  return {
    loadDevices,
    getDevice: list.getDevice,
    exportDevices,
    createDevice,
    updateDevice,
    updateDevices,
    updateDeviceMetadata,
    deleteDevice,
    deleteDevices,
    saveAllDevices: list.saveAllDevices,
    ...createDeviceHistories(list),
    ...createDeviceImport(list),
    ...createDataSourceSettings(list),
    recordDeviceAudit: list.recordDeviceAudit,
    withDeviceAuditSuppressed: list.withDeviceAuditSuppressed,
    enqueueDeviceWrite: list.enqueueDeviceWrite,
  };
}

export type DeviceStore = ReturnType<typeof createDeviceStore>;

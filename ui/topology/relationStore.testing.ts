import { createDeviceStore, type DeviceRecord } from '../devices/deviceStore';
import { MemoryStore } from '../shell/settings/memoryStore.testing';
import { relationsOf } from './linkRelations';

/**
 * The real device store over an in-memory store file, for tests of relation writers. With `deniedAfter`, every
 * write after that many is refused, as the core refuses a user whose rights were taken away.
 */
export function memoryRelationStore(options: { deniedAfter?: number } = {}) {
  const memory = new MemoryStore();
  const permitted = memory.deviceWriter();
  const refused = memory.deviceWriter({ permissions: [] });
  let writes = 0;
  const store = createDeviceStore({
    backend: memory.backend(true),
    writeDevices: (change) => {
      writes += 1;
      return options.deniedAfter !== undefined && writes > options.deniedAfter ? refused(change) : permitted(change);
    },
    recordAudit: async () => {},
  });
  const seed = (devices: DeviceRecord[]) => memory.files.set('devices.json', { devices: { devices, migrationVersions: { juniperVendor: 'juniper-v1' } } });
  const relations = async (id: string) => relationsOf(await store.getDevice(id));
  return { store, seed, relations };
}

import { createDeviceStore, type DeviceRecord } from '../devices/deviceStore';
import { MemoryStore } from '../shell/settings/memoryStore.testing';
import { relationsOf } from './linkRelations';

/**
 * The real device store over an in-memory store file, for tests of relation writers. With `deniedAfter`, every
 * permission check after that many is refused, as a store would refuse a user whose rights were taken away.
 */
export function memoryRelationStore(options: { deniedAfter?: number } = {}) {
  const memory = new MemoryStore();
  let checks = 0;
  const store = createDeviceStore({
    backend: memory.backend(true),
    ensurePermission: async (permission) => {
      checks += 1;
      if (options.deniedAfter !== undefined && checks > options.deniedAfter) throw new Error(`当前用户缺少权限: ${permission}`);
    },
    recordAudit: async () => {},
  });
  const seed = (devices: DeviceRecord[]) =>
    memory.files.set('devices.json', { devices: { devices, migrationVersions: { juniperVendor: 'juniper-v1' } } });
  const relations = async (id: string) => relationsOf(await store.getDevice(id));
  return { store, seed, relations };
}

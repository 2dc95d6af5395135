import { recordAudit } from '../shell/commands/commercial';
import { ensurePermission } from '../shell/session';
import { nativeStoreBackend } from '../shell/settings/nativeBackend';
import { createConfigHistory } from './configVersions';
import { createDeviceStore } from './deviceStore';

// The one device store of the page, over the core's store service (web storage outside the shell).
export const deviceStore = createDeviceStore({ backend: nativeStoreBackend, ensurePermission, recordAudit });

// The one configuration history of the devices' configurations.
export const configHistory = createConfigHistory({ store: deviceStore });

export {
  decryptSnmpConfig,
  decryptSshConfig,
  decryptTelnetConfig,
  isCredentialReference,
  normalizeDeviceRecord,
  prepareDeviceRecordForSave,
} from './deviceStore';
export type { DeviceRecord, NewDevice, SshConfig, SnmpConfig, TelnetConfig } from './deviceStore';
export * from './vendors';

import { recordAudit } from '../shell/commands/commercial';
import { ensurePermission } from '../shell/session';
import { nativeStoreBackend } from '../shell/settings/nativeBackend';
import { createDeviceStore } from './deviceStore';

// The one device store of the page, over the core's store service (web storage outside the shell).
export const deviceStore = createDeviceStore({ backend: nativeStoreBackend, ensurePermission, recordAudit });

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

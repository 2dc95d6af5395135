import { recordAudit } from '../shell/commands/commercial';
import { deviceStorePatch } from '../shell/commands/deviceStore';
import { storedValueLabel } from '../shell/storedTexts';
import { nativeStoreBackend } from '../shell/settings/nativeBackend';
import { createConfigHistory } from './configVersions';
import { createDeviceStore } from './deviceStore';

// The one device store of the page, over the core's store service (web storage outside the shell).
export const deviceStore = createDeviceStore({ backend: nativeStoreBackend, writeDevices: deviceStorePatch, recordAudit });

// The one configuration history of the devices' configurations.
export const configHistory = createConfigHistory({ store: deviceStore });

export {
  decryptSnmpConfig,
  decryptSshConfig,
  decryptTelnetConfig,
  isCredentialReference,
  normalizeDeviceRecord,
  prepareDeviceRecordForSave,
  withPlainSecrets,
} from './deviceStore';
export type { DeviceRecord, NewDevice, SshConfig, SnmpConfig, TelnetConfig } from './deviceStore';
export * from './vendors';
export { deviceTypeOf } from './deviceType';

/** A stored device type ("交换机", "switch", "Linux 服务器") in the interface language; an unknown type as stored. */
export function deviceTypeLabel(type: string): string {
  return storedValueLabel('devices.types', type);
}

export { editableModel, isUnknownModel, modelLabel } from './modelLabel';

/** Window event sent when a device record changed outside the device page (a terminal reached the device). */
export const devicesChangedEvent = 'kalvenor:devices-changed';

/**
 * A session that came up proves the device reachable: it is online and seen now. A user who may not write
 * devices still gets the session; the record just keeps its state.
 */
export async function markDeviceReachable(deviceId: string, now = new Date()): Promise<void> {
  try {
    await deviceStore.updateDevice(deviceId, { status: 'online', lastSeen: now.toISOString() });
    window.dispatchEvent(new CustomEvent(devicesChangedEvent, { detail: { deviceId } }));
  } catch (error) {
    console.warn('更新设备在线状态失败:', error);
  }
}

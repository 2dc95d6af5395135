// The environment path's adapters over this page's stores and commands: the device store and its histories,
// the scheduled backups, the IPAM store, the device command channel and the agent store's artifacts.
import { backupDevicesConfig } from '../../devices/backgroundTasks';
import { executeDeviceCommand } from '../../devices/deviceCommands';
import type { DeviceRecord } from '../../devices/deviceStore';
import { configHistory, deviceStore } from '../../devices';
import { inspectDevice } from '../inspection/taskSeams';
import { buildCollectionSnapshot, collectDevice, type CollectionResult } from '../../collection/engine';
import { ipamGetOverview, ipamListIpAddresses, ipamListIpRanges, ipamListPrefixes, ipamListVlans } from '../../shell/commands/ipam';
import { invoke } from '../../shell/native';
import { scheduledBackupStore } from '../../shell/settings';
import { runSnapshotRepository } from '../persistence';
import {
  createAlertAdapter,
  createAssetAdapter,
  createBackupAdapter,
  createCollectionAdapter,
  createConfigAdapter,
  createHealthAdapter,
  createIpamAdapter,
  createLogAdapter,
  createSshAdapter,
} from '../adapters/environment';
import { createDeviceActionExecutor } from '../adapters/deviceActions';
import { createTopologyAdapter } from '../adapters/topology';
import type { EnvironmentDependencies } from './environment';

export function environmentDependencies(availableDevices: DeviceRecord[]): EnvironmentDependencies {
  const store = { getDevice: (id: string) => deviceStore.getDevice(id) };
  return {
    assets: createAssetAdapter(availableDevices),
    alerts: createAlertAdapter(availableDevices),
    topology: createTopologyAdapter(async () => availableDevices),
    configs: createConfigAdapter(store),
    collections: createCollectionAdapter(store),
    health: createHealthAdapter(store),
    logs: createLogAdapter(store),
    backups: createBackupAdapter(() => scheduledBackupStore.listScheduledBackupTasks()),
    ipam: createIpamAdapter({
      overview: ipamGetOverview,
      vlans: ipamListVlans,
      prefixes: ipamListPrefixes,
      ipAddresses: ipamListIpAddresses,
      ranges: ipamListIpRanges,
    }),
    // The core checks every read again and refuses anything but a deterministic, bounded read.
    ssh: createSshAdapter(
      () => deviceStore.loadDevices(),
      (device, command) => executeDeviceCommand(device, command, undefined, true),
    ),
    executions: createDeviceActionExecutor({
      getDevice: store.getDevice,
      captureConfig: (device) => configHistory.captureDeviceConfig(device),
      saveConfig: (deviceId, config, description) => configHistory.saveCapturedConfig(deviceId, config, description),
      collect: (device) => collectDevice(device),
      saveSnapshot: (deviceId, result, id) =>
        deviceStore.saveCollectionSnapshot(deviceId, buildCollectionSnapshot(result as CollectionResult, id) as unknown as Record<string, unknown>),
      inspect: (device, key) => inspectDevice(device, key),
      saveReport: (deviceId, report) => deviceStore.saveHealthReport(deviceId, report),
      backup: (devices, description) => backupDevicesConfig(configHistory, devices, { description }),
    }),
    repository: runSnapshotRepository,
    insertArtifact: (artifact) => invoke<number>('agent_insert_artifact', { payload: artifact }),
  };
}

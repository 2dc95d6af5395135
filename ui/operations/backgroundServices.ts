import { recordAudit } from '../shell/commands/commercial';
import { showNotice } from '../shell/dialog';
import { showToast } from '../shell/toast';
import { currentLanguage } from '../shell/language';
import { loadAppSettings, scheduledBackupStore } from '../shell/settings';
import { createTaskQueue } from '../devices/backgroundTasks';
import { configHistory, deviceStore } from '../devices/index';
import { createOneClickTasks } from './oneClickTasks';
import { createScheduledBackupRunner } from '../devices/scheduledBackupRunner';

// The one configuration history, background task queue and scheduled backup runner of the interface.

export { configHistory };
export const { captureDeviceConfig, captureAndSaveConfig, listConfigVersions } = configHistory;

export const taskQueue = createTaskQueue({
  storage: () => (typeof localStorage === 'undefined' ? null : localStorage),
  loadConfigVersion: async (deviceId, versionId) => (await listConfigVersions(deviceId)).find((version) => version.id === versionId)?.config ?? null,
});

export const oneClickTasks = createOneClickTasks({
  queue: taskQueue,
  store: deviceStore,
  configs: configHistory,
  recordAudit,
  notice: (title, message) => showNotice({ title, message }),
  toast: (message) => showToast(message),
  language: currentLanguage,
});

export const scheduledBackupRunner = createScheduledBackupRunner({
  store: scheduledBackupStore,
  configs: configHistory,
  loadDevices: () => deviceStore.loadDevices(),
  loadAppSettings,
});

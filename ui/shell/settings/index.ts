import { createAppSettingsStore } from './appSettings';
import { createEnterpriseConfigStore } from './enterpriseConfig';
import { nativeStoreBackend } from './nativeBackend';
import { createObfuscationSetting } from './obfuscation';
import { createScheduledBackupStore } from './scheduledBackups';

export { normalizeAppSettings } from './appSettings';
export type { AppSettings, NotificationChannel, SmtpChannel, Theme, WebhookChannel, WebhookHeader } from './appSettings';
export type { ApprovalPolicy, BatchDeploymentApproval, ChildNode, EnterpriseModeConfig, PairingCode, SyncFlag, SyncPolicy } from './enterpriseConfig';
export { completeEnterpriseConfig, isBoundChild, isEnterpriseMaster, syncFlags } from './enterpriseConfig';
export { subscribeScheduledBackups, notifyScheduledBackupsChanged, computeNextRunAt, formatCadence } from './scheduledBackups';
export type { Cadence, ScheduledBackupInput, ScheduledBackupTask, ScheduledRunSummary } from './scheduledBackups';

export const { loadAppSettings, saveAppSettings, updateAppSettings, updateTheme, updateLanguage, updateNotificationDefaults, updateNotificationChannel } =
  createAppSettingsStore(nativeStoreBackend);

export const { loadEnterpriseConfig, saveEnterpriseConfig, updateEnterpriseConfig, clearEnterpriseConfig } = createEnterpriseConfigStore(nativeStoreBackend);

export const scheduledBackupStore = createScheduledBackupStore(nativeStoreBackend);
export const { hasEnabledScheduledBackup } = scheduledBackupStore;

const obfuscation = createObfuscationSetting(nativeStoreBackend);
export const applyObfuscationPassphrase = () => obfuscation.applyObfuscationPassphrase();
export const applySessionPassphrase = (session: Parameters<typeof obfuscation.applySessionPassphrase>[0]) => obfuscation.applySessionPassphrase(session);
export { holdsSecretRights, secretRights } from './obfuscation';

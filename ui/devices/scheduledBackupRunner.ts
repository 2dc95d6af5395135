import { fillTemplate, fillWebhookBody, sendEmailNotification, sendWebhookNotification, type TemplateVariables } from '../notifications/notifications';
import { translate } from '../shell/i18n';
import { storedText } from '../shell/storedTexts';
import type { AppSettings, NotificationChannel, SmtpChannel, WebhookChannel } from '../shell/settings';
import { type BackupIssue, type ScheduledBackupStore, type ScheduledBackupTask, type ScheduledRunSummary } from '../shell/settings/scheduledBackups';
import { backupDevicesConfig } from './backgroundTasks';
import type { ConfigHistory } from './configVersions';
import type { DeviceRecord } from './deviceStore';
import { shownError } from '../shell/coreErrors';

// Runs the scheduled backups: one run of a task (batch backup, summary, notifications). The scheduler that starts
// the runs is in scheduledBackupScheduler.ts.

export interface ScheduledRunDeps {
  store: Pick<ScheduledBackupStore, 'recordScheduledBackupRun' | 'getScheduledBackupTask' | 'listScheduledBackupTasks'>;
  configs: Pick<ConfigHistory, 'captureDeviceConfig' | 'saveCapturedConfig'>;
  loadDevices: () => Promise<DeviceRecord[]>;
  loadAppSettings: () => Promise<AppSettings>;
  sendEmail?: (channel: SmtpChannel, subject: string, body: string) => Promise<void>;
  sendWebhook?: (channel: WebhookChannel, body: string) => Promise<void>;
  now?: () => Date;
}

function runStatus(success: number, failed: number, skipped: number): ScheduledRunSummary['status'] {
  if (success > 0 && failed === 0 && skipped === 0) return 'success';
  if (success === 0 && failed + skipped > 0) return 'failed';
  return 'partial';
}

export function createScheduledBackupRunner(deps: ScheduledRunDeps) {
  const now = () => (deps.now ? deps.now() : new Date());
  const sendEmail = deps.sendEmail ?? sendEmailNotification;
  const sendWebhook = deps.sendWebhook ?? sendWebhookNotification;

  async function notify(task: ScheduledBackupTask, summary: ScheduledRunSummary, scheduledTime: string, settings: AppSettings): Promise<string[]> {
    const channels = (settings.notificationChannels as NotificationChannel[]).filter(
      (channel) => channel.enabled && task.notifyChannelIds.includes(channel.id),
    );
    if (channels.length === 0) return [];
    const t = (key: string) => translate(`scheduledBackups.run.${key}`, {}, settings.language);
    const line = (issue: BackupIssue) => `${issue.deviceName} (${issue.deviceIp}): ${issue.reason}`.replace(/"/g, "'");
    const problems = [...summary.failedDevices, ...summary.skippedDevices].map(line);
    const variables: TemplateVariables = {
      taskName: task.name,
      status: t(summary.status === 'success' ? 'statusSuccess' : summary.status === 'partial' ? 'statusPartial' : 'statusFailed'),
      scheduledTime,
      finishedAt: summary.finishedAt,
      total: String(summary.total),
      success: String(summary.success),
      failed: String(summary.failed),
      failedDevices: problems.length > 0 ? problems.join('\n') : t('none'),
    };
    const defaults = settings.notificationDefaults;
    const overrides = task.templateOverrides;
    const errors: string[] = [];
    for (const channel of channels) {
      try {
        if (channel.type === 'smtp') {
          const subject = fillTemplate(overrides.emailSubjectTemplate || defaults.emailSubjectTemplate, variables);
          const body = fillTemplate(overrides.emailBodyTemplate || defaults.emailBodyTemplate, variables);
          await sendEmail(channel, subject, body);
        } else {
          const template = overrides.webhookBodyTemplate || channel.bodyTemplate || defaults.webhookBodyTemplate;
          await sendWebhook(channel, fillWebhookBody(template, variables, channel.contentType));
        }
      } catch (error) {
        errors.push(`${channel.name}: ${shownError(error)}`);
      }
    }
    return errors;
  }

  /** One run of the task: backup of its devices, the summary stored in the task, notifications. */
  async function runScheduledBackup(task: ScheduledBackupTask, scheduledAt: Date = now()): Promise<ScheduledRunSummary> {
    const startedAt = now().toISOString();
    const settings = await deps.loadAppSettings();
    const devices = await deps.loadDevices();
    const language = settings.language;
    const byId = new Map(devices.map((device) => [device.id, device]));
    const deleted: BackupIssue[] = task.deviceIds
      .filter((id) => !byId.has(id))
      .map((id) => ({
        deviceId: id,
        deviceName: translate('scheduledBackups.run.deletedDevice', {}, language),
        deviceIp: '-',
        reason: translate('scheduledBackups.run.deletedReason', {}, language),
      }));
    const found = task.deviceIds.map((id) => byId.get(id)).filter((device): device is DeviceRecord => device !== undefined);
    const result = await backupDevicesConfig(deps.configs, found, {
      concurrency: 5,
      description: storedText('records.configVersions', 'scheduledBackup'),
    });
    const skippedDevices = [...deleted, ...result.skippedDevices];
    const summary: ScheduledRunSummary = {
      taskId: task.id,
      total: task.deviceIds.length,
      success: result.success,
      failed: result.failed,
      skippedDevices,
      failedDevices: result.failedDevices,
      startedAt,
      finishedAt: now().toISOString(),
      notificationErrors: [],
      status: runStatus(result.success, result.failed, skippedDevices.length),
    };
    if (Date.parse(startedAt) - scheduledAt.getTime() > lateAfterMs) summary.delayedFrom = scheduledAt.toISOString();
    // The run is recorded before anyone is told of it: a crash while notifying never runs (and tells) it twice.
    await deps.store.recordScheduledBackupRun(task.id, summary);
    summary.notificationErrors = await notify(task, summary, scheduledAt.toISOString(), settings);
    if (summary.notificationErrors.length > 0) {
      if (summary.status === 'success') summary.status = 'partial';
      await deps.store.recordScheduledBackupRun(task.id, summary);
    }
    return summary;
  }

  return { runScheduledBackup };
}

export type ScheduledBackupRunner = ReturnType<typeof createScheduledBackupRunner>;

// A run that starts this long after its planned time is reported as delayed.
const lateAfterMs = 2 * 60 * 1000;

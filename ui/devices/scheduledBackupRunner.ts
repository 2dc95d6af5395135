import { fillTemplate, sendEmailNotification, sendWebhookNotification, type TemplateVariables } from '../notifications/notifications';
import { translate } from '../shell/i18n';
import { errorText } from '../shell/native';
import type { AppSettings, NotificationChannel, SmtpChannel, WebhookChannel } from '../shell/settings';
import {
  subscribeScheduledBackups,
  type BackupIssue,
  type ScheduledBackupStore,
  type ScheduledBackupTask,
  type ScheduledRunSummary,
} from '../shell/settings/scheduledBackups';
import { backupDevicesConfig } from './backgroundTasks';
import type { ConfigHistory } from './configVersions';
import type { DeviceRecord } from './deviceStore';

// Runs the scheduled backups: one run of a task (batch backup, summary, notifications) and the scheduler
// that keeps one timer per enabled task while the interface lives.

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
          const json = String(channel.contentType ?? '')
            .toLowerCase()
            .includes('application/json');
          await sendWebhook(channel, fillTemplate(template, variables, json));
        }
      } catch (error) {
        errors.push(`${channel.name}: ${errorText(error)}`);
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
      description: language === 'en-US' ? 'Scheduled backup' : '定时备份',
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
    summary.notificationErrors = await notify(task, summary, scheduledAt.toISOString(), settings);
    if (summary.notificationErrors.length > 0 && summary.status === 'success') summary.status = 'partial';
    await deps.store.recordScheduledBackupRun(task.id, summary);
    return summary;
  }

  return { runScheduledBackup };
}

export type ScheduledBackupRunner = ReturnType<typeof createScheduledBackupRunner>;

// A run that starts this long after its planned time is reported as delayed.
const lateAfterMs = 2 * 60 * 1000;

// A run that fails before its summary is stored keeps its passed next run: it is retried no sooner than
// this, doubling per further failure up to the ceiling, instead of at once and for ever.
export const retryFirstMs = 5 * 60 * 1000;
export const retryCeilingMs = 60 * 60 * 1000;
// How often a due run that waits for a sign-in asks again whether someone is signed in.
export const signInCheckMs = 15 * 1000;
// setTimeout takes at most a signed 32-bit delay; longer waits are taken in steps.
const longestTimerMs = 2 ** 31 - 1;

export class ScheduledBackupScheduler {
  private timers = new Map<string, ReturnType<typeof setTimeout>>();
  private running = new Set<string>();
  private failures = new Map<string, { count: number; retryAt: number }>();
  private unsubscribe: (() => void) | null = null;
  private generation = 0;

  constructor(
    private readonly deps: {
      store: Pick<ScheduledBackupStore, 'getScheduledBackupTask' | 'listScheduledBackupTasks'>;
      run: (task: ScheduledBackupTask, scheduledAt: Date) => Promise<unknown>;
      /** Whether someone is signed in: the backup writes devices in their name, so a due run waits for one. */
      signedIn: () => Promise<boolean>;
      subscribe?: (listener: () => void) => () => void;
      now?: () => number;
    },
  ) {}

  private now(): number {
    return this.deps.now ? this.deps.now() : Date.now();
  }

  start(): Promise<void> {
    const armed = this.scheduleAll();
    this.unsubscribe?.();
    this.unsubscribe = (this.deps.subscribe ?? subscribeScheduledBackups)(() => void this.scheduleAll());
    return armed;
  }

  stop(): void {
    this.generation += 1;
    this.unsubscribe?.();
    this.unsubscribe = null;
    for (const timer of this.timers.values()) clearTimeout(timer);
    this.timers.clear();
  }

  async scheduleAll(): Promise<void> {
    const generation = ++this.generation;
    for (const timer of this.timers.values()) clearTimeout(timer);
    this.timers.clear();
    let tasks: ScheduledBackupTask[];
    try {
      tasks = await this.deps.store.listScheduledBackupTasks();
    } catch (error) {
      console.error('读取定时备份任务失败:', error);
      return;
    }
    // A later call read the list again; its timers are the ones to keep.
    if (generation !== this.generation) return;
    for (const task of tasks) if (task.enabled && task.nextRunAt) this.scheduleTask(task);
  }

  scheduleTask(task: ScheduledBackupTask): void {
    const existing = this.timers.get(task.id);
    if (existing) clearTimeout(existing);
    const planned = Date.parse(task.nextRunAt ?? '');
    if (!Number.isFinite(planned)) return;
    const due = Math.max(planned, this.failures.get(task.id)?.retryAt ?? 0);
    const arm = () => {
      const wait = Math.max(due - this.now(), 0);
      const timer = setTimeout(
        () => {
          this.timers.delete(task.id);
          if (this.now() < due) arm();
          else void this.executeTask(task.id, new Date(planned));
        },
        Math.min(wait, longestTimerMs),
      );
      this.timers.set(task.id, timer);
    };
    arm();
  }

  async executeTask(taskId: string, dueAt: Date): Promise<void> {
    if (this.running.has(taskId)) return;
    this.running.add(taskId);
    try {
      const task = await this.deps.store.getScheduledBackupTask(taskId);
      if (!task || !task.enabled) return;
      if (!(await this.deps.signedIn())) {
        this.waitForSignIn(taskId, dueAt);
        return;
      }
      await this.deps.run(task, dueAt);
      this.failures.delete(taskId);
    } catch (error) {
      console.error('执行定时备份任务失败:', error);
      const count = (this.failures.get(taskId)?.count ?? 0) + 1;
      const delay = Math.min(retryFirstMs * 2 ** (count - 1), retryCeilingMs);
      this.failures.set(taskId, { count, retryAt: this.now() + delay });
    } finally {
      this.running.delete(taskId);
      if (this.unsubscribe && !this.timers.has(taskId)) await this.scheduleAll();
    }
  }

  // A due run while nobody is signed in would fail every device: it waits, and runs at the next sign-in.
  private waitForSignIn(taskId: string, dueAt: Date): void {
    const timer = setTimeout(() => {
      this.timers.delete(taskId);
      void this.executeTask(taskId, dueAt);
    }, signInCheckMs);
    this.timers.set(taskId, timer);
  }
}

import { brandConfig } from '../brand';
import { RecordStore, StoreWriteError, type StoreBackend } from './recordStore';

// The scheduled backup tasks in the store file "scheduled-backups.json" (local storage as the fallback), the
// cadence arithmetic and a notice of every change of the task store. Every read-change-write of the task
// list runs as one step on the store's one chain, so a run's summary and a dialog edit never overwrite
// each other.

export type Cadence = { type: 'daily'; time: string } | { type: 'weekly'; weekday: number; time: string };

export interface TemplateOverrides {
  emailSubjectTemplate?: string;
  emailBodyTemplate?: string;
  webhookBodyTemplate?: string;
}

export interface BackupIssue {
  deviceId: string;
  deviceName: string;
  deviceIp: string;
  reason: string;
}

export interface ScheduledRunSummary {
  taskId: string;
  total: number;
  success: number;
  failed: number;
  skippedDevices: BackupIssue[];
  failedDevices: BackupIssue[];
  startedAt: string;
  finishedAt: string;
  notificationErrors: string[];
  status: 'success' | 'partial' | 'failed';
  /** The planned time of a run that waited (nobody was signed in when it came due). */
  delayedFrom?: string;
}

export interface ScheduledBackupTask {
  id: string;
  name: string;
  enabled: boolean;
  deviceIds: string[];
  cadence: Cadence;
  notifyChannelIds: string[];
  templateOverrides: TemplateOverrides;
  lastRunAt?: string;
  lastSummary?: ScheduledRunSummary;
  nextRunAt?: string;
  createdAt: string;
  updatedAt: string;
}

export interface ScheduledBackupInput {
  id?: string;
  name: string;
  enabled: boolean;
  deviceIds: string[];
  cadence: Cadence;
  notifyChannelIds: string[];
  templateOverrides?: TemplateOverrides;
}

const listeners = new Set<() => void>();

export function subscribeScheduledBackups(listener: () => void): () => void {
  listeners.add(listener);
  return () => listeners.delete(listener);
}

/** Called after every write of the task store, a fallback write included. */
export function notifyScheduledBackupsChanged(): void {
  for (const listener of listeners) listener();
}

function clockPart(text: string | undefined): number {
  const value = Number.parseInt(String(text ?? ''), 10);
  return Number.isFinite(value) ? value : 0;
}

/** The first cadence moment after `from` (local time of day; a moment equal to `from` has passed), as UTC RFC 3339. */
export function computeNextRunAt(cadence: Cadence, from: Date = new Date()): string {
  const [hours, minutes] = String(cadence?.time ?? '').split(':');
  const at = new Date(from.getTime());
  at.setHours(clockPart(hours), clockPart(minutes), 0, 0);
  if (cadence?.type === 'weekly') {
    let days = Number(cadence.weekday) - at.getDay();
    if (days < 0 || (days === 0 && at.getTime() <= from.getTime())) days += 7;
    at.setDate(at.getDate() + days);
  } else if (at.getTime() <= from.getTime()) {
    at.setDate(at.getDate() + 1);
  }
  return at.toISOString();
}

const weekdayNames = ['周日', '周一', '周二', '周三', '周四', '周五', '周六'];

/** The cadence label; Chinese in both languages. */
export function formatCadence(cadence: Cadence): string {
  if (cadence?.type === 'weekly') return `${weekdayNames[cadence.weekday] ?? '每周'} ${cadence.time}`;
  return `每天 ${cadence?.time ?? ''}`;
}

function isObject(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null && !Array.isArray(value);
}

function distinctTexts(value: unknown): string[] {
  const seen = new Set<string>();
  for (const item of Array.isArray(value) ? value : []) {
    if (typeof item === 'string' && item && !seen.has(item)) seen.add(item);
  }
  return [...seen];
}

function normalizeCadence(value: unknown): Cadence {
  const record = isObject(value) ? value : {};
  const time = typeof record.time === 'string' ? record.time : '02:00';
  if (record.type === 'weekly') return { type: 'weekly', weekday: Number(record.weekday), time };
  return { type: 'daily', time };
}

function normalizeOverrides(value: unknown): TemplateOverrides {
  const overrides: TemplateOverrides = {};
  if (!isObject(value)) return overrides;
  for (const key of ['emailSubjectTemplate', 'emailBodyTemplate', 'webhookBodyTemplate'] as const) {
    if (typeof value[key] === 'string' && value[key]) overrides[key] = value[key] as string;
  }
  return overrides;
}

export function normalizeScheduledBackupTask(value: unknown): ScheduledBackupTask | null {
  if (!isObject(value) || typeof value.id !== 'string' || !value.id) return null;
  const task: ScheduledBackupTask = {
    id: value.id,
    name: typeof value.name === 'string' ? value.name.trim() : '',
    enabled: value.enabled === true,
    deviceIds: distinctTexts(value.deviceIds),
    cadence: normalizeCadence(value.cadence),
    notifyChannelIds: distinctTexts(value.notifyChannelIds),
    templateOverrides: normalizeOverrides(value.templateOverrides),
    createdAt: typeof value.createdAt === 'string' ? value.createdAt : '',
    updatedAt: typeof value.updatedAt === 'string' ? value.updatedAt : '',
  };
  if (typeof value.lastRunAt === 'string') task.lastRunAt = value.lastRunAt;
  if (isObject(value.lastSummary)) task.lastSummary = value.lastSummary as unknown as ScheduledRunSummary;
  if (typeof value.nextRunAt === 'string' && task.enabled) task.nextRunAt = value.nextRunAt;
  return task;
}

function readTasks(stored: unknown): ScheduledBackupTask[] {
  const tasks = isObject(stored) && Array.isArray(stored.tasks) ? stored.tasks : [];
  return tasks.map(normalizeScheduledBackupTask).filter((task): task is ScheduledBackupTask => task !== null);
}

export function createScheduledBackupStore(backend: StoreBackend, options: { now?: () => Date } = {}) {
  const now = () => (options.now ? options.now() : new Date());
  const store = new RecordStore(backend, {
    file: 'scheduled-backups.json',
    key: 'scheduledBackups',
    localKey: brandConfig.scheduledBackupsStorageKey,
    label: 'scheduled backup tasks',
  });

  async function listScheduledBackupTasks(): Promise<ScheduledBackupTask[]> {
    return readTasks(await store.read());
  }

  /**
   * Reads, changes and writes the task list as one step. A store file that refused the write while the
   * local copy took it still counts as written (the copy is read first and written back later).
   */
  async function changeTasks<T>(change: (tasks: ScheduledBackupTask[]) => { tasks: ScheduledBackupTask[] | null; result: T }): Promise<T> {
    let outcome: { tasks: ScheduledBackupTask[] | null; result: T } | undefined;
    let wrote = false;
    try {
      await store.update(
        (stored) => {
          outcome = change(readTasks(stored));
          return outcome.tasks;
        },
        (tasks) => {
          if (tasks === null) return undefined;
          wrote = true;
          return { tasks };
        },
      );
    } catch (error) {
      if (!(error instanceof StoreWriteError && error.keptLocally) || !outcome) throw error;
    } finally {
      if (wrote) notifyScheduledBackupsChanged();
    }
    return (outcome as { result: T }).result;
  }

  function stored(input: ScheduledBackupInput, existing: ScheduledBackupTask | undefined, id: string): ScheduledBackupTask {
    const stamp = now();
    const task = normalizeScheduledBackupTask({
      id,
      name: input.name,
      enabled: input.enabled,
      deviceIds: input.deviceIds,
      cadence: input.cadence,
      notifyChannelIds: input.notifyChannelIds,
      templateOverrides: input.templateOverrides ?? existing?.templateOverrides,
      lastRunAt: existing?.lastRunAt,
      lastSummary: existing?.lastSummary,
      createdAt: existing?.createdAt ?? stamp.toISOString(),
      updatedAt: stamp.toISOString(),
    }) as ScheduledBackupTask;
    if (task.enabled) task.nextRunAt = computeNextRunAt(task.cadence, stamp);
    return task;
  }

  // Tasks created within one millisecond still get ids of their own.
  function freshId(tasks: ScheduledBackupTask[]): string {
    const taken = new Set(tasks.map((task) => task.id));
    let ms = now().getTime();
    while (taken.has(`scheduled-backup-${ms}`)) ms += 1;
    return `scheduled-backup-${ms}`;
  }

  function upsertScheduledBackupTask(input: ScheduledBackupInput): Promise<ScheduledBackupTask> {
    return changeTasks((tasks) => {
      const index = input.id ? tasks.findIndex((task) => task.id === input.id) : -1;
      const existing = index >= 0 ? tasks[index] : undefined;
      const task = stored(input, existing, existing?.id ?? input.id ?? freshId(tasks));
      const next = [...tasks];
      if (index >= 0) next[index] = task;
      else next.push(task);
      return { tasks: next, result: task };
    });
  }

  function setScheduledBackupTaskEnabled(id: string, enabled: boolean): Promise<ScheduledBackupTask | null> {
    return changeTasks((tasks) => {
      const index = tasks.findIndex((task) => task.id === id);
      if (index < 0) return { tasks: null, result: null };
      const task = stored({ ...tasks[index], enabled }, tasks[index], id);
      const next = [...tasks];
      next[index] = task;
      return { tasks: next, result: task };
    });
  }

  function deleteScheduledBackupTask(id: string): Promise<boolean> {
    return changeTasks((tasks) => {
      const kept = tasks.filter((task) => task.id !== id);
      return kept.length === tasks.length ? { tasks: null, result: false } : { tasks: kept, result: true };
    });
  }

  function recordScheduledBackupRun(id: string, summary: ScheduledRunSummary): Promise<ScheduledBackupTask | null> {
    return changeTasks((tasks) => {
      const index = tasks.findIndex((task) => task.id === id);
      if (index < 0) return { tasks: null, result: null };
      const task: ScheduledBackupTask = { ...tasks[index], lastRunAt: summary.finishedAt, lastSummary: summary, updatedAt: now().toISOString() };
      delete task.nextRunAt;
      if (task.enabled) task.nextRunAt = computeNextRunAt(task.cadence, new Date(summary.finishedAt));
      const next = [...tasks];
      next[index] = task;
      return { tasks: next, result: task };
    });
  }

  return {
    listScheduledBackupTasks,
    async getScheduledBackupTask(id: string): Promise<ScheduledBackupTask | null> {
      return (await listScheduledBackupTasks()).find((task) => task.id === id) ?? null;
    },
    upsertScheduledBackupTask,
    setScheduledBackupTaskEnabled,
    deleteScheduledBackupTask,
    recordScheduledBackupRun,
    async hasEnabledScheduledBackup(): Promise<boolean> {
      return (await listScheduledBackupTasks()).some((task) => task.enabled);
    },
  };
}

export type ScheduledBackupStore = ReturnType<typeof createScheduledBackupStore>;

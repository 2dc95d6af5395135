import { subscribeScheduledBackups, type ScheduledBackupStore, type ScheduledBackupTask } from '../shell/settings/scheduledBackups';

// The scheduler of the scheduled backups: one timer per enabled task while the interface lives. It needs nothing
// of the backup engine, so it can run from the sign-in screen on without loading it.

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
    // Stopped while the run asked: a stopped scheduler keeps no timers.
    if (!this.unsubscribe) return;
    const existing = this.timers.get(taskId);
    if (existing) clearTimeout(existing);
    const timer = setTimeout(() => {
      this.timers.delete(taskId);
      void this.executeTask(taskId, dueAt);
    }, signInCheckMs);
    this.timers.set(taskId, timer);
  }
}

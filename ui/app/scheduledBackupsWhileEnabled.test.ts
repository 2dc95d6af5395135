import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { ScheduledBackupScheduler } from '../devices/scheduledBackupScheduler';
import { MemoryStore } from '../shell/settings/memoryStore.testing';
import { createScheduledBackupStore, type ScheduledBackupInput } from '../shell/settings/scheduledBackups';
import { runScheduledBackupsWhileEnabled } from './scheduledBackupsWhileEnabled';

const hour = 60 * 60 * 1000;
const day = 24 * hour;

const nightly: ScheduledBackupInput = {
  name: 'nightly',
  enabled: true,
  deviceIds: ['d1'],
  cadence: { type: 'daily', time: '02:00' },
  notifyChannelIds: [],
};

// The task store on a memory backend and the real scheduler behind a start that loads it as the interface does
// (asynchronously); every run, start and stop is noted.
function setUp(options: { failFirstStart?: boolean; holdStart?: Promise<void> } = {}) {
  const tasks = createScheduledBackupStore(new MemoryStore().backend());
  const runs: string[] = [];
  const noted = { begun: 0, starts: 0, stops: 0, failedStarts: 0 };
  const start = async () => {
    noted.begun += 1;
    await (options.holdStart ?? Promise.resolve());
    if (options.failFirstStart && noted.failedStarts === 0) {
      noted.failedStarts += 1;
      throw new Error('chunk not loaded');
    }
    noted.starts += 1;
    const scheduler = new ScheduledBackupScheduler({
      store: tasks,
      // As the runner does, the run's summary moves the task's next run on.
      run: async (task) => {
        runs.push(task.name);
        await tasks.recordScheduledBackupRun(task.id, { taskId: task.id, finishedAt: new Date().toISOString() } as never);
      },
      signedIn: async () => true,
    });
    void scheduler.start();
    return () => {
      noted.stops += 1;
      scheduler.stop();
    };
  };
  const end = runScheduledBackupsWhileEnabled({ hasEnabled: tasks.hasEnabledScheduledBackup, start });
  return { tasks, runs, noted, end };
}

beforeEach(() => {
  vi.useFakeTimers();
  vi.setSystemTime(new Date(2024, 0, 8, 12, 0, 0));
  vi.spyOn(console, 'error').mockImplementation(() => {});
});
afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe('runScheduledBackupsWhileEnabled', () => {
  it('schedules a backup enabled after the start, and stops when none is enabled any more', async () => {
    const { tasks, runs, noted, end } = setUp();
    await vi.advanceTimersByTimeAsync(1000);
    // Nothing enabled at the start: the scheduler is not even loaded.
    expect(noted.starts).toBe(0);

    // Created disabled, then enabled from its card: the next 02:00 runs it.
    const task = await tasks.upsertScheduledBackupTask({ ...nightly, enabled: false });
    await vi.advanceTimersByTimeAsync(1000);
    expect(noted.starts).toBe(0);
    await tasks.setScheduledBackupTaskEnabled(task.id, true);
    await vi.advanceTimersByTimeAsync(1000);
    expect(noted.starts).toBe(1);
    await vi.advanceTimersByTimeAsync(15 * hour);
    expect(runs).toEqual(['nightly']);

    // Turned off: the scheduler stops and the next night passes without a run.
    await tasks.setScheduledBackupTaskEnabled(task.id, false);
    await vi.advanceTimersByTimeAsync(1000);
    expect(noted.stops).toBe(1);
    await vi.advanceTimersByTimeAsync(day);
    expect(runs).toEqual(['nightly']);

    // A second task created enabled starts it again; ending stops it for good.
    await tasks.upsertScheduledBackupTask({ ...nightly, name: 'weekly', cadence: { type: 'weekly', weekday: 3, time: '01:00' } });
    await vi.advanceTimersByTimeAsync(1000);
    expect(noted.starts).toBe(2);
    end();
    expect(noted.stops).toBe(2);
    await tasks.setScheduledBackupTaskEnabled(task.id, true);
    await vi.advanceTimersByTimeAsync(7 * day);
    expect(runs).toEqual(['nightly']);
    expect(noted.starts).toBe(2);
  });

  it('ends a scheduler whose start was still loading, and runs nothing', async () => {
    let release = () => {};
    const holdStart = new Promise<void>((resolve) => (release = resolve));
    const { tasks, runs, noted, end } = setUp({ holdStart });
    await tasks.upsertScheduledBackupTask(nightly);
    // The start is under way (its load held); the interface goes away before the scheduler is there.
    for (let step = 0; step < 100 && noted.begun === 0; step++) await vi.advanceTimersByTimeAsync(1);
    expect(noted.begun).toBe(1);
    end();
    expect(noted.stops).toBe(0);
    release();
    await vi.advanceTimersByTimeAsync(2 * day);
    expect(noted).toMatchObject({ begun: 1, starts: 1, stops: 1 });
    expect(runs).toEqual([]);
  });

  it('tries a start that failed again with the next change, not in a loop', async () => {
    const { tasks, runs, noted, end } = setUp({ failFirstStart: true });
    const task = await tasks.upsertScheduledBackupTask(nightly);
    await vi.advanceTimersByTimeAsync(1000);
    expect(noted).toMatchObject({ starts: 0, stops: 0, failedStarts: 1 });
    await tasks.upsertScheduledBackupTask({ ...nightly, id: task.id, name: 'renamed' });
    await vi.advanceTimersByTimeAsync(15 * hour);
    expect(noted.starts).toBe(1);
    expect(runs).toEqual(['renamed']);
    end();
  });

  it('tries a start that threw before returning a promise again with the next change', async () => {
    const tasks = createScheduledBackupStore(new MemoryStore().backend());
    const calls = { starts: 0, stops: 0 };
    const start = (): Promise<() => void> => {
      calls.starts += 1;
      if (calls.starts === 1) throw new Error('not loaded');
      return Promise.resolve(() => {
        calls.stops += 1;
      });
    };
    const end = runScheduledBackupsWhileEnabled({ hasEnabled: tasks.hasEnabledScheduledBackup, start });
    const task = await tasks.upsertScheduledBackupTask(nightly);
    await vi.advanceTimersByTimeAsync(1000);
    expect(calls).toEqual({ starts: 1, stops: 0 });
    await tasks.upsertScheduledBackupTask({ ...nightly, id: task.id, name: 'renamed' });
    await vi.advanceTimersByTimeAsync(1000);
    expect(calls).toEqual({ starts: 2, stops: 0 });
    end();
    expect(calls).toEqual({ starts: 2, stops: 1 });
  });
});

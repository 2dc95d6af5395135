import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { storedTextLabel } from '../shell/storedTexts';
import { defaultAppSettings, type AppSettings } from '../shell/settings/appSettings';
import { MemoryStore } from '../shell/settings/memoryStore.testing';
import { computeNextRunAt, createScheduledBackupStore, formatCadence, type Cadence, type ScheduledBackupTask } from '../shell/settings/scheduledBackups';
import { createConfigHistory } from './configVersions';
import { createDeviceStore } from './deviceStore';
import { createScheduledBackupRunner } from './scheduledBackupRunner';
import { retryCeilingMs, retryFirstMs, ScheduledBackupScheduler, signInCheckMs } from './scheduledBackupScheduler';

const savedZone = process.env.TZ;
beforeEach(() => {
  vi.spyOn(console, 'error').mockImplementation(() => {});
});
afterEach(() => {
  process.env.TZ = savedZone;
  vi.useRealTimers();
});

describe('computeNextRunAt', () => {
  // 2024-01-08 is a Monday.
  const cases: Array<{ name: string; cadence: Cadence; from: string; next: string }> = [
    { name: 'daily, exactly at the time: tomorrow', cadence: { type: 'daily', time: '02:00' }, from: '2024-01-08T02:00:00', next: '2024-01-09T02:00:00' },
    { name: 'daily, a minute before: today', cadence: { type: 'daily', time: '02:00' }, from: '2024-01-08T01:59:00', next: '2024-01-08T02:00:00' },
    { name: 'daily, not a number: midnight', cadence: { type: 'daily', time: 'x:y' }, from: '2024-01-08T01:00:00', next: '2024-01-09T00:00:00' },
    {
      name: 'weekly Monday, on Monday after the time: next Monday',
      cadence: { type: 'weekly', weekday: 1, time: '02:00' },
      from: '2024-01-08T03:00:00',
      next: '2024-01-15T02:00:00',
    },
    {
      name: 'weekly Monday, on Monday before the time: today',
      cadence: { type: 'weekly', weekday: 1, time: '02:00' },
      from: '2024-01-08T01:00:00',
      next: '2024-01-08T02:00:00',
    },
    {
      name: 'weekly Monday, on Wednesday: five days ahead',
      cadence: { type: 'weekly', weekday: 1, time: '02:00' },
      from: '2024-01-10T12:00:00',
      next: '2024-01-15T02:00:00',
    },
    {
      name: 'weekly Sunday from Saturday night',
      cadence: { type: 'weekly', weekday: 0, time: '23:30' },
      from: '2024-01-13T23:45:00',
      next: '2024-01-14T23:30:00',
    },
  ];
  for (const zone of ['Asia/Shanghai', 'America/New_York']) {
    it.each(cases)(`${zone}: $name`, ({ cadence, from, next }) => {
      process.env.TZ = zone;
      // Local wall-clock times in the zone: parsed without an offset, they are local.
      expect(computeNextRunAt(cadence, new Date(from))).toBe(new Date(next).toISOString());
    });
  }

  it('keeps the local time across a daylight saving change', () => {
    process.env.TZ = 'America/New_York';
    // 2024-03-10 02:00 does not exist there; a 01:30 run on the 9th is followed by 01:30 on the 10th (EST -> EDT).
    expect(computeNextRunAt({ type: 'daily', time: '01:30' }, new Date('2024-03-09T01:30:00'))).toBe('2024-03-10T06:30:00.000Z');
    expect(computeNextRunAt({ type: 'daily', time: '01:30' }, new Date('2024-03-10T01:30:00'))).toBe('2024-03-11T05:30:00.000Z');
  });

  it.each([
    [{ type: 'daily', time: '02:00' }, '每天 02:00'],
    [{ type: 'weekly', weekday: 0, time: '03:15' }, '周日 03:15'],
    [{ type: 'weekly', weekday: 6, time: '03:15' }, '周六 03:15'],
    [{ type: 'weekly', weekday: 9, time: '03:15' }, '每周 03:15'],
  ] as Array<[Cadence, string]>)('formats %j as %s', (cadence, label) => {
    expect(formatCadence(cadence)).toBe(label);
  });
});

function setup(options: { channels?: Partial<AppSettings> } = {}) {
  const memory = new MemoryStore();
  let clock = new Date('2026-03-05T10:00:00Z');
  const now = () => clock;
  const devices = createDeviceStore({ backend: memory.backend(), writeDevices: memory.deviceWriter(), recordAudit: async () => {} });
  const tasks = createScheduledBackupStore(memory.backend(), { now });
  const outputs = new Map<string, { success: boolean; output?: string; error?: string }>();
  const configs = createConfigHistory({
    store: devices,
    now,
    execute: async (device) => outputs.get(device.id) ?? { success: true, output: `sysname ${device.name}` },
  });
  const settings = { ...defaultAppSettings('zh-CN'), ...options.channels } as AppSettings;
  // Each notification notes the finish time of the run the store holds as it is sent.
  const sent: Array<{ kind: string; subject?: string; body: string; recorded?: string }> = [];
  const recorded = async () => (await tasks.listScheduledBackupTasks()).map((task) => task.lastRunAt ?? '').join();
  const failWebhook = { on: false };
  const runner = createScheduledBackupRunner({
    store: tasks,
    configs,
    loadDevices: () => devices.loadDevices(),
    loadAppSettings: async () => settings,
    sendEmail: async (_channel, subject, body) => void sent.push({ kind: 'mail', subject, body, recorded: await recorded() }),
    sendWebhook: async (_channel, body) => {
      if (failWebhook.on) throw new Error('Webhook request failed (500): down');
      sent.push({ kind: 'webhook', body, recorded: await recorded() });
    },
    now,
  });
  return { memory, devices, tasks, runner, outputs, settings, sent, failWebhook, advance: (ms: number) => (clock = new Date(clock.getTime() + ms)) };
}

const daily: Cadence = { type: 'daily', time: '02:00' };

describe('scheduled backup store', () => {
  it('normalises, computes the next run from now when enabled, and keeps run results across edits', async () => {
    process.env.TZ = 'UTC';
    const { tasks, memory } = setup();
    const created = await tasks.upsertScheduledBackupTask({
      name: '  core  ',
      enabled: true,
      deviceIds: ['a', '', 'b', 'a'],
      cadence: daily,
      notifyChannelIds: ['smtp-default', 'smtp-default'],
    });
    expect(created).toMatchObject({ name: 'core', deviceIds: ['a', 'b'], notifyChannelIds: ['smtp-default'], templateOverrides: {} });
    expect(created.id).toBe('scheduled-backup-1772704800000');
    expect(created.nextRunAt).toBe('2026-03-06T02:00:00.000Z');
    const summary = { taskId: created.id, finishedAt: '2026-03-06T02:01:00.000Z' } as never;
    expect((await tasks.recordScheduledBackupRun(created.id, summary))?.nextRunAt).toBe('2026-03-07T02:00:00.000Z');
    const off = await tasks.setScheduledBackupTaskEnabled(created.id, false);
    expect(off?.nextRunAt).toBeUndefined();
    expect(off?.lastRunAt).toBe('2026-03-06T02:01:00.000Z');
    // Switched on again, the next run counts from the moment of switching, not from the last run.
    expect((await tasks.setScheduledBackupTaskEnabled(created.id, true))?.nextRunAt).toBe('2026-03-06T02:00:00.000Z');
    expect(await tasks.setScheduledBackupTaskEnabled('nope', true)).toBeNull();
    expect(await tasks.recordScheduledBackupRun('nope', summary)).toBeNull();
    expect(await tasks.deleteScheduledBackupTask('nope')).toBe(false);
    expect(await tasks.deleteScheduledBackupTask(created.id)).toBe(true);
    expect(memory.files.get('scheduled-backups.json')?.scheduledBackups).toEqual({ tasks: [] });
  });

  it('never loses a run summary to a concurrent edit, and notifies each write', async () => {
    const { tasks } = setup();
    const { subscribeScheduledBackups } = await import('../shell/settings/scheduledBackups');
    let notices = 0;
    const stop = subscribeScheduledBackups(() => (notices += 1));
    const task = await tasks.upsertScheduledBackupTask({ name: 'n', enabled: true, deviceIds: ['a'], cadence: daily, notifyChannelIds: [] });
    const summary = { taskId: task.id, finishedAt: '2026-03-06T02:01:00.000Z', success: 1 } as never;
    await Promise.all([
      tasks.recordScheduledBackupRun(task.id, summary),
      tasks.upsertScheduledBackupTask({ ...task, name: 'renamed' }),
      tasks.upsertScheduledBackupTask({ name: 'other', enabled: false, deviceIds: [], cadence: daily, notifyChannelIds: [] }),
    ]);
    stop();
    const [stored, other] = await tasks.listScheduledBackupTasks();
    expect(stored).toMatchObject({ name: 'renamed', lastSummary: { success: 1 } });
    expect(other.name).toBe('other');
    expect(notices).toBe(4);
  });

  it('falls back to local storage when the store file refuses writes', async () => {
    const { tasks, memory } = setup();
    memory.failWrites = true;
    const task = await tasks.upsertScheduledBackupTask({ name: 'n', enabled: true, deviceIds: ['a'], cadence: daily, notifyChannelIds: [] });
    expect((await tasks.getScheduledBackupTask(task.id))?.name).toBe('n');
    expect(JSON.parse(memory.local.get('kalvenor:scheduled-backups') ?? '{}').tasks).toHaveLength(1);
  });
});

describe('runScheduledBackup', () => {
  it('lists deleted, non-network and unreachable devices and stores the summary', async () => {
    process.env.TZ = 'UTC';
    const { devices, tasks, runner, outputs } = setup();
    const good = await devices.createDevice({ name: 'core', ip: '10.0.0.1', sshConfig: { host: 'h' } });
    const down = await devices.createDevice({ name: 'edge', ip: '10.0.0.2', telnetConfig: { host: 'h' } });
    const server = await devices.createDevice({ name: 'srv', ip: '10.0.0.3', assetKind: 'linux', sshConfig: { host: 'h' } });
    outputs.set(down.id, { success: false, error: 'Connection refused' });
    const task = await tasks.upsertScheduledBackupTask({
      name: 'night',
      enabled: true,
      deviceIds: ['gone', good.id, down.id, server.id],
      cadence: daily,
      notifyChannelIds: [],
    });
    const summary = await runner.runScheduledBackup(task, new Date('2026-03-06T02:00:00Z'));
    expect(summary).toMatchObject({ total: 4, success: 1, failed: 1, status: 'partial', notificationErrors: [] });
    expect(summary.skippedDevices).toEqual([
      { deviceId: 'gone', deviceName: '已删除设备', deviceIp: '-', reason: '设备不存在，已跳过' },
      { deviceId: server.id, deviceName: 'srv', deviceIp: '10.0.0.3', reason: '非网络设备不支持配置备份，已跳过' },
    ]);
    expect(summary.failedDevices).toEqual([{ deviceId: down.id, deviceName: 'edge', deviceIp: '10.0.0.2', reason: 'Connection refused' }]);
    expect((await devices.getDevice(good.id))?.configVersions?.[0]).toMatchObject({ description: '定时备份', config: 'sysname core' });
    const stored = await tasks.getScheduledBackupTask(task.id);
    expect(stored?.lastSummary).toEqual(summary);
    expect(stored?.nextRunAt).toBe('2026-03-06T02:00:00.000Z');
  });

  it.each([
    ['every device deleted', ['gone-1', 'gone-2'], 'failed'],
    ['no device at all', [], 'partial'],
  ])('rates a task with %s as %s', async (_name, ids, status) => {
    const { tasks, runner } = setup();
    const task = await tasks.upsertScheduledBackupTask({ name: 'n', enabled: true, deviceIds: ids, cadence: daily, notifyChannelIds: [] });
    expect((await runner.runScheduledBackup(task)).status).toBe(status);
  });

  it('notifies the chosen enabled channels and turns a successful run partial when one fails', async () => {
    const settings = defaultAppSettings('en-US');
    const [smtp, webhook] = settings.notificationChannels;
    const channels = {
      notificationChannels: [
        { ...smtp, enabled: true },
        { ...webhook, enabled: true, bodyTemplate: '{"s":"{{status}}","d":"{{failedDevices}}"}' },
      ],
    };
    const { devices, tasks, runner, sent, failWebhook } = setup({ channels: { ...settings, ...channels } as never });
    const device = await devices.createDevice({ name: 'core "1"', ip: '10.0.0.1', sshConfig: { host: 'h' } });
    const task = await tasks.upsertScheduledBackupTask({
      name: 'night',
      enabled: true,
      deviceIds: [device.id],
      cadence: daily,
      notifyChannelIds: ['smtp-default', 'webhook-default'],
      templateOverrides: { emailSubjectTemplate: '{{taskName}} is {{status}}' },
    });
    const ok = await runner.runScheduledBackup(task);
    expect(ok.status).toBe('success');
    expect(sent.map((s) => s.kind)).toEqual(['mail', 'webhook']);
    // The run is stored before anyone is told: a crash while notifying does not run it again.
    expect(sent.map((s) => s.recorded)).toEqual([ok.finishedAt, ok.finishedAt]);
    expect(sent[0].subject).toBe('night is Success');
    expect(sent[0].body).toContain('Failed devices: None');
    expect(JSON.parse(sent[1].body)).toEqual({ s: 'Success', d: 'None' });
    // Stored in one language whatever the run's, shown in the interface's.
    const description = (await devices.getDevice(device.id))?.configVersions?.[0].description;
    expect(description).toBe('定时备份');
    expect(storedTextLabel('records.configVersions', description, 'en-US')).toBe('Scheduled backup');

    failWebhook.on = true;
    const partial = await runner.runScheduledBackup((await tasks.getScheduledBackupTask(task.id)) as ScheduledBackupTask);
    expect(partial.status).toBe('partial');
    expect(partial.notificationErrors).toEqual(['Webhook notification: Webhook request failed (500): down']);
    expect((await tasks.getScheduledBackupTask(task.id))?.lastSummary).toMatchObject({ status: 'partial', notificationErrors: partial.notificationErrors });
  });

  // The list of problems is joined by line breaks: over a text/plain channel a JSON template still sends JSON, so the
  // core can fill the template's secrets by its structure.
  it.each([
    ['a JSON channel', 'application/json'],
    ['a text channel with a JSON template', 'text/plain'],
  ])('sends a JSON template as JSON over %s', async (_, contentType) => {
    const settings = defaultAppSettings('en-US');
    const [, webhook] = settings.notificationChannels;
    const channels = {
      notificationChannels: [{ ...webhook, enabled: true, contentType, bodyTemplate: '{"s": "{{status}}", "n": {{failed}}, "d": "{{failedDevices}}"}' }],
    };
    const { tasks, runner, sent } = setup({ channels: { ...settings, ...channels } as never });
    const task = await tasks.upsertScheduledBackupTask({
      name: 'night',
      enabled: true,
      deviceIds: ['gone-1', 'gone-2'],
      cadence: daily,
      notifyChannelIds: ['webhook-default'],
    });
    await runner.runScheduledBackup(task);
    const problem = 'Deleted device (-): Device does not exist, skipped';
    expect(JSON.parse(sent[0].body ?? '')).toEqual({ s: 'Failed', n: 0, d: `${problem}\n${problem}` });
  });

  it('marks a run that starts well after its planned time as delayed', async () => {
    const memory = new MemoryStore();
    const tasks = createScheduledBackupStore(memory.backend());
    const devices = createDeviceStore({ backend: memory.backend(), writeDevices: memory.deviceWriter(), recordAudit: async () => {} });
    const runner = createScheduledBackupRunner({
      store: tasks,
      configs: createConfigHistory({ store: devices, execute: async () => ({ success: true, output: 'x' }) }),
      loadDevices: () => devices.loadDevices(),
      loadAppSettings: async () => defaultAppSettings('zh-CN'),
      now: () => new Date('2026-03-05T09:00:00Z'),
    });
    const task = await tasks.upsertScheduledBackupTask({ name: 'n', enabled: true, deviceIds: [], cadence: daily, notifyChannelIds: [] });
    expect((await runner.runScheduledBackup(task, new Date('2026-03-05T02:00:00Z'))).delayedFrom).toBe('2026-03-05T02:00:00.000Z');
    expect((await runner.runScheduledBackup(task, new Date('2026-03-05T08:59:30Z'))).delayedFrom).toBeUndefined();
  });

  it('fails every device with the permission text when nobody may write devices', async () => {
    const memory = new MemoryStore();
    const open = createDeviceStore({ backend: memory.backend(), writeDevices: memory.deviceWriter(), recordAudit: async () => {} });
    const device = await open.createDevice({ name: 'core', sshConfig: { host: 'h' } });
    const locked = createDeviceStore({
      backend: memory.backend(),
      writeDevices: memory.deviceWriter({ permissions: null }),
      recordAudit: async () => {},
    });
    const tasks = createScheduledBackupStore(memory.backend());
    const runner = createScheduledBackupRunner({
      store: tasks,
      configs: createConfigHistory({ store: locked, execute: async () => ({ success: true, output: 'x' }) }),
      loadDevices: () => locked.loadDevices(),
      loadAppSettings: async () => defaultAppSettings('zh-CN'),
    });
    const task = await tasks.upsertScheduledBackupTask({ name: 'n', enabled: true, deviceIds: [device.id], cadence: daily, notifyChannelIds: [] });
    const summary = await runner.runScheduledBackup(task);
    expect(summary.failedDevices.map((d) => d.reason)).toEqual(['请先登录后再操作。']);
    expect(summary.status).toBe('failed');
  });
});

describe('ScheduledBackupScheduler', () => {
  function scheduler(run: (task: ScheduledBackupTask, tasks: ReturnType<typeof createScheduledBackupStore>) => Promise<unknown>, session = { signedIn: true }) {
    // Times come from the fake clock of each test.
    const tasks = createScheduledBackupStore(new MemoryStore().backend());
    const runs: string[] = [];
    const instance = new ScheduledBackupScheduler({
      store: tasks,
      run: async (task) => {
        runs.push(task.id);
        return run(task, tasks);
      },
      signedIn: async () => session.signedIn,
    });
    return { tasks, runs, instance };
  }

  it('holds a run that comes due while nobody is signed in and runs it once at the next sign-in', async () => {
    vi.useFakeTimers({ now: new Date('2026-03-05T10:00:00Z') });
    const session = { signedIn: false };
    const { tasks, runs, instance } = scheduler(
      (task, store) => store.recordScheduledBackupRun(task.id, { taskId: task.id, finishedAt: new Date().toISOString() } as never),
      session,
    );
    const task = await tasks.upsertScheduledBackupTask({ name: 'n', enabled: true, deviceIds: [], cadence: daily, notifyChannelIds: [] });
    await tasks.recordScheduledBackupRun(task.id, { taskId: task.id, finishedAt: '2026-03-01T02:00:00.000Z' } as never);
    await instance.start();
    await vi.advanceTimersByTimeAsync(10 * 60 * 1000);
    expect(runs).toEqual([]);
    // Not a failure: the task keeps its passed next run, so it still shows as due (delayed).
    expect(Date.parse((await tasks.getScheduledBackupTask(task.id))?.nextRunAt ?? '')).toBeLessThan(Date.now());
    session.signedIn = true;
    await vi.advanceTimersByTimeAsync(signInCheckMs);
    expect(runs).toEqual([task.id]);
    await vi.advanceTimersByTimeAsync(10 * 60 * 1000);
    expect(runs).toEqual([task.id]);
    instance.stop();
  });

  it('runs a task due at start once, even when two quick writes re-arm every timer', async () => {
    vi.useFakeTimers({ now: new Date('2026-03-05T10:00:00Z') });
    const { tasks, runs, instance } = scheduler(async (task, store) => {
      await new Promise((resolve) => setTimeout(resolve, 1000));
      await store.recordScheduledBackupRun(task.id, { taskId: task.id, finishedAt: new Date().toISOString() } as never);
    });
    const task = await tasks.upsertScheduledBackupTask({ name: 'n', enabled: true, deviceIds: [], cadence: daily, notifyChannelIds: [] });
    // The interface was not running at the planned time.
    await tasks.recordScheduledBackupRun(task.id, { taskId: task.id, finishedAt: '2026-03-01T02:00:00.000Z' } as never);
    const overdue = await tasks.getScheduledBackupTask(task.id);
    expect(overdue?.nextRunAt).toBe(computeNextRunAt(daily, new Date('2026-03-01T02:00:00.000Z')));
    await instance.start();
    await tasks.upsertScheduledBackupTask({ ...(overdue as ScheduledBackupTask), name: 'edit 1' });
    await tasks.recordScheduledBackupRun(task.id, { taskId: task.id, finishedAt: '2026-03-01T02:00:00.000Z' } as never);
    await vi.advanceTimersByTimeAsync(5000);
    expect(runs).toEqual([task.id]);
    instance.stop();
  });

  it('backs off a run that fails before its summary is stored: 5 minutes, doubling up to an hour', async () => {
    vi.useFakeTimers({ now: new Date('2026-03-05T10:00:00Z') });
    const { tasks, runs, instance } = scheduler(async () => {
      throw new Error('device store unreadable');
    });
    const task = await tasks.upsertScheduledBackupTask({ name: 'n', enabled: true, deviceIds: [], cadence: daily, notifyChannelIds: [] });
    await tasks.recordScheduledBackupRun(task.id, { taskId: task.id, finishedAt: '2026-03-01T02:00:00.000Z' } as never);
    await instance.start();
    await vi.advanceTimersByTimeAsync(10);
    expect(runs).toHaveLength(1);
    const gaps = [retryFirstMs, 2 * retryFirstMs, 4 * retryFirstMs, 8 * retryFirstMs, retryCeilingMs, retryCeilingMs];
    for (const gap of gaps) {
      const before = runs.length;
      await vi.advanceTimersByTimeAsync(gap - 1000);
      expect(runs).toHaveLength(before);
      await vi.advanceTimersByTimeAsync(1000);
      expect(runs).toHaveLength(before + 1);
    }
    instance.stop();
    await vi.advanceTimersByTimeAsync(2 * retryCeilingMs);
    expect(runs).toHaveLength(gaps.length + 1);
  });

  it('does not run a task switched off or deleted before its timer fires', async () => {
    vi.useFakeTimers({ now: new Date('2026-03-05T01:59:00') });
    const { tasks, runs, instance } = scheduler((task, store) =>
      store.recordScheduledBackupRun(task.id, { taskId: task.id, finishedAt: new Date().toISOString() } as never),
    );
    const off = await tasks.upsertScheduledBackupTask({ name: 'off', enabled: true, deviceIds: [], cadence: daily, notifyChannelIds: [] });
    const gone = await tasks.upsertScheduledBackupTask({ name: 'gone', enabled: true, deviceIds: [], cadence: daily, notifyChannelIds: [] });
    const kept = await tasks.upsertScheduledBackupTask({ name: 'kept', enabled: true, deviceIds: [], cadence: daily, notifyChannelIds: [] });
    await instance.start();
    await tasks.setScheduledBackupTaskEnabled(off.id, false);
    await tasks.deleteScheduledBackupTask(gone.id);
    await vi.advanceTimersByTimeAsync(2 * 60 * 1000);
    expect(runs).toEqual([kept.id]);
    instance.stop();
  });

  it('sets no sign-in wait once stopped while a due run was asking whether someone is signed in', async () => {
    vi.useFakeTimers({ now: new Date('2026-03-05T10:00:00Z') });
    const tasks = createScheduledBackupStore(new MemoryStore().backend());
    const answers: ((signedIn: boolean) => void)[] = [];
    const runs: string[] = [];
    const instance = new ScheduledBackupScheduler({
      store: tasks,
      run: async (task) => runs.push(task.id),
      signedIn: () => new Promise<boolean>((resolve) => answers.push(resolve)),
    });
    const task = await tasks.upsertScheduledBackupTask({ name: 'n', enabled: true, deviceIds: [], cadence: daily, notifyChannelIds: [] });
    await tasks.recordScheduledBackupRun(task.id, { taskId: task.id, finishedAt: '2026-03-01T02:00:00.000Z' } as never);
    await instance.start();
    await vi.advanceTimersByTimeAsync(1000);
    expect(answers).toHaveLength(1);
    instance.stop();
    answers[0](false);
    await vi.advanceTimersByTimeAsync(0);
    expect(vi.getTimerCount()).toBe(0);
    await vi.advanceTimersByTimeAsync(10 * signInCheckMs);
    expect(answers).toHaveLength(1);
    expect(runs).toEqual([]);
  });
});

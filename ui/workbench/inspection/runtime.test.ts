import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { DeviceRecord } from '../../devices/deviceStore';
import { storedTextLabel } from '../../shell/storedTexts';
import { type HealthReport, type InspectionOutcome, NO_MODEL } from './health';
import { abortableSleep, classifyInspectionError, createInspectionTaskRuntime, reportSaver, RUNTIME_KEY, type RuntimeServices } from './runtime';

describe('classifyInspectionError', () => {
  it.each([
    ['巡检任务已取消', 'cancelled', false],
    ["未配置 AI 模型，请在'模型设置'中配置", 'model_config', false],
    ['AI 分析失败: API key invalid', 'model_config', false],
    ['AI 分析失败: request timed out。请检查网络连接和 AI 服务配置', 'model_failure', false],
    ['AI 模型返回的内容中未找到有效的 JSON 格式数据。', 'model_failure', false],
    // An inspection run in English says the same failures in English.
    ['No valid JSON was found in what the AI model returned.', 'model_failure', false],
    ['The AI analysis answer is malformed: Unexpected token', 'model_failure', false],
    ['The AI model returned an empty response. Please check:\n1. Whether the API key is valid', 'model_config', false],
    ['SSH 认证失败', 'authentication', false],
    ['403 Forbidden', 'permission', false],
    ['当前用户缺少权限: device.write', 'permission', false],
    ['设备未配置 SSH 或 Telnet 连接信息', 'collection_config', false],
    ['设备不存在', 'device_missing', false],
    ['采集设备信息失败: connection refused', 'network_transient', true],
    ['Read timed out after 30 s', 'network_transient', true],
    ['ETIMEDOUT', 'network_transient', true],
    ['something odd', 'unknown', false],
  ])('%s → %s', (message, code, retryable) => {
    expect(classifyInspectionError(message)).toEqual({ code, message, retryable });
  });
});

function memoryStorage() {
  const map = new Map<string, string>();
  return { getItem: (k: string) => map.get(k) ?? null, setItem: (k: string, v: string) => void map.set(k, v), map };
}

const report = (score: number): HealthReport => ({
  score,
  status: 's',
  timestamp: '2026-12-14T10:00:00.000Z',
  issues: [],
  baselineCompliance: { passed: 0, failed: 0, details: [] },
});

describe('the inspection task runtime', () => {
  let storage: ReturnType<typeof memoryStorage>;
  let outcomes: Array<InspectionOutcome | (() => Promise<InspectionOutcome>)>;
  let saved: Array<[string, HealthReport]>;
  let devices: Map<string, DeviceRecord>;
  let ids = 0;
  let dispatched: unknown[];

  const services = (over: Partial<RuntimeServices> = {}): RuntimeServices => ({
    inspect: async () => {
      const next = outcomes.shift();
      if (!next) return { success: false, report: null, error: 'no outcome scripted' };
      return typeof next === 'function' ? next() : next;
    },
    saveReport: async (id, r) => {
      saved.push([id, r]);
      return devices.has(id);
    },
    loadDevice: async (id) => devices.get(id) ?? null,
    sleep: abortableSleep,
    now: () => new Date(),
    createId: () => `inspection-${++ids}`,
    storage,
    dispatch: (detail) => dispatched.push(detail),
    ...over,
  });

  beforeEach(() => {
    vi.useFakeTimers();
    vi.setSystemTime(new Date('2026-12-14T10:00:00.000Z'));
    storage = memoryStorage();
    outcomes = [];
    saved = [];
    dispatched = [];
    devices = new Map([['d1', { id: 'd1', name: 'sw-1', ip: '10.0.0.1' }]]);
  });
  afterEach(() => vi.useRealTimers());

  const timeout = { success: false, report: null, error: '采集设备信息失败: connection timed out' };

  it('retries a timeout after 2, 4, 8, 16 and 30 s, then fails with the last error', async () => {
    outcomes = Array(6).fill(timeout);
    const runtime = createInspectionTaskRuntime(services());
    const id = runtime.start(devices.get('d1')!);
    const seen: number[] = [];
    let before = '';
    runtime.subscribe(() => {
      const task = runtime.getSnapshot().tasks[0];
      if (task.status === 'retry_wait' && before !== 'retry_wait') seen.push(Date.parse(task.nextRetryAt!) - Date.now());
      before = task.status;
    });
    const done = runtime.waitForTerminal(id);
    await vi.runAllTimersAsync();
    const task = await done;
    expect(seen).toEqual([2000, 4000, 8000, 16000, 30000]);
    expect(task).toMatchObject({ status: 'failed', attempt: 6, retryCount: 5, message: timeout.error, error: { code: 'network_transient' } });
    expect(task.nextRetryAt).toBeUndefined();
  });

  it('keeps every line the task shows as a stored line, worded in English where shown', async () => {
    outcomes = [timeout, { success: false, report: null, error: NO_MODEL }];
    const runtime = createInspectionTaskRuntime(services());
    const id = runtime.start(devices.get('d1')!);
    const lines = new Set<string>();
    runtime.subscribe(() => {
      const task = runtime.getSnapshot().tasks[0];
      lines.add(task.message);
      if (task.error) lines.add(task.error.message);
    });
    const done = runtime.waitForTerminal(id);
    await vi.runAllTimersAsync();
    expect((await done).status).toBe('failed');
    devices.clear();
    expect(await runtime.retry(id)).toBe(false);
    await vi.runAllTimersAsync();
    expect(lines.size).toBeGreaterThanOrEqual(5);
    for (const line of lines) {
      expect(storedTextLabel('records.inspection', line, 'zh-CN')).toBe(line);
      expect(storedTextLabel('records.inspection', line, 'en-US'), line).not.toMatch(/\p{Script=Han}/u);
    }
  });

  it('a model failure ends at once without a retry', async () => {
    outcomes = [{ success: false, report: null, error: 'AI 模型返回的内容中未找到有效的 JSON 格式数据。' }];
    const runtime = createInspectionTaskRuntime(services());
    const task = await runtime.waitForTerminal(runtime.start(devices.get('d1')!));
    expect(task).toMatchObject({ status: 'failed', attempt: 1, error: { code: 'model_failure', retryable: false } });
    expect(saved).toEqual([]);
  });

  it('cancelling during the retry wait ends the wait at once; a cancelled task cannot be retried', async () => {
    outcomes = [timeout];
    const runtime = createInspectionTaskRuntime(services());
    const id = runtime.start(devices.get('d1')!);
    await vi.advanceTimersByTimeAsync(0);
    expect(runtime.getSnapshot().tasks[0].status).toBe('retry_wait');
    expect(runtime.cancel(id)).toBe(true);
    const task = await runtime.waitForTerminal(id);
    expect(task).toMatchObject({ status: 'cancelled', message: '巡检任务已取消', error: { code: 'cancelled' } });
    expect(vi.getTimerCount()).toBe(0);
    expect(await runtime.retry(id)).toBe(false);
    expect(runtime.cancel(id)).toBe(false);
  });

  it('saves the report with its execution key, dispatches once, and starting the same key again returns the task', async () => {
    outcomes = [{ success: true, report: report(65) }];
    const runtime = createInspectionTaskRuntime(services());
    const id = runtime.start(devices.get('d1')!, 'inspection:d1:batch-1');
    expect(runtime.start(devices.get('d1')!, 'inspection:d1:batch-1')).toBe(id);
    const task = await runtime.waitForTerminal(id);
    expect(task.status).toBe('completed');
    expect(saved).toHaveLength(1);
    expect(saved[0][1].executionKey).toBe('inspection:d1:batch-1');
    expect(dispatched).toEqual([{ taskId: id, deviceId: 'd1', report: { ...report(65), executionKey: 'inspection:d1:batch-1' } }]);
    expect(runtime.getSnapshot().tasks).toHaveLength(1);
  });

  it('a report the store does not take fails in the persistence phase', async () => {
    outcomes = [{ success: true, report: report(90) }];
    devices.clear();
    const runtime = createInspectionTaskRuntime(services({ loadDevice: async () => ({ id: 'gone' }) }));
    const task = await runtime.waitForTerminal(runtime.start({ id: 'gone' }));
    expect(task).toMatchObject({ status: 'failed', phase: 'persistence', message: '巡检完成，但报告保存失败' });
  });

  it('resumes an active task after a reload from its stored attempt, and fails one whose device is gone', async () => {
    outcomes = [timeout];
    const first = createInspectionTaskRuntime(services({ inspect: async (device) => (device.id === 'gone' ? new Promise(() => {}) : timeout) }));
    const id = first.start(devices.get('d1')!);
    first.start({ id: 'gone', name: 'old' });
    await vi.advanceTimersByTimeAsync(0);
    expect(JSON.parse(storage.map.get(RUNTIME_KEY)!).tasks.find((t: { id: string }) => t.id === id).status).toBe('retry_wait');

    // A new window reads the same storage; the old runs are gone with the old page.
    outcomes = [{ success: true, report: report(90) }];
    const reloaded = createInspectionTaskRuntime(services());
    await reloaded.resume();
    await vi.advanceTimersByTimeAsync(0);
    const resumed = reloaded.getSnapshot().tasks.find((t) => t.id === id)!;
    expect(resumed).toMatchObject({ status: 'completed', attempt: 1 });
    const gone = reloaded.getSnapshot().tasks.find((t) => t.deviceId === 'gone')!;
    expect(gone).toMatchObject({ status: 'failed', message: '设备不存在，无法恢复巡检任务', error: { code: 'device_missing' } });
  });

  it('retries a failed task from the first attempt', async () => {
    outcomes = [
      { success: false, report: null, error: 'SSH 认证失败' },
      { success: true, report: report(80) },
    ];
    const runtime = createInspectionTaskRuntime(services());
    const id = runtime.start(devices.get('d1')!);
    expect((await runtime.waitForTerminal(id)).status).toBe('failed');
    expect(await runtime.retry(id)).toBe(true);
    expect((await runtime.waitForTerminal(id)).status).toBe('completed');
  });

  it('unreadable storage starts empty; the list keeps 50 tasks; a task pushed out rejects its waiters', async () => {
    storage.setItem(RUNTIME_KEY, '{broken');
    const runtime = createInspectionTaskRuntime(services({ inspect: () => new Promise(() => {}) }));
    expect(runtime.getSnapshot()).toEqual({ tasks: [], panelOpen: false });
    const first = runtime.start({ id: 'd0' });
    const waiting = runtime.waitForTerminal(first).catch((e: Error) => e.message);
    for (let i = 1; i <= 50; i++) runtime.start({ id: `d${i}` });
    expect(runtime.getSnapshot().tasks).toHaveLength(50);
    expect(runtime.getSnapshot().panelOpen).toBe(true);
    expect(await waiting).toBe('巡检任务不存在');
    expect(storedTextLabel('records.inspection', '巡检任务不存在', 'en-US')).toBe('The inspection task no longer exists');
  });

  it.each([
    [65, 1],
    [70, 0],
  ])('a report scored %i raises %i critical alert', async (score, alerts) => {
    const created: unknown[] = [];
    const save = reportSaver({
      saveHealthReport: async () => true,
      createAlert: async (_id, alert) => {
        created.push(alert);
        return null;
      },
    });
    const issues = [
      { severity: 'critical' as const, category: 'c', description: '', recommendation: '' },
      { severity: 'warning' as const, category: 'c', description: '', recommendation: '' },
    ];
    expect(await save('d1', { ...report(score), issues })).toBe(true);
    expect(created).toEqual(
      alerts
        ? [{ severity: 'critical', title: '健康巡检告警', description: '设备健康分过低 (65分)。发现 1 个严重问题，1 个警告。', resolved: false, source: 'ai' }]
        : [],
    );
  });
});

import { storedText } from '../../shell/storedTexts';
import type { DeviceRecord, DeviceStore } from '../../devices/deviceStore';
import { CANCELLED, type HealthReport, inspectionLine, type InspectionOutcome } from './health';
import { shownError } from '../../shell/coreErrors';

// Background AI inspections that survive page changes and reloads: a task list in local storage, one run per
// task, retries after network-type failures with growing delays, the report saved into the device record.

export const RUNTIME_KEY = 'inspectionTaskRuntime:v1';
export const COMPLETED_EVENT = 'kalvenor:inspection-task-completed';
export const RETRY_DELAYS_MS = [2000, 4000, 8000, 16000, 30000] as const;
const TASK_CAP = 50;

export type TaskStatus = 'queued' | 'running' | 'retry_wait' | 'completed' | 'failed' | 'cancelled';
export type TaskPhase = 'queued' | 'collection' | 'retry_wait' | 'completed' | 'persistence' | 'failed' | 'cancelled';
export type ErrorCode =
  | 'cancelled'
  | 'model_config'
  | 'model_failure'
  | 'authentication'
  | 'permission'
  | 'collection_config'
  | 'device_missing'
  | 'invalid_input'
  | 'network_transient'
  | 'unknown';

export interface TaskError {
  code: ErrorCode;
  message: string;
  retryable: boolean;
}

export interface InspectionTask {
  id: string;
  executionKey: string;
  deviceId: string;
  deviceName: string;
  deviceIp: string;
  status: TaskStatus;
  phase: TaskPhase;
  message: string;
  attempt: number;
  retryCount: number;
  maxRetries: number;
  nextRetryAt?: string;
  error?: TaskError;
  report?: HealthReport;
  createdAt: string;
  updatedAt: string;
  finishedAt?: string;
}

export interface RuntimeState {
  tasks: InspectionTask[];
  panelOpen: boolean;
}

export const TERMINAL: readonly TaskStatus[] = ['completed', 'failed', 'cancelled'];
export const isTerminal = (task: InspectionTask) => TERMINAL.includes(task.status);
export const isActive = (task: InspectionTask) => !isTerminal(task);

const MODEL_WORDS = ['模型', 'model', 'api key', 'apikey', 'baseurl', 'base url', 'ai 分析', 'ai analysis'];
const CONFIG_WORDS = ['未配置', 'not configured', 'api key', 'apikey', 'baseurl', 'base url'];
const ERROR_RULES: Array<[ErrorCode, (text: string) => boolean]> = [
  ['cancelled', (t) => ['abort', '取消', 'cancelled', 'canceled'].some((w) => t.includes(w))],
  ['model_config', (t) => MODEL_WORDS.some((w) => t.includes(w)) && CONFIG_WORDS.some((w) => t.includes(w))],
  ['model_failure', (t) => MODEL_WORDS.some((w) => t.includes(w))],
  [
    'authentication',
    (t) => ['认证', '鉴权', 'authentication', 'unauthorized', 'invalid credential', '用户名', '密码', 'login failed'].some((w) => t.includes(w)),
  ],
  ['permission', (t) => ['权限', 'permission', 'forbidden', 'denied', '授权'].some((w) => t.includes(w))],
  [
    'collection_config',
    (t) => /未配置.*(ssh|telnet|snmp|采集通道)/.test(t) || ['no collection channel', '配置无效', 'invalid config'].some((w) => t.includes(w)),
  ],
  ['device_missing', (t) => ['设备不存在', 'device not found'].some((w) => t.includes(w))],
  ['invalid_input', (t) => ['参数', '输入', 'invalid input'].some((w) => t.includes(w))],
  [
    'network_transient',
    (t) =>
      /time\s*d?\s*out|timeout/.test(t) ||
      [
        '超时',
        'connection refused',
        '连接被拒绝',
        'connection reset',
        '连接重置',
        'connection closed',
        '连接断开',
        'network unreachable',
        'no route to host',
        '网络不可达',
        '主机不可达',
        'host unreachable',
        'dns',
        'name resolution',
        'temporary failure',
        'temporarily unavailable',
        'econnrefused',
        'econnreset',
        'etimedout',
        'enotfound',
      ].some((w) => t.includes(w)),
  ],
];

export function classifyInspectionError(message: string): TaskError {
  const text = message.toLowerCase();
  const code = ERROR_RULES.find(([, test]) => test(text))?.[0] ?? 'unknown';
  return { code, message, retryable: code === 'network_transient' };
}

export interface RuntimeServices {
  inspect(device: DeviceRecord, onProgress: (text: string) => void, signal: AbortSignal): Promise<InspectionOutcome>;
  saveReport(deviceId: string, report: HealthReport): Promise<boolean>;
  loadDevice(deviceId: string): Promise<DeviceRecord | null>;
  sleep(ms: number, signal: AbortSignal): Promise<void>;
  now(): Date;
  createId(): string;
  storage: Pick<Storage, 'getItem' | 'setItem'> | null;
  dispatch?(detail: { taskId: string; deviceId: string; report: HealthReport }): void;
}

/** A delay that ends early with the stored "cancelled" line when the signal fires. */
export function abortableSleep(ms: number, signal: AbortSignal): Promise<void> {
  return new Promise((resolve, reject) => {
    if (signal.aborted) return reject(new Error(CANCELLED));
    const timer = setTimeout(() => {
      signal.removeEventListener('abort', onAbort);
      resolve();
    }, ms);
    const onAbort = () => {
      clearTimeout(timer);
      reject(new Error(CANCELLED));
    };
    signal.addEventListener('abort', onAbort, { once: true });
  });
}

export function newInspectionTaskId(ms: number = Date.now()): string {
  return `inspection-${ms}-${Math.random().toString(36).slice(2, 8).padEnd(6, '0')}`;
}

function loadState(storage: RuntimeServices['storage']): RuntimeState {
  try {
    const text = storage?.getItem(RUNTIME_KEY);
    if (!text) return { tasks: [], panelOpen: false };
    const stored = JSON.parse(text) as Partial<RuntimeState>;
    const tasks = Array.isArray(stored?.tasks) ? stored.tasks.filter((t) => t && typeof t.id === 'string').slice(0, TASK_CAP) : [];
    return { tasks, panelOpen: stored?.panelOpen === true };
  } catch {
    return { tasks: [], panelOpen: false };
  }
}

/** The default report saving: the report into the device record, and a critical alert below 70. */
export function reportSaver(store: Pick<DeviceStore, 'saveHealthReport' | 'createAlert'>) {
  return async (deviceId: string, report: HealthReport): Promise<boolean> => {
    const saved = await store.saveHealthReport(deviceId, report as unknown as NonNullable<DeviceRecord['healthReport']>);
    if (!saved) return false;
    if (report.score < 70) {
      const critical = report.issues.filter((issue) => issue.severity === 'critical').length;
      const warning = report.issues.filter((issue) => issue.severity === 'warning').length;
      await store.createAlert(deviceId, {
        severity: 'critical',
        title: storedText('records.alerts', 'inspectionTitle'),
        description: storedText('records.alerts', 'inspectionLowScore', { score: report.score, critical, warning }),
        resolved: false,
        source: 'ai',
      });
    }
    return true;
  };
}

export function createInspectionTaskRuntime(services: RuntimeServices) {
  let state = loadState(services.storage);
  const listeners = new Set<() => void>();
  const runs = new Map<string, AbortController>();
  const iso = () => services.now().toISOString();

  function commit(next: RuntimeState) {
    state = next;
    try {
      services.storage?.setItem(RUNTIME_KEY, JSON.stringify(state));
    } catch (error) {
      console.error('saving the inspection tasks failed:', error);
    }
    for (const listener of [...listeners]) listener();
  }

  const find = (id: string) => state.tasks.find((task) => task.id === id);

  function update(id: string, changes: Partial<InspectionTask>, drop: Array<keyof InspectionTask> = []) {
    commit({
      ...state,
      tasks: state.tasks.map((task) => {
        if (task.id !== id) return task;
        const next: InspectionTask = { ...task, ...changes, updatedAt: iso() };
        for (const key of drop) delete next[key];
        return next;
      }),
    });
  }

  function finish(id: string, changes: Partial<InspectionTask>) {
    update(id, { ...changes, finishedAt: iso() }, ['nextRetryAt']);
  }

  const cancelledChanges = (): Partial<InspectionTask> => ({
    status: 'cancelled',
    phase: 'cancelled',
    message: CANCELLED,
    error: { code: 'cancelled', message: CANCELLED, retryable: false },
  });

  async function run(id: string) {
    if (runs.has(id)) return;
    const controller = new AbortController();
    runs.set(id, controller);
    const signal = controller.signal;
    try {
      while (!signal.aborted) {
        const task = find(id);
        if (!task || isTerminal(task)) return;
        update(id, { status: 'running', phase: 'collection', message: inspectionLine('attempt', { attempt: task.attempt }) }, ['nextRetryAt', 'error']);
        const device = (await services.loadDevice(task.deviceId).catch(() => null)) ?? {
          id: task.deviceId,
          name: task.deviceName,
          ip: task.deviceIp,
        };
        let outcome: InspectionOutcome;
        try {
          outcome = await services.inspect(
            device,
            (text) => {
              if (!signal.aborted && find(id)?.status === 'running') update(id, { message: text });
            },
            signal,
          );
        } catch (error) {
          outcome = { success: false, report: null, error: shownError(error) };
        }
        if (signal.aborted) {
          finish(id, cancelledChanges());
          return;
        }
        if (outcome.success && outcome.report) {
          const current = find(id);
          if (!current) return;
          const report: HealthReport = { ...outcome.report, executionKey: current.executionKey };
          let saved = false;
          try {
            saved = await services.saveReport(current.deviceId, report);
          } catch (error) {
            console.error('saving the inspection report failed:', error);
          }
          if (!saved) {
            finish(id, {
              status: 'failed',
              phase: 'persistence',
              message: inspectionLine('doneNotSaved'),
              error: { code: 'unknown', message: inspectionLine('notSaved'), retryable: false },
            });
            return;
          }
          finish(id, { status: 'completed', phase: 'completed', message: inspectionLine('done'), report });
          services.dispatch?.({ taskId: id, deviceId: current.deviceId, report });
          return;
        }
        const error = classifyInspectionError(outcome.error || inspectionLine('failed'));
        const latest = find(id);
        if (!latest) return;
        if (!error.retryable || latest.retryCount >= latest.maxRetries) {
          finish(id, { status: 'failed', phase: 'failed', message: error.message, error });
          return;
        }
        const delay = RETRY_DELAYS_MS[Math.min(latest.retryCount, RETRY_DELAYS_MS.length - 1)];
        update(id, {
          status: 'retry_wait',
          phase: 'retry_wait',
          message: inspectionLine('retrying', { seconds: Math.ceil(delay / 1000), attempt: latest.attempt + 1 }),
          error,
          nextRetryAt: new Date(services.now().getTime() + delay).toISOString(),
        });
        try {
          await services.sleep(delay, signal);
        } catch {
          if (signal.aborted) {
            finish(id, cancelledChanges());
            return;
          }
        }
        const waited = find(id);
        if (!waited) return;
        update(id, { attempt: waited.attempt + 1, retryCount: waited.retryCount + 1 });
      }
      if (find(id) && !isTerminal(find(id)!)) finish(id, cancelledChanges());
    } finally {
      runs.delete(id);
    }
  }

  function start(device: DeviceRecord, executionKey?: string): string {
    const id = services.createId();
    const key = executionKey || `inspection:${device.id}:${id}`;
    const existing = state.tasks.find((task) => task.executionKey === key);
    if (existing) {
      if (!isTerminal(existing) && !runs.has(existing.id)) void run(existing.id);
      return existing.id;
    }
    const at = iso();
    const task: InspectionTask = {
      id,
      executionKey: key,
      deviceId: device.id,
      deviceName: String(device.name ?? ''),
      deviceIp: String(device.ip ?? ''),
      status: 'queued',
      phase: 'queued',
      message: inspectionLine('created'),
      attempt: 1,
      retryCount: 0,
      maxRetries: RETRY_DELAYS_MS.length,
      createdAt: at,
      updatedAt: at,
    };
    commit({ tasks: [task, ...state.tasks].slice(0, TASK_CAP), panelOpen: true });
    void run(id);
    return id;
  }

  function cancel(id: string): boolean {
    const task = find(id);
    if (!task || isTerminal(task)) return false;
    const active = runs.get(id);
    if (active) active.abort();
    else finish(id, cancelledChanges());
    return true;
  }

  async function retry(id: string): Promise<boolean> {
    const task = find(id);
    if (!task || task.status !== 'failed') return false;
    const device = await services.loadDevice(task.deviceId).catch(() => null);
    if (find(id)?.status !== 'failed') return false;
    if (!device) {
      const message = inspectionLine('rerunMissing');
      update(id, { message, error: { code: 'device_missing', message, retryable: false } });
      return false;
    }
    update(id, { status: 'queued', phase: 'queued', message: inspectionLine('rerunning'), attempt: 1, retryCount: 0 }, ['nextRetryAt', 'error', 'finishedAt']);
    void run(id);
    return true;
  }

  async function resume(): Promise<void> {
    const waiting = state.tasks.filter((task) => isActive(task) && !runs.has(task.id));
    await Promise.all(
      waiting.map(async (task) => {
        const device = await services.loadDevice(task.deviceId).catch(() => null);
        if (!device) {
          const message = inspectionLine('resumeMissing');
          finish(task.id, { status: 'failed', phase: 'failed', message, error: { code: 'device_missing', message, retryable: false } });
          return;
        }
        void run(task.id);
      }),
    );
  }

  function waitForTerminal(id: string): Promise<InspectionTask> {
    return new Promise((resolve, reject) => {
      const check = () => {
        const task = find(id);
        if (!task) {
          listeners.delete(check);
          reject(new Error(inspectionLine('taskGone')));
        } else if (isTerminal(task)) {
          listeners.delete(check);
          resolve(task);
        }
      };
      listeners.add(check);
      check();
    });
  }

  return {
    getSnapshot: (): RuntimeState => state,
    subscribe(listener: () => void): () => void {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
    start,
    cancel,
    retry,
    resume,
    waitForTerminal,
    setPanelOpen: (open: boolean) => commit({ ...state, panelOpen: open }),
    clearTerminal: () => commit({ ...state, tasks: state.tasks.filter(isActive) }),
    dismiss(id: string): boolean {
      const task = find(id);
      if (!task || isActive(task)) return false;
      commit({ ...state, tasks: state.tasks.filter((t) => t.id !== id) });
      return true;
    },
    /** The device's task still queued, running or waiting to retry. */
    activeTaskOf: (deviceId: string) => state.tasks.find((task) => task.deviceId === deviceId && isActive(task)) ?? null,
  };
}

export type InspectionTaskRuntime = ReturnType<typeof createInspectionTaskRuntime>;

import { parseBoundedJson } from '../shell/boundedJson';
import { csvRow, sanitizeFileName } from '../shell/csv';
import type { Language } from '../shell/language';
import { coreErrorText, coreKindOf, shownError } from '../shell/coreErrors';
import { translate } from '../shell/i18n';
import { storedText, storedTextLabel } from '../shell/storedTexts';
import type { CoreLine } from '../shell/native';
import type { LocalStorageLike } from '../shell/settings/recordStore';
import { collectionErrorLine, isCollectionErrorLine } from './collectionErrorLines';
import { emptyCaptureMessage, versionNotStoredMessage, type ConfigHistory } from './configVersions';
import type { DeviceRecord } from './deviceStore';
import { assetKindOf } from './vendors';

// Long device work of the page as background tasks: one first-in-first-out queue, one task at a time, each
// driving its devices in fixed chunks. Finished tasks go into a history of at most 50 entries in local
// storage, from which their per-device results and artifacts are exported. Local storage is readable by
// anything in the page and small: the history holds summaries and references, never an artifact's text (a
// backup's configuration stays in the device's configuration history, where the export reads it again).

export type TaskKind = 'backup' | 'collection' | 'inspection';
/** A task is partial when no device failed but some succeeded with failed steps. */
export type TaskStatus = 'idle' | 'running' | 'completed' | 'partial' | 'failed';
/** A partial device succeeded with some of its steps failed. */
export type DeviceState = 'pending' | 'running' | 'success' | 'partial' | 'error';
export type FinishedStatus = 'completed' | 'partial' | 'failed';

export interface DeviceProgress {
  deviceId: string;
  deviceName: string;
  deviceIp: string;
  status: DeviceState;
  message?: string;
  /**
   * The message's lines kept with their kinds (a collection's failure lines and the notes of what it left unread),
   * shown in the interface's language; the message holds their words. An entry an earlier release kept has the message
   * alone.
   */
  lines?: TaskLine[];
}

/** A line of a device's message: a kinded line, or a text of the runner's own wording. */
export type TaskLine = CoreLine | string;

/** A device's failure made of lines that keep their kinds; its message is their words, joined. */
export class LinesFailure extends Error {
  constructor(
    message: string,
    readonly lines: readonly TaskLine[],
  ) {
    super(message);
    this.name = 'LinesFailure';
  }
}

export interface TaskArtifact {
  deviceId: string;
  deviceName: string;
  deviceIp: string;
  filename: string;
  mimeType: string;
  /** The text, held in memory while the task is the current one; the history never keeps it. */
  content?: string;
  /** The version a backup stored in the device's configuration history. */
  configVersionId?: string;
}

export interface BackgroundTask {
  id: string | null;
  kind: TaskKind | null;
  title: string;
  status: TaskStatus;
  progress: DeviceProgress[];
  artifacts: TaskArtifact[];
  total: number;
  panelOpen: boolean;
  startedAt?: string;
  finishedAt?: string;
  message?: string;
}

export interface TaskHistoryEntry {
  id: string;
  kind: TaskKind;
  title: string;
  status: FinishedStatus;
  progress: DeviceProgress[];
  artifacts: TaskArtifact[];
  total: number;
  startedAt?: string;
  finishedAt?: string;
  message?: string;
}

export interface QueueEntry {
  kind: TaskKind;
  title: string;
  total: number;
  job: (taskId: string) => Promise<void>;
}

export const taskHistoryKey = 'backgroundBatchTaskHistory';
export const taskHistoryCap = 50;
/** The most characters the stored history takes, whatever its entries' messages hold. */
export const taskHistoryMaxChars = 256 * 1024;
export const unfinishedTaskMessage = storedText('records.tasks', 'unfinished');

export const idleTask: BackgroundTask = Object.freeze({
  id: null,
  kind: null,
  title: '',
  status: 'idle',
  progress: [],
  artifacts: [],
  total: 0,
  panelOpen: false,
}) as BackgroundTask;

function randomTail(length: number): string {
  return Array.from({ length }, () => Math.floor(Math.random() * 36).toString(36)).join('');
}

export function newTaskId(ms: number = Date.now()): string {
  return `batch-${ms}-${randomTail(6)}`;
}

function isObject(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null && !Array.isArray(value);
}

/** What the history keeps of an artifact: its names and its reference. */
function storedArtifact(artifact: TaskArtifact): TaskArtifact {
  const { content: _text, ...kept } = artifact;
  return kept;
}

export function readTaskHistory(text: string | null | undefined): TaskHistoryEntry[] {
  if (!text) return [];
  let parsed: unknown;
  try {
    parsed = parseBoundedJson(text);
  } catch {
    return [];
  }
  if (!Array.isArray(parsed)) return [];
  return parsed.filter(isObject).map(
    (entry) =>
      ({
        ...entry,
        artifacts: Array.isArray(entry.artifacts) ? entry.artifacts.filter(isObject).map((a) => storedArtifact(a as unknown as TaskArtifact)) : [],
      }) as TaskHistoryEntry,
  );
}

/** The history as written, smaller each step: first without the oldest entries' artifacts, then without the oldest entries. */
function* shrinkingHistories(entries: TaskHistoryEntry[]): Generator<TaskHistoryEntry[]> {
  let current = entries;
  yield current;
  for (let index = current.length - 1; index >= 0; index -= 1) {
    if (current[index].artifacts.length === 0) continue;
    current = current.map((entry, i) => (i === index ? { ...entry, artifacts: [] } : entry));
    yield current;
  }
  while (current.length > 0) {
    current = current.slice(0, -1);
    yield current;
  }
}

export interface TaskQueueDeps {
  storage: () => LocalStorageLike | null;
  now?: () => Date;
  /** A stored configuration version's text; null when the version is gone. */
  loadConfigVersion?: (deviceId: string, versionId: string) => Promise<string | null>;
}

export function createTaskQueue(deps: TaskQueueDeps) {
  const now = () => (deps.now ? deps.now() : new Date());
  let current: BackgroundTask = idleTask;
  let history: TaskHistoryEntry[] | null = null;
  // The artifacts with their texts of the tasks that finished in this session, for their export; memory only.
  const sessionArtifacts = new Map<string, TaskArtifact[]>();
  const queue: QueueEntry[] = [];
  let busy = false;
  const taskListeners = new Set<(task: BackgroundTask) => void>();
  const historyListeners = new Set<(entries: TaskHistoryEntry[]) => void>();

  function setCurrent(next: BackgroundTask) {
    current = next;
    for (const listener of taskListeners) listener(current);
  }

  function loadedHistory(): TaskHistoryEntry[] {
    if (history === null) {
      let text: string | null = null;
      try {
        text = deps.storage()?.getItem(taskHistoryKey) ?? null;
      } catch (error) {
        console.error('读取一键任务历史失败:', error);
      }
      history = readTaskHistory(text);
      // A history written before artifacts were kept as references still holds their texts: rewrite it now.
      if (text && history.length > 0 && text.length > JSON.stringify(history).length) history = persist(history);
    }
    return history;
  }

  async function withContents(entry: TaskHistoryEntry): Promise<TaskArtifact[]> {
    const artifacts = sessionArtifacts.get(entry.id) ?? entry.artifacts;
    const filled = await Promise.all(
      artifacts.map(async (artifact) => {
        if (artifact.content !== undefined || !artifact.configVersionId || !deps.loadConfigVersion) return artifact;
        const content = await deps.loadConfigVersion(artifact.deviceId, artifact.configVersionId).catch(() => null);
        return content === null ? artifact : { ...artifact, content };
      }),
    );
    return filled.filter((artifact) => artifact.content !== undefined);
  }

  // Local storage has a small quota and the entries carry whole configurations: a refused write drops the
  // oldest entries' artifacts, then the oldest entries, until the rest fits. Nothing here ever throws.
  function persist(entries: TaskHistoryEntry[]): TaskHistoryEntry[] {
    let storage: LocalStorageLike | null = null;
    try {
      storage = deps.storage();
    } catch {
      storage = null;
    }
    if (!storage) return entries;
    let lastError: unknown;
    for (const candidate of shrinkingHistories(entries)) {
      const text = JSON.stringify(candidate);
      if (text.length > taskHistoryMaxChars) continue;
      try {
        storage.setItem(taskHistoryKey, text);
        if (candidate !== entries) {
          console.warn(`一键任务历史超出存储空间，已精简为 ${candidate.length} 条记录（原 ${entries.length} 条）:`, lastError);
        }
        return candidate;
      } catch (error) {
        lastError = error;
      }
    }
    console.error('保存一键任务历史失败:', lastError);
    return entries;
  }

  function setHistory(entries: TaskHistoryEntry[]) {
    history = persist(entries);
    const kept = new Set(history.map((entry) => entry.id));
    for (const id of sessionArtifacts.keys()) if (!kept.has(id)) sessionArtifacts.delete(id);
    for (const listener of historyListeners) listener(history);
  }

  function finishBackgroundTask(taskId: string, status: FinishedStatus, message: string): void {
    if (!taskId || current.id !== taskId) return;
    const finishedAt = now().toISOString();
    const entry: TaskHistoryEntry = {
      id: taskId,
      kind: current.kind ?? 'backup',
      title: current.title,
      status,
      progress: current.progress,
      artifacts: current.artifacts.map(storedArtifact),
      total: current.total,
      startedAt: current.startedAt,
      finishedAt,
      message,
    };
    sessionArtifacts.set(taskId, current.artifacts);
    setHistory([entry, ...loadedHistory().filter((old) => old.id !== taskId)].slice(0, taskHistoryCap));
    setCurrent({ ...current, status, message, finishedAt, panelOpen: true });
  }

  function pump(): void {
    if (busy || queue.length === 0) return;
    const entry = queue.shift() as QueueEntry;
    busy = true;
    const id = newTaskId(now().getTime());
    setCurrent({
      id,
      kind: entry.kind,
      title: entry.title,
      status: 'running',
      progress: [],
      artifacts: [],
      total: entry.total,
      panelOpen: true,
      startedAt: now().toISOString(),
    });
    void (async () => {
      try {
        await entry.job(id);
      } catch (error) {
        finishBackgroundTask(id, 'failed', shownError(error));
      }
      if (current.id === id && current.status === 'running') finishBackgroundTask(id, 'failed', unfinishedTaskMessage);
      busy = false;
      pump();
    })();
  }

  return {
    enqueueBackgroundTask(entry: QueueEntry): { queued: boolean; position: number } {
      const running = busy;
      queue.push(entry);
      pump();
      for (const listener of taskListeners) listener(current);
      return running ? { queued: true, position: queue.length } : { queued: false, position: 0 };
    },
    setBackgroundTaskProgress(taskId: string, progress: DeviceProgress[]): void {
      if (taskId && current.id === taskId) setCurrent({ ...current, progress: progress.map((p) => ({ ...p })) });
    },
    addBackgroundTaskArtifact(taskId: string, artifact: TaskArtifact): void {
      if (taskId && current.id === taskId) setCurrent({ ...current, artifacts: [...current.artifacts, artifact] });
    },
    finishBackgroundTask,
    openBackgroundTaskPanel(): void {
      if (current.id) setCurrent({ ...current, panelOpen: true });
    },
    closeBackgroundTaskPanel(): void {
      if (current.id) setCurrent({ ...current, panelOpen: false });
    },
    resetBackgroundTask(): void {
      setCurrent(idleTask);
    },
    clearBackgroundTaskHistory(): void {
      setHistory([]);
    },
    /** A task's data with the texts its references lead to (see `taskDataExport`). */
    async exportTaskData(entry: TaskHistoryEntry, language: Language, at: Date): Promise<ExportText> {
      return taskDataExport({ ...entry, artifacts: await withContents(entry) }, language, at);
    },
    /** All history data with the texts the references lead to (see `historyDataExport`). */
    async exportHistoryData(entries: TaskHistoryEntry[], language: Language, at: Date): Promise<ExportText> {
      const filled = await Promise.all(entries.map(async (entry) => ({ ...entry, artifacts: await withContents(entry) })));
      return historyDataExport(filled, language, at);
    },
    getBackgroundTask: (): BackgroundTask => current,
    getTaskHistory: (): TaskHistoryEntry[] => loadedHistory(),
    subscribeBackgroundTask(listener: (task: BackgroundTask) => void): () => void {
      taskListeners.add(listener);
      return () => taskListeners.delete(listener);
    },
    subscribeTaskHistory(listener: (entries: TaskHistoryEntry[]) => void): () => void {
      historyListeners.add(listener);
      return () => historyListeners.delete(listener);
    },
  };
}

export type TaskQueue = ReturnType<typeof createTaskQueue>;

// ---- the batch runner ----

export type RunnerOutcome = { success: true; partial: boolean; result: unknown } | { success: false; error: string };

export interface RunnerContext {
  update(message: string, status?: DeviceState): void;
  /** The device's message once its action succeeded, in place of "执行成功" (notes of what it left unread). */
  succeedWith(message: string, lines?: readonly TaskLine[]): void;
  /** The device succeeded with some of its steps failed: it ends partial, with this message. */
  partlyWith(message: string, lines?: readonly TaskLine[]): void;
}

export interface RunnerDevice {
  id: string;
  name?: string;
  ip?: string;
}

/** Runs an action per device in fixed chunks: the next chunk starts once every device of the current one has ended. */
export class BatchRunner<D extends RunnerDevice = DeviceRecord> {
  private progress: DeviceProgress[] = [];
  private readonly concurrency: number;
  private readonly onProgress?: (progress: DeviceProgress[]) => void;

  constructor(options: { concurrency?: number; onProgress?: (progress: DeviceProgress[]) => void } = {}) {
    const concurrency = Math.floor(Number(options.concurrency));
    this.concurrency = Number.isFinite(concurrency) && concurrency > 0 ? concurrency : 5;
    this.onProgress = options.onProgress;
  }

  getProgress(): DeviceProgress[] {
    return this.progress.map((entry) => ({ ...entry }));
  }

  private report() {
    this.onProgress?.(this.getProgress());
  }

  private set(index: number, status: DeviceState, message?: string, lines?: readonly TaskLine[]) {
    const { lines: _earlier, ...entry } = this.progress[index];
    this.progress[index] = { ...entry, status, message: message ?? entry.message, ...(lines && lines.length > 0 ? { lines: [...lines] } : {}) };
    this.report();
  }

  async run(devices: D[], action: (device: D, context: RunnerContext) => Promise<unknown>): Promise<Map<string, RunnerOutcome>> {
    this.progress = devices.map((device) => ({
      deviceId: device.id,
      deviceName: String(device.name ?? ''),
      deviceIp: String(device.ip ?? ''),
      status: 'pending',
    }));
    this.report();
    const results = new Map<string, RunnerOutcome>();
    for (let start = 0; start < devices.length; start += this.concurrency) {
      const chunk = devices.slice(start, start + this.concurrency);
      await Promise.all(
        chunk.map(async (device, offset) => {
          const index = start + offset;
          this.set(index, 'running', storedText('records.tasks', 'running'));
          let doneMessage = storedText('records.tasks', 'done');
          let doneLines: readonly TaskLine[] | undefined;
          let partial = false;
          const context: RunnerContext = {
            update: (message, status = 'running') => this.set(index, status, message),
            succeedWith: (message, lines) => {
              doneMessage = message;
              doneLines = lines;
            },
            partlyWith: (message, lines) => {
              doneMessage = message;
              doneLines = lines;
              partial = true;
            },
          };
          try {
            const result = await action(device, context);
            this.set(index, partial ? 'partial' : 'success', doneMessage, doneLines);
            results.set(device.id, { success: true, partial, result });
          } catch (error) {
            const text = shownError(error);
            this.set(index, 'error', text, error instanceof LinesFailure ? error.lines : undefined);
            results.set(device.id, { success: false, error: text });
          }
        }),
      );
    }
    return results;
  }
}

// ---- device predicates ----

export const isNetworkAsset = (device: DeviceRecord) => assetKindOf(device) === 'network';
export const hasCollectionChannel = (device: DeviceRecord) => Boolean(device.sshConfig || device.telnetConfig || device.snmpConfig);
export const isBackupCapable = (device: DeviceRecord) => isNetworkAsset(device) && Boolean(device.sshConfig || device.telnetConfig);

// ---- the batch configuration backup ----

export interface DeviceIssue {
  deviceId: string;
  deviceName: string;
  deviceIp: string;
  reason: string;
}

export interface BackupBatchResult {
  total: number;
  runnable: number;
  success: number;
  failed: number;
  skipped: number;
  failedDevices: DeviceIssue[];
  skippedDevices: DeviceIssue[];
}

export interface BackupOptions {
  concurrency?: number;
  onProgress?: (progress: DeviceProgress[]) => void;
  description?: string;
  onDeviceConfig?: (device: DeviceRecord, config: string, versionId: string) => void;
}

const issueOf = (device: DeviceRecord, reason: string): DeviceIssue => ({
  deviceId: device.id,
  deviceName: String(device.name ?? ''),
  deviceIp: String(device.ip ?? ''),
  reason,
});

export async function backupDevicesConfig(
  configs: Pick<ConfigHistory, 'captureDeviceConfig' | 'saveCapturedConfig'>,
  devices: DeviceRecord[],
  options: BackupOptions = {},
): Promise<BackupBatchResult> {
  const runnable = devices.filter(isBackupCapable);
  const skippedDevices = devices
    .filter((device) => !isBackupCapable(device))
    .map((device) => issueOf(device, storedText('records.tasks', isNetworkAsset(device) ? 'skippedNoChannel' : 'skippedNotNetwork')));
  const base = { total: devices.length, runnable: runnable.length, skipped: skippedDevices.length, skippedDevices };
  if (runnable.length === 0) return { ...base, success: 0, failed: 0, failedDevices: [] };

  const runner = new BatchRunner({ concurrency: options.concurrency ?? 5, onProgress: options.onProgress });
  const description = options.description ?? storedText('records.configVersions', 'batchSnapshot');
  const results = await runner.run(runnable, async (device) => {
    const config = await configs.captureDeviceConfig(device);
    if (!config.trim()) throw new Error(emptyCaptureMessage);
    const saved = await configs.saveCapturedConfig(device.id, config, description);
    // A device deleted while the batch ran has no record to hold the version: that backup did not happen.
    if (!saved.version) throw new Error(versionNotStoredMessage);
    options.onDeviceConfig?.(device, config, String(saved.version.id ?? ''));
  });
  const failedDevices: DeviceIssue[] = [];
  let success = 0;
  for (const device of runnable) {
    const outcome = results.get(device.id);
    if (outcome?.success) success += 1;
    else failedDevices.push(issueOf(device, (outcome && !outcome.success && outcome.error) || storedText('records.tasks', 'failed')));
  }
  return { ...base, success, failed: failedDevices.length, failedDevices };
}

// ---- English display ----

const titleTranslations: Record<string, string> = {
  一键备份: 'One-click Backup',
  一键采集: 'One-click Collection',
  一键巡检: 'One-click Inspection',
  自动化采集设备数据: 'Automated Device Collection',
  连接配置后自动化采集设备数据: 'Collection After Connection Save',
  'SSH 模板应用后自动化采集设备数据': 'Collection After SSH Template',
  'Telnet 模板应用后自动化采集设备数据': 'Collection After Telnet Template',
  'SNMP 模板应用后自动化采集设备数据': 'Collection After SNMP Template',
  导入后自动化采集设备数据: 'Collection After Import',
};

// Task messages are stored as produced: the runner's own Chinese texts, a step or a summary in the language of the
// run, a device's failure (a collection's Chinese failure lines, joined, or a core text). Shown, a message reads
// wholly in the interface language or as stored, never half translated: a failure goes line by line through the
// collection's line reader, a message of the known phrases below is put in English only when no Chinese is left,
// and anything else goes through the core texts.
// Longer phrases first, so a phrase is replaced before a shorter one inside it.
const messagePhrases: Array<[string, string]> = (
  [
    ['执行成功', 'Succeeded'],
    ['部分成功', 'Partial'],
    ['正在执行', 'Running'],
    ['正在采集设备数据', 'Collecting device data'],
    ['正在保存采集快照', 'Saving collection snapshot'],
    ['正在解析配置中的 VLAN、子网和 IP', 'Parsing VLANs, subnets, and IPs from config'],
    ['正在同步 VLAN、子网和 IP 到 IP 管理', 'Syncing VLANs, subnets, and IPs to IPAM'],
    ['正在补采设备配置', 'Collecting device config'],
    ['正在解析接口 IP', 'Parsing interface IPs'],
    ['正在解析 ARP 表并同步 IP', 'Parsing ARP table and syncing IPs'],
    ['成功', 'Success'],
    ['失败', 'Failed'],
    ['跳过', 'Skipped'],
    ['总计', 'Total'],
    [' 台设备', ' devices'],
    ['台设备', ' devices'],
    [' 台', ''],
    ['台', ''],
    ['，', ', '],
    ['写入 VLAN', 'wrote VLANs'],
    ['、子网', ', subnets'],
    ['、IP', ', IPs'],
  ] as Array<[string, string]>
).sort((a, b) => b[0].length - a[0].length);

const failureJoiners = /；|; /;
const chinese = /[\u3000-\u303f\u4e00-\u9fff\uff00-\uffef]/;

export function displayTaskTitle(title: string, language: Language): string {
  return language === 'en-US' ? (titleTranslations[title] ?? title) : title;
}

export function displayTaskMessage(message: string | undefined, language: Language, kept?: readonly TaskLine[]): string {
  // Lines kept with their kinds: each by its kind.
  if (kept && kept.length > 0) {
    return kept.map((line) => collectionErrorLine(line, language)).join(translate('backgroundTasks.errorJoiner', {}, language));
  }
  if (!message) return '';
  // The runner's own texts, written from the stored templates.
  const own = storedTextLabel('records.tasks', message, language);
  if (own !== message) return own;
  const lines = message.split(failureJoiners);
  // A collection's own lines and the core's notes it keeps beside a success (a table cut, the time limit).
  if (lines.every((line) => isCollectionErrorLine(line) || coreKindOf(line.trim()) !== null)) {
    return lines.map((line) => collectionErrorLine(line, language)).join(translate('backgroundTasks.errorJoiner', {}, language));
  }
  if (language === 'en-US') {
    let text = message;
    for (const [zh, en] of messagePhrases) text = text.split(zh).join(en);
    if (!chinese.test(text)) return text;
  }
  return coreErrorText(message, language);
}

// ---- exports ----

export interface ExportText {
  filename: string;
  mimeType: string;
  content: string;
}

const utcDate = (at: Date) => at.toISOString().slice(0, 10);

export function backupArtifactName(device: DeviceRecord, at: Date): string {
  return `${sanitizeFileName(String(device.name || device.ip || ''))}_config_${utcDate(at)}.txt`;
}

const csvHeaders: Record<Language, string[]> = {
  'zh-CN': ['任务ID', '任务类型', '任务标题', '任务状态', '开始时间', '结束时间', '设备ID', '设备名称', '设备IP', '设备状态', '消息'],
  'en-US': [
    'Task ID',
    'Task Type',
    'Task Title',
    'Task Status',
    'Started At',
    'Finished At',
    'Device ID',
    'Device Name',
    'Device IP',
    'Device Status',
    'Message',
  ],
};

function taskRows(entry: TaskHistoryEntry, language: Language): string[] {
  return entry.progress.map((device) =>
    csvRow([
      entry.id,
      entry.kind,
      displayTaskTitle(entry.title, language),
      entry.status,
      entry.startedAt ?? '',
      entry.finishedAt ?? '',
      device.deviceId,
      device.deviceName,
      device.deviceIp,
      device.status,
      displayTaskMessage(device.message, language, device.lines),
    ]),
  );
}

export function taskDetailsCsv(entry: TaskHistoryEntry, language: Language): ExportText {
  return {
    filename: `one-click-task-${entry.id}.csv`,
    mimeType: 'text/csv;charset=utf-8',
    content: `\uFEFF${[csvRow(csvHeaders[language]), ...taskRows(entry, language)].join('\n')}`,
  };
}

export function historyDetailsCsv(entries: TaskHistoryEntry[], language: Language, at: Date): ExportText {
  return {
    filename: `one-click-task-history-${utcDate(at)}.csv`,
    mimeType: 'text/csv;charset=utf-8',
    content: `\uFEFF${[csvRow(csvHeaders[language]), ...entries.flatMap((entry) => taskRows(entry, language))].join('\n')}`,
  };
}

/** The artifacts' texts merged into one file; artifacts whose text is not at hand are left out. */
export function mergeArtifacts(given: TaskArtifact[], task: { id: string; kind: TaskKind; title: string }, at: Date): ExportText | null {
  const artifacts = given.filter((artifact): artifact is TaskArtifact & { content: string } => artifact.content !== undefined);
  if (artifacts.length === 0) return null;
  if (artifacts.length === 1) {
    const [only] = artifacts;
    return { filename: only.filename, mimeType: only.mimeType, content: only.content };
  }
  const title = sanitizeFileName(task.title || task.id);
  const heading = (artifact: TaskArtifact, index: number) => `${index + 1}. ${artifact.deviceName} (${artifact.deviceIp})`;
  if (task.kind === 'backup') {
    return {
      filename: `one-click-backup-${title}-${utcDate(at)}.txt`,
      mimeType: 'text/plain;charset=utf-8',
      content: artifacts.map((artifact, i) => `##### ${heading(artifact, i)}\n\n${artifact.content}`).join('\n\n\n'),
    };
  }
  return {
    filename: `one-click-${task.kind}-${title}-${utcDate(at)}.md`,
    mimeType: 'text/markdown;charset=utf-8',
    content: artifacts.map((artifact, i) => `# ${heading(artifact, i)}\n\n${artifact.content}`).join('\n\n---\n\n'),
  };
}

/** A task's data: its merged artifacts, or its details CSV when it has none. */
export function taskDataExport(entry: TaskHistoryEntry, language: Language, at: Date): ExportText {
  return mergeArtifacts(entry.artifacts, entry, at) ?? taskDetailsCsv(entry, language);
}

/** All history data: the artifacts of every entry merged, or the history CSV when there is none. */
export function historyDataExport(entries: TaskHistoryEntry[], language: Language, at: Date): ExportText {
  const artifacts = entries.flatMap((entry) => entry.artifacts);
  const kind: TaskKind = artifacts.every((artifact) => artifact.filename.endsWith('.txt')) ? 'backup' : 'collection';
  const title = language === 'en-US' ? 'One-click Task History' : '一键任务历史';
  return mergeArtifacts(artifacts, { id: 'history', kind, title }, at) ?? historyDetailsCsv(entries, language, at);
}

/** Counts of a history entry's device results. */
export function progressCounts(progress: DeviceProgress[]) {
  const counts = { pending: 0, running: 0, success: 0, partial: 0, error: 0 };
  for (const entry of progress) if (entry.status in counts) counts[entry.status] += 1;
  return counts;
}

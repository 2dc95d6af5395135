import { decryptSshConfig, decryptTelnetConfig, type DeviceRecord } from '../../devices/deviceStore';
import { isLinuxDevice } from '../../devices/vendors';
import { deviceTypeOf } from '../../devices/deviceType';
import { parseBoundedJson } from '../../shell/boundedJson';
import type { SshCommandLog, DeviceCommandResult } from '../../shell/commands/sshExecutor';
import { asCoreLine, type CoreLine, coreLineWords, invoke } from '../../shell/native';
import type { DraftStorage } from '../../devices/batchDraft';
import { lineFailure, shownError } from '../../shell/coreErrors';
import { translate } from '../../shell/i18n';
import { storedText } from '../../shell/storedTexts';

// The batch job runtime: one job at a time for the whole interface, its devices strictly one after another,
// every step written to the history in local storage. Local storage holds a compact copy (each output once, cut
// to a per-device size); the jobs this interface ran stay whole in memory, so what the page shows as a job's
// result never depends on whether a save went through.

export const historyKey = 'batch_deployment_history';
/** Why a second job may not start while one runs. */
export const runningRefusal = () => translate('batchDeploy.refusals.running');
export const interruptedText = storedText('records.batch', 'interrupted');

/** How many characters of one device's output a stored job keeps; the whole text stays in memory. */
export const keptOutputPerDevice = 64 * 1024;
/** How many of the jobs this interface ran stay whole in memory. */
const heldJobLimit = 5;

export type TransferMode = 'auto' | 'scp' | 'sftp';
/** A partial device ran some of the script's lines and had others refused, or the device answered with an error. */
export type DeviceStatus = 'pending' | 'running' | 'success' | 'partial' | 'failed';

export interface FileUploadResult {
  ip?: string;
  success: boolean;
  local_path?: string;
  remote_path?: string;
  transfer_mode?: string;
  bytes?: number;
  duration_ms?: number;
  /** Why the upload failed: a kinded line (a bare text in what an earlier release kept). */
  error?: CoreLine | string | null;
  timestamp?: string;
}

export interface DeviceResult {
  id: string;
  name: string;
  ip: string;
  vendor: string;
  model: string;
  deviceType: string;
  deviceGroup: string;
  status: DeviceStatus;
  startedAt?: string;
  endedAt?: string;
  success?: boolean;
  output?: string;
  rawOutput?: string;
  /** A text of the page's, or the core's kinded line. */
  error?: string | CoreLine;
  commandLogs: SshCommandLog[];
  uploadResult?: FileUploadResult;
  uploadOutput?: string;
  uploadError?: string | CoreLine;
  /** Set on a stored copy whose output was cut to fit. */
  cut?: OutputCut;
}

export interface OutputCut {
  keptChars: number;
  totalChars: number;
}

/** What local storage did with the last save: refused it, or made room by leaving out older finished jobs. */
export type StorageNote = { kind: 'refused'; reason: string } | { kind: 'trimmed'; removed: number } | null;

export interface FileUploadOptions {
  localPath: string;
  filename: string;
  size: number;
  remoteDir: string;
  remotePath: string;
  transferMode: TransferMode;
  createRemoteDir: boolean;
}

export interface BatchJob {
  id: string;
  taskKind: 'script' | 'file_upload';
  command: string;
  status: 'running' | 'completed' | 'partial' | 'failed';
  createdAt: string;
  startedAt: string;
  endedAt?: string;
  targetCount: number;
  successCount: number;
  partialCount: number;
  failedCount: number;
  fileUpload?: FileUploadOptions;
  deviceResults: DeviceResult[];
}

export interface DirectoryCandidate {
  path: string;
  source: 'default' | 'remote';
}

// ---- rules ---------------------------------------------------------------------------------------------

const shellStarts = ['configure', 'config', 'edit', 'set ', 'delete ', 'deactivate ', 'activate ', 'commit', 'rollback', 'exit', 'dir', 'show ', 'display '];

/** How an SSH device runs the script: several lines or a configuration/display line in a shell. */
export function executionMode(script: string): 'auto' | 'shell' {
  const lines = script
    .split(/\r?\n/)
    .map((line) => line.trim())
    .filter(Boolean);
  if (lines.length === 0) return 'auto';
  if (lines.length > 1) return 'shell';
  const line = lines[0].toLowerCase();
  return shellStarts.some((start) => line === start.trimEnd() || line.startsWith(start)) ? 'shell' : 'auto';
}

/** The remote file path from a directory and a file name; throws the operator's text when either is unusable. */
export function joinRemotePath(directory: string, filename: string): string {
  const dir = directory.trim();
  const name = filename.trim();
  if (!dir) throw new Error(translate('batchDeploy.refusals.emptyDir'));
  if (!name) throw new Error(translate('batchDeploy.refusals.emptyName'));
  if (/[/\\\0]/.test(name)) throw new Error(translate('batchDeploy.refusals.separator'));
  if (/[\0\n\r]/.test(dir)) throw new Error(translate('batchDeploy.refusals.badDir'));
  if (dir.endsWith(':')) return `${dir}/${name}`;
  return `${dir.replace(/\/+$/, '')}/${name}`;
}

/** The command that creates the directory on the device, or null when none is needed. */
export function mkdirCommand(directory: string, linux: boolean): string | null {
  const dir = directory.trim();
  if (!dir || dir === '/' || dir.endsWith(':')) return null;
  if (linux) return `mkdir -p -- '${dir.replace(/'/g, "'\\''")}'`;
  return `mkdir ${dir}`;
}

export function defaultDirectoryCandidates(device?: DeviceRecord | null): DirectoryCandidate[] {
  const paths = device && isLinuxDevice(device) ? ['/tmp', '/var/tmp', '/opt', '/usr/local/bin'] : ['flash:', 'bootflash:', 'disk0:', 'cfcard:'];
  return paths.map((path) => ({ path, source: 'default' }));
}

export function defaultRemoteDirectory(device?: DeviceRecord | null): string {
  return device && isLinuxDevice(device) ? '/tmp' : 'flash:';
}

export const linuxDirectoryCommand = `printf '%s\\n' /tmp /var/tmp /opt /usr/local/bin "$HOME"; find /home -maxdepth 1 -mindepth 1 -type d 2>/dev/null | head -20`;

/** The device's defaults followed by the new directories its listing named, in order of appearance. */
export function directoryCandidates(device: DeviceRecord, texts: string[]): DirectoryCandidate[] {
  const candidates = defaultDirectoryCandidates(device);
  const seen = new Set(candidates.map((candidate) => candidate.path));
  const add = (path: string) => {
    if (seen.has(path)) return;
    seen.add(path);
    candidates.push({ path, source: 'remote' });
  };
  const linux = isLinuxDevice(device);
  for (const text of texts) {
    if (linux) {
      for (const line of text.split('\n')) {
        const path = line.trim();
        if (path.startsWith('/') && !/[\0\r\n]/.test(path)) add(path);
      }
    } else {
      for (const match of text.matchAll(/\b(?:flash:|bootflash:|cfcard:|(?:disk|slot|sd)\d+:)/gi)) add(match[0]);
    }
  }
  return candidates;
}

/** The log text of a script answer: output, its error and the raw output where it says more. */
export function scriptLogText(answer: Pick<DeviceCommandResult, 'output' | 'raw_output' | 'error'>): string {
  const output = (answer.output ?? '').trim();
  const parts = [output];
  const error = (answer.error ? coreLineWords(answer.error) : '').trim();
  if (error) parts.push(`ERROR: ${error}`);
  const raw = (answer.raw_output ?? '').trim();
  if (raw && raw !== output) parts.push(`RAW:\n${raw}`);
  return parts.filter(Boolean).join('\n\n');
}

export function uploadText(result: FileUploadResult | null | undefined): string {
  if (result?.success) {
    return [
      storedText('records.batch', 'uploadDone', { local: result.local_path ?? '', remote: result.remote_path ?? '' }),
      storedText('records.batch', 'uploadMode', { mode: result.transfer_mode ?? '' }),
      storedText('records.batch', 'uploadSize', { bytes: result.bytes ?? 0 }),
      storedText('records.batch', 'uploadTime', { ms: result.duration_ms ?? 0 }),
    ].join('\n');
  }
  return (result?.error && coreLineWords(result.error)) || storedText('records.batch', 'uploadFailed');
}

/**
 * How a device ran the script by its answer: success when the whole script ran clean; partial when some lines ran
 * and others were refused (or every line ran and the device's output still held an error answer); failed when
 * nothing of it ran.
 */
export function scriptOutcome(answer: Pick<DeviceCommandResult, 'success' | 'command_logs'>): 'success' | 'partial' | 'failed' {
  const logs = Array.isArray(answer.command_logs) ? answer.command_logs : [];
  const ran = logs.some((log) => log.success);
  const refused = logs.some((log) => !log.success);
  if (answer.success) return refused ? 'partial' : 'success';
  return ran ? 'partial' : 'failed';
}

/** A finished job's status: failed when any device failed, partial when none did but some were partial. */
export function jobOutcome(results: readonly DeviceResult[]): 'completed' | 'partial' | 'failed' {
  if (results.some((result) => result.status === 'failed')) return 'failed';
  return results.some((result) => result.status === 'partial') ? 'partial' : 'completed';
}

function counted(job: BatchJob): BatchJob {
  const count = (status: DeviceStatus) => job.deviceResults.filter((result) => result.status === status).length;
  return { ...job, successCount: count('success'), partialCount: count('partial'), failedCount: count('failed') };
}

// A stored job keeps each failure twice: an earlier release reads the failure fields (a device's `error` and
// `uploadError`, a command log's and an upload result's `error`) as texts and would show a kinded line as
// "[object Object]", so they hold the core's words, and the kinded line goes beside them in a field of its own,
// which this release reads first. A job an earlier release stored has the texts alone.
const STORED_LINE_FIELDS = { error: 'errorLine', uploadError: 'uploadErrorLine' } as const;
const STORED_RECORD_LINE_FIELD = 'error_line';

const kindedLine = (value: unknown): CoreLine | null => {
  const line = asCoreLine(value);
  return line !== null && typeof line !== 'string' ? line : null;
};

// The failure at `field` as stored: its words there, its kinded line at `lineField`.
function storeFailure<T extends object>(record: T, field: string, lineField: string): T {
  const line = kindedLine((record as Record<string, unknown>)[field]);
  return line ? { ...record, [field]: line.text, [lineField]: line } : record;
}

// The failure at `field` as the page uses it: the kinded line where one was stored, else the stored words.
function readFailure<T extends object>(record: T, field: string, lineField: string): T {
  const { [lineField]: stored, ...rest } = record as Record<string, unknown>;
  const line = kindedLine(stored);
  return (line ? { ...rest, [field]: line } : rest) as T;
}

function eachFailure(result: DeviceResult, convert: <T extends object>(record: T, field: string, lineField: string) => T): DeviceResult {
  let out = convert(result, 'error', STORED_LINE_FIELDS.error);
  out = convert(out, 'uploadError', STORED_LINE_FIELDS.uploadError);
  // A damaged entry is left out rather than losing the whole history to it.
  const commandLogs = out.commandLogs.filter((log) => typeof log === 'object' && log !== null).map((log) => convert(log, 'error', STORED_RECORD_LINE_FIELD));
  const uploadResult = out.uploadResult && convert(out.uploadResult, 'error', STORED_RECORD_LINE_FIELD);
  return uploadResult ? { ...out, commandLogs, uploadResult } : { ...out, commandLogs };
}

/** A stored job as the page uses it: every device with a command log list, the kind set, the counts recomputed. */
export function normalizeJob(value: unknown): BatchJob | null {
  if (typeof value !== 'object' || value === null || Array.isArray(value)) return null;
  const job = value as BatchJob;
  if (typeof job.id !== 'string' || !Array.isArray(job.deviceResults)) return null;
  return counted({
    ...job,
    taskKind: job.taskKind === 'file_upload' ? 'file_upload' : 'script',
    deviceResults: job.deviceResults
      .filter((result) => typeof result === 'object' && result !== null)
      .map((result) => eachFailure({ ...result, commandLogs: Array.isArray(result.commandLogs) ? result.commandLogs : [] }, readFailure)),
  });
}

/** Jobs a closed or reloaded interface left running, marked failed; null when there were none. */
export function recoverInterrupted(jobs: BatchJob[], now: string): BatchJob[] | null {
  let changed = false;
  const recovered = jobs.map((job) => {
    if ((job.status as string) !== 'running' && (job.status as string) !== 'awaiting_verification') return job;
    changed = true;
    const deviceResults = job.deviceResults.map((result) =>
      result.status === 'pending' || result.status === 'running'
        ? { ...result, status: 'failed' as const, success: false, endedAt: result.endedAt ?? now, error: result.error || interruptedText }
        : result,
    );
    const successes = deviceResults.filter((result) => result.status === 'success').length;
    const partials = deviceResults.filter((result) => result.status === 'partial').length;
    return {
      ...job,
      status: 'failed' as const,
      endedAt: job.endedAt ?? now,
      deviceResults,
      successCount: successes,
      partialCount: partials,
      failedCount: job.targetCount - successes - partials,
    };
  });
  return changed ? recovered : null;
}

/**
 * The history to store after `jobs` did not fit: the oldest finished job left out, never one of `kept` (the
 * running job and the one just saved); null when none can go.
 */
export function withoutOldestFinished(jobs: BatchJob[], kept: ReadonlySet<string>): BatchJob[] | null {
  for (let i = jobs.length - 1; i >= 0; i -= 1) {
    if (!kept.has(jobs[i].id) && jobs[i].status !== 'running') return [...jobs.slice(0, i), ...jobs.slice(i + 1)];
  }
  return null;
}

/** The line that ends a stored output cut to fit. */
export function cutMark(cut: OutputCut): string {
  return storedText('records.batch', 'cut', { kept: cut.keptChars, total: cut.totalChars });
}

// The texts share one budget in order; the text where it runs out ends with the cut mark, later ones are the
// mark alone.
function capTexts(texts: string[], budget: number): { texts: string[]; cut?: OutputCut } {
  const totalChars = texts.reduce((sum, text) => sum + text.length, 0);
  if (totalChars <= budget) return { texts };
  const cut = { keptChars: budget, totalChars };
  let left = budget;
  const capped = texts.map((text) => {
    if (left <= 0) return cutMark(cut);
    if (text.length <= left) {
      left -= text.length;
      return text;
    }
    const kept = text.slice(0, left);
    left = 0;
    return `${kept}\n${cutMark(cut)}`;
  });
  return { texts: capped, cut };
}

/**
 * A script device's result as local storage keeps it: each output once (a command log's output, else its raw
 * output; without command logs the output, and the raw output only where the output lacks it), all of it cut to
 * `keptOutputPerDevice` characters with a mark. Upload results are small and kept as they are.
 */
export function storedDeviceResult(result: DeviceResult, kind: BatchJob['taskKind']): DeviceResult {
  if (kind === 'file_upload' || result.cut) return result;
  const { output, rawOutput, ...rest } = result;
  if (result.commandLogs.length > 0) {
    const { texts, cut } = capTexts(
      result.commandLogs.map((log) => log.output || log.raw_output || ''),
      keptOutputPerDevice,
    );
    const commandLogs = result.commandLogs.map((log, index) => ({ ...log, output: texts[index], raw_output: '' }));
    return cut ? { ...rest, commandLogs, cut } : { ...rest, commandLogs };
  }
  const own = [output ?? ''];
  if (rawOutput && !(output ?? '').includes(rawOutput)) own.push(rawOutput);
  const { texts, cut } = capTexts(own, keptOutputPerDevice);
  const stored: DeviceResult = { ...rest, output: texts[0] };
  if (texts.length > 1) stored.rawOutput = texts[1];
  if (cut) stored.cut = cut;
  return stored;
}

/** A job as local storage keeps it: outputs cut to fit, failures as texts with their kinded lines beside them. */
export function storedJob(job: BatchJob): BatchJob {
  return { ...job, deviceResults: job.deviceResults.map((result) => eachFailure(storedDeviceResult(result, job.taskKind), storeFailure)) };
}

function failDevice(result: DeviceResult, message: string | CoreLine, now: string): DeviceResult {
  const words = coreLineWords(message);
  return {
    ...result,
    status: 'failed',
    success: false,
    endedAt: now,
    error: message,
    output: result.output || words,
    rawOutput: result.rawOutput || words,
    commandLogs:
      result.commandLogs.length > 0
        ? result.commandLogs
        : [{ command: storedText('records.batch', 'preparation'), success: false, output: words, raw_output: words, error: message }],
  };
}

function sshTarget(device: DeviceRecord): Record<string, unknown> | null {
  if (!device.sshConfig) return null;
  const ssh = decryptSshConfig(device.sshConfig);
  const port = Number(ssh.port);
  const target: Record<string, unknown> = {
    ip: ssh.host || device.ip || '',
    port: Number.isInteger(port) && port > 0 && port <= 65535 ? port : 22,
  };
  if (typeof ssh.username === 'string') target.username = ssh.username;
  if (ssh.password) target.password = ssh.password;
  if (ssh.privateKey) target.private_key = ssh.privateKey;
  // The device's own time-out bounds connecting, and how long an upload may stall.
  const timeout = Number(ssh.timeout);
  if (Number.isFinite(timeout) && timeout > 0) target.timeout = Math.ceil(timeout);
  return target;
}

function telnetTarget(device: DeviceRecord): Record<string, unknown> | null {
  if (!device.telnetConfig) return null;
  const telnet = decryptTelnetConfig(device.telnetConfig);
  const port = Number(telnet.port);
  const timeout = Number(telnet.timeout);
  const target: Record<string, unknown> = {
    ip: telnet.host || device.ip || '',
    port: Number.isInteger(port) && port > 0 && port <= 65535 ? port : 23,
    timeout: Number.isFinite(timeout) && timeout > 0 ? timeout : 10,
  };
  const username = typeof telnet.username === 'string' ? telnet.username.trim() : '';
  if (username) target.username = username;
  if (telnet.password) target.password = telnet.password;
  return target;
}

function pendingResult(device: DeviceRecord): DeviceResult {
  return {
    id: device.id,
    name: device.name ?? '',
    ip: device.ip ?? '',
    vendor: device.vendor ?? '',
    model: device.model ?? '',
    deviceType: deviceTypeOf(device),
    deviceGroup: device.metadata?.deviceGroup ?? '',
    status: 'pending',
    commandLogs: [],
  };
}

// ---- runtime -------------------------------------------------------------------------------------------

export interface RuntimeDeps {
  storage: DraftStorage | null;
  invoke: <T>(command: string, args: Record<string, unknown>) => Promise<T>;
  now?: () => Date;
  random?: () => number;
}

export function createBatchRuntime(deps: RuntimeDeps) {
  const now = () => (deps.now ?? (() => new Date()))().toISOString();
  const random = deps.random ?? Math.random;
  let current: BatchJob | null = null;
  // The jobs this interface ran, whole, newest first; what the page shows of them comes from here.
  let held: BatchJob[] = [];
  let storageNote: StorageNote = null;
  const listeners = new Set<(job: BatchJob | null) => void>();

  function loadStoredHistory(): BatchJob[] {
    const text = deps.storage?.getItem(historyKey);
    if (!text) return [];
    try {
      const value = parseBoundedJson(text);
      if (!Array.isArray(value)) return [];
      return value.map(normalizeJob).filter((job): job is BatchJob => job !== null);
    } catch (error) {
      console.error('加载批量部署历史失败:', error);
      return [];
    }
  }

  /** The stored history with the jobs held in memory in place of their stored copies (or added when missing). */
  function loadBatchHistory(): BatchJob[] {
    const stored = loadStoredHistory();
    const byId = new Map(held.map((job) => [job.id, job]));
    const merged = stored.map((job) => byId.get(job.id) ?? job);
    const storedIds = new Set(stored.map((job) => job.id));
    const missing = held.filter((job) => !storedIds.has(job.id));
    const started = (job: BatchJob) => Date.parse(job.startedAt) || 0;
    return [...missing, ...merged].sort((a, b) => started(b) - started(a));
  }

  // A history the storage refuses loses its oldest finished jobs until it fits; the running job and `savedId`
  // (the job whose change is being saved) always stay. A refusal is kept for the page to say so.
  function saveHistory(jobs: BatchJob[], savedId: string | null = null): void {
    if (!deps.storage) return;
    const kept = new Set([current?.id, savedId].filter((id): id is string => !!id));
    let list = jobs.map(storedJob);
    for (;;) {
      try {
        deps.storage.setItem(historyKey, JSON.stringify(list));
        const removed = jobs.length - list.length;
        if (removed > 0) console.warn(`批量部署历史超出存储空间，已移除最早的 ${removed} 条已结束记录`);
        // Removed records stay reported until the history is cleared; a refusal ends with the next good save.
        const earlier = storageNote?.kind === 'trimmed' ? storageNote.removed : 0;
        storageNote = removed + earlier > 0 ? { kind: 'trimmed', removed: removed + earlier } : null;
        return;
      } catch (error) {
        const shorter = withoutOldestFinished(list, kept);
        if (!shorter) {
          console.error('保存批量部署历史失败:', error);
          storageNote = { kind: 'refused', reason: shownError(error) };
          return;
        }
        list = shorter;
      }
    }
  }

  function hold(job: BatchJob) {
    held = [job, ...held.filter((entry) => entry.id !== job.id)].slice(0, heldJobLimit);
  }

  function publish(job: BatchJob) {
    const fresh = counted(job);
    if (current?.id === fresh.id) current = fresh;
    hold(fresh);
    try {
      const history = loadStoredHistory();
      const index = history.findIndex((entry) => entry.id === fresh.id);
      if (index >= 0) history[index] = fresh;
      else history.unshift(fresh);
      saveHistory(history, fresh.id);
    } finally {
      for (const listener of listeners) listener(current);
    }
  }

  function newJob(devices: DeviceRecord[], taskKind: BatchJob['taskKind'], command: string): BatchJob {
    const started = now();
    const id = `batch_deploy_${Date.parse(started)}_${random().toString(36).slice(2, 9).padEnd(7, '0')}`;
    return {
      id,
      taskKind,
      command,
      status: 'running',
      createdAt: started,
      startedAt: started,
      targetCount: devices.length,
      successCount: 0,
      partialCount: 0,
      failedCount: 0,
      deviceResults: devices.map(pendingResult),
    };
  }

  /** Runs the devices in order; `step` gives a device's finished result. */
  async function run(job: BatchJob, devices: DeviceRecord[], step: (device: DeviceRecord, result: DeviceResult) => Promise<DeviceResult>) {
    let state = job;
    const update = (index: number, result: DeviceResult) => {
      state = { ...state, deviceResults: state.deviceResults.map((entry, i) => (i === index ? result : entry)) };
      publish(state);
    };
    try {
      for (let index = 0; index < devices.length; index += 1) {
        if (current?.id !== job.id) return;
        const running: DeviceResult = { ...state.deviceResults[index], status: 'running', startedAt: now() };
        update(index, running);
        let finished: DeviceResult;
        try {
          finished = await step(devices[index], running);
        } catch (error) {
          finished = failDevice(running, shownError(error), now());
        }
        update(index, finished);
      }
      state = { ...state, status: jobOutcome(state.deviceResults), endedAt: now() };
    } catch (error) {
      const message = shownError(error);
      state = { ...state, status: 'failed', endedAt: now(), deviceResults: state.deviceResults.map((result) => failDevice(result, message, now())) };
    }
    const finished = counted(state);
    current = null;
    publish(finished);
  }

  function begin(job: BatchJob) {
    current = job;
    publish(job);
  }

  function startScriptJob(devices: DeviceRecord[], script: string): BatchJob {
    if (current) throw new Error(runningRefusal());
    const command = script.trim();
    const job = newJob(devices, 'script', command);
    begin(job);
    const mode = executionMode(command);
    void run(job, devices, async (device, result) => {
      const ssh = sshTarget(device);
      const telnet = ssh ? null : telnetTarget(device);
      if (!ssh && !telnet) return failDevice(result, storedText('records.batch', 'noConnection'), now());
      const answer = ssh
        ? await deps.invoke<DeviceCommandResult>('execute_single_ssh', { deviceId: device.id, config: { ...ssh, command, execution_mode: mode } })
        : await deps.invoke<DeviceCommandResult>('execute_single_telnet', { deviceId: device.id, config: { ...telnet, command } });
      const errorWords = answer.error ? coreLineWords(answer.error) : '';
      const finished: DeviceResult = {
        ...result,
        status: scriptOutcome(answer),
        success: answer.success,
        endedAt: now(),
        output: scriptLogText(answer) || answer.output || errorWords || storedText('records.batch', 'noOutput'),
        rawOutput: answer.raw_output || answer.output || errorWords,
        commandLogs: Array.isArray(answer.command_logs) ? answer.command_logs : [],
      };
      if (answer.error) finished.error = answer.error;
      return finished;
    });
    return job;
  }

  function startUploadJob(
    devices: DeviceRecord[],
    options: { localPath: string; filename: string; size?: number; remoteDir: string; transferMode?: TransferMode; createRemoteDir?: boolean },
  ): BatchJob {
    if (current) throw new Error(runningRefusal());
    if (!options.localPath?.trim()) throw new Error(translate('batchDeploy.refusals.noFile'));
    if (!options.filename?.trim()) throw new Error(translate('batchDeploy.refusals.emptyName'));
    const remotePath = joinRemotePath(options.remoteDir, options.filename);
    const fileUpload: FileUploadOptions = {
      localPath: options.localPath,
      filename: options.filename.trim(),
      size: options.size ?? 0,
      remoteDir: options.remoteDir.trim(),
      remotePath,
      transferMode: options.transferMode ?? 'auto',
      createRemoteDir: options.createRemoteDir ?? false,
    };
    const job = { ...newJob(devices, 'file_upload', `upload ${options.localPath} ${remotePath}`), fileUpload };
    begin(job);
    void run(job, devices, async (device, started) => {
      const result: DeviceResult = { ...started, uploadOutput: undefined, uploadError: undefined, error: undefined };
      const ssh = sshTarget(device);
      if (!ssh) return failDevice(result, storedText('records.batch', 'uploadNeedsSsh'), now());
      const linux = isLinuxDevice(device);
      const mkdir = fileUpload.createRemoteDir ? mkdirCommand(fileUpload.remoteDir, linux) : null;
      if (mkdir) {
        const made = await deps.invoke<DeviceCommandResult>('execute_single_ssh', {
          deviceId: device.id,
          config: { ...ssh, command: mkdir, execution_mode: linux ? 'exec' : 'shell' },
        });
        if (!made.success) return failDevice(result, made.error || made.output || storedText('records.batch', 'mkdirFailed'), now());
      }
      const answer = await deps.invoke<FileUploadResult>('upload_file_via_ssh', {
        deviceId: device.id,
        request: { sshConfig: ssh, localPath: fileUpload.localPath, remotePath, transferMode: fileUpload.transferMode },
      });
      const text = uploadText(answer);
      const finished: DeviceResult = {
        ...result,
        status: answer.success ? 'success' : 'failed',
        success: answer.success,
        endedAt: now(),
        output: text,
        rawOutput: text,
        uploadOutput: text,
        uploadResult: answer,
        uploadError: answer.error ?? undefined,
      };
      if (!answer.success) finished.error = answer.error || storedText('records.batch', 'uploadFailed');
      return finished;
    });
    return job;
  }

  async function loadRemoteDirectories(device: DeviceRecord): Promise<DirectoryCandidate[]> {
    const ssh = sshTarget(device);
    if (!ssh) throw new Error(translate('batchDeploy.refusals.dirsNeedSsh'));
    const linux = isLinuxDevice(device);
    const answer = await deps.invoke<DeviceCommandResult>('execute_single_ssh', {
      deviceId: device.id,
      config: { ...ssh, command: linux ? linuxDirectoryCommand : 'dir', execution_mode: linux ? 'exec' : 'shell' },
    });
    if (!answer.success && !answer.output && !answer.raw_output) throw lineFailure(answer.error, translate('batchDeploy.refusals.dirsFailed'));
    return directoryCandidates(device, [answer.output ?? '', answer.raw_output ?? '']);
  }

  function subscribeBatchJob(listener: (job: BatchJob | null) => void): () => void {
    listeners.add(listener);
    listener(current);
    return () => listeners.delete(listener);
  }

  function deleteBatchJob(id: string): BatchJob[] {
    held = held.filter((job) => job.id !== id);
    saveHistory(loadStoredHistory().filter((job) => job.id !== id));
    return loadBatchHistory();
  }

  function clearBatchHistory(): void {
    held = held.filter((job) => job.id === current?.id);
    storageNote = null;
    deps.storage?.removeItem(historyKey);
  }

  /** Marks the jobs an earlier interface left running as failed; a job is never resumed. */
  function recover(): void {
    const recovered = recoverInterrupted(loadStoredHistory(), now());
    if (recovered) saveHistory(recovered);
  }

  return {
    startScriptJob,
    startUploadJob,
    loadRemoteDirectories,
    subscribeBatchJob,
    loadBatchHistory,
    deleteBatchJob,
    clearBatchHistory,
    recover,
    currentJob: () => current,
    storageNote: () => storageNote,
  };
}

export type BatchRuntime = ReturnType<typeof createBatchRuntime>;

// The interface's one runtime; what an earlier interface left running is marked failed as it loads.
export const batchRuntime = createBatchRuntime({
  storage: typeof localStorage === 'undefined' ? null : localStorage,
  invoke: (command, args) => invoke(command, args),
});
batchRuntime.recover();

import { shownError } from '../../shell/coreErrors';
import { translate } from '../../shell/i18n';
import { storedTextLabel } from '../../shell/storedTexts';
import { type CoreLine, coreLineWords } from '../../shell/native';
import type { BatchJob, DeviceResult } from './batchRuntime';

// What the batch page shows of scripts, files and jobs, apart from the page itself.

/** An imported script's text: strict UTF-8, else strict GB18030; throws the operator's text otherwise. */
export function decodeScript(bytes: Uint8Array): string {
  if (bytes.includes(0)) throw new Error(translate('batchDeploy.binaryScript'));
  let text: string | null = null;
  for (const encoding of ['utf-8', 'gb18030']) {
    try {
      text = new TextDecoder(encoding, { fatal: true, ignoreBOM: false }).decode(bytes);
      break;
    } catch {
      // the next encoding
    }
  }
  if (text === null) throw new Error(translate('batchDeploy.undecodable'));
  if (!text.trim()) throw new Error(translate('batchDeploy.emptyScript'));
  return text;
}

export function formatSize(size: number | undefined): string {
  if (!size || size <= 0) return '-';
  if (size < 1024) return `${size} B`;
  const units = ['KB', 'MB', 'GB'];
  let value = size / 1024;
  let unit = 0;
  while (value >= 1024 && unit < units.length - 1) {
    value /= 1024;
    unit += 1;
  }
  return `${value.toFixed(1)} ${units[unit]}`;
}

/** The last component of a local path, either separator. */
export function fileNameOf(path: string): string {
  return path.split(/[\\/]/).pop() ?? '';
}

// A text the page wrote into a device's result, in the interface language; the device's own words as they are.
const shown = (text: string | null | undefined) => storedTextLabel('records.batch', text);
// A failure: the core's kinded line by its kind, a text as above.
const shownFailure = (failure: string | CoreLine | null | undefined) =>
  failure !== null && typeof failure === 'object' ? shownError(failure) : shown(failure);

/** One device's log as the logs pane shows and copies it. */
export function deviceLog(result: DeviceResult, kind: BatchJob['taskKind']): string {
  const none = translate('batchDeploy.noOutput');
  if (kind === 'file_upload') {
    const parts = [shown(result.uploadOutput || result.output) || none];
    if (result.uploadError) parts.push(`ERROR: ${shownFailure(result.uploadError)}`);
    if (result.error) parts.push(`${translate('batchDeploy.finalError')}: ${shownFailure(result.error)}`);
    return parts.join('\n');
  }
  if (result.commandLogs.length > 0) {
    return result.commandLogs
      .map((log, index) => {
        const lines = [`# ${index + 1} $ ${shown(log.command)}`, shown(log.output || log.raw_output) || none];
        if (log.error) lines.push(`ERROR: ${shownFailure(log.error)}`);
        return lines.join('\n');
      })
      .join('\n\n');
  }
  const output = result.output ?? '';
  const parts = [shown(output)];
  if (result.error && !output.includes(coreLineWords(result.error))) parts.push(`ERROR: ${shownFailure(result.error)}`);
  if (result.rawOutput && !output.includes(result.rawOutput)) parts.push(`RAW:\n${shown(result.rawOutput)}`);
  const text = parts.filter(Boolean).join('\n');
  return text || none;
}

/** The progress line of a running job; partial devices are named only when there are some. */
export function runningLine(job: BatchJob): string {
  const counts = { ok: job.successCount, partial: job.partialCount, failed: job.failedCount };
  return translate(job.partialCount > 0 ? 'batchDeploy.runningPartial' : 'batchDeploy.running', counts);
}

/** Every device of the job with its log, as "Copy" puts it on the clipboard. */
export function jobLogText(job: BatchJob): string {
  return job.deviceResults
    .map((result) => `${result.name} (${result.ip}) [${translate(`batchDeploy.status.${result.status}`)}]\n${deviceLog(result, job.taskKind)}`)
    .join('\n\n---\n\n');
}

/** The label of a job in the history select. */
export function historyLabel(job: BatchJob, language: string): string {
  if (job.taskKind === 'file_upload') {
    return translate('batchDeploy.uploadHistory', {
      name: job.fileUpload?.filename || translate('batchDeploy.noFile'),
      n: job.targetCount,
      count: job.targetCount,
    });
  }
  const first = job.deviceResults[0]?.name || translate('batchDeploy.noDevice');
  const more = job.targetCount > 1 ? translate('batchDeploy.more', { n: language === 'en-US' ? job.targetCount - 1 : job.targetCount }) : '';
  return `${new Date(job.startedAt).toLocaleString(language)} · ${first}${more}`;
}

/** The files a script is imported from. */
export const scriptExtensions = ['txt', 'cfg', 'cli', 'conf', 'sh'];

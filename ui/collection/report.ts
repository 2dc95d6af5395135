import { csvRow, sanitizeFileName } from '../shell/csv';
import { showNotice } from '../shell/dialog';
import { translate } from '../shell/i18n';
import { storedValueLabel } from '../shell/storedTexts';
import { vendorLabel } from '../devices/vendors';
import { modelLabel } from '../devices/modelLabel';
import { currentLanguage, type Language } from '../shell/language';
import { dialog, fs, hasCore } from '../shell/native';
import { saveTextFile } from '../shell/saveTextFile';
import type { DeviceRecord } from '../devices/deviceStore';
import type { CollectionResult, CollectionSnapshot } from './engine';
import { collectionStatus, customResultLabel, customResultOutput, runErrorText } from './views';
import { shownError } from '../shell/coreErrors';
import { collectionErrorLine } from '../devices/collectionErrorLines';

// The collection report (Markdown) and the history CSV, and the one way the device page saves its exports.

export interface CommandRunEntry {
  key: string;
  label: string;
  command: string;
  success: boolean;
  error?: string;
  output: string;
}

/** Each command the collection ran, built-in ones named in `language`, custom ones by their own label. */
export function listCommandRuns(result: CollectionResult, language: Language = currentLanguage()): CommandRunEntry[] {
  const data = result.data ?? {};
  const runs: CommandRunEntry[] = Object.entries(data.commandOutputs ?? {}).map(([key, run]) => ({
    key,
    label: translate(`collectionReport.items.${key}`, { defaultValue: key }, language),
    command: run?.command ?? '',
    success: run?.success === true,
    error: runErrorText(run?.error, language),
    output: run?.output ?? '',
  }));
  for (const item of data.customResults ?? []) {
    runs.push({
      key: item.key,
      label: customResultLabel(item, language),
      command: item.command,
      success: item.success === true,
      error: runErrorText(item.error, language),
      output: customResultOutput(item, language),
    });
  }
  return runs;
}

function cell(value: unknown): string {
  const text = value === undefined || value === null ? '' : String(value);
  return text === '' ? '-' : text.replace(/\|/g, '\\|').replace(/\r?\n/g, '<br>');
}

export function markdownTable(headers: string[], rows: unknown[][]): string | null {
  if (rows.length === 0) return null;
  return [`| ${headers.map(cell).join(' | ')} |`, `| ${headers.map(() => '---').join(' | ')} |`, ...rows.map((row) => `| ${row.map(cell).join(' | ')} |`)].join(
    '\n',
  );
}

/** A fence longer than any backtick run inside the text, so no output can close it early. */
export function fenced(text: string, language = ''): string {
  let longest = 0;
  for (const run of text.matchAll(/`+/g)) longest = Math.max(longest, run[0].length);
  const fence = '`'.repeat(Math.max(3, longest + 1));
  return `${fence}${language}\n${text}\n${fence}`;
}

export function codeBlock(content: string, empty: string): string {
  return fenced(content.trim() || empty, 'text');
}

const oneDecimal = (value: unknown) => (typeof value === 'number' && Number.isFinite(value) ? value.toFixed(1) : '-');
const percentOrDash = (value: unknown) => (typeof value === 'number' && value > 0 ? `${value.toFixed(1)}%` : '-');
const zeroDash = (value: unknown) => (typeof value === 'number' && value !== 0 ? String(value) : '-');

export function localTime(value: unknown, language: Language): string {
  const date = new Date(String(value ?? ''));
  return Number.isNaN(date.getTime()) ? String(value ?? '') : date.toLocaleString(language);
}

// Each hardware field, named as the command that reads it.
const HARDWARE_ROWS: Array<[field: 'fans' | 'power' | 'modules' | 'transceivers' | 'optical', item: string]> = [
  ['fans', 'get_fans'],
  ['power', 'get_power'],
  ['modules', 'get_modules'],
  ['transceivers', 'get_transceivers'],
  ['optical', 'get_optical'],
];

export function isAbnormalInterface(row: { physical?: unknown; protocol?: unknown }): boolean {
  const text = `${row.physical ?? ''} ${row.protocol ?? ''}`.toLowerCase();
  return text.includes('down') || text.includes('error') || text.includes('admin');
}

export function buildCollectionResultMarkdown(
  result: CollectionResult,
  device?: DeviceRecord | null,
  aiText?: string | null,
  language: Language = currentLanguage(),
  now: Date = new Date(),
): string {
  const t = (key: string, values?: Record<string, unknown>) => translate(`collectionReport.${key}`, values, language);
  const data = result.data ?? {};
  const runs = listCommandRuns(result, language);
  const column = (key: string) => t(`columns.${key}`);
  const block = (text: string) => codeBlock(text, t('noOutput'));
  const succeeded = runs.filter((run) => run.success).length;
  const failed = runs.length - succeeded;
  const errors = Array.isArray(result.errors) ? result.errors : [];
  const interfaces = Array.isArray(data.interfaces) ? data.interfaces : [];
  const abnormal = interfaces.filter(isAbnormalInterface).length;
  const logs = Array.isArray(data.logs) ? data.logs : [];
  const cpu = data.cpuUsage ?? null;
  const memory = data.memoryUsage ?? null;
  const hasGaps = failed > 0 || errors.length > 0;
  const name = device?.name || result.deviceIp;
  const ip = device?.ip || result.deviceIp;
  const fieldHeaders = [t('field'), t('value')];
  const parts: Array<string | null> = [];

  parts.push(t('automatedCollectionAiAnalysisReport'));
  parts.push(t('generatedByKalvenorFromAutomated'));
  parts.push(t('n1ReportSummary'));
  parts.push(
    markdownTable(
      [t('item'), t('value')],
      [
        [t('reportType'), t('automatedCollectionAiAnalysisReport2')],
        [t('deviceName'), name],
        [t('managementIp'), ip],
        [t('collectionTime'), localTime(result.timestamp, language)],
        [t('exportTime'), now.toLocaleString(language)],
        [t('collectionStatus'), t(collectionStatus(result).kind)],
        [t('collectionQuality'), hasGaps ? t('partial') : t('complete')],
      ],
    ),
  );
  parts.push(t('n2ManagementConclusion'));
  parts.push(
    !result.success ? t('collectionDidNotCompleteSuccessfully') : hasGaps ? t('collectionCompletedWithFailedItems') : t('collectionCompletedAndKeyRuntime'),
  );
  parts.push(t('n3DeviceProfile'));
  parts.push(
    markdownTable(fieldHeaders, [
      [t('deviceName'), name],
      [t('managementIp'), ip],
      [t('vendor'), device?.vendor && vendorLabel(device.vendor, language)],
      [t('model'), modelLabel(device?.model, language)],
      [t('deviceType'), device?.deviceType && storedValueLabel('devices.types', device.deviceType, language)],
      [t('assetKind'), device?.assetKind],
      [t('deviceId'), device?.id || result.deviceId],
    ]),
  );
  parts.push(t('n4CollectionExecutionOverview'));
  parts.push(
    markdownTable(fieldHeaders, [
      [t('interfaces'), interfaces.length],
      [t('logs'), logs.length],
      [t('commands'), runs.length],
      [t('successfulCommands'), succeeded],
      [t('failedCommands'), failed],
      [t('customItems'), (data.customResults ?? []).length],
      [t('errors'), errors.length],
    ]),
  );
  parts.push(t('n5KeyEvidenceSummary'));
  const cpuHigh = cpu ? cpu.current >= 70 : false;
  const memoryHigh = memory ? memory.usage >= 70 : false;
  parts.push(
    markdownTable(
      [t('evidence'), t('summary')],
      [
        [
          t('interfaceState'),
          abnormal > 0
            ? t('abnormalAbnormalInterfacesFoundSee', { abnormal })
            : interfaces.length > 0
              ? t('interfacescountInterfacesCollectedNoObvious', { interfacesCount: interfaces.length })
              : t('noStructuredInterfaceDataCollected'),
        ],
        [
          'CPU',
          cpu
            ? t('currentCurrent5MinuteMax5min', { current: oneDecimal(cpu.current), max5Min: oneDecimal(cpu.max5Min) }) +
              (cpuHigh ? t('loadRequiresAttention') : t('belowHighLoadThreshold'))
            : t('noCpuDataCollected'),
        ],
        [
          t('memory'),
          memory
            ? t('currentUsageUsage', { usage: oneDecimal(memory.usage) }) + (memoryHigh ? t('memoryPressureRequiresAttention') : t('belowHighUsageThreshold'))
            : t('noMemoryDataCollected'),
        ],
        [t('logs2'), logs.length > 0 ? t('logscountLogEntriesCollectedSee', { logsCount: logs.length }) : t('noStructuredLogsCollected')],
        [t('hardware'), data.hardware ? t('hardwareAndTransceiverOutputCollected') : t('noHardwareStatusOutputCollected')],
      ],
    ),
  );
  if (errors.length > 0) {
    parts.push(t('n6EvidenceGapsAndImpact'));
    parts.push([...errors.map((error) => `- ${collectionErrorLine(error, language)}`), t('theseGapsMayAffectAi')].join('\n'));
  }
  parts.push(t('n7AiAnalysisConclusion'));
  parts.push(aiText?.trim() || t('thisExportDoesNotInclude'));
  parts.push(t('n8RecommendedActionPlan'));
  parts.push(
    [
      hasGaps ? t('n1FixFailedCommandsCredentials') : t('n1RetainThisCollectionAs'),
      abnormal > 0 ? t('n2ReviewAbnormalInterfacesPeer') : t('n2ContinueMonitoringInterfacesCpu'),
      t('n3ForIncidentTicketsArchive'),
    ].join('\n'),
  );

  const appendix = (title: string, body: string | null) => {
    if (body === null) return;
    parts.push(title, body);
  };
  const version = data.commandOutputs?.get_version?.output;
  if (version) appendix(t('appendixAVersionAndBoot'), block(version));
  if (data.serialNumber) appendix(t('appendixBSerialNumber'), data.serialNumber);
  if (data.configText) appendix(t('appendixCDeviceConfiguration'), block(data.configText));
  if (data.arpTable) appendix(t('appendixDArpTable'), block(data.arpTable));
  if (data.routeTable) appendix(t('appendixERouteTable'), block(data.routeTable));
  appendix(
    t('appendixFInterfaceDetails'),
    markdownTable(
      ['interface', 'physical', 'protocol', 'inUtilization', 'outUtilization', 'inErrors', 'outErrors'].map(column),
      interfaces.map((row) => [row.interface, row.physical, row.protocol, row.inUtilization, row.outUtilization, row.inErrors, row.outErrors]),
    ),
  );
  if (cpu) {
    appendix(
      t('appendixGCpuUsage'),
      markdownTable(['cpuCurrent', 'cpu5Min', 'cpu1Min', 'cpu5Sec'].map(column), [
        [cpu.current, cpu.max5Min, cpu.max1Min, cpu.max1Sec].map((v) => `${oneDecimal(v)}%`),
      ]),
    );
  }
  if (memory) {
    appendix(
      t('appendixHMemoryUsage'),
      markdownTable(['memoryUsage', 'memoryTotal', 'memoryUsed', 'memoryFree'].map(column), [
        [percentOrDash(memory.usage), zeroDash(memory.total), zeroDash(memory.used), zeroDash(memory.free)],
      ]),
    );
  }
  if (data.neighbors) appendix(t('appendixINeighborInformation'), block(data.neighbors));
  appendix(
    t('appendixJLogs'),
    markdownTable(
      ['time', 'level', 'content'].map(column),
      logs.map((entry) => [localTime(entry.timestamp, language), entry.level, entry.message]),
    ),
  );
  if (data.hardware) {
    appendix(
      t('appendixKHardwareStatus'),
      markdownTable(
        ['hardwareItem', 'hardwareResult'].map(column),
        HARDWARE_ROWS.filter(([field]) => data.hardware?.[field]).map(([field, item]) => [t(`items.${item}`), data.hardware?.[field]]),
      ),
    );
  }
  appendix(
    t('appendixLCustomCollectionItems'),
    markdownTable(
      ['name', 'category', 'command', 'status', 'error'].map(column),
      (data.customResults ?? []).map((item) => [
        customResultLabel(item, language),
        item.section === 'hardware' ? t('hardwareHealth') : t('collectionInspection'),
        item.command,
        item.success ? t('success') : t('failed'),
        runErrorText(item.error, language) || '-',
      ]),
    ),
  );
  if (runs.length > 0) {
    appendix(
      t('appendixMCommandExecutionList'),
      markdownTable(
        ['collectionItem', 'command', 'status', 'error'].map(column),
        runs.map((run) => [run.label, run.command, run.success ? t('success') : t('failed'), run.error]),
      ),
    );
    parts.push(t('appendixNRawCommandOutput'));
    runs.forEach((run, index) => {
      const lines = [`### ${index + 1}. ${run.label}`, `${t('command')}\`${run.command || '-'}\``, run.success ? t('statusSuccess') : t('statusFailed')];
      if (run.error) lines.push(`${t('error')}${run.error}`);
      lines.push(codeBlock(run.output.trim() ? run.output : (run.error ?? ''), t('noOutput')));
      parts.push(lines.join('\n'));
    });
  }
  return `${parts.filter((part): part is string => part !== null).join('\n\n')}\n`;
}

// ---- saving ----

export interface ExportFile {
  fileName: string;
  content: string;
  extension: string;
  filterName: string;
  mediaType: string;
  byteOrderMark?: boolean;
}

export interface SaveDeps {
  inShell: boolean;
  askPath(options: { defaultPath: string; filters: Array<{ name: string; extensions: string[] }> }): Promise<unknown>;
  write(path: string, content: string): Promise<void>;
  download(fileName: string, content: string, mediaType: string): Promise<unknown>;
  notice(title: string, message: string): void;
}

const defaultSaveDeps: SaveDeps = {
  inShell: hasCore,
  askPath: (options) => dialog.save(options),
  write: (path, content) => fs.writeTextFile(path, content),
  download: (fileName, content, mediaType) => saveTextFile(fileName, content, mediaType),
  notice: (title, message) => showNotice({ title, message }),
};

function chosenPath(answer: unknown): string | null {
  if (typeof answer === 'string') return answer || null;
  if (typeof answer !== 'object' || answer === null) return null;
  const record = answer as { path?: unknown; filePath?: unknown; paths?: unknown };
  for (const candidate of [record.path, record.filePath, Array.isArray(record.paths) ? record.paths[0] : undefined]) {
    if (typeof candidate === 'string' && candidate) return candidate;
  }
  return null;
}

/** Saves one export; returns the path written, or null when nothing was written. */
export async function saveExportFile(file: ExportFile, deps: SaveDeps = defaultSaveDeps): Promise<string | null> {
  const content = file.byteOrderMark ? `\ufeff${file.content}` : file.content;
  const done = translate('exportTexts.done');
  const failed = translate('exportTexts.failed');
  try {
    if (!deps.inShell) {
      await deps.download(file.fileName, content, file.mediaType);
      deps.notice(done, translate('exportTexts.downloadStarted', { name: file.fileName }));
      return null;
    }
    const answer = await deps.askPath({ defaultPath: file.fileName, filters: [{ name: file.filterName, extensions: [file.extension] }] });
    if (answer === null || answer === undefined || answer === false) return null;
    const path = chosenPath(answer);
    if (!path) {
      deps.notice(failed, translate('exportTexts.noSavePath'));
      return null;
    }
    await deps.write(path, content);
    deps.notice(done, translate('exportTexts.savedTo', { path }));
    return path;
  } catch (error) {
    deps.notice(failed, shownError(error));
    return null;
  }
}

export function collectionReportFileName(result: CollectionResult, device?: DeviceRecord | null, language: Language = currentLanguage()): string {
  const name = translate('exportTexts.collectionReportName', undefined, language);
  const who = sanitizeFileName(String(device?.name || result.deviceIp || ''));
  return `${name}-${who}-${String(result.timestamp ?? '').slice(0, 10)}.md`;
}

export function exportCollectionReport(
  result: CollectionResult,
  device?: DeviceRecord | null,
  aiText?: string | null,
  deps?: SaveDeps,
): Promise<string | null> {
  return saveExportFile(
    {
      fileName: collectionReportFileName(result, device),
      content: buildCollectionResultMarkdown(result, device, aiText),
      extension: 'md',
      filterName: 'Markdown',
      mediaType: 'text/markdown;charset=utf-8',
    },
    deps,
  );
}

/** A snapshot's stored flag as the history lists it, partial when steps failed; one without its result's steps reads by its flag. */
function snapshotStatusKey(snapshot: CollectionSnapshot | undefined): 'success' | 'partial' | 'failed' {
  return snapshot?.success ? collectionStatus({ ...snapshot.data, success: true }).kind : 'failed';
}

const HISTORY_COLUMNS = ['id', 'time', 'status', 'version', 'interfaces', 'cpu', 'memory', 'logs', 'hardware', 'customItems', 'errors'] as const;

/**
 * The collection history as a spreadsheet reads it, in the interface language (or `language`): headings, statuses,
 * yes/no cells, times and failure lines. Nothing reads the file back; the snapshot id keeps its one heading.
 */
export function collectionHistoryCsv(history: CollectionSnapshot[], language: Language = currentLanguage()): string {
  const t = (key: string) => translate(`collectionReport.${key}`, {}, language);
  const yesNo = (value: unknown) => t(value ? 'history.yes' : 'history.no');
  const lines = [csvRow(HISTORY_COLUMNS.map((column) => t(`history.${column}`)))];
  for (const snapshot of Array.isArray(history) ? history : []) {
    const summary = snapshot?.summary ?? ({} as Partial<CollectionSnapshot['summary']>);
    const customItems = summary.customItems ?? snapshot?.data?.data?.customResults?.length ?? 0;
    const errors = Array.isArray(snapshot?.errors) ? snapshot.errors : Array.isArray(snapshot?.data?.errors) ? snapshot.data.errors : [];
    lines.push(
      csvRow([
        snapshot?.id,
        localTime(snapshot?.timestamp, language),
        t(snapshotStatusKey(snapshot)),
        yesNo(summary.hasVersion),
        summary.interfaces ?? 0,
        yesNo(summary.hasCpu),
        yesNo(summary.hasMemory),
        summary.logs ?? 0,
        yesNo(summary.hasHardware),
        customItems,
        errors.map((line) => collectionErrorLine(line, language)).join('\n'),
      ]),
    );
  }
  return lines.join('\n');
}

export function collectionHistoryFileName(device: DeviceRecord, today: Date = new Date()): string {
  const day = `${today.getFullYear()}-${String(today.getMonth() + 1).padStart(2, '0')}-${String(today.getDate()).padStart(2, '0')}`;
  return `collection-history-${sanitizeFileName(String(device?.name ?? ''))}-${day}.csv`;
}

export function exportCollectionHistoryCsv(device: DeviceRecord, history: CollectionSnapshot[], deps?: SaveDeps): Promise<string | null> {
  return saveExportFile(
    {
      fileName: collectionHistoryFileName(device),
      content: collectionHistoryCsv(history),
      extension: 'csv',
      filterName: 'CSV',
      mediaType: 'text/csv;charset=utf-8',
      byteOrderMark: true,
    },
    deps,
  );
}

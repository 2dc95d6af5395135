import type { DeviceRecord } from '../devices/deviceStore';
import { translate } from '../shell/i18n';
import { currentLanguage, type Language } from '../shell/language';
import { storedValueLabel } from '../shell/storedTexts';
import { storedValueTexts } from '../locales/storedValues';
import { coreLineWords } from '../shell/native';
import type { CollectionData, CollectionLine, CollectionResult, CollectionSnapshot, CustomResult } from './engine';
import { collectionSteps, latestSnapshotSerial, LINUX_ITEMS, SNMP_SUMMARY } from './engine';
import { collectionErrorLine, stepNamesText } from '../devices/collectionErrorLines';
import { completeOutput, parseSerialNumber } from './parsers';

// What the result views decide, apart from how they draw it.

export const RAW_OUTPUT_LIMIT = 120_000;
export const INTERFACE_ROW_LIMIT = 500;

export type ResultTab = 'device' | 'interfaces' | 'config' | 'arp' | 'routes' | 'neighbors' | 'logs' | 'hardware' | 'custom';

export function resultTabs(result: CollectionResult): ResultTab[] {
  const tabs: ResultTab[] = ['device', 'interfaces', 'config', 'arp', 'routes', 'neighbors', 'logs', 'hardware'];
  if ((result.data?.customResults ?? []).length > 0) tabs.push('custom');
  return tabs;
}

export function initialTab(result: CollectionResult): ResultTab {
  return result.data?.commandOutputs?.get_version ? 'device' : 'interfaces';
}

export function isLinuxResult(result: CollectionResult): boolean {
  return Boolean(result.data?.linuxSnapshot);
}

const JOURNAL_ERROR = /日志信息采集失败|journalctl/i;

/** The errors shown in the error box: a successful Linux result leaves out its journal complaints. */
export function visibleErrors(result: CollectionResult): CollectionLine[] {
  const errors = Array.isArray(result.errors) ? result.errors : [];
  return isLinuxResult(result) && result.success ? errors.filter((error) => !JOURNAL_ERROR.test(coreLineWords(error))) : errors;
}

export function journalWarning(result: CollectionResult): CollectionLine | undefined {
  return (result.errors ?? []).find((error) => JOURNAL_ERROR.test(coreLineWords(error)));
}

// The collection's own items among a result's custom ones, whose labels it stores in Chinese.
const OWN_ITEMS = new Set(['check_health', ...LINUX_ITEMS.map((item) => item.key)]);

/** A custom result's label as shown: the collection's own items in the interface language, the operator's as labelled. */
export function customResultLabel(item: Pick<CustomResult, 'key' | 'label'>, language: Language = currentLanguage()): string {
  const label = item.label || item.key;
  if (item.key === SNMP_SUMMARY) return storedValueLabel('collection.snmpSummary', label, language);
  return OWN_ITEMS.has(item.key) ? storedValueLabel('collection.errorLines.steps', label, language) : label;
}

/** A custom result's output as shown: the SNMP summary's line labels in the interface language, any other as it came. */
export function customResultOutput(item: Pick<CustomResult, 'key' | 'output'>, language: Language = currentLanguage()): string {
  const output = item.output ?? '';
  if (item.key !== SNMP_SUMMARY) return output;
  const stored = storedValueTexts['zh-CN'].collection.snmpSummary.separator;
  const separator = storedValueTexts[language].collection.snmpSummary.separator;
  return output
    .split('\n')
    .map((line) => {
      const at = line.indexOf(stored);
      return at < 0 ? line : `${storedValueLabel('collection.snmpSummary', line.slice(0, at), language)}${separator}${line.slice(at + stored.length)}`;
    })
    .join('\n');
}

/** A run's or item's failure text as shown: the collection's own reasons and the core's in the interface language. */
export const runErrorText = (error: string | undefined, language: Language = currentLanguage()): string | undefined =>
  error ? collectionErrorLine(error, language) : error;

/** What a command's record shows: its output trimmed, else its error in the interface language. */
export const runShownText = (run: { output?: string; error?: string } | undefined, language: Language = currentLanguage()): string =>
  (run?.output ?? '').trim() || (runErrorText(run?.error, language) ?? '').trim();

/** The raw panel's text: the record's output trimmed, else its error; cut when too long. */
export function rawPanelText(run: { output?: string; error?: string } | undefined): { text: string; truncated: boolean } {
  const text = runShownText(run);
  if (text.length <= RAW_OUTPUT_LIMIT) return { text, truncated: false };
  return { text: text.slice(0, RAW_OUTPUT_LIMIT), truncated: true };
}

export function visibleInterfaceRows<T>(rows: T[] | undefined): { rows: T[]; hidden: number } {
  const all = Array.isArray(rows) ? rows : [];
  return { rows: all.slice(0, INTERFACE_ROW_LIMIT), hidden: Math.max(all.length - INTERFACE_ROW_LIMIT, 0) };
}

export function resultSerial(data: CollectionData): string | null {
  const own = typeof data.serialNumber === 'string' ? data.serialNumber.trim() : '';
  if (own) return own;
  return parseSerialNumber(completeOutput(data.commandOutputs?.get_serial)) ?? parseSerialNumber(completeOutput(data.commandOutputs?.get_version));
}

export type Tone = 'red' | 'amber' | 'green' | 'neutral';

export function statusTone(text: string): Tone {
  const lower = text.toLowerCase();
  if (/(failed|fail|error|fault|down|abnormal|critical|alarm|错误|失败|异常|故障|告警)/.test(lower)) return 'red';
  if (/(warning|warn|minor|degraded|警告|降级)/.test(lower)) return 'amber';
  if (/(normal|ok|pass|up|active|present|success|enable|正常|成功|在线|运行)/.test(lower)) return 'green';
  return 'neutral';
}

export function isShortSingleLine(text: string): boolean {
  const trimmed = text.trim();
  return trimmed !== '' && !trimmed.includes('\n') && trimmed.length <= 120;
}

export function logLevelTone(level: string): Tone {
  const upper = level.toUpperCase();
  if (upper.includes('ERROR') || upper.includes('CRITICAL')) return 'red';
  if (upper.includes('WARNING')) return 'amber';
  return 'neutral';
}

export function usageTone(value: number): Tone {
  return value > 80 ? 'red' : value > 60 ? 'amber' : 'green';
}

/** The history line "版本 {v} | 接口 {n} | ..." of one snapshot, in the interface language (or `language`). */
export function historyLine(snapshot: CollectionSnapshot, language?: Language): string {
  const s = snapshot.summary ?? ({} as Partial<CollectionSnapshot['summary']>);
  const got = (value: unknown) => (value ? translate('devicePage.historyCollected', {}, language) : '-');
  return translate(
    'devicePage.historyLine',
    {
      version: got(s.hasVersion),
      interfaces: s.interfaces ?? 0,
      logs: s.logs ?? 0,
      cpu: got(s.hasCpu),
      memory: got(s.hasMemory),
      hardware: got(s.hasHardware),
      custom: s.customItems ?? 0,
    },
    language,
  );
}

export interface CollectionStatus {
  kind: 'success' | 'partial' | 'failed';
  /** "Collection succeeded", "Partial: 8 of 17 steps failed" or "Collection failed". */
  text: string;
  /** For a partial collection: its failed steps, named. */
  failedSteps?: string;
}

/** How a collection went, in words: its stored flag, and for a success some of whose steps failed, how many and which. */
export function collectionStatus(result: CollectionResult | undefined | null, language?: Language): CollectionStatus {
  if (result?.success !== true) return { kind: 'failed', text: translate('collection.result.failure', {}, language) };
  const steps = collectionSteps(result);
  if (steps.failed === 0) return { kind: 'success', text: translate('collection.result.success', {}, language) };
  return {
    kind: 'partial',
    text: translate('collection.errorLines.partialCount', { failed: steps.failed, total: steps.total }, language),
    failedSteps: translate('collection.errorLines.failedSteps', { steps: stepNamesText(steps.failedNames, language) }, language),
  };
}

/** The serial the device should carry after its history was read, or null when it already does. */
export function serialToSync(device: DeviceRecord, history: unknown): string | null {
  const serial = latestSnapshotSerial(history);
  return serial && serial !== (device.serialNumber ?? '') ? serial : null;
}

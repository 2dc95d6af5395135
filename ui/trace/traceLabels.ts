import type { IpamTerminalTraceJobRecord } from '../shell/commands/ipam';
import { translate } from '../shell/i18n';
import { currentLanguage, type Language } from '../shell/language';
import { maxTraceHops, type TerminalTraceResult, type TracePhase, upgradeTraceReport } from './terminalTrace';

// How trace jobs and results read in the panel: the progress a stored job stands for, the labels of statuses,
// phases, roles and evidence, and the English reading of the engine's Chinese messages.

export type TracePanelPhase = TracePhase | 'failed';

export interface TracePanelProgress {
  phase: TracePanelPhase | string;
  message: string;
  current: number;
  total: number;
}

const finishedStatuses = new Set(['found', 'not_found', 'failed', 'cancelled']);

export const isFinishedTraceStatus = (status: string) => finishedStatuses.has(status);
export const isActiveTraceStatus = (status: string | undefined) => status === 'queued' || status === 'running';

/** A stored `result_json` the panel can show: an object with `queryIp` and a `path` list. */
export function isTraceResult(value: unknown): value is TerminalTraceResult {
  if (!value || typeof value !== 'object' || Array.isArray(value)) return false;
  const record = value as Record<string, unknown>;
  return 'queryIp' in record && Array.isArray(record.path);
}

/** The result a job shows, older reports downgraded to a candidate; null when it holds none. */
export function traceResultFromJob(job: Pick<IpamTerminalTraceJobRecord, 'result_json'>): TerminalTraceResult | null {
  return isTraceResult(job.result_json) ? upgradeTraceReport(job.result_json) : null;
}

export function traceProgressFromJob(job: IpamTerminalTraceJobRecord): TracePanelProgress {
  const finished = isFinishedTraceStatus(job.status);
  let phase: TracePanelPhase = 'querying_mac';
  if (job.status === 'failed' || job.status === 'cancelled') phase = 'failed';
  else if (finished) phase = 'completed';
  else if (job.status === 'queued') phase = 'starting';
  return {
    phase,
    message: job.progress_message || (finished ? '终端溯源任务已结束' : '终端溯源任务已记录，等待结果更新'),
    current: job.progress_current || 0,
    total: job.progress_total || maxTraceHops,
  };
}

const knownStatuses = new Set(['queued', 'running', 'found', 'not_found', 'failed', 'cancelled']);

export function traceStatusLabel(status: string | null | undefined, result?: unknown, language: Language = currentLanguage()): string {
  if (isTraceResult(result)) {
    if (status === 'found' && result.evidenceVersion !== 2) return translate('trace.status.needsRecheck', {}, language);
    if (status === 'not_found' && result.candidateLocation) return translate('trace.status.partial', {}, language);
  }
  if (status && knownStatuses.has(status)) return translate(`trace.status.${status}`, {}, language);
  return status || '-';
}

const phases = new Set(['starting', 'selecting_start', 'querying_arp', 'querying_mac', 'following_link', 'querying_interface', 'completed', 'failed']);
const roles = new Set(['gateway', 'transit', 'access', 'unknown']);
const evidenceTypes = new Set(['ipam', 'arp', 'mac_table', 'link_relation', 'neighbor', 'interface', 'config', 'warning', 'manual', 'partial']);

export function tracePhaseLabel(phase: string, language: Language = currentLanguage()): string {
  return phases.has(phase) ? translate(`trace.phase.${phase}`, {}, language) : traceStatusLabel(phase, undefined, language);
}

export function traceRoleLabel(role: string, language: Language = currentLanguage()): string {
  return roles.has(role) ? translate(`trace.role.${role}`, {}, language) : role;
}

export function traceEvidenceLabel(type: string, language: Language = currentLanguage()): string {
  return evidenceTypes.has(type) ? translate(`trace.evidenceType.${type}`, {}, language) : type;
}

export function traceConfidenceLabel(confidence: string, language: Language = currentLanguage()): string {
  const level = confidence === 'high' || confidence === 'medium' ? confidence : 'low';
  return translate(`trace.confidenceLevels.${level}`, {}, language);
}

// Tried in order against the whole text; longer forms come before the shorter ones they contain.
const englishMessages: Array<[RegExp, string]> = (
  [
    ['已创建终端溯源任务', 'Endpoint trace job created'],
    ['终端溯源任务已启动', 'Endpoint trace job started'],
    ['用户已取消终端溯源任务', 'Endpoint trace job was cancelled by the user'],
    ['终端溯源任务已取消', 'Endpoint trace job was cancelled'],
    ['终端溯源任务已结束', 'Endpoint trace job finished'],
    ['终端溯源任务已记录，等待结果更新', 'Endpoint trace job was recorded and is waiting for updates'],
    ['等待开始', 'Waiting'],
    ['任务创建中', 'Creating job'],
    ['开始溯源 (.+)', 'Starting trace for $1'],
    ['准备创建 (.+) 的终端溯源任务', 'Preparing endpoint trace job for $1'],
    ['已选择 (\\d+) 个候选起点设备', '$1 candidate start devices selected'],
    ['正在查询 (.+) ARP 表', 'Querying $1 ARP table'],
    ['正在查询 (.+) MAC 表', 'Querying $1 MAC table'],
    ['正在确认 (.+) (.+) 接口状态', 'Checking interface status on $1 $2'],
    ['已找到最终接入位置', 'Final access location found'],
    ['未找到最终接入位置', 'Final access location not found'],
    ['已完成溯源，未找到最终接入位置', 'Trace completed without a final access location'],
    ['已确认最终接入位置', 'Final access location confirmed'],
    ['已结束溯源，未确认最终接入口', 'Trace finished without a confirmed final access port'],
    ['请输入有效的 IPv4 地址', 'Enter a valid IPv4 address'],
    ['终端定位失败，请稍后重试', 'Endpoint trace failed. Try again later.'],
    ['没有找到可远程登录的网络设备作为定位起点', 'No remotely accessible network device was found as a start point'],
    ['没有可用起点设备', 'No available start devices'],
    ['未能从现有记录或 ARP 表解析到 MAC 地址', 'Could not resolve a MAC address from existing records or ARP tables'],
    ['(.+) 未配置 (.+) 命令', '$1 has no $2 command configured'],
    ['(.+) 执行 (.+) 失败：(.+)', '$1 failed to run $2: $3'],
    ['(.+) MAC 表未找到 (.+)', '$1 MAC table did not contain $2'],
    ['(.+) ARP 表命中 (.+) -> (.+)', '$1 ARP table matched $2 -> $3'],
    ['(.+) ARP 表命中 (.+)', '$1 ARP table matched $2'],
    ['(.+) MAC 表命中 (.+)，端口 (.+)', '$1 MAC table matched $2 on port $3'],
    [
      '(.+) (.+) 学习到 (\\d+) 个 MAC，可能下接非网管交换机或多台终端，请现场核实。',
      '$1 $2 has learned $3 MACs: an unmanaged switch or several hosts may be attached. Check on site.',
    ],
    ['(.+) (.+) 指向 (.+)', '$1 $2 points to $3'],
    ['(.+) (.+) 邻居为 (.+)', '$1 $2 neighbor is $3'],
    ['(.+) (.+) 像聚合或上联端口，未确认最终接入口', '$1 $2 looks like an aggregate or uplink port; final access port not confirmed'],
    ['检测到链路循环，停止在 (.+)', 'Link loop detected. Stopped at $1'],
    ['IPAM 已保存 (.+)，MAC (.+)', 'IPAM has saved $1, MAC $2'],
    ['IPAM 已保存 (.+)', 'IPAM has saved $1'],
  ] as const
).map(([pattern, english]) => [new RegExp(`^${pattern}$`, 's'), english]);

/** The text as the interface language reads it: Chinese as it is, English through the pattern table. */
export function translateTraceMessage(text: string | null | undefined, language: Language = currentLanguage()): string {
  if (!text) return '';
  if (language !== 'en-US') return text;
  for (const [pattern, english] of englishMessages) {
    const match = pattern.exec(text);
    if (match) return english.replace(/\$(\d)/g, (_, n: string) => match[Number(n)] ?? '');
  }
  return text;
}

/** Width of the progress bar in percent. */
export function traceProgressPercent(progress: TracePanelProgress | null, job: IpamTerminalTraceJobRecord | null, loading: boolean): number {
  const ratio = (current: number, total: number) => Math.min(100, Math.round((current / total) * 100));
  if (progress && progress.total > 0) return ratio(progress.current, progress.total);
  if (job && job.progress_total > 0) return ratio(job.progress_current, job.progress_total);
  return loading ? 8 : 100;
}

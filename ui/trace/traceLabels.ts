import type { IpamTerminalTraceJobRecord } from '../shell/commands/ipam';
import { coreErrorText } from '../shell/coreErrors';
import { translate } from '../shell/i18n';
import { storedText, storedTextLabel } from '../shell/storedTexts';
import { currentLanguage, type Language } from '../shell/language';
import { maxTraceHops, type TerminalTraceResult, type TracePhase, upgradeTraceReport } from './terminalTrace';

// How trace jobs and results read in the panel: the progress a stored job stands for, the labels of statuses,
// phases, roles and evidence, and the trace's own texts in the interface language.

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
    message: job.progress_message || storedText('records.trace', finished ? 'jobEnded' : 'jobRecorded'),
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

/**
 * A trace text (progress, evidence, warning, error) in the interface language: the panel, the engine and the core
 * write them from the stored templates, in Chinese; a text no template knows (a device's own words) as it is.
 */
export function translateTraceMessage(text: string | null | undefined, language: Language = currentLanguage()): string {
  const worded = storedTextLabel('records.trace', text, language);
  // A job keeps a core failure as the core's own words: worded again by its catalogue wording.
  return text && worded === text ? coreErrorText(text, language) : worded;
}

/** Width of the progress bar in percent. */
export function traceProgressPercent(progress: TracePanelProgress | null, job: IpamTerminalTraceJobRecord | null, loading: boolean): number {
  const ratio = (current: number, total: number) => Math.min(100, Math.round((current / total) * 100));
  if (progress && progress.total > 0) return ratio(progress.current, progress.total);
  if (job && job.progress_total > 0) return ratio(job.progress_current, job.progress_total);
  return loading ? 8 : 100;
}

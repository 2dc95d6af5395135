// The runs behind a shown session: their stored details rebuilt into trace, cards and diagnoses; which run a
// page may take over (and the claim that keeps a second page off it); the navigation offered under an answer.
import type { WorkbenchMessage, WorkbenchSession } from '../../shell/workbenchSessions';
import { parseBoundedJson } from '../../shell/boundedJson';
import { type Label, normaliseDiagnosis, shownRunFailure, type TraceEntry } from './turn';
import { MAX_SHOWN_CHARS } from './markdown';
import { shownRunSummary } from '../persistence/runSummaries';

/** The core's run detail as `agent_get_run_detail` answers it (names as stored). */
export interface RunDetail {
  run: {
    run_id: string;
    status: string;
    query?: string;
    intent?: string;
    summary?: string | null;
    diagnosis_json?: string | null;
    result_json?: string | null;
  };
  steps?: Array<Record<string, any>>;
  artifacts?: Array<Record<string, any>>;
  approvals?: Array<Record<string, any>>;
}

export type RunMode = 'hydrate' | 'takeover';

// "partial": a run that ended early with part of its answer kept (interrupted while it streamed).
const FINISHED = new Set(['completed', 'failed', 'cancelled', 'error', 'partial']);

const parsed = (text: unknown): any => {
  if (typeof text !== 'string' || !text.trim()) return undefined;
  try {
    return parseBoundedJson(text);
  } catch {
    return undefined;
  }
};

/** The run ids of a session, without repeats: the active run, each message's (or its diagnosis's), each trace entry's. */
export function runIdsOf(session: WorkbenchSession): string[] {
  const ids: unknown[] = [session.activeRunId];
  for (const message of session.messages) ids.push(message.runId || (message.diagnosis as { runId?: unknown } | undefined)?.runId);
  for (const entry of Array.isArray(session.traceHistory) ? (session.traceHistory as TraceEntry[]) : []) ids.push(entry?.runId);
  return [...new Set(ids.filter((id): id is string => typeof id === 'string' && id !== ''))];
}

export const runModeOf = (status: string): RunMode => (FINISHED.has(status) ? 'hydrate' : 'takeover');

const AGENT_KINDS: Record<string, TraceEntry['type']> = {
  IntentAgent: 'thinking',
  SchedulerAgent: 'thinking',
  SynthesisAgent: 'thinking',
  AssetAgent: 'device_data',
  KnowledgeAgent: 'search',
  DeployAgent: 'config',
};
const TOOL_KINDS: Record<string, TraceEntry['type']> = {
  resolve_device: 'device_data',
  collect_runtime_evidence: 'health',
  collect_config: 'config',
  fetch_knowledge_evidence: 'search',
  synthesize_diagnosis: 'thinking',
  suggest_actions: 'thinking',
};

function stepKind(step: Record<string, any>, failed: boolean): TraceEntry['type'] {
  const agent = String(step.agent_name ?? '');
  const tool = String(step.tool_name ?? '');
  if (agent === 'OpsAgent') return tool === 'collect_runtime_evidence' ? 'health' : 'log';
  const byAgent = AGENT_KINDS[agent];
  if (byAgent) return byAgent === 'thinking' && failed ? 'error' : byAgent;
  return TOOL_KINDS[tool] ?? (failed ? 'error' : 'thinking');
}

/** A stored run as trace entries: the run itself, then one entry per step, a failed one's read against `devices`. */
export function runTrace(detail: RunDetail, label: Label, devices: readonly Record<string, unknown>[] = []): TraceEntry[] {
  const runId = detail.run.run_id;
  const entries: TraceEntry[] = [
    {
      id: `trace_run_${runId}`,
      type: 'thinking',
      title: label('run.run'),
      // Its summary where it has one (how it ended or what it waits for), else which run it is.
      content: shownRunSummary(detail.run.summary) || runId,
      timestamp: new Date(),
      status: FINISHED.has(detail.run.status) ? 'success' : 'running',
      runId,
    },
  ];
  for (const step of Array.isArray(detail.steps) ? detail.steps : []) {
    const status: TraceEntry['status'] = step.status === 'running' ? 'running' : step.status === 'error' || step.status === 'failed' ? 'error' : 'success';
    const titled = step.step_kind === 'playbook_stage' || step.step_kind === 'approval';
    const summary = parsed(step.output_json)?.summary;
    entries.push({
      id: `trace_step_${String(step.id ?? `${runId}:${String(step.step_key)}`)}`,
      type: stepKind(step, status === 'error'),
      runId,
      title: String((titled ? step.title : step.agent_name || step.title) ?? ''),
      toolName: step.tool_name || undefined,
      stepId: step.step_key,
      content: step.error_text
        ? shownRunFailure(String(step.error_text), devices)
        : String((typeof summary === 'string' && summary) || label(status === 'error' ? 'run.stepFailed' : 'run.stepDone')),
      status,
      timestamp: new Date(Number(step.started_at) || Date.now()),
      durationMs: typeof step.duration_ms === 'number' ? step.duration_ms : undefined,
    });
  }
  return entries;
}

/** A stored approval as the card an answer carries. */
export function cardOf(record: Record<string, any>): Record<string, unknown> {
  const payload = parsed(record.payload_json || '{}');
  return {
    approvalId: record.approval_id,
    runId: record.run_id,
    taskId: record.task_id,
    title: record.title,
    description: record.description,
    status: record.status,
    riskLevel: record.risk_level,
    actionType: record.action_type,
    payload: payload && typeof payload === 'object' && !Array.isArray(payload) ? payload : {},
    createdAt: record.created_at,
    updatedAt: record.updated_at,
    resolvedAt: record.resolved_at ?? undefined,
    decisionNote: record.decision_note ?? undefined,
  };
}

/**
 * The message's cards with the stored ones over them. Cards the graph resumes itself have no stored record and
 * stay as the message has them; a decision the message shows is never taken back by a record still pending.
 */
function mergeCards(own: Array<Record<string, unknown>>, stored: Array<Record<string, unknown>>): Array<Record<string, unknown>> {
  const byId = new Map(stored.map((card) => [card.approvalId, card]));
  const merged = own.map((card) => {
    const record = byId.get(card.approvalId);
    byId.delete(card.approvalId);
    if (!record) return card;
    const decided = card.status !== 'pending' && record.status === 'pending';
    return { ...card, ...record, status: decided ? card.status : record.status };
  });
  return [...merged, ...byId.values()];
}

/** A message of the run with the stored cards, artifacts, diagnosis and script over its own. */
function hydrateMessage(message: WorkbenchMessage, detail: RunDetail): WorkbenchMessage {
  const result = parsed(detail.run.result_json);
  const data = result && typeof result === 'object' ? (result.data ?? {}) : {};
  const stored = parsed(detail.run.diagnosis_json) ?? (data && typeof data === 'object' ? data.diagnosis : undefined);
  const own = Array.isArray(message.approvals) ? (message.approvals as Array<Record<string, unknown>>) : [];
  const approvals = mergeCards(own, (detail.approvals ?? []).map(cardOf));
  const next: WorkbenchMessage = { ...message };
  if (approvals.length) next.approvals = approvals;
  if (detail.artifacts?.length) next.workbenchArtifacts = detail.artifacts;
  if (stored && typeof stored === 'object') {
    next.diagnosis = normaliseDiagnosis({ ...((message.diagnosis as object) ?? {}), ...stored });
    return next;
  }
  if (result?.intent === 'knowledge_query') delete next.diagnosis;
  const script = typeof data?.script === 'string' ? data.script : '';
  if (script) {
    const ids = (approvals[0]?.payload as { deviceIds?: unknown } | undefined)?.deviceIds;
    Object.assign(next, { hasScript: true, script, targetDevices: Array.isArray(ids) ? ids.filter((id) => typeof id === 'string') : message.targetDevices });
  }
  return next;
}

const belongsTo = (message: WorkbenchMessage, runId: string) =>
  message.runId === runId || (message.diagnosis as { runId?: unknown } | undefined)?.runId === runId;

/**
 * A session with its runs' stored details: each run's messages rebuilt, and a finished active run settled (its
 * session no longer running, its unfinished answer cancelled or failed as the run ended).
 */
export function hydrateSession(session: WorkbenchSession, details: Array<RunDetail | null>): WorkbenchSession {
  let messages = session.messages;
  for (const detail of details) {
    if (!detail?.run?.run_id) continue;
    const runId = detail.run.run_id;
    messages = messages.map((message) => (message.role === 'assistant' && belongsTo(message, runId) ? hydrateMessage(message, detail) : message));
  }
  const next: WorkbenchSession = { ...session, messages };
  const active = typeof session.activeRunId === 'string' ? session.activeRunId : '';
  const status = details.find((detail) => detail?.run?.run_id === active)?.run.status;
  if (!active || !status || runModeOf(status) !== 'hydrate') return next;
  const settled = status === 'cancelled' ? 'cancelled' : status === 'completed' ? 'completed' : 'failed';
  const pending = session.pendingAssistantMessageId;
  return {
    ...next,
    processingStatus: settled,
    activeRunId: undefined,
    pendingAssistantMessageId: undefined,
    lastRunUpdatedAt: new Date().toISOString(),
    messages: next.messages.map((message) => {
      if (message.id !== pending || !['generating', 'streaming'].includes(String(message.responseStatus))) return message;
      const said = !!String(message.content ?? '').trim();
      // A completed run whose page went away before the answer's last fields were stored: its text is whole.
      if (settled === 'completed')
        return said ? { ...message, responseStatus: 'completed' } : { ...message, responseStatus: 'partial', partialKind: 'interrupted' };
      return status === 'partial' && said
        ? { ...message, responseStatus: 'partial', partialKind: 'interrupted' }
        : { ...message, responseStatus: settled === 'cancelled' ? 'cancelled' : 'error' };
    }),
  };
}

export interface TakeOverState {
  session: WorkbenchSession | null;
  busy: boolean;
  modes: Map<string, RunMode>;
  takenOver: Set<string>;
  hasModel: boolean;
}

/** The run this page may take over in the shown session, with the question to run again; null when none. */
export function takeOverTarget({ session, busy, modes, takenOver, hasModel }: TakeOverState): { runId: string; pendingId: string; query: string } | null {
  if (busy || !session || !hasModel || session.processingStatus !== 'running') return null;
  const runId = session.activeRunId;
  const pendingId = session.pendingAssistantMessageId;
  if (typeof runId !== 'string' || !runId || typeof pendingId !== 'string' || !pendingId) return null;
  if (modes.get(runId) !== 'takeover' || takenOver.has(runId)) return null;
  const question = [...session.messages].reverse().find((message) => message.role === 'user' && String(message.content ?? '').trim());
  return question ? { runId, pendingId, query: String(question.content) } : null;
}

/** The locks a claim needs: the Web Locks of the browser, shared by every page of the origin. */
export interface LockManagerLike {
  request(name: string, options: { ifAvailable: boolean }, callback: (lock: unknown) => Promise<unknown> | unknown): Promise<unknown>;
}

// Within one page without Web Locks the table is this map; the page's token is what it records.
const localClaims = new Map<string, string>();

/**
 * Claims a run for this page across all pages of the web view. Resolves to a release function, or null when
 * another page holds the run. The claim ends with the release, or with the page.
 */
export async function claimRun(runId: string, token: string, locks: LockManagerLike | undefined = globalThis.navigator?.locks as LockManagerLike | undefined) {
  const name = `kalvenor-workbench-run:${runId}`;
  if (!locks) {
    const holder = localClaims.get(name);
    if (holder && holder !== token) return null;
    localClaims.set(name, token);
    return () => {
      if (localClaims.get(name) === token) localClaims.delete(name);
    };
  }
  let release: () => void = () => undefined;
  const held = new Promise<void>((resolve) => (release = resolve));
  const granted = await new Promise<boolean>((resolve) => {
    void locks.request(name, { ifAvailable: true }, (lock) => {
      resolve(lock !== null);
      return lock === null ? undefined : held;
    });
  });
  return granted ? release : null;
}

export const pageToken = () => `workbench_${Date.now()}_${Math.random().toString(36).slice(2, 10)}`;

const NAVIGATION: Array<{ key: string; route: string; words: string[] }> = [
  { key: 'config', route: '/device-management?panel=config', words: ['配置', 'config', 'acl', 'ospf', 'stp', 'vlan'] },
  { key: 'topology', route: '/topology-management', words: ['拓扑', '链路', 'topology'] },
  { key: 'ipam', route: '/ipam-management', words: ['ip', '地址', '网段', 'mac', '终端追踪'] },
  { key: 'batch', route: '/batch-deployment', words: ['部署', '批量', '脚本', '命令'] },
  { key: 'knowledge', route: '/knowledge-base', words: ['知识', '规范', '文档', '手册'] },
  { key: 'devices', route: '/device-management', words: ['巡检', '健康', '采集', '设备', '告警', '日志'] },
];

// A Latin word counts only standing alone: "ip" inside "script" or "description" names no address.
const mentions = (haystack: string, word: string) =>
  /^[a-z]+$/.test(word) ? new RegExp(`(?<![a-z])${word}(?![a-z])`).test(haystack) : haystack.includes(word);

/**
 * Pages offered under an answer: the first three whose words appear in its text, query or objective. Of a text
 * only what the page shows of an answer is read: searching megabytes for each word would hold the page.
 */
export function navigationSuggestions(texts: unknown[], path?: unknown): Array<{ key: string; route: string }> {
  const haystack = texts
    .filter((text) => typeof text === 'string')
    .map((text) => text.slice(0, MAX_SHOWN_CHARS))
    .join('\n')
    .toLowerCase();
  const found = NAVIGATION.filter(({ words }) => words.some((word) => mentions(haystack, word))).slice(0, 3);
  const chosen = found.length === 0 && (path === 'environment' || path === 'diagnosis') ? NAVIGATION.filter(({ key }) => key === 'devices') : found;
  return chosen.map(({ key, route }) => ({ key, route }));
}

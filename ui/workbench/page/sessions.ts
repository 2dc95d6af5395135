// The workbench page's chat sessions: browser keys, drafts, the thread store as primary copy (with tombstones,
// so a deleted session never comes back from its stored snapshot) and the writer that saves only changed sessions.
import { loadWorkbenchSessions, saveSessionPreferences, threadMirror, type WorkbenchMessage, type WorkbenchSession } from '../../shell/workbenchSessions';
import { jsonText } from '../persistence/serialise';
import { appendedSince, forgetGrowthBefore } from './answerGrowth';

export const ACTIVE_SESSION_KEY = 'operations_workbench_active_session_id';
export const DRAFTS_KEY = 'operations_workbench_drafts:v1';
export const DRAFT_LIMIT = 20000;
export const IMPORT_SOURCE = 'localstorage-v1-readonly-import';
export const PRIMARY_SOURCE = 'sqlite-primary';

type ThreadMirror = ReturnType<typeof threadMirror>;
/** The thread store as the page writes it; one that cannot append has every session written whole. */
export type Mirror = Pick<ThreadMirror, 'upsert' | 'list'> & Partial<Pick<ThreadMirror, 'append'>>;

export function newSessionId(now = Date.now()): string {
  return `session_${now}_${Math.random().toString(36).slice(2, 9).padEnd(7, '0')}`;
}

export function createSession(title: string, now = new Date()): WorkbenchSession {
  return {
    id: newSessionId(now.getTime()),
    title,
    createdAt: now,
    updatedAt: now,
    messages: [],
    selectedKnowledgeScopes: [],
    knowledgeSearchEnabled: false,
    workbenchMode: 'auto',
    environmentScope: { kind: 'auto', refs: [] },
  };
}

export const isDeleted = (session: WorkbenchSession) => typeof session.deletedAt === 'string' && session.deletedAt !== '';

export class LegacySessionMigrationError extends Error {
  code = 'legacy_session_migration_failed';
  constructor(readonly cause: unknown) {
    super('moving the earlier workbench sessions failed; the localStorage copy is kept read-only and not deleted');
  }
}

const byUpdatedDesc = (a: WorkbenchSession, b: WorkbenchSession) => b.updatedAt.getTime() - a.updatedAt.getTime();

/**
 * The sessions at page load: the earlier version's local list imported once into the thread store, then the
 * store's copies over the local ones, newest first. Tombstoned threads are left out, also their local copies.
 */
export async function loadSessions(mirror: Mirror, local: WorkbenchSession[] = loadWorkbenchSessions()): Promise<WorkbenchSession[]> {
  try {
    const stored = await mirror.list();
    const storedIds = new Set(stored.map((session) => session.id));
    for (const session of local) if (!storedIds.has(session.id)) await mirror.upsert(session, IMPORT_SOURCE);
    const merged = new Map<string, WorkbenchSession>();
    for (const session of local) merged.set(session.id, session);
    for (const session of stored) merged.set(session.id, session);
    return [...merged.values()].filter((session) => !isDeleted(session)).sort(byUpdatedDesc);
  } catch (error) {
    console.error('[OperationsWorkbench] Moving or restoring the SQLite sessions failed:', new LegacySessionMigrationError(error), error);
    return local.filter((session) => !isDeleted(session)).sort(byUpdatedDesc);
  }
}

/** Deleting stores a tombstone: the store has no delete, and a plain snapshot would be merged back next load. */
export function tombstone(mirror: Mirror, session: WorkbenchSession, now = new Date()): Promise<void> {
  return mirror.upsert({ ...session, deletedAt: now.toISOString(), messages: [], traceHistory: [] }, PRIMARY_SOURCE);
}

export function readActiveId(): string | null {
  try {
    return localStorage.getItem(ACTIVE_SESSION_KEY);
  } catch (error) {
    console.error('Loading the active session id failed:', error);
    return null;
  }
}

export function writeActiveId(id: string): void {
  try {
    localStorage.setItem(ACTIVE_SESSION_KEY, id);
  } catch (error) {
    console.error('Saving the active session id failed:', error);
  }
}

const pendingApproval = (session: WorkbenchSession) =>
  session.messages.some((message) => Array.isArray(message.approvals) && message.approvals.some((card: { status?: unknown }) => card?.status === 'pending'));

/** Which session to show at load and which to offer for resuming; `created` is set when a new one was needed. */
export function chooseSessions(sessions: WorkbenchSession[], activeId: string | null, defaultTitle: string) {
  const preferred = sessions.find((session) => session.id === activeId) ?? sessions[0];
  if (preferred && (preferred.processingStatus === 'running' || pendingApproval(preferred))) return { sessions, shown: preferred, resume: null };
  const empty = (session: WorkbenchSession) => session.messages.length === 0;
  let shown = preferred && empty(preferred) ? preferred : sessions.find(empty);
  const resume = preferred && !empty(preferred) ? preferred : (sessions.find((session) => !empty(session)) ?? null);
  if (!shown) {
    shown = createSession(defaultTitle);
    return { sessions: [shown, ...sessions], shown, resume };
  }
  return { sessions, shown, resume };
}

type Drafts = Record<string, string>;

function readDraftsObject(storage: Storage): Drafts {
  try {
    const raw = storage.getItem(DRAFTS_KEY);
    if (!raw || raw.length > 4 * 1024 * 1024) return {};
    const parsed = JSON.parse(raw) as { version?: unknown; drafts?: unknown };
    if (parsed?.version !== 1 || !parsed.drafts || typeof parsed.drafts !== 'object' || Array.isArray(parsed.drafts)) return {};
    const drafts: Drafts = {};
    for (const [id, text] of Object.entries(parsed.drafts as Record<string, unknown>)) {
      if (id && typeof text === 'string' && text.length <= DRAFT_LIMIT) drafts[id] = text;
    }
    return drafts;
  } catch {
    return {};
  }
}

function writeDraftsObject(storage: Storage, drafts: Drafts): void {
  try {
    storage.setItem(DRAFTS_KEY, JSON.stringify({ version: 1, drafts }));
  } catch (error) {
    console.error('Saving the draft failed:', error);
  }
}

export function readDraft(id: string, storage: Storage = sessionStorage): string {
  return readDraftsObject(storage)[id] ?? '';
}

/** Stores the unsent input, cut to the cap; an empty text removes the draft. */
export function writeDraft(id: string, text: string, storage: Storage = sessionStorage): void {
  const drafts = readDraftsObject(storage);
  if (text) drafts[id] = text.slice(0, DRAFT_LIMIT);
  else delete drafts[id];
  writeDraftsObject(storage, drafts);
}

/** The length of `text` in UTF-8 bytes: a surrogate counts two, so a pair makes its character's four. */
export function utf8Length(text: string): number {
  let bytes = text.length;
  for (let at = 0; at < text.length; at += 1) {
    const unit = text.charCodeAt(at);
    if (unit >= 0x80) bytes += unit < 0x800 || (unit >= 0xd800 && unit <= 0xdfff) ? 1 : 2;
  }
  return bytes;
}

const isHighSurrogate = (unit: number) => unit >= 0xd800 && unit <= 0xdbff;

// Values compare as they are stored: dates by their time.
const equal = (a: unknown, b: unknown) => Object.is(a, b) || (a instanceof Date && b instanceof Date && a.getTime() === b.getTime());
const sameFields = (a: Record<string, unknown>, b: Record<string, unknown>, ...except: string[]) => {
  const keys = Object.keys(b);
  return keys.length === Object.keys(a).length && keys.every((key) => except.includes(key) || (key in a && equal(a[key], b[key])));
};
const hasText = (message: WorkbenchMessage | undefined): message is WorkbenchMessage & { content: string } => typeof message?.content === 'string';

/**
 * How `after` differs from the session stored as `before`, when that can go as a small update: the same messages
 * but for at most one, in its place and under its id, whose text grew or stayed (what a streamed piece or a turn's
 * end does). `at` is that message, else the one `anchor` names or the last with text: the store checks its length.
 */
function smallChange(before: WorkbenchSession, after: WorkbenchSession, anchor?: string) {
  // A new turn puts its question and the answer to come after messages that stay as they were.
  const added = after.messages.slice(before.messages.length);
  if (after.messages.length < before.messages.length || added.length > MOST_ADDED) return null;
  let changed = -1;
  for (let at = 0; at < before.messages.length; at += 1) {
    if (before.messages[at] === after.messages[at]) continue;
    if (changed >= 0) return null;
    changed = at;
  }
  const sessionChanged = !sameFields(before, after, 'messages');
  // Every streamed piece changes the session's change time, and nothing else of it.
  const timeOnly = sessionChanged && sameFields(before, after, 'messages', 'updatedAt');
  if (changed < 0) {
    // The store checks the length of a stored message's text: one of those before the added ones.
    const kept = before.messages.length;
    let at = after.messages.findIndex((message, index) => index < kept && anchor !== undefined && message.id === anchor && hasText(message));
    for (let last = kept - 1; at < 0 && last >= 0; last -= 1) if (hasText(after.messages[last])) at = last;
    return at >= 0 ? { at, messageChanged: false, sessionChanged, timeOnly, appended: '', added } : null;
  }
  if (added.length > 0) return null;
  const was = before.messages[changed];
  const now = after.messages[changed];
  if (!hasText(was) || !hasText(now) || was.id !== now.id) return null;
  // The pieces appended since, where they are known; else the texts are compared (reading both whole).
  const appended = appendedSince(was, now);
  if (appended === undefined && !now.content.startsWith(was.content)) return null;
  return { at: changed, messageChanged: !sameFields(was, now, 'content'), sessionChanged, timeOnly, appended, added };
}

/** The most messages one write adds: a turn's question and the answer to come. */
const MOST_ADDED = 2;

/** While a turn streams, its session (with the text so far) is written at most this often. */
export const STREAM_SAVE_MS = 1000;

/** The longest a turn's last write waits for what it was told follows the turn (its title). */
export const SETTLE_WAIT_MS = 15000;

/**
 * Writes changed sessions to the store. While a turn streams, every event changes its session; those writes
 * are held and the session is written at most once a second (so the text shown survives a crash of the core)
 * and once more when the turn ends. The turn's start and the run id it gets are written at once, so a page
 * closed mid-turn leaves the question and the run to settle or take over.
 *
 * A session stored before goes, where it can, as what changed: the new text of its one grown answer, appended to
 * the stored answer, with the answer's other fields and the session's own when they changed (a turn's end: the
 * status, tokens and timings). The whole session, megabytes for a long answer, would hold the page. The store
 * takes that only where its answer ends where the page's last write left it; anything else writes the session
 * whole.
 */
export function sessionWriter(mirror: Mirror, savePreferences: (sessions: WorkbenchSession[]) => void = saveSessionPreferences, streamSaveMs = STREAM_SAVE_MS) {
  const written = new Map<string, string>();
  // The session object last written: a session the page did not change is not serialised again to find out.
  const writtenAs = new Map<string, WorkbenchSession>();
  const held = new Set<string>();
  let streaming: string | null = null;
  let streamRun: unknown = null;
  let streamStarted = false;
  // The turn has ended but its last state is still to come: the fields of its saves are held for `endStream`.
  let settling = false;
  // Told when a held save of the settling turn comes in.
  let settledSave: (() => void) | null = null;
  let latest: WorkbenchSession[] = [];
  let lastStreamWrite = 0;
  let streamTimer: ReturnType<typeof setTimeout> | undefined;

  // The held streaming session goes out once the interval since its last write has passed.
  function flushStreamSoon(id: string) {
    if (streamTimer) return;
    streamTimer = setTimeout(
      () => {
        streamTimer = undefined;
        if (streaming !== id || !held.delete(id)) return;
        lastStreamWrite = Date.now();
        const session = latest.find((item) => item.id === id);
        if (session) void writeOne(session, true);
      },
      Math.max(0, lastStreamWrite + streamSaveMs - Date.now()),
    );
  }

  // One write per session at a time: the core may run two calls at once, and an older snapshot landing after a
  // newer one would undo it. A change made meanwhile is written when the running write ends.
  const inFlight = new Map<string, Promise<void>>();
  const queued = new Map<string, { session: WorkbenchSession; streamed: boolean }>();
  // Per session, the answer the last small update went to: its stored length (in UTF-16 units and in UTF-8
  // bytes), which falls short of the written session's by a surrogate held for the rest of its pair.
  // `held` is that surrogate.
  const storedText = new Map<string, { messageId: string; length: number; bytes: number; held: string }>();
  // Sessions whose streamed writes left out their change time: the session's own fields, the trace among them,
  // would otherwise be sent every second for nothing but that time. The next other write stores it.
  const timeBehind = new Set<string>();

  // A session whose stored answer still lacks a surrogate held back from it.
  function lagging(session: WorkbenchSession): boolean {
    if (timeBehind.has(session.id)) return true;
    const stored = storedText.get(session.id);
    const message = stored && session.messages.find((item) => item.id === stored.messageId);
    return !!stored && hasText(message) && message.content.length !== stored.length;
  }

  // Sends what changed since `before` was written; false when it was not sent so. A streaming write may hold back
  // a surrogate waiting for its pair; any other write sends the whole text or goes whole.
  async function writeChange(before: WorkbenchSession, session: WorkbenchSession, streamed: boolean): Promise<boolean> {
    const stored = storedText.get(session.id);
    const change = mirror.append && smallChange(before, session, stored?.messageId);
    if (!change) return false;
    const message = session.messages[change.at] as WorkbenchMessage & { content: string };
    const messageId = String(message.id);
    const was = before.messages[change.at].content as string;
    const from = stored && stored.messageId === messageId ? stored : { length: was.length, bytes: utf8Length(was), held: '' };
    const content = message.content;
    // What the store lacks: a surrogate held back and what was appended since, taken from the pieces where they are
    // known (the answer itself is then not read), else cut from the answer.
    const missing = change.appended === undefined ? content.slice(from.length) : from.held + change.appended;
    // A pair of surrogates is never cut: JSON cannot carry half of one.
    const holds = isHighSurrogate(missing.charCodeAt(missing.length - 1));
    if (holds && !streamed) return false;
    const text = holds ? missing.slice(0, -1) : missing;
    const end = from.length + text.length;
    const leaveTime = streamed && change.timeOnly;
    const adds = change.added.length > 0;
    // A settling turn's text goes out as it comes, a plain append; its fields (each a rewrite of the stored
    // session) wait for the turn's last write.
    const holdFields = streamed && settling && streaming === session.id && !adds;
    const sendSession = !holdFields && ((change.sessionChanged && !leaveTime) || (!streamed && timeBehind.has(session.id)) || adds);
    const sendMessage = !holdFields && change.messageChanged;
    const fields = {
      ...(sendMessage ? { messageJson: JSON.stringify({ ...message, content: '' }) } : {}),
      ...(sendSession ? { sessionJson: JSON.stringify({ ...session, messages: [] }) } : {}),
      ...(adds ? { addedMessagesJson: change.added.map((added) => JSON.stringify(added)), messageCount: before.messages.length } : {}),
    };
    try {
      if ((text || sendMessage || sendSession) && !(await mirror.append!(session.id, messageId, from.bytes, text, fields))) return false;
    } catch (error) {
      console.warn('[OperationsWorkbench] Appending the answer text failed; saving the whole session instead:', error);
      return false;
    }
    storedText.set(session.id, { messageId, length: end, bytes: from.bytes + utf8Length(text), held: holds ? missing.slice(-1) : '' });
    forgetGrowthBefore(message);
    // Fields held back: the next write compares with the state whose fields the store holds, and sends them.
    if (holdFields && (change.messageChanged || change.sessionChanged)) writtenAs.set(session.id, before);
    else if (sendSession) timeBehind.delete(session.id);
    else if (leaveTime) timeBehind.add(session.id);
    written.delete(session.id);
    return true;
  }

  // The session's text is made once, in the worker; the same text is compared with the last written and sent.
  // `streamed`: a held write of a streaming session, which may leave half a surrogate pair for the next.
  async function writeOne(session: WorkbenchSession, streamed = false): Promise<void> {
    const running = inFlight.get(session.id);
    if (running) {
      const waiting = queued.get(session.id);
      queued.set(session.id, { session, streamed: streamed && (waiting?.streamed ?? true) });
      return running;
    }
    const before = writtenAs.get(session.id);
    if (before === session && (streamed || !lagging(session))) return;
    writtenAs.set(session.id, session);
    const work = (async () => {
      try {
        if (!(before && (await writeChange(before, session, streamed)))) {
          // Deleted while its append was under way (the store then refuses the append): not written back.
          if (!writtenAs.has(session.id)) return;
          storedText.delete(session.id);
          timeBehind.delete(session.id);
          const text = await jsonText(session);
          // Deleted while its text was being made: likewise not written back.
          if (!writtenAs.has(session.id)) return;
          if (written.get(session.id) !== text) {
            written.set(session.id, text);
            await mirror.upsert(session, PRIMARY_SOURCE, text);
          }
          for (const message of session.messages) forgetGrowthBefore(message);
        }
      } catch (error) {
        written.delete(session.id);
        writtenAs.delete(session.id);
        storedText.delete(session.id);
        timeBehind.delete(session.id);
        console.error('[OperationsWorkbench] Saving the SQLite session failed:', error);
      } finally {
        inFlight.delete(session.id);
      }
      const next = queued.get(session.id);
      queued.delete(session.id);
      if (next) await writeOne(next.session, next.streamed);
    })();
    inFlight.set(session.id, work);
    return work;
  }

  return {
    /** Marks sessions as already stored (those just loaded). */
    known(sessions: WorkbenchSession[]) {
      for (const session of sessions) {
        written.set(session.id, JSON.stringify(session));
        writtenAs.set(session.id, session);
        storedText.delete(session.id);
        timeBehind.delete(session.id);
      }
    },
    async save(sessions: WorkbenchSession[]): Promise<void> {
      latest = sessions;
      if (sessions.length === 0) return;
      try {
        savePreferences(sessions);
      } catch (error) {
        console.error('[OperationsWorkbench] Saving the SQLite session failed:', error);
      }
      await Promise.all(
        sessions.map((session) => {
          if (session.id === streaming) {
            if (settling) {
              held.add(session.id);
              settledSave?.();
              return writeOne(session, true);
            }
            if (streamStarted && session.activeRunId === streamRun) {
              held.add(session.id);
              flushStreamSoon(session.id);
              return undefined;
            }
            streamStarted = true;
            streamRun = session.activeRunId;
            held.delete(session.id);
            lastStreamWrite = Date.now();
          }
          return writeOne(session);
        }),
      );
    },
    beginStream(id: string) {
      streaming = id;
      streamStarted = false;
      streamRun = null;
      settling = false;
    },
    /**
     * The streaming turn has ended and more of its state follows (the first turn's title): from now on its saves
     * are held, and `endStream` writes them once. A long answer's session is then rewritten once at the turn's end,
     * not once for its end and again for its title.
     */
    settle() {
      if (!streaming) return;
      settling = true;
      clearTimeout(streamTimer);
      streamTimer = undefined;
      // The text received since the last write is not held with the fields: a page closed meanwhile keeps it.
      const session = held.has(streaming) ? latest.find((item) => item.id === streaming) : undefined;
      if (session) void writeOne(session, true);
    },
    /** The page is going away: what is held is written now (a settling turn's last state without its title). */
    async flush(): Promise<void> {
      if (settling) return this.endStream();
      clearTimeout(streamTimer);
      streamTimer = undefined;
      const ids = [...held];
      held.clear();
      await Promise.all(
        ids.map((id) => {
          const session = latest.find((item) => item.id === id);
          lastStreamWrite = Date.now();
          return session ? writeOne(session) : undefined;
        }),
      );
    },
    /** Writes the turn's last state, once `after` (what was said to follow it) is in, or SETTLE_WAIT_MS have passed. */
    async endStream(after?: Promise<unknown>): Promise<void> {
      const id = streaming;
      if (id && after) {
        let waited: ReturnType<typeof setTimeout> | undefined;
        await Promise.race([after.catch(() => undefined), new Promise((resolve) => (waited = setTimeout(resolve, SETTLE_WAIT_MS)))]);
        clearTimeout(waited);
        // What followed reaches `save` with the page's next drawing: the write waits for that save, or a moment.
        await new Promise<void>((resolve) => {
          settledSave = resolve;
          waited = setTimeout(resolve, STREAM_SAVE_MS);
        });
        settledSave = null;
        clearTimeout(waited);
        // A new turn of this session began meanwhile: its writes carry this turn's state. One of another session
        // owns the stream now and is left to it.
        if (streaming === id && !settling) return;
      }
      if (streaming === id) {
        streaming = null;
        settling = false;
        clearTimeout(streamTimer);
        streamTimer = undefined;
      }
      if (!id) return;
      held.delete(id);
      // The last state of the turn, after any write still under way; one already stored is not sent again.
      const session = latest.find((item) => item.id === id);
      if (session) await writeOne(session);
    },
    forget(id: string) {
      written.delete(id);
      writtenAs.delete(id);
      held.delete(id);
      queued.delete(id);
      storedText.delete(id);
      timeBehind.delete(id);
    },
  };
}

import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';
import { PREFERENCES_KEY, reviveSession, saveSessionPreferences, type WorkbenchMessage, type WorkbenchSession } from '../../shell/workbenchSessions';
import type { RouterAnswer } from '../router';
import { appendedSince, forgetGrowthBefore, noteGrowth } from './answerGrowth';
import { exportNote } from './exportNote';
import { MAX_SHOWN_CHARS, parseMarkdown, safeHref, type Block, type Inline } from './markdown';
import { deviceTable } from '../paths/environment';
import {
  DRAFTS_KEY,
  IMPORT_SOURCE,
  chooseSessions,
  createSession,
  loadSessions,
  readDraft,
  SETTLE_WAIT_MS,
  sessionWriter,
  tombstone,
  writeDraft,
  type Mirror,
} from './sessions';
import {
  answerFromResult,
  applyEventToAnswer,
  applyEventToTrace,
  cleanTitle,
  eventKey,
  type Label,
  nodeName,
  normaliseDiagnosis,
  questionBack,
  questionTitle,
  titlePrompt,
} from './turn';
import { applyLanguage, translate } from '../../shell/i18n';

class MemoryStorage {
  items = new Map<string, string>();
  getItem(key: string) {
    return this.items.get(key) ?? null;
  }
  setItem(key: string, value: string) {
    this.items.set(key, value);
  }
  removeItem(key: string) {
    this.items.delete(key);
  }
}

// The thread store as the core keeps it: one snapshot text per thread id, upsert replaces; an append puts text
// after a message's content only where that content is `offset` bytes of UTF-8, and puts the fields sent with it
// around the stored content and messages. What crosses to the core is JSON, which cannot carry half a surrogate
// pair: the core refuses it as a malformed call.
function threadStore(fail = false) {
  const rows = new Map<string, { snapshotJson: string; sourceVersion: string }>();
  const mirror: Required<Mirror> = {
    async upsert(session, sourceVersion = 'sqlite-primary') {
      rows.set(session.id, { snapshotJson: JSON.stringify(session), sourceVersion });
    },
    async append(threadId, messageId, offset, text, fields = {}) {
      if (/[\ud800-\udbff](?![\udc00-\udfff])|(?<![\ud800-\udbff])[\udc00-\udfff]/.test(text)) throw new Error('invalid args `payload`: lone surrogate');
      const row = rows.get(threadId);
      const snapshot = row && JSON.parse(row.snapshotJson);
      const messages = snapshot?.messages ?? [];
      const at = messages.findIndex((item: { id?: unknown }) => item?.id === messageId);
      const content = messages[at]?.content;
      if (typeof content !== 'string' || new TextEncoder().encode(content).length !== offset) return false;
      const message = fields.messageJson ? JSON.parse(fields.messageJson) : messages[at];
      if (message.id !== messageId) return false;
      const added = fields.addedMessagesJson ?? [];
      if (added.length > 2 || (added.length > 0 && messages.length !== fields.messageCount)) return false;
      messages[at] = { ...message, content: content + text };
      messages.push(...added.map((text) => JSON.parse(text)));
      const session = fields.sessionJson ? { ...JSON.parse(fields.sessionJson), messages } : snapshot;
      rows.set(threadId, { ...row!, snapshotJson: JSON.stringify(session) });
      return true;
    },
    async list() {
      if (fail) throw new Error('store offline');
      return [...rows.values()].map((row) => reviveSession(JSON.parse(row.snapshotJson)));
    },
  };
  return { rows, mirror };
}

const at = (iso: string, id: string, extra: Record<string, unknown> = {}): WorkbenchSession =>
  reviveSession({ id, title: id, createdAt: iso, updatedAt: iso, messages: [], ...extra });

const label = (key: string, values?: Record<string, unknown>) => (values ? `${key}:${JSON.stringify(values)}` : key);

beforeEach(() => {
  vi.spyOn(console, 'error').mockImplementation(() => undefined);
});
afterEach(() => vi.restoreAllMocks());

describe('sessions at load', () => {
  test('the local list is imported once and newest comes first; the store wins for a shared id', async () => {
    const { rows, mirror } = threadStore();
    await mirror.upsert(at('2026-01-05T00:00:00Z', 'b', { title: 'stored b' }));
    const local = [at('2026-01-01T00:00:00Z', 'a'), at('2026-01-02T00:00:00Z', 'b', { title: 'local b' }), at('2026-01-03T00:00:00Z', 'c')];
    const sessions = await loadSessions(mirror, local);
    expect(sessions.map((session) => [session.id, session.title])).toEqual([
      ['b', 'stored b'],
      ['c', 'c'],
      ['a', 'a'],
    ]);
    expect(rows.get('a')?.sourceVersion).toBe(IMPORT_SOURCE);
    expect(rows.get('b')?.sourceVersion).toBe('sqlite-primary');
  });

  test('a deleted session stays gone, though its local copy and stored snapshot remain', async () => {
    const { mirror } = threadStore();
    const local = [at('2026-01-01T00:00:00Z', 'a'), at('2026-01-02T00:00:00Z', 'gone')];
    const first = await loadSessions(mirror, local);
    await tombstone(
      mirror,
      first.find((session) => session.id === 'gone')!,
    );
    expect((await loadSessions(mirror, local)).map((session) => session.id)).toEqual(['a']);
    expect((await loadSessions(mirror, local)).map((session) => session.id)).toEqual(['a']);
  });

  test('a store that fails to list leaves the local list', async () => {
    const { mirror } = threadStore(true);
    const sessions = await loadSessions(mirror, [at('2026-01-01T00:00:00Z', 'a')]);
    expect(sessions.map((session) => session.id)).toEqual(['a']);
    expect(console.error).toHaveBeenCalledWith('[OperationsWorkbench] Moving or restoring the SQLite sessions failed:', expect.anything(), expect.anything());
  });

  test.each([
    [
      'running session is shown as is',
      [at('2026-01-02T00:00:00Z', 'r', { processingStatus: 'running', messages: [{ id: 'm', timestamp: '2026-01-02T00:00:00Z' }] })],
      'r',
      'r',
      null,
    ],
    [
      'an empty preferred session is shown',
      [at('2026-01-02T00:00:00Z', 'e'), at('2026-01-01T00:00:00Z', 'f', { messages: [{ id: 'm', timestamp: '2026-01-01T00:00:00Z' }] })],
      'e',
      'e',
      'f',
    ],
    [
      'a used session is offered and a new one shown',
      [at('2026-01-02T00:00:00Z', 'u', { messages: [{ id: 'm', timestamp: '2026-01-01T00:00:00Z' }] })],
      'u',
      'new',
      'u',
    ],
  ])('%s', (_name, sessions, activeId, shown, resume) => {
    const chosen = chooseSessions(sessions, activeId, 'New Conversation');
    expect(shown === 'new' ? chosen.shown.title : chosen.shown.id).toBe(shown === 'new' ? 'New Conversation' : shown);
    expect(chosen.resume?.id ?? null).toBe(resume);
  });
});

describe('session writes', () => {
  test('writes of one session never overlap, and the newest state is the last written', async () => {
    const calls: string[] = [];
    let release: () => void = () => undefined;
    const mirror: Mirror = {
      upsert: (session) => {
        calls.push(String(session.title));
        return calls.length === 1 ? new Promise<void>((resolve) => (release = resolve)) : Promise.resolve();
      },
      list: async () => [],
    };
    const writer = sessionWriter(mirror, () => undefined);
    const a = createSession('a');
    const first = writer.save([{ ...a, title: 'v1' }]);
    const second = writer.save([{ ...a, title: 'v2' }]);
    const third = writer.save([{ ...a, title: 'v3' }]);
    // The first write goes out once its text is made; the others wait for it.
    await vi.waitFor(() => expect(calls).toEqual(['v1']));
    await new Promise((resolve) => setTimeout(resolve, 20));
    expect(calls).toEqual(['v1']);
    release();
    await Promise.all([first, second, third]);
    expect(calls).toEqual(['v1', 'v3']);
  });
});

describe('session preferences', () => {
  test('are written when they differ from what is stored, not on every save of the sessions', () => {
    const storage = new MemoryStorage();
    const writes: string[] = [];
    const setItem = storage.setItem.bind(storage);
    storage.setItem = (key, value) => (writes.push(value), setItem(key, value));
    vi.stubGlobal('localStorage', storage);
    try {
      const a = createSession('a');
      const streaming = { ...a, messages: [{ id: 'm', role: 'assistant', content: 'text', timestamp: new Date(0) }] };
      saveSessionPreferences([a]);
      saveSessionPreferences([streaming]);
      saveSessionPreferences([{ ...streaming, updatedAt: new Date() }]);
      expect(writes).toHaveLength(1);
      saveSessionPreferences([{ ...a, knowledgeSearchEnabled: true }]);
      // Changed elsewhere (another page of the window): written again.
      storage.setItem(PREFERENCES_KEY, '[]');
      saveSessionPreferences([{ ...a, knowledgeSearchEnabled: true }]);
      expect(writes.map((text) => JSON.parse(text)[0]?.knowledgeSearchEnabled)).toEqual([false, true, undefined, true]);
    } finally {
      vi.unstubAllGlobals();
    }
  });
});

describe('drafts', () => {
  test('a long draft is cut to 20,000 characters; broken or foreign entries count as empty', () => {
    const storage = new MemoryStorage() as unknown as Storage;
    writeDraft('s1', 'x'.repeat(25000), storage);
    expect(readDraft('s1', storage)).toHaveLength(20000);
    writeDraft('s1', '', storage);
    expect(readDraft('s1', storage)).toBe('');
    storage.setItem(DRAFTS_KEY, JSON.stringify({ version: 1, drafts: { s2: 'y'.repeat(20001), s3: 7, '': 'z', s4: 'kept' } }));
    expect([readDraft('s2', storage), readDraft('s3', storage), readDraft('s4', storage)]).toEqual(['', '', 'kept']);
    storage.setItem(DRAFTS_KEY, JSON.stringify({ version: 2, drafts: { s4: 'kept' } }));
    expect(readDraft('s4', storage)).toBe('');
    storage.setItem(DRAFTS_KEY, '{not json');
    expect(readDraft('s4', storage)).toBe('');
  });
});

describe('session writer', () => {
  test('writes only changed sessions and holds a streaming session until its turn ends', async () => {
    const upserts: string[] = [];
    const mirror: Mirror = { upsert: async (session) => void upserts.push(`${session.id}:${String(session.title)}`), list: async () => [] };
    const writer = sessionWriter(mirror, () => undefined);
    const a = createSession('a');
    const b = createSession('b');
    writer.known([a, b]);
    await writer.save([a, b]);
    expect(upserts).toEqual([]);
    writer.beginStream(a.id);
    // The turn's start and its run id go out at once; the streamed changes between them wait for the end.
    await writer.save([{ ...a, title: 'a1' }, b]);
    await writer.save([
      { ...a, title: 'a2' },
      { ...b, title: 'b1' },
    ]);
    await writer.save([
      { ...a, title: 'a3', activeRunId: 'r1' },
      { ...b, title: 'b1' },
    ]);
    await writer.save([
      { ...a, title: 'a4', activeRunId: 'r1' },
      { ...b, title: 'b1' },
    ]);
    await writer.save([
      { ...a, title: 'a5', activeRunId: 'r1' },
      { ...b, title: 'b1' },
    ]);
    expect(upserts).toEqual([`${a.id}:a1`, `${b.id}:b1`, `${a.id}:a3`]);
    await writer.endStream();
    expect(upserts).toEqual([`${a.id}:a1`, `${b.id}:b1`, `${a.id}:a3`, `${a.id}:a5`]);
    await writer.save([
      { ...a, title: 'a5', activeRunId: 'r1' },
      { ...b, title: 'b1' },
    ]);
    expect(upserts).toHaveLength(4);
  });

  test('hands the store the session text it compared, made once, and writes an unchanged copy no more', async () => {
    const texts: Array<string | undefined> = [];
    const writer = sessionWriter({ upsert: async (_session, _source, text) => void texts.push(text), list: async () => [] }, () => undefined);
    const a = { ...createSession('a'), messages: [{ id: 'm1', role: 'assistant', content: '"long" answer\n', timestamp: new Date(0) }] };
    await writer.save([a]);
    await writer.save([{ ...a }]);
    expect(texts).toEqual([JSON.stringify(a)]);
  });

  test("a streamed answer is stored by appending its new text each second, and its turn's end by what changed", async () => {
    // Pieces as a model streams them: line ends cut between "\r" and "\n", surrogate pairs cut between their
    // halves, characters of two, three and four bytes; then the text the turn's end adds, if any.
    const cases: Array<{ name: string; pieces: string[]; last: string }> = [
      { name: 'crlf', pieces: ['## 接口\r', '\n| a | b |\r', '\n| --- | --- |\r\n', 'end\r', '\n'], last: '\r\n' },
      { name: 'pairs', pieces: ['温度 41 °C \ud83d', '\ude00 ok \ud83c', '\udf21', 'é\u2028', 'ß \ud83d', '\udc4d'], last: ' \ud83d\ude00' },
      { name: 'plain', pieces: Array.from({ length: 12 }, (_, n) => `part ${n}, "quoted" \\ \t\n`), last: '' },
    ];
    vi.useFakeTimers();
    try {
      for (const { name, pieces, last: tail } of cases) {
        const { rows, mirror } = threadStore();
        const calls: string[] = [];
        const counted: Mirror = {
          list: mirror.list,
          upsert: (...args) => (calls.push('upsert'), mirror.upsert(...args)),
          append: (...args) => (calls.push(args[4]?.sessionJson ? 'append+session' : 'append'), mirror.append(...args)),
        };
        const writer = sessionWriter(counted, () => undefined);
        const question = { id: 'q', role: 'user', content: '为什么 down', timestamp: new Date(0) };
        const base = { ...createSession('a'), activeRunId: 'r1', processingStatus: 'running' };
        const withAnswer = (content: string) => ({
          ...base,
          updatedAt: new Date(),
          messages: [question, { id: 'm', role: 'assistant', content, responseStatus: 'streaming', timestamp: new Date(0) }],
        });
        const storedAnswer = () => JSON.parse(rows.get(base.id)!.snapshotJson).messages[1].content as string;
        writer.beginStream(base.id);
        await writer.save([withAnswer('')]);
        let streamed = '';
        let last = withAnswer('');
        for (const piece of pieces) {
          streamed += piece;
          last = withAnswer(streamed);
          await writer.save([last]);
          await vi.advanceTimersByTimeAsync(600);
          // What the store holds at any moment (what a crash would keep) is the streamed text up to a point.
          expect(streamed.startsWith(storedAnswer()), name).toBe(true);
        }
        await vi.advanceTimersByTimeAsync(1000);
        // Everything sent so far is stored, but for half a surrogate pair waiting for its other half. The session's
        // own fields, of which only the change time moved, were not sent with every piece.
        expect(storedAnswer(), name).toBe(streamed);
        const { updatedAt: _storedTime, ...stored } = JSON.parse(rows.get(base.id)!.snapshotJson);
        const { updatedAt: _shownTime, ...shown } = JSON.parse(JSON.stringify(last));
        expect(stored, name).toEqual(shown);
        expect(calls.slice(1), name).not.toContain('append+session');
        // The turn's end: the last text, the answer's status and tokens, the session no longer running.
        const { activeRunId: _run, ...settled } = last;
        const finished = {
          ...settled,
          processingStatus: 'completed',
          updatedAt: new Date(),
          messages: [question, { ...last.messages[1], content: streamed + tail, responseStatus: 'completed', usage: { completionTokens: 812 } }],
        };
        await writer.save([finished]);
        await writer.endStream();
        expect(rows.get(base.id)!.snapshotJson, name).toBe(JSON.stringify(finished));
        // A title given after the turn goes the same way.
        const titled = { ...finished, title: 'GE0/0/1', updatedAt: new Date() };
        await writer.save([titled]);
        expect(rows.get(base.id)!.snapshotJson, name).toBe(JSON.stringify(titled));
        expect(
          calls.filter((call) => call === 'upsert'),
          name,
        ).toEqual(['upsert']);
        expect(calls[0], name).toBe('upsert');
      }
    } finally {
      vi.useRealTimers();
    }
  });

  test('a session deleted while its answer is being appended is not written back', async () => {
    vi.useFakeTimers();
    try {
      const { rows, mirror } = threadStore();
      let release = () => {};
      const gate = new Promise<void>((resolve) => (release = resolve));
      const upserts: string[] = [];
      const writer = sessionWriter(
        {
          list: mirror.list,
          upsert: (session, ...rest) => (upserts.push(session.id), mirror.upsert(session, ...rest)),
          // The store refuses the append once the thread is gone.
          append: async () => (await gate, false),
        },
        () => undefined,
      );
      const base = { ...createSession('a'), activeRunId: 'r1' };
      const withAnswer = (content: string) => ({
        ...base,
        messages: [{ id: 'm', role: 'assistant', content, responseStatus: 'streaming', timestamp: new Date(0) }],
      });
      writer.beginStream(base.id);
      await writer.save([withAnswer('')]);
      await writer.save([withAnswer('first part')]);
      await vi.advanceTimersByTimeAsync(1100);
      // The append is under way; the person deletes the session.
      writer.forget(base.id);
      rows.delete(base.id);
      release();
      await vi.advanceTimersByTimeAsync(1100);
      expect(upserts).toEqual([base.id]);
      expect(rows.has(base.id)).toBe(false);
    } finally {
      vi.useRealTimers();
    }
  });

  test("the turn's end is written even when it comes while the first append is under way", async () => {
    vi.useFakeTimers();
    try {
      const { rows, mirror } = threadStore();
      let release = () => {};
      const gate = new Promise<void>((resolve) => (release = resolve));
      const writer = sessionWriter({ ...mirror, append: async (...args) => (await gate, mirror.append(...args)) }, () => undefined);
      const base = { ...createSession('a'), activeRunId: 'r1' };
      const withAnswer = (content: string) => ({
        ...base,
        updatedAt: new Date(),
        messages: [{ id: 'm', role: 'assistant', content, responseStatus: 'streaming', timestamp: new Date(0) }],
      });
      writer.beginStream(base.id);
      await writer.save([withAnswer('')]);
      await vi.advanceTimersByTimeAsync(300);
      const last = withAnswer('the whole answer');
      await writer.save([last]);
      await vi.advanceTimersByTimeAsync(1100);
      // The held write's append is under way when the turn ends.
      const ended = writer.endStream();
      release();
      await ended;
      await vi.advanceTimersByTimeAsync(1100);
      expect(rows.get(base.id)!.snapshotJson).toBe(JSON.stringify(last));
    } finally {
      vi.useRealTimers();
    }
  });

  test('a held write whose text was not extended, or that the store cannot append, writes the session whole', async () => {
    vi.useFakeTimers();
    try {
      const { rows, mirror } = threadStore();
      const calls: string[] = [];
      const counted: Mirror = {
        list: mirror.list,
        upsert: (...args) => (calls.push('upsert'), mirror.upsert(...args)),
        append: (...args) => (calls.push('append'), mirror.append(...args)),
      };
      const writer = sessionWriter(counted, () => undefined);
      const base = createSession('a');
      const trace = [{ id: 't1' }];
      const answer = (content: string, extra: Record<string, unknown> = {}) => ({
        ...base,
        ...extra,
        messages: [{ id: 'm', role: 'assistant', content, timestamp: new Date(0) }],
      });
      const storedAnswer = () => JSON.parse(rows.get(base.id)!.snapshotJson).messages[0].content as string;
      writer.beginStream(base.id);
      await writer.save([answer('one')]);
      await writer.save([answer('one two')]);
      await vi.advanceTimersByTimeAsync(1100);
      // The trace grew besides the text: it goes with the text.
      await writer.save([answer('one two three', { traceHistory: trace })]);
      await vi.advanceTimersByTimeAsync(1100);
      // Another page wrote the thread meanwhile: the store refuses the append, and the session goes whole.
      rows.set(base.id, { snapshotJson: JSON.stringify(answer('other page')), sourceVersion: 'sqlite-primary' });
      await writer.save([answer('one two three four', { traceHistory: trace })]);
      await vi.advanceTimersByTimeAsync(1100);
      expect(storedAnswer()).toBe('one two three four');
      // The text was changed, not extended (a continued answer rewritten): whole again.
      await writer.save([answer('rewritten', { traceHistory: trace })]);
      await vi.advanceTimersByTimeAsync(1100);
      expect(storedAnswer()).toBe('rewritten');
      expect(calls).toEqual(['upsert', 'append', 'append', 'append', 'upsert', 'upsert']);
      await writer.endStream();
    } finally {
      vi.useRealTimers();
    }
  });

  test('writes the streaming session at most once a second, with the text so far', async () => {
    vi.useFakeTimers();
    try {
      const upserts: string[] = [];
      const writer = sessionWriter({ upsert: async (session) => void upserts.push(String(session.title)), list: async () => [] }, () => undefined);
      const a = { ...createSession('a'), activeRunId: 'r1' };
      writer.known([a]);
      writer.beginStream(a.id);
      await writer.save([{ ...a, title: 'start' }]);
      for (let n = 1; n <= 30; n += 1) {
        await writer.save([{ ...a, title: `delta ${n}` }]);
        await vi.advanceTimersByTimeAsync(100);
      }
      // 3 s of deltas: the start, then one write per second with the newest text.
      expect(upserts).toEqual(['start', 'delta 10', 'delta 20', 'delta 30']);
      await writer.save([{ ...a, title: 'end' }]);
      await writer.endStream();
      await vi.advanceTimersByTimeAsync(5000);
      expect(upserts).toEqual(['start', 'delta 10', 'delta 20', 'delta 30', 'end']);
    } finally {
      vi.useRealTimers();
    }
  });
});

describe("a turn's end", () => {
  test("an answer's fields are stored when the turn's last write changes another message", async () => {
    vi.useFakeTimers();
    try {
      const { rows, mirror } = threadStore();
      const writer = sessionWriter(mirror, () => undefined);
      const session = { ...createSession('a'), activeRunId: 'r1', processingStatus: 'running' };
      const question = { id: 'q', role: 'user', content: 'GE0/0/2 为什么 down', timestamp: new Date(0) };
      const at = (messages: WorkbenchMessage[]) => ({ ...session, updatedAt: new Date(), messages });
      const answer = (content: string, responseStatus: string) => ({ id: 'm', role: 'assistant', content, responseStatus, timestamp: new Date(0) });
      writer.beginStream(session.id);
      await writer.save([at([question, answer('', 'streaming')])]);
      await writer.save([at([question, answer('first part', 'streaming')])]);
      await vi.advanceTimersByTimeAsync(1100);
      // The answer completes; the held write stores its text and leaves its status for the turn's end.
      const completed = answer('first part, the rest', 'completed');
      await writer.save([at([question, completed])]);
      await vi.advanceTimersByTimeAsync(1100);
      // The turn's end changes the question only (its run noted on it); the answer stays as it was.
      const finished = at([{ ...question, runId: 'r1' }, completed]);
      await writer.save([finished]);
      await writer.endStream();
      expect(JSON.parse(rows.get(session.id)!.snapshotJson)).toEqual(JSON.parse(JSON.stringify(finished)));
    } finally {
      vi.useRealTimers();
    }
  });
});

describe("a streamed answer's pieces", () => {
  test('a streamed answer grown by known pieces is stored from those pieces, never read whole', async () => {
    // The page folds each frame's text into the answer and notes the piece (as its event handler does); the
    // writer then sends what the pieces add, so no write reads the answer (a chain of pieces) from its start.
    const cases: Array<{ name: string; pieces: string[] }> = [
      { name: 'pairs split', pieces: ['温度 41 °C \ud83d', '\ude00 ok \ud83c', '\udf21', 'é\u2028', 'ß \ud83d', '\udc4d', 'end'] },
      { name: 'crlf', pieces: ['## a\r', '\n| a |\r', '\n', 'x'.repeat(5000), '\r\n'] },
    ];
    vi.useFakeTimers();
    const reads: number[] = [];
    try {
      for (const { name, pieces } of cases) {
        const { rows, mirror } = threadStore();
        const writer = sessionWriter(mirror, () => undefined);
        const base = { ...createSession('a'), activeRunId: 'r1' };
        const withMessage = (message: WorkbenchSession['messages'][number]) => ({ ...base, messages: [message] });
        let message = applyEventToAnswer({ id: 'm', role: 'assistant', content: '', timestamp: new Date(0) }, { type: 'response_start' }, label);
        writer.beginStream(base.id);
        await writer.save([withMessage(message)]);
        let streamed = '';
        for (const piece of pieces) {
          const next = applyEventToAnswer(message, { type: 'response_delta', delta: piece }, label);
          noteGrowth(message, next, piece);
          message = next;
          streamed += piece;
          // The whole answer, but not text as long as it that a first write sends.
          const length = streamed.length;
          for (const method of ['startsWith', 'slice', 'charCodeAt'] as const) {
            const original = String.prototype[method] as (...args: unknown[]) => unknown;
            const spy = function (this: string, ...args: unknown[]) {
              if (this.length === length && length > piece.length + 1) reads.push(this.length);
              return original.apply(this, args);
            };
            vi.spyOn(String.prototype, method).mockImplementation(spy as never);
          }
          await writer.save([withMessage(message)]);
          await vi.advanceTimersByTimeAsync(1100);
          vi.restoreAllMocks();
          const stored = JSON.parse(rows.get(base.id)!.snapshotJson).messages[0].content as string;
          expect(streamed.startsWith(stored), name).toBe(true);
          expect(streamed.length - stored.length, name).toBeLessThanOrEqual(1);
        }
        expect(reads, name).toEqual([]);
        await writer.endStream();
        expect(JSON.parse(rows.get(base.id)!.snapshotJson).messages[0].content, name).toBe(streamed);
      }
    } finally {
      vi.useRealTimers();
    }
  });

  test("a new turn in a long session is stored by adding its messages, the session's fields with them", async () => {
    vi.useFakeTimers();
    try {
      const { rows, mirror } = threadStore();
      const calls: string[] = [];
      const counted: Mirror = {
        list: mirror.list,
        upsert: (...args) => (calls.push('upsert'), mirror.upsert(...args)),
        append: (...args) => (calls.push(`append+${args[4]?.addedMessagesJson?.length ?? 0}`), mirror.append(...args)),
      };
      const writer = sessionWriter(counted, () => undefined);
      const history = Array.from({ length: 40 }, (_, n) => ({
        id: `h${n}`,
        role: n % 2 ? 'assistant' : 'user',
        content: `${n % 2 ? 'answer' : 'question'} ${n} `.repeat(200),
        timestamp: new Date(n * 1000),
      }));
      const stored = { ...createSession('a'), messages: history, processingStatus: 'completed' };
      await writer.save([stored]);
      const started = {
        ...stored,
        processingStatus: 'running',
        pendingAssistantMessageId: 'm2',
        messages: [
          ...history,
          { id: 'q2', role: 'user', content: '那 GE0/0/2 呢', timestamp: new Date(50_000) },
          { id: 'm2', role: 'assistant', content: '', timestamp: new Date(50_000), responseStatus: 'generating' },
        ],
      };
      writer.beginStream(stored.id);
      await writer.save([started]);
      expect(rows.get(stored.id)!.snapshotJson).toBe(JSON.stringify(started));
      // The run's id comes; then the answer streams into the new message and the turn ends.
      const running = { ...started, activeRunId: 'r2' };
      await writer.save([running]);
      const answered = { ...running, messages: [...running.messages.slice(0, -1), { ...running.messages.at(-1)!, content: 'GE0/0/2 已 up' }] };
      await writer.save([answered]);
      await vi.advanceTimersByTimeAsync(1100);
      const { activeRunId: _run, ...settled } = answered;
      const finished = {
        ...settled,
        processingStatus: 'completed',
        messages: [...answered.messages.slice(0, -1), { ...answered.messages.at(-1)!, responseStatus: 'completed' }],
      };
      await writer.save([finished]);
      await writer.endStream();
      expect(rows.get(stored.id)!.snapshotJson).toBe(JSON.stringify(finished));
      expect(calls).toEqual(['upsert', 'append+2', 'append+0', 'append+0', 'append+0']);
      // Messages the stored session does not end with (another page added its own turn) go whole.
      rows.set(stored.id, { snapshotJson: JSON.stringify({ ...finished, messages: [...finished.messages, history[0]] }), sourceVersion: 'sqlite-primary' });
      const third = { ...finished, messages: [...finished.messages, { id: 'q3', role: 'user', content: '再查一次', timestamp: new Date(60_000) }] };
      await writer.save([third]);
      expect(rows.get(stored.id)!.snapshotJson).toBe(JSON.stringify(third));
      expect(calls.slice(-2)).toEqual(['append+1', 'upsert']);
    } finally {
      vi.useRealTimers();
    }
  });

  test('pieces are followed only along one line of growth', () => {
    const start = { content: 'a' };
    const b = { content: 'ab' };
    const c = { content: 'abc' };
    noteGrowth(start, b, 'b');
    noteGrowth(b, c, 'c');
    const kept = { ...c };
    noteGrowth(c, kept, '');
    // An older copy grown again is a branch the log does not hold.
    const branch = { content: 'abX' };
    noteGrowth(b, branch, 'X');
    expect([appendedSince(start, c), appendedSince(b, kept), appendedSince(start, branch), appendedSince(c, b)]).toEqual(['bc', 'c', undefined, undefined]);
    // Once a write holds `b`, the pieces before it are given up; what follows it is still known.
    forgetGrowthBefore(b);
    expect([appendedSince(start, c), appendedSince(b, kept)]).toEqual([undefined, 'c']);
  });
});

describe('events', () => {
  test.each([
    [
      { type: 'node_started', runId: 'r', node: 'router', executionIdentity: { planVersion: 2, nodeId: 'n', attempt: 1, eventSequence: 4 } },
      'r:2:n:1:4:node_started',
    ],
    [{ type: 'fact_collected', factId: 'f1' }, 'pending-run:fact:f1'],
    [{ type: 'response_delta', runId: 'r', messageId: 'm', delta: 'ab' }, 'r:response:m:delta:ab'],
    [{ type: 'response_complete', runId: 'r', messageId: 'm' }, 'r:response:m:complete'],
    [{ type: 'model_usage', runId: 'r', role: 'router', provider: 'p', model: 'x', durationMs: 5 }, 'r:model:router:p:x:5'],
    [{ type: 'node_failed', runId: 'r' }, 'r:node_failed:run'],
  ])('key of %o', (event, key) => expect(eventKey(event)).toBe(key));

  test('a stream fills the placeholder and a node becomes one trace entry', () => {
    let message: Record<string, unknown> = { id: 'p', content: '', responseStatus: 'generating', timestamp: new Date() };
    const events = [
      { type: 'progress', runId: 'r', stage: 's', message: 'thinking' },
      { type: 'node_started', runId: 'r', node: 'router', message: 'routing' },
      { type: 'node_progress', runId: 'r', node: 'router', message: 'still routing' },
      { type: 'node_completed', runId: 'r', node: 'router', durationMs: 12 },
      { type: 'response_start', runId: 'r', messageId: 'm' },
      { type: 'response_delta', runId: 'r', messageId: 'm', delta: 'Hel' },
      { type: 'response_delta', runId: 'r', messageId: 'm', delta: 'lo' },
      { type: 'response_complete', runId: 'r', messageId: 'm' },
      { type: 'run_completed', runId: 'r', status: 'ok' },
    ];
    let trace: ReturnType<typeof applyEventToTrace> = [];
    const nodes = new Map<string, string>();
    for (const event of events) {
      message = applyEventToAnswer(message as never, event, label);
      trace = applyEventToTrace(trace, event, nodes, label);
    }
    expect(message).toMatchObject({ content: 'Hello', responseStatus: 'completed', runId: 'r', responseStage: undefined });
    expect(trace.map((entry) => [entry.title, entry.status, entry.content])).toEqual([
      [label('nodeNames.router', { defaultValue: 'router' }), 'success', 'nodeCompleted · 12 ms'],
      ['graphCompleted', 'success', 'ok'],
    ]);
  });

  test('the trace names nodes in the interface language and shows a duration only when there is one', () => {
    const zh: Label = (key, values) => translate(`workbenchPage.${key}`, values, 'zh-CN');
    const en: Label = (key, values) => translate(`workbenchPage.${key}`, values, 'en-US');
    expect(nodeName('environment_execute', zh)).toBe('查询环境数据');
    expect(nodeName('environment_execute', en)).toBe('Read environment data');
    expect(nodeName('some_new_node', zh)).toBe('some_new_node');
    const shown = (event: Record<string, unknown>) =>
      applyEventToTrace([], { type: 'node_completed', runId: 'r', node: 'route', ...event }, new Map(), zh)[0].content;
    expect(shown({ durationMs: 1530 })).toBe('节点完成 · 1.5 s');
    expect(shown({ durationMs: 40 })).toBe('节点完成 · 40 ms');
    expect(shown({})).toBe('节点完成');
  });
});

const shownFinding = (finding: unknown, label: Label) =>
  applyEventToTrace([], { type: 'finding_produced', runId: 'r', finding } as never, new Map(), label)[0].content;

describe('answers', () => {
  const result = (extra: Partial<RouterAnswer>): RouterAnswer =>
    ({
      status: 'ok',
      message: 'done',
      intent: 'chat',
      moduleId: 'chat',
      confidence: 1,
      actions: [],
      approvals: [],
      trace: [],
      data: {},
      partial: false,
      runId: 'r1',
      ...extra,
    }) as RouterAnswer;

  test('only a cut-off text is unfinished; a finished answer with partial evidence is not labelled so', () => {
    const base = { id: 'p', timestamp: new Date(5) };
    const cut = answerFromResult(
      base,
      result({ partial: true, data: { partialKind: 'stream_idle_timeout', partialReason: 'idle', originalQuery: 'q' } }),
      label,
    );
    expect(cut).toMatchObject({
      id: 'p',
      responseStatus: 'partial',
      partialReason: 'idle',
      originalQuery: 'q',
      partialKind: 'stream_idle_timeout',
      runId: 'r1',
    });
    expect(cut.timestamp).toEqual(new Date(5));
    // The stream's own partial event marked the placeholder: the kind survives a result without one.
    const marked = answerFromResult({ ...base, partialKind: 'model_total_timeout' }, result({ partial: true, data: { partialKind: 'other' } }), label);
    expect(marked).toMatchObject({ responseStatus: 'partial', partialReason: 'responseIncomplete', partialKind: 'model_total_timeout' });
    const diagnosis = answerFromResult(base, result({ partial: true, data: { workbenchPath: 'diagnosis', partialKind: 'other' } }), label);
    expect(diagnosis).toMatchObject({ responseStatus: 'completed', responseStage: undefined, partialReason: undefined });
  });

  test('the trace names facts and findings whichever shape the event carries', () => {
    const zh: Label = (key, values) => translate(`workbenchPage.${key}`, values, 'zh-CN');
    const nodes = new Map<string, string>();
    const finding = {
      id: 'f2',
      type: 'interface_health_anomaly',
      severity: 'critical',
      factIds: ['x'],
      details: {
        interfaceName: 'GigabitEthernet0/0/2',
        physicalState: 'down',
        protocolState: 'down',
        inputErrors: 120,
        outputErrors: 35,
        errorCount: 155,
        signals: ['physical_down', 'protocol_down', 'errors_present'],
      },
    };
    let trace = applyEventToTrace([], { type: 'finding_produced', runId: 'r', node: 'n', finding }, nodes, zh);
    trace = applyEventToTrace(
      trace,
      { type: 'fact_collected', runId: 'r', node: 'n', fact: { id: 'x', statement: 'd1 GE0/0/2 物理状态 down', sourceRef: 'ssh:d1:a' } },
      nodes,
      zh,
    );
    trace = applyEventToTrace(trace, { type: 'finding_produced', runId: 'r', findingId: 'f3', severity: 'warning', summary: 'MTU 不一致' }, nodes, zh);
    expect(trace.map((entry) => entry.content)).toEqual([
      '[critical] GigabitEthernet0/0/2 物理状态 down、协议状态 down，输入错误 120、输出错误 35',
      'd1 GE0/0/2 物理状态 down\n来源: ssh:d1:a',
      '[warning] MTU 不一致',
    ]);
  });

  test('what a diagnosis run shows reads as the run wrote it in Chinese and with no Chinese in English', async () => {
    const { actionWording } = await import('../diagnosis/candidates');
    const { gate, createAction } = await import('../gate');
    const { analyzeInterfaceHealth } = await import('../analyzers/interface');
    const { findingProducedEvent } = await import('../analyzers/describe');
    const zh: Label = (key, values) => translate(`workbenchPage.${key}`, values, 'zh-CN');
    const en: Label = (key, values) => translate(`workbenchPage.${key}`, values, 'en-US');
    const read = createAction({
      actionType: 'ssh.read',
      title: '采集关键设备实时接口状态',
      purpose: '验证配置快照无法确认的实时接口状态',
      expectedResult: '返回带采集时间的接口状态',
      targetRefs: ['d1'],
      input: { deviceId: 'd1', command: 'display interface brief' },
    });
    const decision = gate(read, { runId: 'r', mode: 'diagnosis' });
    if (decision.decision !== 'approval_required') throw new Error('a live read waits for approval');
    const analysed = analyzeInterfaceHealth('r', {
      deviceId: 'd1',
      interfaceName: 'GigabitEthernet0/0/2',
      physicalState: 'admin_down',
      protocolState: 'down',
      inputErrors: 3,
      outputErrors: 0,
      sourceType: 'ssh',
      sourceRef: 'ssh:d1:a',
      observedAt: new Date(0).toISOString(),
      freshness: 'live',
    } as never);
    const planned = { kind: 'ssh.read', subtasks: [{ input: read.input }] } as never;
    const playbook = { kind: 'ssh.read', subtasks: [{ input: { playbookStepId: 'if-1', analyzerCapabilities: ['interface'] } }] } as never;
    // [event or step, the run's own Chinese text]
    const events: Array<[Record<string, unknown>, string]> = [
      [{ type: 'node_started', node: 'investigation_planner', message: '正在选择当前信息价值最高的逻辑动作…' }, '正在选择当前信息价值最高的逻辑动作…'],
      [{ type: 'node_started', node: 'route', messageKey: 'route_resumed', message: '正在恢复已确认的运行路径…' }, '正在恢复已确认的运行路径…'],
      [
        { type: 'approval_required', approvalId: 'a1', message: decision.reason, messageKey: decision.reasonKey, messageValues: decision.reasonValues },
        '当前用户策略要求审批只读 SSH',
      ],
      [{ type: 'fact_collected', fact: analysed.facts[0] }, `${analysed.facts[0].statement}\n来源: ssh:d1:a`],
      [findingProducedEvent('n', analysed.findings[0]), `[critical] ${findingProducedEvent('n', analysed.findings[0]).summary}`],
    ];
    for (const [event, own] of events) {
      const shown = (label: Label) => applyEventToTrace([], { runId: 'r', ...event } as never, new Map(), label).at(-1)!.content;
      expect(shown(zh), String(event.type)).toBe(own);
      expect(shown(en), String(event.type)).not.toMatch(/[\u3400-\u9fff]/);
    }
    for (const action of [planned, playbook]) {
      const { title, content } = actionWording(action);
      for (const wording of [title, content]) expect(en(`run.${wording!.key}`, wording!.values)).not.toMatch(/[\u3400-\u9fff]/);
    }
    expect(zh(`run.${actionWording(planned).title!.key}`)).toBe(read.title);
    expect(zh(`run.${actionWording(planned).content!.key}`)).toBe(read.purpose);
    // The answer to an English question names the gate's reason in English; one the table does not know stays.
    const { gateReasonIn } = await import('../analyzers/wording');
    expect(gateReasonIn('en', decision.reason)).toBe('The current policy requires approval of read-only SSH');
    expect(gateReasonIn('en', 'R4 动作必须审批')).toBe('An R4 action must be approved');
    expect(gateReasonIn('en', '另一个理由')).toBe('另一个理由');
    expect(shownFinding(analysed.findings[0], en)).toBe(
      '[critical] GigabitEthernet0/0/2 physical state administratively down (shutdown), protocol state down; 3 input errors',
    );
  });

  test('a script action gives the script and its targets; truncated config text offers the config page', () => {
    const answer = answerFromResult(
      { id: 'p', timestamp: new Date() },
      result({
        message: '配置内容过长已截断',
        actions: [{ type: 'execute_script', script: 'display version', deviceIds: ['d1', 7] }],
        data: { deviceId: 'd1', configVersionId: 'v1' },
      }),
      label,
    );
    expect(answer).toMatchObject({ hasScript: true, script: 'display version', targetDevices: ['d1'] });
    expect((answer.actions as unknown[]).at(-1)).toEqual({ type: 'open_config_management', deviceId: 'd1', configVersionId: 'v1' });
  });

  test('a diagnosis is normalised from strings and loose objects', () => {
    expect(
      normaliseDiagnosis({
        rootCauses: ['loop', { confidence: 'x' }],
        evidence: ['log'],
        findings: [{ severity: 'critical' }],
        suggestedActions: [{ kind: 'change' }, {}],
        analysisMode: 'x',
      }),
    ).toEqual({
      rootCauses: [
        { title: 'loop', confidence: 0, rationale: '' },
        { title: '未命名根因', confidence: 0, rationale: '' },
      ],
      evidence: [{ content: 'log', type: 'text', source: 'unknown' }],
      findings: [{ id: 'finding-0', title: '未命名异常', severity: 'low' }],
      suggestedActions: [
        { id: 'legacy-action-0', title: '未命名动作', kind: 'change' },
        { id: 'legacy-action-1', title: '未命名动作', kind: 'investigate' },
      ],
      analysisMode: 'deterministic',
    });
    expect(normaliseDiagnosis(null)).toBeUndefined();
  });

  test('titles', () => {
    expect(cleanTitle('「"核心交换机\'端口排查」』', 'New')).toBe('核心交换机端口排查');
    expect(cleanTitle(' "" ', 'New')).toBe('New');
    expect(cleanTitle('x'.repeat(30), 'New')).toHaveLength(20);
    expect(questionTitle('一二三四五六七八九十一二三四五六')).toBe('一二三四五六七八九十一二三四五...');
    // The model's own answer goes along; what a path read from the environment never does.
    expect(titlePrompt('MPLS 是什么', { message: 'MPLS 是标签交换', data: { workbenchPath: 'general' } })).toContain('回答：MPLS 是标签交换');
    for (const path of ['environment', 'diagnosis', undefined]) {
      const prompt = titlePrompt('列出设备', { message: '设备资产列表\n{"name": "core-sw-01", "ip": "10.0.0.1"}', data: { workbenchPath: path } });
      expect(prompt).not.toContain('core-sw-01');
      expect(prompt).toContain('问题：列出设备');
    }
  });

  test.each([
    [
      'en-US',
      ['## Assistant Answer', '## Diagnosis Summary', '## Possible Root Causes', '## Suggested Checks', '## References'],
      ['2. Untitled root cause (10%)', '2. Untitled action'],
    ],
    ['zh-CN', ['## 助手回复', '## 诊断摘要', '## 可能根因', '## 建议检查', '## 参考资料'], ['2. 未命名根因 (10%)', '2. 未命名动作']],
  ] as const)('the export note of a diagnosis is headed and its untitled items named in %s', async (language, headings, untitled) => {
    await applyLanguage(language);
    const note = exportNote(
      {
        id: 'd',
        timestamp: new Date(),
        content: 'Port flapping on GE0/0/1',
        // Untitled items as a stored report keeps them, whichever language it was written in.
        diagnosis: normaliseDiagnosis({
          summary: 'Bad optic',
          rootCauses: [{ title: 'Optic', confidence: 0.8 }, { confidence: 0.1 }],
          suggestedActions: ['Swap the optic', {}],
        }),
        knowledgeRefs: [{ documentName: 'Guide', similarity: 0.5 }],
      },
      'Export',
    );
    expect(note.body.split('\n').filter((line) => line.startsWith('## '))).toEqual(headings);
    for (const line of untitled) expect(note.body.split('\n')).toContain(line);
    if (language === 'en-US') expect(note.body).not.toMatch(/\p{Script=Han}/u);
    await applyLanguage('zh-CN');
  });

  test('the export note of an answer without a diagnosis', () => {
    const note = exportNote(
      {
        id: 'a',
        timestamp: new Date(),
        content: '\n  ' + 'T'.repeat(60) + '\nbody',
        knowledgeRefs: [{ documentName: 'Guide', sourceLabel: 'p1', similarity: 0.8765, content: 'x' }],
      },
      'Kalvenor Export',
    );
    expect(note.exportType).toBe('qa-note');
    expect(note.title).toBe('T'.repeat(48));
    expect(note.body).toContain('- Guide / p1 (87.7%)\n   x');
  });
});

describe('markdown', () => {
  const flat = (runs: Inline[]): Inline[] => runs.flatMap((run) => ('children' in run ? [run, ...flat(run.children)] : [run]));
  const inlines = (blocks: Block[]) =>
    flat(blocks.flatMap((block) => (block.kind === 'list' ? block.items.flat() : 'children' in block ? block.children : [])));

  test('raw HTML stays text and unsafe links lose their target', () => {
    const blocks = parseMarkdown(
      '<img src=x onerror="alert(1)">\n\n[click](javascript:alert(1)) [ok](https://example.com/a) [page](/batch-deployment) [far](//evil.example) ![i](http://x/y.png)',
    );
    const runs = inlines(blocks);
    expect(runs[0]).toEqual({ kind: 'text', text: '<img src=x onerror="alert(1)">' });
    expect(runs.filter((run) => run.kind === 'link').map((run) => (run as { href: string | null }).href)).toEqual([
      null,
      'https://example.com/a',
      '/batch-deployment',
      null,
      'http://x/y.png',
    ]);
  });

  test.each([
    ['javascript:alert(1)', null],
    ['JAVASCRIPT:alert(1)', null],
    ['data:text/html,x', null],
    ['vbscript:x', null],
    [' https://a.example ', 'https://a.example/'],
    ['/ipam-management?x=1', '/ipam-management?x=1'],
    ['/\\evil', null],
    ['http://', null],
  ])('safeHref(%s)', (href, expected) => expect(safeHref(href)).toBe(expected));

  test('blocks', () => {
    const blocks = parseMarkdown('# T\n\n- a\n- **b**\n\n```\n<b>x</b>\n```\n1. one\n2. two');
    expect(blocks.map((block) => block.kind)).toEqual(['heading', 'list', 'code', 'list']);
    expect(blocks[2]).toEqual({ kind: 'code', language: '', text: '<b>x</b>' });
  });

  test('a table after a title line, its bars escaped in cells, and text after it', () => {
    const table = deviceTable(
      [
        { name: 'KLV-SW1', ip: '10.0.0.1', vendor: '华为', model: 'S5735', deviceType: '核心交换机', status: 'online', alertCount: 0, assetKind: 'network' },
        { name: 'a|b <img onerror=x>', ip: '10.0.0.2', vendor: '', model: '', deviceType: '', status: '', alertCount: 2, assetKind: 'network' },
      ],
      'Which devices are in my inventory?',
    );
    const blocks = parseMarkdown(`设备资产列表\n${table}\n来源：asset-store:devices`);
    expect(blocks.map((block) => block.kind)).toEqual(['paragraph', 'table', 'paragraph']);
    const shown = blocks[1] as Extract<Block, { kind: 'table' }>;
    const texts = (cells: Inline[][]) => cells.map((runs) => runs.map((run) => ('text' in run ? run.text : '')).join(''));
    expect(texts(shown.header)).toEqual(['Name', 'IP', 'Vendor', 'Model', 'Type', 'Status', 'Alerts']);
    expect(texts(shown.rows[1])).toEqual(['a|b <img onerror=x>', '10.0.0.2', '-', '-', '-', '-', '2']);
    expect(deviceTable({ not: 'a list' }, '设备清单')).toBeUndefined();
    // A device imported without a model is named in the question's language.
    const placeholder = [{ name: 'nb', ip: '10.0.0.3', vendor: '华为', model: '未知型号', deviceType: '', status: '', alertCount: 0, assetKind: 'network' }];
    expect(deviceTable(placeholder, 'Which devices are in my inventory?')).toContain('| nb | 10.0.0.3 | 华为 | Unknown model |');
    expect(deviceTable(placeholder, '设备清单')).toContain('| nb | 10.0.0.3 | 华为 | 未知型号 |');
  });

  test('an answer past the shown length says it was cut', () => {
    const blocks = parseMarkdown('x'.repeat(MAX_SHOWN_CHARS + 5));
    expect(blocks.at(-1)).toEqual({ kind: 'cut', shown: MAX_SHOWN_CHARS, total: MAX_SHOWN_CHARS + 5 });
    expect(parseMarkdown('short').at(-1)?.kind).toBe('paragraph');
  });
});

describe('question back', () => {
  const devices = [{ id: 'd1', name: 'KLV-SW12', ip: '10.0.0.12' }];
  const asked = { id: 'a', role: 'assistant', timestamp: new Date(), pendingRequest: { originalQuery: '查看设备状态', candidates: devices } };
  const waiting = { id: 'w', role: 'assistant', timestamp: new Date(), runId: 'run-7', workbenchState: { status: 'waiting_user' } };
  test.each([
    ['a candidate name, any case', asked, 'klv-sw12', { kind: 'pending', query: '查看设备状态\n用户补充目标设备：klv-sw12' }],
    ['an address', asked, '10.1.2.3', { kind: 'pending' }],
    ['a MAC address', asked, '00:1a:2b:3c:4d:5e', { kind: 'pending' }],
    ['a waiting run resumes', waiting, '选择 KLV-SW12', { kind: 'resume', runId: 'run-7', answer: '选择 KLV-SW12' }],
    ['an unrelated question', asked, '今天天气如何', null],
    ['no question was asked', { id: 'x', role: 'assistant', timestamp: new Date() }, '选择 KLV-SW12', null],
    ['too long', asked, `选择 ${'x'.repeat(170)}`, null],
  ])('%s', (_name, last, input, expected) => {
    const back = questionBack(last, input, devices);
    if (expected === null) expect(back).toBeNull();
    else expect(back).toMatchObject(expected);
  });
});

describe("a turn's last write", () => {
  test("a turn's end rewrites its long answer's session once, its title included when one follows", async () => {
    // The page's order at a turn's end: the answer's last state, the session settled (its run gone), then, on a
    // first turn, the title the model writes afterwards. Each write that carries fields rewrites the stored session.
    const cases: Array<{ name: string; titleAfterMs: number | null; rewrites: number }> = [
      { name: 'a first turn, its title soon', titleAfterMs: 400, rewrites: 1 },
      { name: 'a later turn, no title', titleAfterMs: null, rewrites: 1 },
      // The wait is bounded: a title past it is written on its own.
      { name: 'a title past the wait', titleAfterMs: SETTLE_WAIT_MS + 5000, rewrites: 2 },
    ];
    vi.useFakeTimers();
    try {
      for (const { name, titleAfterMs, rewrites } of cases) {
        const { rows, mirror } = threadStore();
        const calls: string[] = [];
        const counted: Mirror = {
          list: mirror.list,
          upsert: (...args) => (calls.push('upsert'), mirror.upsert(...args)),
          append: (...args) => (calls.push(args[4]?.sessionJson || args[4]?.messageJson ? 'rewrite' : 'append'), mirror.append(...args)),
        };
        const writer = sessionWriter(counted, () => undefined);
        const base = { ...createSession('a'), activeRunId: 'r1', processingStatus: 'running' };
        const withAnswer = (content: string, extra: Record<string, unknown> = {}) => ({
          ...base,
          ...extra,
          updatedAt: new Date(),
          messages: [{ id: 'm', role: 'assistant', content, responseStatus: 'streaming', timestamp: new Date(0) }],
        });
        writer.beginStream(base.id);
        await writer.save([withAnswer('')]);
        let text = '';
        for (let piece = 0; piece < 8; piece += 1) {
          text += `line ${piece} of a long answer\n`.repeat(4000);
          await writer.save([withAnswer(text)]);
          await vi.advanceTimersByTimeAsync(600);
        }
        calls.length = 0;
        const answered = withAnswer(text);
        answered.messages[0].responseStatus = 'completed';
        await writer.save([answered]);
        const settledSession = { ...answered, activeRunId: undefined, processingStatus: 'completed', updatedAt: new Date() };
        const titled = { ...settledSession, title: 'GE0/0/2 flaps', updatedAt: new Date() };
        let follows: Promise<unknown> | undefined;
        if (titleAfterMs !== null) {
          follows = new Promise((resolve) => setTimeout(resolve, titleAfterMs)).then(() => writer.save([titled]));
          writer.settle();
        }
        await writer.save([settledSession]);
        const ended = writer.endStream(follows);
        await vi.advanceTimersByTimeAsync((titleAfterMs ?? 0) + 2000);
        await ended;
        await follows;
        const last = titleAfterMs === null ? settledSession : titled;
        expect(rows.get(base.id)!.snapshotJson, name).toBe(JSON.stringify(last));
        expect(
          calls.filter((call) => call !== 'append'),
          name,
        ).toEqual(Array(rewrites).fill('rewrite'));
      }
    } finally {
      vi.useRealTimers();
    }
  });
});

describe('a window closed while the turn waits for its title', () => {
  test('the stored answer is whole, and the page going away stores the turn as it ended', async () => {
    // The page's order on a first turn: a short answer within a second, the turn settled, the title 10 s later;
    // the store is read 5 s into that wait, with the page left open or gone (its pagehide).
    const whole = 'GE0/0/2 is down because the peer port is shut. Run undo shutdown on it.';
    const cases = [
      { name: 'left open', pagehide: false, content: whole, responseStatus: 'streaming', processingStatus: 'running' },
      { name: 'pagehide', pagehide: true, content: whole, responseStatus: 'completed', processingStatus: 'completed' },
    ];
    vi.useFakeTimers();
    try {
      for (const { name, pagehide, ...stored } of cases) {
        const { rows, mirror } = threadStore();
        const writer = sessionWriter(mirror, () => undefined);
        const base = { ...createSession('a'), activeRunId: 'r1', processingStatus: 'running' };
        const withAnswer = (content: string, extra: Record<string, unknown> = {}, responseStatus = 'streaming') => ({
          ...base,
          ...extra,
          updatedAt: new Date(),
          messages: [{ id: 'm', role: 'assistant', content, responseStatus, timestamp: new Date(0) }],
        });
        writer.beginStream(base.id);
        await writer.save([withAnswer('')]);
        await vi.advanceTimersByTimeAsync(100);
        await writer.save([withAnswer(whole.slice(0, 47))]);
        await vi.advanceTimersByTimeAsync(200);
        await writer.save([withAnswer(whole)]);
        const title = new Promise((resolve) => setTimeout(resolve, 10000));
        writer.settle();
        await writer.save([withAnswer(whole, { activeRunId: undefined, processingStatus: 'completed' }, 'completed')]);
        const ended = writer.endStream(title);
        await vi.advanceTimersByTimeAsync(5000);
        if (pagehide) await writer.flush();
        const row = JSON.parse(rows.get(base.id)!.snapshotJson);
        expect({ content: row.messages[0].content, responseStatus: row.messages[0].responseStatus, processingStatus: row.processingStatus }, name).toEqual(
          stored,
        );
        await vi.advanceTimersByTimeAsync(SETTLE_WAIT_MS + 2000);
        await ended;
      }
    } finally {
      vi.useRealTimers();
    }
  });
});

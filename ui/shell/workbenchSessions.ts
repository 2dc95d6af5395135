// The workbench chat sessions as other pages see them: the session list in local storage, the per-session
// preferences and the mirror of each session in the core's thread table.
import { parseBoundedJson } from './boundedJson';
import { invoke } from './native';

export interface WorkbenchMessage {
  timestamp: Date;
  [key: string]: unknown;
}

export interface WorkbenchSession {
  id: string;
  selectedModelProvider?: string;
  selectedKnowledgeScopes: string[];
  knowledgeSearchEnabled: boolean;
  workbenchMode: string;
  environmentScope: { kind: string; refs: unknown[] };
  createdAt: Date;
  updatedAt: Date;
  messages: WorkbenchMessage[];
  [key: string]: unknown;
}

export const SESSIONS_KEY = 'operations_workbench_sessions';
export const PREFERENCES_KEY = 'operations_workbench_preferences';

const textList = (value: unknown): string[] | null => (Array.isArray(value) ? value.filter((item): item is string => typeof item === 'string') : null);

/** One stored session with its defaults filled and its times as dates. */
export function reviveSession(raw: Record<string, unknown>): WorkbenchSession {
  const scopes = textList(raw.selectedKnowledgeScopes) ?? textList(raw.selectedKnowledgeFolders) ?? [];
  const scope = raw.environmentScope as { kind?: unknown; refs?: unknown } | undefined;
  const messages = Array.isArray(raw.messages) ? raw.messages : [];
  return {
    ...raw,
    id: String(raw.id ?? ''),
    selectedKnowledgeScopes: scopes,
    knowledgeSearchEnabled: typeof raw.knowledgeSearchEnabled === 'boolean' ? raw.knowledgeSearchEnabled : scopes.length > 0,
    workbenchMode: typeof raw.workbenchMode === 'string' ? raw.workbenchMode : 'auto',
    environmentScope:
      scope && typeof scope.kind === 'string' ? { kind: scope.kind, refs: Array.isArray(scope.refs) ? scope.refs : [] } : { kind: 'auto', refs: [] },
    createdAt: new Date(raw.createdAt as string),
    updatedAt: new Date(raw.updatedAt as string),
    messages: messages.map((message: Record<string, unknown>) => ({ ...message, timestamp: new Date(message.timestamp as string) })),
  };
}

export function loadWorkbenchSessions(): WorkbenchSession[] {
  try {
    const stored = localStorage.getItem(SESSIONS_KEY);
    if (stored === null) return [];
    const list = parseBoundedJson(stored);
    if (!Array.isArray(list)) throw new Error('not a list');
    return list.map((raw) => reviveSession(raw as Record<string, unknown>));
  } catch (error) {
    console.error('加载会话失败:', error);
    return [];
  }
}

/**
 * Replaces the stored preferences with those of `sessions`, in their order; a storage failure is thrown. The page
 * saves them on every change of its sessions, every frame while an answer streams: preferences already stored are
 * not written again.
 */
export function saveSessionPreferences(sessions: WorkbenchSession[]): void {
  const preferences = sessions.map((session) => ({
    id: session.id,
    selectedModelProvider: session.selectedModelProvider,
    selectedKnowledgeScopes: session.selectedKnowledgeScopes,
    knowledgeSearchEnabled: session.knowledgeSearchEnabled,
  }));
  const text = JSON.stringify(preferences);
  if (localStorage.getItem(PREFERENCES_KEY) !== text) localStorage.setItem(PREFERENCES_KEY, text);
}

export function threadMirror(call: (command: string, args: Record<string, unknown>) => Promise<unknown> = invoke) {
  return {
    /** Stores `session`; a caller that already holds its JSON text (`snapshotJson`) hands it over, so it is made once. */
    async upsert(session: WorkbenchSession, sourceVersion = 'sqlite-primary', snapshotJson?: string): Promise<void> {
      // Dates become ISO 8601 text through their own toJSON.
      await call('workbench_upsert_thread', { payload: { threadId: session.id, snapshotJson: snapshotJson ?? JSON.stringify(session), sourceVersion } });
    },
    /**
     * Puts `text` after the content of message `messageId` of the stored thread, when that content is `offset`
     * bytes long in UTF-8 (what was stored last); resolves false, having written nothing, when it is not.
     * `fields` replace, besides, the message's other fields (`messageJson`, the message with its content left
     * empty) and the session's own (`sessionJson`, the session with no messages), and put a new turn's messages
     * (`addedMessagesJson`, at most two, each with an id of its own) after the stored ones when the stored session
     * holds `messageCount` messages and none of their ids.
     */
    async append(
      threadId: string,
      messageId: string,
      offset: number,
      text: string,
      fields: { messageJson?: string; sessionJson?: string; addedMessagesJson?: string[]; messageCount?: number } = {},
    ): Promise<boolean> {
      return (await call('workbench_append_thread_text', { payload: { threadId, messageId, offset, text, ...fields } })) === true;
    },
    async list(): Promise<WorkbenchSession[]> {
      const snapshots = (await call('workbench_list_threads', {})) as string[];
      return snapshots.map((text) => reviveSession(parseBoundedJson(text) as Record<string, unknown>));
    },
  };
}

// The workbench page's shared state: sessions and the shown one, the trace, the page's locks and refs, and the
// updates every concern of the page makes through them.
import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { useNavigate } from 'react-router';
import { deviceStore } from '../../devices';
import { threadMirror, type WorkbenchMessage, type WorkbenchSession } from '../../shell/workbenchSessions';
import type { WorkbenchApprovalCard } from '../approvals';
import type { WorkbenchEvent, WorkbenchTurnContext } from '../graph/types';
import type { ChatProviderConfig } from '../models/registry';
import { getActiveModelConfig } from '../models/store';
import { answerStream } from './answerStream';
import { pageToken, type RunMode } from './runs';
import { chooseSessions, loadSessions, readActiveId, readDraft, sessionWriter, writeActiveId, writeDraft } from './sessions';
import { noteGrowth } from './answerGrowth';
import { type PageMessage, applyEventToAnswer, applyEventToTrace, knowledgePolicyOf, mergeTrace, type TraceEntry } from './turn';
import { largeCommand } from '../persistence/serialise';

const MODEL_SETTINGS_ROUTE = '/model-settings';
export const DEFAULT_TITLES = new Set(['新对话', 'New Conversation']);

/** A session still under the default title it was made with, in either language. */
export const hasDefaultTitle = (title: unknown) => DEFAULT_TITLES.has(String(title ?? ''));

export type Card = WorkbenchApprovalCard & Record<string, unknown>;

export async function activeModel(): Promise<ChatProviderConfig | null> {
  try {
    return await getActiveModelConfig();
  } catch (error) {
    console.error('Loading the model settings failed:', error);
    return null;
  }
}

async function loadDeviceList(): Promise<Array<Record<string, unknown>>> {
  try {
    return (await deviceStore.loadDevices()) as unknown as Array<Record<string, unknown>>;
  } catch (error) {
    console.error('Loading the device list failed:', error);
    return [];
  }
}

/** The change of one message of a session; a missing message is appended when asked, else nothing changes. */
function messageChange(messageId: string, change: (message: PageMessage) => WorkbenchMessage, appendWhenMissing = false) {
  return (session: WorkbenchSession): WorkbenchSession => {
    const found = session.messages.some((message) => message.id === messageId);
    if (!found) {
      if (!appendWhenMissing) return session;
      return { ...session, messages: [...session.messages, change({ id: messageId, role: 'assistant', content: '', timestamp: new Date() })] };
    }
    return { ...session, messages: session.messages.map((message) => (message.id === messageId ? change(message as PageMessage) : message)) };
  };
}

export function useWorkbenchCore() {
  const { t: translateText, i18n } = useTranslation();
  const t = useCallback((key: string, values?: Record<string, unknown>) => translateText(`workbenchPage.${key}`, values ?? {}) as string, [translateText]);
  const navigate = useNavigate();
  // A session holds the whole answer: its writes go out through the worker.
  const mirror = useMemo(() => threadMirror(largeCommand), []);
  const writer = useMemo(() => sessionWriter(mirror), [mirror]);

  const [sessions, setSessions] = useState<WorkbenchSession[]>([]);
  const [shownId, setShownId] = useState<string | null>(null);
  const [resumeId, setResumeId] = useState<string | null>(null);
  const [input, setInput] = useState('');
  const [busy, setBusy] = useState(false);
  // The stop button is offered once there is something to stop, not while the model configuration is read.
  const [stoppable, setStoppable] = useState(false);
  const [trace, setTrace] = useState<TraceEntry[]>([]);
  const [deciding, setDeciding] = useState<Set<string>>(new Set());
  const [loaded, setLoaded] = useState(false);
  // The device list comes a little after the sessions; turns asked before it name no known device.
  const [devicesLoaded, setDevicesLoaded] = useState(false);
  // Whether a chat model is configured (null until known): the empty conversation offers the model settings.
  const [hasModel, setHasModel] = useState<boolean | null>(null);

  const sessionsRef = useRef(sessions);
  sessionsRef.current = sessions;
  const shownRef = useRef(shownId);
  shownRef.current = shownId;
  const busyRef = useRef(false);
  const abortRef = useRef<AbortController | null>(null);
  const runIdRef = useRef<string | null>(null);
  const nodesRef = useRef(new Map<string, string>());
  const decidingRef = useRef(new Set<string>());
  const devicesRef = useRef<Array<Record<string, unknown>>>([]);
  const loadedTraceRef = useRef<TraceEntry[] | null>(null);
  // Runs of shown sessions: settled from the store ("hydrate") or still running elsewhere ("takeover").
  const tokenRef = useRef(pageToken());
  const modesRef = useRef(new Map<string, RunMode>());
  const takenOverRef = useRef(new Set<string>());
  const restoreRef = useRef<(session: WorkbenchSession) => void>(() => undefined);

  const shown = sessions.find((session) => session.id === shownId) ?? null;

  // Every change to a session goes through the answer stream, so streamed text waiting for a frame lands first.
  const stream = useMemo(
    () =>
      answerStream<WorkbenchSession, WorkbenchEvent>((id, change) =>
        setSessions((list) => {
          const next = list.map((session) => (session.id === id ? { ...change(session), updatedAt: new Date() } : session));
          sessionsRef.current = next;
          return next;
        }),
      ),
    [],
  );
  const update = useCallback((id: string, change: (session: WorkbenchSession) => WorkbenchSession) => stream.update(id, change), [stream]);

  const updateMessage = useCallback(
    (sessionId: string, messageId: string, change: (message: PageMessage) => WorkbenchMessage, appendWhenMissing = false) =>
      update(sessionId, messageChange(messageId, change, appendWhenMissing)),
    [update],
  );

  const openModelSettings = useCallback(() => navigate(MODEL_SETTINGS_ROUTE), [navigate]);

  const addTrace = useCallback((entry: Partial<TraceEntry> & { id: string }) => setTrace((list) => mergeTrace(list, entry)), []);

  const show = useCallback((session: WorkbenchSession) => {
    setShownId(session.id);
    writeActiveId(session.id);
    setInput(readDraft(session.id));
    const stored = Array.isArray(session.traceHistory) ? (session.traceHistory as TraceEntry[]) : [];
    const shownTrace = stored.map((entry) => ({ ...entry, timestamp: new Date(entry.timestamp) }));
    loadedTraceRef.current = shownTrace;
    setTrace(shownTrace);
    nodesRef.current = new Map();
    restoreRef.current(session);
  }, []);

  // Page load: the thread store (with the one-time import), the choice of the shown session, the device list.
  useEffect(() => {
    let live = true;
    void (async () => {
      const list = await loadSessions(mirror);
      if (!live) return;
      writer.known(list);
      const chosen = chooseSessions(list, readActiveId(), translateText('workbenchPage.defaultTitle'));
      setSessions(chosen.sessions);
      sessionsRef.current = chosen.sessions;
      setResumeId(chosen.resume?.id ?? null);
      show(chosen.shown);
      setLoaded(true);
      void activeModel().then((config) => live && setHasModel(!!config));
      setTimeout(
        () =>
          void loadDeviceList().then((devices) => {
            devicesRef.current = devices;
            if (live) setDevicesLoaded(true);
          }),
        500,
      );
    })();
    return () => {
      live = false;
    };
    // Once per mount; the page stays mounted while the app runs.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  // Persisting: changed sessions only; the streaming one at its turn's end.
  useEffect(() => {
    if (loaded) void writer.save(sessions);
  }, [sessions, loaded, writer]);

  // The shown trace is kept with its session.
  useEffect(() => {
    const id = shownRef.current;
    if (!id || trace.length === 0 || trace === loadedTraceRef.current) return;
    const session = sessionsRef.current.find((item) => item.id === id);
    if (session && session.traceHistory !== trace) update(id, (current) => ({ ...current, traceHistory: trace }));
  }, [trace, update]);

  const changeInput = useCallback((text: string) => {
    setInput(text);
    if (shownRef.current) writeDraft(shownRef.current, text);
  }, []);

  const lock = useCallback((on: boolean) => {
    busyRef.current = on;
    setBusy(on);
    if (!on) setStoppable(false);
  }, []);

  const turnContext = useCallback((session: WorkbenchSession, extra: Partial<WorkbenchTurnContext> = {}): WorkbenchTurnContext => {
    const history = session.messages
      .filter((message) => typeof message.content === 'string' && message.content.trim() && message.responseStatus !== 'generating')
      .map((message) => ({ role: message.role as 'user' | 'assistant', content: message.content as string }));
    return {
      sessionId: session.id,
      conversationHistory: history,
      selectedKnowledgeScopes: session.knowledgeSearchEnabled ? session.selectedKnowledgeScopes : [],
      availableDevices: devicesRef.current,
      workbenchMode: session.workbenchMode as WorkbenchTurnContext['workbenchMode'],
      knowledgePolicy: knowledgePolicyOf(session.workbenchMode, session.knowledgeSearchEnabled) as WorkbenchTurnContext['knowledgePolicy'],
      environmentScope: { kind: session.environmentScope.kind, refs: session.environmentScope.refs.map(String) },
      ...({ knowledgeConfigured: session.knowledgeSearchEnabled, useBackendMcp: true } as object),
      ...extra,
    };
  }, []);

  const eventHandler = useCallback(
    (sessionId: string, messageId: string, keepRunId = false) => {
      const fold = (event: WorkbenchEvent) =>
        messageChange(messageId, (message) => {
          const next = applyEventToAnswer({ ...message, keepRunId }, event, t);
          delete next.keepRunId;
          noteGrowth(message, next, event.type === 'response_delta' ? String(event.delta ?? '') : '');
          return next;
        });
      return (event: WorkbenchEvent) => {
        if (event.runId && !keepRunId) runIdRef.current = event.runId;
        stream.event(sessionId, messageId, event, fold);
        // The trace shows no answer text.
        if (shownRef.current === sessionId && !event.type.startsWith('response_'))
          setTrace((list) => applyEventToTrace(list, event, nodesRef.current, t, devicesRef.current));
      };
    },
    [stream, t],
  );

  const finishSession = useCallback(
    (sessionId: string, status: string) =>
      update(sessionId, (session) => ({
        ...session,
        processingStatus: status,
        activeRunId: undefined,
        pendingAssistantMessageId: undefined,
        lastRunUpdatedAt: new Date().toISOString(),
      })),
    [update],
  );

  return {
    translateText,
    i18n,
    t,
    navigate,
    mirror,
    writer,
    sessions,
    setSessions,
    shownId,
    setShownId,
    resumeId,
    setResumeId,
    input,
    setInput,
    busy,
    setBusy,
    stoppable,
    setStoppable,
    trace,
    setTrace,
    deciding,
    setDeciding,
    loaded,
    setLoaded,
    devicesLoaded,
    setDevicesLoaded,
    hasModel,
    setHasModel,
    sessionsRef,
    shownRef,
    busyRef,
    abortRef,
    runIdRef,
    nodesRef,
    decidingRef,
    devicesRef,
    loadedTraceRef,
    tokenRef,
    modesRef,
    takenOverRef,
    restoreRef,
    shown,
    update,
    updateMessage,
    openModelSettings,
    addTrace,
    show,
    changeInput,
    lock,
    turnContext,
    eventHandler,
    finishSession,
  };
}

export type WorkbenchCore = ReturnType<typeof useWorkbenchCore>;

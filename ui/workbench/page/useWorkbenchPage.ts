// The workbench page's state and work: sessions, one turn at a time through the router, stop and continue and
// card decisions (the actions under an answer are in useAnswerActions). The screen in ui/pages/workbench only
// shows what this holds.
import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { useNavigate } from 'react-router';
import { deviceStore } from '../../devices';
import { confirmDialog, showNotice } from '../../shell/dialog';
import { errorText, invoke } from '../../shell/native';
import { threadMirror, type WorkbenchMessage, type WorkbenchSession } from '../../shell/workbenchSessions';
import { correctReadCommand, decideApprovalCard, type WorkbenchApprovalCard } from '../approvals';
import type { WorkbenchEvent, WorkbenchTurnContext } from '../graph/types';
import type { ChatProviderConfig } from '../models/registry';
import { getActiveModelConfig } from '../models/store';
import { isModelRequestError, requestChat } from '../models/transport';
import { workbenchRouter, type RouterAnswer } from '../router';
import { activePolicies, prepareTurnContext } from '../context';
import { contextMemoryClient, factPipelineAfter } from '../memory';
import { useAnswerActions } from './useAnswerActions';
import { claimRun, hydrateSession, pageToken, runIdsOf, runModeOf, runTrace, takeOverTarget, type RunDetail, type RunMode } from './runs';
import { chooseSessions, createSession, loadSessions, readActiveId, readDraft, sessionWriter, tombstone, writeActiveId, writeDraft } from './sessions';
import {
  WATCHDOG_MS,
  type PageMessage,
  answerFromResult,
  applyEventToAnswer,
  applyEventToTrace,
  cleanTitle,
  knowledgePolicyOf,
  mergeTrace,
  questionBack,
  questionTitle,
  resultTrace,
  runText,
  titlePrompt,
  type TraceEntry,
} from './turn';

const RESUMED_KINDS = new Set(['diagnostic_live_read', 'workbench_capability_execute']);
const INTERRUPTED_SUMMARY = '运行被中断：已保留中断前输出的内容';
const MODEL_SETTINGS_ROUTE = '/model-settings';
const DEFAULT_TITLES = new Set(['新对话', 'New Conversation']);

/** A session still under the default title it was made with, in either language. */
export const hasDefaultTitle = (title: unknown) => DEFAULT_TITLES.has(String(title ?? ''));
const POLL_MS = 1200;
const DETAIL_BATCH = 8;

type Card = WorkbenchApprovalCard & Record<string, unknown>;
export type { PageMessage };

async function activeModel(): Promise<ChatProviderConfig | null> {
  try {
    return await getActiveModelConfig();
  } catch (error) {
    console.error('加载模型配置失败:', error);
    return null;
  }
}

async function loadDeviceList(): Promise<Array<Record<string, unknown>>> {
  try {
    return (await deviceStore.loadDevices()) as unknown as Array<Record<string, unknown>>;
  } catch (error) {
    console.error('加载设备列表失败:', error);
    return [];
  }
}

export function useWorkbenchPage() {
  const { t: translateText, i18n } = useTranslation();
  const t = useCallback((key: string, values?: Record<string, unknown>) => translateText(`workbenchPage.${key}`, values ?? {}) as string, [translateText]);
  const navigate = useNavigate();
  const mirror = useMemo(() => threadMirror(), []);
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

  const update = useCallback((id: string, change: (session: WorkbenchSession) => WorkbenchSession) => {
    setSessions((list) => {
      const next = list.map((session) => (session.id === id ? { ...change(session), updatedAt: new Date() } : session));
      sessionsRef.current = next;
      return next;
    });
  }, []);

  const updateMessage = useCallback(
    (sessionId: string, messageId: string, change: (message: PageMessage) => WorkbenchMessage, appendWhenMissing = false) =>
      update(sessionId, (session) => {
        const found = session.messages.some((message) => message.id === messageId);
        if (!found) {
          if (!appendWhenMissing) return session;
          return { ...session, messages: [...session.messages, change({ id: messageId, role: 'assistant', content: '', timestamp: new Date() })] };
        }
        return { ...session, messages: session.messages.map((message) => (message.id === messageId ? change(message as PageMessage) : message)) };
      }),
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

  const lock = (on: boolean) => {
    busyRef.current = on;
    setBusy(on);
    if (!on) setStoppable(false);
  };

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
    (sessionId: string, messageId: string, keepRunId = false) =>
      (event: WorkbenchEvent) => {
        if (event.runId && !keepRunId) runIdRef.current = event.runId;
        updateMessage(sessionId, messageId, (message) => {
          const next = applyEventToAnswer({ ...message, keepRunId }, event, t);
          delete next.keepRunId;
          return next;
        });
        if (shownRef.current === sessionId) setTrace((list) => applyEventToTrace(list, event, nodesRef.current, t));
      },
    [t, updateMessage],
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

  const stop = useCallback(() => {
    const controller = abortRef.current;
    const runId = runIdRef.current;
    if (!controller && !runId) return;
    controller?.abort();
    lock(false);
    const session = sessionsRef.current.find((item) => item.id === shownRef.current);
    if (session) {
      const pending = session.pendingAssistantMessageId as string | undefined;
      if (pending) updateMessage(session.id, pending, (message) => ({ ...message, responseStatus: 'cancelled', responseStage: t('generationStopped') }));
      finishSession(session.id, 'cancelled');
    }
    if (runId) void invoke('agent_cancel_run', { runId }).catch((error) => console.error('[OperationsWorkbench] 取消运行失败:', error));
    addTrace({ id: `trace_cancel_${Date.now()}`, type: 'error', title: t('runCancelled'), content: t('runCancelledText'), status: 'error' });
  }, [addTrace, finishSession, t, updateMessage]);

  const send = useCallback(async () => {
    const session = sessionsRef.current.find((item) => item.id === shownRef.current);
    const query = input.trim();
    if (!session || !query || busyRef.current) return;
    lock(true);
    const config = await activeModel();
    setHasModel(!!config);
    if (!config) {
      lock(false);
      showNotice({ title: t('cannotStart'), message: t('configureModel'), secondaryLabel: t('openModelSettings'), onSecondary: openModelSettings });
      return;
    }
    const ms = Date.now();
    const pendingId = `msg_${ms}_pending`;
    const firstTurn = session.messages.length === 0 && DEFAULT_TITLES.has(String(session.title ?? ''));
    const context = turnContext(session);
    context.conversationHistory = [...context.conversationHistory, { role: 'user', content: query }];
    // An answer to the question the last answer asked back resumes its run or completes its request.
    const back = questionBack(session.messages.at(-1) as PageMessage | undefined, query, devicesRef.current);
    let routed = query;
    if (back?.kind === 'resume') Object.assign(context, { workbenchRunId: back.runId, clarificationResponse: back.answer, workbenchMode: 'diagnosis' });
    if (back?.kind === 'pending') {
      routed = back.query;
      const { selectedMode, knowledgePolicy, environmentScope, workbenchPath } = back.request;
      Object.assign(context, {
        ...(selectedMode
          ? { workbenchMode: workbenchPath === 'diagnosis' ? 'diagnosis' : selectedMode }
          : workbenchPath === 'diagnosis'
            ? { workbenchMode: 'diagnosis' }
            : {}),
        ...(knowledgePolicy ? { knowledgePolicy } : {}),
        ...(environmentScope ? { environmentScope } : {}),
      });
    }
    update(session.id, (current) => ({
      ...current,
      processingStatus: 'running',
      pendingAssistantMessageId: pendingId,
      activeRunId: undefined,
      lastRunUpdatedAt: new Date().toISOString(),
      messages: [
        ...current.messages,
        { id: `msg_${ms}`, role: 'user', content: query, timestamp: new Date() },
        { id: pendingId, role: 'assistant', content: '', timestamp: new Date(), responseStatus: 'generating', responseStage: t('stageUnderstanding') },
      ],
    }));
    writeDraft(session.id, '');
    setInput('');
    addTrace({ id: `trace_query_${ms}`, type: 'thinking', title: t('newQuery'), content: query, status: 'success' });
    const controller = new AbortController();
    abortRef.current = controller;
    setStoppable(true);
    runIdRef.current = null;
    writer.beginStream(session.id);
    let ended = false;
    const watchdog = setTimeout(() => {
      console.warn('[OperationsWorkbench] 检测到处理超时，自动取消当前运行');
      stop();
    }, WATCHDOG_MS);
    // This page drives the run: its claim keeps other pages of the web view from settling or taking it over.
    let claim: Promise<(() => void) | null> | null = null;
    const end = (status: string | null) => {
      if (ended) return;
      ended = true;
      void claim?.then((release) => release?.());
      clearTimeout(watchdog);
      if (abortRef.current === controller) abortRef.current = null;
      runIdRef.current = null;
      lock(false);
      if (status) finishSession(session.id, status);
      // The held writes go out once the last state of the turn is in.
      setTimeout(() => void writer.endStream(), 0);
    };
    const routeId = `trace_route_${ms}`;
    const assembled = await prepareTurnContext(context, {
      session: { ...session, messages: [...session.messages, { id: `msg_${ms}`, role: 'user', content: query, timestamp: new Date() }] },
      query: routed,
      config,
      devices: devicesRef.current,
      currentMessageId: `msg_${ms}`,
    });
    if (assembled) update(session.id, (current) => ({ ...current, ...assembled }));
    // Stopped while the context was assembled: the stop already settled the turn.
    if (controller.signal.aborted) {
      end(null);
      return;
    }
    addTrace({ id: routeId, type: 'thinking', title: t('requestRouting'), content: '', status: 'running' });
    try {
      const result: RouterAnswer = await workbenchRouter(config).route(routed, context, {
        signal: controller.signal,
        onEvent: eventHandler(session.id, pendingId),
        onRunCreated: (runId) => {
          runIdRef.current = runId;
          claim ??= claimRun(runId, tokenRef.current);
          update(session.id, (current) => ({ ...current, activeRunId: runId, lastRunUpdatedAt: new Date().toISOString() }));
        },
      });
      // Stopped while the context was assembled: the router answers "cancelled" without a run, and the stop
      // already left the session and the answer cancelled.
      if (controller.signal.aborted) {
        end(null);
        return;
      }
      const failed = result.status === 'error' || result.status === 'cancelled';
      addTrace({
        id: routeId,
        status: failed ? 'error' : 'success',
        runId: result.runId,
        content: `${t('routed', { intent: result.intent || 'chat', moduleId: result.moduleId || 'chat' })}${failed ? '' : `\n${result.status === 'approval_pending' ? t('approvalPending') : t('runDone')}`}`,
      });
      for (const entry of resultTrace(result, t)) addTrace(entry);
      if (!failed) addTrace({ id: `trace_done_${ms}`, type: 'complete', title: t('completed'), content: '', status: 'success', runId: result.runId });
      if ((result.intent === 'config_view' || result.intent === 'config_analysis') && typeof result.data?.deviceId === 'string') {
        try {
          localStorage.setItem('lastConfigDeviceId', result.data.deviceId);
        } catch {
          // The open-configuration action falls back to the device page.
        }
      }
      updateMessage(
        session.id,
        pendingId,
        (message) => {
          const answer = answerFromResult(message, result, t);
          if (result.status === 'clarify') {
            // Options the question already holds (a clarification's own questions) are not said twice.
            const examples = (result.clarificationOptions ?? []).filter((option) => option && !String(answer.content ?? '').includes(option));
            if (examples.length) answer.content = `${answer.content}\n${t('deviceExamples')}\n${examples.join('\n')}`;
            answer.pendingRequest = {
              originalQuery: routed,
              intent: result.intent,
              workbenchPath: result.data?.workbenchPath,
              selectedMode: context.workbenchMode,
              knowledgePolicy: context.knowledgePolicy,
              environmentScope: session.environmentScope,
              missingEntity: 'device',
              createdAt: new Date().toISOString(),
              candidates: devicesRef.current.map((device) => ({ id: device.id, name: device.name, ip: device.ip })),
            };
          }
          if (!answer.originalQuery) answer.originalQuery = routed;
          return answer;
        },
        true,
      );
      end('completed');
      void factPipelineAfter(session.id, result, contextMemoryClient());
      if (firstTurn) {
        let title = questionTitle(query);
        try {
          const reply = await requestChat(config, [{ role: 'user', content: titlePrompt(query, result) }]);
          title = cleanTitle(reply, translateText('workbenchPage.defaultTitle'));
        } catch (error) {
          console.warn('[OperationsWorkbench] 生成标题失败:', errorText(error));
        }
        update(session.id, (current) => ({ ...current, title }));
      }
    } catch (error) {
      if (controller.signal.aborted) {
        end(null);
        return;
      }
      const text = errorText(error);
      addTrace({ id: routeId, status: 'error' });
      addTrace({ id: `trace_failed_${ms}`, type: 'error', title: t('failed'), content: t('errorText', { error: text }), status: 'error' });
      // An answer past the size cap is not kept: the page could neither show nor store it usefully.
      const oversized = isModelRequestError(error) && error.kind === 'output_too_large';
      updateMessage(
        session.id,
        pendingId,
        (message) => ({
          ...message,
          content: String(message.content ?? '').trim() && !oversized ? message.content : t('errorAnswer', { error: text }),
          responseStatus: 'error',
          responseStage: `${t('generationFailed')}: ${text}`,
        }),
        true,
      );
      end('failed');
    }
  }, [addTrace, eventHandler, finishSession, input, openModelSettings, stop, t, translateText, turnContext, update, updateMessage, writer]);

  const continueAnswer = useCallback(
    async (message: PageMessage) => {
      const session = sessionsRef.current.find((item) => item.id === shownRef.current);
      if (!session || busyRef.current) return;
      const config = await activeModel();
      if (!config) {
        showNotice({ title: t('cannotContinue'), message: t('noModelConfig') });
        return;
      }
      lock(true);
      const controller = new AbortController();
      abortRef.current = controller;
      setStoppable(true);
      writer.beginStream(session.id);
      update(session.id, (current) => ({ ...current, processingStatus: 'running', pendingAssistantMessageId: message.id }));
      updateMessage(session.id, message.id, (current) => ({ ...current, responseStatus: 'streaming', responseStage: t('stageContinuing') }));
      let status = 'completed';
      try {
        const context = turnContext(session, {
          selectedKnowledgeScopes: [],
          workbenchMode: 'general',
          knowledgePolicy: 'disabled',
          environmentScope: { kind: 'auto', refs: [] },
          ...({ knowledgeConfigured: false } as object),
        });
        const result = await workbenchRouter(config).continueGeneral(
          { originalQuery: String(message.originalQuery), partialAnswer: String(message.content ?? '') },
          context,
          { signal: controller.signal, onEvent: eventHandler(session.id, message.id, true), onRunCreated: (runId) => (runIdRef.current = runId) },
        );
        updateMessage(session.id, message.id, (current) => {
          const related = [...new Set([...((current.relatedRunIds as string[]) ?? []), result.runId])];
          // The continuation's result holds only the new text: it goes after the part already shown.
          const text = result.message ? `${String(message.content ?? '')}${result.message}` : String(current.content ?? '');
          if (result.partial) {
            const reason = String(result.data?.partialReason || t('stillIncomplete'));
            return { ...current, content: text, relatedRunIds: related, responseStatus: 'partial', responseStage: reason, partialReason: reason };
          }
          return {
            ...current,
            content: text,
            relatedRunIds: related,
            responseStatus: 'completed',
            responseStage: undefined,
            partialReason: undefined,
            partialKind: undefined,
          };
        });
      } catch (error) {
        if (controller.signal.aborted) status = 'cancelled';
        else {
          const text = errorText(error);
          updateMessage(session.id, message.id, (current) => ({ ...current, responseStatus: 'partial', responseStage: text, partialReason: text }));
        }
      } finally {
        if (abortRef.current === controller) abortRef.current = null;
        runIdRef.current = null;
        lock(false);
        if (!controller.signal.aborted) finishSession(session.id, status);
        setTimeout(() => void writer.endStream(), 0);
      }
    },
    [eventHandler, finishSession, t, turnContext, update, updateMessage, writer],
  );

  // A run that stopped (the core or the page went away) while its answer streamed: the text stored so far is
  // kept and can be continued from, rather than the whole question asked again. Needs no model to settle.
  const settleInterrupted = async (sessionId: string): Promise<boolean> => {
    const state = () => ({
      session: sessionsRef.current.find((item) => item.id === sessionId) ?? null,
      busy: busyRef.current || shownRef.current !== sessionId,
      modes: modesRef.current,
      takenOver: takenOverRef.current,
      hasModel: true,
    });
    const target = takeOverTarget(state());
    const shownSoFar = state().session?.messages.find((message) => message.id === target?.pendingId);
    if (!target || !String(shownSoFar?.content ?? '').trim()) return false;
    const release = await claimRun(target.runId, tokenRef.current);
    if (!release) return true;
    try {
      const fresh = await invoke<RunDetail | null>('agent_get_run_detail', { runId: target.runId }).catch(() => null);
      if (fresh?.run?.status && runModeOf(fresh.run.status) === 'hydrate') return false;
      takenOverRef.current.add(target.runId);
      modesRef.current.set(target.runId, 'hydrate');
      await invoke('agent_update_run', { runId: target.runId, status: 'partial', summary: INTERRUPTED_SUMMARY, diagnosisJson: null, resultJson: null }).catch(
        (error) => console.error('[OperationsWorkbench] 标记中断运行失败:', error),
      );
      updateMessage(sessionId, target.pendingId, (message) => ({
        ...message,
        responseStatus: 'partial',
        responseStage: t('interrupted'),
        partialReason: t('interrupted'),
        partialKind: 'interrupted',
        originalQuery: message.originalQuery ?? target.query,
      }));
      addTrace({
        id: `trace_interrupted_${target.runId}`,
        type: 'error',
        title: t('interruptedTitle'),
        content: t('interrupted'),
        status: 'error',
        runId: target.runId,
      });
      finishSession(sessionId, 'failed');
      return true;
    } finally {
      release();
    }
  };

  // A run left running by a closed page, taken over by exactly one page: its turn runs again from the run's
  // latest checkpoint under the hard limit; the claim keeps every other page of the web view off it.
  const takeOver = async (sessionId: string) => {
    const config = await activeModel();
    const state = () => ({
      session: sessionsRef.current.find((item) => item.id === sessionId) ?? null,
      busy: busyRef.current || shownRef.current !== sessionId,
      modes: modesRef.current,
      takenOver: takenOverRef.current,
      hasModel: !!config,
    });
    const target = takeOverTarget(state());
    if (!target || !config) return;
    const release = await claimRun(target.runId, tokenRef.current);
    if (!release) return;
    // Another page may have finished the run between the first read and the claim.
    const fresh = await invoke<RunDetail | null>('agent_get_run_detail', { runId: target.runId }).catch(() => null);
    if (fresh?.run?.status && runModeOf(fresh.run.status) === 'hydrate') {
      modesRef.current.set(target.runId, 'hydrate');
      update(sessionId, (latest) => hydrateSession(latest, [fresh]));
    }
    const session = state().session;
    if (!session || modesRef.current.get(target.runId) !== 'takeover' || !takeOverTarget(state())) {
      release();
      return;
    }
    takenOverRef.current.add(target.runId);
    lock(true);
    const controller = new AbortController();
    abortRef.current = controller;
    setStoppable(true);
    runIdRef.current = target.runId;
    writer.beginStream(sessionId);
    let timedOut = false;
    const limit = setTimeout(() => {
      timedOut = true;
      controller.abort();
    }, WATCHDOG_MS);
    updateMessage(sessionId, target.pendingId, (message) => ({ ...message, responseStatus: 'generating', responseStage: t('stageResuming') }));
    let status: string | null = 'completed';
    try {
      const context = turnContext(session, { workbenchRunId: target.runId });
      const question = [...session.messages].reverse().find((message) => message.role === 'user');
      const assembled = await prepareTurnContext(context, {
        session,
        query: target.query,
        config,
        devices: devicesRef.current,
        currentMessageId: String(question?.id ?? ''),
      });
      if (assembled) update(sessionId, (current) => ({ ...current, ...assembled }));
      const result = await workbenchRouter(config).route(target.query, context, {
        signal: controller.signal,
        onEvent: eventHandler(sessionId, target.pendingId),
      });
      if (timedOut) throw new Error('Workbench 图运行超过 15 分钟硬上限');
      for (const entry of resultTrace(result, t)) addTrace(entry);
      updateMessage(
        sessionId,
        target.pendingId,
        (message) => ({ ...answerFromResult(message, result, t), originalQuery: message.originalQuery ?? target.query }),
        true,
      );
    } catch (error) {
      // A stop already left the session and the answer cancelled.
      if (controller.signal.aborted && !timedOut) status = null;
      else {
        status = 'failed';
        const text = timedOut ? 'Workbench 图运行超过 15 分钟硬上限' : errorText(error);
        updateMessage(sessionId, target.pendingId, (message) => ({ ...message, responseStatus: 'error', responseStage: text }), true);
        addTrace({
          id: `trace_takeover_failed_${target.runId}`,
          type: 'error',
          title: t('failed'),
          content: t('errorText', { error: text }),
          status: 'error',
          runId: target.runId,
        });
      }
    } finally {
      clearTimeout(limit);
      release();
      if (abortRef.current === controller) abortRef.current = null;
      runIdRef.current = null;
      lock(false);
      if (status) finishSession(sessionId, status);
      setTimeout(() => void writer.endStream(), 0);
    }
  };

  // Showing a session: its runs read back from the store into its messages and the trace, then a take-over.
  restoreRef.current = (session: WorkbenchSession) => {
    const ids = runIdsOf(session);
    if (ids.length === 0) return;
    void (async () => {
      try {
        // A long session has many runs: they are read a few at a time, and one unreadable run leaves the others.
        const details: Array<RunDetail | null> = [];
        for (let at = 0; at < ids.length; at += DETAIL_BATCH) {
          const batch = ids.slice(at, at + DETAIL_BATCH).map((runId) =>
            invoke<RunDetail | null>('agent_get_run_detail', { runId }).catch((error) => {
              console.error('[OperationsWorkbench] 恢复持久化诊断轨迹失败:', error);
              return null;
            }),
          );
          details.push(...(await Promise.all(batch)));
          if (shownRef.current !== session.id) return;
        }
        if (shownRef.current !== session.id) return;
        for (const detail of details) if (detail?.run?.run_id) modesRef.current.set(detail.run.run_id, runModeOf(detail.run.status));
        const current = sessionsRef.current.find((item) => item.id === session.id);
        if (current && JSON.stringify(hydrateSession(current, details)) !== JSON.stringify(current)) {
          update(session.id, (latest) => hydrateSession(latest, details));
        }
        setTrace((list) => details.reduce((next, detail) => (detail ? runTrace(detail, t).reduce(mergeTrace, next) : next), list));
        if (!(await settleInterrupted(session.id))) await takeOver(session.id);
      } catch (error) {
        console.error('[OperationsWorkbench] 恢复持久化诊断轨迹失败:', error);
      }
    })();
  };

  const decide = useCallback(
    async (message: PageMessage, card: Card, decision: 'approved' | 'rejected') => {
      const session = sessionsRef.current.find((item) => item.id === shownRef.current);
      if (!session || decidingRef.current.has(card.approvalId) || card.status !== 'pending') return;
      decidingRef.current.add(card.approvalId);
      setDeciding(new Set(decidingRef.current));
      lock(true);
      update(session.id, (current) => ({ ...current, processingStatus: 'running', activeRunId: card.runId, lastRunUpdatedAt: new Date().toISOString() }));
      const stamp = Date.now();
      const handlingId = `trace_approval_${card.approvalId}_${stamp}`;
      addTrace({
        id: handlingId,
        type: 'health',
        title: t('approvalHandling'),
        content: `${decision === 'approved' ? t('approving') : t('rejecting')}: ${runText(card.title, card.wording?.title, t)}`,
        status: 'running',
        runId: card.runId,
      });
      const resumed = RESUMED_KINDS.has(card.actionType);
      let poll: ReturnType<typeof setInterval> | undefined;
      const readDetail = async () => {
        try {
          const detail = await invoke<RunDetail | null>('agent_get_run_detail', { runId: card.runId });
          if (detail) for (const entry of runTrace(detail as RunDetail, t)) addTrace(entry);
        } catch (error) {
          console.error('[OperationsWorkbench] 恢复持久化诊断轨迹失败:', error);
        }
      };
      // A rejection runs nothing on the devices: no "running" entry claims otherwise.
      if (resumed && decision === 'approved') {
        addTrace({
          id: `${handlingId}_run`,
          type: 'health',
          status: 'running',
          runId: card.runId,
          title: card.actionType === 'workbench_capability_execute' ? t('capabilityRunning') : t('evidenceRunning'),
          content: runText(card.title, card.wording?.title, t),
        });
        poll = setInterval(() => void readDetail(), POLL_MS);
      }
      try {
        const at = session.messages.findIndex((item) => item.id === message.id);
        const question = [...session.messages.slice(0, at)].reverse().find((item) => item.role === 'user');
        const outcome = await decideApprovalCard({
          card,
          decision,
          aiConfig: resumed ? await activeModel() : null,
          query: String(question?.content ?? message.content ?? ''),
          context: { ...turnContext(session), policyMemories: await activePolicies() },
          path: message.workbenchPath as string | undefined,
          options: resumed ? { onEvent: (event) => setTrace((list) => applyEventToTrace(list, event, nodesRef.current, t)) } : undefined,
        });
        if (poll) clearInterval(poll);
        poll = undefined;
        void factPipelineAfter(session.id, outcome.result, contextMemoryClient());
        const decided = outcome.card as Card;
        updateMessage(session.id, message.id, (current) => {
          const cards = ((current.approvals as Card[]) ?? []).map((item) => (item.approvalId === card.approvalId ? { ...item, ...decided } : item));
          if (!outcome.result) return { ...current, approvals: cards };
          const answer = answerFromResult(current, outcome.result, t);
          const known = new Set(cards.map((item) => item.approvalId));
          const fresh = ((outcome.result.approvals as Card[]) ?? []).filter((item) => !known.has(item.approvalId));
          return { ...answer, approvals: [...cards, ...fresh] };
        });
        if (resumed) await readDetail();
        if (resumed && decision === 'approved') addTrace({ id: `${handlingId}_run`, status: 'success' });
        const rejectedText =
          card.actionType === 'diagnostic_live_read'
            ? 'rejectedDegraded'
            : card.actionType === 'workbench_capability_execute'
              ? 'rejectedCapability'
              : 'rejectedPlain';
        const doneText =
          decision === 'approved'
            ? t(resumed ? 'approvedContinue' : 'approvedPlain', { title: runText(card.title, card.wording?.title, t) })
            : t(rejectedText, { title: runText(card.title, card.wording?.title, t) });
        addTrace({ id: handlingId, status: 'success', content: doneText });
        if (outcome.navigateTo) navigate(outcome.navigateTo);
      } catch (error) {
        const text = errorText(error);
        addTrace({ id: handlingId, status: 'error', content: text });
        if (resumed && decision === 'approved') addTrace({ id: `${handlingId}_run`, status: 'error', content: text });
      } finally {
        if (poll) clearInterval(poll);
        decidingRef.current.delete(card.approvalId);
        setDeciding(new Set(decidingRef.current));
        lock(false);
        finishSession(session.id, 'completed');
      }
    },
    [addTrace, finishSession, navigate, t, turnContext, update, updateMessage],
  );

  const correctCommand = useCallback(
    (message: PageMessage, card: Card, key: string, command: string) => {
      const session = sessionsRef.current.find((item) => item.id === shownRef.current);
      if (!session) return;
      try {
        const corrected = correctReadCommand(card, key, command);
        updateMessage(session.id, message.id, (current) => ({
          ...current,
          approvals: ((current.approvals as Card[]) ?? []).map((item) => (item.approvalId === card.approvalId ? corrected : item)),
        }));
      } catch (error) {
        showNotice({ title: t('actionFailed'), message: errorText(error) });
      }
    },
    [t, updateMessage],
  );

  const { executeScript, openBatchDraft, openConfig, saveToKnowledge } = useAnswerActions({ t, navigate, addTrace, setTrace });

  const newChat = useCallback(() => {
    const current = sessionsRef.current.find((item) => item.id === shownRef.current);
    if (current && current.messages.length) setResumeId(current.id);
    const session = createSession(t('defaultTitle'));
    setSessions((list) => {
      const next = [session, ...list];
      sessionsRef.current = next;
      return next;
    });
    show(session);
    setTrace([]);
  }, [show, t]);

  const rename = useCallback(
    (id: string, title: string) => {
      const trimmed = title.trim();
      if (trimmed) update(id, (session) => ({ ...session, title: trimmed }));
    },
    [update],
  );

  const remove = useCallback(
    async (id: string) => {
      if (sessionsRef.current.length <= 1) {
        showNotice({ title: t('cannotDelete'), message: t('keepOne') });
        return;
      }
      if (!(await confirmDialog({ title: t('deleteTitle'), message: t('deleteMessage') }))) return;
      const session = sessionsRef.current.find((item) => item.id === id);
      if (!session) return;
      writeDraft(id, '');
      writer.forget(id);
      const rest = sessionsRef.current.filter((item) => item.id !== id);
      sessionsRef.current = rest;
      setSessions(rest);
      if (resumeId === id) setResumeId(null);
      if (shownRef.current === id) show(rest[0]);
      try {
        await tombstone(mirror, session);
      } catch (error) {
        console.error('[OperationsWorkbench] 保存 SQLite 会话失败:', error);
      }
    },
    [mirror, resumeId, show, t, writer],
  );

  const setKnowledgeSearch = useCallback(
    (on: boolean) => {
      const id = shownRef.current;
      if (id && !busyRef.current) update(id, (session) => ({ ...session, knowledgeSearchEnabled: on }));
    },
    [update],
  );

  // The panel saved the thread's active context; the session keeps the same copy for its next turn.
  const saveContext = useCallback((id: string, context: unknown) => update(id, (session) => ({ ...session, activeContext: context })), [update]);

  const select = useCallback(
    (id: string) => {
      if (busyRef.current) return;
      const session = sessionsRef.current.find((item) => item.id === id);
      if (session) show(session);
    },
    [show],
  );

  return {
    t,
    language: i18n.language,
    sessions,
    shown,
    resumeId,
    input,
    busy,
    stoppable,
    trace,
    deciding,
    loaded,
    devicesLoaded,
    changeInput,
    send,
    stop,
    continueAnswer,
    decide,
    correctCommand,
    executeScript,
    openBatchDraft,
    openConfig,
    saveToKnowledge,
    newChat,
    rename,
    remove,
    select,
    saveContext,
    setKnowledgeSearch,
    hasModel,
    openModelSettings,
    navigate,
  };
}

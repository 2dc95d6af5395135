// A turn of the workbench page: asking through the router, continuing a cut answer, stopping the run.
import { useCallback } from 'react';
import { showNotice } from '../../shell/dialog';
import { invoke } from '../../shell/native';
import { isModelRequestError, requestChat } from '../models/transport';
import { workbenchRouter, type RouterAnswer } from '../router';
import { prepareTurnContext } from '../context';
import { contextMemoryClient, factPipelineAfter } from '../memory';
import { claimRun } from './runs';
import { writeDraft } from './sessions';
import {
  WATCHDOG_MS,
  type Label,
  type PageMessage,
  answerFromResult,
  cleanTitle,
  questionBack,
  questionTitle,
  resultTrace,
  shownRunFailure,
  titlePrompt,
} from './turn';
import type { WorkbenchMessage, WorkbenchSession } from '../../shell/workbenchSessions';
import type { WorkbenchTurnContext } from '../graph/types';
import type { ChatProviderConfig } from '../models/registry';
import { DEFAULT_TITLES, type WorkbenchCore, activeModel } from './pageCore';
import { shownError } from '../../shell/coreErrors';

/**
 * An answer to the question the last answer asked back resumes its run or completes its request: the context
 * takes the run or the request's mode, policy and scope. The question to route is given back.
 */
function answerQuestionBack(session: WorkbenchSession, query: string, devices: Array<Record<string, unknown>>, context: WorkbenchTurnContext): string {
  const back = questionBack(session.messages.at(-1) as PageMessage | undefined, query, devices);
  if (back?.kind === 'resume') Object.assign(context, { workbenchRunId: back.runId, clarificationResponse: back.answer, workbenchMode: 'diagnosis' });
  if (back?.kind !== 'pending') return query;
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
  return back.query;
}

/** The device a configuration answer names, for the open-configuration action. */
function rememberConfigDevice(result: RouterAnswer) {
  if ((result.intent !== 'config_view' && result.intent !== 'config_analysis') || typeof result.data?.deviceId !== 'string') return;
  try {
    localStorage.setItem('lastConfigDeviceId', result.data.deviceId);
  } catch {
    // The open-configuration action falls back to the device page.
  }
}

/** The placeholder filled from the result; a question back keeps the request it completes. */
function writtenAnswer(
  message: PageMessage,
  result: RouterAnswer,
  t: Label,
  turn: { routed: string; context: WorkbenchTurnContext; session: WorkbenchSession; devices: Array<Record<string, unknown>> },
): WorkbenchMessage {
  const answer = answerFromResult(message, result, t);
  if (result.status === 'clarify') {
    // Options the question already holds (a clarification's own questions) are not said twice.
    const examples = (result.clarificationOptions ?? []).filter((option) => option && !String(answer.content ?? '').includes(option));
    if (examples.length) answer.content = `${answer.content}\n${t('deviceExamples')}\n${examples.join('\n')}`;
    answer.pendingRequest = {
      originalQuery: turn.routed,
      intent: result.intent,
      workbenchPath: result.data?.workbenchPath,
      selectedMode: turn.context.workbenchMode,
      knowledgePolicy: turn.context.knowledgePolicy,
      environmentScope: turn.session.environmentScope,
      missingEntity: 'device',
      createdAt: new Date().toISOString(),
      candidates: turn.devices.map((device) => ({ id: device.id, name: device.name, ip: device.ip })),
    };
  }
  if (!answer.originalQuery) answer.originalQuery = turn.routed;
  return answer;
}

/** The session's title from the first turn: the model's, else the question's beginning. */
async function generatedTitle(config: ChatProviderConfig, query: string, result: RouterAnswer, defaultTitle: string): Promise<string> {
  try {
    const reply = await requestChat(config, [{ role: 'user', content: titlePrompt(query, result) }]);
    return cleanTitle(reply, defaultTitle);
  } catch (error) {
    console.warn('[OperationsWorkbench] Writing the title failed:', shownError(error));
    return questionTitle(query);
  }
}

/** A continued answer: the continuation's new text goes after the part shown before it. */
function continuedAnswer(current: PageMessage, shown: string, result: RouterAnswer, t: Label): WorkbenchMessage {
  const related = [...new Set([...((current.relatedRunIds as string[]) ?? []), result.runId])];
  const text = result.message ? `${shown}${result.message}` : String(current.content ?? '');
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
}

export function useTurns(core: WorkbenchCore) {
  const {
    translateText,
    t,
    writer,
    input,
    setInput,
    setStoppable,
    setHasModel,
    sessionsRef,
    shownRef,
    busyRef,
    abortRef,
    runIdRef,
    devicesRef,
    tokenRef,
    update,
    updateMessage,
    openModelSettings,
    addTrace,
    lock,
    turnContext,
    eventHandler,
    finishSession,
  } = core;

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
    if (runId) void invoke('agent_cancel_run', { runId }).catch((error) => console.error('[OperationsWorkbench] Cancelling the run failed:', error));
    addTrace({ id: `trace_cancel_${Date.now()}`, type: 'error', title: t('runCancelled'), content: t('runCancelledText'), status: 'error' });
  }, [abortRef, addTrace, finishSession, lock, runIdRef, sessionsRef, shownRef, t, updateMessage]);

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
    const routed = answerQuestionBack(session, query, devicesRef.current, context);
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
      console.warn('[OperationsWorkbench] The turn ran out of time; cancelling the run');
      stop();
    }, WATCHDOG_MS);
    // This page drives the run: its claim keeps other pages of the web view from settling or taking it over.
    let claim: Promise<(() => void) | null> | null = null;
    // `follows`: what the turn's last state still waits for (its title); the session is written once it is in.
    const end = (status: string | null, follows?: Promise<unknown>) => {
      if (ended) return;
      ended = true;
      if (follows) writer.settle();
      void claim?.then((release) => release?.());
      clearTimeout(watchdog);
      if (abortRef.current === controller) abortRef.current = null;
      runIdRef.current = null;
      lock(false);
      if (status) finishSession(session.id, status);
      // The held writes go out once the last state of the turn is in.
      setTimeout(() => void writer.endStream(follows), 0);
    };
    const routeId = `trace_route_${ms}`;
    const assembled = await prepareTurnContext(context, {
      session: { ...session, messages: [...session.messages, { id: `msg_${ms}`, role: 'user', content: query, timestamp: new Date() }] },
      query: routed,
      config,
      devices: devicesRef.current,
      selectedDevice: context.selectedDevice,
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
      rememberConfigDevice(result);
      updateMessage(session.id, pendingId, (message) => writtenAnswer(message, result, t, { routed, context, session, devices: devicesRef.current }), true);
      const titled = firstTurn
        ? generatedTitle(config, query, result, translateText('workbenchPage.defaultTitle')).then((title) =>
            update(session.id, (current) => ({ ...current, title })),
          )
        : undefined;
      end('completed', titled);
      void factPipelineAfter(session.id, result, contextMemoryClient());
      await titled;
    } catch (error) {
      if (controller.signal.aborted) {
        end(null);
        return;
      }
      const text = shownRunFailure(shownError(error), devicesRef.current);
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
  }, [
    abortRef,
    addTrace,
    busyRef,
    devicesRef,
    eventHandler,
    finishSession,
    input,
    lock,
    openModelSettings,
    runIdRef,
    sessionsRef,
    setHasModel,
    setInput,
    setStoppable,
    shownRef,
    stop,
    t,
    tokenRef,
    translateText,
    turnContext,
    update,
    updateMessage,
    writer,
  ]);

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
        updateMessage(session.id, message.id, (current) => continuedAnswer(current, String(message.content ?? ''), result, t));
      } catch (error) {
        if (controller.signal.aborted) status = 'cancelled';
        else {
          const text = shownRunFailure(shownError(error), devicesRef.current);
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
    [
      abortRef,
      busyRef,
      devicesRef,
      eventHandler,
      finishSession,
      lock,
      runIdRef,
      sessionsRef,
      setStoppable,
      shownRef,
      t,
      turnContext,
      update,
      updateMessage,
      writer,
    ],
  );
  return { stop, send, continueAnswer };
}

// Runs of a shown session read back from the store: a run interrupted while it streamed is settled, a run left
// running by a closed page is taken over by exactly one page.
import { invoke } from '../../shell/native';
import { type WorkbenchSession } from '../../shell/workbenchSessions';
import { workbenchRouter } from '../router';
import { prepareTurnContext } from '../context';
import { claimRun, hydrateSession, runIdsOf, runModeOf, runTrace, takeOverTarget, type RunDetail } from './runs';
import { WATCHDOG_MS, answerFromResult, mergeTrace, resultTrace, shownRunFailure } from './turn';
import { type WorkbenchCore, activeModel } from './pageCore';
import { shownError } from '../../shell/coreErrors';
import { runSummary } from '../persistence/runSummaries';

const DETAIL_BATCH = 8;

/** Installs the restore that showing a session runs. */
export function useRunTakeover(core: WorkbenchCore) {
  const {
    t,
    writer,
    setStoppable,
    setTrace,
    sessionsRef,
    shownRef,
    busyRef,
    abortRef,
    runIdRef,
    devicesRef,
    tokenRef,
    modesRef,
    takenOverRef,
    restoreRef,
    update,
    updateMessage,
    addTrace,
    lock,
    turnContext,
    eventHandler,
    finishSession,
  } = core;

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
      await invoke('agent_update_run', {
        runId: target.runId,
        status: 'partial',
        summary: runSummary('interrupted'),
        diagnosisJson: null,
        resultJson: null,
      }).catch((error) => console.error('[OperationsWorkbench] Marking the interrupted run failed:', error));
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
        selectedDevice: context.selectedDevice,
        currentMessageId: String(question?.id ?? ''),
      });
      if (assembled) update(sessionId, (current) => ({ ...current, ...assembled }));
      const result = await workbenchRouter(config).route(target.query, context, {
        signal: controller.signal,
        onEvent: eventHandler(sessionId, target.pendingId),
      });
      if (timedOut) throw new Error(t('timeLimit'));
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
        const text = timedOut ? t('timeLimit') : shownRunFailure(shownError(error), devicesRef.current);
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
              console.error('[OperationsWorkbench] Restoring the stored diagnosis trace failed:', error);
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
        setTrace((list) => details.reduce((next, detail) => (detail ? runTrace(detail, t, devicesRef.current).reduce(mergeTrace, next) : next), list));
        if (!(await settleInterrupted(session.id))) await takeOver(session.id);
      } catch (error) {
        console.error('[OperationsWorkbench] Restoring the stored diagnosis trace failed:', error);
      }
    })();
  };
}

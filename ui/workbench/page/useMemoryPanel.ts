// The memory panel of the shown thread: what it loads when opened, and each change followed by a reload.
import { useCallback, useEffect, useRef, useState } from 'react';
import type { WorkbenchSession } from '../../shell/workbenchSessions';
import { clearActiveContext, panelEntities, setPinned, type PanelEntity } from '../context';
import {
  addPolicy,
  confirmMemory,
  correctMemory,
  deleteIncidentMemory,
  deleteMemory,
  deletePolicy,
  loadMemoryPanel,
  markMemoryStale,
  rejectMemory,
  type ActiveContext,
  type EnvironmentMemory,
  type IncidentMemory,
  type MemoryPanelData,
  type PolicyMemory,
} from '../memory';
import { shownError } from '../../shell/coreErrors';
import { translate } from '../../shell/i18n';
import { currentLanguage, type Language } from '../../shell/language';
import { storedObjectiveIn } from '../analyzers/wording';

/** The investigation and authorization the conversation holds, as the panel shows them. */
export function conversationState(session: WorkbenchSession | null, language: Language = currentLanguage()) {
  const state = [...(session?.messages ?? [])].reverse().find((message) => message.workbenchState && typeof message.workbenchState === 'object')
    ?.workbenchState as Record<string, any> | undefined;
  const gaps = state?.investigation?.gaps;
  const authorization = (session?.conversationMemory as { authorizationSummary?: Record<string, unknown> } | undefined)?.authorizationSummary;
  return {
    investigation: state
      ? {
          // A goal the rules wrote is stored in Chinese; the operator's own question stays as asked.
          goal: storedObjectiveIn(language === 'en-US' ? 'en' : 'zh', String(state.objective || state.query || '')),
          status: translate(`workbenchPage.memory.statuses.${String(state.status ?? '')}`, { defaultValue: String(state.status ?? '') }, language),
          facts: Array.isArray(state.facts) ? state.facts.length : 0,
          evidence: Array.isArray(state.evidence) ? state.evidence.length : 0,
          gaps: Array.isArray(gaps) ? gaps.length : 0,
        }
      : null,
    authorization: authorization
      ? {
          sshAllowed: authorization.sshAllowed === true,
          writeAllowed: authorization.writeAllowed === true,
          historicalDataOnly: authorization.historicalDataOnly === true,
          pending: Array.isArray(authorization.pendingApprovalIds) ? authorization.pendingApprovalIds.length : 0,
        }
      : null,
  };
}

/** A policy's line on the panel: its type, scope and status in the interface language (an unknown one as stored). */
export function policyLineValues(policy: Pick<PolicyMemory, 'policyType' | 'scope' | 'status'>, language: Language = currentLanguage()) {
  const word = (group: string, value: string) => translate(`workbenchPage.memory.${group}.${value}`, { defaultValue: value }, language);
  const kind = word('scopeKinds', policy.scope.kind);
  return {
    type: word('policyTypes', policy.policyType),
    scope: policy.scope.refs.length ? `${kind} ${policy.scope.refs.join(', ')}` : kind,
    status: word('policyStatuses', policy.status),
  };
}

export function useMemoryPanel(session: WorkbenchSession | null, saveContext: (threadId: string, context: ActiveContext) => void) {
  const [open, setOpen] = useState(false);
  const [data, setData] = useState<MemoryPanelData | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [working, setWorking] = useState(false);
  const threadId = session?.id ?? null;
  const loadSeq = useRef(0);

  const reload = useCallback(async () => {
    if (!threadId) return;
    const seq = ++loadSeq.current;
    try {
      const next = await loadMemoryPanel(threadId);
      if (seq === loadSeq.current) setData(next);
    } catch (failure) {
      if (seq === loadSeq.current) setError(shownError(failure));
    }
  }, [threadId]);

  useEffect(() => {
    setData(null);
    setError(null);
    if (open) void reload();
  }, [open, reload]);

  // One change at a time; its failure stays shown while the panel loads again.
  const change = useCallback(
    async (work: () => Promise<unknown>) => {
      if (working) return;
      setWorking(true);
      setError(null);
      try {
        await work();
      } catch (failure) {
        setError(shownError(failure));
      } finally {
        setWorking(false);
        await reload();
      }
    },
    [reload, working],
  );

  const activeContext = session?.activeContext as ActiveContext | undefined;
  const withThread = (work: (id: string) => Promise<unknown>) => (threadId ? change(() => work(threadId)) : Promise.resolve());

  return {
    open,
    setOpen,
    data,
    error,
    working,
    reload,
    entities: panelEntities(activeContext),
    state: conversationState(session),
    compact: (session?.messages.length ?? 0) === 0,
    pin: (entity: PanelEntity) =>
      withThread(async (id) => saveContext(id, await setPinned(id, activeContext, { type: entity.type, id: entity.id }, !entity.pinned))),
    clearContext: () => withThread(async (id) => saveContext(id, await clearActiveContext(id))),
    confirm: (memory: EnvironmentMemory) => change(() => confirmMemory(memory)),
    reject: (memory: EnvironmentMemory) => change(() => rejectMemory(memory)),
    correct: (memory: EnvironmentMemory, answer: string) => withThread((id) => correctMemory(memory, answer, id)),
    markStale: (memory: EnvironmentMemory) => change(() => markMemoryStale(memory)),
    remove: (memory: EnvironmentMemory) => change(() => deleteMemory(memory)),
    addPolicy: (type: 'ssh_access' | 'configuration_write') => withThread((id) => addPolicy(type, id, activeContext)),
    deletePolicy: (policy: PolicyMemory) => change(() => deletePolicy(policy)),
    deleteIncident: (incident: IncidentMemory) => change(() => deleteIncidentMemory(incident)),
  };
}

// The workbench page's state and work: sessions, one turn at a time through the router, stop and continue and
// card decisions (the actions under an answer are in useAnswerActions). Each concern is a hook of its own over the
// page's shared state (pageCore); the screen in ui/pages/workbench only shows what this holds.
import { useAnswerActions } from './useAnswerActions';
import { useApprovalDecisions } from './useApprovalDecisions';
import { useRunTakeover } from './useRunTakeover';
import { useSessionActions } from './useSessionActions';
import { useTurns } from './useTurns';
import { useWorkbenchCore } from './pageCore';

export { hasDefaultTitle } from './pageCore';
export type { PageMessage } from './turn';

export function useWorkbenchPage() {
  const core = useWorkbenchCore();
  const { t, i18n, navigate, sessions, shown, resumeId, input, busy, stoppable, trace, deciding, loaded, devicesLoaded, hasModel } = core;
  const { addTrace, setTrace, changeInput, openModelSettings } = core;
  const { stop, send, continueAnswer } = useTurns(core);
  useRunTakeover(core);
  const { decide, correctCommand } = useApprovalDecisions(core);
  const { executeScript, openBatchDraft, openConfig, saveToKnowledge } = useAnswerActions({ t, navigate, addTrace, setTrace });
  const { newChat, rename, remove, setKnowledgeSearch, saveContext, select } = useSessionActions(core);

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

// The session list's actions: a new conversation, rename, delete, selection, knowledge search and active context.
import { useCallback } from 'react';
import { confirmDialog, showNotice } from '../../shell/dialog';
import { createSession, tombstone, writeDraft } from './sessions';
import type { WorkbenchCore } from './pageCore';

export function useSessionActions(core: WorkbenchCore) {
  const { t, mirror, writer, setSessions, resumeId, setResumeId, setTrace, sessionsRef, shownRef, busyRef, update, show } = core;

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
  }, [sessionsRef, setResumeId, setSessions, setTrace, show, shownRef, t]);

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
        console.error('[OperationsWorkbench] Saving the SQLite session failed:', error);
      }
    },
    [mirror, resumeId, sessionsRef, setResumeId, setSessions, show, shownRef, t, writer],
  );

  const setKnowledgeSearch = useCallback(
    (on: boolean) => {
      const id = shownRef.current;
      if (id && !busyRef.current) update(id, (session) => ({ ...session, knowledgeSearchEnabled: on }));
    },
    [busyRef, shownRef, update],
  );

  // The panel saved the thread's active context; the session keeps the same copy for its next turn.
  const saveContext = useCallback((id: string, context: unknown) => update(id, (session) => ({ ...session, activeContext: context })), [update]);

  const select = useCallback(
    (id: string) => {
      if (busyRef.current) return;
      const session = sessionsRef.current.find((item) => item.id === id);
      if (session) show(session);
    },
    [busyRef, sessionsRef, show],
  );
  return { newChat, rename, remove, setKnowledgeSearch, saveContext, select };
}

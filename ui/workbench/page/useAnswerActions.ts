// The actions under a finished answer: running its script on its devices after the confirmation, handing the
// script to batch deployment, opening the configuration it names and saving the answer to the knowledge vault.
import { useCallback } from 'react';
import type { NavigateFunction } from 'react-router';
import { saveDraft as saveBatchDraft } from '../../devices/batchDraft';
import { getObsidianOutputDirectoryStatus, getObsidianVaultConfig } from '../../shell/commands/knowledge';
import { confirmDialog, showNotice } from '../../shell/dialog';
import { invoke } from '../../shell/native';
import { showToast } from '../../shell/toast';
import { runAnswerScript } from '../approvals';
import { activePolicies } from '../context';
import { exportNote } from './exportNote';
import type { Label, PageMessage, TraceEntry } from './turn';
import { shownError } from '../../shell/coreErrors';

export interface AnswerActionDeps {
  t: Label;
  navigate: NavigateFunction;
  addTrace: (entry: Partial<TraceEntry> & { id: string }) => void;
  setTrace: (change: (list: TraceEntry[]) => TraceEntry[]) => void;
}

export function useAnswerActions({ t, navigate, addTrace, setTrace }: AnswerActionDeps) {
  const executeScript = useCallback(
    async (message: PageMessage) => {
      const id = `trace_script_${Date.now()}`;
      addTrace({ id, type: 'config', title: t('executeScript'), content: '', status: 'running' });
      try {
        const outcome = await runAnswerScript({
          script: String(message.script ?? ''),
          deviceIds: (message.targetDevices as string[]) ?? [],
          policyMemories: await activePolicies(),
        });
        if (!outcome) {
          setTrace((list) => list.filter((entry) => entry.id !== id));
          return;
        }
        const done = t('scriptDone', { succeeded: outcome.succeeded, failed: outcome.failed });
        addTrace({ id, status: outcome.failed ? 'error' : 'success', content: done });
        showNotice({ title: t('executeScript'), message: done });
      } catch (error) {
        addTrace({ id, status: 'error', content: shownError(error) });
        showNotice({ title: t('actionFailed'), message: shownError(error) });
      }
    },
    [addTrace, setTrace, t],
  );

  const openBatchDraft = useCallback(
    (message: PageMessage) => {
      saveBatchDraft({ script: String(message.script ?? ''), deviceIds: (message.targetDevices as string[]) ?? [] });
      navigate('/batch-deployment');
    },
    [navigate],
  );

  const openConfig = useCallback(
    (action: Record<string, unknown>) => {
      try {
        const deviceId = typeof action.deviceId === 'string' && action.deviceId ? action.deviceId : localStorage.getItem('lastConfigDeviceId');
        if (deviceId) localStorage.setItem('openConfigDeviceId', deviceId);
        if (deviceId && typeof action.configVersionId === 'string' && action.configVersionId)
          localStorage.setItem('openConfigVersionId', action.configVersionId);
      } catch (error) {
        console.error('[OperationsWorkbench] Saving the configuration jump target failed:', error);
      }
      navigate('/device-management');
    },
    [navigate],
  );

  const saveToKnowledge = useCallback(
    async (message: PageMessage) => {
      try {
        const vault = await getObsidianVaultConfig();
        if (!vault) {
          showNotice({ title: t('saveToKnowledge'), message: t('noVault'), primaryLabel: t('saveToKnowledge'), onPrimary: () => navigate('/knowledge-base') });
          return;
        }
        const status = await getObsidianOutputDirectoryStatus();
        let create = false;
        if (status && !status.exists) {
          if (!(await confirmDialog({ title: t('saveToKnowledge'), message: `${t('createOutput')}\n${status.outputDir}` }))) return;
          create = true;
        }
        const note = exportNote(message, t('exportTitle'));
        const result = await invoke<{ relativePath: string }>('export_markdown_to_obsidian', { request: { ...note, createOutputDirIfMissing: create } });
        showToast(t('exported', { path: result.relativePath }), t('saveToKnowledge'));
      } catch (error) {
        showNotice({ title: t('exportFailed'), message: shownError(error) });
      }
    },
    [navigate, t],
  );

  return { executeScript, openBatchDraft, openConfig, saveToKnowledge };
}

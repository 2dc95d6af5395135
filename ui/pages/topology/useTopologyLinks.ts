import { useState } from 'react';
import { useTranslation } from 'react-i18next';
import { shownError } from '../../shell/coreErrors';
import { showNotice } from '../../shell/dialog';
import { showToast } from '../../shell/toast';
import {
  deleteManualLink,
  edgeBaselineIds,
  type LinkRelation,
  type ManualLinkForm,
  manualLinkProblem,
  newManualLinkForm,
  relationBaselineIds,
  relationsOf,
  saveManualLink,
  type TopologyEdge,
} from '../../topology';
import { confirmLinks } from '../../workbench/adapters/topology';
import type { TopologyData } from './useTopologyData';

export type TopologySelection = { deviceId?: string; edgeId?: string };

/** Drawing, deleting and confirming links; each asks for the write rights first. */
export function useTopologyLinks(data: TopologyData, selection: TopologySelection, setSelection: (selection: TopologySelection) => void) {
  const { t } = useTranslation();
  const { devices, deviceById, canWriteLinks, reloadDevices } = data;
  const [linkForm, setLinkForm] = useState<ManualLinkForm | null>(null);
  const [savingLink, setSavingLink] = useState(false);

  async function openLinkDialog(sourceId?: string, targetId?: string) {
    if (!(await canWriteLinks())) return;
    setLinkForm(newManualLinkForm(sourceId ?? selection.deviceId ?? '', targetId ?? ''));
  }

  async function saveLink(form: ManualLinkForm) {
    if (!(await canWriteLinks())) return;
    const problem = manualLinkProblem(form);
    if (problem === 'noLocal') return showNotice({ title: t('topology.links.incomplete'), message: t('topology.links.noLocalMessage') });
    if (problem === 'aggregate') return showNotice({ title: t('topology.links.aggregateIncomplete'), message: t('topology.links.aggregateMessage') });
    if (problem === 'incomplete') return showNotice({ title: t('topology.links.incomplete'), message: t('topology.links.incompleteMessage') });
    setSavingLink(true);
    try {
      await saveManualLink(form, devices ?? []);
      setLinkForm(null);
      await reloadDevices();
      showToast(t('topology.links.createdMessage'), t('topology.links.created'));
    } catch (error) {
      showNotice({ title: t('topology.links.saveFailed'), message: shownError(error) });
    } finally {
      setSavingLink(false);
    }
  }

  async function deleteEdge(edge: TopologyEdge) {
    if (!(await canWriteLinks())) return;
    try {
      const outcome = await deleteManualLink(edge);
      if (outcome === 'readonly') return showNotice({ title: t('topology.links.netboxReadonly'), message: t('topology.links.netboxReadonlyMessage') });
      if (outcome !== 'deleted') {
        const message = outcome === 'discovered' ? t('topology.links.discoveredMessage') : t('topology.links.notManualMessage');
        return showNotice({ title: t('topology.links.cannotDelete'), message });
      }
      setSelection({});
      await reloadDevices();
      showToast(t('topology.links.deletedMessage'), t('topology.links.deleted'));
    } catch (error) {
      console.error('删除链路失败:', error);
    }
  }

  async function confirmEdge(edge: TopologyEdge) {
    if (!(await canWriteLinks())) return;
    try {
      for (const end of [edge.source, edge.target]) {
        const ids = edgeBaselineIds(relationsOf(deviceById.get(end)), edge);
        if (ids.length === 0) continue;
        await confirmLinks(ids);
        await reloadDevices();
      }
      await reloadDevices();
      showToast(t('topology.baseline.edgeMessage'), t('topology.baseline.confirmed'));
    } catch (error) {
      console.error('确认可信基线失败:', error);
    }
  }

  async function confirmRelation(relation: LinkRelation) {
    if (!(await canWriteLinks())) return;
    try {
      await confirmLinks(relationBaselineIds(relation));
      await reloadDevices();
      showToast(t('topology.baseline.deviceMessage'), t('topology.baseline.confirmed'));
    } catch (error) {
      console.error('确认可信基线失败:', error);
    }
  }

  return { linkForm, setLinkForm, savingLink, openLinkDialog, saveLink, deleteEdge, confirmEdge, confirmRelation };
}

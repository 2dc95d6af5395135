import { useTranslation } from 'react-i18next';
import type { DeviceRecord } from '../../devices';
import { approvalRequired, enterpriseErrorText, requestBatchApproval } from '../../enterprise';
import { showNotice } from '../../shell/dialog';
import type { EnterpriseModeConfig } from '../../shell/settings';

/** The master's approval of a job on the selected devices, where the enterprise policy asks for one. */
export function useBatchApproval(enterprise: EnterpriseModeConfig | null, devices: DeviceRecord[] | null, selected: string[]) {
  const { t } = useTranslation();

  /** The master's approval where the enterprise policy asks for it; true when the job may start. */
  const approved = async (operation: 'script' | 'file_upload', detail: string, summary: string): Promise<boolean> => {
    if (!approvalRequired(enterprise)) return true;
    if (!enterprise?.masterAddress || !enterprise.nodeName) {
      showNotice({ title: t('batchDeploy.approvalRequired'), message: t('batchDeploy.missingBinding') });
      return false;
    }
    try {
      const answer = await requestBatchApproval({
        operation,
        deviceIds: selected,
        // What the master's operator sees beside the summary: which devices, and exactly what would run.
        targetNames: selected.map((id) => devices?.find((device) => device.id === id)?.name ?? id),
        summary,
        detail,
      });
      if (answer.status === 'approved') return true;
      if (answer.status === 'rejected') showNotice({ title: t('batchDeploy.approvalRejected'), message: t('batchDeploy.approvalRejectedMessage') });
      else showNotice({ title: t('batchDeploy.approvalRequested'), message: t('batchDeploy.approvalRequestedMessage') });
    } catch (error) {
      showNotice({ title: t('batchDeploy.approvalFailed'), message: enterpriseErrorText(error) });
    }
    return false;
  };

  return approved;
}

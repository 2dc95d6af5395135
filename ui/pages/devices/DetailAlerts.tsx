import { forwardRef } from 'react';
import { useTranslation } from 'react-i18next';
import { deviceStore, type DeviceRecord } from '../../devices';
import { confirmDialog, showNotice } from '../../shell/dialog';
import { translate } from '../../shell/i18n';
import { storedTextLabel } from '../../shell/storedTexts';
import { formatDateTime } from '../../shell/dates';

function failed(message: string) {
  showNotice({ title: translate('devicePage.errorTitle'), message, primaryLabel: translate('devicePage.ok') });
}

/** The alerts of the selected device (texts in Chinese only): resolve one, or clear them all. */
export const DetailAlerts = forwardRef<HTMLElement, { device: DeviceRecord; onChanged: () => Promise<void> }>(function DetailAlerts(
  { device, onChanged },
  ref,
) {
  const { t } = useTranslation();
  const c = (key: string, values?: Record<string, unknown>) => t(`devicePage.chineseOnly.${key}`, values ?? {});
  const alerts = device.alerts ?? [];
  const unresolved = alerts.filter((alert) => !alert.resolved);

  const write = async (next: typeof alerts, failure: string) => {
    try {
      const updated = await deviceStore.updateDevice(device.id, { alerts: next });
      if (!updated) return failed(failure);
      await onChanged();
    } catch (error) {
      console.error(failure, error);
      failed(failure);
    }
  };
  const resolve = (id: string) =>
    void write(
      alerts.map((alert) => (alert.id === id ? { ...alert, resolved: true } : alert)),
      c('resolveFailed'),
    );
  const clearAll = async () => {
    const confirmed = await confirmDialog({
      title: c('clearAll'),
      message: c('clearMessage', { name: device.name ?? '', n: unresolved.length }),
      primaryLabel: c('clearConfirm'),
      secondaryLabel: c('cancel'),
    });
    if (!confirmed) return;
    await write(
      alerts.map((alert) => ({ ...alert, resolved: true })),
      c('clearFailed'),
    );
  };

  return (
    <section className="kv-detail-section" ref={ref} data-testid="detail-alerts">
      <h3>
        {c('alertsTitle')} <span className="kv-hint">{c('alertsCounts', { u: unresolved.length, t: alerts.length })}</span>
      </h3>
      {alerts.map((alert) => (
        <div key={alert.id} className={`kv-alert kv-alert-${alert.severity ?? 'info'}`} data-testid="alert-entry">
          <div>
            <strong>{alert.severity ? c(`severity.${alert.severity}`, { defaultValue: alert.severity }) : ''}</strong>{' '}
            <span className="kv-hint">{alert.source}</span> {alert.resolved && <span className="kv-hint">{c('resolved')}</span>}
          </div>
          <div>{storedTextLabel('records.alerts', alert.description)}</div>
          <div className="kv-hint">{alert.timestamp ? formatDateTime(alert.timestamp) : ''}</div>
          {!alert.resolved && (
            <button type="button" className="kv-link" title={c('resolveTip')} onClick={() => resolve(alert.id)} data-testid="alert-resolve">
              {c('resolve')}
            </button>
          )}
        </div>
      ))}
      {unresolved.length > 0 && (
        <button type="button" className="kv-button" onClick={() => void clearAll()} data-testid="alerts-clear">
          {c('clearAll')}
        </button>
      )}
    </section>
  );
});

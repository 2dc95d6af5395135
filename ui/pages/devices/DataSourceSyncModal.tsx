import { useState } from 'react';
import { useTranslation } from 'react-i18next';
import { deviceStore } from '../../devices';
import { type NetBoxSyncResult, type NetboxSettings, syncNetboxDevices, testNetboxConnection } from '../../operations/netboxSync';
import { coreLineText, shownError } from '../../shell/coreErrors';
import { SpinnerRing } from '../../shell/LoadingCard';

type Translate = (key: string, values?: Record<string, unknown>) => string;

/**
 * The panel's synchronisation: sync, import the records (addresses already stored are updated), reload the list.
 * `setStatus` gets every progress text and the closing text; the result goes to `setResult`.
 */
export async function runNetboxSync(
  settings: NetboxSettings,
  t: Translate,
  setStatus: (text: string) => void,
  setResult: (result: NetBoxSyncResult) => void,
  reload: () => Promise<void>,
): Promise<void> {
  const n = (key: string, values?: Record<string, unknown>) => t(`devicePage.netbox.${key}`, values);
  if (!settings.enabled || !settings.url || !settings.token) return setStatus(n('notConfigured'));
  try {
    const result = await syncNetboxDevices(settings, setStatus);
    if (result.success && result.devices.length > 0) {
      const { added, updated, clearsKept } = await deviceStore.importDevices(result.devices, true);
      // A value NetBox cleared that was edited here since stays, listed for the person to settle.
      const kept = clearsKept.map(({ device, member }) => ({ device: device.name ?? '', error: n(`clearKept.${member}`) }));
      setResult({
        ...result,
        errors: [...result.errors, ...kept],
        added: added.length,
        importedAdded: added.length,
        updated: updated.length,
        importedUpdated: updated.length,
      });
      await reload();
      setStatus(
        [
          n('added', { a: added.length, count: added.length }),
          n('updated', { u: updated.length, count: updated.length }),
          n('found', { n: result.alerts, count: result.alerts }),
        ].join(n('joiner')),
      );
    } else if (result.success) {
      setResult(result);
      setStatus(n('none'));
    } else {
      setResult(result);
      setStatus(n('failed', { message: result.errors.map((e) => coreLineText(e.error)).join(n('joiner')) }));
    }
  } catch (error) {
    console.error('同步失败:', error);
    setStatus(n('exception', { message: shownError(error) }));
  }
}

export interface DataSourceSyncModalProps {
  netboxConfig: NetboxSettings | null;
  onNetboxConfigChange: (settings: NetboxSettings) => void;
  onSync: () => void;
  onCancel: () => void;
  isSyncing: boolean;
  syncResult: NetBoxSyncResult | null;
  syncProgress: string;
}

/** The NetBox data source: its settings, the connection test, and the synchronisation's progress and result. */
export function DataSourceSyncModal({ netboxConfig, onNetboxConfigChange, onSync, onCancel, isSyncing, syncResult, syncProgress }: DataSourceSyncModalProps) {
  const { t } = useTranslation();
  const n = (key: string) => t(`devicePage.netbox.${key}`);
  const [testing, setTesting] = useState(false);
  const [tested, setTested] = useState<{ success: boolean; message: string } | null>(null);
  if (!netboxConfig) {
    console.error('DataSourceSyncModal: Missing config props');
    return null;
  }
  const change = (patch: Partial<NetboxSettings>) => onNetboxConfigChange({ ...netboxConfig, ...patch });
  const test = async () => {
    // The last answer stays until the next one replaces it.
    setTesting(true);
    try {
      setTested(await testNetboxConnection(netboxConfig));
    } catch (error) {
      setTested({ success: false, message: shownError(error) || n('testFailed') });
    } finally {
      setTesting(false);
    }
  };
  const start = async () => {
    try {
      await deviceStore.saveDataSourceConfig({ netbox: netboxConfig });
    } catch (error) {
      console.error('保存配置失败:', error);
    }
    onSync();
  };
  const busy = testing || isSyncing;
  return (
    <div className="kv-backdrop kv-backdrop-anchored">
      <div className="kv-dialog kv-netbox-dialog" role="dialog" aria-modal="true" aria-label={n('title')} data-testid="netbox-dialog">
        <div className="kv-settings-header">
          <h2>{n('title')}</h2>
          <button type="button" className="kv-button" data-dialog-close aria-label={n('close')} onClick={onCancel}>
            ×
          </button>
        </div>
        <div className="kv-form-grid">
          <label className="kv-field">
            <span>
              {n('url')} <span className="kv-required">*</span>
            </span>
            <input
              type="text"
              value={netboxConfig.url}
              placeholder={n('urlPlaceholder')}
              onChange={(e) => change({ url: e.target.value })}
              data-testid="netbox-url"
            />
          </label>
          <label className="kv-field">
            <span>
              {n('token')} <span className="kv-required">*</span>
            </span>
            <input
              type="password"
              value={netboxConfig.token}
              placeholder={n('tokenPlaceholder')}
              onChange={(e) => change({ token: e.target.value })}
              data-testid="netbox-token"
            />
          </label>
        </div>
        <label className="kv-check">
          <input id="netbox-enabled" type="checkbox" checked={netboxConfig.enabled} onChange={(e) => change({ enabled: e.target.checked })} />
          <span>{n('enabled')}</span>
        </label>
        <label className="kv-check" title={n('verifyTlsHint')}>
          <input
            type="checkbox"
            checked={netboxConfig.verifyTls !== false}
            onChange={(e) => change({ verifyTls: e.target.checked })}
            data-testid="netbox-verify-tls"
          />
          <span>{n('verifyTls')}</span>
        </label>
        <div className="kv-dialog-buttons">
          <button type="button" className="kv-button" disabled={busy} onClick={() => void test()} data-testid="netbox-test">
            {testing ? (
              <>
                <SpinnerRing small /> {n('testing')}
              </>
            ) : (
              n('test')
            )}
          </button>
          <button type="button" className="kv-button kv-primary" disabled={busy} onClick={() => void start()} data-testid="netbox-sync">
            {isSyncing ? n('syncing') : n('start')}
          </button>
          <button type="button" className="kv-button" onClick={onCancel} data-testid="netbox-close">
            {n('close')}
          </button>
        </div>
        {tested && (
          <div className={tested.success ? 'kv-message kv-message-success' : 'kv-message kv-message-error'} role="status" data-testid="netbox-test-message">
            {tested.message}
          </div>
        )}
        {isSyncing && syncProgress && (
          <div className="kv-message" data-testid="netbox-progress">
            <strong>{n('progress')}</strong> <SpinnerRing small /> {syncProgress}
          </div>
        )}
        {!isSyncing && syncProgress && (
          <div className="kv-hint" role="status" data-testid="netbox-status">
            {syncProgress}
          </div>
        )}
        {syncResult && !isSyncing && (
          <div className="kv-message" data-testid="netbox-result">
            <strong>{n('result')}</strong>
            <div>
              {n('addedDevices')}: {syncResult.importedAdded || syncResult.added}
            </div>
            <div>
              {n('updatedDevices')}: {syncResult.importedUpdated || syncResult.updated}
            </div>
            {syncResult.fetchedTotal > 0 && (
              <div>
                {n('fetched')}: {syncResult.fetchedTotal}
              </div>
            )}
            <div>
              {n('alerts')}: {syncResult.alerts}
            </div>
            {syncResult.errors.length > 0 && (
              <div data-testid="netbox-errors">
                <div>{n('errors')}</div>
                {syncResult.errors.map((e, i) => (
                  <div key={i}>
                    {e.device}: {coreLineText(e.error)}
                  </div>
                ))}
              </div>
            )}
          </div>
        )}
      </div>
    </div>
  );
}

import { useEffect, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { deviceStore } from '../../devices';
import { syncNetboxDevices } from '../../devices/pendingSeams';
import { errorText } from '../../shell/native';

/** Whether the NetBox data source can sync: enabled, with an address and a token. */
export async function netboxSource(): Promise<{ url: string; token: string } | null> {
  const config = await deviceStore.loadDataSourceConfig();
  const netbox = config.netbox;
  return netbox?.enabled && netbox.url && netbox.token ? { url: netbox.url, token: netbox.token } : null;
}

/** Runs the NetBox sync, reporting its progress and outcome through `say`; resolves after the list reload. */
export async function runNetboxSync(say: (text: string) => void, reload: () => Promise<void>, t: (key: string, values?: Record<string, unknown>) => string) {
  const n = (key: string, values?: Record<string, unknown>) => t(`devicePage.netbox.${key}`, values);
  const source = await netboxSource();
  if (!source) return say(n('notConfigured'));
  try {
    const outcome = await syncNetboxDevices(source, say);
    if (!outcome.success) return say(`${n('failed')}${outcome.errors.join(', ')}`);
    if (outcome.devices.length === 0) return say(n('none'));
    const { added, updated } = await deviceStore.importDevices(outcome.devices, true);
    const stored = await deviceStore.loadDevices();
    let alerts = 0;
    for (const group of outcome.alerts) {
      const device = stored.find((d) => d.ip === group.ip);
      if (!device) continue;
      for (const alert of group.alerts) {
        if (await deviceStore.createAlert(device.id, alert)) alerts += 1;
      }
    }
    await reload();
    say([n('added', { a: added.length }), n('updated', { u: updated.length }), n('found', { n: alerts })].join(n('joiner')));
  } catch (error) {
    say(`${n('exception')}: ${errorText(error)}`);
  }
}

/** The data-source panel: starts a sync and shows its progress and outcome. */
export function NetboxSyncDialog({ onClose, reload, autoStart }: { onClose: () => void; reload: () => Promise<void>; autoStart: boolean }) {
  const { t } = useTranslation();
  const [lines, setLines] = useState<string[]>([]);
  const [running, setRunning] = useState(false);
  const start = async () => {
    setRunning(true);
    setLines([]);
    await runNetboxSync((text) => setLines((old) => [...old, text]), reload, (key, values) => t(key, values ?? {}));
    setRunning(false);
  };
  // Refresh with an enabled data source syncs at once.
  useEffect(() => {
    if (autoStart) void start();
  }, []); // eslint-disable-line react-hooks/exhaustive-deps
  return (
    <div className="kv-backdrop">
      <div className="kv-dialog" role="dialog" aria-modal="true" aria-label={t('devicePage.netbox.title')} data-testid="netbox-dialog">
        <h2>{t('devicePage.netbox.title')}</h2>
        <pre className="kv-dialog-message" data-testid="netbox-log">{lines.join('\n')}</pre>
        <div className="kv-dialog-buttons">
          <button type="button" className="kv-button" disabled={running} onClick={onClose}>
            {t('devicePage.collectDialog.cancel')}
          </button>
          <button type="button" className="kv-button kv-primary" disabled={running} onClick={() => void start()} data-testid="netbox-sync">
            {t('devicePage.netbox.sync')}
          </button>
        </div>
      </div>
    </div>
  );
}

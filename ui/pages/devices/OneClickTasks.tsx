import { useEffect, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { useNavigate } from 'react-router';
import { modelLabel, vendorLabel, type DeviceRecord } from '../../devices';
import { oneClickTasks } from '../../operations/backgroundServices';
import { isNetworkAsset, type TaskKind } from '../../devices/backgroundTasks';
import type { OneClickRequest } from '../../operations/oneClickTasks';
import { assetKindOf } from '../../devices/vendors';
import { getActiveModelConfig } from '../../workbench/models';
import { confirmDialog, showNotice } from '../../shell/dialog';
import { translate } from '../../shell/i18n';

function channelKey(device: DeviceRecord): 'ssh' | 'telnet' | 'snmp' | 'none' {
  if (device.sshConfig) return 'ssh';
  if (device.telnetConfig) return 'telnet';
  if (device.snmpConfig) return 'snmp';
  return 'none';
}

function skipReasonKey(kind: TaskKind, device: DeviceRecord): string {
  if (kind === 'backup') return isNetworkAsset(device) ? 'noCommandChannel' : 'notNetwork';
  if (device.sshConfig || device.telnetConfig || device.snmpConfig) return 'notEligible';
  return assetKindOf(device) === 'linux' ? 'noCommandChannel' : 'noChannel';
}

function ConfirmDialog({ request, onClose }: { request: OneClickRequest; onClose: () => void }) {
  const { t } = useTranslation();
  const c = (key: string, values?: Record<string, unknown>) => t(`backgroundTasks.confirm.${key}`, values ?? {});
  const [syncArp, setSyncArp] = useState(request.syncArpToIpam);
  const [discoverLinks, setDiscoverLinks] = useState(request.discoverLinks);
  const anyNetwork = request.runnableDevices.some(isNetworkAsset);
  const deviceLabel = (device: DeviceRecord) => {
    const vendor = device.vendor && vendorLabel(device.vendor);
    const status = device.status && ['online', 'offline', 'warning', 'error'].includes(device.status) ? t(`devices.status.${device.status}`) : device.status;
    return [device.name || device.ip, vendor, modelLabel(device.model), status].filter(Boolean).join(' / ');
  };
  const table = (heading: string, column: string, devices: DeviceRecord[], testId: string, cell: (device: DeviceRecord) => string) => (
    <>
      <h3>
        {c(heading)} <span className="kv-hint">{c('count', { n: devices.length, count: devices.length })}</span>
      </h3>
      <table className="kv-table">
        <thead>
          <tr>
            <th>{c('device')}</th>
            <th>{c('ip')}</th>
            <th>{c(column)}</th>
          </tr>
        </thead>
        <tbody>
          {devices.map((device) => (
            <tr key={device.id} data-testid={testId}>
              <td>{deviceLabel(device)}</td>
              <td>{device.ip}</td>
              <td>{cell(device)}</td>
            </tr>
          ))}
        </tbody>
      </table>
    </>
  );
  const run = () => {
    onClose();
    oneClickTasks.confirmOneClickRequest({ ...request, syncArpToIpam: syncArp, discoverLinks });
  };
  return (
    <div className="kv-backdrop">
      <div
        className="kv-dialog kv-config-dialog"
        role="dialog"
        aria-modal="true"
        aria-label={c('title', { title: request.title })}
        data-testid="one-click-confirm"
      >
        <div className="kv-settings-header">
          <h2>{c('title', { title: request.title })}</h2>
          <button type="button" className="kv-button" data-dialog-close onClick={onClose}>
            {c('close')}
          </button>
        </div>
        <p data-testid="one-click-scope">
          {c('scope', { r: request.requestedDevices.length, x: request.runnableDevices.length, k: request.skippedDevices.length })}
        </p>
        {request.kind === 'collection' && (
          <>
            <label className="kv-check" title={anyNetwork ? undefined : c('syncArpDisabled')}>
              <input type="checkbox" disabled={!anyNetwork} checked={anyNetwork && syncArp} onChange={(e) => setSyncArp(e.target.checked)} />
              <span>
                {c('syncArp')}
                <br />
                <span className="kv-hint">{c('syncArpHint')}</span>
              </span>
            </label>
            <label className="kv-check">
              <input type="checkbox" checked={discoverLinks} onChange={(e) => setDiscoverLinks(e.target.checked)} />
              <span>
                {c('discoverLinks')}
                <br />
                <span className="kv-hint">{c('discoverLinksHint')}</span>
              </span>
            </label>
          </>
        )}
        {table('runnable', 'channel', request.runnableDevices, 'one-click-runnable', (device) =>
          t(`backgroundTasks.channels.${request.kind === 'backup' ? 'backup' : channelKey(device)}`),
        )}
        {request.skippedDevices.length > 0 &&
          table('skipped', 'reason', request.skippedDevices, 'one-click-skipped', (device) => c(`reasons.${skipReasonKey(request.kind, device)}`))}
        <div className="kv-dialog-buttons">
          <button type="button" className="kv-button" onClick={onClose}>
            {c('cancel')}
          </button>
          <button type="button" className="kv-button kv-primary" onClick={run} data-testid="one-click-run">
            {c('run')}
          </button>
        </div>
      </div>
    </div>
  );
}

/**
 * True when a model is configured; otherwise a dialog titled `title` says so and offers the model settings.
 */
export async function modelConfigured(title: string, navigate: (path: string) => void): Promise<boolean> {
  if (await getActiveModelConfig()) return true;
  const go = await confirmDialog({
    title,
    message: translate('backgroundTasks.inspection.noModel'),
    primaryLabel: translate('backgroundTasks.inspection.goToSettings'),
    secondaryLabel: translate('backgroundTasks.confirm.cancel'),
  });
  if (go) navigate('/model-settings');
  return false;
}

/**
 * The one-click tasks of the page's toolbar: `start` checks what the task needs and asks for confirmation in
 * `dialog`, which the page renders.
 */
export function useOneClickTasks(ticked: DeviceRecord[], onDevicesChanged: () => void | Promise<void>) {
  const { t } = useTranslation();
  const navigate = useNavigate();
  const [request, setRequest] = useState<OneClickRequest | null>(null);

  useEffect(() => {
    oneClickTasks.setPageHooks({ reloadDevices: onDevicesChanged, deviceUpdated: () => void onDevicesChanged() });
    return () => oneClickTasks.setPageHooks(null);
  }, [onDevicesChanged]);

  const start = async (kind: TaskKind) => {
    if (kind === 'inspection' && !(await modelConfigured(t('backgroundTasks.inspection.noModelTitle'), navigate))) return;
    const prepared = oneClickTasks.prepareOneClickRequest(kind, ticked);
    if ('error' in prepared) showNotice({ title: t('backgroundTasks.noticeTitle'), message: prepared.error });
    else setRequest(prepared.request);
  };

  return { start, dialog: request ? <ConfirmDialog request={request} onClose={() => setRequest(null)} /> : null };
}

import { useEffect, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { useNavigate } from 'react-router';
import type { DeviceRecord } from '../../devices';
import { oneClickTasks } from '../../devices/backgroundServices';
import { isNetworkAsset, type TaskKind } from '../../devices/backgroundTasks';
import type { OneClickRequest } from '../../devices/oneClickTasks';
import { assetKindOf, normalizeVendor, vendorFamilies } from '../../devices/vendors';
import { getActiveModelConfig } from '../../collection/pendingSeams';
import { confirmDialog, showNotice } from '../../shell/dialog';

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
    const family = normalizeVendor(device.vendor);
    const vendor = device.vendor && (vendorFamilies as readonly string[]).includes(device.vendor) ? t(`devices.vendors.${family}`) : device.vendor;
    const status = device.status && ['online', 'offline', 'warning', 'error'].includes(device.status) ? t(`devices.status.${device.status}`) : device.status;
    return [device.name || device.ip, vendor, device.model, status].filter(Boolean).join(' / ');
  };
  const run = () => {
    onClose();
    oneClickTasks.confirmOneClickRequest({ ...request, syncArpToIpam: syncArp, discoverLinks });
  };
  return (
    <div className="kv-backdrop">
      <div className="kv-dialog kv-config-dialog" role="dialog" aria-modal="true" aria-label={c('title', { title: request.title })} data-testid="one-click-confirm">
        <div className="kv-settings-header">
          <h2>{c('title', { title: request.title })}</h2>
          <button type="button" className="kv-button" onClick={onClose}>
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
        <h3>
          {c('runnable')} <span className="kv-hint">{c('count', { n: request.runnableDevices.length })}</span>
        </h3>
        <table className="kv-table">
          <thead>
            <tr>
              <th>{c('device')}</th>
              <th>{c('ip')}</th>
              <th>{c('channel')}</th>
            </tr>
          </thead>
          <tbody>
            {request.runnableDevices.map((device) => (
              <tr key={device.id} data-testid="one-click-runnable">
                <td>{deviceLabel(device)}</td>
                <td>{device.ip}</td>
                <td>{t(`backgroundTasks.channels.${request.kind === 'backup' ? 'backup' : channelKey(device)}`)}</td>
              </tr>
            ))}
          </tbody>
        </table>
        {request.skippedDevices.length > 0 && (
          <>
            <h3>
              {c('skipped')} <span className="kv-hint">{c('count', { n: request.skippedDevices.length })}</span>
            </h3>
            <table className="kv-table">
              <thead>
                <tr>
                  <th>{c('device')}</th>
                  <th>{c('ip')}</th>
                  <th>{c('reason')}</th>
                </tr>
              </thead>
              <tbody>
                {request.skippedDevices.map((device) => (
                  <tr key={device.id} data-testid="one-click-skipped">
                    <td>{deviceLabel(device)}</td>
                    <td>{device.ip}</td>
                    <td>{c(`reasons.${skipReasonKey(request.kind, device)}`)}</td>
                  </tr>
                ))}
              </tbody>
            </table>
          </>
        )}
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

/** The toolbar's one-click buttons and their confirmation dialog. */
export function OneClickButtons({ ticked, onDevicesChanged }: { ticked: DeviceRecord[]; onDevicesChanged: () => void | Promise<void> }) {
  const { t } = useTranslation();
  const navigate = useNavigate();
  const [request, setRequest] = useState<OneClickRequest | null>(null);

  useEffect(() => {
    oneClickTasks.setPageHooks({ reloadDevices: onDevicesChanged, deviceUpdated: () => void onDevicesChanged() });
    return () => oneClickTasks.setPageHooks(null);
  }, [onDevicesChanged]);

  const start = async (kind: TaskKind) => {
    if (kind === 'inspection' && !(await getActiveModelConfig())) {
      const go = await confirmDialog({
        title: t('backgroundTasks.inspection.noModelTitle'),
        message: t('backgroundTasks.inspection.noModel'),
        primaryLabel: t('backgroundTasks.inspection.goToSettings'),
        secondaryLabel: t('backgroundTasks.confirm.cancel'),
      });
      if (go) navigate('/model-settings');
      return;
    }
    const prepared = oneClickTasks.prepareOneClickRequest(kind, ticked);
    if ('error' in prepared) showNotice({ title: t('backgroundTasks.noticeTitle'), message: prepared.error });
    else setRequest(prepared.request);
  };

  return (
    <>
      {(['backup', 'collection', 'inspection'] as TaskKind[]).map((kind) => (
        <button key={kind} type="button" className="kv-button" onClick={() => void start(kind)} data-testid={`one-click-${kind}`}>
          {t(`backgroundTasks.buttons.${kind}`)}
        </button>
      ))}
      {request && <ConfirmDialog request={request} onClose={() => setRequest(null)} />}
    </>
  );
}

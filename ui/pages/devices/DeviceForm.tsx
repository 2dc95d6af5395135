import { type FormEvent, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { showNotice } from '../../shell/dialog';
import { errorText } from '../../shell/native';
import { type AssetKind, type DeviceRecord, vendorFamilies } from '../../devices';

export interface DeviceFormRecord {
  name: string;
  ip: string;
  vendor: string;
  assetKind: AssetKind;
  model: string;
  serialNumber?: string;
  deviceGroup: string;
  deviceType?: string;
  rackPosition?: string;
  webAccess?: { enabled: true; protocol: 'https' | 'http'; port: number; path?: string };
}

const assetKinds: AssetKind[] = ['network', 'linux', 'web', 'other'];
const typeDefaults = new Set(['Linux 服务器', 'Web 类资产']);

function initialState(device?: DeviceRecord) {
  const family = (vendorFamilies as readonly string[]).includes(device?.vendor ?? '') ? device!.vendor! : '其他';
  const web = device?.webAccess;
  return {
    name: device?.name ?? '',
    ip: device?.ip ?? '',
    assetKind: (device?.assetKind as AssetKind) ?? 'network',
    vendorChoice: device ? family : '其他',
    vendorText: device && family === '其他' && device.vendor !== '其他' ? (device.vendor ?? '') : '',
    model: device?.model ?? '',
    serialNumber: device?.serialNumber ?? '',
    deviceGroup: device?.metadata?.deviceGroup ?? '',
    deviceType: device?.deviceType ?? '',
    rackPosition: device?.rackPosition ?? '',
    webEnabled: web?.enabled === true,
    protocol: (web?.protocol === 'http' ? 'http' : 'https') as 'https' | 'http',
    port: String(web?.port ?? 443),
    path: web?.path ?? '',
  };
}

interface Props {
  device?: DeviceRecord;
  onSave: (record: DeviceFormRecord) => Promise<void>;
  onClose: () => void;
}

/** The dialog in which a device is added or edited. */
export function DeviceForm({ device, onSave, onClose }: Props) {
  const { t } = useTranslation();
  const [form, setForm] = useState(() => initialState(device));
  const [saving, setSaving] = useState(false);
  const set = <K extends keyof typeof form>(key: K, value: (typeof form)[K]) => setForm((old) => ({ ...old, [key]: value }));
  const network = form.assetKind === 'network';

  const changeAssetKind = (kind: AssetKind) =>
    setForm((old) => {
      const next = { ...old, assetKind: kind };
      if (kind === 'linux') Object.assign(next, { vendorChoice: '其他', deviceType: 'Linux 服务器' });
      else if (kind === 'web') next.deviceType = 'Web 类资产';
      else if (!device || typeDefaults.has(old.deviceType)) next.deviceType = '';
      return next;
    });

  const submit = async (event: FormEvent) => {
    event.preventDefault();
    if (saving) return;
    const vendor =
      form.vendorChoice !== '其他' ? form.vendorChoice : form.vendorText.trim() || (network ? '' : '其他');
    if (!form.name || !form.ip || !vendor || !form.deviceGroup || (network && !form.model.trim())) {
      showNotice({ title: t('devices.noticeTitle'), message: t('devices.form.required') });
      return;
    }
    const port = Number(form.port);
    const record: DeviceFormRecord = {
      name: form.name,
      ip: form.ip,
      vendor,
      assetKind: form.assetKind,
      model: form.model.trim(),
      deviceGroup: form.deviceGroup,
    };
    if (form.serialNumber.trim()) record.serialNumber = form.serialNumber.trim();
    if (form.deviceType) record.deviceType = form.deviceType;
    if (form.rackPosition) record.rackPosition = form.rackPosition;
    if (form.webEnabled) {
      record.webAccess = {
        enabled: true,
        protocol: form.protocol,
        port: Number.isInteger(port) && port > 0 && port <= 65535 ? port : 443,
      };
      if (form.path.trim()) record.webAccess.path = form.path.trim();
    }
    setSaving(true);
    try {
      await onSave(record);
    } catch (error) {
      showNotice({ title: t('devices.noticeTitle'), message: `${t('devices.form.saveFailed')}: ${errorText(error)}` });
    } finally {
      setSaving(false);
    }
  };

  const required = <span className="kv-required">*</span>;
  const title = device ? t('devices.form.editTitle') : t('devices.form.addTitle');
  const optional = t('devices.form.optionalPlaceholder');

  return (
    <div className="kv-backdrop">
      <form className="kv-dialog kv-device-form" role="dialog" aria-modal="true" aria-label={title} onSubmit={submit} data-testid="device-form">
        <div className="kv-settings-header">
          <h2>{title}</h2>
          <button type="button" className="kv-button" onClick={onClose}>
            {t('devices.form.close')}
          </button>
        </div>
        <div className="kv-form-grid">
          <label className="kv-field">
            <span>{t('devices.form.name')}{required}</span>
            <input value={form.name} onChange={(e) => set('name', e.target.value)} data-testid="form-name" />
          </label>
          <label className="kv-field">
            <span>{t('devices.form.ip')}{required}</span>
            <input value={form.ip} placeholder="192.168.1.1" onChange={(e) => set('ip', e.target.value)} data-testid="form-ip" />
          </label>
          <label className="kv-field">
            <span>{t('devices.form.assetKind')}{required}</span>
            <select value={form.assetKind} onChange={(e) => changeAssetKind(e.target.value as AssetKind)} data-testid="form-asset-kind">
              {assetKinds.map((kind) => (
                <option key={kind} value={kind}>{t(`devices.assetKinds.${kind}`)}</option>
              ))}
            </select>
          </label>
          <label className="kv-field">
            <span>{t('devices.form.vendor')}{required}</span>
            <select value={form.vendorChoice} onChange={(e) => set('vendorChoice', e.target.value)} data-testid="form-vendor">
              {vendorFamilies.map((family) => (
                <option key={family} value={family}>{t(`devices.vendors.${family}`)}</option>
              ))}
            </select>
          </label>
          {form.vendorChoice === '其他' && (
            <label className="kv-field">
              <span>{t('devices.form.vendorName')}{network && required}</span>
              <input
                value={form.vendorText}
                placeholder={network ? t('devices.form.vendorRequired') : optional}
                onChange={(e) => set('vendorText', e.target.value)}
                data-testid="form-vendor-text"
              />
            </label>
          )}
          <label className="kv-field">
            <span>{t('devices.form.model')}{network && required}</span>
            <input
              value={form.model}
              placeholder={network ? t('devices.form.modelRequired') : optional}
              onChange={(e) => set('model', e.target.value)}
              data-testid="form-model"
            />
          </label>
          <label className="kv-field">
            <span>{t('devices.form.serial')}</span>
            <input value={form.serialNumber} placeholder={t('devices.form.serialPlaceholder')} onChange={(e) => set('serialNumber', e.target.value)} data-testid="form-serial" />
          </label>
          <label className="kv-field">
            <span>{t('devices.form.group')}{required}</span>
            <input value={form.deviceGroup} placeholder={t('devices.form.groupPlaceholder')} onChange={(e) => set('deviceGroup', e.target.value)} data-testid="form-group" />
          </label>
          <label className="kv-field">
            <span>{t('devices.form.deviceType')}</span>
            <input value={form.deviceType} placeholder={t('devices.form.deviceTypePlaceholder')} onChange={(e) => set('deviceType', e.target.value)} data-testid="form-device-type" />
            <small className="kv-hint">{t('devices.form.deviceTypeHint')}</small>
          </label>
          <label className="kv-field">
            <span>{t('devices.form.rack')}</span>
            <input value={form.rackPosition} placeholder={t('devices.form.rackPlaceholder')} onChange={(e) => set('rackPosition', e.target.value)} data-testid="form-rack" />
          </label>
        </div>
        <label className="kv-check">
          <input type="checkbox" checked={form.webEnabled} onChange={(e) => set('webEnabled', e.target.checked)} data-testid="form-web" />
          {t('devices.form.enableWeb')}
        </label>
        {form.webEnabled && (
          <div className="kv-form-grid">
            <label className="kv-field">
              <span>{t('devices.form.protocol')}</span>
              <select
                value={form.protocol}
                onChange={(e) => {
                  const protocol = e.target.value as 'https' | 'http';
                  setForm((old) => ({ ...old, protocol, port: protocol === 'https' ? '443' : '80' }));
                }}
                data-testid="form-protocol"
              >
                <option value="https">HTTPS</option>
                <option value="http">HTTP</option>
              </select>
            </label>
            <label className="kv-field">
              <span>{t('devices.form.port')}</span>
              <input type="number" min={1} max={65535} value={form.port} onChange={(e) => set('port', e.target.value)} data-testid="form-port" />
            </label>
            <label className="kv-field">
              <span>{t('devices.form.path')}</span>
              <input value={form.path} placeholder="/" onChange={(e) => set('path', e.target.value)} data-testid="form-path" />
            </label>
          </div>
        )}
        <div className="kv-dialog-buttons">
          <button type="button" className="kv-button" onClick={onClose}>
            {t('devices.form.cancel')}
          </button>
          <button type="submit" className="kv-button kv-primary" disabled={saving} data-testid="form-save">
            {saving ? t('devices.form.saving') : t('devices.form.save')}
          </button>
        </div>
      </form>
    </div>
  );
}

import { useState } from 'react';
import { useTranslation } from 'react-i18next';
import { showNotice } from '../../shell/dialog';
import { showToast } from '../../shell/toast';
import { failureNotice, type IpamSourceSettings, phpipamAuthModes, type PhpipamAuthMode, saveIpamSourceSettings, savedNotice } from '../../ipam/sources';

interface Props {
  settings: IpamSourceSettings;
  /** Every edit takes effect on the page at once (readiness, the sync buttons, the next sync). */
  onChange: (settings: IpamSourceSettings) => void;
  onClose: () => void;
}

/** The NetBox and phpIPAM settings side by side; "保存" persists them with the secrets encrypted. */
export function IpamSourceSettingsDialog({ settings, onChange, onClose }: Props) {
  const { t } = useTranslation();
  const [saving, setSaving] = useState(false);
  const { netbox, phpipam } = settings;
  const setNetbox = (patch: Partial<IpamSourceSettings['netbox']>) => onChange({ ...settings, netbox: { ...netbox, ...patch } });
  const setPhpipam = (patch: Partial<IpamSourceSettings['phpipam']>) => onChange({ ...settings, phpipam: { ...phpipam, ...patch } });
  const userMode = phpipam.authMode !== 'ssl_app_code_token';

  async function save() {
    setSaving(true);
    try {
      await saveIpamSourceSettings(settings);
      onClose();
      const saved = savedNotice();
      showToast(saved.message, saved.title);
    } catch (error) {
      showNotice(failureNotice('saveFailed', error));
    } finally {
      setSaving(false);
    }
  }

  const field = (label: string, testId: string, value: string, change: (value: string) => void, secret = false) => (
    <label className="kv-field">
      <span>{label}</span>
      <input type={secret ? 'password' : 'text'} autoComplete="off" data-testid={testId} value={value} onChange={(event) => change(event.target.value)} />
    </label>
  );
  const enabledBox = (checked: boolean, testId: string, change: (enabled: boolean) => void) => (
    <label className="kv-check">
      <input type="checkbox" data-testid={testId} checked={checked} onChange={(event) => change(event.target.checked)} />
      {t('ipamSources.enabled')}
    </label>
  );
  const verify = (checked: boolean, testId: string, change: (verifyTls: boolean) => void) => (
    <>
      <label className="kv-check">
        <input type="checkbox" name="verifyTls" data-testid={testId} checked={checked} onChange={(event) => change(event.target.checked)} />
        {t('ipamSources.verifyTls')}
      </label>
      {!checked && <p className="kv-hint">{t('ipamSources.verifyTlsOff')}</p>}
    </>
  );

  return (
    <div className="kv-backdrop">
      <div className="kv-dialog kv-ipam-sources" role="dialog" aria-modal="true" aria-label={t('ipamSources.title')} data-testid="ipam-sources-dialog">
        <div className="kv-dialog-title">
          <h3>{t('ipamSources.title')}</h3>
          <button type="button" className="kv-button" aria-label={t('ipamSources.close')} data-dialog-close data-testid="ipam-sources-close" onClick={onClose}>
            ×
          </button>
        </div>
        <p className="kv-hint">{t('ipamSources.subtitle')}</p>
        <div className="kv-ipam-sources-columns" style={{ display: 'grid', gridTemplateColumns: '1fr 1fr', gap: '16px' }}>
          <section data-testid="ipam-sources-netbox">
            <h4>NetBox</h4>
            {enabledBox(netbox.enabled, 'netbox-enabled', (enabled) => setNetbox({ enabled }))}
            {field(t('ipamSources.url'), 'netbox-url', netbox.url, (url) => setNetbox({ url }))}
            {field(t('ipamSources.token'), 'netbox-token', netbox.token, (token) => setNetbox({ token }), true)}
            {verify(netbox.verifyTls, 'netbox-verify-tls', (verifyTls) => setNetbox({ verifyTls }))}
          </section>
          <section data-testid="ipam-sources-phpipam">
            <h4>phpIPAM</h4>
            {enabledBox(phpipam.enabled, 'phpipam-enabled', (enabled) => setPhpipam({ enabled }))}
            {field(t('ipamSources.url'), 'phpipam-url', phpipam.url, (url) => setPhpipam({ url }))}
            {field(t('ipamSources.appId'), 'phpipam-app-id', phpipam.appId, (appId) => setPhpipam({ appId }))}
            <label className="kv-field">
              <span>{t('ipamSources.authMode')}</span>
              <select
                data-testid="phpipam-auth-mode"
                value={phpipam.authMode}
                onChange={(event) => setPhpipam({ authMode: event.target.value as PhpipamAuthMode })}
              >
                {phpipamAuthModes.map((mode) => (
                  <option key={mode} value={mode}>
                    {t(`ipamSources.modes.${mode}`)}
                  </option>
                ))}
              </select>
            </label>
            {userMode ? (
              <>
                {field(t('ipamSources.username'), 'phpipam-username', phpipam.username, (username) => setPhpipam({ username }))}
                {field(t('ipamSources.password'), 'phpipam-password', phpipam.password, (password) => setPhpipam({ password }), true)}
              </>
            ) : (
              field(t('ipamSources.appCode'), 'phpipam-app-code', phpipam.token, (token) => setPhpipam({ token }), true)
            )}
            <p className="kv-hint" data-testid="phpipam-mode-hint">
              {t(`ipamSources.hints.${phpipam.authMode}`)}
            </p>
            {verify(phpipam.verifyTls, 'phpipam-verify-tls', (verifyTls) => setPhpipam({ verifyTls }))}
          </section>
        </div>
        <div className="kv-dialog-buttons">
          <button type="button" className="kv-button" data-testid="ipam-sources-cancel" onClick={onClose}>
            {t('ipamSources.cancel')}
          </button>
          <button type="button" className="kv-button kv-primary" data-testid="ipam-sources-save" disabled={saving} onClick={save}>
            {saving ? t('ipamSources.saving') : t('ipamSources.save')}
          </button>
        </div>
      </div>
    </div>
  );
}

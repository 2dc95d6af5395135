import { shownError } from '../../shell/coreErrors';
import { type ReactNode, useEffect, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { brandConfig } from '../../shell/brand';
import { showNotice } from '../../shell/dialog';
import { showToast } from '../../shell/toast';
import type { Language } from '../../shell/language';
import {
  type AppSettings,
  type NotificationChannel,
  type SmtpChannel,
  updateAppSettings,
  updateNotificationChannel,
  updateNotificationDefaults,
  type WebhookChannel,
  type WebhookHeader,
} from '../../shell/settings';
import { bodyTemplateForLanguage, notificationVariables } from '../../shell/settings/notificationDefaults';
import { testNotificationChannel, validateNotificationChannel } from '../../notifications/notifications';
import { SpinnerRing } from '../../shell/LoadingCard';

interface Props {
  settings: AppSettings;
  onSettingsChange: (settings: AppSettings) => void;
}

type Busy = 'saveEmail' | 'testEmail' | 'saveWebhook' | 'testWebhook' | 'saveDefaults';

function newHeaderId(): string {
  const random = Array.from({ length: 6 }, () => Math.floor(Math.random() * 36).toString(36)).join('');
  return `header-${Date.now()}-${random}`;
}

/** A cleared or invalid entry becomes 0, which validation then refuses. */
function portValue(text: string): number {
  const value = Number(text);
  return text.trim() !== '' && Number.isInteger(value) ? value : 0;
}

function withLanguageBody(settings: AppSettings, language: Language): AppSettings {
  const defaults = settings.notificationDefaults;
  return {
    ...settings,
    notificationDefaults: { ...defaults, emailBodyTemplate: bodyTemplateForLanguage(defaults.emailBodyTemplate, language) },
  };
}

export function NotificationsTab({ settings, onSettingsChange }: Props) {
  const { t, i18n } = useTranslation();
  const language = (i18n.language === 'en-US' ? 'en-US' : 'zh-CN') as Language;
  const [draft, setDraft] = useState(() => withLanguageBody(settings, language));
  const [busy, setBusy] = useState<Busy | null>(null);

  useEffect(() => {
    setDraft((current) => withLanguageBody(current, language));
  }, [language]);

  const [smtp, webhook] = draft.notificationChannels;
  const setSmtp = (change: Partial<SmtpChannel>) =>
    setDraft((d) => ({ ...d, notificationChannels: [{ ...d.notificationChannels[0], ...change }, d.notificationChannels[1]] }));
  const setWebhook = (change: Partial<WebhookChannel>) =>
    setDraft((d) => ({ ...d, notificationChannels: [d.notificationChannels[0], { ...d.notificationChannels[1], ...change }] }));
  const setHeader = (id: string, change: Partial<WebhookHeader>) =>
    setWebhook({ headers: webhook.headers.map((h) => (h.id === id ? { ...h, ...change } : h)) });
  const setDefaults = (change: Partial<AppSettings['notificationDefaults']>) =>
    setDraft((d) => ({ ...d, notificationDefaults: { ...d.notificationDefaults, ...change } }));

  const run = async (which: Busy, work: () => Promise<void>) => {
    if (busy) return;
    setBusy(which);
    try {
      await work();
    } finally {
      setBusy(null);
    }
  };

  const adopt = (stored: AppSettings) => {
    onSettingsChange(stored);
    setDraft(withLanguageBody(stored, language));
  };

  const saveChannel = (which: Busy, channel: NotificationChannel) =>
    run(which, async () => {
      const invalid = validateNotificationChannel(channel);
      if (invalid) return showNotice({ title: t('settings.notices.saveFailedTitle'), message: invalid });
      try {
        if (channel.type === 'webhook') {
          await updateNotificationDefaults({ ...draft.notificationDefaults, webhookBodyTemplate: channel.bodyTemplate });
        }
        adopt(await updateNotificationChannel(channel));
        showToast(t('settings.notices.saveSuccessMessage', { name: channel.name }), t('common.saved'));
      } catch (error) {
        console.error('保存通知渠道失败:', error);
        showNotice({ title: t('settings.notices.saveFailedTitle'), message: shownError(error) });
      }
    });

  const testChannel = (which: Busy, channel: NotificationChannel) =>
    run(which, async () => {
      const invalid = validateNotificationChannel(channel);
      if (invalid) return showNotice({ title: t('settings.notices.testFailedTitle'), message: invalid });
      try {
        await testNotificationChannel(channel, language);
        showNotice({
          title: t('settings.notices.testSuccessTitle'),
          message: t('settings.notices.testSuccessMessage', { name: channel.name }),
        });
      } catch (error) {
        console.error('测试通知失败:', error);
        showNotice({ title: t('settings.notices.testFailedTitle'), message: shownError(error) });
      }
    });

  const saveDefaults = () =>
    run('saveDefaults', async () => {
      try {
        adopt(await updateAppSettings(draft));
        showToast(t('settings.notices.defaultTemplatesSaved'), t('common.saved'));
      } catch (error) {
        console.error('保存默认模板失败:', error);
        showNotice({ title: t('settings.notices.saveFailedTitle'), message: shownError(error) });
      }
    });

  const button = (which: Busy, label: string, onClick: () => void, primary = false): ReactNode => (
    <button
      type="button"
      className={primary ? 'kv-button kv-primary' : 'kv-button'}
      disabled={busy === which}
      onClick={onClick}
      data-testid={`notifications-${which}`}
    >
      {busy === which && <SpinnerRing small />}
      {label}
    </button>
  );

  const text = (label: string, value: string, onChange: (v: string) => void, testId: string, extra = {}) => (
    <label className="kv-field">
      <span>{label}</span>
      <input value={value} onChange={(e) => onChange(e.target.value)} data-testid={testId} {...extra} />
    </label>
  );

  return (
    <div className="kv-settings-sections" data-testid="notifications-tab">
      <section className="kv-section">
        <h3>{t('settings.notifications.emailTitle')}</h3>
        <label>
          <input type="checkbox" checked={smtp.enabled} onChange={(e) => setSmtp({ enabled: e.target.checked })} /> {t('common.enabled')}
        </label>
        {text(t('settings.notifications.smtpHost'), smtp.host, (host) => setSmtp({ host }), 'smtp-host', {
          placeholder: 'smtp.example.com',
        })}
        <label className="kv-field">
          <span>{t('settings.notifications.port')}</span>
          <input
            type="number"
            min={1}
            max={65535}
            value={smtp.port === 0 ? '' : smtp.port}
            onChange={(e) => setSmtp({ port: portValue(e.target.value) })}
            onWheel={(e) => e.currentTarget.blur()}
            data-testid="smtp-port"
          />
        </label>
        {text(t('settings.notifications.username'), smtp.username, (username) => setSmtp({ username }), 'smtp-username')}
        {text(t('settings.notifications.password'), smtp.password, (password) => setSmtp({ password }), 'smtp-password', {
          type: 'password',
          placeholder: t('settings.notifications.password'),
          autoComplete: 'new-password',
        })}
        {text(t('settings.notifications.from'), smtp.from, (from) => setSmtp({ from }), 'smtp-from', {
          placeholder: brandConfig.emailSenderExample,
        })}
        {text(t('settings.notifications.to'), smtp.to, (to) => setSmtp({ to }), 'smtp-to', {
          placeholder: 'ops@example.com',
        })}
        <label>
          <input type="checkbox" checked={smtp.useTls} onChange={(e) => setSmtp({ useTls: e.target.checked })} data-testid="smtp-tls" />{' '}
          {t('settings.notifications.useTls')}
        </label>
        <div className="kv-option-row">
          {button('saveEmail', t('settings.notifications.saveEmail'), () => void saveChannel('saveEmail', smtp), true)}
          {button('testEmail', t('settings.notifications.testEmail'), () => void testChannel('testEmail', smtp))}
        </div>
      </section>

      <section className="kv-section">
        <h3>{t('settings.notifications.webhookTitle')}</h3>
        <label>
          <input type="checkbox" checked={webhook.enabled} onChange={(e) => setWebhook({ enabled: e.target.checked })} /> {t('common.enabled')}
        </label>
        {text('Webhook URL', webhook.url, (url) => setWebhook({ url }), 'webhook-url', {
          placeholder: `https://hooks.example.com/${brandConfig.webhookExamplePath}`,
        })}
        <label className="kv-field">
          <span>{t('settings.notifications.method')}</span>
          <select value={webhook.method} onChange={(e) => setWebhook({ method: e.target.value })}>
            <option value="POST">POST</option>
          </select>
        </label>
        <label className="kv-field">
          <span>Content-Type</span>
          <select value={webhook.contentType} onChange={(e) => setWebhook({ contentType: e.target.value })}>
            <option value="application/json">application/json</option>
            <option value="text/plain">text/plain</option>
          </select>
        </label>
        <div className="kv-field">
          <span>{t('settings.notifications.customHeaders')}</span>
          {webhook.headers.length === 0 && <p className="kv-hint">{t('settings.notifications.noHeaders')}</p>}
          {webhook.headers.map((header) => (
            <div className="kv-option-row" key={header.id}>
              <input value={header.key} placeholder="Authorization" onChange={(e) => setHeader(header.id, { key: e.target.value })} />
              <input value={header.value} onChange={(e) => setHeader(header.id, { value: e.target.value })} />
              <label>
                <input type="checkbox" checked={header.enabled} onChange={(e) => setHeader(header.id, { enabled: e.target.checked })} /> {t('common.enabled')}
              </label>
              <button
                type="button"
                className="kv-button"
                aria-label="×"
                onClick={() => setWebhook({ headers: webhook.headers.filter((h) => h.id !== header.id) })}
              >
                ×
              </button>
            </div>
          ))}
          <button
            type="button"
            className="kv-button"
            onClick={() => setWebhook({ headers: [...webhook.headers, { id: newHeaderId(), key: '', value: '', enabled: true }] })}
          >
            {t('settings.notifications.addHeader')}
          </button>
        </div>
        <label className="kv-field">
          <span>{t('settings.notifications.webhookBodyTemplate')}</span>
          <textarea rows={10} value={webhook.bodyTemplate} onChange={(e) => setWebhook({ bodyTemplate: e.target.value })} />
        </label>
        <div className="kv-option-row">
          {button('saveWebhook', t('settings.notifications.saveWebhook'), () => void saveChannel('saveWebhook', webhook), true)}
          {button('testWebhook', t('settings.notifications.testWebhook'), () => void testChannel('testWebhook', webhook))}
        </div>
      </section>

      <section className="kv-section">
        <h3>{t('settings.notifications.defaultTemplatesTitle')}</h3>
        {text(
          t('settings.notifications.emailSubjectTemplate'),
          draft.notificationDefaults.emailSubjectTemplate,
          (emailSubjectTemplate) => setDefaults({ emailSubjectTemplate }),
          'template-subject',
        )}
        <label className="kv-field">
          <span>{t('settings.notifications.emailBodyTemplate')}</span>
          <textarea
            rows={8}
            value={draft.notificationDefaults.emailBodyTemplate}
            onChange={(e) => setDefaults({ emailBodyTemplate: e.target.value })}
            data-testid="template-body"
          />
        </label>
        <div className="kv-option-row">{button('saveDefaults', t('settings.notifications.saveDefaults'), () => void saveDefaults(), true)}</div>
        <p className="kv-hint">
          {t('settings.notifications.availableVariables')}: {notificationVariables.map((name) => `{{${name}}}`).join(' ')}
        </p>
      </section>
    </div>
  );
}

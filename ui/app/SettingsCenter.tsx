import { shownError } from '../shell/coreErrors';
import { type KeyboardEvent, useEffect, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { useSearchParams } from 'react-router';
import { AppearanceTab } from '../pages/settings/AppearanceTab';
import { AuditTab } from '../pages/settings/AuditTab';
import { DataTab } from '../pages/settings/DataTab';
import { EnterpriseTab } from '../pages/settings/EnterpriseTab';
import { UsersTab } from '../pages/settings/UsersTab';
import { NotificationsTab } from '../pages/settings/NotificationsTab';
import { UpdateTab } from '../pages/settings/UpdateTab';
import { ModelsTab } from '../pages/settings/ModelsTab';
import { showNotice } from '../shell/dialog';
import type { Language } from '../shell/language';
import { Spinner } from '../shell/LoadingCard';
import { listedSettingsTabs, selectSettingsTab, type SettingsTab } from './routes';
import { type AppSettings, isEnterpriseMaster, loadAppSettings, loadEnterpriseConfig, type Theme } from '../shell/settings';

interface Props {
  onClose: () => void;
  onThemeChange: (theme: Theme) => Promise<void>;
  onLanguageChange: (language: Language) => Promise<void>;
}

const focusableSelector = ['button', 'a[href]', 'input', 'select', 'textarea', '[tabindex]'].join(',');

function focusableIn(root: HTMLElement): HTMLElement[] {
  return [...root.querySelectorAll<HTMLElement>(focusableSelector)].filter(
    (element) => element.tabIndex >= 0 && !(element as HTMLButtonElement).disabled && element.getClientRects().length > 0,
  );
}

/** The Settings Center: a modal dialog over the page that was open. */
export default function SettingsCenter({ onClose, onThemeChange, onLanguageChange }: Props) {
  const { t } = useTranslation();
  const [params, setParams] = useSearchParams();
  const [enterpriseMaster, setEnterpriseMaster] = useState(false);
  const [settings, setSettings] = useState<AppSettings | null>(null);
  const dialogRef = useRef<HTMLDivElement>(null);
  const closeRef = useRef<HTMLButtonElement>(null);

  useEffect(() => {
    const previous = document.activeElement as HTMLElement | null;
    closeRef.current?.focus();
    void loadEnterpriseConfig().then((config) => setEnterpriseMaster(isEnterpriseMaster(config)));
    loadAppSettings()
      .then(setSettings)
      .catch((error) => {
        console.error('加载应用设置失败:', error);
        showNotice({ title: t('settings.loadFailedTitle'), message: shownError(error) });
      });
    return () => {
      if (previous && previous.isConnected) previous.focus();
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  const tab = selectSettingsTab(params.get('tab'), enterpriseMaster);

  const onKeyDown = (event: KeyboardEvent) => {
    if (event.key === 'Escape') {
      // A dialog of a tab closes itself first; only the Settings Center's own Escape closes it.
      const inner = (event.target as HTMLElement).closest('[role="dialog"]');
      if (event.defaultPrevented || inner !== dialogRef.current) return;
      event.preventDefault();
      event.stopPropagation();
      onClose();
      return;
    }
    if (event.key !== 'Tab' || !dialogRef.current) return;
    const focusable = focusableIn(dialogRef.current);
    if (focusable.length === 0) return;
    const index = focusable.indexOf(document.activeElement as HTMLElement);
    const next = event.shiftKey ? (index <= 0 ? focusable.length - 1 : index - 1) : index === focusable.length - 1 ? 0 : index + 1;
    event.preventDefault();
    focusable[next].focus();
  };

  const chooseTab = (next: SettingsTab) => setParams({ tab: next }, { replace: true });

  let content;
  if (tab === 'appearance') {
    content = settings ? (
      <AppearanceTab settings={settings} onSettingsChange={setSettings} onThemeChange={onThemeChange} onLanguageChange={onLanguageChange} />
    ) : (
      <Spinner label={t('common.loading')} />
    );
  } else if (tab === 'users') {
    content = <UsersTab />;
  } else if (tab === 'audit') {
    content = <AuditTab />;
  } else if (tab === 'data') {
    content = <DataTab />;
  } else if (tab === 'update') {
    content = <UpdateTab />;
  } else if (tab === 'notifications') {
    content = settings ? <NotificationsTab settings={settings} onSettingsChange={setSettings} /> : <Spinner label={t('common.loading')} />;
  } else if (tab === 'models') {
    content = <ModelsTab />;
  } else {
    content = <EnterpriseTab />;
  }

  return (
    <div className="kv-backdrop">
      <div
        className="kv-settings-dialog"
        role="dialog"
        aria-modal="true"
        aria-labelledby="kv-settings-title"
        ref={dialogRef}
        onKeyDown={onKeyDown}
        data-testid="settings-center"
      >
        <header className="kv-settings-header">
          <h2 id="kv-settings-title">{t('settings.title')}</h2>
          <button type="button" className="kv-button" ref={closeRef} onClick={onClose} data-testid="settings-close">
            {t('settings.close')}
          </button>
        </header>
        <div className="kv-settings-body">
          <nav className="kv-settings-tabs" role="tablist">
            {listedSettingsTabs(enterpriseMaster).map((id) => (
              <button
                key={id}
                type="button"
                role="tab"
                aria-selected={id === tab}
                className="kv-settings-tab"
                onClick={() => chooseTab(id)}
                data-testid={`settings-tab-${id}`}
              >
                {t(`settings.tabs.${id}`)}
              </button>
            ))}
          </nav>
          <div className="kv-settings-content" role="tabpanel">
            {content}
          </div>
        </div>
      </div>
    </div>
  );
}

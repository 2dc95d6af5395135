import { lazy, type ReactNode, Suspense, useCallback, useEffect, useState } from 'react';
import { I18nextProvider, useTranslation } from 'react-i18next';
import { commercialLogout } from '../shell/commands/commercial';
import { setDialogLabels, showNotice } from '../shell/dialog';
import { DialogHost } from './DialogHost';
import { applyLanguage, i18n, loadPageTexts } from '../shell/i18n';
import type { Language } from '../shell/language';
import { LoadingCard, useLoadingProgress } from '../shell/LoadingCard';
import { hasCore, window as appWindow } from '../shell/native';
import type { AuthSession } from '../shell/commands/commercial';
import { shownErrorLater } from '../shell/coreErrorsLater';
import type { Theme } from '../shell/settings/appearance';
import { subscribeScheduledBackups } from '../shell/settings/scheduledBackups';
import { hasEnabledScheduledBackup, loadAppearance, updateLanguage, updateTheme } from '../shell/settings/signInStores';
import { SignInScreen } from './SignInScreen';
import { readSignInStatus } from './signInStatus';
import { runScheduledBackupsWhileEnabled } from './scheduledBackupsWhileEnabled';

/**
 * Runs the loading card's animation from its first render; the language is known by then. The sign-in
 * screen's first reads run meanwhile.
 */
function LoadingPhase({ onDone }: { onDone: () => void }) {
  useEffect(readSignInStatus, []);
  return <LoadingCard progress={useLoadingProgress(onDone)} />;
}

/** Renders the signed-in frame once the session's obfuscation passphrase is in place, before any page reads a secret. */
function SessionPassphrase({ session, children }: { session: AuthSession; children: ReactNode }) {
  const [ready, setReady] = useState(false);
  useEffect(() => {
    let gone = false;
    setReady(false);
    // The settings that hold secrets, and their cipher, come with the session.
    import('../shell/settings')
      .then(({ applySessionPassphrase }) => applySessionPassphrase(session))
      .catch((error) => console.error('读取混淆口令失败:', error))
      .finally(() => {
        if (!gone) setReady(true);
      });
    return () => {
      gone = true;
    };
  }, [session]);
  return ready ? <>{children}</> : null;
}

// Loaded once a session exists, with the pages' texts: the sign-in screen paints without the router, the layout
// and their texts.
const SignedInFrame = lazy(() => Promise.all([import('./SignedInFrame'), loadPageTexts()]).then(([frame]) => frame));

function applyTheme(theme: Theme) {
  document.documentElement.classList.toggle('dark', theme === 'dark');
}

function Root() {
  const { t } = useTranslation();
  const [settingsLoaded, setSettingsLoaded] = useState(false);
  const [loading, setLoading] = useState(true);
  const [theme, setTheme] = useState<Theme>('light');
  const [language, setLanguage] = useState<Language>('zh-CN');
  const [sidebarCollapsed, setSidebarCollapsed] = useState(false);
  const [scheduledBackupEnabled, setScheduledBackupEnabled] = useState(false);

  // Start: the saved theme and language, then the window to the front. The obfuscation passphrase waits for the
  // sign-in: the core gives it only to a session that holds a right needing it.
  useEffect(() => {
    (async () => {
      const settings = await loadAppearance();
      setTheme(settings.theme);
      setLanguage(await applyLanguage(settings.language));
      setSettingsLoaded(true);
      if (hasCore) {
        await appWindow.show().catch(() => undefined);
        await appWindow.setFocus().catch(() => undefined);
      }
    })();
  }, []);

  // Not before the saved theme is known: the loading screen has already applied it.
  useEffect(() => {
    if (settingsLoaded) applyTheme(theme);
  }, [theme, settingsLoaded]);

  useEffect(() => {
    setDialogLabels({ confirm: t('notifications.confirm'), cancel: t('notifications.cancel'), ok: t('notifications.ok') });
  }, [language, t]);

  useEffect(() => {
    const suppress = (event: MouseEvent) => event.preventDefault();
    document.addEventListener('contextmenu', suppress);
    return () => document.removeEventListener('contextmenu', suppress);
  }, []);

  // Whether a scheduled backup is enabled: then the backups run, and closing the window only hides it so they keep
  // running.
  useEffect(() => {
    const refresh = () =>
      hasEnabledScheduledBackup()
        .then(setScheduledBackupEnabled)
        .catch((error) => console.error('读取定时备份任务状态失败:', error));
    void refresh();
    return subscribeScheduledBackups(() => void refresh());
  }, []);

  // The scheduled backups run from the end of the loading screen until the interface goes away, whoever is
  // signed in, while a backup is enabled; their scheduler is loaded the first time one is.
  useEffect(() => {
    if (loading) return;
    return runScheduledBackupsWhileEnabled({
      hasEnabled: hasEnabledScheduledBackup,
      start: () => import('../operations/scheduledBackups').then((services) => services.startScheduledBackups()),
    });
  }, [loading]);

  useEffect(() => {
    if (!hasCore || !scheduledBackupEnabled) return;
    const subscription = appWindow
      .onCloseRequested((event) => {
        event.preventDefault();
        void appWindow.hide().catch(() => undefined);
      })
      .catch((error) => {
        console.error(error);
        return undefined;
      });
    return () => void subscription.then((unlisten) => unlisten?.());
  }, [scheduledBackupEnabled]);

  // The window's own controls (GTK draws the page's dropdown popups and check boxes) follow the interface's theme.
  useEffect(() => {
    if (hasCore && settingsLoaded) void appWindow.setTheme(theme).catch(() => undefined);
  }, [theme, settingsLoaded]);

  const changeTheme = useCallback(async (next: Theme) => {
    setTheme(next);
    await updateTheme(next);
  }, []);

  const changeLanguage = useCallback(async (next: Language) => {
    setLanguage(await applyLanguage(next));
    await updateLanguage(next);
  }, []);

  const changeLanguageFromSignIn = useCallback(
    (next: Language) => {
      changeLanguage(next).catch(async (error) => {
        console.error('保存语言设置失败:', error);
        showNotice({ title: i18n.t('common.languageSaveFailed'), message: await shownErrorLater(error) });
      });
    },
    [changeLanguage],
  );

  const signOut = useCallback(async () => {
    try {
      await commercialLogout();
    } finally {
      window.location.reload();
    }
  }, []);

  if (!settingsLoaded) return null;
  if (loading) return <LoadingPhase onDone={() => setLoading(false)} />;

  return (
    <SignInScreen language={language} onLanguageChange={changeLanguageFromSignIn}>
      {(session) => (
        <SessionPassphrase session={session}>
          <Suspense fallback={null}>
            <SignedInFrame
              session={session}
              language={language}
              sidebarCollapsed={sidebarCollapsed}
              onToggleSidebar={() => setSidebarCollapsed((value) => !value)}
              onThemeChange={changeTheme}
              onLanguageChange={changeLanguage}
              onSignOut={() => void signOut()}
            />
          </Suspense>
        </SessionPassphrase>
      )}
    </SignInScreen>
  );
}

export function App() {
  return (
    <I18nextProvider i18n={i18n}>
      <Root />
      <DialogHost />
    </I18nextProvider>
  );
}

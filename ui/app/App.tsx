import { type ReactNode, Suspense, lazy, useCallback, useEffect, useState } from 'react';
import { I18nextProvider, useTranslation } from 'react-i18next';
import { commercialLogout } from '../shell/commands/commercial';
import { setDialogLabels } from '../shell/dialog';
import { applyLanguage, i18n, loadPageTexts } from '../shell/i18n';
import type { Language } from '../shell/language';
import { hasCore, window as appWindow } from '../shell/native';
import type { AuthSession } from '../shell/commands/commercial';
import type { Theme } from '../shell/settings/appearance';
import { updateLanguage, updateTheme } from '../shell/settings/signInStores';

/** What the signed-out screens hand the application: the session, the theme and language in force, and who follows their changes. */
export interface AppStart {
  session: AuthSession;
  theme: Theme;
  language: Language;
  onThemeChange: (theme: Theme) => void;
  onLanguageChange: (language: Language) => void;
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

// Loaded with the pages' texts: the router, the layout and their texts.
const SignedInFrame = lazy(() => Promise.all([import('./SignedInFrame'), loadPageTexts()]).then(([frame]) => frame));

function Root({ session, onThemeChange, onLanguageChange, ...start }: AppStart) {
  const { t } = useTranslation();
  const [theme, setTheme] = useState(start.theme);
  const [language, setLanguage] = useState(start.language);
  const [sidebarCollapsed, setSidebarCollapsed] = useState(false);

  useEffect(() => {
    document.documentElement.classList.toggle('dark', theme === 'dark');
    // The window's own controls (GTK draws the page's dropdown popups and check boxes) follow the interface's theme.
    if (hasCore) void appWindow.setTheme(theme).catch(() => undefined);
  }, [theme]);

  useEffect(() => {
    setDialogLabels({ confirm: t('notifications.confirm'), cancel: t('notifications.cancel'), ok: t('notifications.ok') });
  }, [language, t]);

  const changeTheme = useCallback(
    async (next: Theme) => {
      setTheme(next);
      onThemeChange(next);
      await updateTheme(next);
    },
    [onThemeChange],
  );

  const changeLanguage = useCallback(
    async (next: Language) => {
      const shown = await applyLanguage(next);
      setLanguage(shown);
      onLanguageChange(shown);
      await updateLanguage(next);
    },
    [onLanguageChange],
  );

  const signOut = useCallback(async () => {
    try {
      await commercialLogout();
    } finally {
      window.location.reload();
    }
  }, []);

  return (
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
  );
}

/** The signed-in application: the pages' frame for a session, in the language and theme the sign-in screen showed. */
export function App(start: AppStart) {
  return (
    <I18nextProvider i18n={i18n}>
      <Root {...start} />
    </I18nextProvider>
  );
}

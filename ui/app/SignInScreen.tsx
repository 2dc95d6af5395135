import { type FormEvent, type ReactNode, useEffect, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { AppVersion } from '../shell/AppVersion';
import { brandConfig } from '../shell/brand';
import {
  type AuthSession,
  commercialInitAdmin,
  commercialLogin,
  commercialResetPasswordWithRecoveryCode,
  commercialSetCachedSession,
  commercialSetupRequired,
} from '../shell/commands/commercial';
import { showNotice } from '../shell/dialog';
import { shownError } from '../shell/coreErrors';
import { showActionToast, showToast } from '../shell/toast';
import type { Language } from '../shell/language';
import { Spinner } from '../shell/LoadingCard';
import { checkPasswordStrength } from '../shell/passwordStrength';
import { loadSession } from '../shell/session';
import { clearEnterpriseConfig, type EnterpriseModeConfig, isBoundChild, loadEnterpriseConfig, saveEnterpriseConfig } from '../shell/settings';

interface Props {
  language: Language;
  onLanguageChange: (language: Language) => void;
  children: (session: AuthSession) => ReactNode;
}

type FormMode = 'signIn' | 'firstRun' | 'reset';

function LanguagePicker({ language, onChange }: { language: Language; onChange: (language: Language) => void }) {
  const { t } = useTranslation();
  return (
    <label className="kv-language-picker">
      <span>{t('common.language')}</span>
      <select value={language} onChange={(event) => onChange(event.target.value as Language)} data-testid="language-picker">
        <option value="zh-CN">{t('common.languageNames.zh')}</option>
        <option value="en-US">{t('common.languageNames.en')}</option>
      </select>
    </label>
  );
}

function AlertLine({ text }: { text: string }) {
  if (!text) return null;
  return (
    <div className="kv-alert" role="alert" data-testid="auth-alert">
      {text}
    </div>
  );
}

interface Choice {
  title: string;
  description: string;
  onClick: () => void;
  testId: string;
}

function ChoiceScreen(props: { title: string; choices: Choice[]; testId: string; back?: { label: string; onClick: () => void } }) {
  return (
    <div className="kv-auth-card kv-auth-wide" data-testid={props.testId}>
      {props.back && (
        <button type="button" className="kv-link" onClick={props.back.onClick}>
          ← {props.back.label}
        </button>
      )}
      <h1>{props.title}</h1>
      <div className="kv-choice-row">
        {props.choices.map((choice) => (
          <button key={choice.testId} type="button" className="kv-choice-card" onClick={choice.onClick} data-testid={choice.testId}>
            <strong>{choice.title}</strong>
            <span>{choice.description}</span>
          </button>
        ))}
      </div>
    </div>
  );
}

interface SignInStatus {
  record: EnterpriseModeConfig;
  setupRequired: boolean;
  session: Promise<AuthSession | null>;
}

let pendingStatus: Promise<SignInStatus> | null = null;

/**
 * Starts the reads the sign-in screen begins with (the enterprise record, whether set-up is required, who is
 * signed in), all at once, so they run while the loading card still shows. The screen takes this read when it
 * mounts, or starts its own.
 */
export function readSignInStatus(): void {
  if (pendingStatus) return;
  const session = loadSession();
  // Not every path looks at the session; its failure is reported where it is taken.
  session.catch(() => undefined);
  pendingStatus = Promise.all([loadEnterpriseConfig(), commercialSetupRequired()]).then(([record, setupRequired]) => ({
    record,
    setupRequired,
    session,
  }));
  pendingStatus.catch(() => undefined);
}

function takeSignInStatus(): Promise<SignInStatus> {
  readSignInStatus();
  const status = pendingStatus!;
  pendingStatus = null;
  return status;
}

/** Wraps the application: leads through usage mode, first administrator, sign-in and password reset. */
export function SignInScreen({ language, onLanguageChange, children }: Props) {
  const { t } = useTranslation();
  const [starting, setStarting] = useState(true);
  const [session, setSession] = useState<AuthSession | null>(null);
  const [enterprise, setEnterprise] = useState<EnterpriseModeConfig | null>(null);
  const [mode, setMode] = useState<FormMode>('signIn');
  const [busy, setBusy] = useState(false);
  const [alert, setAlert] = useState('');
  // A failure of one form is no failure of the other: switching between sign-in and reset clears it.
  const switchMode = (next: 'signIn' | 'reset') => {
    setAlert('');
    setMode(next);
  };
  const [username, setUsername] = useState('admin');
  const [password, setPassword] = useState('');
  const [confirmPassword, setConfirmPassword] = useState('');
  const [recoveryCode, setRecoveryCode] = useState('');
  const [newPassword, setNewPassword] = useState('');
  const [confirmNewPassword, setConfirmNewPassword] = useState('');
  const [masterAddress, setMasterAddress] = useState('');
  const [pairingCode, setPairingCode] = useState('');
  // Binding over an existing binding: an administrator of this installation signs in for the registration only.
  const [rebinding, setRebinding] = useState(false);
  const [adminUsername, setAdminUsername] = useState('');
  const [adminPassword, setAdminPassword] = useState('');

  useEffect(() => {
    let cancelled = false;
    (async () => {
      try {
        const status = await takeSignInStatus();
        const record = status.record;
        if (cancelled) return;
        setEnterprise(record);
        setMasterAddress(record.masterAddress ?? '');
        setPairingCode(record.pairingCode ?? '');
        setRebinding(Boolean(record.masterFingerprint));
        const setupRequired = status.setupRequired;
        const boundChild = isBoundChild(record);
        const cached = record.cachedSession;
        if (boundChild && cached && cached.expires_at > Math.floor(Date.now() / 1000)) {
          // The core takes only a session its master signed for this node (or one it renewed offline) that no
          // sign-out here has ended; a refused one is dropped and the form asks again.
          const installed = await commercialSetCachedSession(cached).catch(() => null);
          if (installed) {
            if (!cancelled) setSession(installed);
            return;
          }
          const { dropCachedSession } = await import('../enterprise');
          const kept = await dropCachedSession().catch(() => record);
          if (!cancelled) setEnterprise(kept);
          // The session is asked for again after the refused one.
          status.session = loadSession();
        }
        const firstRun = setupRequired && !boundChild;
        if (!cancelled) setMode(firstRun ? 'firstRun' : 'signIn');
        const current = firstRun ? null : await status.session;
        if (!cancelled) setSession(current);
      } catch (error) {
        showNotice({ title: t('auth.notices.loadStatusFailed'), message: shownError(error) });
      } finally {
        if (!cancelled) setStarting(false);
      }
    })();
    return () => {
      cancelled = true;
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  if (starting) {
    return (
      <div className="kv-fullscreen-center">
        <Spinner />
      </div>
    );
  }
  if (session) return <>{children(session)}</>;

  const record = enterprise ?? ({} as EnterpriseModeConfig);
  const boundChild = isBoundChild(record);

  const fail = (title: string, message: string) => {
    setAlert(message);
    showNotice({ title, message });
  };

  const storeRecord = async (next: Partial<EnterpriseModeConfig>) => {
    try {
      setEnterprise(await saveEnterpriseConfig(next));
    } catch (error) {
      showNotice({ title: t('auth.notices.saveModeFailed'), message: shownError(error) });
    }
  };

  const clearRecord = async () => {
    try {
      await clearEnterpriseConfig();
    } catch (error) {
      showNotice({ title: t('auth.notices.saveModeFailed'), message: shownError(error) });
    }
    setEnterprise(await loadEnterpriseConfig());
    setMasterAddress('');
    setPairingCode('');
  };

  const withoutMembers = (...members: string[]) => {
    const next: Record<string, unknown> = { ...record };
    for (const member of members) delete next[member];
    return next as Partial<EnterpriseModeConfig>;
  };

  // The first administrator's password and a reset password follow the same rule before anything is sent.
  const newPasswordAccepted = (value: string, confirmation: string, mismatchMessageKey: string) => {
    if (value !== confirmation) {
      fail(t('auth.notices.passwordMismatchTitle'), t(mismatchMessageKey));
      return false;
    }
    const strength = checkPasswordStrength(value, language);
    if (!strength.valid) {
      fail(t('auth.notices.weakPasswordTitle'), strength.message ?? '');
      return false;
    }
    return true;
  };

  // One request at a time: busy while it runs, its error shown under `failureTitle`.
  const runBusy = async (work: () => Promise<void>, failureTitle: string, onError?: (error: unknown) => void) => {
    setBusy(true);
    setAlert('');
    try {
      await work();
    } catch (error) {
      onError?.(error);
      fail(failureTitle, shownError(error));
    } finally {
      setBusy(false);
    }
  };

  const submitSignIn = async () => {
    const name = username.trim();
    if (!name || !password) {
      fail(t('auth.notices.missingCredentialsTitle'), t('auth.notices.missingCredentialsMessage'));
      return;
    }
    const firstRun = mode === 'firstRun';
    if (firstRun && !newPasswordAccepted(password, confirmPassword, 'auth.notices.adminPasswordMismatchMessage')) {
      return;
    }
    await runBusy(
      async () => {
        let next: AuthSession | null;
        if (firstRun) {
          await commercialInitAdmin(name, password);
          next = await loadSession();
          // Recovery codes are made in the users tab; a new administrator learns where before needing them.
          showActionToast(t('auth.notices.recoveryCodesHint'), {
            label: t('auth.notices.recoveryCodesOpen'),
            laterLabel: t('auth.notices.recoveryCodesLater'),
            run: () => (window.location.hash = '#/settings?tab=users&focus=recovery'),
            testId: 'recovery-hint',
          });
        } else if (boundChild) {
          const { signInThroughMaster } = await import('../enterprise');
          const signedIn = await signInThroughMaster(name, password);
          next = signedIn.session;
          if (signedIn.offline) showNotice({ title: t('auth.notices.offlineTitle'), message: t('auth.notices.offlineMessage') });
          else if (signedIn.notSynced) showNotice({ title: t('auth.notices.notSyncedTitle'), message: t('auth.notices.notSyncedMessage') });
        } else {
          next = await commercialLogin(name, password);
        }
        setPassword('');
        setConfirmPassword('');
        setMode('signIn');
        setSession(next);
      },
      firstRun ? t('auth.notices.initFailedTitle') : t('auth.notices.loginFailedTitle'),
      () => setSession(null),
    );
  };

  const submitReset = async () => {
    const name = username.trim();
    if (!name || !recoveryCode.trim() || !newPassword) {
      fail(t('auth.notices.missingRecoveryTitle'), t('auth.notices.missingRecoveryMessage'));
      return;
    }
    if (!newPasswordAccepted(newPassword, confirmNewPassword, 'auth.notices.newPasswordMismatchMessage')) return;
    await runBusy(async () => {
      await commercialResetPasswordWithRecoveryCode({ username: name, recoveryCode, newPassword });
      setMode('signIn');
      setRecoveryCode('');
      setNewPassword('');
      setConfirmNewPassword('');
      setPassword('');
      showToast(t('auth.notices.resetDoneMessage'), t('auth.notices.resetDoneTitle'));
    }, t('auth.notices.resetFailedTitle'));
  };

  const onSubmit = (event: FormEvent) => {
    event.preventDefault();
    if (busy) return;
    void (mode === 'reset' ? submitReset() : submitSignIn());
  };

  const submitBinding = async (event: FormEvent) => {
    event.preventDefault();
    if (busy) return;
    if (!masterAddress.trim() || !pairingCode.trim()) {
      fail(t('auth.notices.missingBindingTitle'), t('auth.notices.missingBindingMessage'));
      return;
    }
    if (rebinding && (!adminUsername.trim() || !adminPassword)) {
      fail(t('auth.notices.missingCredentialsTitle'), t('auth.notices.missingCredentialsMessage'));
      return;
    }
    const { bindChild, RebindNeedsAdminError } = await import('../enterprise');
    await runBusy(
      async () => {
        const admin = rebinding ? { username: adminUsername, password: adminPassword } : undefined;
        const bound = await bindChild({ masterAddress, pairingCode }, admin);
        setAdminPassword('');
        setRebinding(false);
        setEnterprise(bound.record);
        // A bound child never creates a local administrator: it signs in with an account of its master.
        setMode('signIn');
        showNotice({
          title: t('auth.notices.bindSentTitle'),
          message: `${t('auth.notices.bindSentMessage')}\n${t('auth.notices.bindFingerprint', { fingerprint: bound.fingerprint })}`,
        });
      },
      t('auth.notices.bindFailedTitle'),
      (error) => {
        if (error instanceof RebindNeedsAdminError) setRebinding(true);
      },
    );
  };

  let content: ReactNode;
  if (!record.customerMode) {
    content = (
      <ChoiceScreen
        testId="mode-choice"
        title={t('auth.mode.title')}
        choices={[
          {
            testId: 'mode-personal',
            title: t('auth.mode.personalTitle'),
            description: t('auth.mode.personalDescription'),
            onClick: () => void storeRecord({ ...withoutMembers('nodeRole'), customerMode: 'personal' }),
          },
          {
            testId: 'mode-enterprise',
            title: t('auth.mode.enterpriseTitle'),
            description: t('auth.mode.enterpriseDescription'),
            onClick: () => void storeRecord({ ...record, customerMode: 'enterprise' }),
          },
        ]}
      />
    );
  } else if (record.customerMode === 'enterprise' && !record.nodeRole) {
    content = (
      <ChoiceScreen
        testId="enterprise-role-choice"
        title={t('auth.enterpriseRole.title')}
        back={{ label: t('auth.enterpriseRole.back'), onClick: () => void clearRecord() }}
        choices={[
          {
            testId: 'role-master',
            title: t('auth.enterpriseRole.masterTitle'),
            description: t('auth.enterpriseRole.masterDescription'),
            onClick: () => void storeRecord({ ...record, nodeRole: 'master' }),
          },
          {
            testId: 'role-child',
            title: t('auth.enterpriseRole.childTitle'),
            description: t('auth.enterpriseRole.childDescription'),
            onClick: () => void storeRecord({ ...record, nodeRole: 'child' }),
          },
        ]}
      />
    );
  } else if (record.nodeRole === 'child' && !record.masterAddress) {
    content = (
      <form className="kv-auth-card" onSubmit={(event) => void submitBinding(event)} data-testid="child-binding">
        <button type="button" className="kv-link" onClick={() => void storeRecord(withoutMembers('nodeRole', 'masterAddress', 'nodeName', 'pairingCode'))}>
          ← {t('auth.childBinding.back')}
        </button>
        <h1>{t('auth.childBinding.title')}</h1>
        <p className="kv-hint">{t('auth.childBinding.approvalHint')}</p>
        <label className="kv-field">
          <span>{t('auth.childBinding.masterAddress')}</span>
          <input
            value={masterAddress}
            placeholder={t('auth.childBinding.masterAddressPlaceholder')}
            onChange={(event) => setMasterAddress(event.target.value)}
            data-testid="binding-master-address"
          />
        </label>
        <label className="kv-field">
          <span>{t('auth.childBinding.pairingCode')}</span>
          <input value={pairingCode} onChange={(event) => setPairingCode(event.target.value)} data-testid="binding-pairing-code" />
        </label>
        {rebinding && (
          <>
            <p className="kv-hint">{t('auth.childBinding.rebindHint')}</p>
            <label className="kv-field">
              <span>{t('auth.childBinding.adminUsername')}</span>
              <input value={adminUsername} autoComplete="off" onChange={(event) => setAdminUsername(event.target.value)} data-testid="binding-admin-username" />
            </label>
            <label className="kv-field">
              <span>{t('auth.childBinding.adminPassword')}</span>
              <input
                type="password"
                value={adminPassword}
                autoComplete="off"
                onChange={(event) => setAdminPassword(event.target.value)}
                data-testid="binding-admin-password"
              />
            </label>
          </>
        )}
        <AlertLine text={alert} />
        <button type="submit" className="kv-button kv-primary kv-block" disabled={busy} data-testid="binding-submit">
          {t('auth.childBinding.submit')}
        </button>
      </form>
    );
  } else {
    const strengthSource = mode === 'reset' ? newPassword : password;
    const strength = checkPasswordStrength(strengthSource, language);
    const title =
      mode === 'reset'
        ? t('auth.login.resetTitle')
        : mode === 'firstRun'
          ? t('auth.login.initAdminTitle')
          : t('auth.login.title', { productName: brandConfig.productName });
    const submitLabel = mode === 'reset' ? t('auth.login.resetSubmit') : mode === 'firstRun' ? t('auth.login.createAndEnter') : t('auth.login.signIn');
    const field = (label: string, value: string, onChange: (value: string) => void, testId: string, type = 'password', clearsAlert = false) => (
      <label className="kv-field">
        <span>{label}</span>
        <input
          type={type}
          value={value}
          data-testid={testId}
          autoComplete="off"
          onChange={(event) => {
            onChange(event.target.value);
            if (clearsAlert) setAlert('');
          }}
        />
      </label>
    );
    content = (
      <form className="kv-auth-card" onSubmit={onSubmit} data-testid={`auth-form-${mode}`}>
        <div className="kv-auth-header">
          <img src={brandConfig.logoPath || '/logo.png'} alt="" className="kv-logo" />
          <h1>{title}</h1>
        </div>
        {field(t('auth.login.username'), username, setUsername, 'username', 'text', true)}
        {mode === 'reset' ? (
          <>
            {field(t('auth.login.recoveryCode'), recoveryCode, setRecoveryCode, 'recovery-code', 'text', true)}
            {field(t('auth.login.newPassword'), newPassword, setNewPassword, 'new-password')}
            {field(t('auth.login.confirmNewPassword'), confirmNewPassword, setConfirmNewPassword, 'confirm-new-password')}
          </>
        ) : (
          <>
            {field(t('auth.login.password'), password, setPassword, 'password', 'password', true)}
            {mode === 'firstRun' && field(t('auth.login.confirmPassword'), confirmPassword, setConfirmPassword, 'confirm-password')}
          </>
        )}
        <div className="kv-requirements">
          <p>{t('passwordPolicy.requirements')}</p>
          <ul>
            {strength.rules.map((rule) => (
              <li key={rule.id} className={rule.passed ? 'kv-passed' : undefined}>
                {rule.passed ? '✓' : '•'} {rule.label}
              </li>
            ))}
          </ul>
        </div>
        <AlertLine text={alert} />
        <button type="submit" className="kv-button kv-primary kv-block" disabled={busy} data-testid="auth-submit">
          {busy && <span className="kv-spinner kv-spinner-small" aria-hidden="true" />}
          {submitLabel}
        </button>
        <div className="kv-auth-links">
          {mode === 'signIn' && !boundChild && (
            <button type="button" className="kv-link" onClick={() => switchMode('reset')} data-testid="to-reset">
              {t('auth.login.resetMode')}
            </button>
          )}
          {mode === 'reset' && (
            <button type="button" className="kv-link" onClick={() => switchMode('signIn')} data-testid="to-sign-in">
              {t('auth.login.backToLogin')}
            </button>
          )}
          <button type="button" className="kv-link" onClick={() => void clearRecord()} data-testid="choose-mode-again">
            {t('auth.login.chooseModeAgain')}
          </button>
        </div>
      </form>
    );
  }

  return (
    <div className="kv-auth-screen">
      <div className="kv-auth-topbar">
        <LanguagePicker language={language} onChange={onLanguageChange} />
      </div>
      {content}
      <footer className="kv-auth-footer">
        {brandConfig.productName} <AppVersion />
      </footer>
    </div>
  );
}

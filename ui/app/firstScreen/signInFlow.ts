import {
  type AuthSession,
  commercialInitAdmin,
  commercialLogin,
  commercialResetPasswordWithRecoveryCode,
  commercialSetCachedSession,
} from '../../shell/commands/commercial';
import { keepDeviceToken } from '../../shell/commands/deviceTokens';
import { errorKindLater, shownErrorLater } from '../../shell/coreErrorsLater';
import { showNotice } from '../../shell/dialog';
import type { Language } from '../../shell/language';
import { checkPasswordStrength } from '../../shell/passwordStrength';
import { loadSession } from '../../shell/session';
import { completeEnterpriseConfig, type EnterpriseModeConfig, isBoundChild } from '../../shell/settings/enterpriseConfig';
import { clearEnterpriseConfig, loadEnterpriseConfig, saveEnterpriseConfig } from '../../shell/settings/signInStores';
import { StoreWriteError } from '../../shell/settings/recordStore';
import { signInText as t } from '../../shell/signInTexts';
import { showActionToast, showToast } from '../../shell/toast';
import { takeSignInStatus } from '../signInStatus';

export type FormMode = 'signIn' | 'firstRun' | 'reset';

/** The fields the forms edit, by the name of their input's test id. */
export interface SignInFields {
  username: string;
  password: string;
  confirmPassword: string;
  recoveryCode: string;
  newPassword: string;
  confirmNewPassword: string;
  masterAddress: string;
  pairingCode: string;
  adminUsername: string;
  adminPassword: string;
}

const secretFields = ['password', 'confirmPassword', 'recoveryCode', 'newPassword', 'confirmNewPassword', 'adminPassword'] as const;

/**
 * The session a sign-in form asks for: the first administrator made here, a sign-in at the master of a bound
 * child, or a local sign-in.
 */
async function signInRequest(way: 'firstRun' | 'master' | 'local', name: string, password: string): Promise<AuthSession | null> {
  if (way === 'firstRun') {
    await commercialInitAdmin(name, password);
    // Recovery codes are made in the users tab; a new administrator learns where before needing them.
    const session = await loadSession();
    showActionToast(t('auth.notices.recoveryCodesHint'), {
      label: t('auth.notices.recoveryCodesOpen'),
      laterLabel: t('auth.notices.recoveryCodesLater'),
      run: () => (window.location.hash = '#/settings?tab=users&focus=recovery'),
      testId: 'recovery-hint',
    });
    return session;
  }
  if (way === 'local') return commercialLogin(name, password);
  const { signInThroughMaster } = await import('../../enterprise');
  const signedIn = await signInThroughMaster(name, password);
  if (signedIn.offline) showNotice({ title: t('auth.notices.offlineTitle'), message: t('auth.notices.offlineMessage') });
  else if (signedIn.notSynced) showNotice({ title: t('auth.notices.notSyncedTitle'), message: t('auth.notices.notSyncedMessage') });
  return signedIn.session;
}

// After the first run the core keeps the usage mode from anyone signed out: the choice then lives on this screen
// only, and a new binding is written with the administrator it needs.
const keptFromSignedOut = async (error: unknown) => (await errorKindLater(error instanceof StoreWriteError ? error.refusal : error)) === 'signInFirst';

/**
 * The way to a session: the status read at start, the forms' fields and what each form sends. `changed` runs after
 * every change of what the screen shows; `signedIn` once a session is there.
 */
export class SignInFlow {
  starting = true;
  session: AuthSession | null = null;
  record = {} as EnterpriseModeConfig;
  mode: FormMode = 'signIn';
  // The core's refusal of the first-run set-up on an installation whose user store was lost.
  userStoreLost: unknown = null;
  busy = false;
  alert = '';
  // Binding over an existing binding: an administrator of this installation signs in for the registration only.
  rebinding = false;
  readonly fields: SignInFields = {
    username: 'admin',
    password: '',
    confirmPassword: '',
    recoveryCode: '',
    newPassword: '',
    confirmNewPassword: '',
    masterAddress: '',
    pairingCode: '',
    adminUsername: '',
    adminPassword: '',
  };

  constructor(
    private readonly language: () => Language,
    private readonly changed: () => void,
    private readonly signedIn: (session: AuthSession) => void,
    // Before a session the dialog's host loads with the first dialog: this resolves once it is on the page.
    private readonly dialogHostMounted: () => Promise<void>,
  ) {}

  get boundChild(): boolean {
    return isBoundChild(this.record);
  }

  private set(next: Partial<Pick<SignInFlow, 'starting' | 'mode' | 'userStoreLost' | 'busy' | 'alert' | 'rebinding' | 'record'>>) {
    Object.assign(this, next);
    this.changed();
  }

  private setSession(session: AuthSession | null) {
    this.session = session;
    // What failed attempts typed stays in no field for the session's life.
    if (session) {
      for (const name of secretFields) this.fields[name] = '';
      this.signedIn(session);
    }
    this.changed();
  }

  /** Reads the status taken at start and enters a session that is already there. */
  async start(): Promise<void> {
    try {
      const status = await takeSignInStatus();
      const record = status.record;
      this.record = record;
      this.fields.masterAddress = record.masterAddress ?? '';
      this.fields.pairingCode = record.pairingCode ?? '';
      this.rebinding = Boolean(record.masterFingerprint);
      const boundChild = isBoundChild(record);
      const cached = record.cachedSession;
      if (boundChild && cached && cached.expires_at > Math.floor(Date.now() / 1000)) {
        // The core takes only a session its master signed for this node (or one it renewed offline) that no
        // sign-out here has ended; a refused one is dropped and the form asks again.
        const installed = await commercialSetCachedSession(cached).catch(() => null);
        if (installed) {
          this.starting = false;
          this.setSession(installed);
          return;
        }
        const { dropCachedSession } = await import('../../enterprise');
        this.record = await dropCachedSession().catch(() => record);
        // The session is asked for again after the refused one.
        status.session = loadSession();
      }
      // A bound child signs in at its master and needs no local user.
      if (status.userStoreLost && !boundChild) {
        this.userStoreLost = status.userStoreLost;
        return;
      }
      const firstRun = status.setupRequired && !boundChild;
      this.mode = firstRun ? 'firstRun' : 'signIn';
      const current = firstRun ? null : await status.session;
      this.starting = false;
      if (current) this.setSession(current);
    } catch (error) {
      showNotice({ title: t('auth.notices.loadStatusFailed'), message: await shownErrorLater(error) });
    } finally {
      this.set({ starting: false });
    }
  }

  /** The master refused this child: the session and the cached sign-in end, the sign-in form comes back. */
  refusedByMaster(reason: string): void {
    this.session = null;
    this.record = { ...this.record, cachedSession: undefined };
    this.set({ mode: 'signIn' });
    showNotice({ title: t('auth.notices.refusedByMasterTitle'), message: reason });
  }

  /** A failure of one form is no failure of the other: switching between sign-in and reset clears it. */
  switchMode(next: 'signIn' | 'reset'): void {
    this.set({ alert: '', mode: next });
  }

  setAlert(text: string): void {
    this.set({ alert: text });
  }

  setField(name: keyof SignInFields, value: string): void {
    this.fields[name] = value;
  }

  /**
   * The failure in the alert line and a notice; resolves once the notice is on the page, so a request's form stays
   * busy until then and an Enter meanwhile sends nothing again.
   */
  private async fail(title: string, message: string): Promise<void> {
    this.set({ alert: message });
    showNotice({ title, message });
    await this.dialogHostMounted().catch((error: unknown) => console.error(error));
  }

  async storeRecord(next: Partial<EnterpriseModeConfig>): Promise<void> {
    try {
      this.set({ record: await saveEnterpriseConfig(next) });
    } catch (error) {
      if (await keptFromSignedOut(error)) this.set({ record: completeEnterpriseConfig(next) });
      else showNotice({ title: t('auth.notices.saveModeFailed'), message: await shownErrorLater(error) });
    }
  }

  async clearRecord(): Promise<void> {
    let cleared = true;
    try {
      await clearEnterpriseConfig();
    } catch (error) {
      cleared = await keptFromSignedOut(error);
      if (!cleared) showNotice({ title: t('auth.notices.saveModeFailed'), message: await shownErrorLater(error) });
    }
    const record = cleared ? completeEnterpriseConfig({}) : await loadEnterpriseConfig();
    this.fields.masterAddress = '';
    this.fields.pairingCode = '';
    this.set({ record });
  }

  withoutMembers(...members: string[]): Partial<EnterpriseModeConfig> {
    const next: Record<string, unknown> = { ...this.record };
    for (const member of members) delete next[member];
    return next as Partial<EnterpriseModeConfig>;
  }

  // The first administrator's password and a reset password follow the same rule before anything is sent.
  private newPasswordAccepted(value: string, confirmation: string, mismatchMessageKey: string) {
    if (value !== confirmation) {
      void this.fail(t('auth.notices.passwordMismatchTitle'), t(mismatchMessageKey));
      return false;
    }
    const strength = checkPasswordStrength(value, this.language());
    if (!strength.valid) {
      void this.fail(t('auth.notices.weakPasswordTitle'), strength.message ?? '');
      return false;
    }
    return true;
  }

  // One request at a time: busy while it runs, its error shown under `failureTitle`.
  private async runBusy(work: () => Promise<void>, failureTitle: string, onError?: (error: unknown) => void) {
    this.set({ busy: true, alert: '' });
    try {
      await work();
    } catch (error) {
      onError?.(error);
      await this.fail(failureTitle, await shownErrorLater(error));
    } finally {
      this.set({ busy: false });
    }
  }

  private async submitSignIn() {
    const fields = this.fields;
    const name = fields.username.trim();
    if (!name || !fields.password) {
      void this.fail(t('auth.notices.missingCredentialsTitle'), t('auth.notices.missingCredentialsMessage'));
      return;
    }
    const firstRun = this.mode === 'firstRun';
    if (firstRun && !this.newPasswordAccepted(fields.password, fields.confirmPassword, 'auth.notices.adminPasswordMismatchMessage')) return;
    await this.runBusy(
      async () => {
        const next = await signInRequest(firstRun ? 'firstRun' : this.boundChild ? 'master' : 'local', name, fields.password);
        // This window has signed in: from now on its attempts at this account are told apart from strangers'.
        if (next) await keepDeviceToken(name);
        fields.password = '';
        fields.confirmPassword = '';
        this.mode = 'signIn';
        this.setSession(next);
      },
      firstRun ? t('auth.notices.initFailedTitle') : t('auth.notices.loginFailedTitle'),
      () => (this.session = null),
    );
  }

  private async submitReset() {
    const fields = this.fields;
    const name = fields.username.trim();
    if (!name || !fields.recoveryCode.trim() || !fields.newPassword) {
      void this.fail(t('auth.notices.missingRecoveryTitle'), t('auth.notices.missingRecoveryMessage'));
      return;
    }
    if (!this.newPasswordAccepted(fields.newPassword, fields.confirmNewPassword, 'auth.notices.newPasswordMismatchMessage')) return;
    await this.runBusy(async () => {
      await commercialResetPasswordWithRecoveryCode({ username: name, recoveryCode: fields.recoveryCode, newPassword: fields.newPassword });
      Object.assign(fields, { recoveryCode: '', newPassword: '', confirmNewPassword: '', password: '' });
      this.set({ mode: 'signIn' });
      showToast(t('auth.notices.resetDoneMessage'), t('auth.notices.resetDoneTitle'));
    }, t('auth.notices.resetFailedTitle'));
  }

  /** The credentials form's submit: a sign-in, the first administrator or a reset, by the form's mode. */
  submit(): void {
    if (this.busy) return;
    void (this.mode === 'reset' ? this.submitReset() : this.submitSignIn());
  }

  async submitBinding(): Promise<void> {
    if (this.busy) return;
    const fields = this.fields;
    if (!fields.masterAddress.trim() || !fields.pairingCode.trim()) {
      void this.fail(t('auth.notices.missingBindingTitle'), t('auth.notices.missingBindingMessage'));
      return;
    }
    if (this.rebinding && (!fields.adminUsername.trim() || !fields.adminPassword)) {
      void this.fail(t('auth.notices.missingCredentialsTitle'), t('auth.notices.missingCredentialsMessage'));
      return;
    }
    await this.runBusy(async () => {
      // Busy from before the module loads: a second Enter meanwhile sends the pairing code no second time.
      const { bindChild, RebindNeedsAdminError } = await import('../../enterprise');
      const admin = this.rebinding ? { username: fields.adminUsername, password: fields.adminPassword } : undefined;
      const bound = await bindChild({ masterAddress: fields.masterAddress, pairingCode: fields.pairingCode }, admin).catch((error: unknown) => {
        if (error instanceof RebindNeedsAdminError) this.rebinding = true;
        throw error;
      });
      fields.adminPassword = '';
      this.rebinding = false;
      this.record = bound.record;
      // A bound child never creates a local administrator: it signs in with an account of its master.
      this.set({ mode: 'signIn' });
      showNotice({
        title: t('auth.notices.bindSentTitle'),
        message: `${t('auth.notices.bindSentMessage')}\n${t('auth.notices.bindFingerprint', { fingerprint: bound.fingerprint })}`,
      });
    }, t('auth.notices.bindFailedTitle'));
  }
}

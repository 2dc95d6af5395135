import { type AuthSession, commercialSetupRequired } from '../shell/commands/commercial';
import { loadSession } from '../shell/session';
import { type EnterpriseModeConfig, loadEnterpriseConfig } from '../shell/settings';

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

export function takeSignInStatus(): Promise<SignInStatus> {
  readSignInStatus();
  const status = pendingStatus!;
  pendingStatus = null;
  return status;
}

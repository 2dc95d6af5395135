import { type AuthSession, commercialCurrentSession } from './commands/commercial';
import { signInText } from './signInTexts';

// There is no built-in session: the interface always asks the core who is signed in.
export function loadSession(): Promise<AuthSession | null> {
  return commercialCurrentSession();
}

/** The interface's permission gate before it changes data; the core checks again. */
export async function ensurePermission(permission: string): Promise<void> {
  const session = await loadSession();
  if (!session) throw new Error(signInText('permissions.signInFirst'));
  if (!session.permissions.includes(permission)) {
    throw new Error(signInText('permissions.missing', { permission }));
  }
}

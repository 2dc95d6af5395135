import { invoke } from '../native';

// The core's device tokens, one per account this window has signed in as. Presented with later attempts at that
// account (sign-in, recovery code, offline sign-in), they are counted apart from everyone else's, so a stranger's
// wrong guesses never keep this window out. Kept in the web view's own storage, which no service of the core reads.

const STORAGE_KEY = 'kalvenor.deviceTokens';

function storedTokens(): Record<string, string> {
  try {
    const parsed: unknown = JSON.parse(localStorage.getItem(STORAGE_KEY) ?? '{}');
    return parsed && typeof parsed === 'object' && !Array.isArray(parsed) ? (parsed as Record<string, string>) : {};
  } catch {
    return {};
  }
}

/** The token kept for an account (its name as typed, blanks trimmed), if any. */
export function deviceTokenFor(username: string): string | undefined {
  const token = storedTokens()[username.trim()];
  return typeof token === 'string' ? token : undefined;
}

/** Asks the core for a token for the account just signed in and keeps it; a failure only means none is kept. */
export async function keepDeviceToken(username: string): Promise<void> {
  try {
    const token = await invoke<string>('commercial_issue_device_token');
    localStorage.setItem(STORAGE_KEY, JSON.stringify({ ...storedTokens(), [username.trim()]: token }));
  } catch {
    // Without a token the window is counted like any other caller.
  }
}

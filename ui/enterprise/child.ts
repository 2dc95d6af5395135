import { commercialLogin, commercialLogout } from '../shell/commands/commercial';
import {
  enterpriseChildLogin,
  enterpriseChildPull,
  enterpriseChildRegister,
  enterpriseChildStanding,
  enterpriseOfflineLogin,
  type EnterpriseSession,
} from '../shell/commands/enterprise_control';
import { errorKindOf, shownError } from '../shell/coreErrors';
import { type EnterpriseModeConfig, loadEnterpriseConfig, updateEnterpriseConfig } from '../shell/settings';
import { applySyncSnapshot, type SnapshotStores } from './snapshot';

// A child installation: binding to a master, signing in through it (pull and apply), and the offline sign-in
// when it cannot be reached. Every call to the master goes through the core, which speaks TLS with the key
// pinned at binding; the web view never talks to the master itself.

/** "client-" and up to six base-36 digits of a random number. */
export function generatedNodeName(random: () => number = Math.random): string {
  return `client-${random().toString(36).slice(2, 8)}`;
}

/** A failure to reach the master at all, as opposed to an answer of the master (which never falls back offline). */
export function isMasterUnreachable(error: unknown): boolean {
  return error instanceof TypeError || errorKindOf(error) === 'enterprise.masterUnreachable';
}

// The master no longer accepts this node (removed, or revoked): the core ended the binding's sessions and dropped
// its offline cache, and the record's cached session goes too.
// The master's refusals of this node, or of the user signed in through it: each ends the cached sign-in.
const NODE_REFUSALS: ReadonlySet<string> = new Set(['enterprise.nodeAuthFailed', 'enterprise.nodeNotApproved', 'enterprise.userRefused']);
const NEEDS_ADMIN: ReadonlySet<string> = new Set(['enterprise.rebindNeedsAdmin', 'enterprise.bindNeedsAdmin']);

/** A failure met here, in the interface's language. */
export const enterpriseErrorText = (error: unknown): string => shownError(error);

const localized = (error: unknown) => new Error(enterpriseErrorText(error));

export interface BindingInput {
  masterAddress: string;
  pairingCode: string;
}

export interface Binding {
  record: EnterpriseModeConfig;
  fingerprint: string;
}

export interface Administrator {
  username: string;
  password: string;
}

/** The core refused to bind without an administrator signed in here: a binding exists, or this installation has users. */
export class RebindNeedsAdminError extends Error {}

/**
 * Signs the administrator in on this installation: a local account first, else a master user this core keeps in
 * its offline cache. Nothing is written to the record; the caller signs out again.
 */
async function signInAdministrator(admin: Administrator): Promise<void> {
  const username = admin.username.trim();
  let localFailure: unknown;
  try {
    await commercialLogin(username, admin.password);
    return;
  } catch (error) {
    localFailure = error;
  }
  try {
    await enterpriseOfflineLogin(username, admin.password);
  } catch (error) {
    // A master that answers signs its user in itself.
    if (errorKindOf(error) === 'enterprise.masterReachable') {
      await enterpriseChildLogin(username, admin.password);
      return;
    }
    // No cached master user of that name (or no cache, the master having refused this node): the local
    // sign-in's answer is the one that applies.
    throw errorKindOf(error) === 'enterprise.offlineNoCache' || isRefusedByMaster(error) ? localFailure : error;
  }
}

/** Runs `work` with the administrator signed in, and signs out again whatever the outcome. */
async function asAdministrator<T>(admin: Administrator, work: () => Promise<T>): Promise<T> {
  await signInAdministrator(admin);
  let result: T;
  try {
    result = await work();
  } catch (error) {
    await commercialLogout().catch(() => undefined);
    throw error;
  }
  await commercialLogout();
  return result;
}

/**
 * Registers this installation at the master. The record changes only once the master accepted the request; the
 * caller has checked that address and code are filled in. Replacing an existing binding, or binding an installation
 * that has users, needs `admin`, signed in only for the registration.
 */
export async function bindChild(input: BindingInput, admin?: Administrator): Promise<Binding> {
  const masterAddress = input.masterAddress.trim();
  const pairingCode = input.pairingCode.trim();
  const nodeName = ((await loadEnterpriseConfig()).nodeName ?? '').trim() || generatedNodeName();
  // The record changes with the registration, under the administrator where one is needed: after the first run
  // the core keeps the binding from anyone else.
  const bind = async (): Promise<Binding> => {
    const answer = await enterpriseChildRegister(masterAddress, nodeName, pairingCode);
    const record = await updateEnterpriseConfig((current) => ({
      ...withoutCachedSession(current),
      customerMode: 'enterprise',
      nodeRole: 'child',
      masterAddress,
      nodeName,
      pairingCode,
      masterFingerprint: answer.fingerprint,
      policyVersion: 'local-pending',
    }));
    return { record, fingerprint: answer.fingerprint };
  };
  return (admin ? asAdministrator(admin, bind) : bind()).catch((error) => {
    if (NEEDS_ADMIN.has(errorKindOf(error) ?? '')) throw new RebindNeedsAdminError(enterpriseErrorText(error));
    throw localized(error);
  });
}

export interface ChildSignIn {
  session: EnterpriseSession;
  offline: boolean;
  /** Why the sign-in synced nothing, when it did not. */
  notSynced?: string;
}

function isRefusedByMaster(error: unknown): boolean {
  return NODE_REFUSALS.has(errorKindOf(error) ?? '');
}

/**
 * Signs in at the master, pulls the published snapshot and applies it; the core installs the session and keeps
 * the user's offline entry. When the master cannot be reached, the core's offline cache signs the user in.
 */
export async function childSignIn(stores: SnapshotStores, username: string, password: string): Promise<ChildSignIn> {
  try {
    const login = await enterpriseChildLogin(username, password);
    const applied = await applySyncSnapshot(stores, await enterpriseChildPull());
    await updateEnterpriseConfig((current) => ({ ...current, ...definedMembers(applied), cachedSession: login.session }));
    return { session: login.session, offline: false, ...(applied.lastSyncError ? { notSynced: applied.lastSyncError } : {}) };
  } catch (error) {
    if (isRefusedByMaster(error)) await dropCachedSession().catch(() => undefined);
    if (!isMasterUnreachable(error)) throw localized(error);
  }
  const session = await enterpriseOfflineLogin(username, password).catch((error) => {
    throw localized(error);
  });
  await updateEnterpriseConfig((current) => ({ ...current, cachedSession: session }));
  return { session, offline: true };
}

// How often a signed-in child asks its master whether it still accepts this node and the signed-in user.
export const STANDING_INTERVAL_MS = 5 * 60 * 1000;
let standingInterval = STANDING_INTERVAL_MS;

/** Tests: how often the checks that start from now on ask (STANDING_INTERVAL_MS otherwise). */
export function setStandingInterval(ms: number): void {
  standingInterval = ms;
}

/**
 * Asks the master, through the core, whether it still accepts this node and the signed-in user: now and then
 * every STANDING_INTERVAL_MS until the returned stop is called. A refusal has already ended the session in the core;
 * the cached sign-in leaves the record and `onRefused` gets the master's reason. An unreachable master or any other
 * failure changes nothing: the offline sign-in stands while the master cannot be asked.
 */
export function watchChildStanding(onRefused: (reason: string) => void): () => void {
  let stopped = false;
  const check = async () => {
    try {
      await enterpriseChildStanding();
    } catch (error) {
      if (stopped || !isRefusedByMaster(error)) return;
      stopped = true;
      window.clearInterval(timer);
      await dropCachedSession().catch(() => undefined);
      onRefused(enterpriseErrorText(error));
    }
  };
  const timer = window.setInterval(() => void check(), standingInterval);
  void check();
  return () => {
    stopped = true;
    window.clearInterval(timer);
  };
}

/** A cached session the core refused (ended by a sign-out, expired, from another binding) leaves the record. */
export function dropCachedSession(): Promise<EnterpriseModeConfig> {
  return updateEnterpriseConfig(withoutCachedSession);
}

// A new binding ends the sessions of the previous one.
function withoutCachedSession(current: EnterpriseModeConfig): EnterpriseModeConfig {
  const next = { ...current };
  delete next.cachedSession;
  return next;
}

function definedMembers<T extends object>(value: T): Partial<T> {
  return Object.fromEntries(Object.entries(value).filter(([, member]) => member !== undefined)) as Partial<T>;
}

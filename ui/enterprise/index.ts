import { childSignIn } from './child';
import { createMasterConsole } from './console';
import { snapshotStores } from './stores';

// Enterprise mode over the application's own stores.

export { approvalRequired, requestBatchApproval, uploadDetail } from './approval';
export { bindChild, dropCachedSession, enterpriseErrorText, RebindNeedsAdminError, setStandingInterval, watchChildStanding } from './child';
export type { Decision } from './console';
export { isLiveCode } from './pairing';

export const masterConsole = createMasterConsole(snapshotStores);

export const signInThroughMaster = (username: string, password: string) => childSignIn(snapshotStores, username, password);

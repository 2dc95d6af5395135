import type { AuthSession } from './commercial';
import { invoke } from '../native';
import type { BatchDeploymentApproval } from '../settings/enterpriseConfig';
import { deviceTokenFor } from './deviceTokens';

// Client of the enterprise commands of the core: the master service, its published snapshot, and a child's calls
// to its master (the core speaks TLS to the master with the pinned key; the web view never reaches it itself).

export interface EnterpriseControlStatus {
  running: boolean;
  address: string | null;
  port: number;
  /** SHA-256 of the master's public key, hex. */
  fingerprint: string | null;
}

export const enterpriseControlStart = (port: number) => invoke<EnterpriseControlStatus>('enterprise_control_start', { port });
export const enterpriseControlStop = () => invoke<EnterpriseControlStatus>('enterprise_control_stop');
export const enterpriseControlStatus = () => invoke<EnterpriseControlStatus>('enterprise_control_status');
export const enterpriseControlPublishSyncSnapshot = (snapshot: unknown) => invoke<null>('enterprise_control_publish_sync_snapshot', { snapshot });

export interface ChildRegistration {
  ok?: boolean;
  status?: string;
  message?: string;
  /** SHA-256 of the master's key as pinned at this binding, hex. */
  fingerprint: string;
  masterAddress: string;
  [member: string]: unknown;
}

/** A session the master signed for this node (or one this core renewed offline); handed back verbatim. */
export type EnterpriseSession = AuthSession & Record<string, unknown>;

export interface SyncAnswer {
  syncPolicy?: Record<string, boolean>;
  approvalPolicy?: { batchDeploymentRequiresMasterApproval?: boolean };
  policyVersion?: string | null;
  lastSyncAt?: string | null;
  snapshot?: Record<string, unknown>;
  [member: string]: unknown;
}

/** The core fills in the master address, node name and the user from the master's session. */
export interface BatchApprovalInput {
  requestKey: string;
  operation: 'script' | 'file_upload';
  targetCount: number;
  summary: string;
  detail: string;
  targetNames: string[];
}

export const enterpriseChildRegister = (masterAddress: string, nodeName: string, pairingCode: string) =>
  invoke<ChildRegistration>('enterprise_child_register', { masterAddress, nodeName, pairingCode });

/** Signs in at the master; the core installs the session and keeps the offline cache entry. */
export const enterpriseChildLogin = (username: string, password: string) =>
  invoke<SyncAnswer & { session: EnterpriseSession }>('enterprise_child_login', { username, password });

export const enterpriseChildPull = () => invoke<SyncAnswer>('enterprise_child_pull');

export const enterpriseChildStanding = () => invoke<{ reachable: boolean }>('enterprise_child_standing');

export const enterpriseChildRequestApproval = (request: BatchApprovalInput) =>
  invoke<BatchDeploymentApproval>('enterprise_child_request_approval', { ...request });

/** Checks the core's offline cache and installs a renewed session. */
export const enterpriseOfflineLogin = (username: string, password: string) =>
  invoke<EnterpriseSession>('enterprise_offline_login', { username, password, deviceToken: deviceTokenFor(username) });

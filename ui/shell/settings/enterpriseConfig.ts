import type { AuthSession } from '../commands/commercial';
import { RecordStore, type StoreBackend } from './recordStore';

// The enterprise record of this installation ("enterprise-mode.json"): the usage mode chosen at first
// start; for a child its master, pinned key fingerprint and cached session; for a master the pairing codes,
// children and approval requests that its service also writes.

export interface PairingCode {
  code: string;
  createdAt: string;
  expiresAt: string;
  usedByNodeId?: string | null;
}

export interface ChildNode {
  id: string;
  nodeName: string;
  status: string;
  createdAt: string;
  updatedAt: string;
  lastSeenAt?: string | null;
  [member: string]: unknown;
}

export interface BatchDeploymentApproval {
  id: string;
  requestKey: string;
  nodeName: string;
  username?: string | null;
  operation: string;
  targetCount: number;
  summary: string;
  status: string;
  createdAt: string;
  updatedAt: string;
  detail?: string | null;
  targetNames?: string[] | null;
  [member: string]: unknown;
}

export const syncFlags = ['devices', 'connectionTemplates', 'commandTemplates', 'ipam', 'ipamSources', 'appSettings'] as const;
export type SyncFlag = (typeof syncFlags)[number];
export type SyncPolicy = Record<SyncFlag, boolean>;

export interface ApprovalPolicy {
  batchDeploymentRequiresMasterApproval: boolean;
}

export interface EnterpriseModeConfig {
  customerMode?: 'personal' | 'enterprise';
  nodeRole?: 'master' | 'child';
  masterAddress?: string | null;
  masterPort: number | null;
  nodeName?: string | null;
  pairingCode?: string | null;
  /** SHA-256 of the master key pinned at binding, shown to the operator. */
  masterFingerprint?: string | null;
  cachedSession?: AuthSession | null;
  /** Kept for older records; the offline cache itself lives in the core, out of this file. */
  offlineUsers: unknown[];
  policyVersion?: number | string | null;
  lastSyncAt?: string | null;
  /** Why the last sign-in through the master synced nothing; null after a sync. */
  lastSyncError?: string | null;
  syncPolicy: SyncPolicy;
  approvalPolicy: ApprovalPolicy;
  pairingCodes: PairingCode[];
  childNodes: ChildNode[];
  batchDeploymentApprovals: BatchDeploymentApproval[];
  [member: string]: unknown;
}

const isObject = (value: unknown): value is Record<string, unknown> => typeof value === 'object' && value !== null && !Array.isArray(value);

function defaultSyncPolicy(): SyncPolicy {
  return Object.fromEntries(syncFlags.map((flag) => [flag, false])) as SyncPolicy;
}

/** Every key of the stored record over the defaults; the two policies and the lists are completed member-wise. */
export function completeEnterpriseConfig(stored: unknown): EnterpriseModeConfig {
  const record = isObject(stored) ? stored : {};
  const out = { masterPort: 18765, ...record } as EnterpriseModeConfig;
  const sync = isObject(record.syncPolicy) ? record.syncPolicy : {};
  out.syncPolicy = { ...defaultSyncPolicy(), ...sync } as SyncPolicy;
  // An earlier release named the data-source flag `dataSources`.
  if (!('ipamSources' in sync) && typeof sync.dataSources === 'boolean') out.syncPolicy.ipamSources = sync.dataSources;
  delete (out.syncPolicy as Record<string, unknown>).dataSources;
  out.approvalPolicy = {
    batchDeploymentRequiresMasterApproval: false,
    ...(isObject(record.approvalPolicy) ? record.approvalPolicy : {}),
  } as ApprovalPolicy;
  for (const list of ['pairingCodes', 'childNodes', 'batchDeploymentApprovals', 'offlineUsers'] as const) {
    (out as Record<string, unknown>)[list] = Array.isArray(record[list]) ? record[list] : [];
  }
  return out;
}

export function isBoundChild(config: EnterpriseModeConfig): boolean {
  return config.customerMode === 'enterprise' && config.nodeRole === 'child' && !!config.masterAddress;
}

export function isEnterpriseMaster(config: EnterpriseModeConfig): boolean {
  return config.customerMode === 'enterprise' && config.nodeRole === 'master';
}

export function createEnterpriseConfigStore(backend: StoreBackend) {
  const store = new RecordStore(backend, {
    file: 'enterprise-mode.json',
    key: 'enterpriseModeConfig',
    localKey: 'enterpriseModeConfig',
    label: 'enterprise mode settings',
  });
  return {
    async loadEnterpriseConfig(): Promise<EnterpriseModeConfig> {
      return completeEnterpriseConfig(await store.read().catch(() => undefined));
    },
    async saveEnterpriseConfig(config: Partial<EnterpriseModeConfig>): Promise<EnterpriseModeConfig> {
      const complete = completeEnterpriseConfig(config);
      await store.write(complete);
      return complete;
    },
    /**
     * Reads the file anew, applies the change and writes the whole record, all in one step of the store's queue:
     * the master service rewrites this file between the interface's reads, so a change never rests on an older
     * copy. A change that throws writes nothing.
     */
    updateEnterpriseConfig(change: (current: EnterpriseModeConfig) => EnterpriseModeConfig | Promise<EnterpriseModeConfig>): Promise<EnterpriseModeConfig> {
      return store.update(async (stored) => completeEnterpriseConfig(await change(completeEnterpriseConfig(stored))), undefined, true);
    },
    clearEnterpriseConfig(): Promise<void> {
      return store.remove();
    },
  };
}

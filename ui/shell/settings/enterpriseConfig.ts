import type { AuthSession } from '../commands/commercial';
import { RecordStore, type StoreBackend } from './recordStore';

// The enterprise record of this installation ("enterprise-mode.json"): the usage mode chosen at first
// start, and for a child installation its master and cached sign-ins.

export interface OfflineUser {
  username: string;
  passwordHash: string;
  session: AuthSession;
  policyVersion?: number | string;
  cachedAt: string;
}

export interface EnterpriseModeConfig {
  customerMode?: 'personal' | 'enterprise';
  nodeRole?: 'master' | 'child';
  masterAddress?: string;
  masterPort: number;
  nodeName?: string;
  pairingCode?: string;
  cachedSession?: AuthSession | null;
  offlineUsers: OfflineUser[];
  policyVersion?: number | string;
  syncPolicy: Record<string, boolean>;
  approvalPolicy: { batchDeploymentRequiresMasterApproval: boolean };
  pairingCodes: unknown[];
  childNodes: unknown[];
  batchDeploymentApprovals: unknown[];
  [member: string]: unknown;
}

const syncFlags = ['devices', 'connectionTemplates', 'commandTemplates', 'ipam', 'dataSources', 'appSettings'];

export function completeEnterpriseConfig(stored: unknown): EnterpriseModeConfig {
  const record = typeof stored === 'object' && stored !== null && !Array.isArray(stored) ? stored : {};
  const defaults: EnterpriseModeConfig = {
    masterPort: 18765,
    syncPolicy: Object.fromEntries(syncFlags.map((flag) => [flag, false])),
    pairingCodes: [],
    childNodes: [],
    batchDeploymentApprovals: [],
    offlineUsers: [],
    approvalPolicy: { batchDeploymentRequiresMasterApproval: false },
  };
  return { ...defaults, ...(record as Partial<EnterpriseModeConfig>) };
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
    label: '企业模式配置',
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
    clearEnterpriseConfig(): Promise<void> {
      return store.remove();
    },
  };
}

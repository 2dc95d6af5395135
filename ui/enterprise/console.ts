import {
  enterpriseControlPublishSyncSnapshot,
  enterpriseControlStart,
  enterpriseControlStatus,
  enterpriseControlStop,
  type EnterpriseControlStatus,
} from '../shell/commands/enterprise_control';
import { type EnterpriseModeConfig, isEnterpriseMaster, loadEnterpriseConfig, type SyncFlag, type SyncPolicy, updateEnterpriseConfig } from '../shell/settings';
import { createPairingCode, withNewCode } from './pairing';
import { buildSyncSnapshot, type SnapshotStores } from './snapshot';

// The master console's operations. Every change reloads the record right before it applies, in the store's
// one queue: the master service writes the same file when children register, sign in or ask for approval,
// and a change made on an older copy would undo those writes.

export const defaultMasterPort = 18765;

export type Decision = 'approved' | 'rejected';

export function loopbackAddress(port: number): string {
  return `https://127.0.0.1:${port}`;
}

const portOf = (record: EnterpriseModeConfig) => record.masterPort ?? defaultMasterPort;

export function createMasterConsole(stores: SnapshotStores, now: () => Date = () => new Date()) {
  const publish = async (policy: SyncPolicy) => {
    await enterpriseControlPublishSyncSnapshot(await buildSyncSnapshot(stores, policy));
  };

  /** After a start: the loopback address and port of the running service. */
  const recordService = (status: EnterpriseControlStatus) =>
    updateEnterpriseConfig((current) =>
      current.masterAddress === loopbackAddress(status.port) && current.masterPort === status.port
        ? current
        : { ...current, masterAddress: loopbackAddress(status.port), masterPort: status.port },
    );

  const decide = (list: 'childNodes' | 'batchDeploymentApprovals', id: string, status: Decision) =>
    updateEnterpriseConfig((current) => ({
      ...current,
      [list]: (current[list] as Array<{ id: string }>).map((entry) => (entry.id === id ? { ...entry, status, updatedAt: now().toISOString() } : entry)),
    }));

  return {
    publish,

    /**
     * Opening the tab on a master starts the service (it answers its state when already running); the caller
     * publishes next, as after a start and a refresh.
     */
    async open(): Promise<{ record: EnterpriseModeConfig; status: EnterpriseControlStatus }> {
      const loaded = await loadEnterpriseConfig();
      if (!isEnterpriseMaster(loaded)) return { record: loaded, status: await enterpriseControlStatus() };
      const status = await enterpriseControlStart(portOf(loaded));
      return { record: await recordService(status), status };
    },

    async refresh(): Promise<{ record: EnterpriseModeConfig; status: EnterpriseControlStatus }> {
      const [record, status] = await Promise.all([loadEnterpriseConfig(), enterpriseControlStatus()]);
      return { record, status };
    },

    async start(): Promise<{ record: EnterpriseModeConfig; status: EnterpriseControlStatus }> {
      const status = await enterpriseControlStart(portOf(await loadEnterpriseConfig()));
      return { record: await recordService(status), status };
    },

    stop: () => enterpriseControlStop(),

    setMasterAddress: (masterAddress: string) => updateEnterpriseConfig((current) => ({ ...current, masterAddress })),

    generatePairingCode: () =>
      updateEnterpriseConfig((current) => ({
        ...current,
        pairingCodes: withNewCode(current.pairingCodes, createPairingCode(now()), now()),
      })),

    deletePairingCode: (code: string) =>
      updateEnterpriseConfig((current) => ({ ...current, pairingCodes: current.pairingCodes.filter((entry) => entry.code !== code) })),

    decideNode: (id: string, status: Decision) => decide('childNodes', id, status),

    decideApproval: (id: string, status: Decision) => decide('batchDeploymentApprovals', id, status),

    /** Saves the flag and publishes with the saved policy. */
    async setSyncFlag(flag: SyncFlag, value: boolean): Promise<EnterpriseModeConfig> {
      const record = await updateEnterpriseConfig((current) => ({ ...current, syncPolicy: { ...current.syncPolicy, [flag]: value } }));
      await publish(record.syncPolicy);
      return record;
    },

    setApprovalRequired: (value: boolean) =>
      updateEnterpriseConfig((current) => ({
        ...current,
        approvalPolicy: { ...current.approvalPolicy, batchDeploymentRequiresMasterApproval: value },
      })),
  };
}

export type MasterConsole = ReturnType<typeof createMasterConsole>;

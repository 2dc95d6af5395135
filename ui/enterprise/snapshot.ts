import type { SyncAnswer } from '../shell/commands/enterprise_control';
import type { ApprovalPolicy, SyncPolicy } from '../shell/settings';

// The sync snapshot: what a master publishes of its own data, by its sync policy, and how a child writes a pulled
// snapshot into its stores. Secrets travel in the clear inside the snapshot (only ever over the master's TLS
// channel to an approved node) and are encrypted again by each store on the child.

type Bag = Record<string, unknown>;

const isObject = (value: unknown): value is Bag => typeof value === 'object' && value !== null && !Array.isArray(value);

export interface IpamSnapshot {
  vlanGroups: Bag[];
  vlans: Bag[];
  prefixes: Bag[];
  ipAddresses: Bag[];
  ipRanges: Bag[];
}

/** The stores a snapshot is read from and written to; the app wires the real ones, tests their own. */
export interface SnapshotStores {
  loadDevices(): Promise<unknown[]>;
  saveAllDevices(devices: unknown[]): Promise<void>;
  readConnectionTemplates(): Bag;
  writeConnectionTemplates(templates: Bag): void;
  loadCommandTemplates(): unknown[];
  loadCommandProfiles(): unknown[];
  saveCommandTemplates(templates: unknown[]): void;
  saveCommandProfiles(profiles: unknown[]): void;
  ipamList(command: IpamListCommand): Promise<Bag[]>;
  ipamUpsert(command: IpamUpsertCommand, input: Bag): Promise<unknown>;
  loadDeviceSources(): Promise<unknown>;
  saveDeviceSources(sources: unknown): Promise<void>;
  loadIpamSourceSettings(): Promise<unknown>;
  saveIpamSourceSettings(settings: unknown): Promise<void>;
  loadAppSettings(): Promise<unknown>;
  saveAppSettings(settings: unknown): Promise<void>;
}

export type IpamListCommand = 'ipam_list_vlan_groups' | 'ipam_list_vlans' | 'ipam_list_prefixes' | 'ipam_list_ip_addresses' | 'ipam_list_ip_ranges';

export type IpamUpsertCommand = 'ipam_upsert_vlan_group' | 'ipam_upsert_vlan' | 'ipam_upsert_prefix' | 'ipam_upsert_ip_address' | 'ipam_upsert_ip_range';

// Replay order and the exact fields each upsert takes from the master's record.
const ipamFamilies: Array<{ list: keyof IpamSnapshot; read: IpamListCommand; write: IpamUpsertCommand; fields: string[] }> = [
  { list: 'vlanGroups', read: 'ipam_list_vlan_groups', write: 'ipam_upsert_vlan_group', fields: ['id', 'name', 'slug', 'description', 'review_status'] },
  { list: 'vlans', read: 'ipam_list_vlans', write: 'ipam_upsert_vlan', fields: ['id', 'vlan_id', 'name', 'vlan_group_id', 'description', 'review_status'] },
  { list: 'prefixes', read: 'ipam_list_prefixes', write: 'ipam_upsert_prefix', fields: ['id', 'prefix_cidr', 'vrf', 'description', 'review_status'] },
  {
    list: 'ipAddresses',
    read: 'ipam_list_ip_addresses',
    write: 'ipam_upsert_ip_address',
    fields: [
      'id',
      'address_cidr',
      'vrf',
      'mask_unknown',
      'mac_address',
      'learned_interface',
      'collector_device_id',
      'description',
      'status',
      'device_id',
      'review_status',
    ],
  },
  { list: 'ipRanges', read: 'ipam_list_ip_ranges', write: 'ipam_upsert_ip_range', fields: ['id', 'start_ip', 'end_ip', 'description', 'review_status'] },
];

/** The five IPAM lists, asked at once; one failure fails the whole read. */
export async function loadIpamSnapshot(stores: SnapshotStores): Promise<IpamSnapshot> {
  const lists = await Promise.all(ipamFamilies.map((family) => stores.ipamList(family.read)));
  return Object.fromEntries(ipamFamilies.map((family, i) => [family.list, lists[i]])) as unknown as IpamSnapshot;
}

/** Creates or updates each record under the master's id, one command at a time; nothing is deleted. */
export async function replayIpamSnapshot(stores: SnapshotStores, snapshot: unknown): Promise<void> {
  if (!isObject(snapshot)) return;
  for (const family of ipamFamilies) {
    const records = snapshot[family.list];
    if (!Array.isArray(records)) continue;
    for (const record of records) {
      if (!isObject(record)) continue;
      const input: Bag = {};
      for (const field of family.fields) {
        if (record[field] !== undefined && record[field] !== null) input[field] = record[field];
      }
      await stores.ipamUpsert(family.write, input);
    }
  }
}

/** The published snapshot: one member per set flag, read in this order. */
export async function buildSyncSnapshot(stores: SnapshotStores, policy: SyncPolicy): Promise<Bag> {
  const snapshot: Bag = {};
  if (policy.devices) snapshot.devices = await stores.loadDevices();
  if (policy.connectionTemplates) snapshot.connectionTemplates = stores.readConnectionTemplates();
  if (policy.commandTemplates) {
    snapshot.commandTemplates = { templates: stores.loadCommandTemplates(), profiles: stores.loadCommandProfiles() };
  }
  if (policy.ipam) snapshot.ipam = await loadIpamSnapshot(stores);
  if (policy.ipamSources) {
    const deviceSources = await stores.loadDeviceSources();
    snapshot.dataSources = { deviceSources, ipamSources: await stores.loadIpamSourceSettings() };
  }
  if (policy.appSettings) snapshot.appSettings = await stores.loadAppSettings();
  return snapshot;
}

export interface AppliedSync {
  syncPolicy?: SyncPolicy;
  approvalPolicy?: ApprovalPolicy;
  policyVersion?: string | null;
  lastSyncAt?: string | null;
  /** Why nothing was synced; null once a sync took place. */
  lastSyncError?: string | null;
}

/** Recorded when the master answers but has published no snapshot yet (a master just started). */
export const nothingPublished = '企业主控尚未发布同步数据，本次登录未同步。';

/**
 * Writes the parts of a pulled snapshot that its policy names into the local stores, one after the other; a failing
 * step ends the apply with the steps before it kept. Lists and settings are replaced whole, IPAM records upserted.
 */
export async function applySyncSnapshot(stores: SnapshotStores, answer: SyncAnswer): Promise<AppliedSync> {
  const policy = (isObject(answer.syncPolicy) ? answer.syncPolicy : {}) as Partial<SyncPolicy>;
  const snapshot = isObject(answer.snapshot) ? answer.snapshot : {};
  const policies = {
    syncPolicy: answer.syncPolicy as SyncPolicy | undefined,
    approvalPolicy: answer.approvalPolicy as ApprovalPolicy | undefined,
    policyVersion: answer.policyVersion,
  };
  // Nothing published is no sync: the stores stay, and the record says why instead of a sync time.
  if (Object.keys(snapshot).length === 0) return { ...policies, lastSyncError: nothingPublished };
  if (policy.devices && Array.isArray(snapshot.devices)) await stores.saveAllDevices(snapshot.devices);
  if (policy.connectionTemplates && isObject(snapshot.connectionTemplates)) {
    stores.writeConnectionTemplates(snapshot.connectionTemplates);
  }
  if (policy.commandTemplates && isObject(snapshot.commandTemplates)) {
    const { templates, profiles } = snapshot.commandTemplates;
    stores.saveCommandTemplates(Array.isArray(templates) ? templates : []);
    stores.saveCommandProfiles(Array.isArray(profiles) ? profiles : []);
  }
  if (policy.ipam) await replayIpamSnapshot(stores, snapshot.ipam);
  if (policy.ipamSources && isObject(snapshot.dataSources)) {
    const { deviceSources, ipamSources } = snapshot.dataSources;
    if (deviceSources !== undefined) await stores.saveDeviceSources(deviceSources);
    if (ipamSources !== undefined) await stores.saveIpamSourceSettings(ipamSources);
  }
  if (policy.appSettings && isObject(snapshot.appSettings)) await stores.saveAppSettings(snapshot.appSettings);
  return { ...policies, lastSyncAt: answer.lastSyncAt, lastSyncError: null };
}

import { deviceStore, type DeviceRecord, withPlainSecrets } from '../devices';
import { loadCommandProfiles, loadCommandTemplates, saveCommandProfiles, saveCommandTemplates } from '../devices/commandSets';
import type { CommandProfile, CommandTemplate } from '../devices/commandSets';
import { activeKeys, listKeys, protocols, readTemplates, writeActiveTemplateId, writeTemplates } from '../devices/connectionTemplates';
import { defaultIpamSourceSettings, type IpamSourceSettings, loadIpamSourceSettings, saveIpamSourceSettings } from '../ipam/sources';
import {
  ipamListIpAddresses,
  ipamListIpRanges,
  ipamListPrefixes,
  ipamListVlanGroups,
  ipamListVlans,
  ipamUpsertIpAddress,
  ipamUpsertIpRange,
  ipamUpsertPrefix,
  ipamUpsertVlan,
  ipamUpsertVlanGroup,
} from '../shell/commands/ipam';
import { loadSession } from '../shell/session';
import { loadAppSettings, normalizeAppSettings, saveAppSettings } from '../shell/settings';
import type { IpamListCommand, IpamUpsertCommand, SnapshotStores } from './snapshot';

// The application's own stores behind the snapshot's reads and writes.

type Bag = Record<string, unknown>;
const isObject = (value: unknown): value is Bag => typeof value === 'object' && value !== null && !Array.isArray(value);

const lists: Record<IpamListCommand, () => Promise<unknown[]>> = {
  ipam_list_vlan_groups: ipamListVlanGroups,
  ipam_list_vlans: ipamListVlans,
  ipam_list_prefixes: ipamListPrefixes,
  ipam_list_ip_addresses: ipamListIpAddresses,
  ipam_list_ip_ranges: ipamListIpRanges,
};

const upserts: Record<IpamUpsertCommand, (input: never) => Promise<unknown>> = {
  ipam_upsert_vlan_group: ipamUpsertVlanGroup,
  ipam_upsert_vlan: ipamUpsertVlan,
  ipam_upsert_prefix: ipamUpsertPrefix,
  ipam_upsert_ip_address: ipamUpsertIpAddress,
  ipam_upsert_ip_range: ipamUpsertIpRange,
};

const local = () => (typeof localStorage === 'undefined' ? null : localStorage);

/**
 * Whether the signed-in user may change what needs `permission`. A child's user who may not change the settings or
 * the NetBox source signs in with what this installation holds: the core would refuse the write, and the next
 * sign-in of someone who may brings the master's.
 */
async function mayChange(permission: string): Promise<boolean> {
  const session = await loadSession().catch(() => null);
  return !!session && session.permissions.includes(permission);
}

/** The stored lists with their secrets readable (absent when never stored), and the active ids as stored. */
function readConnectionTemplates(): Bag {
  const out: Bag = {};
  for (const protocol of protocols) {
    if (local()?.getItem(listKeys[protocol])) out[listKeys[protocol]] = readTemplates(protocol);
    out[activeKeys[protocol]] = local()?.getItem(activeKeys[protocol]) ?? null;
  }
  return out;
}

/** Lists that are present replace the local ones (secrets protected again); absent members leave theirs. */
function writeConnectionTemplates(templates: Bag): void {
  for (const protocol of protocols) {
    const list = templates[listKeys[protocol]];
    if (Array.isArray(list)) writeTemplates(protocol, list.filter(isObject) as unknown as Parameters<typeof writeTemplates>[1]);
    const active = templates[activeKeys[protocol]];
    if (typeof active === 'string' && active) writeActiveTemplateId(protocol, active);
  }
}

function ipamSourcesFrom(value: unknown): IpamSourceSettings {
  const defaults = defaultIpamSourceSettings();
  const given = isObject(value) ? value : {};
  return {
    netbox: { ...defaults.netbox, ...(isObject(given.netbox) ? given.netbox : {}) },
    phpipam: { ...defaults.phpipam, ...(isObject(given.phpipam) ? given.phpipam : {}) },
  } as IpamSourceSettings;
}

export const snapshotStores: SnapshotStores = {
  // Secrets travel in the clear inside the snapshot; each child encrypts them under its own passphrase.
  loadDevices: async () => (await deviceStore.loadDevices()).map(withPlainSecrets),
  // The master's list, applied as this installation's own act: the core checks it is the list it pulled.
  saveAllDevices: (devices) => deviceStore.saveAllDevices(devices.filter(isObject) as unknown as DeviceRecord[], { synced: true }),
  readConnectionTemplates,
  writeConnectionTemplates,
  loadCommandTemplates: () => loadCommandTemplates(),
  loadCommandProfiles: () => loadCommandProfiles(),
  saveCommandTemplates: (templates) => saveCommandTemplates(templates as CommandTemplate[]),
  saveCommandProfiles: (profiles) => saveCommandProfiles(profiles as CommandProfile[]),
  ipamList: (command) => lists[command]() as Promise<Bag[]>,
  ipamUpsert: (command, input) => upserts[command](input as never),
  loadDeviceSources: () => deviceStore.loadDataSourceConfig(),
  saveDeviceSources: async (sources) => {
    if (!(await mayChange('device.write'))) return;
    const netbox = isObject(sources) && isObject(sources.netbox) ? sources.netbox : null;
    return deviceStore.saveDataSourceConfig(
      netbox
        ? {
            netbox: {
              url: String(netbox.url ?? ''),
              token: String(netbox.token ?? ''),
              enabled: netbox.enabled === true,
              verifyTls: netbox.verifyTls !== false,
            },
          }
        : {},
    );
  },
  loadIpamSourceSettings: () => loadIpamSourceSettings(),
  saveIpamSourceSettings: (settings) => saveIpamSourceSettings(ipamSourcesFrom(settings)),
  loadAppSettings: () => loadAppSettings(),
  saveAppSettings: async (settings) => {
    if (await mayChange('settings.manage')) await saveAppSettings(normalizeAppSettings(settings));
  },
};

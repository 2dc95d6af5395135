import { describe, expect, it } from 'vitest';
import { applySyncSnapshot, buildSyncSnapshot, type SnapshotStores } from './snapshot';

const none = { devices: false, connectionTemplates: false, commandTemplates: false, ipam: false, ipamSources: false, appSettings: false };

// Stores in memory that write down every write in order.
function memoryStores(options: { failIpamList?: boolean; failUpsertOf?: string } = {}) {
  const writes: Array<[string, unknown]> = [];
  const stores: SnapshotStores = {
    loadDevices: async () => [{ id: 'd1', name: 'core-1', sshConfig: { password: 'plain' } }],
    saveAllDevices: async (devices) => void writes.push(['devices', devices]),
    readConnectionTemplates: () => ({ sshTemplates: [{ id: 't1' }], activeSshTemplateId: 't1' }),
    writeConnectionTemplates: (templates) => void writes.push(['connectionTemplates', templates]),
    loadCommandTemplates: () => [{ id: 'c1' }],
    loadCommandProfiles: () => [{ id: 'p1' }],
    saveCommandTemplates: (templates) => void writes.push(['commandTemplates', templates]),
    saveCommandProfiles: (profiles) => void writes.push(['commandProfiles', profiles]),
    ipamList: async (command) => {
      if (options.failIpamList && command === 'ipam_list_prefixes') throw new Error('当前用户缺少权限: ipam.read');
      return [{ id: `${command}-1` }];
    },
    ipamUpsert: async (command, input) => {
      if (command === options.failUpsertOf) throw new Error('当前用户缺少权限: ipam.write');
      writes.push([command, input]);
      return null;
    },
    loadDeviceSources: async () => ({ netbox: { url: 'https://nb', token: 't', enabled: true } }),
    saveDeviceSources: async (sources) => void writes.push(['deviceSources', sources]),
    loadIpamSourceSettings: async () => ({ netbox: { url: '' }, phpipam: { authMode: 'ssl_app_code_token' } }),
    saveIpamSourceSettings: async (settings) => void writes.push(['ipamSources', settings]),
    loadAppSettings: async () => ({ theme: 'dark' }),
    saveAppSettings: async (settings) => void writes.push(['appSettings', settings]),
  };
  return { stores, writes };
}

describe('building the snapshot', () => {
  it('holds one member per set flag and nothing for the others', async () => {
    const { stores } = memoryStores();
    expect(await buildSyncSnapshot(stores, none)).toEqual({});
    expect(await buildSyncSnapshot(stores, { ...none, ipamSources: true })).toEqual({
      dataSources: {
        deviceSources: { netbox: { url: 'https://nb', token: 't', enabled: true } },
        ipamSources: { netbox: { url: '' }, phpipam: { authMode: 'ssl_app_code_token' } },
      },
    });
    const all = await buildSyncSnapshot(stores, { ...none, devices: true, commandTemplates: true, ipam: true, appSettings: true, connectionTemplates: true });
    expect(Object.keys(all)).toEqual(['devices', 'connectionTemplates', 'commandTemplates', 'ipam', 'appSettings']);
    expect(all.ipam).toEqual({
      vlanGroups: [{ id: 'ipam_list_vlan_groups-1' }],
      vlans: [{ id: 'ipam_list_vlans-1' }],
      prefixes: [{ id: 'ipam_list_prefixes-1' }],
      ipAddresses: [{ id: 'ipam_list_ip_addresses-1' }],
      ipRanges: [{ id: 'ipam_list_ip_ranges-1' }],
    });
    expect(all.commandTemplates).toEqual({ templates: [{ id: 'c1' }], profiles: [{ id: 'p1' }] });
  });

  it('fails as a whole when one IPAM list fails, so nothing half-read is published', async () => {
    const { stores } = memoryStores({ failIpamList: true });
    await expect(buildSyncSnapshot(stores, { ...none, devices: true, ipam: true })).rejects.toThrow('ipam.read');
  });
});

describe('applying a pulled snapshot', () => {
  const snapshot = {
    devices: [{ id: 'd1' }],
    connectionTemplates: { sshTemplates: [] },
    commandTemplates: { templates: [{ id: 'c1' }] },
    ipam: {
      vlans: [{ id: 'v1', vlan_id: 10, name: 'users', vlan_group_id: null, description: 'd', review_status: 'approved', source_status: 'synced' }],
      vlanGroups: [{ id: 'g1', name: 'campus', slug: 'campus', extra: 1 }],
      prefixes: [{ id: 'p1', prefix_cidr: '10.0.0.0/24', vrf: 'vpn-a', ip_count: 1 }],
      ipAddresses: [
        { id: 'a1', address_cidr: '10.0.0.5/24', device_id: 'd1', status: 'active' },
        // A host an ARP table found keeps its mask unknown on the replica too.
        { id: 'a2', address_cidr: '10.0.0.6/32', host_ip: '10.0.0.6', mask_unknown: true },
      ],
    },
    dataSources: { ipamSources: { netbox: { url: 'https://nb' } } },
    appSettings: { theme: 'dark' },
  };

  it('writes only the parts its policy names, replays IPAM in order with the listed fields, and answers the policy', async () => {
    const { stores, writes } = memoryStores();
    const policy = { ...none, devices: true, commandTemplates: true, ipam: true, ipamSources: true };
    const applied = await applySyncSnapshot(stores, {
      syncPolicy: policy,
      approvalPolicy: { batchDeploymentRequiresMasterApproval: true },
      policyVersion: 'master-1',
      lastSyncAt: '2026-12-15T00:00:00+00:00',
      snapshot,
    });
    expect(writes).toEqual([
      ['devices', [{ id: 'd1' }]],
      ['commandTemplates', [{ id: 'c1' }]],
      ['commandProfiles', []],
      ['ipam_upsert_vlan_group', { id: 'g1', name: 'campus', slug: 'campus' }],
      ['ipam_upsert_vlan', { id: 'v1', vlan_id: 10, name: 'users', description: 'd', review_status: 'approved' }],
      ['ipam_upsert_prefix', { id: 'p1', prefix_cidr: '10.0.0.0/24', vrf: 'vpn-a' }],
      ['ipam_upsert_ip_address', { id: 'a1', address_cidr: '10.0.0.5/24', status: 'active', device_id: 'd1' }],
      ['ipam_upsert_ip_address', { id: 'a2', address_cidr: '10.0.0.6/32', mask_unknown: true }],
      ['ipamSources', { netbox: { url: 'https://nb' } }],
    ]);
    expect(applied).toEqual({
      syncPolicy: policy,
      approvalPolicy: { batchDeploymentRequiresMasterApproval: true },
      policyVersion: 'master-1',
      lastSyncAt: '2026-12-15T00:00:00+00:00',
      lastSyncError: null,
    });
  });

  it('leaves a store alone when its part is missing, and keeps the steps before a failing one', async () => {
    const { stores, writes } = memoryStores();
    await applySyncSnapshot(stores, { syncPolicy: { ...none, devices: true, appSettings: true }, snapshot: {} });
    expect(writes).toEqual([]);

    const failing = memoryStores({ failUpsertOf: 'ipam_upsert_vlan' });
    await expect(applySyncSnapshot(failing.stores, { syncPolicy: { ...none, devices: true, ipam: true, appSettings: true }, snapshot })).rejects.toThrow(
      'ipam.write',
    );
    expect(failing.writes.map(([what]) => what)).toEqual(['devices', 'ipam_upsert_vlan_group']);
  });
});

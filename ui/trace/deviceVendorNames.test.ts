import { describe, expect, it } from 'vitest';
import type { DeviceRecord } from '../devices/deviceStore';
import { interfaceVendorOf } from '../devices/vendors';
import { discoverIpamFromArp } from '../collection/ipamDiscovery';
import { deviceAggregateGroups, deviceInterfaceOptions, parseNeighborOutput, topologyEdgeKey } from '../topology';
import { linkRelationsOnInterface, parseInterfaceStatus, parseMacTable } from './traceParsers';

// A device's own interface names are read by its vendor wherever a name is read: SR OS names its ports by place
// ("1/1/1"), its LAGs "lag-N" and its system interface "system"; SR Linux its ports "ethernet-1/1". The same text
// printed by another vendor's device is no port of it.

const device = (vendor: string, extra: Partial<DeviceRecord> = {}) => ({ id: `sw-${vendor}`, name: `SW-${vendor}`, vendor, ...extra }) as DeviceRecord;

// What each consumer makes of the same text, from a Nokia device and from a Huawei one.
const srOsConfig = ['configure', '    port 1/1/1', '        ethernet', '    exit', '    port 1/1/c1/1', '    lag 10', '        port 1/1/1'].join('\n');
const srLinuxConfig = ['interface ethernet-1/1 {', '    admin-state enable', '}', 'interface lag1 {', '}'].join('\n');
const neighbourTable = [
  'Local Intf     Device ID        Port ID',
  '1/1/1          R2               1/1/2',
  'ethernet-1/1   LEAF2            ethernet-1/49',
].join('\n');

const consumers: Array<[string, (vendor: string) => unknown, unknown, unknown]> = [
  [
    'link form: ports of the stored configuration',
    (vendor) => deviceInterfaceOptions(device(vendor, { configVersions: [{ config: srOsConfig }] } as Partial<DeviceRecord>)).interfaces,
    ['1/1/1', '1/1/c1/1'],
    [],
  ],
  [
    'link form: SR Linux ports and LAGs',
    (vendor) => deviceInterfaceOptions(device(vendor, { configVersions: [{ config: srLinuxConfig }] } as Partial<DeviceRecord>)).interfaces,
    ['ethernet-1/1', 'lag1'],
    [],
  ],
  [
    'link form: aggregates',
    (vendor) => deviceAggregateGroups(device(vendor, { configVersions: [{ config: srLinuxConfig }] } as Partial<DeviceRecord>)).groups,
    ['lag1'],
    [],
  ],
  [
    'link form: collected interfaces',
    (vendor) =>
      deviceInterfaceOptions(
        device(vendor, {
          collectionHistory: [
            { timestamp: '2026-01-01T00:00:00Z', data: { data: { interfaces: [{ interface: '1/1/1' }, { interface: 'lag-10' }, { interface: 'system' }] } } },
          ],
        } as Partial<DeviceRecord>),
      ).interfaces,
    ['1/1/1', 'lag-10'],
    [],
  ],
  [
    'neighbours: local ports',
    (vendor) => parseNeighborOutput(neighbourTable, interfaceVendorOf(vendor)).map((entry) => entry.localInterface),
    ['1/1/1', 'ethernet-1/1'],
    [],
  ],
  [
    'trace: a MAC learned on a port',
    (vendor) => parseMacTable('100   00:00:5e:00:53:01   sap:1/1/1   L/0', interfaceVendorOf(vendor)).map((entry) => entry.interfaceName),
    ['1/1/1'],
    [],
  ],
  [
    'trace: interface status',
    (vendor) => [...parseInterfaceStatus('1/1/1   up   up   to-R2', interfaceVendorOf(vendor)).values()].map((entry) => entry.status),
    ['up/up'],
    [],
  ],
  [
    'trace: a recorded link on a port',
    (vendor) =>
      linkRelationsOnInterface(
        device(vendor, {
          metadata: { linkRelations: [{ id: 'r', type: 'uplink', localInterface: '1/1/01', peerDeviceId: 'R2', peerInterface: '1/1/2' }] },
        } as Partial<DeviceRecord>),
        '1/1/1',
      ).map((relation) => relation.id),
    ['r'],
    [],
  ],
  [
    'topology: one link by either spelling of its port',
    (vendor) => {
      const holder = device(vendor);
      const peer = device('Cisco', { id: 'peer' });
      const edge = (port: string) =>
        topologyEdgeKey({ id: 'x', type: 'uplink', localInterface: port, peerDeviceId: 'peer', peerInterface: 'Gi0/1' } as never, holder, peer);
      return edge('1/1/01') === edge('1/1/1');
    },
    true,
    false,
  ],
  [
    'IPAM: the port an ARP entry was learned on',
    (vendor) =>
      discoverIpamFromArp('10.0.0.5   00:00:5e:00:53:01   1/1/1', { id: 'sw', name: 'SW', vendor }).ipAddresses.map((address) => address.learned_interface),
    ['1/1/1'],
    [undefined],
  ],
];

describe.each(consumers)('%s', (_, read, fromNokia, fromOther) => {
  it("takes a Nokia device's names as its ports, and the same text from another vendor's device as none", () => {
    expect(read('Nokia')).toEqual(fromNokia);
    expect(read('Huawei')).toEqual(fromOther);
  });
});

import { describe, expect, it } from 'vitest';
import type { DeviceRecord } from '../devices/deviceStore';
import { buildDeviceLink, confirmRelation, emptyDeviceLinkForm, peerDeviceOf, type DeviceLinkForm } from './deviceLinkForm';

const devices: DeviceRecord[] = [
  { id: 'sw', name: 'acc-sw', assetKind: 'network' },
  { id: 'core', name: 'core-sw' },
  { id: 'srv', name: 'db01', osType: 'linux' },
  { id: 'web', name: 'portal', assetKind: 'web' },
];
const at = new Date('2026-12-14T10:00:00.000Z');
const form = (fields: Partial<DeviceLinkForm>): DeviceLinkForm => ({ ...emptyDeviceLinkForm(), ...fields });
const byId = (id: string) => devices.find((d) => d.id === id)!;

describe('the device page link form', () => {
  it.each([
    ['network device needs its own interface', 'sw', { peerDeviceId: 'core', peerInterface: 'GE1' }, 'plain'],
    ['network peer needs its interface', 'sw', { localInterface: 'GE0/0/1', peerDeviceId: 'core' }, 'plain'],
    ['no peer chosen', 'srv', { localInterface: 'eth0' }, 'plain'],
    ['Linux asset may omit its own interface', 'srv', { peerDeviceId: 'core', peerInterface: 'GE1/0/9' }, null],
    ['Linux peer may omit its interface', 'sw', { localInterface: 'GE0/0/1', peerDeviceId: 'srv' }, null],
    ['web asset towards a web peer, both blank', 'web', { peerDeviceId: 'srv' }, null],
    [
      'aggregate without group',
      'sw',
      {
        type: 'aggregate',
        members: [
          { localInterface: 'GE1', peerDeviceId: 'core', peerInterface: 'GE2' },
          { localInterface: 'GE3', peerDeviceId: 'core', peerInterface: 'GE4' },
        ],
      },
      'aggregate',
    ],
    [
      'aggregate with one complete member row',
      'sw',
      {
        type: 'mlag',
        aggregationGroup: 'Eth-Trunk1',
        members: [
          { localInterface: 'GE1', peerDeviceId: 'core', peerInterface: 'GE2' },
          { localInterface: 'GE3', peerDeviceId: 'core', peerInterface: '' },
        ],
      },
      'aggregate',
    ],
    [
      'aggregate member towards a Linux peer needs no peer port',
      'sw',
      {
        type: 'aggregate',
        aggregationGroup: 'Eth-Trunk1',
        members: [
          { localInterface: 'GE1', peerDeviceId: 'core', peerInterface: 'GE2' },
          { localInterface: 'GE3', peerDeviceId: 'srv', peerInterface: '' },
        ],
      },
      null,
    ],
  ])('%s', (_name, deviceId, fields, incomplete) => {
    const outcome = buildDeviceLink(form(fields), byId(deviceId), devices, at);
    expect('incomplete' in outcome ? outcome.incomplete : null).toBe(incomplete);
  });

  it('builds a confirmed manual relation on the edited device', () => {
    const plain = buildDeviceLink(
      form({ type: 'uplink', localInterface: ' GE0/0/1 ', peerDeviceId: 'core', peerInterface: 'GE1/0/1 ' }),
      byId('sw'),
      devices,
      at,
    );
    expect('relation' in plain && plain.relation).toEqual({
      id: expect.stringMatching(new RegExp(`^link_${at.getTime()}_[a-z0-9]{6}$`)),
      type: 'uplink',
      localInterface: 'GE0/0/1',
      peerDeviceId: 'core',
      peerDeviceName: 'core-sw',
      peerInterface: 'GE1/0/1',
      status: 'unknown',
      source: 'manual',
      confirmed: true,
      confirmedBy: 'local-user',
      confirmedAt: at.toISOString(),
    });
    const aggregate = buildDeviceLink(
      form({
        type: 'aggregate',
        aggregationGroup: 'Eth-Trunk1',
        members: [
          { localInterface: 'GE1', peerDeviceId: 'core', peerInterface: 'GE2' },
          { localInterface: '', peerDeviceId: 'core', peerInterface: 'x' },
          { localInterface: 'GE3', peerDeviceId: 'core', peerInterface: 'GE4' },
        ],
      }),
      byId('sw'),
      devices,
      at,
    );
    expect('relation' in aggregate && aggregate.relation).toMatchObject({
      localInterface: 'Eth-Trunk1',
      aggregationGroup: 'Eth-Trunk1',
      peerDeviceId: 'core',
      peerDeviceName: '2 条成员链路',
      peerInterface: 'GE2',
    });
    expect('relation' in aggregate && aggregate.relation.members?.map((m) => m.localInterface)).toEqual(['GE1', 'GE3']);
  });

  it('confirming keeps an earlier confirmer and time; peers are found by id, then by exact name', () => {
    const list = [
      { id: 'a', type: 'peer', confirmedBy: 'workbench-approved-user', confirmedAt: '2026-01-01T00:00:00.000Z' },
      { id: 'b', type: 'peer' },
    ];
    expect(confirmRelation(list, 'a', at)[0]).toMatchObject({
      confirmed: true,
      confirmedBy: 'workbench-approved-user',
      confirmedAt: '2026-01-01T00:00:00.000Z',
    });
    expect(confirmRelation(list, 'b', at)[1]).toMatchObject({ confirmed: true, confirmedBy: 'local-user', confirmedAt: at.toISOString() });
    expect(peerDeviceOf({ id: 'x', type: 'peer', peerDeviceId: 'gone', peerDeviceName: 'db01' }, devices)?.id).toBe('srv');
    expect(peerDeviceOf({ id: 'x', type: 'peer', peerDeviceName: 'DB01' }, devices)).toBeUndefined();
  });
});

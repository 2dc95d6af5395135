import { afterEach, describe, expect, it } from 'vitest';
import type { DeviceRecord } from '../devices/deviceStore';
import { setCurrentLanguage } from '../shell/language';
import {
  buildManualLink,
  isAggregateLinkType,
  linkTypeLabel,
  memberLinksLabel,
  removeEdgeRelations,
  reverseLinkType,
  upsertLinkRelation,
  type LinkRelation,
} from './linkRelations';

const devices: DeviceRecord[] = [
  { id: 'a', name: 'core-a', ip: '10.0.0.1' },
  { id: 'b', name: 'agg-b', ip: '10.0.0.2' },
  { id: 'c', name: 'agg-c', ip: '10.0.0.3' },
];
const at = new Date('2026-12-14T10:00:00.000Z');

afterEach(() => setCurrentLanguage('zh-CN'));

describe('relation types', () => {
  it.each([
    ['uplink', 'downlink', false, '上联', 'Uplink'],
    ['downlink', 'uplink', false, '下联', 'Downlink'],
    ['peer', 'peer', false, '横向互联', 'Peer'],
    ['aggregate', 'aggregate', true, '聚合链路', 'Aggregate'],
    ['mlag', 'mlag', true, 'MLAG', 'MLAG'],
    ['vpc', 'vpc', true, 'VPC', 'VPC'],
    ['stack', 'stack', false, '堆叠', 'Stack'],
    ['ring-x', 'ring-x', false, 'RING-X', 'RING-X'],
  ])('%s reverses to %s, aggregate %s, labelled %s / %s', (type, reversed, aggregate, zh, en) => {
    expect(reverseLinkType(type)).toBe(reversed);
    expect(isAggregateLinkType(type)).toBe(aggregate);
    expect(linkTypeLabel(type)).toBe(zh);
    setCurrentLanguage('en-US');
    expect(linkTypeLabel(type)).toBe(en);
  });

  it('labels member counts in the interface language', () => {
    expect(memberLinksLabel(3)).toBe('3 条成员链路');
    setCurrentLanguage('en-US');
    expect(memberLinksLabel(2)).toBe('2 member links');
  });
});

describe('relation list operations', () => {
  const holder = (list: LinkRelation[]) => ({ metadata: { linkRelations: list } });
  const r = (id: string, extra: Partial<LinkRelation> = {}): LinkRelation => ({ id, type: 'peer', ...extra });

  it.each([
    ['same id replaced, new one last', [r('x'), r('y')], r('x', { notes: 'new' }), ['y', 'x']],
    [
      'whole group replaced with any same id',
      [r('g-a', { linkGroupId: 'g' }), r('g-b', { linkGroupId: 'g' }), r('k')],
      r('n', { linkGroupId: 'g' }),
      ['k', 'n'],
    ],
    ['a relation without group leaves other groups', [r('g-a', { linkGroupId: 'g' })], r('n'), ['g-a', 'n']],
    ['missing list starts one', undefined, r('n'), ['n']],
  ])('upsert: %s', (_name, list, relation, ids) => {
    const device = list ? holder(list) : { metadata: {} };
    expect(upsertLinkRelation(device, relation).map((item) => item.id)).toEqual(ids);
  });

  it.each([
    ['manual edge drops its group and its ids', { relationSource: 'manual', linkGroupId: 'g', relationIds: ['solo'] }, ['other']],
    ['manual edge without group drops by id', { relationSource: 'manual', relationIds: ['solo'] }, ['g-a', 'g-b', 'other']],
    ['netbox edge leaves the list', { relationSource: 'netbox', linkGroupId: 'g', relationIds: ['solo'] }, ['g-a', 'g-b', 'solo', 'other']],
    ['command edge leaves the list', { relationSource: 'command', linkGroupId: 'g', relationIds: ['g-a'] }, ['g-a', 'g-b', 'solo', 'other']],
  ])('remove edge: %s', (_name, edge, ids) => {
    const device = holder([r('g-a', { linkGroupId: 'g' }), r('g-b', { linkGroupId: 'g' }), r('solo'), r('other')]);
    expect(removeEdgeRelations(device, edge).map((item) => item.id)).toEqual(ids);
  });
});

describe('manual links from the topology', () => {
  it('a plain uplink is written on both ends, mirrored, under one group', () => {
    const link = buildManualLink(
      { sourceDeviceId: 'a', targetDeviceId: 'b', sourceInterface: ' GE1/0/1 ', targetInterface: 'GE0/0/24 ', type: 'uplink' },
      devices,
      at,
    );
    const group = link.sourceRelation.linkGroupId!;
    expect(group).toMatch(new RegExp(`^manual-link-${at.getTime()}-[a-z0-9]{6}$`));
    const common = {
      linkGroupId: group,
      status: 'unknown',
      source: 'manual',
      confirmed: true,
      confirmedBy: 'local-user',
      confirmedAt: at.toISOString(),
      lastVerifiedAt: at.toISOString(),
      notes: '拓扑管理手工创建',
    };
    expect(link.sourceRelation).toEqual({
      ...common,
      id: `${group}-a`,
      type: 'uplink',
      localInterface: 'GE1/0/1',
      peerDeviceId: 'b',
      peerDeviceName: 'agg-b',
      peerInterface: 'GE0/0/24',
    });
    expect(link.targetRelations).toEqual([
      {
        deviceId: 'b',
        relation: {
          ...common,
          id: `${group}-b`,
          type: 'downlink',
          localInterface: 'GE0/0/24',
          peerDeviceId: 'a',
          peerDeviceName: 'core-a',
          peerInterface: 'GE1/0/1',
        },
      },
    ]);
  });

  it('an aggregate towards two peers gives each peer only its own mirrored members', () => {
    setCurrentLanguage('en-US');
    const link = buildManualLink(
      {
        sourceDeviceId: 'a',
        type: 'mlag',
        aggregationGroup: ' Eth-Trunk1 ',
        members: [
          { localInterface: 'GE1/0/1', peerDeviceId: 'b', peerInterface: 'GE0/0/1' },
          { localInterface: 'GE1/0/2', peerDeviceId: 'c', peerInterface: 'GE0/0/1' },
          { localInterface: 'GE1/0/3', peerDeviceId: 'b', peerInterface: 'GE0/0/2' },
          { localInterface: 'GE1/0/4', peerDeviceId: 'c', peerInterface: ' ' },
        ],
      },
      devices,
      at,
    );
    const source = link.sourceRelation;
    expect(source.notes).toBe('Created manually in Topology Management');
    expect(source).toMatchObject({
      type: 'mlag',
      localInterface: 'Eth-Trunk1',
      aggregationGroup: 'Eth-Trunk1',
      peerDeviceId: 'b',
      peerInterface: 'GE0/0/1',
      peerDeviceName: '3 member links',
    });
    expect(source.members?.map((m) => [m.localInterface, m.peerDeviceName, m.peerInterface])).toEqual([
      ['GE1/0/1', 'agg-b', 'GE0/0/1'],
      ['GE1/0/2', 'agg-c', 'GE0/0/1'],
      ['GE1/0/3', 'agg-b', 'GE0/0/2'],
    ]);
    expect(
      link.targetRelations.map(({ deviceId, relation }) => [
        deviceId,
        relation.id.endsWith(`-${deviceId}`),
        relation.type,
        relation.localInterface,
        relation.peerInterface,
        relation.peerDeviceName,
      ]),
    ).toEqual([
      ['b', true, 'mlag', 'GE0/0/1', 'Eth-Trunk1', '2 member links'],
      ['c', true, 'mlag', 'GE0/0/1', 'Eth-Trunk1', 'core-a'],
    ]);
    const toB = link.targetRelations[0].relation.members!;
    expect(toB.map((m) => [m.localInterface, m.peerDeviceId, m.peerInterface])).toEqual([
      ['GE0/0/1', 'a', 'GE1/0/1'],
      ['GE0/0/2', 'a', 'GE1/0/3'],
    ]);
    expect(new Set([...toB, ...source.members!].map((m) => m.id)).size).toBe(5);
    expect(toB[0].id).toMatch(new RegExp(`^member_${at.getTime()}_[a-z0-9]{6}$`));
  });

  it.each([
    ['no source device', { sourceDeviceId: 'zz', targetDeviceId: 'b', type: 'peer' }, '无法找到链路两端设备'],
    ['plain link without a target', { sourceDeviceId: 'a', targetDeviceId: 'zz', type: 'uplink' }, '无法找到链路两端设备'],
    [
      'aggregate without a group',
      {
        sourceDeviceId: 'a',
        type: 'aggregate',
        aggregationGroup: ' ',
        members: [
          { localInterface: 'x', peerInterface: 'y', peerDeviceId: 'b' },
          { localInterface: 'x2', peerInterface: 'y2', peerDeviceId: 'b' },
        ],
      },
      '聚合链路需要选择聚合组，并至少配置 2 条成员链路',
    ],
    [
      'aggregate with one complete member',
      {
        sourceDeviceId: 'a',
        type: 'vpc',
        aggregationGroup: 'Po1',
        members: [
          { localInterface: 'x', peerInterface: 'y', peerDeviceId: 'b' },
          { localInterface: 'x2', peerInterface: 'y2' },
        ],
      },
      '聚合链路需要选择聚合组，并至少配置 2 条成员链路',
    ],
  ])('refuses %s', (_name, form, message) => {
    expect(() => buildManualLink(form, devices, at)).toThrow(message);
  });
});

import { describe, expect, it } from 'vitest';
import { candidateLabel, deviceCandidate, resolveDevice } from './deviceResolution';
import { runWords, storedCandidatesIn, storedTextIn } from '../analyzers/wording';
import { explicitContext } from '../context/activeContext';
import { extractEntities } from '../routing';

const devices = [
  { id: 'dev-1', name: 'core-sw1', ip: '127.0.0.1', deviceType: '核心交换机', metadata: { deviceGroup: 'DC1' } },
  { id: 'dev-2', name: 'core-sw10', ip: '127.0.0.12', deviceType: '核心交换机', metadata: { deviceGroup: 'DC2' } },
  { id: 'dev-3', name: 'fw-edge', ip: '10.9.9.9', deviceType: 'firewall', tags: ['出口'] },
  { id: 'dev-4', name: 'acc-01', ip: '10.1.1.4', deviceType: '', metadata: { netboxRole: 'access-switch' } },
].map(deviceCandidate);

describe('device resolution', () => {
  it.each([
    ['the address 127.0.0.12, not 127.0.0.1', '查看 127.0.0.12 的状态', { status: 'resolved', matchedBy: 'ip', id: 'dev-2' }],
    ['the address 127.0.0.1 alone', '查看127.0.0.1的状态', { status: 'resolved', matchedBy: 'ip', id: 'dev-1' }],
    ['the name core-sw10, not core-sw1', 'core-sw10 接口状态', { status: 'resolved', matchedBy: 'name', id: 'dev-2' }],
    ['the name core-sw1 next to Chinese text', '查看core-sw1的配置', { status: 'resolved', matchedBy: 'name', id: 'dev-1' }],
    ['the id', 'dev-3 的告警', { status: 'resolved', matchedBy: 'id', id: 'dev-3' }],
    ['a longer id is not dev-1', 'dev-1x 的告警', { status: 'not_found' }],
    ['an address with a further octet', '127.0.0.1.5', { status: 'not_found' }],
    ['a role pattern over both core switches', '所有核心交换机', { status: 'ambiguous', matchedBy: 'role' }],
    ['a role found in an alias', '接入交换机的状态', { status: 'resolved', matchedBy: 'role', id: 'dev-4' }],
    ['a device type', 'firewall 配置', { status: 'resolved', id: 'dev-3' }],
    ['nothing', '你好', { status: 'not_found' }],
  ])('%s', (_name, query, expected) => {
    const outcome = resolveDevice({ query, candidates: devices });
    const { id, ...rest } = expected as Record<string, string>;
    expect(outcome).toMatchObject(rest);
    if (id) expect(outcome.status === 'resolved' && outcome.candidate.id).toBe(id);
  });

  it.each([
    ['a selected device wins', { selectedDeviceId: 'dev-3' }, '核心交换机', { status: 'resolved', matchedBy: 'selected' }],
    ['a site scope narrows a role', { scope: { kind: 'site', refs: ['dc2'] } }, '核心交换机', { status: 'resolved', matchedBy: 'role' }],
    ['the current device scope without selection keeps none', { scope: { kind: 'current_device', refs: ['x'] } }, 'core-sw1', { status: 'not_found' }],
    ['a device scope by address', { scope: { kind: 'devices', refs: ['10.9.9.9'] } }, '防火墙', { status: 'resolved' }],
  ])('%s', (_name, extra, query, expected) => {
    expect(resolveDevice({ query, candidates: devices, ...extra })).toMatchObject(expected);
  });

  it('reports the ambiguity gap and labels candidates', () => {
    const outcome = resolveDevice({ query: '核心交换机', candidates: devices });
    expect(outcome).toMatchObject({ gap: '匹配到 2 台设备，需要用户选择明确目标' });
    expect(storedTextIn('en', (outcome as { gap: string }).gap)).toBe('2 devices match; the user needs to choose the target');
    const none = resolveDevice({ query: 'no-such-device', candidates: devices });
    expect(none).toMatchObject({ status: 'not_found', gap: '没有找到与设备名称、IP、类型或当前环境范围一致的设备' });
    expect(storedTextIn('en', (none as { gap: string }).gap)).toBe('No device matches the device name, IP, type or current environment scope');
    expect(candidateLabel(devices[0])).toBe('core-sw1（127.0.0.1 | 核心交换机 | DC1）');
    expect(candidateLabel({ ...devices[0], ip: '', deviceType: '', site: '' })).toBe('core-sw1');
  });

  it('offers candidates in the language of the question, and words those a stored question lists', () => {
    expect(candidateLabel(devices[0], 'en')).toBe('core-sw1 (127.0.0.1 | Core Switch | DC1)');
    expect(candidateLabel(devices[2], 'en')).toBe('fw-edge (10.9.9.9 | Firewall)');
    expect(candidateLabel({ ...devices[0], ip: '', deviceType: '', site: '' }, 'en')).toBe('core-sw1');
    // A run stores the question in Chinese; shown in English, the types in its list are English too.
    const stored = runWords('zh')('clarifications.pickDevice', {
      candidates: devices
        .slice(0, 3)
        .map((device) => candidateLabel(device))
        .join('；'),
    });
    expect(storedTextIn('zh', stored)).toBe(stored);
    expect(storedTextIn('en', stored, devices)).toBe(
      'Several devices match; pick one: core-sw1 (127.0.0.1 | Core Switch | DC1); core-sw10 (127.0.0.12 | Core Switch | DC2); fw-edge (10.9.9.9 | Firewall)',
    );
  });

  // What a stored list of candidates reads in English: each label as the English question would have offered it.
  it.each([
    ['a site named like a type stays the site', { name: 'sw-a', ip: '10.0.0.1', deviceType: '交换机', site: '核心交换机' }],
    ['a name holding brackets', { name: '核心（A栋）', ip: '10.0.0.2', deviceType: '防火墙', site: 'DC1' }],
    ['a site holding brackets', { name: 'sw-b', ip: '10.0.0.3', deviceType: '核心交换机', site: '一号楼（东）' }],
    ['no address', { name: 'sw-c', ip: '', deviceType: '核心交换机', site: 'DC2' }],
    ['an IPv6 address and a type', { name: 'sw-d', ip: 'fd00::1', deviceType: '路由器', site: '' }],
    ['no address and no type, a site named like a type', { name: 'sw-e', ip: '', deviceType: '', site: '路由器' }],
    ['no address and no type', { name: 'sw-f', ip: '', deviceType: '', site: 'DC3' }],
  ])('words a stored candidate’s type only: %s', (_name, candidate) => {
    const device = { id: 'x', aliases: [], ...candidate };
    const stored = [candidateLabel(device), candidateLabel(devices[0])].join('；');
    expect(storedCandidatesIn('en', stored, [device, devices[0]])).toBe(`${candidateLabel(device, 'en')}; ${candidateLabel(devices[0], 'en')}`);
    if (!candidate.deviceType) expect(candidateLabel(device)).toBe(`${candidate.name}（- | ${candidate.site}）`);
  });

  // Labels as earlier releases stored them, whose type was left out where the device had none: a lone detail after
  // the address is read against the device as it is now; where the device is gone, a type's word is its type.
  const SW_H = { id: 'h', name: 'sw-h', ip: '10.0.0.8', deviceType: '交换机', site: '路由器', aliases: [] };
  const SW_G = { id: 'g', name: 'sw-g', ip: '', deviceType: '交换机', site: '', aliases: [] };
  it.each([
    ['a type alone', 'sw-g（交换机）', 'sw-g (Switch)'],
    ['a site named like a type, alone', 'sw-h（路由器）', 'sw-h (路由器)'],
    ['an address and a site named like a type', 'sw-h（10.0.0.8 | 路由器）', 'sw-h (10.0.0.8 | 路由器)'],
    ['a site alone', 'sw-m（DC1）', 'sw-m (DC1)'],
    ['a device no longer known, its type', 'sw-k（10.0.0.7 | 交换机）', 'sw-k (10.0.0.7 | Switch)'],
    ['a device no longer known, its type alone', 'sw-n（防火墙）', 'sw-n (Firewall)'],
    ['a device no longer known, its site', 'sw-p（10.0.0.7 | 一号楼）', 'sw-p (10.0.0.7 | 一号楼)'],
    ['an address and a site', 'sw-i（10.0.0.9 | DC1）', 'sw-i (10.0.0.9 | DC1)'],
    ['the old unknown value', 'sw-j（10.0.0.9 | 未知 | DC1）', 'sw-j (10.0.0.9 | - | DC1)'],
  ])('reads a label an earlier release stored: %s', (_name, stored, english) => {
    const known = [SW_G, SW_H, devices[0]];
    expect(storedCandidatesIn('en', `${stored}；${candidateLabel(devices[0])}`, known)).toBe(`${english}; ${candidateLabel(devices[0], 'en')}`);
  });
});

// The routing of a turn and its active context read a question's ports by one rule of which device it is about:
// the selected one, else those it names, else the conversation's, where they share a vendor. On SR OS
// "1/1/20-1/1/21" names two ports; on any other device it is a span of days.
describe('the device a question is about, for routing and for the active context alike', () => {
  const NOW = new Date('2026-12-01T10:00:00.000Z');
  const inventory = [
    { id: 'pe', name: 'KLV-PE1', ip: '10.0.9.2', vendor: 'Nokia' },
    { id: 'pe2', name: 'KLV-PE2', ip: '10.0.9.3', vendor: 'Nokia' },
    { id: 'sw', name: 'KLV-SW1', ip: '10.0.0.1', vendor: 'Cisco' },
  ];
  const byId = (id: string) => inventory.find((device) => device.id === id);
  it.each([
    ['selected SR OS device', '', 'pe', [], true],
    ['selected Cisco device over the conversation', '', 'sw', ['pe'], false],
    ['conversation about an SR OS device', '', undefined, ['pe'], true],
    ['conversation about two SR OS devices', '', undefined, ['pe', 'pe2'], true],
    ['conversation about two vendors', '', undefined, ['pe', 'sw'], false],
    ['SR OS device named over the conversation', 'KLV-PE1 ', undefined, ['sw'], true],
    ['two vendors named', 'KLV-PE1 and KLV-SW1 ', undefined, [], false],
    ['no device', '', undefined, [], false],
  ] as Array<[string, string, string | undefined, string[], boolean]>)('%s', (_case, prefix, selected, conversation, ports) => {
    const query = `${prefix}1/1/20-1/1/21 errors`;
    const selectedDevice = selected ? byId(selected) : undefined;
    const routed = extractEntities(query, { selectedDevice, availableDevices: inventory, activeContext: { activeDeviceIds: conversation } });
    const explicit = explicitContext(query, inventory, 'm1', NOW, conversation, selectedDevice);
    expect(routed.interface).toEqual(ports ? ['1/1/20', '1/1/21'] : undefined);
    expect(explicit.timeRange).toEqual(ports ? undefined : { from: '2020-01-01', to: '2021-01-01' });
  });
});

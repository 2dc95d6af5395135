import { afterEach, describe, expect, it } from 'vitest';
import { setCurrentLanguage } from '../shell/language';
import {
  addCustomItem,
  changeVendor,
  deleteCommand,
  effectiveCommandSet,
  handDownProfile,
  newProfile,
  resetToDefaults,
  setCommand,
  visibleFields,
  withDeviceSet,
} from './commandEditor';
import {
  type CommandMap,
  type CommandProfile,
  type CommandTemplate,
  customCommandsFor,
  srLinuxDefaultCommands,
  vendorCommandsFor,
  vendorDefaultCommands,
} from './commandSets';
import type { DeviceRecord } from './deviceStore';

const sw1: DeviceRecord = { id: 's1', name: 'sw1', vendor: '华为', metadata: { deviceGroup: 'core' } };
const sw2: DeviceRecord = { id: 's2', name: 'sw2', vendor: 'Huawei' };
const server: DeviceRecord = { id: 'l1', name: 'srv', vendor: '其他', assetKind: 'linux', osType: 'linux' };
const cisco: DeviceRecord = { id: 'c1', name: 'c1', vendor: '思科' };
const leaf: DeviceRecord = { id: 'n1', name: 'leaf1', vendor: 'Nokia', model: '7220 IXR-D2 SR Linux' };

const huaweiProfile: CommandProfile = {
  id: 'p1',
  name: 'Core',
  vendor: '华为',
  commands: { ...vendorDefaultCommands['华为'], get_serial: '' },
  customCommands: [{ key: 'custom_collection_1', label: 'BGP', command: 'display bgp peer', section: 'collection' }],
};

function storage(entries: CommandTemplate[]) {
  const map = new Map<string, string>([
    ['deviceCommandTemplates', JSON.stringify(entries)],
    ['deviceCommandTemplatesMigrationVersion', 'juniper-v1'],
  ]);
  return { getItem: (k: string) => map.get(k) ?? null, setItem: (k: string, v: string) => void map.set(k, v) };
}

afterEach(() => setCurrentLanguage('zh-CN'));

describe('hand-down of a profile', () => {
  const existing: CommandTemplate = { id: 'device-s2', scope: 'device', deviceId: 's2', vendor: '华为', commands: { get_version: 'mine' }, enabled: true };
  const cases: Array<
    [string, DeviceRecord[], boolean, CommandTemplate[], { outcome: string; applied: number; skipped: number; unmatched: number; message: string }]
  > = [
    ['no targets', [], true, [], { outcome: 'noTargets', applied: 0, skipped: 0, unmatched: 0, message: '当前目标设备为空，请调整筛选或勾选设备后重试。' }],
    [
      'no device of the family',
      [cisco, server],
      true,
      [],
      { outcome: 'noMatch', applied: 0, skipped: 0, unmatched: 2, message: '模板厂商为 华为，当前目标设备中没有该厂商设备。' },
    ],
    [
      'two switches and a Linux server',
      [sw1, sw2, server],
      true,
      [existing],
      { outcome: 'done', applied: 2, skipped: 0, unmatched: 1, message: '已下发 2 台设备。 未匹配厂商 1 台。' },
    ],
    [
      'overwrite off keeps an existing device entry',
      [sw1, sw2],
      false,
      [existing],
      { outcome: 'done', applied: 1, skipped: 1, unmatched: 0, message: '已下发 1 台设备。 跳过 1 台（已有设备命令配置）。' },
    ],
  ];
  it.each(cases)('%s', (_name, targets, overwrite, entries, expected) => {
    const outcome = handDownProfile(huaweiProfile, targets, overwrite, entries);
    expect(outcome).toMatchObject(expected);
    if (expected.outcome !== 'done') expect(outcome.entries).toBe(entries);
  });

  it('writes device entries in place or appended, and the devices lose the deleted field', () => {
    const existing: CommandTemplate = { id: 'device-s2', scope: 'device', deviceId: 's2', vendor: '华为', commands: { get_version: 'mine' }, enabled: true };
    const other: CommandTemplate = { id: 'x', scope: 'device', deviceId: 'zz', vendor: '华为', commands: {}, enabled: true };
    const { entries } = handDownProfile(huaweiProfile, [sw1, sw2], true, [existing, other]);
    expect(entries.map((e) => e.id)).toEqual(['device-s2', 'x', 'device-s1']);
    expect(entries[0]).toMatchObject({ name: 'sw2 采集/巡检命令（Core）', scope: 'device', vendor: '华为', deviceId: 's2', enabled: true });
    expect(entries[0].commands?.get_serial).toBe('');
    expect(entries[0].customCommands).toEqual(huaweiProfile.customCommands);
    expect(entries[0].customCommands).not.toBe(huaweiProfile.customCommands);
    const local = storage(entries);
    expect(vendorCommandsFor(sw1, local).get_serial).toBeUndefined();
    expect(vendorCommandsFor(sw1, local).custom_collection_1).toBe('display bgp peer');
    expect(effectiveCommandSet(sw1, entries).commands.get_serial).toBeUndefined();
  });

  it('names the entry in English with the English interface', () => {
    setCurrentLanguage('en-US');
    const { entries, message } = handDownProfile(huaweiProfile, [sw1, cisco], true, []);
    expect(entries[0].name).toBe('sw1 Collection / Inspection Commands (Core)');
    expect(message).toBe('Applied to 1 device. 1 device did not match the vendor.');
  });
});

describe('a device effective set', () => {
  const entries: CommandTemplate[] = [
    { id: 'vendor-华为', scope: 'vendor', vendor: '华为', commands: { get_version: 'display version detail', get_stack_members: '' }, enabled: true },
    {
      id: 'g',
      scope: 'device_group',
      vendor: '华为',
      deviceGroup: 'core',
      commands: { get_arp: '  display arp all  ' },
      customCommands: [{ key: 'custom_a', command: ' x ', label: 'A' }],
      enabled: true,
    },
    { id: 'device-s1', scope: 'device', deviceId: 's1', vendor: '华为', commands: {}, removedKeys: ['custom_a', 'get_logs'], enabled: true },
    { id: 'off', scope: 'device', deviceId: 's1', vendor: '华为', commands: { get_config: 'ignored' }, enabled: false },
    { id: 'other', scope: 'vendor', vendor: '思科', commands: { get_version: 'nope' }, enabled: true },
  ];

  it('layers matching enabled entries by precedence and keeps only standard, non-blank keys', () => {
    const set = effectiveCommandSet(sw1, entries);
    expect(set).toMatchObject({ id: 'device-s1-effective', name: 'sw1 当前生效命令', vendor: '华为', removedKeys: [] });
    expect(set.commands.get_version).toBe('display version detail');
    expect(set.commands.get_arp).toBe('  display arp all  ');
    expect(set.commands.get_config).toBe('display current-configuration');
    expect(set.commands).not.toHaveProperty('get_stack_members');
    expect(set.commands).not.toHaveProperty('get_logs');
    expect(set.customCommands).toEqual([]);
    // sw2 is outside the device group and has no device entry.
    const other = effectiveCommandSet(sw2, entries);
    expect(other.customCommands).toEqual([]);
    expect(other.commands.get_logs).toBe('display logbuffer');
  });

  it('shows a Linux server only the ten Linux fields, and no stack fields where the set has none', () => {
    const linuxSet = effectiveCommandSet(server, []);
    const keys = visibleFields(linuxSet, 'device').flatMap((s) => s.fields.map((f) => f.key));
    expect(keys).toEqual([
      'get_version',
      'get_uptime',
      'get_interfaces',
      'get_routes',
      'get_logs',
      'get_failed_services',
      'get_cpu',
      'get_memory',
      'get_disk',
      'get_top_processes',
    ]);
    expect(visibleFields(linuxSet, 'device')[0].fields[0].label).toBe('系统信息');
    const switchKeys = visibleFields(effectiveCommandSet(sw1, entries), 'device').flatMap((s) => s.fields.map((f) => f.key));
    expect(switchKeys).not.toContain('get_stack_members');
    expect(switchKeys).toContain('get_stack_ports');
  });

  it('stores an edited copy as the device entry, which the command lookup then uses', () => {
    const set = effectiveCommandSet(sw1, entries);
    const edited = deleteCommand(setCommand(set, 'get_version', 'display version slot 1'), 'get_arp');
    const stored = withDeviceSet(entries, sw1, { ...edited, customCommands: [{ key: 'custom_collection_9', command: 'display bfd session', label: 'BFD' }] });
    expect(stored.filter((e) => e.id === 'device-s1')).toHaveLength(1);
    expect(stored.length).toBe(entries.length);
    const local = storage(stored);
    const commands = vendorCommandsFor(sw1, local);
    expect(commands.get_version).toBe('display version slot 1');
    expect(commands).not.toHaveProperty('get_arp');
    expect(commands.custom_collection_9).toBe('display bfd session');
    expect(effectiveCommandSet(sw1, stored).commands.get_arp).toBeUndefined();
    // What the device's earlier entry removed stays removed: the group's custom item and the logs command.
    expect(customCommandsFor(sw1, local)).toEqual([{ key: 'custom_collection_9', command: 'display bfd session', label: 'BFD' }]);
    expect(commands).not.toHaveProperty('get_logs');
  });
});

describe('profile edits', () => {
  it('add numbered custom items per section, and a vendor change discards them', () => {
    let profile: CommandProfile = { ...huaweiProfile, customCommands: [] };
    profile = addCustomItem(profile, 'collection', new Date(1000));
    profile = addCustomItem(profile, 'hardware', new Date(2000));
    profile = addCustomItem(profile, 'collection', new Date(3000));
    expect(profile.customCommands?.map((c) => [c.key, c.label])).toEqual([
      ['custom_collection_1000', '自定义采集项 1'],
      ['custom_hardware_2000', '自定义硬件项 1'],
      ['custom_collection_3000', '自定义采集项 2'],
    ]);
    const changed = changeVendor({ ...profile, removedKeys: ['get_arp'] }, 'Linux');
    expect(changed).toMatchObject({ vendor: 'Linux', customCommands: [], removedKeys: [] });
    expect(changed.commands).toEqual(vendorDefaultCommands.Linux);
    const reset = resetToDefaults(profile);
    expect(reset.customCommands).toEqual([]);
    expect(reset.commands?.get_serial).toBe('display device elabel brief');
  });

  it('hide a deleted field and name a new profile for the library size', () => {
    const fields = (p: CommandProfile) => visibleFields(p).flatMap((s) => s.fields.map((f) => f.key));
    expect(fields(huaweiProfile)).not.toContain('get_serial');
    expect(fields({ ...huaweiProfile, removedKeys: ['get_arp'] })).not.toContain('get_arp');
    setCurrentLanguage('en-US');
    const created = newProfile([huaweiProfile, huaweiProfile], { ...huaweiProfile, vendor: 'Juniper' });
    expect(created).toMatchObject({ name: 'Template 3', vendor: 'Juniper', customCommands: [] });
    expect(created.id).toMatch(/^profile-\d+-[0-9a-z]{4}$/);
    expect(newProfile([], undefined).vendor).toBe('华为');
  });
});

describe("a device's own commands through the editor and the hand-down", () => {
  const runs = (defaults: Record<string, string>, change: CommandMap = {}) =>
    Object.fromEntries(Object.entries({ ...defaults, ...change }).filter(([, command]) => command.trim()));
  // 其他's library profile and vendor template as stored untouched, but for one changed command.
  const otherDefaultsWith = (change: CommandMap) => ({ ...vendorDefaultCommands['其他'], ...change });
  const otherTemplate: CommandTemplate = {
    id: 'vendor-其他',
    scope: 'vendor',
    vendor: '其他',
    commands: otherDefaultsWith({ get_logs: 'show system logging buffer' }),
    enabled: true,
  };
  const otherProfile: CommandProfile = { id: 'p-other', name: 'Edge', vendor: '其他', commands: otherDefaultsWith({ get_routes: 'show route detail' }) };
  const arp = { get_arp: 'show arpnd arp-entries interface ethernet-1/1' };
  const editOnce = (device: DeviceRecord, entries: CommandTemplate[], change: CommandMap) =>
    withDeviceSet(
      entries,
      device,
      Object.entries(change).reduce((set, [key, text]) => setCommand(set, key, text), effectiveCommandSet(device, entries)),
    );
  const deviceEntryOf = (entries: CommandTemplate[], device: DeviceRecord) => entries.find((entry) => entry.id === `device-${device.id}`)?.commands;

  const cases: Array<[string, DeviceRecord, () => CommandTemplate[], CommandMap | undefined, Record<string, string>]> = [
    ['SR Linux shows its own commands', leaf, () => [], undefined, runs(srLinuxDefaultCommands)],
    [
      "SR Linux takes only what 其他's template changed",
      leaf,
      () => [otherTemplate],
      undefined,
      runs(srLinuxDefaultCommands, { get_logs: 'show system logging buffer' }),
    ],
    [
      'SR Linux with one field saved keeps the others its own',
      leaf,
      () => editOnce(leaf, [otherTemplate], arp),
      arp,
      runs(srLinuxDefaultCommands, { ...arp, get_logs: 'show system logging buffer' }),
    ],
    [
      "SR Linux handed 其他's profile takes only its changed command",
      leaf,
      () => handDownProfile(otherProfile, [leaf], true, []).entries,
      { get_routes: 'show route detail' },
      runs(srLinuxDefaultCommands, { get_routes: 'show route detail' }),
    ],
    [
      'SR Linux reset and saved stores nothing',
      leaf,
      () => withDeviceSet([], leaf, resetToDefaults(effectiveCommandSet(leaf, []), leaf)),
      {},
      runs(srLinuxDefaultCommands),
    ],
    [
      'Huawei with one field saved stores that field',
      sw2,
      () => editOnce(sw2, [], { get_version: 'display version slot 1' }),
      { get_version: 'display version slot 1' },
      runs(vendorDefaultCommands['华为'], { get_version: 'display version slot 1' }),
    ],
    ["a Linux asset of vendor 其他 runs Linux's commands", server, () => [], undefined, runs(vendorDefaultCommands.Linux)],
    ["Cisco shows its family's commands", cisco, () => [], undefined, runs(vendorDefaultCommands['思科'])],
  ];
  it.each(cases)('%s', (_name, device, build, stored, expected) => {
    const entries = build();
    expect(deviceEntryOf(entries, device)).toEqual(stored);
    expect(effectiveCommandSet(device, entries).commands).toEqual(expected);
    const commands = vendorCommandsFor(device, storage(entries));
    expect(Object.fromEntries(Object.entries(commands).filter(([key, command]) => key in srLinuxDefaultCommands && command.trim()))).toEqual(expected);
  });
});

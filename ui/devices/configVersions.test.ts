import { spawnSync } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { MemoryStore } from '../shell/settings/memoryStore.testing';
import { diffConfigs, formatConfigDiff } from './configDiff';
import { moveBlocks } from './configMoves.testing';
import { buildRollbackFile, configVersionName, createConfigHistory } from './configVersions';
import { createDeviceStore, type DeviceRecord } from './deviceStore';

beforeEach(() => {
  vi.spyOn(console, 'error').mockImplementation(() => {});
});

const diffCases: Array<{ name: string; old: string; new: string; added?: string[]; removed?: string[]; modified?: Array<[string, string]>; text?: string }> = [
  {
    name: 'line ends only: CR LF against LF, a final line end or none',
    old: 'sysname A\r\ninterface Gi0/1\r\n shutdown\r\n',
    new: 'sysname A\ninterface Gi0/1\n shutdown',
    text: '配置无变化',
  },
  {
    name: 'an indentation change is a change',
    old: 'interface Gi0/1\n shutdown\n',
    new: 'interface Gi0/1\n  shutdown\n',
    modified: [[' shutdown', '  shutdown']],
    text: '=== 修改配置 ===\ninterface Gi0/1\n-  shutdown\n+   shutdown\n\n',
  },
  {
    name: 'trailing blanks alone: the blanks that changed are shown, marked',
    old: 'interface Gi0/1\n description uplink  \n shutdown\t\n',
    new: 'interface Gi0/1\n description uplink\n shutdown\n',
    modified: [
      ['description uplink··', 'description uplink'],
      ['shutdown→', 'shutdown'],
    ],
    text: '=== 修改配置 ===\ninterface Gi0/1\n- description uplink··\n+ description uplink\n- shutdown→\n+ shutdown\n\n',
  },
  {
    name: 'indentation and trailing blanks together',
    old: 'interface Gi0/1\n shutdown \n',
    new: 'interface Gi0/1\n  shutdown\n',
    modified: [[' shutdown·', '  shutdown']],
  },
  {
    name: 'an address change pairs the two ip address lines',
    old: 'interface Vlanif10\n ip address 10.0.0.1 255.255.255.0',
    new: 'interface Vlanif10\n ip address 10.0.0.2 255.255.255.0',
    modified: [['ip address 10.0.0.1 255.255.255.0', 'ip address 10.0.0.2 255.255.255.0']],
    text: '=== 修改配置 ===\ninterface Vlanif10\n- ip address 10.0.0.1 255.255.255.0\n+ ip address 10.0.0.2 255.255.255.0\n\n',
  },
  {
    name: 'of two new lines of one key the first pairs with the old line, the second is added',
    old: 'ip address 10.0.0.1 24',
    new: 'ip address 10.0.0.2 24\nip address 10.0.0.3 24',
    modified: [['ip address 10.0.0.1 24', 'ip address 10.0.0.2 24']],
    added: ['ip address 10.0.0.3 24'],
  },
  {
    name: 'a changed comment is one added and one removed line',
    old: '! build 1\nhostname R',
    new: '! build 2\nhostname R',
    added: ['! build 2'],
    removed: ['! build 1'],
    text: '=== 新增配置 ===\n+ ! build 2\n\n=== 删除配置 ===\n- ! build 1\n\n',
  },
  {
    name: 'a "#" line has no key either',
    old: '#\nsysname A',
    new: '# x\nsysname A',
    added: ['# x'],
    removed: ['#'],
  },
  {
    name: 'a removed duplicate shutdown',
    old: 'interface Gi0/1\n shutdown\ninterface Gi0/2\n shutdown',
    new: 'interface Gi0/1\n shutdown\ninterface Gi0/2',
    removed: ['shutdown'],
    text: '=== 删除配置 ===\ninterface Gi0/2\n- shutdown\n\n',
  },
  {
    name: 'an added duplicate line',
    old: 'interface Gi0/1\n shutdown\ninterface Gi0/2',
    new: 'interface Gi0/1\n shutdown\ninterface Gi0/2\n shutdown',
    added: ['shutdown'],
  },
  {
    name: 'the slash ends a word: interfaces of one slot share a key',
    old: 'interface GigabitEthernet0/0/1',
    new: 'interface GigabitEthernet0/0/2',
    modified: [['interface GigabitEthernet0/0/1', 'interface GigabitEthernet0/0/2']],
  },
  {
    name: 'a new line of an unknown key is added, an old one removed',
    old: 'vlan batch 10\nntp server 1.1.1.1',
    new: 'vlan batch 10\nsnmp-agent',
    added: ['snmp-agent'],
    removed: ['ntp server 1.1.1.1'],
  },
];

describe('diffConfigs and formatConfigDiff', () => {
  it.each(diffCases)('$name', (c) => {
    const diff = diffConfigs(c.old, c.new);
    expect(diff.added).toEqual(c.added ?? []);
    expect(diff.removed).toEqual(c.removed ?? []);
    expect(diff.modified).toEqual((c.modified ?? []).map(([o, n]) => ({ old: o, new: n })));
    if (c.text !== undefined) expect(formatConfigDiff(diff)).toBe(c.text);
  });
});

// Real changes that a line diff finds: the comparison must report the same removed and added lines as
// `diff -u` on the same two texts, and never "no change".
const lineDiffCases: Array<{ name: string; old: string[]; new: string[]; sectioned?: string }> = [
  {
    name: 'a shutdown moved from one port to another',
    old: ['interface Gi0/1', ' shutdown', 'interface Gi0/2', ' description spare'],
    new: ['interface Gi0/1', 'interface Gi0/2', ' description spare', ' shutdown'],
    sectioned: '=== 新增配置 ===\ninterface Gi0/2\n+ shutdown\n\n=== 删除配置 ===\ninterface Gi0/1\n- shutdown\n\n',
  },
  {
    name: 'two ACL entries swapped',
    old: ['acl number 3000', ' rule 5 permit ip source 10.0.0.0 0.0.0.255', ' rule 10 deny ip', '#'],
    new: ['acl number 3000', ' rule 10 deny ip', ' rule 5 permit ip source 10.0.0.0 0.0.0.255', '#'],
  },
  {
    name: "two ports' access VLANs swapped",
    old: ['interface Gi0/1', ' port default vlan 10', '#', 'interface Gi0/2', ' port default vlan 20', '#'],
    new: ['interface Gi0/1', ' port default vlan 20', '#', 'interface Gi0/2', ' port default vlan 10', '#'],
    sectioned:
      '=== 修改配置 ===\ninterface Gi0/1\n- port default vlan 10\n+ port default vlan 20\n' +
      'interface Gi0/2\n- port default vlan 20\n+ port default vlan 10\n\n',
  },
  {
    name: "a changed description pairs with its own port's line, not the first of its key",
    old: Array.from({ length: 18 }, (_, port) => [`interface Gi0/${port}`, ` description port-${port}`, '#']).flat(),
    new: Array.from({ length: 18 }, (_, port) => [`interface Gi0/${port}`, ` description port-${port === 17 ? 'uplink' : port}`, '#']).flat(),
    sectioned: '=== 修改配置 ===\ninterface Gi0/17\n- description port-17\n+ description port-uplink\n\n',
  },
];

describe('the comparison as a line diff', () => {
  const dir = mkdtempSync(join(tmpdir(), 'kalvenor-linediff-'));
  afterAll(() => rmSync(dir, { recursive: true, force: true }));

  it.each(lineDiffCases)('$name: the lines diff -u reports', (c) => {
    const write = (name: string, lines: string[]) => {
      const path = join(dir, name);
      writeFileSync(path, `${lines.join('\n')}\n`);
      return path;
    };
    const run = spawnSync('diff', ['-u', write('old.cfg', c.old), write('new.cfg', c.new)], { encoding: 'utf8' });
    expect(run.status).toBe(1);
    const body = run.stdout.split('\n').slice(2);
    const theirs = {
      removed: body
        .filter((line) => line.startsWith('-'))
        .map((line) => line.slice(1).trim())
        .sort(),
      added: body
        .filter((line) => line.startsWith('+'))
        .map((line) => line.slice(1).trim())
        .sort(),
    };
    const diff = diffConfigs(c.old.join('\n'), c.new.join('\n'));
    expect({
      removed: [...diff.removed, ...diff.modified.map((pair) => pair.old)].sort(),
      added: [...diff.added, ...diff.modified.map((pair) => pair.new)].sort(),
    }).toEqual(theirs);
    expect(formatConfigDiff(diff)).not.toBe('配置无变化');
    if (c.sectioned) expect(formatConfigDiff(diff)).toBe(c.sectioned);
  });
});

// The counts of `diff -u` on the same two files, at sizes past any bound a comparison might set itself.
describe('the comparison at every size', () => {
  const dir = mkdtempSync(join(tmpdir(), 'kalvenor-sizes-'));
  afterAll(() => rmSync(dir, { recursive: true, force: true }));

  /** An interface configuration of `lines` lines, and a copy with `touched` lines changed, removed or added. */
  function pair(lines: number, touched: number) {
    const old: string[] = [];
    for (let port = 0; old.length < lines; port += 1) {
      old.push(
        `interface GigabitEthernet${port >> 5}/0/${port & 31}`,
        ` description link-${port}`,
        ` port default vlan ${10 + (port % 200)}`,
        ' shutdown',
        '#',
      );
    }
    old.length = lines;
    const next = [...old];
    const step = Math.floor(lines / touched);
    for (let k = touched - 1; k >= 0; k -= 1) {
      const at = k * step + 1;
      if (k % 3 === 0) next[at] = `${next[at]} changed`;
      else if (k % 3 === 1) next.splice(at, 1);
      else next.splice(at, 0, `  ntp-service unicast-server 10.255.${k % 256}.1`);
    }
    return { old, next };
  }

  it.each([
    [200, 30, 0],
    [5000, 666, 0],
    [20000, 200, 0],
    [3000, 3000, 0],
    [20000, 3000, 0],
    [20000, 0, 400],
    [50000, 2000, 1000],
  ])('%i lines, %i touched, %i blocks moved: as many removed and added lines as diff -u', (lines, touched, moved) => {
    const changed =
      touched === lines
        ? {
            old: Array.from({ length: lines }, (_, n) => `snmp-agent community read old-${n}`),
            next: Array.from({ length: lines }, (_, n) => ` ntp-service unicast-server 10.${n >> 8}.${n & 255}.1`),
          }
        : touched > 0
          ? pair(lines, touched)
          : { old: pair(lines, 1).old, next: pair(lines, 1).old };
    const { old } = changed;
    const next = moveBlocks(changed.next, moved);
    writeFileSync(join(dir, 'old.cfg'), `${old.join('\n')}\n`);
    writeFileSync(join(dir, 'new.cfg'), `${next.join('\n')}\n`);
    const run = spawnSync('diff', ['-u', join(dir, 'old.cfg'), join(dir, 'new.cfg')], { encoding: 'utf8', maxBuffer: 64 << 20 });
    const body = run.stdout.split('\n').slice(2);
    const diff = diffConfigs(old.join('\n'), next.join('\n'));
    expect({ removed: diff.removed.length + diff.modified.length, added: diff.added.length + diff.modified.length }).toEqual({
      removed: body.filter((line) => line.startsWith('-')).length,
      added: body.filter((line) => line.startsWith('+')).length,
    });
    // A modification is a changed line, never one that reads the same on both sides.
    expect(diff.modified.filter((pair) => pair.old === pair.new)).toEqual([]);
  });
});

describe('buildRollbackFile', () => {
  const version = { id: 'v1', version: 'V20240101_0000_Manual', config: 'sysname A\r\ninterface Gi0/1  \r\n\r\n\t \r\n' };
  it.each([
    ['华为', '华为/H3C 配置文件导入', 'display current-configuration'],
    ['H3C', '华为/H3C 配置文件导入', 'display current-configuration'],
    ['Cisco', 'Cisco/锐捷/Arista 配置文件替换', 'show running-config'],
    ['锐捷', 'Cisco/锐捷/Arista 配置文件替换', 'show running-config'],
    ['Arista', 'Cisco/锐捷/Arista 配置文件替换', 'show running-config'],
    ['Juniper', '通用配置文件导入', '采集当前配置'],
    ['Linux', '通用配置文件导入', '采集当前配置'],
    ['', '通用配置文件导入', '采集当前配置'],
  ])('vendor %s: mode %s, four instructions', (vendor, mode, lastMentions) => {
    const file = buildRollbackFile({ id: 'd', name: 'core sw/1', vendor } as DeviceRecord, version);
    expect(file.filename).toBe('core_sw_1_V20240101_0000_Manual_rollback.cfg');
    expect(file.content).toBe('sysname A\ninterface Gi0/1\n');
    expect(file.modeLabel).toBe(mode);
    expect(file.instructions).toHaveLength(4);
    expect(file.instructions[3]).toContain(lastMentions);
  });

  it('names the file by IP without a name and folds runs of refused characters into one "_"', () => {
    const file = buildRollbackFile({ id: 'd', name: '', ip: '10.0.0.1' } as DeviceRecord, { version: 'a:*?"<>|b', config: 'x' });
    expect(file.filename).toBe('10.0.0.1_a_b_rollback.cfg');
    expect(file.content).toBe('x\n');
  });
});

function history(options: { output?: { success: boolean; output?: string; error?: string }; missing?: boolean } = {}) {
  const memory = new MemoryStore();
  const store = createDeviceStore({
    backend: memory.backend(),
    writeDevices: memory.deviceWriter(),
    recordAudit: async () => {},
  });
  const commands: string[] = [];
  const at = new Date(2024, 2, 15, 9, 30, 12);
  const configs = createConfigHistory({
    store,
    now: () => at,
    execute: async (_device, command) => {
      commands.push(command);
      return options.output ?? { success: true, output: 'sysname A\n' };
    },
  });
  return { store, configs, commands };
}

describe('capture and versions', () => {
  it('stores the answer byte for byte as a version named by the local time, newest first', async () => {
    const { store, configs, commands } = history({ output: { success: true, output: ' sysname A\r\n\r\n' } });
    const device = await store.createDevice({ name: 'sw', vendor: '华为', telnetConfig: { host: '127.0.0.1' } });
    const first = await configs.captureAndSaveConfig(device, 'Telnet 手动采集');
    const second = await configs.captureAndSaveConfig(device);
    expect(commands).toEqual(['display current-configuration', 'display current-configuration']);
    expect(first.version).toMatchObject({
      version: 'V20240315_0930_Manual',
      config: ' sysname A\r\n\r\n',
      description: 'Telnet 手动采集',
      source: 'ssh',
      author: '手动采集',
    });
    expect(first.version?.id).toMatch(/^config-\d+-[0-9a-z]{1,9}$/);
    expect(second.version?.description).toBe('工作台可信编排配置采集');
    const listed = await configs.listConfigVersions(device.id);
    expect(listed.map((v) => v.id)).toEqual([second.version?.id, first.version?.id]);
    expect(await configs.listConfigVersions('nope')).toEqual([]);
    expect(configVersionName(new Date(2024, 0, 1, 0, 0))).toBe('V20240101_0000_Manual');
  });

  it.each([
    ['a failed job', { success: false, error: 'Authentication failed' }, 'Authentication failed'],
    ['a failed job without a text', { success: false }, '配置采集失败'],
    ['an empty answer', { success: true, output: ' \n' }, '配置采集返回空结果'],
  ])('refuses %s', async (_name, output, message) => {
    const { store, configs } = history({ output });
    const device = await store.createDevice({ name: 'sw', sshConfig: { host: '127.0.0.1' } });
    await expect(configs.captureAndSaveConfig(device)).rejects.toThrow(message);
    expect(await configs.listConfigVersions(device.id)).toEqual([]);
  });

  it('refuses a device without SSH and Telnet, and a version the store did not take', async () => {
    const { store, configs } = history();
    await expect(configs.captureDeviceConfig({ id: 'x', snmpConfig: {} } as DeviceRecord)).rejects.toThrow('设备未配置 SSH 或 Telnet 连接信息');
    const gone = { id: 'deleted', name: 'gone', sshConfig: { host: '127.0.0.1' } } as DeviceRecord;
    await expect(configs.captureAndSaveConfig(gone)).rejects.toThrow('配置已采集但版本保存失败');
    expect((await configs.saveCapturedConfig('deleted', 'x', 'd')).version).toBeNull();
    void store;
  });

  it('keeps 50 versions and asks for a clean-up only from the 51st save', async () => {
    const { store, configs } = history();
    const device = await store.createDevice({ name: 'sw', sshConfig: { host: '127.0.0.1' } });
    let last;
    for (let i = 0; i < 49; i += 1) last = await configs.saveCapturedConfig(device.id, `c${i}`, 'd');
    expect(last).toMatchObject({ needsCleanup: false, currentCount: 49 });
    expect(await configs.saveCapturedConfig(device.id, 'c49', 'd')).toMatchObject({ needsCleanup: false, currentCount: 50 });
    expect(await configs.saveCapturedConfig(device.id, 'c50', 'd')).toMatchObject({ needsCleanup: true, currentCount: 50, deviceName: 'sw' });
    const listed = await configs.listConfigVersions(device.id);
    expect(listed).toHaveLength(50);
    expect(listed[0].config).toBe('c50');
    expect(listed.at(-1)?.config).toBe('c1');
  });

  it('finds the latest version by time, not by position', async () => {
    const { store, configs } = history();
    const device = await store.createDevice({ name: 'sw' });
    await store.saveConfigVersion(device.id, { id: 'a', timestamp: '2024-01-02T00:00:00Z' });
    await store.saveConfigVersion(device.id, { id: 'b', timestamp: '2024-01-01T00:00:00Z' });
    await store.saveConfigVersion(device.id, { id: 'c', timestamp: 'not a time' });
    expect((await configs.latestConfigVersion(device.id))?.id).toBe('a');
    expect(await configs.latestConfigVersion('nope')).toBeNull();
  });
});

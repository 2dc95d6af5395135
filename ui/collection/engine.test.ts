import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { describe, expect, it } from 'vitest';
import { vendorCommandsFor, type CommandMap, type CustomCommand } from '../devices/commandSets';
import type { DeviceRecord } from '../devices/deviceStore';
import { shownError } from '../shell/coreErrors';
import { collectionErrorLine } from '../devices/collectionErrorLines';
import { type CoreLine, CoreFailure, coreLineWords } from '../shell/native';
import {
  buildCollectionSnapshot,
  collectDevice,
  collectionNotes,
  collectionSteps,
  latestSnapshotSerial,
  NO_CHANNEL,
  snapshotSerialNumber,
  type CollectionDeps,
  type CollectionOptions,
  type CollectionResult,
} from './engine';
import { discoverIpamFromArp, interfaceSubnets } from './ipamDiscovery';

// A scripted device behind the engine's seam: each command answers from a table, every job and pause is
// recorded in order. (The browser suite runs the same paths against the loopback peers.)

const fixture = (path: string) => readFileSync(join(__dirname, 'fixtures', path), 'utf8');

type Answer = { success: boolean; output?: string; error?: string | CoreLine } | Error;

// The stored failure lines as their Chinese wording (what an older reader shows).
const words = (result: CollectionResult) => result.errors.map(coreLineWords);

function scripted(answers: Record<string, Answer>, extra: { commands?: CommandMap; customs?: CustomCommand[]; snmp?: unknown; fallback?: Answer } = {}) {
  const log: Array<{ command?: string; pause?: number; settings?: unknown }> = [];
  const deps: CollectionDeps = {
    async execute(_device, command, settings) {
      log.push({ command, settings });
      const answer = answers[command] ?? extra.fallback ?? { success: true, output: `${command}\nok` };
      if (answer instanceof Error) throw answer;
      return answer;
    },
    async collectSnmp() {
      return extra.snmp;
    },
    async sleep(ms) {
      log.push({ pause: ms });
    },
    commandsFor: (device) => extra.commands ?? vendorCommandsFor(device, null),
    customsFor: () => extra.customs ?? [],
  };
  const commands = () => log.flatMap((entry) => (entry.command ? [entry.command] : []));
  const pauses = () => log.flatMap((entry) => (entry.pause ? [entry.pause] : []));
  return { deps, log, commands, pauses };
}

const huawei = (more: Partial<DeviceRecord> = {}): DeviceRecord => ({
  id: 'sw1',
  name: 'SW1',
  ip: '10.0.0.1',
  vendor: '华为',
  sshConfig: { host: '10.0.0.1', port: 22, username: 'admin', password: 'pw' },
  ...more,
});

const huaweiAnswers: Record<string, Answer> = {
  'display version': { success: true, output: fixture('huawei/version.raw') },
  'display device elabel brief': { success: true, output: fixture('huawei/elabel.raw') },
  'display interface brief': { success: true, output: fixture('huawei/interface-brief-phy.raw') },
  'display cpu-usage': { success: true, output: fixture('huawei/cpu-usage.raw') },
  'display memory-usage': { success: true, output: 'Memory Using Percentage Is: 40%' },
  'display stack': { success: true, output: fixture('huawei/stack-members.raw') },
  'display device': { success: true, output: 'Slot  Type  Online  Power  Register  Status\n0  S5720  Present  PowerOn  Registered  Normal' },
  'display logbuffer': { success: true, output: fixture('huawei/logbuffer.raw') },
};

describe('collectDevice, network path', () => {
  it('runs the steps in order with their pauses, sends a shared hardware command once and reads the serial', async () => {
    const run = scripted(huaweiAnswers);
    const result = await collectDevice(huawei(), {}, run.deps);
    const sent = run.commands();
    expect(sent.slice(0, 3)).toEqual(['display version', 'display device elabel brief', 'display current-configuration']);
    expect(sent.filter((command) => command === 'display device')).toHaveLength(1);
    expect(run.pauses().reduce((a, b) => a + b, 0)).toBe(13500);
    const outputs = result.data.commandOutputs ?? {};
    expect(outputs.get_fans.output).toBe(outputs.get_modules.output);
    expect(outputs.get_power.output).toBe(outputs.get_fans.output);
    expect(result.data.hardware?.fans).toContain('PowerOn');
    expect(result.data.serialNumber).toBe('2102351931P0K8000123');
    expect(result.data.interfaces).toHaveLength(4);
    expect(result.data.cpuUsage?.current).toBe(12);
    expect(result.data.memoryUsage?.usage).toBe(40);
    expect(result.data.stack?.observedMembers).toHaveLength(2);
    expect(result.data.customResults?.[0]).toMatchObject({ key: 'check_health', label: '健康检查', section: 'general', success: true });
    expect(result).toMatchObject({ deviceId: 'sw1', deviceIp: '10.0.0.1', success: true, errors: [] });
    expect(result.timestamp).toMatch(/^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$/);
  });

  // A Huawei switch is asked its detailed LLDP table, which prints each neighbour's capabilities and description (the
  // neighbour suites read both forms); a release that refuses it is asked the brief one. A job that failed outright is
  // not sent again.
  const refusal = { success: true, output: "display lldp neighbor\n                    ^\nError: Unrecognized command found at '^' position." };
  const detailed = { success: true, output: readFileSync(join(__dirname, '../topology/fixtures/neighbors/huawei/lldp-detailed.raw'), 'utf8') };
  const brief = { success: true, output: fixture('../../topology/fixtures/neighbors/huawei/lldp-brief.raw') };
  it.each([
    ['answers the detailed table', { 'display lldp neighbor': detailed }, ['display lldp neighbor'], detailed.output],
    [
      'refuses the detailed table',
      { 'display lldp neighbor': refusal, 'display lldp neighbor brief': brief },
      ['display lldp neighbor', 'display lldp neighbor brief'],
      brief.output,
    ],
    ['fails the detailed job', { 'display lldp neighbor': { success: false, error: 'channel closed' } }, ['display lldp neighbor'], undefined],
    [
      'refuses both',
      { 'display lldp neighbor': refusal, 'display lldp neighbor brief': refusal },
      ['display lldp neighbor', 'display lldp neighbor brief'],
      undefined,
    ],
    ['throws on the detailed job', { 'display lldp neighbor': new Error('session lost') }, ['display lldp neighbor'], undefined],
  ] as Array<[string, Record<string, Answer>, string[], string | undefined]>)(
    'reads the neighbours of a Huawei switch that %s',
    async (_case, answers, sent, neighbors) => {
      const run = scripted({ ...huaweiAnswers, ...answers });
      const result = await collectDevice(huawei(), { commandKeys: ['get_neighbors'] }, run.deps);
      expect(run.commands()).toEqual(sent);
      expect(result.data.neighbors).toBe(neighbors?.trim());
      const failed = result.errors.map(coreLineWords).filter((line) => line.includes('lldp'));
      expect(failed.length).toBe(neighbors === undefined ? 1 : 0);
      if (neighbors === undefined) expect(failed[0]).toContain('display lldp neighbor');
    },
  );

  it('collects over SSH when both SSH and Telnet are set', async () => {
    const run = scripted(huaweiAnswers);
    const device = huawei({ telnetConfig: { host: '10.9.9.9', port: 23, username: 't' } });
    await collectDevice(device, { commandKeys: ['get_version'] }, run.deps);
    expect(run.log.find((entry) => entry.command)?.settings).toMatchObject({ host: '10.0.0.1', port: 22 });
  });

  it('keeps every pause when keys restrict the run, and falls back to the default serial command', async () => {
    const commands = { ...vendorCommandsFor(huawei(), null) };
    delete commands.get_version;
    delete commands.get_serial;
    const run = scripted(huaweiAnswers, { commands });
    const result = await collectDevice(huawei(), { commandKeys: ['get_version', 'get_serial'] }, run.deps);
    expect(run.commands()).toEqual(['display device elabel brief']);
    expect(run.pauses()).toEqual([1000, 1000, 1000, 1000, 1000, 1000, 1000, 1000, 1000, 500, 500, 1000, 500, 500, 500, 500]);
    expect(Object.keys(result.data.commandOutputs ?? {})).toEqual(['get_serial']);
  });

  it("reads an SR OS router's interface tables (the base router's, each VPRN's) as its interface addresses, for the ARP import", async () => {
    const nokia = huawei({ id: 'pe1', vendor: 'Nokia' });
    const vprnTable = [
      'Interface Table (Service: 100)',
      'Interface-Name                   Adm       Opr(v4/v6)  Mode    Port/SapId',
      '   IP-Address                                                  PfxState',
      '-------------------------------------------------------------------------------',
      'to-ce-a                          Up        Up/Down     VPRN    1/1/3:100',
      '   192.168.10.1/24                                             n/a',
    ].join('\n');
    const run = scripted({
      'admin display-config': { success: true, output: fixture('nokia/ipam-config.raw') },
      'show router interface': { success: true, output: fixture('nokia/sros-router-interface.raw') },
      'show router 100 interface': { success: true, output: vprnTable },
    });
    const result = await collectDevice(nokia, {}, run.deps);
    expect(run.commands().slice(3, 7)).toEqual(['show port', 'show router interface', 'show router 100 interface', 'show router arp']);
    const rows = result.data.ipAddresses ?? [];
    expect(rows.find((row) => row.interfaceName === 'to-ce-a')).toEqual({
      interfaceName: 'to-ce-a',
      vrf: '100',
      port: '1/1/3',
      address: '192.168.10.1',
      prefixLength: 24,
      source: 'cli',
    });
    expect(rows.find((row) => row.address === '10.0.1.1')).toEqual({
      interfaceName: 'to_client1',
      vrf: '9998',
      port: '1/1/c1/1',
      address: '10.0.1.1',
      prefixLength: 24,
      source: 'cli',
    });
    // A host the ARP table learned takes the prefix length of the interface subnet it sits in.
    const arp = 'ARP Table (Service: 9998)\n10.0.1.20       00:11:22:33:44:55 03h12m01s Dyn[I] to_client1';
    const found = discoverIpamFromArp(arp, { id: 'pe1', vendor: 'Nokia' }, interfaceSubnets('', rows));
    expect(found.ipAddresses.map((entry) => [entry.vrf, entry.address_cidr, entry.learned_interface])).toEqual([['9998', '10.0.1.20/24', 'to_client1']]);
  });

  const failures: Array<{ name: string; answer: Answer; run: object; error: string }> = [
    {
      name: 'an error output from a successful job',
      answer: { success: true, output: fixture('huawei/unrecognized.raw') },
      run: { success: false, error: '命令返回错误' },
      error: '版本信息采集失败 (display version): 未知错误',
    },
    {
      name: 'a Cisco-style refusal',
      answer: { success: true, output: fixture('cisco/version-refused.raw') },
      run: { success: false, error: '命令返回错误' },
      error: '版本信息采集失败 (display version): 未知错误',
    },
    {
      name: 'a job that reports its error',
      answer: { success: false, output: '', error: 'Authentication failed' },
      run: { success: false, error: 'Authentication failed' },
      error: '版本信息采集失败 (display version): Authentication failed',
    },
    {
      name: 'a job that throws',
      answer: new Error('connection reset'),
      run: { success: false, output: '', error: 'connection reset' },
      error: '版本信息采集异常 (display version): connection reset',
    },
  ];
  it.each(failures)('records $name', async ({ answer, run: expectedRun, error }) => {
    const run = scripted({ 'display version': answer });
    const result = await collectDevice(huawei(), { commandKeys: ['get_version'] }, run.deps);
    expect(result.data.commandOutputs?.get_version).toMatchObject(expectedRun);
    expect(words(result)).toEqual([error]);
    expect(result.success).toBe(false);
  });

  it('lists every failure when every command fails, and keeps every run', async () => {
    const run = scripted({}, { fallback: { success: false, output: '', error: 'timeout' } });
    const result = await collectDevice(huawei(), {}, run.deps);
    expect(result.success).toBe(false);
    expect(words(result)).toContain('风扇状态采集失败 (display device): timeout');
    expect(words(result)).toContain('内存使用率采集失败 (display memory-usage): timeout');
    expect(result.errors).toHaveLength(Object.keys(result.data.commandOutputs ?? {}).length);
    expect(result.data.hardware).toBeUndefined();
    expect(result.data.stack?.healthState).toBe('not_configured');
  });

  it('runs custom items after the hardware steps, options replacing template items by key', async () => {
    const run = scripted(
      { 'display ntp status': { success: false, output: '', error: '' }, 'display clock': new Error('gone') },
      {
        customs: [
          { key: 'ntp', label: 'NTP', command: 'display ntp-service status' },
          { key: 'clock', label: '时钟', command: 'display clock' },
        ],
      },
    );
    const options: CollectionOptions = {
      commandKeys: ['get_version'],
      customCommands: [{ key: 'ntp', label: 'NTP', command: 'display ntp status', section: 'hardware' }],
    };
    const result = await collectDevice(huawei(), options, run.deps);
    expect(run.commands().slice(-2)).toEqual(['display ntp status', 'display clock']);
    expect(result.data.customResults).toEqual([
      { key: 'ntp', label: 'NTP', command: 'display ntp status', section: 'hardware', output: '', success: false, error: '命令不支持或返回错误' },
      { key: 'clock', label: '时钟', command: 'display clock', section: 'general', output: '', success: false, error: 'gone' },
    ]);
    expect(words(result)).toEqual(['自定义项 "NTP" 采集失败: 命令不支持或返回错误', '自定义项 "时钟" 采集异常: gone']);
    expect(result.errors.map((line) => collectionErrorLine(line, 'en-US'))).toEqual([
      'Custom item "NTP" failed: The command is not supported or returned an error',
      'Custom item "时钟" broke off: gone',
    ]);
  });

  // A read added on chance (the inspection's temperature) that the device refuses or breaks off on is no collection
  // fault: its result says why, and neither the errors nor the failed steps hold it.
  it.each<[string, Answer, string]>([
    ['refused', { success: false, output: "Error: Unrecognized command found at '^' position.", error: '' }, '命令不支持或返回错误'],
    ['broken off', new Error('gone'), 'gone'],
  ])('keeps an optional custom item that was %s out of the errors and the failed steps', async (_how, answer, error) => {
    const run = scripted({ 'display device temperature all': answer });
    const options: CollectionOptions = {
      customCommands: [{ key: 'temperature', label: '设备温度', command: 'display device temperature all', section: 'hardware', optional: true }],
    };
    const result = await collectDevice(huawei(), options, run.deps);
    expect(result.errors).toEqual([]);
    expect(result.data.customResults?.find((item) => item.key === 'temperature')).toMatchObject({ success: false, error, optional: true });
    expect(collectionSteps(result).failed).toBe(0);
  });

  it('ends early when something escapes the steps, keeping what was collected', async () => {
    const run = scripted(huaweiAnswers);
    let pauses = 0;
    run.deps.sleep = async () => {
      if (++pauses === 2) throw new Error('stopped');
    };
    const result = await collectDevice(huawei(), {}, run.deps);
    expect(words(result)).toEqual(['采集过程异常: stopped']);
    expect(result.success).toBe(false);
    expect(result.data.serialNumber).toBe('2102351931P0K8000123');
  });

  it('rejects a device without any channel', async () => {
    await expect(collectDevice({ id: 'x', ip: '10.0.0.9' }, {}, scripted({}).deps)).rejects.toThrow(NO_CHANNEL);
  });
});

describe('collectDevice, Linux path', () => {
  it('stores the snapshot keys, parses memory and lists the items before custom items', async () => {
    const run = scripted(
      {
        'uname -a': { success: true, output: 'Linux web1 6.1.0-18-amd64 x86_64 GNU/Linux\n' },
        'free -h': { success: true, output: fixture('linux/free-h.raw') },
        'df -h': { success: false, output: 'df: /proc: Permission denied' },
        'ps aux --sort=-%cpu | head': new Error('channel closed'),
      },
      { customs: [{ key: 'nginx', label: 'Nginx', command: 'systemctl is-active nginx' }] },
    );
    const device: DeviceRecord = { id: 'web1', ip: '10.0.0.5', vendor: 'Linux', assetKind: 'linux', sshConfig: { host: '10.0.0.5', username: 'root' } };
    const result = await collectDevice(device, {}, run.deps);
    expect(run.pauses()).toEqual([]);
    expect(result.data.linuxSnapshot?.system).toBe('Linux web1 6.1.0-18-amd64 x86_64 GNU/Linux');
    expect(result.data.linuxSnapshot?.disk).toBeUndefined();
    expect(result.data.memoryUsage).toMatchObject({ total: 7.6, used: 2.1, usage: 27.63 });
    expect(result.data.commandOutputs?.get_disk).toMatchObject({ success: false, error: '命令返回错误' });
    expect(result.data.customResults?.map((item) => item.key)).toEqual([
      'get_version',
      'get_uptime',
      'get_interfaces',
      'get_routes',
      'get_logs',
      'get_failed_services',
      'get_cpu',
      'get_disk',
      'get_memory',
      'get_top_processes',
      'nginx',
    ]);
    // Without an error text from the job a failure adds no text here; a throw does.
    expect(words(result)).toEqual(['高 CPU 进程采集异常 (ps aux --sort=-%cpu | head): channel closed']);
    expect(result.success).toBe(true);
  });
});

describe('collectDevice, a device that cannot be reached', () => {
  const linux: DeviceRecord = { id: 'web1', ip: '10.0.0.5', vendor: 'Linux', assetKind: 'linux', sshConfig: { host: '10.0.0.5', username: 'root' } };
  it.each<[string, DeviceRecord, Answer]>([
    [
      'a refused SSH port',
      huawei(),
      new CoreFailure('Failed to connect to 10.0.0.1:2222: Connection refused', 'refused', { address: '10.0.0.1', port: '2222' }),
    ],
    [
      'a Telnet port that times out',
      huawei({ sshConfig: undefined, telnetConfig: { host: '10.0.0.1', port: 2323 } }),
      new CoreFailure('无法连接到 10.0.0.1:2323（连接超时或设备离线，请检查 Telnet 服务与端口）', 'telnetUnreachable', { address: '10.0.0.1', port: '2323' }),
    ],
    [
      'an SSH port that accepts and never completes the handshake',
      huawei(),
      new CoreFailure('SSH handshake failed for 10.0.0.1', 'sshHandshakeFailed', { address: '10.0.0.1' }),
    ],
    [
      'a Linux server whose job answers a refused port',
      linux,
      {
        success: false,
        output: '',
        error: { text: 'Failed to connect to 10.0.0.5:2222: Connection refused', kind: 'refused', params: { address: '10.0.0.5', port: '2222' } },
      },
    ],
  ])('%s: stops at the first command and says why once', async (_name, device, answer) => {
    const run = scripted({}, { fallback: answer });
    const result = await collectDevice(device, {}, run.deps);
    expect(run.commands()).toHaveLength(1);
    // The line keeps the core's failure with its kind: each language words it.
    const failure = answer instanceof Error ? answer : answer.error;
    const why = shownError(failure, 'zh-CN');
    expect(words(result)).toEqual([`连接设备失败，已停止该设备的采集: ${why}`]);
    expect(collectionErrorLine(result.errors[0], 'en-US')).toBe(`Cannot connect to the device; its collection stopped: ${shownError(failure, 'en-US')}`);
    expect(collectionErrorLine(result.errors[0], 'zh-CN')).toBe(`连接设备失败，已停止该设备的采集: ${shownError(failure, 'zh-CN')}`);
    expect(result.success).toBe(false);
  });

  it('a command the device refuses does not stop the collection', async () => {
    const refusal = "Error: Unrecognized command found at '^' position.";
    const run = scripted({
      'display version': { success: false, output: refusal, error: { text: refusal, kind: 'deviceAnswered', params: { message: refusal } } },
    });
    const result = await collectDevice(huawei(), {}, run.deps);
    expect(run.commands().length).toBeGreaterThan(5);
    expect(words(result)[0]).toBe(`版本信息采集失败 (display version): 设备返回错误: ${refusal}`);
    expect(collectionErrorLine(result.errors[0], 'en-US')).toBe(`Version failed (display version): The device answered with an error: ${refusal}`);
  });

  it('a log that mentions an error is collected as data', async () => {
    const journal = 'Dec 15 04:05:06 srv1 sshd[812]: error: maximum authentication attempts exceeded for root [preauth]';
    const run = scripted(
      { 'journalctl -p warning -n 80 --no-pager 2>/dev/null || dmesg | tail -80': { success: true, output: journal } },
      { fallback: { success: true, output: 'ok' } },
    );
    const result = await collectDevice(linux, {}, run.deps);
    expect(result.data.commandOutputs?.get_logs).toMatchObject({ success: true, output: journal });
    expect(result.errors).toEqual([]);
  });
});

describe('collectDevice, progress', () => {
  it.each<[string, DeviceRecord, CollectionOptions]>([
    ['a Huawei switch', huawei(), {}],
    ['a switch with keys chosen', huawei(), { commandKeys: ['get_version', 'get_fans', 'get_power'] }],
    ['a Linux server', { id: 'web1', ip: '10.0.0.5', vendor: 'Linux', assetKind: 'linux', sshConfig: { host: '10.0.0.5', username: 'root' } }, {}],
  ])('%s: every command is announced with its number and the planned total', async (_name, device, options) => {
    const run = scripted(huaweiAnswers);
    const steps: Array<{ step: number; total: number; command: string }> = [];
    await collectDevice(device, { ...options, onCommand: (step) => steps.push(step) }, run.deps);
    expect(steps.map((s) => s.command)).toEqual(run.commands());
    expect(steps.map((s) => s.step)).toEqual(run.commands().map((_c, i) => i + 1));
    expect(new Set(steps.map((s) => s.total))).toEqual(new Set([run.commands().length]));
  });
});

describe('collectDevice, SNMP path', () => {
  const snmpDevice: DeviceRecord = {
    id: 'r1',
    ip: '10.0.0.7',
    vendor: 'Linux',
    assetKind: 'linux',
    snmpConfig: { version: 'v2c', host: '127.0.0.1', port: 16100, community: 'public' },
  };
  // The core's lines come with their kinds, a quoted cause a member of its own.
  const line = (text: string, kind: string, params: Record<string, unknown>) => ({ text, kind, params });
  const cpuFailed = { ...line('CPU 信息采集失败: timeout', 'snmpCpuFailed', { reason: 'timeout' }), causes: { reason: line('timeout', 'other', {}) } };
  const answer = {
    host: '127.0.0.1',
    success: true,
    timestamp: '2026-12-14T18:00:00+08:00',
    system: { sysDescr: 'Linux r1', sysName: 'r1', sysUptime: '1 day' },
    interfaces: [
      {
        index: 1,
        name: 'lo',
        adminStatus: 'up',
        operStatus: 'up',
        inOctets: 100,
        outOctets: 100,
        inErrors: 0,
        outErrors: 0,
        ipAddresses: [{ address: '127.0.0.1', netmask: '255.0.0.0', prefixLength: 8 }],
      },
      { index: 2, ipAddresses: [] },
    ],
    memory: { total: 1000, used: 250, free: 750, usage: 25, description: 'Physical memory' },
    errors: [cpuFailed],
  };

  it('keeps the notes of what a successful collection left unread, and only those, as its notes', async () => {
    const tableCut = line('接口表只读取了前 512 行，设备上还有更多行（每张表最多读取 512 行）', 'snmpTableCut', { part: '接口表', count: '512', limit: '512' });
    const broken = line('接口表读取 2 行后中断：设备返回错误状态 genErr (5)，其余行未读取', 'snmpWalkError', {
      part: '接口表',
      count: '2',
      status: 'genErr (5)',
    });
    const timedOut = 'Timeout: no response from 10.0.0.1:161 within 5 s';
    const columnFailed = {
      ...line(`接口地址表有一列读取失败: ${timedOut}`, 'snmpColumnFailed', { part: '接口地址表', reason: timedOut }),
      causes: { reason: line(timedOut, 'other', {}) },
    };
    const timeLimit = line('SNMP 采集达到 60 秒的总时限，未读取：存储表', 'snmpTimeLimitUnread', { seconds: '60', parts: '存储表' });
    const notes = [tableCut, broken, columnFailed, timeLimit];
    const result = await collectDevice(snmpDevice, {}, scripted({}, { snmp: { ...answer, errors: [...answer.errors, ...notes] } }).deps);
    expect(result.success).toBe(true);
    expect(result.errors).toEqual([cpuFailed, ...notes]);
    // An older record's bare line has no kind, so it is no note.
    expect(collectionNotes({ ...result, errors: [tableCut.text] })).toEqual([]);
    expect(collectionNotes(result)).toEqual(notes);
    expect(collectionNotes(await collectDevice(snmpDevice, {}, scripted({}, { snmp: answer }).deps))).toEqual([]);
  });

  it('maps the answer into rows, records and the summary item (a Linux server with SNMP only)', async () => {
    const result = await collectDevice(snmpDevice, {}, scripted({}, { snmp: answer }).deps);
    expect(result).toMatchObject({ success: true, timestamp: '2026-12-14T18:00:00+08:00', errors: [cpuFailed] });
    expect(result.data.interfaces).toEqual([
      { interface: 'lo', physical: 'up', protocol: 'up', inUtilization: '100 octets', outUtilization: '100 octets', inErrors: 0, outErrors: 0 },
      { interface: '2', physical: 'unknown', protocol: 'unknown' },
    ]);
    expect(result.data.ipAddresses).toEqual([{ interfaceName: 'lo', address: '127.0.0.1', prefixLength: 8 }]);
    expect(result.data.cpuUsage).toBeUndefined();
    // The CPU group failed: a failed step with the core's reason, so the collection reads as partial.
    expect(result.data.commandOutputs?.get_cpu).toEqual({
      command: 'SNMP WALK HOST-RESOURCES-MIB::hrProcessorLoad',
      output: '',
      success: false,
      error: 'timeout',
    });
    expect(collectionSteps(result)).toEqual({ total: 4, failed: 1, failedNames: ['CPU使用率'] });
    expect(result.data.commandOutputs?.get_version?.output).toBe('sysName: r1\nsysDescr: Linux r1\nsysUpTime: 1 day');
    expect(result.data.commandOutputs?.get_interfaces?.output).toBe(
      'lo: admin=up oper=up ip=127.0.0.1/8 in=100 out=100 inErr=0 outErr=0\n2: admin=- oper=- ip=- in=- out=- inErr=- outErr=-',
    );
    expect(result.data.commandOutputs?.get_memory?.output).toBe('Memory usage: 25.0%\nUsed: 250\nTotal: 1000');
    expect(result.data.customResults).toEqual([
      {
        key: 'snmp_summary',
        label: 'SNMP 采集摘要',
        command: 'V2C 127.0.0.1:16100',
        section: 'general',
        success: true,
        output: '主机：127.0.0.1\n系统名称：r1\n接口数量：2\nCPU：-\n内存：25.0%',
      },
    ]);
  });

  it.each([
    ['no host', { version: 'v2c' as const, host: ' ' }, 'SNMP 配置缺少主机地址'],
    ['v3 without user', { version: 'v3' as const, host: '127.0.0.1' }, 'SNMPv3 配置缺少用户名'],
  ])('rejects settings with %s', async (_name, snmpConfig, message) => {
    await expect(collectDevice({ id: 'x', snmpConfig }, {}, scripted({}, { snmp: answer }).deps)).rejects.toThrow(message);
  });
});

describe('snapshots', () => {
  it('summarizes a result and reads serials newest first', async () => {
    const result = await collectDevice(huawei(), {}, scripted(huaweiAnswers).deps);
    const snapshot = buildCollectionSnapshot(result);
    expect(snapshot.id).toMatch(/^collection-\d+-[0-9a-z]{6}$/);
    expect(snapshot.summary).toEqual({ hasVersion: true, interfaces: 4, logs: 3, hasCpu: true, hasMemory: true, hasHardware: true, customItems: 1 });
    expect(buildCollectionSnapshot(result, 'given').id).toBe('given');

    const older = { data: { data: { serialNumber: ' OLD12345 ' } } };
    const fromModules = { data: { data: { commandOutputs: { get_modules: { output: 'SN: MOD987654' } } } } };
    expect(snapshotSerialNumber(older.data as never)).toBe('OLD12345');
    expect(latestSnapshotSerial([{ data: { data: {} } }, fromModules, older])).toBe('MOD987654');
    expect(latestSnapshotSerial([{ data: 'x' }, null])).toBeNull();
  });
});

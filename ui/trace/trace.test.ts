import { readdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { afterEach, describe, expect, it, vi } from 'vitest';
import type { DeviceRecord } from '../devices/deviceStore';
import type { InterfaceVendor } from '../shell/interfaceNames';
import {
  analysisStatus,
  analyzeConfigDiff,
  capabilityGap,
  diffConfigBlocks,
  evidenceFromFindings,
  normalizeAnalysisVendor,
  parseConfigBlocks,
  vendorCapabilityLevels,
  vendorEvidenceProfiles,
} from './capabilities';
import {
  runTerminalTrace,
  runTraceCommand,
  upgradeTraceReport,
  type CommandAnswer,
  type TerminalTraceResult,
  type TraceAddressRecord,
  type TraceCommandKey,
  type TraceProgress,
} from './terminalTrace';
import {
  aggregateMembersFromConfig,
  formatMac,
  isTraceableDevice,
  isValidIpv4,
  parseArpTable,
  parseInterfaceStatus,
  parseMacTable,
  parseTraceNeighbors,
  portModeFromConfig,
} from './traceParsers';

// Every table a switch prints is a file pair under fixtures/<family>/: <case>.raw as the device prints it,
// <case>.expected.json naming the reader and the entries it must give. Nokia's port names ("1/1/3") are names only on
// a Nokia device, so its tables are read as from one.
const readers: Record<string, (output: string, vendor?: InterfaceVendor) => unknown> = {
  parseArpTable,
  parseMacTable,
  parseInterfaceStatus: (output, vendor) => [...parseInterfaceStatus(output, vendor).values()],
  parseTraceNeighbors,
};
const root = join(__dirname, 'fixtures');
const fixtureCases = readdirSync(root, { recursive: true, encoding: 'utf8' })
  .filter((file) => file.endsWith('.raw'))
  .sort()
  .map((file) => {
    const base = file.slice(0, -'.raw'.length);
    const spec = JSON.parse(readFileSync(join(root, `${base}.expected.json`), 'utf8')) as { parser: string; expected: unknown };
    return { name: base, raw: readFileSync(join(root, file), 'utf8'), ...spec };
  });

describe('switch table fixtures', () => {
  it.each(fixtureCases)('$name', ({ name, raw, parser, expected }) => {
    expect(readers[parser](raw, name.startsWith('nokia/') ? 'nokia' : undefined)).toEqual(expected);
  });
});

describe('table readers and interface rules', () => {
  it('reads the address, MAC, VLAN and interface of an ARP line and skips multicast and broadcast', () => {
    expect(parseArpTable('10.1.1.5 0011.2233.4455 20 Vlanif20\n224.0.0.5 0100.5e00.0005 20 Vlanif20\n255.255.255.255 ffff.ffff.ffff 20 Vlanif20')).toEqual([
      { ip: '10.1.1.5', macAddress: '00:11:22:33:44:55', vlan: '20', interfaceName: 'Vlanif20' },
    ]);
  });

  it('drops MAC entries learned only on a VLAN interface and reads the VLAN column', () => {
    expect(parseMacTable('0011-2233-4455 20 dynamic Vlanif20')).toEqual([]);
    expect(parseMacTable('20 0011-2233-4455 dynamic GE1/0/3')).toEqual([{ macAddress: '00:11:22:33:44:55', vlan: '20', interfaceName: 'GE1/0/3' }]);
  });

  it.each([
    ['10.0.0.1', true],
    ['255.255.255.255', true],
    ['010.0.0.1', false],
    ['10.0.0', false],
    ['10.0.0.256', false],
    ['10.0.0.1 ', false],
    ['a.b.c.d', false],
  ])('isValidIpv4(%j) is %s', (text, valid) => {
    expect(isValidIpv4(text)).toBe(valid);
  });

  it.each([
    [{ sshConfig: {} }, true],
    [{ telnetConfig: {} }, true],
    [{}, false],
    [{ sshConfig: {}, assetKind: 'linux' }, false],
    [{ sshConfig: {}, osType: 'linux' }, false],
    [{ sshConfig: {}, osType: 'unknown', assetKind: 'network' }, true],
  ])('traceable device %j: %s', (fields, traceable) => {
    expect(isTraceableDevice({ id: 'd', name: 'd', ip: '10.0.0.1', ...fields } as unknown as DeviceRecord)).toBe(traceable);
  });

  const config = [
    'interface Eth-Trunk1',
    ' port link-type trunk',
    '#',
    'interface GigabitEthernet1/0/3',
    ' port link-type access',
    ' port default vlan 20',
    '#',
    'interface GigabitEthernet1/0/23',
    ' eth-trunk 1',
    '#',
    'interface GigabitEthernet1/0/24',
    ' eth-trunk 1',
    '#',
    'interface GigabitEthernet1/0/25',
    ' eth-trunk 12',
  ].join('\n');

  it('reads port modes and aggregate members from the configuration', () => {
    expect(portModeFromConfig(config, 'GE1/0/3')).toBe('access');
    expect(portModeFromConfig(config, 'Eth-Trunk1')).toBe('transit');
    expect(portModeFromConfig(config, 'GE1/0/23')).toBe('transit');
    expect(portModeFromConfig(config, 'GE1/0/9')).toBeUndefined();
    expect(aggregateMembersFromConfig(config, 'Eth-Trunk1')).toEqual(['GigabitEthernet1/0/23', 'GigabitEthernet1/0/24']);
    expect(aggregateMembersFromConfig(config, 'GE1/0/3')).toEqual([]);
  });

  // One Junos switch's configuration as "show configuration" prints it and as "| display set" prints it; the
  // ports are named as its MAC table prints them (with the unit) or as its interface tables do.
  it.each(['show-configuration.conf', 'show-configuration-display-set.conf'])('reads Junos port modes from %s', (file) => {
    const junos = readFileSync(join(root, 'juniper', file), 'utf8');
    const modes = Object.fromEntries(
      [
        'et-0/0/3.0',
        'et-0/0/3',
        'ge-0/0/5.0',
        'ge-0/0/6.0',
        'ge-0/0/7.0',
        'ge-0/0/8.0',
        'xe-0/0/10.0',
        'xe-0/0/51:0.0',
        'et-0/0/48',
        'ae0.0',
        'et-0/0/3.1',
        'ge-0/0/9.0',
      ].map((port) => [port, portModeFromConfig(junos, port)]),
    );
    expect(modes).toEqual({
      'et-0/0/3.0': 'access',
      'et-0/0/3': 'access', // no unit: unit 0
      'ge-0/0/5.0': 'access', // a switching unit without a mode line
      'ge-0/0/6.0': 'access', // the older "port-mode"
      'ge-0/0/7.0': undefined, // routed
      'ge-0/0/8.0': undefined, // deactivated
      'xe-0/0/10.0': 'transit',
      'xe-0/0/51:0.0': 'access', // a channel of a split port
      'et-0/0/48': 'transit', // a bundle member
      'ae0.0': 'transit',
      'et-0/0/3.1': undefined, // no such unit
      'ge-0/0/9.0': undefined, // not configured
    });
    expect(aggregateMembersFromConfig(junos, 'ae0')).toEqual(['et-0/0/48', 'et-0/0/49']);
    expect(aggregateMembersFromConfig(junos, 'ae1')).toEqual([]);
  });

  it('formats MACs in every notation and refuses what is not six bytes', () => {
    expect(['0011.2233.4455', '00-11-22-33-44-55', '00:11:22:33:44:55', '0011-2233-4455'].map(formatMac)).toEqual(Array(4).fill('00:11:22:33:44:55'));
    expect(formatMac('0011.2233')).toBeUndefined();
  });
});

// A scripted network: each device answers its command keys with fixed output, or with a function.
type Script = Partial<Record<TraceCommandKey, string | CommandAnswer | (() => Promise<CommandAnswer>)>>;

function device(id: string, fields: Partial<DeviceRecord> = {}): DeviceRecord {
  return { id, name: id.toUpperCase(), ip: '192.0.2.1', vendor: '华为', sshConfig: { host: '192.0.2.1' }, ...fields } as unknown as DeviceRecord;
}

function network(scripts: Record<string, Script>) {
  const calls: Array<{ device: string; key: TraceCommandKey; command: string }> = [];
  const executeCommand = async (target: DeviceRecord, key: TraceCommandKey, command: string): Promise<CommandAnswer> => {
    calls.push({ device: target.id, key, command });
    const answer = scripts[target.id]?.[key];
    if (answer === undefined) return { success: true, output: '' };
    if (typeof answer === 'string') return { success: true, output: answer };
    if (typeof answer === 'function') return answer();
    return answer;
  };
  return { calls, executeCommand };
}

const QUERY = '10.9.0.50';
const arpHit = `${QUERY}  0011-2233-4455  20  D-0  Vlanif20`;
const macOn = (port: string, vlan = '20') => `0011-2233-4455 ${vlan} - - ${port} dynamic 0/-`;
const lldp = (local: string, peer: string) => `Local Intf  Neighbor Dev  Neighbor Intf  Exptime(s)\n${local}  ${peer}  GE0/0/1  104`;
const accessConfig = (port: string) => `interface ${port}\n port link-type access\n port default vlan 20\n#`;
const upStatus = (port: string) => `${port}   up   up   Finance-PC-12`;

/** Gateway GW sees the address in ARP and learns the MAC on GE1/0/24, where LLDP shows ACC1; ACC1 has it on an access port. */
function twoSwitchScripts(): Record<string, Script> {
  return {
    gw: { get_arp: arpHit, get_mac_table: macOn('GE1/0/24'), get_neighbors: lldp('GE1/0/24', 'ACC1') },
    acc1: {
      get_mac_table: macOn('GE1/0/3'),
      get_neighbors: lldp('GE1/0/24', 'GW'),
      get_interface_description: upStatus('GE1/0/3'),
      get_interfaces: 'GE1/0/3 up up 0.01% 0.01% 0 0',
      get_config: accessConfig('GE1/0/3'),
    },
  };
}

async function trace(scripts: Record<string, Script>, devices: DeviceRecord[], options: { start?: string; ipAddresses?: TraceAddressRecord[] } = {}) {
  const net = network(scripts);
  const progress: TraceProgress[] = [];
  const result = await runTerminalTrace(
    { ip: ` ${QUERY} `, startDeviceId: options.start },
    {
      devices,
      ipAddresses: options.ipAddresses ?? [],
      executeCommand: net.executeCommand,
      onProgress: async (report) => {
        progress.push(report);
      },
    },
  );
  return { result, progress, calls: net.calls };
}

// A Huawei switch is asked its detailed LLDP table; a release whose CLI refuses it is asked the brief one. A job that
// failed is not sent again, and a refusal of both is read as the first answer was.
describe('the neighbour table a trace reads', () => {
  const detailed = 'GigabitEthernet0/0/1 has 1 neighbor(s):\nNeighbor index :1\nSystem name :ACC1\nPort ID :GE0/0/1';
  const refusal = "                    ^\nError: Unrecognized command found at '^' position.";
  it.each([
    [
      'answers the detailed table',
      { success: true, output: detailed },
      { success: true, output: lldp('GE1/0/24', 'ACC1') },
      ['display lldp neighbor'],
      detailed,
    ],
    [
      'refuses it',
      { success: true, output: refusal },
      { success: true, output: lldp('GE1/0/24', 'ACC1') },
      ['display lldp neighbor', 'display lldp neighbor brief'],
      lldp('GE1/0/24', 'ACC1'),
    ],
    [
      'refuses it as a failure',
      { success: false, output: refusal },
      { success: true, output: lldp('GE1/0/24', 'ACC1') },
      ['display lldp neighbor', 'display lldp neighbor brief'],
      lldp('GE1/0/24', 'ACC1'),
    ],
    [
      'fails the job',
      { success: false, error: 'channel closed' },
      { success: true, output: lldp('GE1/0/24', 'ACC1') },
      ['display lldp neighbor'],
      undefined,
      1,
    ],
    // The brief form's failure or refusal is a failure of the command, never an empty table.
    [
      'refuses both',
      { success: true, output: refusal },
      { success: true, output: refusal },
      ['display lldp neighbor', 'display lldp neighbor brief'],
      undefined,
      1,
    ],
    [
      'refuses it, then fails the brief form',
      { success: true, output: refusal },
      { success: false, error: 'channel closed' },
      ['display lldp neighbor', 'display lldp neighbor brief'],
      undefined,
      1,
    ],
    [
      'refuses it, then fails the brief form with no output',
      { success: true, output: refusal },
      { success: false },
      ['display lldp neighbor', 'display lldp neighbor brief'],
      undefined,
      1,
    ],
  ] as Array<[string, CommandAnswer, CommandAnswer, string[], string | undefined, number?]>)(
    'on a switch that %s',
    async (_case, first, second, sent, read, warnings = 0) => {
      const commands: string[] = [];
      const run = {
        warnings: [] as string[],
        executeCommand: async (_device: DeviceRecord, _key: TraceCommandKey, command: string) => {
          commands.push(command);
          return command === 'display lldp neighbor' ? first : second;
        },
      };
      expect(await runTraceCommand(run, device('gw'), 'get_neighbors')).toBe(read);
      expect(commands).toEqual(sent);
      expect(run.warnings).toHaveLength(warnings);
    },
  );
});

describe('the trace across scripted switches', () => {
  it('follows LLDP from the gateway to a confirmed access port with high confidence', async () => {
    const { result, progress, calls } = await trace(twoSwitchScripts(), [device('gw'), device('acc1')], { start: 'gw' });
    expect(result).toMatchObject({
      queryIp: QUERY,
      evidenceVersion: 2,
      macAddress: '00:11:22:33:44:55',
      vlan: '20',
      gatewayInterface: 'Vlanif20',
      confidence: 'high',
      warnings: [],
      path: [
        { deviceId: 'gw', interfaceName: 'GE1/0/24', role: 'transit', evidenceType: 'neighbor' },
        { deviceId: 'acc1', interfaceName: 'GE1/0/3', role: 'access', evidenceType: 'mac_table' },
      ],
      finalLocation: { switchId: 'acc1', switchName: 'ACC1', port: 'GE1/0/3', portStatus: 'up/up', interfaceDescription: 'Finance-PC-12' },
    });
    expect(result.evidence.map((entry) => entry.type)).toEqual(['arp', 'mac_table', 'neighbor', 'mac_table', 'config']);
    expect(progress.map((report) => [report.phase, report.current, report.total])).toEqual([
      ['starting', 0, 8],
      ['selecting_start', 0, 1],
      ['querying_arp', 0, 8],
      ['querying_mac', 1, 8],
      ['querying_mac', 2, 8],
      ['querying_interface', 2, 8],
      ['completed', 8, 8],
    ]);
    expect(progress.at(-1)?.message).toBe('已确认最终接入位置');
    // Command texts come from the command set; the address never goes into a command.
    expect(calls.map((call) => call.command)).toContain('display mac-address');
    expect(calls.some((call) => call.command.includes(QUERY))).toBe(false);
  });

  it('walks a confirmed registered link without asking for neighbours, and ignores unconfirmed ones', async () => {
    const scripts = twoSwitchScripts();
    delete scripts.gw.get_neighbors;
    const link = (confirmed: boolean, peer: string) => ({ id: `l-${peer}`, type: 'downlink', localInterface: 'GE1/0/24', peerDeviceId: peer, confirmed });
    const gw = device('gw', { metadata: { linkRelations: [link(true, 'acc1'), link(false, 'elsewhere')] } } as Partial<DeviceRecord>);
    const { result, calls } = await trace(scripts, [gw, device('acc1')], { start: 'gw' });
    expect(result.path[0]).toMatchObject({ deviceId: 'gw', role: 'transit', evidenceType: 'link_relation' });
    expect(result.finalLocation?.port).toBe('GE1/0/3');
    expect(calls.filter((call) => call.device === 'gw').map((call) => call.key)).toEqual(['get_arp', 'get_mac_table']);
  });

  it.each([
    {
      name: 'two MACs for the address stop before any hop',
      scripts: { gw: { get_arp: `${arpHit}\n${QUERY} 0011-2233-9999 20 D-0 Vlanif20` } },
      warning: '同一 IP 对应多个 MAC，请核对 VRF 和地址冲突后重试。',
      confidence: 'low',
      hops: 0,
    },
    {
      name: 'a link back to a visited switch is a loop',
      scripts: { ...twoSwitchScripts(), acc1: { get_mac_table: macOn('GE1/0/24'), get_neighbors: lldp('GE1/0/24', 'GW') } },
      warning: '检测到链路循环，停止在 GW',
      confidence: 'medium',
      hops: 2,
    },
    {
      name: 'the MAC learned in another VLAN than the ARP entry is not used',
      scripts: { ...twoSwitchScripts(), acc1: { get_mac_table: macOn('GE1/0/3', '30') } },
      warning: 'ACC1 MAC 表未找到 00:11:22:33:44:55',
      confidence: 'medium',
      hops: 2,
    },
    {
      name: 'the MAC in two VLANs on one switch is drift',
      scripts: {
        ...twoSwitchScripts(),
        gw: { get_arp: `${QUERY} 0011-2233-4455 D-0 GE1/0/1`, get_mac_table: `${macOn('GE1/0/24')}\n${macOn('GE1/0/9', '30')}` },
      },
      warning: 'GW 在多个 VLAN 或端口学习到该 MAC，请核对 VLAN 和 MAC 漂移。',
      confidence: 'low',
      hops: 0,
    },
    {
      name: 'a neighbour outside the inventory stops the walk',
      scripts: { ...twoSwitchScripts(), gw: { get_arp: arpHit, get_mac_table: macOn('GE1/0/24'), get_neighbors: lldp('GE1/0/24', 'UNKNOWN-SW') } },
      warning: '下一跳设备尚未纳管或存在多个候选，请核对链路关系。',
      confidence: 'medium',
      hops: 1,
    },
    {
      name: 'a MAC on an aggregate with no neighbour on it or its members is not an access port',
      scripts: {
        ...twoSwitchScripts(),
        acc1: {
          get_mac_table: macOn('Eth-Trunk1'),
          get_neighbors: lldp('GE1/0/48', 'OTHER'),
          get_config: 'interface GigabitEthernet1/0/23\n eth-trunk 1\n#\ninterface GigabitEthernet1/0/24\n eth-trunk 1',
        },
      },
      warning: 'ACC1 Eth-Trunk1 像聚合或上联端口，未确认最终接入口',
      confidence: 'medium',
      hops: 2,
    },
  ])('$name', async ({ scripts, warning, confidence, hops }) => {
    const { result } = await trace(scripts as Record<string, Script>, [device('gw'), device('acc1')], { start: 'gw' });
    expect(result.warnings).toContain(warning);
    expect(result.confidence).toBe(confidence);
    expect(result.path).toHaveLength(hops);
    expect(result.finalLocation).toBeUndefined();
  });

  it('follows a neighbour seen on a member of the aggregate the MAC is learned on', async () => {
    const scripts = twoSwitchScripts();
    scripts.gw = {
      get_arp: arpHit,
      get_mac_table: macOn('Eth-Trunk1'),
      get_neighbors: lldp('GE1/0/23', 'ACC1'),
      get_config: 'interface GigabitEthernet1/0/23\n eth-trunk 1\n#\ninterface GigabitEthernet1/0/24\n eth-trunk 1',
    };
    const { result } = await trace(scripts, [device('gw'), device('acc1')], { start: 'gw' });
    expect(result.evidence.find((entry) => entry.type === 'config')?.message).toBe('Eth-Trunk1 当前聚合成员：GigabitEthernet1/0/23, GigabitEthernet1/0/24');
    expect(result.path.map((hop) => [hop.deviceId, hop.evidenceType])).toEqual([
      ['gw', 'neighbor'],
      ['acc1', 'mac_table'],
    ]);
    expect(result.confidence).toBe('high');
  });

  it('stops after the eighth hop when the chain still points on', async () => {
    const chain = Array.from({ length: 10 }, (_, i) => `sw${i}`);
    const scripts: Record<string, Script> = {};
    chain.forEach((id, i) => {
      scripts[id] = { get_mac_table: macOn('GE1/0/24'), get_neighbors: lldp('GE1/0/24', chain[i + 1] ?? 'END') };
    });
    scripts.sw0.get_arp = arpHit;
    const { result } = await trace(
      scripts,
      chain.map((id) => device(id)),
      { start: 'sw0' },
    );
    expect(result.path).toHaveLength(8);
    expect(result.warnings).toEqual(['已达到最大追踪跳数，请从最后一跳继续定位。']);
    expect(result.confidence).toBe('medium');
  });

  it('keeps only the IPAM evidence when no start device can be reached', async () => {
    const ipAddresses: TraceAddressRecord[] = [
      { address_cidr: `${QUERY}/24`, mac_address: '0011.2233.4455', learned_interface: 'GE1/0/3', collector_device_id: 'acc1', last_seen_at: '' },
    ];
    const noShell = device('acc1', { sshConfig: undefined } as Partial<DeviceRecord>);
    const { result, calls } = await trace({}, [noShell], { ipAddresses });
    expect(result).toMatchObject({
      confidence: 'low',
      macAddress: '00:11:22:33:44:55',
      path: [],
      observation: { interfaceName: 'GE1/0/3', deviceId: 'acc1', deviceName: 'ACC1' },
      warnings: ['请选择有 SSH/Telnet 配置的网关或交换机作为起点，或补充 IP 的采集设备。'],
      evidence: [{ type: 'ipam', message: `IPAM 已保存 ${QUERY}/24，MAC 0011.2233.4455` }],
    });
    expect(result.observation).not.toHaveProperty('observedAt', '');
    expect(calls).toEqual([]);
  });

  it.each([
    [
      'the global record among VPN ones',
      [
        { vrf: 'vpn-a', mac: '0011.2233.44aa' },
        { vrf: '', mac: '0011.2233.4455' },
      ],
      '00:11:22:33:44:55',
    ],
    ['the only record, of a VPN instance', [{ vrf: 'vpn-a', mac: '0011.2233.44aa' }], '00:11:22:33:44:aa'],
    [
      'none of two VPN instances',
      [
        { vrf: 'vpn-a', mac: '0011.2233.44aa' },
        { vrf: 'vpn-b', mac: '0011.2233.44bb' },
      ],
      undefined,
    ],
  ])('takes %s as the IPAM evidence', async (_name, records, mac) => {
    const ipAddresses: TraceAddressRecord[] = records.map((record) => ({ address_cidr: `${QUERY}/24`, mac_address: record.mac, vrf: record.vrf }));
    const noShell = device('acc1', { sshConfig: undefined } as Partial<DeviceRecord>);
    const { result } = await trace({}, [noShell], { ipAddresses });
    expect(result.macAddress).toBe(mac);
    expect(result.evidence.filter((entry) => entry.type === 'ipam')).toHaveLength(mac ? 1 : 0);
  });

  it('uses the recorded MAC without live ARP but never calls the port confirmed', async () => {
    const scripts = twoSwitchScripts();
    scripts.acc1.get_arp = 'no entries';
    const ipAddresses: TraceAddressRecord[] = [{ host_ip: QUERY, mac_address: '00:11:22:33:44:55', collector_device_id: 'acc1' }];
    const { result } = await trace(scripts, [device('acc1')], { ipAddresses });
    expect(result.path).toEqual([expect.objectContaining({ deviceId: 'acc1', interfaceName: 'GE1/0/3', role: 'unknown' })]);
    expect(result.warnings).toEqual([
      '使用 IPAM 中保存的 IP/MAC 关联，请核对其采集时间。',
      '已定位 MAC 学习端口，接入模式、接口状态或实时 IP/MAC 关联仍需核实。',
    ]);
    expect(result.confidence).toBe('medium');
    expect(result.candidateLocation).toMatchObject({ port: 'GE1/0/3', portStatus: 'up/up' });
  });

  it('turns a missing command text and a failed command into warnings', async () => {
    const linuxVendor = device('gw', { vendor: 'Linux' } as Partial<DeviceRecord>);
    const { result } = await trace({}, [linuxVendor], { start: 'gw' });
    expect(result.warnings).toEqual(['GW 未配置 get_arp 命令', '未能从现有记录或 ARP 表解析到 MAC 地址']);

    const failing = await trace({ gw: { get_arp: { success: false, error: '' } } }, [device('gw')], { start: 'gw' });
    expect(failing.result.warnings[0]).toBe('GW 执行 get_arp 失败：未知错误');
  });

  it('refuses an invalid address before running anything', async () => {
    await expect(trace({}, [device('gw')], {}).then(() => runTerminalTrace({ ip: '10.0.0.256' }, { devices: [], ipAddresses: [] }))).rejects.toThrow(
      '请输入有效的 IPv4 地址',
    );
  });
});

describe('time-out and abort of a device command', () => {
  afterEach(() => {
    vi.useRealTimers();
  });

  it('gives up on a command after 30 seconds with a warning and goes on', async () => {
    vi.useFakeTimers();
    const net = network({ gw: { get_arp: () => new Promise<CommandAnswer>(() => undefined) } });
    const pending = runTerminalTrace({ ip: QUERY, startDeviceId: 'gw' }, { devices: [device('gw')], ipAddresses: [], executeCommand: net.executeCommand });
    await vi.advanceTimersByTimeAsync(29_999);
    expect(vi.getTimerCount()).toBe(1);
    await vi.advanceTimersByTimeAsync(1);
    const result = await pending;
    expect(result.warnings[0]).toBe('GW 执行 get_arp 异常：设备读取超过 30 秒，请检查连接后重试');
    expect(vi.getTimerCount()).toBe(0);
  });

  it('ends the wait at once on abort and leaves no timer or listener behind', async () => {
    vi.useFakeTimers();
    const controller = new AbortController();
    const added = vi.spyOn(controller.signal, 'addEventListener');
    const removed = vi.spyOn(controller.signal, 'removeEventListener');
    let started!: () => void;
    const running = new Promise<void>((resolve) => (started = resolve));
    const net = network({
      gw: {
        get_arp: () => {
          started();
          return new Promise<CommandAnswer>(() => undefined);
        },
      },
    });
    const pending = runTerminalTrace(
      { ip: QUERY, startDeviceId: 'gw' },
      { devices: [device('gw')], ipAddresses: [], executeCommand: net.executeCommand, signal: controller.signal },
    );
    const outcome = pending.catch((error: Error) => error);
    await running;
    controller.abort();
    const error = (await outcome) as Error;
    expect([error.name, error.message]).toEqual(['AbortError', '终端溯源任务已取消']);
    expect(vi.getTimerCount()).toBe(0);
    expect(removed.mock.calls.map((call) => call[1])).toEqual(added.mock.calls.map((call) => call[1]));
  });
});

describe('stored reports', () => {
  const old: TerminalTraceResult = {
    queryIp: QUERY,
    evidenceVersion: 1,
    path: [
      { deviceId: 'gw', deviceName: 'GW', interfaceName: 'Eth-Trunk1', role: 'transit', evidenceType: 'neighbor' },
      { deviceId: 'acc1', deviceName: 'ACC1', interfaceName: 'GE1/0/3', role: 'access', evidenceType: 'mac_table' },
    ],
    finalLocation: { switchId: 'acc1', switchName: 'ACC1', port: 'GE1/0/3' },
    confidence: 'high',
    warnings: [],
    evidence: [],
  };

  it('leaves current reports and reports without a final port as they are', () => {
    const current = { ...old, evidenceVersion: 2 };
    expect(upgradeTraceReport(current)).toBe(current);
    const unfinished = { ...old, finalLocation: undefined };
    expect(upgradeTraceReport(unfinished)).toBe(unfinished);
  });

  it('turns an older final port into a candidate to verify', () => {
    const upgraded = upgradeTraceReport(old);
    expect(upgraded).not.toHaveProperty('finalLocation');
    expect(upgraded.candidateLocation).toEqual(old.finalLocation);
    expect(upgraded.confidence).toBe('medium');
    expect(upgraded.path.map((hop) => hop.role)).toEqual(['transit', 'unknown']);
    expect(upgraded.warnings).toEqual(['历史报告缺少接入口验证证据，请重新定位以确认当前端口。']);
  });
});

describe('vendor capabilities and configuration analysis', () => {
  it.each([
    ['Huawei', 'huawei'],
    ['  huawei ', 'huawei'],
    ['华为', 'huawei'],
    ['新华三', 'h3c'],
    ['Junos', 'juniper'],
    ['RGOS', 'ruijie'],
    ['HP', 'unknown'],
    ['', 'unknown'],
  ])('vendor %j is %s', (text, id) => {
    expect(normalizeAnalysisVendor(text)).toBe(id);
  });

  it.each([
    ['华为', 'config_diff', undefined, null],
    ['华为', 'config_diff', 'V200R019', 'unverified_vendor_version'],
    ['Ruijie', 'config_diff', undefined, 'unverified_vendor_parser'],
    ['Arista', 'route', undefined, 'unsupported'],
    ['Juniper', 'vlan', undefined, 'unsupported'],
    ['Juniper', 'endpoint', undefined, 'unverified_vendor_parser'],
    ['Cisco', 'not-a-capability', undefined, 'unverified_vendor_parser'],
    ['HP', 'entity', undefined, 'unsupported'],
  ])('capabilityGap(%j, %s, %j) is %s', (vendor, capability, version, code) => {
    expect(capabilityGap(vendor, capability, version)?.code ?? null).toBe(code);
  });

  it('words the gaps with the vendor, capability and version', () => {
    expect(capabilityGap('Arista', 'route')?.message).toBe('arista 尚不支持 route 解析');
    expect(capabilityGap('华为', 'config_diff', 'V200R019')).toEqual({
      code: 'unverified_vendor_version',
      capability: 'config_diff',
      vendor: 'huawei',
      message: 'huawei V200R019 没有版本级真实样本，已安全降级',
      requiredInput: 'verified_version_sample',
    });
    expect(capabilityGap('HP', 'entity')?.message).toBe('无法识别厂商，禁止猜测解析语法');
  });

  it('keeps one capability record per vendor with its evidence count', () => {
    expect(vendorCapabilityLevels.map((record) => [record.vendor, record.evidence.length])).toEqual([
      ['huawei', 3],
      ['h3c', 3],
      ['cisco', 4],
      ['ruijie', 0],
      ['arista', 0],
      ['juniper', 3],
      ['nokia', 3],
    ]);
    expect(vendorEvidenceProfiles.every((profile) => profile.knownGaps.length === 1)).toBe(true);
  });

  it('cuts blocks at headers and at # or ! lines, dropping prompts and lines outside blocks', () => {
    const text = 'sysname SW\r\n<SW>\ninterface GE1/0/1\n  port link-type access\n#\nvlan 10\n';
    expect(parseConfigBlocks(text)).toEqual([
      { key: 'interface ge1/0/1', header: 'interface GE1/0/1', lines: ['port link-type access'] },
      { key: 'vlan 10', header: 'vlan 10', lines: [] },
    ]);
  });

  it('diffs blocks by key: added, removed and modified, equal ones left out', () => {
    const before = parseConfigBlocks('interface GE1/0/1\n shutdown\n#\nvlan 10\n#\nvlan 20\n name a');
    const after = parseConfigBlocks('interface GE1/0/1\n undo shutdown\n#\nvlan 20\n name a\n#\nvlan 30');
    expect(diffConfigBlocks(before, after)).toEqual([
      { blockKey: 'interface ge1/0/1', kind: 'modified', before: ['shutdown'], after: ['undo shutdown'] },
      { blockKey: 'vlan 10', kind: 'removed', before: [] },
      { blockKey: 'vlan 30', kind: 'added', after: [] },
    ]);
  });

  it('an interface block is one block in every spelling of its name', () => {
    const before = parseConfigBlocks('interface GigabitEthernet1/0/1\n shutdown\n#\ninterface Twenty-FiveGigE1/0/2\n shutdown');
    const after = parseConfigBlocks('interface GE1/0/1\n undo shutdown\n#\ninterface WGE1/0/2\n shutdown');
    expect(diffConfigBlocks(before, after)).toEqual([{ blockKey: 'interface ge1/0/1', kind: 'modified', before: ['shutdown'], after: ['undo shutdown'] }]);
  });

  const input = {
    runId: 'r1',
    vendor: '华为',
    oldConfig: 'vlan 10\n#',
    newConfig: 'vlan 10\n#',
    oldSourceRef: 'v1',
    newSourceRef: 'v2',
    observedAt: '2026-12-14T00:00:00Z',
  };

  it('finds no change in a configuration compared with itself', () => {
    const analysis = analyzeConfigDiff(input);
    expect(analysis).toMatchObject({ status: 'success', facts: [], gaps: [] });
    expect(analysis.findings).toEqual([
      {
        id: 'r1-config-diff-finding-1',
        type: 'config_unchanged',
        severity: 'info',
        factIds: [],
        details: { lineDiff: { added: [], removed: [], modified: [], sections: { added: [], removed: [], modified: [] } }, semanticChanges: [] },
      },
    ]);
  });

  it('counts line and block changes in one fact, and skips block analysis for an unknown vendor', () => {
    const changed = analyzeConfigDiff({ ...input, newConfig: 'vlan 10\n name users\n#' });
    expect(changed.facts).toEqual([
      expect.objectContaining({ id: 'r1-config-diff-fact-1', statement: '配置版本存在 2 项行级或语义级变化', sourceRef: 'v1->v2', freshness: 'historical' }),
    ]);
    expect(changed.findings[0]).toMatchObject({ type: 'config_changed', severity: 'warning', factIds: ['r1-config-diff-fact-1'] });
    const unknown = analyzeConfigDiff({ ...input, vendor: 'HP', newConfig: 'vlan 10\n name users\n#' });
    expect(unknown.status).toBe('partial');
    expect(unknown.gaps.map((gap) => gap.code)).toEqual(['unsupported']);
    expect((unknown.findings[0].details as { semanticChanges: unknown[] }).semanticChanges).toEqual([]);
  });

  it('turns findings with facts into evidence, related by severity and type', () => {
    const finding = (type: string, severity: string, factIds = ['f']) => ({ id: type, type, severity, factIds, details: {} });
    expect(
      evidenceFromFindings('r', 'k', [
        finding('link_down', 'critical'),
        finding('no_facts', 'warning', []),
        finding('stack_healthy', 'info'),
        finding('observed', 'info'),
      ]).map((entry) => [entry.id, entry.relation, entry.interpretation, entry.confidence]),
    ).toEqual([
      ['r-k-evidence-1', 'supports', 'link_down:critical', 0.95],
      ['r-k-evidence-2', 'contradicts', 'stack_healthy:info', 0.9],
      ['r-k-evidence-3', 'neutral', 'observed:info', 0.9],
    ]);
    expect(analysisStatus([], false)).toBe('success');
    expect(analysisStatus([capabilityGap('HP', 'entity')!], false)).toBe('unsupported');
    expect(analysisStatus([capabilityGap('HP', 'entity')!], true)).toBe('partial');
  });
});

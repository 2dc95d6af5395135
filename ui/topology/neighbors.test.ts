import { readdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { describe, expect, it } from 'vitest';
import { isEndpointNeighbor, neighborNameKey, parseNeighborOutput, readNeighborCapabilities, readNeighborOutput } from './neighbors';

// Neighbour tables as file pairs under fixtures/neighbors/<family>/: <case>.raw holds the output as the device
// prints it, <case>.expected.json the entries read from it, or, for text that is no table, the entries (none) and
// the message kept. A vendor quirk is a new pair. Nokia's port names ("1/1/3") are names only on a Nokia device, so
// its tables are read as from one.

const root = join(__dirname, 'fixtures', 'neighbors');
const files = readdirSync(root, { recursive: true, encoding: 'utf8' }).filter((f) => /\.(raw|expected\.json)$/.test(f));
const bases = (suffix: string) =>
  files
    .filter((f) => f.endsWith(suffix))
    .map((f) => f.slice(0, -suffix.length))
    .sort();
const cases = bases('.raw').map((base) => ({
  name: base,
  raw: readFileSync(join(root, `${base}.raw`), 'utf8'),
  expected: JSON.parse(readFileSync(join(root, `${base}.expected.json`), 'utf8')) as unknown,
}));

describe('neighbour output fixtures', () => {
  it('every raw output has its expectation, and every expectation its raw output', () => {
    expect(bases('.expected.json')).toEqual(bases('.raw'));
    expect(cases.length).toBeGreaterThan(0);
  });

  it.each(cases)('$name', ({ name, raw, expected }) => {
    const reading = JSON.parse(JSON.stringify(readNeighborOutput(raw, name.startsWith('nokia/') ? 'nokia' : undefined))) as unknown;
    expect(reading).toEqual(Array.isArray(expected) ? { entries: expected } : expected);
  });

  it.each([
    ['empty text', ''],
    ['blanks only', '  \n\t\n'],
    ['only noise', '<SW1>\n-----\nTotal entries displayed: 0'],
  ])('%s reads nothing', (_name, raw) => {
    expect(parseNeighborOutput(raw)).toEqual([]);
  });
});

describe('neighbour name keys', () => {
  it.each([
    ['SW1.corp.example.com', 'sw1'],
    ['sw1', 'sw1'],
    ['SW1(FOC1234X0AB)', 'sw1'],
    ['  "SW1"  ', 'sw1'],
    ["'core-sw'.lab", 'core-sw'],
    ['10.0.0.1', '10.0.0.1'],
    ['10.0.0.1.lab', '10'],
    ['SW1 (stack) x', 'sw1 (stack) x'],
  ])('%s -> %s', (name, key) => {
    expect(neighborNameKey(name)).toBe(key);
  });
});

describe('what a Huawei neighbour is, by its capabilities, description or name', () => {
  const detail = (port: string, lines: string[]) =>
    [`${port} has 1 neighbor(s):`, '', 'Neighbor index :1', 'Chassis type   :MAC address', 'Port ID type   :Interface name', ...lines, ''].join('\n');
  it.each([
    [
      'the detailed form: enabled capabilities before supported ones, supported ones alone, a description alone',
      [
        detail('GigabitEthernet0/0/1', [
          'Port ID        :GigabitEthernet0/0/24',
          'System name         :CORE-SW',
          'System description  :Huawei Versatile Routing Platform Software',
          'VRP (R) software, Version 5.170 (S5735 V200R022C00SPC500)',
          'System capabilities supported   :bridge router',
          'System capabilities enabled     :bridge router',
        ]),
        detail('GigabitEthernet0/0/2', ['Port ID        :eth0', 'System name         :Reception', 'System capabilities supported   :bridge telephone']),
        detail('GigabitEthernet0/0/3', ['Port ID        :GE0/0/0', 'System name         :Hall-2', 'System description  :Huawei AP4050DN V200R010C00']),
        detail('GigabitEthernet0/0/4', ['Port ID        :eth0', 'System name         :x-19', 'System description  :Avaya IP Phone 9611G']),
      ].join('\n'),
      [
        { localInterface: 'GigabitEthernet0/0/1', peerDeviceName: 'CORE-SW', peerInterface: 'GigabitEthernet0/0/24', capabilities: ['bridge', 'router'] },
        { localInterface: 'GigabitEthernet0/0/2', peerDeviceName: 'Reception', peerInterface: 'eth0', capabilities: ['bridge', 'telephone'] },
        { localInterface: 'GigabitEthernet0/0/3', peerDeviceName: 'Hall-2', peerInterface: 'GE0/0/0', capabilities: ['wlan'] },
        { localInterface: 'GigabitEthernet0/0/4', peerDeviceName: 'x-19', peerInterface: 'eth0', capabilities: ['telephone'] },
      ],
    ],
    [
      'the brief form: the name alone',
      [
        'Local Intf       Neighbor Dev             Neighbor Intf             Exptime(s)',
        '10GE1/0/1        phone-301                eth0                      120',
        '10GE1/0/2        AP-CORE-SW1              XGE0/0/1                  120',
        '10GE1/0/3        bldg7-x                  GE0/0/48                  120',
      ].join('\n'),
      [
        { localInterface: '10GE1/0/1', peerDeviceName: 'phone-301', peerInterface: 'eth0', capabilities: ['telephone'] },
        { localInterface: '10GE1/0/2', peerDeviceName: 'AP-CORE-SW1', peerInterface: 'XGE0/0/1', capabilities: ['switch'] },
        { localInterface: '10GE1/0/3', peerDeviceName: 'bldg7-x', peerInterface: 'GE0/0/48', capabilities: [] },
      ],
    ],
  ])('%s', (_name, output, expected) => {
    expect(readNeighborCapabilities(output, 'huawei')).toEqual(expected);
  });
});

// A name or a description makes an end device only where it says nothing else: network devices' names carry
// site, region and role parts that are also end-device words ("AP" a region, "SRV" a server room).
describe('a neighbour known by its name or description alone', () => {
  const brief = (name: string) =>
    ['Local Intf       Neighbor Dev             Neighbor Intf             Exptime(s)', `GE0/0/1          ${name.padEnd(25)}GE0/0/48                  120`].join(
      '\n',
    );
  const described = (description: string) =>
    [
      'GigabitEthernet0/0/1 has 1 neighbor(s):',
      '',
      'Neighbor index :1',
      'Port ID        :GE0/0/48',
      'System name         :x-19',
      `System description  :${description}`,
      '',
    ].join('\n');
  it.each<[string, string, boolean]>([
    ...(
      [
        ['phone-301', true],
        ['SEP001122334455', true],
        ['AP-301', true],
        ['AP4050DN-2', true],
        ['wap-12', true],
        ['SRV-TOR-01', false],
        ['DC1-SRV-01', false],
        ['SERVER-ROOM-01', false],
        ['ap-east-1-bdr1', false],
        ['AP-SOUTHEAST-R1', false],
        ['AP1-EDGE-01', false],
        ['ap-sg-fw1', false],
        ['WAP-TOR', false],
        ['ap.east.example.com', false],
        ['pc-fw-01', false],
        ['srv-fw-2', false],
        ['host-border', false],
        ['printer-ce1', false],
        ['CAM-NET-01', false],
        ['nvr-olt-1', false],
        ['ipc-gate-2', false],
        // A computer, camera or printer named by nothing else; Windows' own "DESKTOP-" names.
        ['srv-01', true],
        ['SERVER01', true],
        ['pc-0231', true],
        ['cam-12', true],
        ['ESXi-03', true],
        ['nvr1', true],
        ['printer-3', true],
        ['DESKTOP-8H3K2LQ', true],
        ['srv-web-01', false],
        ['pc-lab-gw', false],
        ['DESKTOP-SW1', false],
        ['LAPTOP-CORE', false],
      ] as const
    ).map(([name, end]): [string, string, boolean] => [name, brief(name), end]),
    ...(
      [
        ['Avaya IP Phone 9611G', true],
        ['Huawei AP4050DN V200R010C00', true],
        ['Huawei Versatile Routing Platform Software, VRP (R) software, Version 5.170 (AP4050DN V200R010C00)', true],
        ['Palo Alto Networks PA-3220 host firewall', false],
        ['Huawei S5735 access point of the building', false],
        ['Huawei AP-series routing gateway AR651W', false],
        ['Linux server 5.15', false],
        // A server's or PC's system, a hypervisor, a camera; not a network system built on one.
        ['Ubuntu 22.04.3 LTS Linux 5.15.0-91-generic #101-Ubuntu SMP x86_64', true],
        ['Microsoft Windows Server 2019 Datacenter', true],
        ['VMware ESXi 7.0.3 build-21930508', true],
        ['HIKVISION DS-2CD2143G0-I', true],
        ['AXIS P3245-LVE Network Camera 10.12.130', true],
        ['SONiC Software Version: SONiC.202012 - HwSku: Force10-S6000 - Distribution: Debian 10.13 - Kernel: 4.19.0', false],
        ['Cumulus Linux version 4.4.0 running on Mellanox Technologies Ltd. MSN2100', false],
        ['VyOS 1.4 router on Debian', false],
        ['Ubuntu 22.04 with FRR', false],
      ] as const
    ).map(([description, end]): [string, string, boolean] => [description, described(description), end]),
  ])('%s', (_name, output, endDevice) => {
    const [entry] = readNeighborCapabilities(output, 'huawei');
    expect(isEndpointNeighbor(entry.capabilities)).toBe(endDevice);
  });
});

describe('what a neighbour says it is', () => {
  const huaweiDetail = (port: string, name: string, enabled: string) =>
    [
      `${port} has 1 neighbor(s):`,
      '',
      'Neighbor index :1',
      'Chassis type   :macAddress',
      'Chassis ID     :0011-2233-4455',
      'Port ID type   :interfaceName',
      'Port ID        :GigabitEthernet0/0/24',
      `System name         :${name}`,
      'System capabilities supported   :bridge router telephone',
      `System capabilities enabled     :${enabled}`,
      '',
    ].join('\n');
  // [output, each local port with whether its neighbour is an end device]
  it.each<[string, string, Array<[string, boolean]>]>([
    [
      'an LLDP table: a switch, a phone, an access point',
      'Device ID           Local Intf     Hold-time  Capability      Port ID\n' +
        'KLV-CORE1           Gi1/0/1        120        B,R             Gi1/0/24\n' +
        'SEP001122334455     Gi1/0/2        180        B,T             001122334455:P1\n' +
        'AP-FLOOR2           Gi1/0/3        120        B,W             Gi0\n' +
        'ubuntu-01           Gi1/0/4        120        S               eth0',
      [
        ['Gi1/0/1', false],
        ['Gi1/0/2', true],
        ['Gi1/0/3', true],
        ['Gi1/0/4', true],
      ],
    ],
    [
      "a CDP table, whose letters are CDP's own (T a bridge, S a switch)",
      'Device ID        Local Intrfce     Holdtme    Capability  Platform  Port ID\n' +
        'KLV-CORE1        Gig 1/0/1         150             R S I  WS-C3850- Gig 1/0/24\n' +
        'DIST-2           Gig 1/0/3         150               T S  WS-C2960  Gig 0/1\n' +
        'SEP001122334455  Gig 1/0/2         164              H P M  IP Phone  Port 1',
      [
        ['Gig1/0/1', false],
        ['Gig1/0/3', false],
        ['Gig1/0/2', true],
      ],
    ],
    [
      'detailed records with the enabled capabilities',
      huaweiDetail('GigabitEthernet0/0/1', 'KLV-CORE1', 'bridge router') + huaweiDetail('GigabitEthernet0/0/2', 'phone-301', 'bridge telephone'),
      [
        ['GigabitEthernet0/0/1', false],
        ['GigabitEthernet0/0/2', true],
      ],
    ],
    // A router or switch with an access point or a phone built in stays a network device; bridging alone does not
    // make one; an access point a CDP "Trans-Bridge".
    [
      'an LLDP table: a router with an access point, a server bridging its guests',
      'Device ID           Local Intf     Hold-time  Capability      Port ID\n' +
        'KLV-BRANCH-RTR      Gi1/0/5        120        B,R,W           Gi0/0/0\n' +
        'AP-FLOOR3           Gi1/0/6        120        W               Gi0\n' +
        'hv-host-07          Gi1/0/7        120        B,S             eth0',
      [
        ['Gi1/0/5', false],
        ['Gi1/0/6', true],
        ['Gi1/0/7', true],
      ],
    ],
    [
      'a CDP table: an access point (T B I), a router-switch',
      'Device ID        Local Intrfce     Holdtme    Capability  Platform  Port ID\n' +
        'AP-LOBBY         Gig 1/0/5         150             T B I  AIR-AP114 Gig 0\n' +
        'KLV-CORE1        Gig 1/0/1         150           R T S I  WS-C3850- Gig 1/0/24',
      [
        ['Gig1/0/5', true],
        ['Gig1/0/1', false],
      ],
    ],
    [
      'CDP records: an access point spelt out, a switch',
      [
        '-------------------------',
        'Device ID: AP-LOBBY',
        'Platform: cisco AIR-AP1142N-A-K9,  Capabilities: Trans-Bridge Source-Route-Bridge IGMP',
        'Interface: GigabitEthernet1/0/5,  Port ID (outgoing port): GigabitEthernet0',
        '-------------------------',
        'Device ID: DIST1',
        'Platform: cisco WS-C3850-24T,  Capabilities: Router Switch IGMP',
        'Interface: GigabitEthernet1/0/48,  Port ID (outgoing port): GigabitEthernet1/0/1',
      ].join('\n'),
      [
        ['GigabitEthernet1/0/5', true],
        ['GigabitEthernet1/0/48', false],
      ],
    ],
    [
      'detailed records: Huawei spellings of an access point and a station, an access point in a router',
      huaweiDetail('GigabitEthernet0/0/3', 'AP-301', 'bridge wlanAccess') +
        huaweiDetail('GigabitEthernet0/0/4', 'srv-12', 'stationOnly') +
        huaweiDetail('GigabitEthernet0/0/5', 'AR-BRANCH', 'bridge wlanAccess router'),
      [
        ['GigabitEthernet0/0/3', true],
        ['GigabitEthernet0/0/4', true],
        ['GigabitEthernet0/0/5', false],
      ],
    ],
    // What is enabled says what a neighbour is, whichever line comes first; what it supports only without it.
    [
      'LLDP records with the supported and the enabled capabilities',
      [
        ['Gi1/0/8', 'KLV-EDGE-RTR', ['System Capabilities: B,R,T']],
        ['Gi1/0/9', 'SEP0011223344AA', ['System Capabilities: B,R,T', 'Enabled Capabilities: B,T']],
        ['Gi1/0/10', 'SEP0011223344BB', ['Enabled Capabilities: T', 'System Capabilities: B,R,T']],
        ['Gi1/0/11', 'KLV-ACC-4', ['System Capabilities: B,T', 'Enabled Capabilities: B,R']],
      ]
        .map(([port, name, said]) =>
          [`Local Intf: ${port}`, 'Chassis id: 0011.2233.4466', 'Port id: Gi0/1', `System Name: ${name}`, '', ...said, ''].join('\n'),
        )
        .join('------------------------------------------------\n'),
      [
        ['Gi1/0/8', false],
        ['Gi1/0/9', true],
        ['Gi1/0/10', true],
        ['Gi1/0/11', false],
      ],
    ],
    // A brief table prints no capabilities: a neighbour's name says what it is, and one whose name says nothing counts
    // as forwarding.
    [
      'a table without capabilities',
      [
        'Local Intf       Neighbor Dev             Neighbor Intf             Exptime(s)',
        'GE0/0/1          phone-301                eth0                      120',
        'GE0/0/2          AP-301                   GE0/0/0                   120',
        'GE0/0/3          SEP001122334455          Port 1                    120',
        'GE0/0/4          ipc-gate-2               eth0                      120',
        'GE0/0/5          KLV-CORE1                XGE0/0/4                  120',
        'GE0/0/6          AP-CORE-SW1              XGE0/0/1                  120',
        'GE0/0/7          bldg7-x                  GE0/0/48                  120',
      ].join('\n'),
      [
        ['GE0/0/1', true],
        ['GE0/0/2', true],
        ['GE0/0/3', true],
        ['GE0/0/4', false],
        ['GE0/0/5', false],
        ['GE0/0/6', false],
        ['GE0/0/7', false],
      ],
    ],
  ])('%s', (_name, output, expected) => {
    const read = readNeighborCapabilities(output);
    expect(read.map((entry) => [entry.localInterface, isEndpointNeighbor(entry.capabilities)])).toEqual(expected);
    // The neighbours themselves read as the plain reader reads them.
    expect(read.map(({ capabilities: _capabilities, ...entry }) => entry)).toEqual(parseNeighborOutput(output));
  });
});

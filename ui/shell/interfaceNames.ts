// One port, many spellings: devices print the same port as "GigabitEthernet1/0/24", "Gi1/0/24", "Gig 1/0/24" or
// "GE1/0/24", "Ten-GigabitEthernet1/0/1" or "XGE1/0/1", "Ethernet1/3", "Eth1/3" or "Et3". Every module that reads,
// keys or compares interface names does it here, so that a name read from one table meets the same port in another.
import { betweenBefore, dayPair, findDates, isPlausiblyRecent, pairJointWords, rangeJointWords, sinceAfter } from './textDates';

export type InterfaceRole = 'port' | 'aggregate' | 'logical' | 'management';
export type InterfaceVendor = 'cisco' | 'huawei' | 'h3c' | 'juniper' | 'arista' | 'ruijie' | 'nokia';

interface Spelling {
  /** What the interface is, whatever the vendor calls it: Ethernet ports by their class, so XGE = Ten-GigabitEthernet. */
  kind: string;
  role: InterfaceRole;
  /** The vendor's full and short words. */
  full: string;
  short: string;
  vendors: InterfaceVendor[];
  /**
   * Every word devices print for it, in lower case, without its number: the full and short words of the CLI
   * tables, CDP's first three letters ("Hun 1/0/49"), LLDP's, SNMP's ifDescr and ifName, the configuration's.
   */
  words: string[];
  /**
   * Printed without a number too: Junos names the device "irb" or "vme" and its units "irb.10", "vme.0".
   * 'own-vendor': only on a device of its own vendor, where the bare word is a word of other tables too.
   */
  unnumbered?: boolean | 'own-vendor';
  /** Read only from its own vendors' devices (or a device of unknown vendor): elsewhere "PS1" is a power supply. */
  ownVendorsOnly?: boolean;
}

const cisco: InterfaceVendor[] = ['cisco', 'arista'];
const huawei: InterfaceVendor[] = ['huawei'];
const h3c: InterfaceVendor[] = ['h3c'];
const juniper: InterfaceVendor[] = ['juniper'];
const ruijie: InterfaceVendor[] = ['ruijie'];
const nokia: InterfaceVendor[] = ['nokia'];

// From each vendor's own list of interface types: Cisco IOS/IOS-XE, NX-OS and IOS-XR, Huawei VRP, H3C Comware,
// Junos, Arista EOS, Ruijie RGOS and Nokia SR Linux and SR OS. Where vendors share a word (GigabitEthernet, HundredGigE, XGE), the first row
// that lists it is the default; a vendor given to the reader picks its own row.
const spellings: Spelling[] = [
  { kind: 'ethernet', role: 'port', full: 'Ethernet', short: 'Eth', vendors: ['cisco', 'huawei', 'h3c'], words: ['ethernet', 'eth'] },
  { kind: 'ethernet', role: 'port', full: 'Ethernet', short: 'Et', vendors: ['arista'], words: ['ethernet', 'et', 'eth'] },
  { kind: 'fast-ethernet', role: 'port', full: 'FastEthernet', short: 'Fa', vendors: [...cisco, 'ruijie'], words: ['fastethernet', 'fa', 'fas', 'fe'] },
  { kind: 'fast-ethernet', role: 'port', full: 'fe-', short: 'fe-', vendors: juniper, words: ['fe-'] },
  { kind: 'gigabit', role: 'port', full: 'GigabitEthernet', short: 'GE', vendors: ['huawei', 'h3c'], words: ['gigabitethernet', 'ge'] },
  { kind: 'gigabit', role: 'port', full: 'GigabitEthernet', short: 'Gi', vendors: [...cisco, 'ruijie'], words: ['gigabitethernet', 'gi', 'gig', 'gige'] },
  { kind: 'gigabit', role: 'port', full: 'ge-', short: 'ge-', vendors: juniper, words: ['ge-'] },
  { kind: 'app-gigabit', role: 'port', full: 'AppGigabitEthernet', short: 'Ap', vendors: cisco, words: ['appgigabitethernet', 'ap', 'app'] },
  { kind: '2.5g', role: 'port', full: 'TwoGigabitEthernet', short: 'Tw', vendors: cisco, words: ['twogigabitethernet', 'twogige', 'twogig', 'tw', 'two'] },
  { kind: '5g', role: 'port', full: 'FiveGigabitEthernet', short: 'Fi', vendors: cisco, words: ['fivegigabitethernet', 'fivegige', 'fivegig', 'fi', 'fiv'] },
  { kind: 'multi-gigabit', role: 'port', full: 'MultiGE', short: 'MultiGE', vendors: huawei, words: ['multige'] },
  { kind: 'multi-gigabit', role: 'port', full: 'mge-', short: 'mge-', vendors: juniper, words: ['mge-'] },
  {
    kind: '10g',
    role: 'port',
    full: 'TenGigabitEthernet',
    short: 'Te',
    vendors: [...cisco, 'ruijie'],
    words: ['tengigabitethernet', 'tengige', 'tengig', 'ten', 'te'],
  },
  { kind: '10g', role: 'port', full: 'XGigabitEthernet', short: 'XGE', vendors: huawei, words: ['xgigabitethernet', 'xge'] },
  { kind: '10g', role: 'port', full: 'Ten-GigabitEthernet', short: 'XGE', vendors: h3c, words: ['ten-gigabitethernet', 'xge'] },
  { kind: '10g', role: 'port', full: '10GE', short: '10GE', vendors: huawei, words: ['10ge'] },
  { kind: '10g', role: 'port', full: 'xe-', short: 'xe-', vendors: juniper, words: ['xe-'] },
  { kind: '25g', role: 'port', full: 'TwentyFiveGigE', short: 'Twe', vendors: cisco, words: ['twentyfivegige', 'twentyfivegigabitethernet', 'twe', 'tf'] },
  { kind: '25g', role: 'port', full: 'Twenty-FiveGigE', short: 'WGE', vendors: h3c, words: ['twenty-fivegige', 'twentyfivegige', 'wge'] },
  { kind: '25g', role: 'port', full: '25GE', short: '25GE', vendors: huawei, words: ['25ge'] },
  { kind: '25g', role: 'port', full: 'TFGigabitEthernet', short: 'TF', vendors: ruijie, words: ['tfgigabitethernet', 'tf'] },
  {
    kind: '40g',
    role: 'port',
    full: 'FortyGigabitEthernet',
    short: 'Fo',
    vendors: [...cisco, 'ruijie'],
    words: ['fortygigabitethernet', 'fortygige', 'fortygig', 'fo', 'for'],
  },
  { kind: '40g', role: 'port', full: 'FortyGigE', short: 'FGE', vendors: h3c, words: ['fortygige', 'fge'] },
  { kind: '40g', role: 'port', full: '40GE', short: '40GE', vendors: huawei, words: ['40ge'] },
  // QFX and EX4600 name their 40G ports xle- where they do not name them et-.
  { kind: '40g', role: 'port', full: 'xle-', short: 'xle-', vendors: juniper, words: ['xle-'] },
  { kind: '50g', role: 'port', full: 'FiftyGigE', short: 'FiftyGigE', vendors: cisco, words: ['fiftygige', 'fiftygigabitethernet', 'fif'] },
  { kind: '50g', role: 'port', full: '50GE', short: '50GE', vendors: huawei, words: ['50ge'] },
  // CE ports that run at 50 or 100G.
  { kind: '50|100g', role: 'port', full: '50|100GE', short: '50|100GE', vendors: huawei, words: ['50|100ge'] },
  { kind: '100g', role: 'port', full: 'HundredGigE', short: 'Hu', vendors: cisco, words: ['hundredgige', 'hundredgigabitethernet', 'hundredgig', 'hu', 'hun'] },
  { kind: '100g', role: 'port', full: 'HundredGigE', short: 'HGE', vendors: h3c, words: ['hundredgige', 'hge'] },
  { kind: '100g', role: 'port', full: '100GE', short: '100GE', vendors: huawei, words: ['100ge'] },
  { kind: '100g', role: 'port', full: 'HundredGigabitEthernet', short: 'Hu', vendors: ruijie, words: ['hundredgigabitethernet', 'hu'] },
  { kind: '200g', role: 'port', full: 'TwoHundredGigE', short: 'TH', vendors: cisco, words: ['twohundredgige', 'th'] },
  { kind: '200g', role: 'port', full: '200GE', short: '200GE', vendors: huawei, words: ['200ge'] },
  { kind: '400g', role: 'port', full: 'FourHundredGigE', short: 'FH', vendors: cisco, words: ['fourhundredgige', 'fh', 'fou'] },
  { kind: '400g', role: 'port', full: '400GE', short: '400GE', vendors: huawei, words: ['400ge'] },
  // Junos et- ports run at 40, 100 or 400G: a class of their own.
  { kind: 'juniper-et', role: 'port', full: 'et-', short: 'et-', vendors: juniper, words: ['et-'] },
  { kind: 'fibre-channel', role: 'port', full: 'fc', short: 'fc', vendors: ['cisco', 'h3c'], words: ['fc', 'fibrechannel'] },
  { kind: 'fibre-channel', role: 'port', full: 'fc-', short: 'fc-', vendors: juniper, words: ['fc-'] },
  // A QFabric node's ports toward its interconnects.
  { kind: 'fabric-trunk', role: 'port', full: 'fte-', short: 'fte-', vendors: juniper, words: ['fte-'] },
  // The ports that join the members of a Virtual Chassis (vcp-0/0 on an external routing engine, vcp-1/0/2 on a member).
  { kind: 'virtual-chassis-port', role: 'port', full: 'vcp-', short: 'vcp-', vendors: juniper, words: ['vcp-'] },
  // WAN lines: no switch links are drawn on them and no MAC is learned there.
  { kind: 'serial', role: 'logical', full: 'Serial', short: 'Se', vendors: cisco, words: ['serial', 'se', 'ser'] },
  { kind: 'serial', role: 'logical', full: 'Serial', short: 'Serial', vendors: ['huawei', 'h3c'], words: ['serial'] },
  { kind: 'cellular', role: 'logical', full: 'Cellular', short: 'Cellular', vendors: ['cisco', 'huawei', 'h3c'], words: ['cellular'] },
  { kind: 'aggregate', role: 'aggregate', full: 'Eth-Trunk', short: 'Eth-Trunk', vendors: huawei, words: ['eth-trunk'] },
  { kind: 'aggregate', role: 'aggregate', full: 'Port-channel', short: 'Po', vendors: ['cisco'], words: ['port-channel', 'po', 'por'] },
  { kind: 'aggregate', role: 'aggregate', full: 'Port-Channel', short: 'Po', vendors: ['arista'], words: ['port-channel', 'po'] },
  { kind: 'aggregate', role: 'aggregate', full: 'Bundle-Ether', short: 'BE', vendors: cisco, words: ['bundle-ether', 'be'] },
  { kind: 'aggregate', role: 'aggregate', full: 'ae', short: 'ae', vendors: juniper, words: ['ae'] },
  { kind: 'aggregate', role: 'aggregate', full: 'AggregatePort', short: 'Ag', vendors: ruijie, words: ['aggregateport', 'ag'] },
  { kind: 'aggregate', role: 'aggregate', full: 'Aggregate-Ethernet', short: 'Aggregate-Ethernet', vendors: [], words: ['aggregate-ethernet'] },
  // SRX clusters: a redundant Ethernet interface bundles a port of each node.
  { kind: 'redundant-ethernet', role: 'aggregate', full: 'reth', short: 'reth', vendors: juniper, words: ['reth'] },
  { kind: 'san-aggregate', role: 'aggregate', full: 'san-port-channel', short: 'san-po', vendors: cisco, words: ['san-port-channel', 'san-po'] },
  // H3C keeps layer-2 and layer-3 aggregates apart, with the same numbers.
  { kind: 'bridge-aggregate', role: 'aggregate', full: 'Bridge-Aggregation', short: 'BAGG', vendors: h3c, words: ['bridge-aggregation', 'bagg'] },
  { kind: 'route-aggregate', role: 'aggregate', full: 'Route-Aggregation', short: 'RAGG', vendors: h3c, words: ['route-aggregation', 'ragg'] },
  // Comware's edge virtual bridging: S-Channels of a port and their aggregates, and port extenders.
  { kind: 's-channel', role: 'logical', full: 'S-Channel', short: 'S-Ch', vendors: h3c, words: ['s-channel', 's-ch'] },
  { kind: 's-channel-aggregate', role: 'aggregate', full: 'Schannel-Aggregation', short: 'SCH-AGG', vendors: h3c, words: ['schannel-aggregation', 'sch-agg'] },
  { kind: 'port-extender', role: 'logical', full: 'Pex', short: 'PEX', vendors: h3c, words: ['pex'] },
  // Huawei's SONET ports and their aggregate, and the trunk of its routers' POS links.
  { kind: 'pos', role: 'logical', full: 'Pos', short: 'Pos', vendors: huawei, words: ['pos'] },
  { kind: 'pos', role: 'logical', full: 'POS', short: 'POS', vendors: cisco, words: ['pos'] },
  { kind: 'pos', role: 'logical', full: 'so-', short: 'so-', vendors: juniper, words: ['so-'] },
  { kind: 'pos-aggregate', role: 'aggregate', full: 'as', short: 'as', vendors: juniper, words: ['as'] },
  { kind: 'atm', role: 'logical', full: 'at-', short: 'at-', vendors: juniper, words: ['at-'] },
  { kind: 'ip-trunk', role: 'aggregate', full: 'Ip-Trunk', short: 'Ip-Trunk', vendors: huawei, words: ['ip-trunk'] },
  { kind: 'multilink', role: 'logical', full: 'Mp-group', short: 'Mp-group', vendors: huawei, words: ['mp-group'] },
  { kind: 'multilink', role: 'logical', full: 'Multilink', short: 'Mu', vendors: cisco, words: ['multilink', 'mu'] },
  { kind: 'flexe', role: 'port', full: 'FlexE', short: 'FlexE', vendors: huawei, words: ['flexe'] },
  { kind: 'global-ve', role: 'logical', full: 'Global-VE', short: 'Global-VE', vendors: huawei, words: ['global-ve'] },
  { kind: 'vlan', role: 'logical', full: 'Vlan', short: 'Vl', vendors: [...cisco, 'ruijie'], words: ['vlan', 'vl'] },
  { kind: 'vlan', role: 'logical', full: 'Vlanif', short: 'Vlanif', vendors: huawei, words: ['vlanif'] },
  // Comware's brief table prints a VLAN interface as "Vlan1".
  { kind: 'vlan', role: 'logical', full: 'Vlan-interface', short: 'Vlan-int', vendors: h3c, words: ['vlan-interface', 'vlan-int', 'vlan'] },
  { kind: 'irb', role: 'logical', full: 'irb', short: 'irb', vendors: juniper, words: ['irb'], unnumbered: true, ownVendorsOnly: true },
  { kind: 'bdi', role: 'logical', full: 'BDI', short: 'BDI', vendors: cisco, words: ['bdi'] },
  { kind: 'bvi', role: 'logical', full: 'BVI', short: 'BV', vendors: cisco, words: ['bvi', 'bv'] },
  { kind: 'vbdif', role: 'logical', full: 'Vbdif', short: 'Vbdif', vendors: huawei, words: ['vbdif'] },
  { kind: 'vsi', role: 'logical', full: 'Vsi-interface', short: 'Vsi', vendors: h3c, words: ['vsi-interface', 'vsi'] },
  { kind: 'loopback', role: 'logical', full: 'LoopBack', short: 'Loop', vendors: ['huawei', 'h3c'], words: ['loopback', 'loop'] },
  { kind: 'loopback', role: 'logical', full: 'Loopback', short: 'Lo', vendors: [...cisco, 'ruijie'], words: ['loopback', 'lo', 'loo'] },
  { kind: 'loopback', role: 'logical', full: 'lo', short: 'lo', vendors: juniper, words: ['lo'] },
  { kind: 'inloopback', role: 'logical', full: 'InLoopBack', short: 'InLoop', vendors: ['huawei', 'h3c'], words: ['inloopback', 'inloop'] },
  { kind: 'null', role: 'logical', full: 'NULL', short: 'NULL', vendors: ['huawei', 'h3c'], words: ['null'] },
  { kind: 'null', role: 'logical', full: 'Null', short: 'Nu', vendors: [...cisco, 'ruijie'], words: ['null', 'nu'] },
  { kind: 'tunnel', role: 'logical', full: 'Tunnel', short: 'Tun', vendors: ['huawei', 'h3c'], words: ['tunnel', 'tun'] },
  { kind: 'tunnel', role: 'logical', full: 'Tunnel', short: 'Tu', vendors: [...cisco, 'ruijie'], words: ['tunnel', 'tu'] },
  { kind: 'tunnel', role: 'logical', full: 'gr-', short: 'gr-', vendors: juniper, words: ['gr-'] },
  { kind: 'ip-tunnel', role: 'logical', full: 'ip-', short: 'ip-', vendors: juniper, words: ['ip-'] },
  { kind: 'logical-tunnel', role: 'logical', full: 'lt-', short: 'lt-', vendors: juniper, words: ['lt-'] },
  { kind: 'te-tunnel', role: 'logical', full: 'tunnel-te', short: 'tt', vendors: cisco, words: ['tunnel-te', 'tt'] },
  // IOS-XR's GRE and IP-in-IP tunnels.
  { kind: 'xr-ip-tunnel', role: 'logical', full: 'tunnel-ip', short: 'tunnel-ip', vendors: cisco, words: ['tunnel-ip'] },
  // IOS-XR's pseudowire headend: a PW-Ether interface for an Ethernet pseudowire, a PW-IW one for IP interworking,
  // each a virtual interface over the access-facing ports, never a port itself.
  { kind: 'pw-ether', role: 'logical', full: 'PW-Ether', short: 'PW-Ether', vendors: ['cisco'], words: ['pw-ether'] },
  { kind: 'pw-iw', role: 'logical', full: 'PW-IW', short: 'PW-IW', vendors: ['cisco'], words: ['pw-iw'] },
  { kind: 'secure-tunnel', role: 'logical', full: 'st', short: 'st', vendors: juniper, words: ['st'] },
  // EVPN-VXLAN MAC tables: a MAC learned behind a remote VTEP or an Ethernet segment, never on a local port.
  { kind: 'vtep', role: 'logical', full: 'vtep', short: 'vtep', vendors: juniper, words: ['vtep'] },
  { kind: 'esi', role: 'logical', full: 'esi', short: 'esi', vendors: juniper, words: ['esi'] },
  { kind: 'pppoe', role: 'logical', full: 'pp', short: 'pp', vendors: juniper, words: ['pp'] },
  // MX subscriber edge: a pseudowire subscriber device, anchored on a logical tunnel; unit 0 carries the pseudowire,
  // the other units the subscribers' services.
  { kind: 'pseudowire-subscriber', role: 'logical', full: 'ps', short: 'ps', vendors: juniper, words: ['ps'], ownVendorsOnly: true },
  // Multicast: VPN tunnels (MTI) and the PIM register tunnel.
  { kind: 'multicast-tunnel', role: 'logical', full: 'MTunnel', short: 'MTunnel', vendors: ['huawei', 'h3c'], words: ['mtunnel', 'mtun'] },
  { kind: 'multicast-tunnel', role: 'logical', full: 'mt-', short: 'mt-', vendors: juniper, words: ['mt-'] },
  { kind: 'register-tunnel', role: 'logical', full: 'Register-Tunnel', short: 'REG', vendors: h3c, words: ['register-tunnel', 'reg'] },
  { kind: 'wlan-radio', role: 'logical', full: 'Wlan-Radio', short: 'Wlan-Radio', vendors: huawei, words: ['wlan-radio'] },
  { kind: 'wlan-bss', role: 'logical', full: 'Wlan-Bss', short: 'Wlan-Bss', vendors: huawei, words: ['wlan-bss'] },
  { kind: 'virtual-ethernet', role: 'logical', full: 'Virtual-Ethernet', short: 'VE', vendors: huawei, words: ['virtual-ethernet', 've'] },
  { kind: 'virtual-template', role: 'logical', full: 'Virtual-Template', short: 'VT', vendors: ['huawei', 'h3c'], words: ['virtual-template', 'vt'] },
  { kind: 'virtual-template', role: 'logical', full: 'Virtual-Template', short: 'Vt', vendors: cisco, words: ['virtual-template', 'vt'] },
  { kind: 'virtual-access', role: 'logical', full: 'Virtual-Access', short: 'Vi', vendors: cisco, words: ['virtual-access', 'vi'] },
  { kind: 'dialer', role: 'logical', full: 'Dialer', short: 'Di', vendors: cisco, words: ['dialer', 'di'] },
  { kind: 'dialer', role: 'logical', full: 'Dialer', short: 'Dialer', vendors: ['huawei', 'h3c'], words: ['dialer'] },
  { kind: 'dialer', role: 'logical', full: 'dl', short: 'dl', vendors: juniper, words: ['dl'] },
  { kind: 'vxlan', role: 'logical', full: 'Vxlan', short: 'Vx', vendors: cisco, words: ['vxlan', 'vx'] },
  { kind: 'nve', role: 'logical', full: 'nve', short: 'nve', vendors: cisco, words: ['nve'] },
  { kind: 'nve', role: 'logical', full: 'Nve', short: 'Nve', vendors: huawei, words: ['nve'] },
  { kind: 'virtual-fc', role: 'logical', full: 'vfc', short: 'vfc', vendors: ['cisco', 'h3c'], words: ['vfc'] },
  // EOS WAN routers: the dynamic path selection interface its tunnels leave by.
  { kind: 'dps', role: 'logical', full: 'Dps', short: 'Dps', vendors: ['arista'], words: ['dps'] },
  // The 7130's layer-1 crosspoint: the ports of its switch chip, and the inputs and outputs of an FPGA multiplexer.
  { kind: 'switch-chip', role: 'port', full: 'Switch', short: 'Switch', vendors: ['arista'], words: ['switch'] },
  { kind: 'mux-in', role: 'logical', full: 'MuxIn', short: 'MuI', vendors: ['arista'], words: ['muxin', 'mui'] },
  { kind: 'mux-out', role: 'logical', full: 'MuxOut', short: 'MuxOut', vendors: ['arista'], words: ['muxout'] },
  // EOS's internal ports: an UnconnectedEthernet (exposed by "service interface unconnected expose") joins a
  // Recirc-Channel by "channel-group recirculation N"; a modular chassis's fabric links are Fabric slot/port. No cable
  // reaches them and no host is behind them, so they are logical: never offered for a link nor taken as an access
  // port. Arista documents no short form of these three.
  {
    kind: 'unconnected-ethernet',
    role: 'logical',
    full: 'UnconnectedEthernet',
    short: 'UnconnectedEthernet',
    vendors: ['arista'],
    words: ['unconnectedethernet'],
  },
  { kind: 'recirc-channel', role: 'logical', full: 'Recirc-Channel', short: 'Recirc-Channel', vendors: ['arista'], words: ['recirc-channel'] },
  { kind: 'fabric', role: 'logical', full: 'Fabric', short: 'Fabric', vendors: ['arista'], words: ['fabric'] },
  { kind: 'management', role: 'management', full: 'MEth', short: 'MEth', vendors: huawei, words: ['meth'] },
  { kind: 'management', role: 'management', full: 'M-GigabitEthernet', short: 'MGE', vendors: h3c, words: ['m-gigabitethernet', 'm-ge', 'mge'] },
  { kind: 'management', role: 'management', full: 'Management', short: 'Ma', vendors: cisco, words: ['management', 'ma'] },
  { kind: 'management', role: 'management', full: 'mgmt', short: 'mgmt', vendors: cisco, words: ['mgmt'] },
  { kind: 'management', role: 'management', full: 'MgmtEth', short: 'Mg', vendors: cisco, words: ['mgmteth', 'mg'] },
  { kind: 'management', role: 'management', full: 'Mgmt', short: 'Mgmt', vendors: ruijie, words: ['mgmt'] },
  // Junos's management and internal Ethernet devices are each an interface of their own, named by platform (fxp0 on
  // M, MX, T and SRX with the internal fxp1, fxp2; em0 on QFX and routing matrices with the internal em1, em2; me0
  // on EX) and printed beside one another (vme beside me0 on an EX, beside em0 on a QFX): never key two alike.
  { kind: 'junos-fxp', role: 'management', full: 'fxp', short: 'fxp', vendors: juniper, words: ['fxp'] },
  { kind: 'junos-em', role: 'management', full: 'em', short: 'em', vendors: juniper, words: ['em'] },
  { kind: 'junos-me', role: 'management', full: 'me', short: 'me', vendors: juniper, words: ['me'] },
  // A Virtual Chassis's one management interface over every member's management port.
  { kind: 'junos-vme', role: 'management', full: 'vme', short: 'vme', vendors: juniper, words: ['vme'], unnumbered: true, ownVendorsOnly: true },
  // The auxiliary (modem) port of a router's console side.
  { kind: 'aux', role: 'management', full: 'Aux', short: 'Aux', vendors: ['cisco', 'huawei', 'h3c'], words: ['aux'] },
  // SR Linux: the ports of a line card by slot and port, a breakout's by slot, cage and channel ("ethernet-1/3/1");
  // loopbacks lo0-lo255, one system interface system0, LAGs lagN, IRB interfaces irbN and the management port mgmt0.
  // SR OS names its ports by place alone (see below), its LAGs "lag-" and an id or a name, and its system interface
  // "system" (its other router interfaces have names of the operator's own).
  { kind: 'ethernet', role: 'port', full: 'ethernet-', short: 'ethernet-', vendors: nokia, words: ['ethernet-'], ownVendorsOnly: true },
  { kind: 'loopback', role: 'logical', full: 'lo', short: 'lo', vendors: nokia, words: ['lo'] },
  // SR OS's system interface is the router interface named "system", its loopback address and router id.
  { kind: 'nokia-system', role: 'logical', full: 'system', short: 'system', vendors: nokia, words: ['system'], unnumbered: 'own-vendor', ownVendorsOnly: true },
  { kind: 'aggregate', role: 'aggregate', full: 'lag', short: 'lag', vendors: nokia, words: ['lag'], ownVendorsOnly: true },
  { kind: 'aggregate', role: 'aggregate', full: 'lag-', short: 'lag-', vendors: nokia, words: ['lag-'], ownVendorsOnly: true },
  { kind: 'irb', role: 'logical', full: 'irb', short: 'irb', vendors: nokia, words: ['irb'] },
  { kind: 'management', role: 'management', full: 'mgmt', short: 'mgmt', vendors: nokia, words: ['mgmt'] },
];

// An SR OS port is its place: card, an XIOM ("x2") where there is one, MDA, a connector ("c1") for a breakout cage,
// and port: "1/1/1", "1/1/c1/1", "1/x2/3/4", "1/x2/3/c4/5". A card, connector, port or breakout has at most two
// digits, an XIOM one and an MDA is 1 to 12, so a date ("07/18/2025", "12/31/25") or a speed list ("10/100/1000")
// is none. Other devices print such bare numbers as no name.
const nokiaPort = String.raw`\d{1,2}\/(?:x\d\/)?(?:0?[1-9]|1[0-2])\/(?:c\d{1,2}\/)?\d{1,2}`;
const nokiaPortPattern = new RegExp(`^${nokiaPort}$`, 'i');

const byWord = new Map<string, Spelling[]>();
for (const spelling of spellings) {
  for (const word of spelling.words) byWord.set(word, [...(byWord.get(word) ?? []), spelling]);
}

/** Every word of an interface's name that devices print (lower case, letters only: "eth-trunk" gives "eth" and "trunk"). */
export const interfaceWords: ReadonlySet<string> = new Set(
  spellings.flatMap((spelling) => [...spelling.words, spelling.full.toLowerCase()].flatMap((word) => word.split(/[^a-z]+/))).filter(Boolean),
);

export interface InterfaceName {
  /** The class of interface ("gigabit", "10g", "aggregate", ...); for a word no table row knows, the word itself. */
  kind: string;
  /** Undefined for a word the table does not know. */
  role?: InterfaceRole;
  /** The word as the device printed it. */
  word: string;
  /** "1/0/24", "0/0/0:1"; empty for a name with a sub-interface only ("irb.10") or none ("vme"). */
  numbering: string;
  subInterface?: string;
  /** The vendor's full and short forms of the whole name ("GigabitEthernet1/0/24", "GE1/0/24"). */
  full: string;
  short: string;
}

// The word (letters and dashes, or Huawei's speed words "10GE", "400GE", "50|100GE"), an optional blank, the numbers (IOS-XR
// names its route processor among them: "MgmtEth0/RP0/CPU0/0") and a sub-interface or Junos unit. The word is the shortest one the rest fits behind, so "ge-0/0/1" keeps its dash.
const namePattern = /^(\d+(?:\|\d+)?ge|[a-z][a-z-]*?)\s?(\d+(?:[/:](?:\d+|[a-z]+\d+))*)?(?:\.(\d+))?$/i;

/**
 * A name as tables print it, without "interface" before it or after it (Comware's default port description
 * "GigabitEthernet1/0/1 Interface", which LLDP sends), a flag in parentheses ("(D)", "(10G)") or a mark ("*").
 */
function cleaned(text: string): string {
  // Each trailing pattern starts only where its white space does, so a long run of blanks is walked once.
  const bare = text
    .trim()
    .replace(/^interface\s+/i, '')
    .replace(/(?<!\s)\s+interface$/i, '');
  return withoutTrailingNotes(bare)
    .replace(/(?<!\*)\*+$/, '')
    .trim();
}

/**
 * The text without the notes in parentheses at its end ("notconnect (TDR)", "Gi1/0/1 (D)(10G)"), read
 * back from the end so that a line of unclosed or many brackets costs one pass, not one per bracket.
 */
export function withoutTrailingNotes(text: string): string {
  let end = text.length;
  for (;;) {
    let close = end;
    while (close > 0 && /\s/.test(text[close - 1])) close -= 1;
    if (close === 0 || text[close - 1] !== ')') break;
    const open = text.lastIndexOf('(', close - 2);
    if (open < 0 || text.indexOf(')', open) !== close - 1) break;
    end = open;
  }
  return end === text.length ? text : text.slice(0, end).trimEnd();
}

const plainNumber = (part: string) => String(Number(part));

/** The parts of an interface name, or undefined when the text is no interface name at all. */
export function parseInterfaceName(text: string | null | undefined, vendor?: InterfaceVendor): InterfaceName | undefined {
  const name = cleaned(typeof text === 'string' ? text : '');
  if (vendor === 'nokia' && nokiaPortPattern.test(name)) {
    const numbering = name.toLowerCase().replace(/\d+/g, plainNumber);
    return { kind: 'nokia-port', role: 'port', word: '', numbering, full: numbering, short: numbering };
  }
  const match = namePattern.exec(name);
  if (!match) return undefined;
  const word = match[1];
  const rows = byWord.get(word.toLowerCase()) ?? [];
  const ownRow = rows.find((candidate) => vendor !== undefined && candidate.vendors.includes(vendor));
  const row = ownRow ?? (vendor !== undefined && rows[0]?.ownVendorsOnly ? undefined : rows[0]);
  if (!row && rows.length > 0) return undefined;
  // A bare word is a name only where the vendor prints it so; any other ("Total", "Port") is a table's heading.
  const bare = match[2] === undefined && match[3] === undefined;
  if (bare && !(row?.unnumbered === true || (row?.unnumbered === 'own-vendor' && vendor !== undefined && row.vendors.includes(vendor)))) {
    return undefined;
  }
  const numbering = (match[2] ?? '').replace(/\d+/g, plainNumber);
  const subInterface = match[3] === undefined ? undefined : plainNumber(match[3]);
  const tail = numbering + (subInterface === undefined ? '' : `.${subInterface}`);
  if (!row) return { kind: word.toLowerCase(), word, numbering, subInterface, full: word + tail, short: word + tail };
  return { kind: row.kind, role: row.role, word, numbering, subInterface, full: row.full + tail, short: row.short + tail };
}

// SR OS "show router arp": IP Address, MAC Address, Expiry ("03h59m44s"), Type, Interface. The interface is the
// router interface's own name ("to-core-02"), any text, so it is read by its column.
const srosArpRow = /^\S+\s+\S+\s+\d+h\d+m\d+s\s+\S+\s+(\S+)$/;

/** The interface of an SR OS ARP row, or undefined for a line of another table. */
export function srosArpInterface(line: string): string | undefined {
  return srosArpRow.exec(line.trim())?.[1];
}

/** True for a name whose word the table knows, followed by its number: never a word of a table heading. */
export function isInterfaceName(text: string | null | undefined, vendor?: InterfaceVendor): boolean {
  return parseInterfaceName(text, vendor)?.role !== undefined;
}

/**
 * The key two spellings of one port share: class, numbers and sub-interface ("gigabit:1/0/24"). A text that is no
 * interface name keys as itself, lower-cased and without blanks.
 */
export function interfaceKey(text: string | null | undefined, vendor?: InterfaceVendor): string {
  const parsed = parseInterfaceName(text, vendor);
  if (!parsed)
    return cleaned(typeof text === 'string' ? text : '')
      .toLowerCase()
      .replace(/\s+/g, '');
  return `${parsed.kind}:${parsed.numbering.toLowerCase()}${parsed.subInterface === undefined ? '' : `.${parsed.subInterface}`}`;
}

/** Whether two names of one device (of `vendor` where known) are one interface, whatever their spelling, blanks and case. */
export function sameInterface(a: string | null | undefined, b: string | null | undefined, vendor?: InterfaceVendor): boolean {
  const key = interfaceKey(a, vendor);
  return key !== '' && key === interfaceKey(b, vendor);
}

/** The vendor's full form, or the text as it stands when it is no interface name. */
export function fullInterfaceName(text: string, vendor?: InterfaceVendor): string {
  return parseInterfaceName(text, vendor)?.full ?? text.trim();
}

/** The vendor's short form, or the text as it stands when it is no interface name. */
export function shortInterfaceName(text: string, vendor?: InterfaceVendor): string {
  return parseInterfaceName(text, vendor)?.short ?? text.trim();
}

/**
 * The port a sub-interface or Junos unit is carried by ("ae7.0" → "ae7", "et-0/0/48.0" → "et-0/0/48",
 * "Gi0/1.100" → "Gi0/1"): where a MAC learned on the unit came in. Any other text is given back as it stands.
 */
export function interfacePort(text: string, vendor?: InterfaceVendor): string {
  const parsed = parseInterfaceName(text, vendor);
  if (parsed?.subInterface === undefined || parsed.numbering === '') return text.trim();
  return parsed.word + parsed.numbering;
}

export function interfaceRole(text: string | null | undefined, vendor?: InterfaceVendor): InterfaceRole | undefined {
  return parseInterfaceName(text, vendor)?.role;
}

// A word and its numbers inside free text ("KLV-SW12 的 GE0/0/2 接口不通", "check Gig 1/0/24"), not part of a longer word.
const nameInText = /(?<![A-Za-z0-9_|-])(?:\d+(?:\|\d+)?GE|[A-Za-z][A-Za-z-]*) ?\d+(?:[/:]\d+)*(?:\.\d+)?(?![\w/])/gi;
// CDP's three-letter words and others that are words of prose too ("for 2 days", "two 10G links", "a lag 2 s long"): only a table's cell reads
// them as a port, never free text with a blank.
const proseWords = new Set(['for', 'two', 'ten', 'app', 'lag', 'ap']);
// Words that free text uses for something else at least as often as for a port, "VLAN 20" for a VLAN, "Switch1" or
// "System2" for a host, "PS1" for a power supply and "AS65001" for a BGP AS: only a table's cell reads them as a port.
const otherThanPort = /^(?:vl(?:an)?|switch|ps|system|as)$/i;

// An SR OS port named by its place alone ("1/1/1", "1/1/c1/1", "1/x2/3/4"), not part of an address, a prefix or a
// longer path ("2025/07/18", "10.0.0.1/24"), nor a date by its time ("12/3/25 08:41"). A port and VLAN tags
// ("1/1/3:100", "2/1/4:*", "1/1/c1/1:10.20") is a SAP, which names the port; other text after a colon or a dot
// ("1/1/3:5000", "1/2/3:10:30") makes no port.
const nokiaPortInText = new RegExp(String.raw`(?<![\w/.:-])(${nokiaPort})(?::(\*|\d+)(?:\.(\*|\d+))?)?(?![\w/]|[.:]\w|\s+\d{1,2}:\d\d)`, 'gi');
const isSapTag = (tag: string | undefined) => tag === undefined || tag === '*' || Number(tag) <= 4094;
// A bare "card/mda/port" has the shape of a date with no time after it ("7/1/25") and of a ratio or version ("1/2/3"):
// it is a port unless a word of a date, a ratio or a version stands by it. A date's words count only where the place
// can be a date: a year has two digits, so "1/1/1" is no date. "On" and "at" mark a date only after an event of the
// device ("rebooted on 7/1/25"), as "arp on 1/1/1" and "look at 1/1/1" name a port. A connector or XIOM place
// ("1/1/c1/1", "1/x2/3/4") and a SAP ("1/1/3:100") are ports as written.
const dateShape = String.raw`(?:0?[1-9]|[12]\d|3[01])\/\d{1,2}\/\d\d`;
const dateBefore = new RegExp(
  [
    String.raw`\b(?:since|until|till|dated|from)[\s:]*$`,
    String.raw`\b(?:reboot|reload|restart|upgrad|crash|fail|(?<!\bwhat\s+)happen|occur)\w*\s+(?:on|at)\s*$`,
    String.raw`(?:截至|日期|[自从]|(?:重启|升级|发生|故障|宕机)于)[\s:：]*$`,
  ].join('|'),
  'i',
);
const versionBefore = /(?:\b(?:ratio|version|release|v|ver|upgrad(?:e|ed|ing)\s+to)|版本|升级到|比例)[\s:：]*$/i;
const dateAfter = /^\s*(?:年|月|日|号|(?:am|pm|utc)\b)/i;
const ratioAfter = /^\s*(?:比例|ratio\b)/i;
// A month or day and a two-digit year: "7/1/25", "12/31/25" (an MDA is at most 12, so the second part is too).
const wholeDate = new RegExp(`^${dateShape}$`);
// "<place> to <place>", either end: a range of ports or of dates. "And" joins a pair only after "between" ("在 … 和").
const placeInRange = String.raw`\d{1,2}\/\d{1,2}\/\d{1,2}`;
const rangeWord = String.raw`\s*(?:${rangeJointWords}|(${pairJointWords}))\s*`;
const rangeEnd = new RegExp(String.raw`^${rangeWord}(${placeInRange})(?![\w/])`, 'i');
const rangeStart = new RegExp(String.raw`(?<![\w/.:-])(${placeInRange})${rangeWord}$`, 'i');
// Words of what flows between two ports: "traffic from A to B" names two ends, never the ports between them.
// English words whole ("blinks", "dropping", "export", "support" hold none of them).
const flowWords = /\b(?:traffic|flows?|packets?|paths?|routes?|ping(?:s|ing)?|trace(?:route)?|links?|bandwidth)\b|流量|路径|报文|链路/i;
// Words that make a range one of ports where its ends could be dates: the traffic between them, or ports named.
const portRangeWords = new RegExp(String.raw`${flowWords.source}|\b(?:ports?|interfaces?)\b|端口|接口`, 'i');
// The same words right after a range ("从 7/1/25 到 7/1/26 的流量", "7/1/25-7/1/26 traffic").
const portWordsAfter = new RegExp(String.raw`^\s*的?\s*(?:${portRangeWords.source})`, 'i');
// Words of a time, a log or a date: before a pair or right after it ("7/1/25 到 7/1/26 的日志"), they make it dates.
const timeWords =
  /\b(?:logs?|logging|syslog|alarms?|events?|history|dates?|days?|since|until|till|times?|period|during|when)\b|日志|告警|事件|日期|时间|期间|以来|直到|截至/i;
const timeWordsAfter = new RegExp(String.raw`^\s*的?\s*(?:${timeWords.source})`, 'i');

/**
 * Whether "<first> to <last>" is a range of ports. Ends that cannot both be recent days in order are ports
 * ("1/1/10 to 1/1/12": 2010 is no time a question means), and an end that can be no port ("12/30/25") makes dates.
 * Of the rest, in this order: a word of a time, a log or a date makes dates; days apart in one recent year
 * ("7/1/25 to 7/3/25") are dates; a word of traffic or ports makes ports; two recent days (none after the turn, none
 * more than two years before it) are dates; any other pair is ports. "From", "between", 从 and 在 say neither.
 */
function isPortRange(first: string, last: string, before: string, after: string, now: Date): boolean {
  const [from, to] = [findDates(first, now)[0], findDates(last, now)[0]];
  const days = from?.slashed && to?.slashed ? dayPair(from, to, now) : undefined;
  if (!days) return true;
  if (!nokiaPortPattern.test(first) || !nokiaPortPattern.test(last)) return false;
  if (timeWords.test(before) || timeWordsAfter.test(after) || sinceAfter.test(after)) return false;
  const recent = days.every((day) => isPlausiblyRecent(day, now));
  if (recent && first.split('/')[2] === last.split('/')[2]) return false;
  if (portRangeWords.test(before) || portWordsAfter.test(after)) return true;
  return !recent;
}

// The few words next to the place are all the veto reads, so a long text costs no more per place.
const dateOrVersion = (text: string, place: string, at: number, length: number, now: Date) => {
  const [before, after] = [text.slice(Math.max(0, at - 48), at), text.slice(at + length, at + length + 24)];
  if (versionBefore.test(before) || ratioAfter.test(after)) return true;
  const end = rangeEnd.exec(after);
  if (end && (end[1] === undefined || betweenBefore.test(before))) return !isPortRange(place, end[2], before, after.slice(end[0].length), now);
  const start = rangeStart.exec(before);
  const startBefore = start ? before.slice(0, start.index) : '';
  if (start && (start[2] === undefined || betweenBefore.test(startBefore))) return !isPortRange(start[1], place, startBefore, after, now);
  return wholeDate.test(place) && (dateBefore.test(before) || dateAfter.test(after.slice(0, 8)) || sinceAfter.test(after));
};

// A range of ports: "<name> <joint> <name>", the second also as its numbers alone ("GE1/0/1 to 1/0/4") or, after a
// dash or tilde, its last number ("Gi1/0/1-4", "Ethernet1/1 - 4", "1/1/10~12").
const rangeEndName = String.raw`(?:\d+(?:\|\d+)?GE|[A-Za-z][A-Za-z-]*) ?\d+(?:[/:]\d+)*|${nokiaPort}`;
const portRangeInText = new RegExp(
  String.raw`(?<![\w/.:|-])(${rangeEndName})(\s*(?:${rangeJointWords})\s*)(${rangeEndName}|\d+(?:[/:]\d+)*)(?![\w/]|[.:]\w)`,
  'gi',
);
// A range expands to its ports only on one card and up to this many, and a text's ranges together too (a pasted
// configuration of `interface range` lines): past that, each range is named by its two ends.
const MOST_PORTS_IN_RANGE = 64;

/**
 * The ports a range names: each port from the first to the last where both are ports on one card or slot (the same
 * numbers but the last), no traffic flows between them ("traffic from Gi0/1 to Gi0/4" names two ends) and no more
 * than `room` ports; otherwise its two ends. Undefined where either end is no interface.
 */
function portsOfRange(first: string, joint: string, second: string, around: string, room: number, vendor?: InterfaceVendor): string[] | undefined {
  const start = parseInterfaceName(first, vendor);
  if (start?.role === undefined || otherThanPort.test(start.word)) return undefined;
  if ((start.role === 'logical' || proseWords.has(start.word.toLowerCase())) && first.includes(' ')) return undefined;
  let lastName = second;
  if (parseInterfaceName(second, vendor)?.role === undefined) {
    if (!/^\d+(?:[/:]\d+)*$/.test(second)) return undefined;
    const startParts = start.numbering.split(/([/:])/);
    const parts = second.split(/([/:])/);
    if (parts.length === 1 && /^\s*[-–—~～]\s*$/.test(joint)) lastName = start.word + [...startParts.slice(0, -1), second].join('');
    else if (parts.length === startParts.length) lastName = start.word + second;
    else return undefined;
  }
  const end = parseInterfaceName(lastName, vendor);
  if (end?.kind !== start.kind) return undefined;
  const [a, b] = [start.numbering.split('/'), end.numbering.split('/')];
  const [from, to] = [Number(a.at(-1)), Number(b.at(-1))];
  const oneCard = a.length === b.length && a.slice(0, -1).join('/') === b.slice(0, -1).join('/') && /^\d+$/.test(a.at(-1)!) && /^\d+$/.test(b.at(-1)!);
  const expands = start.role === 'port' && start.subInterface === undefined && end.subInterface === undefined && oneCard && from < to && to - from < room;
  if (!expands || flowWords.test(around)) return [first, lastName];
  const prefix =
    start.word +
    a
      .slice(0, -1)
      .map((part) => `${part}/`)
      .join('');
  return Array.from({ length: to - from + 1 }, (_, index) => `${prefix}${from + index}`).map((name, index) => (index === 0 ? first : name));
}

/**
 * The interface names a text mentions, as written, in order and once each. In free text "VLAN 20" and "VLAN20"
 * name a VLAN; only Vlanif and Vlan-interface name its interface. "Switch1" names a host, "PS1" a power supply.
 * `vendor`: the device's the text is about, whose own names are found too (a bare "1/1/1" on SR OS); `now`: when the
 * text was written, which tells a recent date ("7/1/25") from a port of that shape.
 */
export function findInterfaceNames(text: string, vendor?: InterfaceVendor, now = new Date()): string[] {
  return readInterfaceNames(text, vendor, now).names;
}

/** The names `findInterfaceNames` reads, and where each stands in the text every time it is written there. */
export function readInterfaceNames(text: string, vendor?: InterfaceVendor, now = new Date()): { names: string[]; places: number[] } {
  // By key, so each name costs one parse however many came before.
  const found = new Map<string, { name: string; at: number }>();
  const places: number[] = [];
  const take = (candidate: string, at: number) => {
    if (Number.isInteger(at)) places.push(at);
    const key = interfaceKey(candidate, vendor);
    if (!found.has(key)) found.set(key, { name: candidate, at });
  };
  let expanded = 0;
  const whole = String(text ?? '');
  for (const match of whole.matchAll(nameInText)) {
    const candidate = match[0];
    const parsed = parseInterfaceName(candidate, vendor);
    if (parsed?.role === undefined || otherThanPort.test(parsed.word)) continue;
    if ((parsed.role === 'logical' || proseWords.has(parsed.word.toLowerCase())) && candidate.includes(' ')) continue;
    take(candidate, match.index);
  }
  if (vendor === 'nokia') {
    for (const match of whole.matchAll(nokiaPortInText)) {
      if (!isSapTag(match[2]) || !isSapTag(match[3])) continue;
      const ownShape = match[2] !== undefined || /\/[cx]\d/i.test(match[1]);
      if (ownShape || !dateOrVersion(whole, match[1], match.index, match[0].length, now)) take(match[1], match.index);
    }
  }
  const ranges = new RegExp(portRangeInText.source, portRangeInText.flags);
  for (let match = ranges.exec(whole); match; match = ranges.exec(whole)) {
    const [, first, joint, second] = match;
    const at = match.index;
    if (vendor === 'nokia' && nokiaPortPattern.test(first) && dateOrVersion(whole, first, at, first.length, now)) continue;
    const around = whole.slice(Math.max(0, at - 48), at) + whole.slice(at + match[0].length, at + match[0].length + 24);
    const ports = portsOfRange(first, joint, second, around, MOST_PORTS_IN_RANGE - expanded, vendor);
    if (ports && ports.length > 2) expanded += ports.length;
    ports?.forEach((name, index) => take(name, at + index / (ports.length + 1)));
    // A word of prose before the numbers ("from 1/1/10 to 1/1/12") is no end: the range may start at the numbers.
    if (!ports && first.includes(' ')) ranges.lastIndex = at + first.indexOf(' ') + 1;
  }
  return { names: [...found.values()].sort((a, b) => a.at - b.at).map((entry) => entry.name), places };
}

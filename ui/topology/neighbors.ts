import { readBorderedTables } from '../shell/borderedTable';
import { interfaceKey, isInterfaceName, parseInterfaceName, type InterfaceVendor } from '../shell/interfaceNames';

// Reads LLDP and CDP neighbours as the common switch families print them. A table is read by its header: the
// header's words place each column, since real headers part some columns by one blank only ("Local Intrfce
// Holdtme"); a cell is cut at its column's edges, and a line that fills only later columns continues the cells of
// the row above. The detailed forms (one block of "name : value" lines per neighbour) are read as records. Text
// that is neither, such as "Info: Global LLDP is not enabled.", reads as no neighbours, with the message kept. A
// bordered table (SR Linux) is read by its cells.

export interface NeighborEntry {
  localInterface: string;
  peerDeviceName: string;
  peerInterface?: string;
  /** The aggregate the local port is a member of, where the table prints it (Junos "Parent Interface"). */
  parentInterface?: string;
}

const noisePrefixes = ['device id', 'neighbor id', 'local intf', 'local interface'];

function isNoise(line: string): boolean {
  const text = line.trim();
  if (!text) return true;
  if (/^[-=\s]+$/.test(text)) return true;
  if (/^<[^>]*>/.test(text) || /^\{[^}]*\}$/.test(text)) return true;
  const lower = text.toLowerCase();
  return /^total\b/.test(lower) || noisePrefixes.some((prefix) => lower.startsWith(prefix));
}

/** A capability legend line ("(R) Router, (B) Bridge", "R - Router, T - Trans Bridge"): never a neighbour. */
const isLegend = (line: string) => /capabilit(y|ies)\s+(codes|legend)|^\s*\(\w\)\s+\w|\b\w{1,2}\s+-\s+[A-Za-z][\w -]*[,;]/i.test(line);

/** Cells of a line: runs of two or more blanks, or tabs, separate them. */
function columns(line: string): string[] {
  return line
    .trim()
    .split(/[ ]*\t[ \t]*| {2,}/)
    .filter((cell) => cell !== '');
}

const noBlanks = (text: string) => text.replace(/\s+/g, '');

interface Word {
  text: string;
  start: number;
  end: number;
}

function words(line: string): Word[] {
  return [...line.matchAll(/\S+/g)].map((match) => ({ text: match[0], start: match.index, end: match.index + match[0].length }));
}

/** Tabs to blanks at stops of eight, so positions compare across lines. */
function expandTabs(line: string): string {
  let out = '';
  for (const char of line) out += char === '\t' ? ' '.repeat(8 - (out.length % 8)) : char;
  return out;
}

// Column names of more than one word, which a single blank may part from the next column's name.
const headerPhrases = [
  'neighbor device id',
  'neighbor port id',
  'neighbor interface',
  'neighbor intf',
  'neighbor dev',
  'neighbor id',
  'device id',
  'local intrfce',
  'local intf',
  'local interface',
  'local port',
  'lcl port',
  'port id',
  'port info',
  'system name',
  'chassis id',
  'parent interface',
  'hold time',
  'remote port',
  'remote interface',
  'remote chassis id',
  'remote sys name',
];

/** The header's columns with their start positions; multi-word names are kept whole. */
function headerColumns(line: string): Word[] {
  const all = words(line);
  const out: Word[] = [];
  for (let at = 0; at < all.length;) {
    let taken = 1;
    for (const size of [3, 2]) {
      const group = all.slice(at, at + size);
      if (group.length < size) continue;
      const singleBlanks = group.every((word, index) => index === 0 || word.start - group[index - 1].end === 1);
      if (singleBlanks && headerPhrases.includes(group.map((word) => word.text.toLowerCase()).join(' '))) {
        taken = size;
        break;
      }
    }
    const group = all.slice(at, at + taken);
    out.push({ text: group.map((word) => word.text).join(' '), start: group[0].start, end: group[taken - 1].end });
    at += taken;
  }
  return out;
}

const localPattern = (cell: string) => /(?:local|lcl).*(int|port)/.test(cell) || cell === 'port' || cell === 'interface';
const systemNamePattern = (cell: string) => /sys(?:tem)?.*name/.test(cell);
const portPattern = (cell: string) => /neighbor.*(int|port)/.test(cell) || /port.*(id|info)/.test(cell) || /remote.*(int|port)/.test(cell);
const namePattern = (cell: string) => !portPattern(cell) && (/neighbor.*(id|dev|name)/.test(cell) || systemNamePattern(cell) || cell.startsWith('device'));

interface Layout {
  /** Where each column starts. */
  starts: number[];
  local: number;
  name: number;
  port: number;
  parent: number;
  /** The capability column and whether its codes are CDP's (whose letters mean other things than LLDP's). */
  capability: number;
  platform: number;
  cdp: boolean;
}

function layoutOf(header: string, underline: string | undefined): Layout | null {
  const names = headerColumns(header);
  if (names.length < 3) return null;
  const lower = names.map((column) => column.text.toLowerCase());
  const local = lower.findIndex(localPattern);
  // A system name names the neighbour better than a device id that is its chassis MAC.
  const systemName = lower.findIndex(systemNamePattern);
  const name = systemName >= 0 ? systemName : lower.findIndex(namePattern);
  if (local < 0 || name < 0 || local === name) return null;
  const port = lower.findIndex((cell, index) => index !== local && portPattern(cell));
  const parent = lower.indexOf('parent interface');
  // A dashed rule under the header marks each column's exact width.
  const dashes = underline && /^[\s-]+$/.test(underline) ? words(underline) : [];
  const starts = dashes.length === names.length ? dashes.map((run) => run.start) : names.map((column) => column.start);
  const capability = lower.findIndex((cell) => cell.startsWith('capabilit'));
  const platform = lower.indexOf('platform');
  const cdp = platform >= 0 || lower.some((cell) => cell.includes('intrfce') || cell === 'holdtme');
  return { starts, local, name, port, parent, capability, platform, cdp };
}

/** The column a position falls in: the last one starting at or before it. */
function columnAt(starts: number[], position: number): number {
  let index = 0;
  starts.forEach((start, at) => {
    if (start <= position) index = at;
  });
  return index;
}

/**
 * The cells of a row, by the layout's column edges. A row with one cell per column (two blanks apart) reads in
 * order, whatever its alignment. Otherwise each word goes to the column it starts in; a word that runs past the
 * next column's start is cut at that edge when it fills its own column from the start, nothing else stands in the
 * next one and what lies past the edge is an interface name (a 20-character name glued to its port,
 * "long_name_swt.josh-vGi0/2"); else it goes whole to the column holding most of it (a long name on a line of its
 * own, a number printed a little left of its heading).
 */
function cellsByLayout(line: string, layout: Layout, vendor: InterfaceVendor | undefined): string[] {
  const { starts } = layout;
  const spaced = columns(line);
  if (spaced.length === starts.length) return spaced;
  const cells = starts.map(() => '');
  const put = (index: number, text: string) => {
    cells[index] = cells[index] ? `${cells[index]} ${text}` : text;
  };
  const all = words(line);
  all.forEach((word, at) => {
    let index = columnAt(starts, word.start);
    const edge = starts[index + 1];
    if (edge !== undefined && word.end > edge) {
      const after = starts[index + 2] ?? Infinity;
      const nextTaken = all.some((other, n) => n !== at && other.start >= edge && other.start < after);
      const tail = word.text.slice(edge - word.start);
      if (word.start <= starts[index] && !nextTaken && isInterfaceName(tail, vendor)) {
        put(index, word.text.slice(0, edge - word.start));
        put(index + 1, tail);
        return;
      }
      if (word.start > starts[index] && word.end - edge > edge - word.start) index += 1;
    }
    put(index, word.text);
  });
  return cells;
}

/** An interface written in one word or as a type word and a number ("Gig 1/0/1"): its words and its length. */
function interfaceAt(tokens: string[], at: number): [string, number] {
  const word = tokens[at] ?? '';
  if (/^[A-Za-z-]+$/.test(word) && /^\d/.test(tokens[at + 1] ?? '')) return [word + tokens[at + 1], 2];
  return [word, 1];
}

/**
 * A row whose blanks were squeezed to single ones keeps no column positions: in the name, local interface, ...,
 * port layout of CDP and LLDP the name is the first word (absent after a wrapped name), the local interface the
 * next, the port the last ("Port 1", "Gig 0/0", "eth0").
 */
function readSqueezedRow(line: string, layout: Layout, wrappedName: string): NeighborEntry | null {
  if (layout.name !== 0 || layout.local !== 1 || layout.port !== layout.starts.length - 1) return null;
  const tokens = line.trim().split(/\s+/);
  const name = wrappedName || tokens[0];
  const [localInterface, localLength] = interfaceAt(tokens, wrappedName ? 0 : 1);
  const last = tokens.length - 1;
  const portStart = /^\d/.test(tokens[last]) && /^[A-Za-z]+$/.test(tokens[last - 1] ?? '') ? last - 1 : last;
  if (portStart < (wrappedName ? 0 : 1) + localLength + 1) return null;
  return { localInterface, peerDeviceName: name, peerInterface: tokens.slice(portStart).join('') };
}

/** SR OS prints a port with its description, cut to the column ("1/2/1, 10-Gig *"): the port is before the comma. */
const portBeforeItsDescription = (cell: string) => cell.split(/,\s/)[0];

/** SR Linux's bordered neighbour table: the local interface under "Name", the neighbour's name and port under theirs. */
function readBorderedNeighbors(text: string, vendor: InterfaceVendor | undefined): NeighborEntry[] {
  const entries: NeighborEntry[] = [];
  for (const table of readBorderedTables(text)) {
    const local = table.headings.findIndex((heading) => heading === 'name' || localPattern(heading));
    const name = table.headings.findIndex(systemNamePattern);
    const port = table.headings.findIndex((heading) => /neighbor.*port/.test(heading));
    if (local < 0 || name < 0) continue;
    for (const row of table.rows) {
      if (parseInterfaceName(row[local], vendor) === undefined) continue;
      entries.push({ localInterface: row[local], peerDeviceName: row[name], ...(port >= 0 && row[port] ? { peerInterface: row[port] } : {}) });
    }
  }
  return entries;
}

interface TableReading {
  entries: NeighborEntry[];
  sawHeader: boolean;
}

/** What each neighbour says it is, where the output prints it; filled only when asked for. */
type Capabilities = Map<NeighborEntry, string[]>;

function readTables(lines: string[], vendor: InterfaceVendor | undefined, capabilities?: Capabilities): TableReading {
  const entries: NeighborEntry[] = [];
  let layout: Layout | null = null;
  let sawHeader = false;
  let wrappedName = '';
  // The entry of the line just above, which a continuation line extends.
  let above: NeighborEntry | undefined;
  for (let at = 0; at < lines.length; at += 1) {
    const line = expandTabs(lines[at]);
    const header = layoutOf(line, lines[at + 1]);
    if (header) {
      layout = header;
      sawHeader = true;
      wrappedName = '';
      above = undefined;
      continue;
    }
    if (!layout || isNoise(line) || isLegend(line)) {
      if (!line.trim() || /^<[^>]*>/.test(line.trim())) above = undefined;
      continue;
    }
    if (columns(line).length === 1 && words(line).length >= 4) {
      const entry = readSqueezedRow(line, layout, wrappedName);
      if (entry && /\d/.test(entry.localInterface)) {
        wrappedName = '';
        entries.push(entry);
        above = entry;
        continue;
      }
    }
    let cells = cellsByLayout(line, layout, vendor);
    // After a name on a line of its own, the rest of the row may sit anywhere (NX-OS indents it left of the
    // header): one cell per remaining column, two blanks apart, reads in order.
    const rest = columns(line);
    if (wrappedName && layout.name === 0 && rest.length === layout.starts.length - 1) cells = ['', ...rest];
    const filled = cells.flatMap((cell, index) => (cell ? [index] : []));
    const local = noBlanks(cells[layout.local]);
    // A long neighbour name takes a line of its own in the first column; the rest of its row follows.
    if (filled.length === 1 && filled[0] === layout.name && layout.name === 0) {
      wrappedName = cells[layout.name];
      above = undefined;
      continue;
    }
    // A line that leaves the local interface empty continues the cells of the row above.
    if (!local && above && !wrappedName) {
      if (cells[layout.name]) above.peerDeviceName += cells[layout.name].replace(/\s+/g, '');
      if (layout.port >= 0 && cells[layout.port]) above.peerInterface = (above.peerInterface ?? '') + noBlanks(cells[layout.port]);
      continue;
    }
    const peerDeviceName = cells[layout.name] || wrappedName;
    wrappedName = '';
    // Any interface name, Huawei's "10GE1/0/1" as much as "GE1/0/1"; never a heading's or a legend's word.
    if (parseInterfaceName(local, vendor) === undefined) {
      above = undefined;
      continue;
    }
    const entry: NeighborEntry = { localInterface: local, peerDeviceName };
    if (layout.port >= 0 && cells[layout.port]) entry.peerInterface = noBlanks(portBeforeItsDescription(cells[layout.port]));
    const parent = layout.parent >= 0 ? noBlanks(cells[layout.parent]) : '';
    if (isInterfaceName(parent, vendor)) entry.parentInterface = parent;
    if (capabilities && layout.capability >= 0) {
      const said = [cells[layout.capability], layout.platform >= 0 ? cells[layout.platform] : ''].join(' ');
      capabilities.set(entry, capabilityWords(said, layout.cdp));
    }
    entries.push(entry);
    above = entry;
  }
  return { entries, sawHeader };
}

// The detailed forms, one record per neighbour: where a record starts and which local interface it is on.
const recordStarts: Array<[RegExp, (match: RegExpExecArray) => Partial<NeighborEntry>]> = [
  // Huawei: "GigabitEthernet0/0/1 has 1 neighbor(s):" then "Neighbor index : 1" for each.
  [/^Neighbor index\s*:/i, () => ({})],
  // H3C: "LLDP neighbor-information of port 1[GigabitEthernet1/0/1]:"
  [/^LLDP neighbor-information of port \d+\[([^\]]+)\]/i, (m) => ({ localInterface: m[1] })],
  // Cisco and Junos LLDP detail: "Local Intf: Gi1/0/1", "Local Interface : ge-0/0/1".
  [/^Local Intf(?:ace)?\s*:\s*(\S+)/i, (m) => ({ localInterface: m[1] })],
  // CDP detail: "Device ID: SW2".
  [/^Device ID\s*:\s*(.*)$/i, (m) => ({ peerDeviceName: m[1].trim() })],
];
const portHeading = /^(\S+) has (\d+) neighbou?rs?\b/i;
const cdpInterfaces = /^Interface:\s*([^,]+),\s*Port ID \(outgoing port\):\s*(.+)$/i;

function readRecords(lines: string[], capabilities?: Capabilities): NeighborEntry[] {
  const records: NeighborEntry[] = [];
  let port = '';
  let current: NeighborEntry | undefined;
  const portIdTypes = new Map<NeighborEntry, string>();
  const descriptions = new Map<NeighborEntry, string>();
  const enabledSaid = new Set<NeighborEntry>();
  for (const raw of lines) {
    const line = raw.trim();
    const heading = portHeading.exec(line);
    if (heading) {
      port = heading[1];
      current = undefined;
      continue;
    }
    const start = recordStarts.find(([pattern]) => pattern.test(line));
    if (start) {
      current = { localInterface: port, peerDeviceName: '', ...start[1](start[0].exec(line)!) };
      records.push(current);
      continue;
    }
    if (!current) continue;
    // "Enabled Capabilities: B,T", "System capabilities enabled :bridge", CDP's "Platform: …,  Capabilities: Host Phone".
    // What a neighbour has enabled says what it is; "System Capabilities" (what it supports) only where nothing does.
    // Huawei prints both as "System capabilities supported :bridge router" and "System capabilities enabled :bridge".
    const said = /(?:^|,\s*)(?:system\s+|enabled\s+)?capabilit(?:y|ies)(?:\s+supported|\s+enabled)?\s*:\s*(.*)$/i.exec(line);
    if (said && capabilities) {
      const supportedOnly = /^system\s+capabilities(?:\s+supported)?\s*:/i.test(line.trim());
      if (!supportedOnly) enabledSaid.add(current);
      if (!supportedOnly || !enabledSaid.has(current)) capabilities.set(current, capabilityWords(said[1], !/^(?:system|enabled)/i.test(line.trim())));
    }
    const cdp = cdpInterfaces.exec(line);
    if (cdp) {
      current.localInterface = cdp[1].trim();
      current.peerInterface = cdp[2].trim();
      continue;
    }
    const pair = /^([A-Za-z][\w ()/-]*?)\s*:\s*(.*)$/.exec(line);
    if (!pair) continue;
    const key = pair[1].toLowerCase().replace(/\s+/g, ' ');
    const value = pair[2].trim();
    if (key === 'system name' || key === 'sysname') current.peerDeviceName = value;
    else if (key === 'port id' && !current.peerInterface) current.peerInterface = value;
    else if (/^port ?id (?:sub)?type$/.test(key)) portIdTypes.set(current, value.toLowerCase());
    else if (key === 'port description' && !/^-*$/.test(value)) descriptions.set(current, value);
    else if (key === 'system description' && capabilities && !capabilities.has(current)) {
      const described = capabilitiesByDescription(value);
      if (described.length) capabilities.set(current, described);
    }
  }
  // A port id of another type than the interface's name (an alias "0", a MAC address) names the port less well
  // than its description ("eth0").
  for (const record of records) {
    const type = portIdTypes.get(record);
    const description = descriptions.get(record);
    if (type && !/interface ?name/.test(type) && description && !isInterfaceName(record.peerInterface)) record.peerInterface = description;
  }
  return records.filter((record) => record.localInterface);
}

export interface NeighborReading {
  entries: NeighborEntry[];
  /** The device's own text when it printed no neighbour table ("Info: Global LLDP is not enabled."). */
  message?: string;
}

/**
 * Neighbours of a table or of the detailed form; text that is neither is no neighbours, its message kept. `vendor`:
 * the device's that printed it, whose own port names ("1/1/1" on SR OS) are read as its local interfaces.
 */
export function readNeighborOutput(output: string, vendor?: InterfaceVendor, capabilities?: Capabilities): NeighborReading {
  const text = typeof output === 'string' ? output.trim() : '';
  if (!text) return { entries: [] };
  const lines = text.split(/\r\n|\r|\n/).map((line) => line.trimEnd());
  const bordered = readBorderedNeighbors(text, vendor);
  const table = bordered.length ? { entries: bordered, sawHeader: true } : readTables(lines, vendor, capabilities);
  const records = table.entries.length ? [] : readRecords(lines, capabilities);
  const read = table.entries.length ? table.entries : records;
  const seen = new Set<string>();
  const entries = read.filter((entry) => {
    if (!entry.localInterface) return false;
    const entryKey = [interfaceKey(entry.localInterface, vendor), neighborNameKey(entry.peerDeviceName), interfaceKey(entry.peerInterface)].join('|');
    if (seen.has(entryKey)) return false;
    seen.add(entryKey);
    return true;
  });
  if (entries.length || table.sawHeader || records.length || lines.some((line) => portHeading.test(line.trim()))) return { entries };
  // The message without prompts and the echoed command ("<SW1>", "SW1#show cdp neighbors", "user@ex> show ...").
  const message = lines
    .map((line) => line.trim())
    .filter((line) => line && !/^<[^>]*>/.test(line) && !/^[[{][^\]}]*[\]}]$/.test(line) && !/^[\w.@-]+[#>]/.test(line))
    .join('\n');
  return message ? { entries, message } : { entries };
}

// The capability letters of LLDP tables and of CDP's, which differ ("T" is a telephone to LLDP, a bridge to CDP).
const LLDP_CODES: Record<string, string> = { B: 'bridge', R: 'router', T: 'telephone', W: 'wlan', S: 'station', C: 'docsis', P: 'repeater', O: 'other' };
const CDP_CODES: Record<string, string> = {
  R: 'router',
  T: 'trans-bridge',
  B: 'bridge',
  S: 'switch',
  H: 'host',
  I: 'igmp',
  r: 'repeater',
  P: 'phone',
  D: 'remote',
  C: 'cvta',
  M: 'relay',
};

// Words the protocols spell apart for one capability: CDP's "Source-Route-Bridge", Huawei's "wlanAccess" and
// "wlanAccessPoint".
const CAPABILITY_WORDS: Record<string, string> = {
  'source-route-bridge': 'bridge',
  wlanaccess: 'wlan',
  wlanaccesspoint: 'wlan',
  'wlan-access-point': 'wlan',
  stationonly: 'station',
  'two-port-mac-relay': 'relay',
};

/** A capability cell or value as words: letters by the protocol's legend, words as they stand. */
function capabilityWords(text: string, cdp: boolean): string[] {
  const codes = cdp ? CDP_CODES : LLDP_CODES;
  return text
    .split(/[\s,;/]+/)
    .filter(Boolean)
    .map((token) =>
      token.length === 1 ? (codes[token] ?? codes[token.toUpperCase()] ?? 'other') : (CAPABILITY_WORDS[token.toLowerCase()] ?? token.toLowerCase()),
    );
}

// A phone, an access point (a CDP "Trans-Bridge"), a station or host.
const END_DEVICE = /^(?:telephone|phone|wlan|trans-bridge|station|host|cvta)$/;
const ROUTES_OR_SWITCHES = /^(?:router|switch)$/;

/**
 * Whether a neighbour is an end device by what it says it is: a phone, an access point, a station or host that
 * neither routes nor switches. Bridging alone makes none a network device (a phone bridges its PC port, an access
 * point its radios); a router with an access point built in is still a router.
 */
export function isEndpointNeighbor(capabilities: readonly string[]): boolean {
  return capabilities.some((word) => END_DEVICE.test(word)) && !capabilities.some((word) => ROUTES_OR_SWITCHES.test(word));
}

// What a name or a system description says a neighbour is, where it prints no capabilities (a brief table, as
// Huawei's). Only a name made of nothing but a phone's, an access point's or a computer's, camera's or printer's
// words and numbers makes an end device ("phone-301", Cisco's "SEP" and the phone's MAC, "AP-301", a Huawei
// "AP4050DN", "srv-01", "cam-12", Windows' "DESKTOP-8H3K2LQ"): site, region and role parts
// are common in network devices' names ("ap-east-1-bdr1", "SRV-TOR-01", "pc-fw-01"), so any other word leaves the
// neighbour unknown, which counts as forwarding. A network role word names what the device is.
const END_DEVICE_TOKENS: Array<[RegExp, string]> = [
  [/^(?:phone|telephone|ipphone|voip)\d*$|^sep[0-9a-f]{12}$/, 'telephone'],
  [/^w?ap(?:\d\w*)?$/, 'wlan'],
  [/^(?:srv|server|pc|desktop|laptop|workstation|host|esxi?|nas|printer|prn|cam|camera|ipc|nvr|dvr)\d*$/, 'station'],
];
// Windows names a computer "DESKTOP-" or "LAPTOP-" and seven letters and digits of its own.
const WINDOWS_DEFAULT_NAME = /^(?:desktop|laptop)-[a-z0-9]{7}$/;
const NETWORK_ROLE_TOKENS: Array<[RegExp, string]> = [
  [/^(?:sw|switch|core|agg|dist|acc|leaf|spine|tor|olt)\d*$/, 'switch'],
  [/^(?:rtr|router|gw|ar|pe|ce|fw|firewall|edge|border|bdr|r)\d*$/, 'router'],
];
// A system description names an end device only by a phone or an access point model ("Avaya IP Phone 9611G",
// "Huawei AP4050DN"), and not where it names a network device's class too (the "Versatile Routing Platform" an
// access point runs names its software, not its class).
const DESCRIBED_PHONE = /\b(?:ip ?phone|telephone)\b/;
const DESCRIBED_ACCESS_POINT = /\bw?ap\d+[a-z0-9-]*\b/;
const DESCRIBED_NETWORK_DEVICE = /\b(?:switch(?:ing)?|router|firewall|gateway)\b/;
// A server's or a PC's operating system, a hypervisor, a camera or a printer. Not Linux alone, nor a network
// system built on one of these ("SONiC … Distribution: Debian", "Cumulus Linux", a VyOS or OpenWrt router).
const DESCRIBED_STATION =
  /\b(?:microsoft windows|windows (?:server|10|11)|ubuntu|debian|centos|red hat|rhel|rocky linux|almalinux|suse|vmware esxi?|esxi|hyper-v|freebsd|macos|network camera|ip camera|hikvision|dahua|axis [a-z]?\d+|laserjet|printer)\b/;
const DESCRIBED_NETWORK_SYSTEM =
  /\b(?:sonic|cumulus|vyos|openwrt|routeros|pfsense|opnsense|junos|nx-os|eos|ios(?:-xe|-xr)?|vrp|comware|fortios|pan-os|onyx|os10|frr)\b/;

/** The capabilities a neighbour's name gives, none where it gives none. */
function capabilitiesByName(name: string): string[] {
  const tokens = name
    .toLowerCase()
    .split(/[^a-z0-9]+/)
    .filter(Boolean);
  const roles = NETWORK_ROLE_TOKENS.filter(([pattern]) => tokens.some((token) => pattern.test(token))).map(([, word]) => word);
  if (roles.length) return roles;
  if (WINDOWS_DEFAULT_NAME.test(name.trim().toLowerCase())) return ['station'];
  const endWords = tokens.filter((token) => !/^\d+$/.test(token)).map((token) => END_DEVICE_TOKENS.find(([pattern]) => pattern.test(token))?.[1]);
  return endWords.length && endWords.every((word) => word !== undefined) ? [...new Set(endWords as string[])] : [];
}

/** The capabilities a system description gives, none where it names no end device's class alone. */
function capabilitiesByDescription(description: string): string[] {
  const lowered = description.toLowerCase();
  if (DESCRIBED_NETWORK_DEVICE.test(lowered)) return [];
  return [
    ...(DESCRIBED_PHONE.test(lowered) ? ['telephone'] : []),
    ...(DESCRIBED_ACCESS_POINT.test(lowered) ? ['wlan'] : []),
    ...(DESCRIBED_STATION.test(lowered) && !DESCRIBED_NETWORK_SYSTEM.test(lowered) ? ['station'] : []),
  ];
}

/**
 * The neighbours with what each says it is: the capabilities it prints, else what its system description or name
 * says (empty where neither says anything).
 */
export function readNeighborCapabilities(output: string, vendor?: InterfaceVendor): Array<NeighborEntry & { capabilities: string[] }> {
  const capabilities: Capabilities = new Map();
  return readNeighborOutput(output, vendor, capabilities).entries.map((entry) => ({
    ...entry,
    capabilities: capabilities.get(entry) ?? capabilitiesByName(entry.peerDeviceName),
  }));
}

export function parseNeighborOutput(output: string, vendor?: InterfaceVendor): NeighborEntry[] {
  return readNeighborOutput(output, vendor).entries;
}

/** A neighbour name as inventory names compare: no domain, no serial in parentheses, no quotes, any case. */
export function neighborNameKey(name: string): string {
  let text = (typeof name === 'string' ? name : '').toLowerCase().trim();
  if (text.endsWith(')')) {
    const open = text.indexOf('(');
    if (open >= 0) text = text.slice(0, open);
  }
  text = text.replace(/["']/g, '').trim();
  if (/^\d{1,3}(\.\d{1,3}){3}$/.test(text)) return text;
  const dot = text.indexOf('.');
  return dot >= 0 ? text.slice(0, dot) : text;
}

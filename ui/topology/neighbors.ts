// Reads LLDP and CDP neighbour tables as the common switch families print them. A header row names the
// columns and its words' positions place each cell, since real headers part some columns by one blank only
// ("Local Intrfce Holdtme"); without any usable table, every line is read on its own in a spaced and then a
// loose form.

export interface NeighborEntry {
  localInterface: string;
  peerDeviceName: string;
  peerInterface?: string;
}

const noisePrefixes = ['device id', 'neighbor id', 'local intf', 'local interface'];

function isNoise(line: string): boolean {
  const text = line.trim();
  if (!text) return true;
  if (/^[-=\s]+$/.test(text)) return true;
  if (/^<[^>]*>/.test(text)) return true;
  const lower = text.toLowerCase();
  return /^total\b/.test(lower) || noisePrefixes.some((prefix) => lower.startsWith(prefix));
}

/** A capability legend line ("(R) Router, (B) Bridge", "R - Router, T - Trans Bridge"): never a neighbour. */
const isLegend = (line: string) =>
  /capabilit(y|ies)\s+(codes|legend)|^\s*\(\w\)\s+\w|\b\w{1,2}\s+-\s+[A-Za-z][\w -]*[,;]/i.test(line);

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
  'neighbor device id', 'neighbor port id', 'neighbor interface', 'neighbor intf', 'neighbor dev', 'neighbor id',
  'device id', 'local intrfce', 'local intf', 'local interface', 'local port', 'port id', 'port info',
  'system name', 'chassis id', 'parent interface', 'hold time', 'remote port', 'remote interface',
];

/** The header's columns with their start positions; multi-word names are kept whole. */
function headerColumns(line: string): Word[] {
  const all = words(line);
  const out: Word[] = [];
  for (let at = 0; at < all.length; ) {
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

const localPattern = (cell: string) => /local.*(int|port)/.test(cell) || cell === 'port' || cell === 'interface';
const portPattern = (cell: string) =>
  /neighbor.*(int|port)/.test(cell) || /port.*(id|info)/.test(cell) || /remote.*(int|port)/.test(cell);
const namePattern = (cell: string) =>
  !portPattern(cell) && (/neighbor.*(id|dev|name)/.test(cell) || /system.*name/.test(cell) || cell.startsWith('device'));

interface Layout {
  /** Where each column starts; a cell belongs to the column it overlaps most. */
  starts: number[];
  local: number;
  name: number;
  port: number;
}

function layoutOf(header: string, underline: string | undefined): Layout | null {
  const names = headerColumns(header);
  if (names.length < 3) return null;
  const lower = names.map((column) => column.text.toLowerCase());
  const local = lower.findIndex(localPattern);
  // A system name names the neighbour better than a device id that is its chassis MAC.
  const systemName = lower.findIndex((cell) => /system.*name/.test(cell));
  const name = systemName >= 0 ? systemName : lower.findIndex(namePattern);
  if (local < 0 || name < 0 || local === name) return null;
  const port = lower.findIndex((cell, index) => index !== local && portPattern(cell));
  // A dashed rule under the header marks each column's exact width.
  const dashes = underline && /^[\s-]+$/.test(underline) ? words(underline) : [];
  const starts = dashes.length === names.length ? dashes.map((run) => run.start) : names.map((column) => column.start);
  return { starts, local, name, port };
}

function cellsByLayout(line: string, layout: Layout): string[][] {
  // A row with one cell per column (two blanks apart) reads in order, whatever its alignment.
  const spaced = columns(line);
  if (spaced.length === layout.starts.length) return spaced.map((cell) => cell.split(/\s+/));
  const cells: string[][] = layout.starts.map(() => []);
  const all = words(line);
  // A lone word at the name column's start is a long name whose row continues on the next line.
  if (all.length === 1 && Math.abs(all[0].start - layout.starts[layout.name]) <= 1) {
    cells[layout.name].push(all[0].text);
    return cells;
  }
  for (const word of all) {
    let best = 0;
    let bestOverlap = -Infinity;
    layout.starts.forEach((start, index) => {
      const end = index + 1 < layout.starts.length ? layout.starts[index + 1] : Infinity;
      const overlap = Math.min(word.end, end) - Math.max(word.start, start);
      if (overlap > bestOverlap) {
        bestOverlap = overlap;
        best = index;
      }
    });
    cells[best].push(word.text);
  }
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

function readTables(lines: string[]): NeighborEntry[] {
  const entries: NeighborEntry[] = [];
  let layout: Layout | null = null;
  let wrappedName = '';
  for (let at = 0; at < lines.length; at += 1) {
    const line = expandTabs(lines[at]);
    const header = layoutOf(line, lines[at + 1]);
    if (header) {
      layout = header;
      wrappedName = '';
      continue;
    }
    if (!layout || isNoise(line) || isLegend(line)) continue;
    if (columns(line).length === 1 && words(line).length >= 4) {
      const entry = readSqueezedRow(line, layout, wrappedName);
      wrappedName = '';
      if (entry && /\d/.test(entry.localInterface)) {
        entries.push(entry);
        continue;
      }
    }
    const cells = cellsByLayout(line, layout);
    const local = noBlanks(cells[layout.local].join(''));
    const name = cells[layout.name].join(' ');
    const filled = cells.filter((cell) => cell.length > 0).length;
    // A long neighbour name takes a line of its own; the rest of its row follows on the next line.
    if (name && filled === 1) {
      wrappedName = name;
      continue;
    }
    const peerDeviceName = name || wrappedName;
    wrappedName = '';
    if (!/\d/.test(local) || !peerDeviceName) continue;
    const entry: NeighborEntry = { localInterface: local, peerDeviceName };
    if (layout.port >= 0 && cells[layout.port].length) entry.peerInterface = noBlanks(cells[layout.port].join(''));
    entries.push(entry);
  }
  return entries;
}

const looseRefused = new Set(['capability', 'local', 'neighbor', 'device', 'port', 'holdtime', 'system']);
const interfaceHints = ['eth', 'ge', 'gi', 'xe', 'te', 'xg', 'fa', 'port', 'po', 'hundred', 'forty', 'gig', 'ethernet', '/'];

function readLine(line: string): NeighborEntry | null {
  if (isLegend(line)) return null;
  const tokens = line.trim().split(/\s+/);
  if (tokens.length >= 4 && (/\d/.test(tokens[0]) || tokens.length >= 5)) {
    return {
      peerDeviceName: tokens[0],
      localInterface: tokens[1] + tokens[2],
      peerInterface: tokens[tokens.length - 2] + tokens[tokens.length - 1],
    };
  }
  if (tokens.length < 2 || looseRefused.has(tokens[0].toLowerCase())) return null;
  const local = tokens.slice(1).find((token) => interfaceHints.some((hint) => token.toLowerCase().includes(hint)));
  return local ? { peerDeviceName: tokens[0], localInterface: local } : null;
}

export function parseNeighborOutput(output: string): NeighborEntry[] {
  const text = typeof output === 'string' ? output.trim() : '';
  if (!text) return [];
  const lines = text.split(/\r\n|\r|\n/).map((line) => line.trimEnd());
  let entries = readTables(lines);
  if (entries.length === 0) {
    entries = lines.filter((line) => !isNoise(line)).flatMap((line) => readLine(line) ?? []);
  }
  const seen = new Set<string>();
  return entries.filter((entry) => {
    if (!entry.localInterface || !entry.peerDeviceName) return false;
    const entryKey = [
      entry.localInterface.trim().toLowerCase(),
      neighborNameKey(entry.peerDeviceName),
      (entry.peerInterface ?? '').trim().toLowerCase(),
    ].join(':');
    if (seen.has(entryKey)) return false;
    seen.add(entryKey);
    return true;
  });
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

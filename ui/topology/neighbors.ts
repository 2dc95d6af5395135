// Reads LLDP and CDP neighbour tables as the common switch families print them. A header row names the
// columns; without any usable table, every line is read on its own in a spaced and then a loose form.

export interface NeighborEntry {
  localInterface: string;
  peerDeviceName: string;
  peerInterface?: string;
}

const noisePrefixes = ['total entries', 'total neighbors', 'device id', 'neighbor id', 'local intf', 'local interface'];

function isNoise(line: string): boolean {
  const text = line.trim();
  if (!text) return true;
  if (/^[-=\s]+$/.test(text)) return true;
  if (/^<[^>]*>/.test(text)) return true;
  const lower = text.toLowerCase();
  return noisePrefixes.some((prefix) => lower.startsWith(prefix));
}

/** Cells of a line: runs of two or more blanks, or tabs, separate them. */
function columns(line: string): string[] {
  return line
    .trim()
    .split(/[ ]*\t[ \t]*| {2,}/)
    .filter((cell) => cell !== '');
}

const noBlanks = (text: string) => text.replace(/\s+/g, '');

const localPattern = (cell: string) => /local.*(int|port|interface)/.test(cell) || cell === 'port' || cell === 'interface';
const namePattern = (cell: string) =>
  /neighbor.*(id|dev|device|name)/.test(cell) || /system.*name/.test(cell) || cell.startsWith('device');
const portPattern = (cell: string) =>
  /neighbor.*(int|port|interface)/.test(cell) || /port.*id/.test(cell) || /remote.*(int|port|interface)/.test(cell);

function readTables(lines: string[]): NeighborEntry[] {
  const entries: NeighborEntry[] = [];
  for (let at = 0; at < lines.length; at += 1) {
    const cells = columns(lines[at]).map((cell) => cell.trim().toLowerCase());
    if (cells.length < 2) continue;
    const local = cells.findIndex(localPattern);
    const name = cells.findIndex(namePattern);
    if (local < 0 || name < 0) continue;
    const port = cells.findIndex(portPattern);
    for (let row = at + 1; row < lines.length; row += 1) {
      if (isNoise(lines[row])) continue;
      const values = columns(lines[row]);
      // A row too short for both columns (a wrapped device name) ends the table.
      if (values.length <= Math.max(local, name)) break;
      const entry: NeighborEntry = { localInterface: noBlanks(values[local]), peerDeviceName: values[name].trim() };
      if (port >= 0 && port < values.length) entry.peerInterface = noBlanks(values[port]);
      if (entry.localInterface && entry.peerDeviceName) entries.push(entry);
    }
  }
  return entries;
}

const looseRefused = new Set(['capability', 'local', 'neighbor', 'device', 'port', 'holdtime', 'system']);
const interfaceHints = ['eth', 'ge', 'gi', 'xe', 'te', 'xg', 'fa', 'port', 'po', 'hundred', 'forty', 'gig', 'ethernet', '/'];

function readLine(line: string): NeighborEntry | null {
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

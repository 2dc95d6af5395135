// What the state words of interface tables mean, whatever vendor printed them, and the one reader of the
// Cisco-style status table ("show interfaces status" of IOS, NX-OS, Arista EOS and Ruijie, a small-business
// switch's "show interfaces status"). Collection, the trace and the workbench read states through here, so that a
// word means the same port state everywhere.

import { cellUnder, readBorderedTables } from './borderedTable';
import { withoutTrailingNotes } from './interfaceNames';

export type LinkState = 'up' | 'down' | 'admin_down' | 'unknown';

export interface PortState {
  /** The line: is a cable or transceiver up, or the port shut. */
  physical: LinkState;
  /** Does the port pass traffic. */
  protocol: LinkState;
}

const state = (physical: LinkState, protocol: LinkState): PortState => ({ physical, protocol });

// Status words as tables print them, in lower case. NX-OS cuts its words to the column ("notconnec", "xcvrAbsen",
// "linkFlapE", "noOperMem"); its fibre-channel ports add their own ("trunking", "notConnected", "isolated").
const statusWords: Array<[RegExp, PortState]> = [
  [/^(?:up|connected|trunking|active)$/, state('up', 'up')],
  // A SPAN destination: the line is up, the port forwards nothing of its own.
  [/^monitoring$/, state('up', 'down')],
  [/^(?:disabled|adm|admin(?:[ _]?down)?|administratively(?: down)?|\*down|sfp ?absent|xcvr ?absen?t?)$/, state('admin_down', 'down')],
  [
    /^(?:down|notconnec(?:t(?:ed)?)?|disconnected|not ?present|err-?disabled|errdisabl(?:ed)?|inactive|suspended|suspnd|\^down|stby|standby|faulty|noopermem(?:bers)?|linkflape?(?:rrdisabled)?|channeldo(?:wn)?|isolated|offline|init|linkfailure|linkfail|sfpvalid|dot1xblock|blocked)$/,
    state('down', 'down'),
  ],
];

// Absent transceivers read as down, not shut: nobody shut the port, a module is missing.
const absentTransceiver = /^(?:sfp ?absent|xcvr ?absen?t?)$/;

/** The state one status word stands for; a note after it ("notconnect (TDR)", "err-disabled*") is left aside. */
export function portStatusState(word: string | null | undefined): PortState {
  const value = withoutTrailingNotes(String(word ?? '').trim())
    .toLowerCase()
    .replace(/(?<![*:])[*:]+$/, '')
    .trim();
  if (absentTransceiver.test(value)) return state('down', 'down');
  return statusWords.find(([pattern]) => pattern.test(value))?.[1] ?? state('unknown', 'unknown');
}

/**
 * Whether a port status as a table printed it is online: a status word that means up, or a "physical/protocol"
 * pair ("UP/UP", "up/up") with both up.
 */
export function isOnlineStatus(status: string | null | undefined): boolean {
  const parts = String(status ?? '').split('/');
  if (parts.length === 2) return portStatusState(parts[0]).physical === 'up' && portStatusState(parts[1]).protocol === 'up';
  return portStatusState(status).protocol === 'up';
}

export interface StatusTableRow {
  interface: string;
  status: string;
  description?: string;
  /** The line's index in the output. */
  line: number;
}

const statusHeader = /\b(?:Status|State)\b/;
// What follows the status in a row: the VLAN ("1", "trunk", "routed", "f-32") or, without a VLAN column, the duplex.
const afterStatus = /^(?:\d+|trunk|routed|unassigned|f-\d+|--|auto|a-full|a-half|full|half)$/i;

/**
 * The rows of a Cisco-style status table, read by its header: the status is the word under the header's "Status"
 * (or "State") column, since a description may hold any number of words ("*** connected to U"). A row squeezed to
 * single blanks keeps no positions: its status is the status word the VLAN or duplex follows.
 */
export function readStatusTable(output: string): StatusTableRow[] {
  const rows: StatusTableRow[] = [];
  let statusColumn: number | null = null;
  const lines = String(output ?? '').split(/\r\n|\r|\n/);
  lines.forEach((line, index) => {
    const header = statusHeader.exec(line);
    // The Ethernet tables name a VLAN, duplex or speed column; NX-OS' fibre-channel table a VSAN.
    if (header && /^\s*(?:Port|Ch|Interface)\b/.test(line) && /Vlan|Duplex|Speed|Vsan/.test(line)) {
      statusColumn = header.index;
      return;
    }
    if (statusColumn === null) return;
    const column: number = statusColumn;
    const cells = [...line.matchAll(/\S+/g)];
    // A port's name has its number; a heading's second line ("Mode  Trunk ...") has none.
    if (cells.length < 3 || /^[#-]/.test(cells[0][0]) || !/\d/.test(cells[0][0])) return;
    const word = (cell: RegExpMatchArray | undefined) => cell?.[0].replace(/:$/, '');
    const isStatus = (text: string | undefined) => text !== undefined && portStatusState(text).physical !== 'unknown';
    // The word under the column's start; "Not Present" is the one status of two words.
    const under = cells.find((cell) => cell.index > 0 && cell.index <= column + 1 && cell.index + cell[0].length > column);
    const twoWords = under && /^not$/i.test(under[0]) && line.slice(under.index).startsWith(`${under[0]} Present`);
    const placed = twoWords ? `${under[0]} Present` : word(under);
    const nameEnd = cells[0].index + cells[0][0].length;
    let at: RegExpMatchArray | undefined;
    let status: string | undefined;
    if (isStatus(placed)) {
      [at, status] = [under, placed];
    } else {
      const known = cells.slice(1).filter((cell) => isStatus(word(cell)));
      at = known.find((cell) => afterStatus.test(cells[cells.indexOf(cell) + 1]?.[0] ?? '')) ?? known[0];
      status = at ? word(at) : (placed ?? cells[2][0]);
    }
    if (!status) return;
    const description = at ? line.slice(nameEnd, at.index).trim() : '';
    rows.push({ interface: cells[0][0], status, description: description || undefined, line: index });
  });
  return rows;
}

export interface PortTableRow {
  interface: string;
  /** The line: up, down, or "admin down" where the port is shut. */
  physical: 'up' | 'down' | 'admin down';
  /** Does the port pass traffic. */
  protocol: 'up' | 'down';
  description?: string;
}

const portRow = (name: string, shut: boolean, line: boolean, passes: boolean, description?: string): PortTableRow => ({
  interface: name,
  physical: shut ? 'admin down' : line ? 'up' : 'down',
  protocol: !shut && line && passes ? 'up' : 'down',
  ...(description ? { description } : {}),
});

// SR OS "show port": Port Id, Admin State (Up/Down), Link (Yes/No), Port State (only "Up" passes traffic: "Down",
// "Link Up" for a line up on a port not in service, "Ghost" for one provisioned but absent), then MTUs and the rest.
// A connector ("1/1/c1", no Link cell) is the cage its breakout ports sit in, no port.
const srosPortHeader = /^\s*Port\s+Admin\s+Link\s+Port\b/;
const srosPortRow = /^(\S+)\s+(Up|Down)\s+(Yes|No)\s+(Link Up|\S+)/i;

/**
 * The rows of a Nokia port table: SR OS "show port" or SR Linux's bordered "show interface brief" (Port, Admin State
 * enable/disable, Oper State up/down, Speed, Type, Description).
 */
export function readPortTable(output: string): PortTableRow[] {
  const rows: PortTableRow[] = [];
  const text = String(output ?? '');
  let inSrosTable = false;
  for (const line of text.split(/\r\n|\r|\n/)) {
    if (srosPortHeader.test(line)) inSrosTable = true;
    const match = inSrosTable ? srosPortRow.exec(line.trim()) : null;
    if (match) rows.push(portRow(match[1], /^down$/i.test(match[2]), /^yes$/i.test(match[3]), /^up$/i.test(match[4])));
  }
  for (const table of readBorderedTables(text)) {
    const cell = (row: string[], heading: string) => cellUnder(table, row, (name) => name === heading) ?? '';
    if (!['port', 'adminstate', 'operstate'].every((heading) => table.headings.includes(heading))) continue;
    for (const row of table.rows) {
      rows.push(
        portRow(cell(row, 'port'), cell(row, 'adminstate') === 'disable', cell(row, 'operstate') === 'up', true, cell(row, 'description') || undefined),
      );
    }
  }
  return rows;
}

// Tables drawn with borders, as SR Linux prints them:
//
//   +--------------+-----------+
//   |     Port     |   Admin   |
//   |              |   State   |
//   +==============+===========+
//   | ethernet-1/1 | enable    |
//   +--------------+-----------+
//
// A heading too wide for its column goes on over the next lines, cut anywhere ("Descript" then "ion"); a row under
// the "+===" rule is one line of cells.

export interface BorderedTable {
  /** Each column's heading, its pieces joined, lower case and without blanks ("adminstate", "neighborsystemname"). */
  headings: string[];
  /** The cells of each row, trimmed. */
  rows: string[][];
}

const isBorderedLine = (line: string) => /^\|.*\|$/.test(line);
const isRule = (line: string) => /^\+[-=+]+\+$/.test(line);
const cellsOf = (line: string) =>
  line
    .slice(1, -1)
    .split('|')
    .map((cell) => cell.trim());

/** Every bordered table in a text, in order; an empty list when it holds none. */
export function readBorderedTables(output: string): BorderedTable[] {
  const tables: BorderedTable[] = [];
  let table: BorderedTable | null = null;
  // Lines after a "+---" rule: a group of rows of the open table, or the headings of a new one if a "+===" follows.
  let pending: string[][] = [];
  const flush = () => {
    if (table) for (const cells of pending) if (cells.length === table.headings.length) table.rows.push(cells);
    pending = [];
  };
  for (const raw of String(output ?? '').split(/\r\n|\r|\n/)) {
    const line = raw.trim();
    if (isRule(line) && line.includes('=')) {
      if (pending.length) {
        const width = pending[0].length;
        const headings = Array.from({ length: width }, (_, column) =>
          pending
            .map((cells) => cells[column] ?? '')
            .join('')
            .replace(/\s+/g, '')
            .toLowerCase(),
        );
        table = { headings, rows: [] };
        tables.push(table);
      }
      pending = [];
    } else if (isRule(line)) {
      flush();
    } else if (isBorderedLine(line)) {
      pending.push(cellsOf(line));
    } else {
      flush();
      table = null;
    }
  }
  flush();
  return tables;
}

/** A row's cell under the first heading the test accepts; undefined when no heading does. */
export function cellUnder(table: BorderedTable, row: readonly string[], accepts: (heading: string) => boolean): string | undefined {
  const column = table.headings.findIndex(accepts);
  return column < 0 ? undefined : row[column];
}

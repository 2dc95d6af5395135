// Answers are untrusted Markdown from a model. They are parsed into a small tree of blocks and inline runs that
// the page renders as elements: raw HTML stays visible text, and a link keeps its target only when it is an
// http(s) address or one of the app's own routes.

export type Inline =
  | { kind: 'text'; text: string }
  | { kind: 'code'; text: string }
  | { kind: 'strong'; children: Inline[] }
  | { kind: 'em'; children: Inline[] }
  | { kind: 'link'; href: string | null; children: Inline[] };

/** `continues`: the block goes on from the one before it (see `BLOCK_LINES`); an ordered list's piece numbers from `start`. */
export type Block =
  | { kind: 'heading'; level: number; children: Inline[]; continues?: true }
  | { kind: 'paragraph'; children: Inline[]; continues?: true }
  | { kind: 'code'; language: string; text: string; continues?: true }
  | { kind: 'list'; ordered: boolean; items: Inline[][]; start?: number; continues?: true }
  | { kind: 'quote'; children: Inline[]; continues?: true }
  /** `columns`: on each piece of a table drawn in pieces, the share of the width each column takes, the same on all. */
  | { kind: 'table'; header: Inline[][]; rows: Inline[][][]; continues?: true; columns?: number[] }
  | { kind: 'rule' }
  /** The answer went on past what is shown: `shown` characters of `total`. */
  | { kind: 'cut'; shown: number; total: number };

/**
 * What the answers' Markdown has cost so far: the characters of lines the block parser went through and the blocks
 * drawn; besides, the most characters one parse went through and the most of its shown part a growing answer gained
 * from one call of its parser to the next (all of it for the first). The browser tests read it to check that a
 * growing answer costs what arrived, not the whole answer again for every piece.
 */
export const markdownWork = { parsedChars: 0, drawnBlocks: 0, mostParsedAtOnce: 0, mostArrivedAtOnce: 0 };

/** The characters of an answer the page shows; the rest is said to be cut. */
export const MAX_SHOWN_CHARS = 200000;
const MAX_INPUT = MAX_SHOWN_CHARS;
// Rows and separators are read trimmed: a blank run at either end is then never tried once per start.
const isTableSeparator = (line: string | undefined) => /^\|?\s*:?-{3,}:?\s*(?:\|\s*:?-{3,}:?\s*)*\|?$/.test((line ?? '').trim());
const isTableRow = (line: string | undefined) => line !== undefined && /^\|.*\|$/.test(line.trim());

/** The cells of a table row "| a | b |": trimmed, with "\|" kept as a bar inside a cell. */
function tableCells(line: string): Inline[][] {
  const inner = line.trim().replace(/^\|/, '').replace(/\|$/, '');
  return inner.split(/(?<!\\)\|/).map((cell) => parseInline(cell.trim().replace(/\\\|/g, '|')));
}
const MAX_DEPTH = 8;

/** The link target to keep, or null: http(s) addresses and app routes ("/x", never "//host"). */
export function safeHref(raw: string): string | null {
  const href = raw.trim();
  if (/^https?:\/\/[^\s]+$/i.test(href)) {
    try {
      const url = new URL(href);
      return url.protocol === 'http:' || url.protocol === 'https:' ? url.href : null;
    } catch {
      return null;
    }
  }
  if (/^\/(?!\/)[A-Za-z0-9\-._~/?=&%#]*$/.test(href) && !href.includes('\\')) return href;
  return null;
}

// The inline forms, each tried where it may start (sticky: at that one place); every one begins with a character
// of INLINE_START, so the text between two such characters is plain and is taken in one piece.
const INLINE_START = /[`*_![hH]/g;
const CODE = /`([^`]+)`/y;
const STRONG = /\*\*([^*]+?)\*\*|__([^_]+?)__/y;
const EM = /\*([^*\s][^*]*?)\*/y;
// The text stops at the next "[" and the target at the next "](", so a run of link openings is read once.
const LINK = /!?\[([^[\]]*)\]\(((?:[^)\s\]]|\](?!\())*)(?:\s+"[^"]*")?\)/y;
const BARE_ADDRESS = /https?:\/\/[^\s<>()]+[^\s<>().,;:!?'"]/iy;

function matchAt(pattern: RegExp, source: string, at: number): RegExpExecArray | null {
  pattern.lastIndex = at;
  return pattern.exec(source);
}

export function parseInline(source: string, depth = 0): Inline[] {
  if (depth >= MAX_DEPTH) return [{ kind: 'text', text: source }];
  const out: Inline[] = [];
  let plain = '';
  const flush = () => {
    if (plain) out.push({ kind: 'text', text: plain });
    plain = '';
  };
  let i = 0;
  while (i < source.length) {
    INLINE_START.lastIndex = i;
    const start = INLINE_START.exec(source)?.index ?? source.length;
    if (start > i) {
      plain += source.slice(i, start);
      i = start;
      continue;
    }
    let match: RegExpExecArray | null;
    if ((match = matchAt(CODE, source, i))) {
      flush();
      out.push({ kind: 'code', text: match[1] });
    } else if ((match = matchAt(STRONG, source, i))) {
      flush();
      out.push({ kind: 'strong', children: parseInline(match[1] ?? match[2], depth + 1) });
    } else if ((match = matchAt(EM, source, i))) {
      flush();
      out.push({ kind: 'em', children: parseInline(match[1], depth + 1) });
    } else if ((match = matchAt(LINK, source, i))) {
      // Images are shown as links: an answer never makes the page load an address by itself.
      flush();
      out.push({ kind: 'link', href: safeHref(match[2]), children: parseInline(match[1] || match[2], depth + 1) });
    } else if ((match = matchAt(BARE_ADDRESS, source, i))) {
      flush();
      out.push({ kind: 'link', href: safeHref(match[0]), children: [{ kind: 'text', text: match[0] }] });
    } else {
      plain += source[i];
      i += 1;
      continue;
    }
    i += match[0].length;
  }
  flush();
  return out;
}

/**
 * A block holds at most this many lines, or the first line past this many characters; a longer one goes on in
 * further blocks of its kind (`continues`). A growing answer's last block is parsed, drawn and laid out again for
 * each piece that arrives, so it must stay small however long one paragraph, list, table or code block runs.
 */
export const BLOCK_LINES = 40;
export const BLOCK_CHARS = 4000;

/** The block a piece goes on from, as the next piece must know it to read its lines. */
type Within =
  | { kind: 'code'; fence: string; language: string }
  | { kind: 'table'; header: Inline[][]; columns: number[] }
  | { kind: 'list'; start: number }
  | { kind: 'heading'; level: number }
  | { kind: 'paragraph' | 'quote' };

/** Where a block starts: its first line, and the block it goes on from when it is a further piece of one. */
interface Start {
  line: number;
  within?: Within;
}

/**
 * Counts the lines and characters a piece took; true once it is full. A paragraph or quote piece also ends only
 * where its inline marks are closed (see inlineMarkParity), so bold text or code that
 * crosses the border is not cut in two; it ends anyway before the next line would take it past twice the bounds.
 */
function pieceMeter() {
  let lines = 0;
  let chars = 0;
  let open = 0;
  return {
    full: () => lines >= BLOCK_LINES || chars >= BLOCK_CHARS,
    fullAndClosed: (next: string, joins = false) =>
      (lines >= BLOCK_LINES || chars >= BLOCK_CHARS) && (open === 0 || lines + 1 > 2 * BLOCK_LINES || chars + next.length + (joins ? 0 : 1) > 2 * BLOCK_CHARS),
    take: (line: string, joins = false) => {
      lines += 1;
      chars += line.length + (joins ? 0 : 1);
    },
    takeInline: (line: string, joins = false) => {
      lines += 1;
      chars += line.length + (joins ? 0 : 1);
      open ^= inlineMarkParity(line);
    },
  };
}

// One bit per kind of inline mark left open by a line: an odd count of `**` (bold), of single `*` (emphasis), of
// `__` and of backticks (code). A run of three stars counts as both.
function inlineMarkParity(line: string): number {
  return scanMarks(line, 0, line.length);
}

const isMarkChar = (c: number) => c === 42 || c === 95 || c === 96;

/** The marks `text` leaves open from `from` to `to` (as inlineMarkParity); `blank` sees each blank with those open before it. */
function scanMarks(text: string, from: number, to: number, blank?: (at: number, open: number) => void): number {
  let open = 0;
  for (let at = from; at < to;) {
    const c = text.charCodeAt(at);
    if (!isMarkChar(c)) {
      if (blank && (c === 32 || c === 9)) blank(at, open);
      at += 1;
      continue;
    }
    let run = 1;
    while (at + run < to && text.charCodeAt(at + run) === c) run += 1;
    at += run;
    if (c === 42) open ^= (run & 2 ? 1 : 0) | (run & 1 ? 2 : 0);
    else if (c === 95) open ^= run & 2 ? 4 : 0;
    else open ^= run & 1 ? 8 : 0;
  }
  return open;
}

/**
 * A line longer than this is read as pieces of at most this many characters (`joins` marks a piece that goes on
 * from the one before it without a line break): a single line of hundreds of thousands of characters is drawn and
 * parsed again in bounded pieces as it grows, like many lines are. A piece ends after the last blank in its second
 * half where the piece's own bold, emphasis and code marks are closed (so a span rarely crosses a border), else
 * after its last blank there, else after this many characters (never inside a surrogate pair); where it ends
 * depends only on the text up to there, so a growing answer and the whole of it are cut the same way.
 */
export const LINE_PIECE_CHARS = BLOCK_CHARS;

/**
 * A line that starts with a pipe may be a table row, which a cut would end the table at: it is cut only when it is
 * longer than this, so a wide row stays one row while the work on a growing line stays bounded.
 */
export const TABLE_ROW_CHARS = 16 * BLOCK_CHARS;

const startsLikeRow = (text: string, at: number) => /^[ \t]*\|/.test(text.slice(at, at + LINE_PIECE_CHARS));

function linePieceEnd(text: string, at: number): number {
  let end = at + LINE_PIECE_CHARS;
  let lastBlank = -1;
  let lastClosedBlank = -1;
  scanMarks(text, at, end, (blank, open) => {
    if (blank < at + LINE_PIECE_CHARS / 2) return;
    lastBlank = blank;
    if (!open) lastClosedBlank = blank;
  });
  const blank = lastClosedBlank >= 0 ? lastClosedBlank : lastBlank;
  if (blank >= 0) return blank + 1;
  const last = text.charCodeAt(end - 1);
  if (last >= 0xd800 && last <= 0xdbff) end -= 1;
  return end;
}

/** `lines` with each line longer than LINE_PIECE_CHARS cut into pieces; `joins[n]` when line n goes on from line n - 1. */
function cutLongLines(lines: string[], firstJoins: boolean): { lines: string[]; joins: boolean[] } {
  const cut: string[] = [];
  const joins: boolean[] = [];
  lines.forEach((line, index) => {
    let at = 0;
    let join = index === 0 && firstJoins;
    const keepWhole = !join && line.length <= TABLE_ROW_CHARS && startsLikeRow(line, 0);
    while (!keepWhole && line.length - at > LINE_PIECE_CHARS) {
      const end = linePieceEnd(line, at);
      cut.push(line.slice(at, end));
      joins.push(join);
      join = true;
      at = end;
    }
    cut.push(at ? line.slice(at) : line);
    joins.push(join);
  });
  return { lines: cut, joins };
}

const textLength = (runs: Inline[]): number => runs.reduce((sum, run) => sum + ('children' in run ? textLength(run.children) : run.text.length), 0);

/**
 * The columns' shares of a table drawn in pieces, in percent, from its first piece: each column's longest cell,
 * between 4 and 40 characters. Later pieces take the same, so their columns line up under the first piece's.
 */
function columnShares(header: Inline[][], rows: Inline[][][]): number[] {
  const widths = header.map((cell, at) => Math.min(40, Math.max(4, textLength(cell), ...rows.map((row) => textLength(row[at] ?? [])))));
  const total = widths.reduce((sum, width) => sum + width, 0);
  return widths.map((width) => Math.round((width / total) * 10000) / 100);
}

const startsOtherBlock = (line: string) => /^\s*(```|~~~|#{1,6}\s|>|[-*+]\s|\d+[.)]\s)/.test(line);

/** The blocks of `lines` from `from` on, with where each block starts. */
function parseLines(lines: string[], joins: boolean[], from: Start, blocks: Block[], starts: Start[]): void {
  let parsed = 0;
  for (let at = from.line; at < lines.length; at += 1) parsed += lines[at].length + 1;
  markdownWork.parsedChars += parsed;
  markdownWork.mostParsedAtOnce = Math.max(markdownWork.mostParsedAtOnce, parsed);
  let i = from.line;
  let within = from.within;
  // A row cut in pieces (one past TABLE_ROW_CHARS) is no row: its first piece may end in a pipe.
  const wholeRow = (at: number) => !joins[at] && !joins[at + 1] && isTableRow(lines[at]);
  const tableStarts = (at: number) => wholeRow(at) && !joins[at + 2] && isTableSeparator(lines[at + 1]);
  // The lines of a piece as one text: a piece of a long line follows the one before it without a line break.
  const joinFrom = (first: number, body: string[]) => body.reduce((text, line, at) => (at === 0 ? line : text + (joins[first + at] ? '' : '\n') + line), '');
  while (i < lines.length) {
    const line = lines[i];
    let match: RegExpMatchArray | null;
    if (!within && !line.trim()) {
      i += 1;
      continue;
    }
    starts.push(within ? { line: i, within } : { line: i });
    const continues = within ? { continues: true as const } : {};
    const meter = pieceMeter();
    // A piece of a long line never starts a block of its own kind: it goes on in a code block or quote, else as text.
    const joined = joins[i] ?? false;
    const first = i;
    const code =
      within?.kind === 'code' ? within : !joined && (match = line.match(/^\s*(```|~~~)\s*([\w+-]*)/)) ? { fence: match[1], language: match[2] } : null;
    const quoteGoesOn = joined && within?.kind === 'quote';
    const heading = joined && within?.kind === 'heading' ? within : null;
    within = undefined;
    if (code) {
      const body: string[] = [];
      const closes = (at: number) => !joins[at] && lines[at].trim().startsWith(code.fence);
      if (!continues.continues) i += 1;
      const bodyFrom = i;
      while (i < lines.length && !closes(i) && !meter.full()) {
        meter.take(lines[i], joins[i]);
        body.push(lines[i++]);
      }
      if (i < lines.length && !closes(i)) within = { kind: 'code', ...code };
      else i += 1;
      blocks.push({ kind: 'code', language: code.language, text: joinFrom(bodyFrom, body), ...continues });
    } else if (heading || (!continues.continues && !joined && (match = line.match(/^\s{0,3}(#{1,6})\s+(.*)$/)))) {
      // A heading longer than a line piece goes on as further headings of its level; only its last piece may
      // end in the closing marks.
      const level = heading ? heading.level : match![1].length;
      let text = heading ? line : match![2];
      i += 1;
      // The pieces after this one may hold only the closing marks (the cut fell just before or inside them): they
      // close this piece, never show as a heading of their own.
      let marksTo = i;
      while (marksTo < lines.length && joins[marksTo] && /^[\s#]*$/.test(lines[marksTo])) marksTo += 1;
      if (marksTo > i && !joins[marksTo]) {
        text += lines.slice(i, marksTo).join('');
        i = marksTo;
      }
      const last = !joins[i];
      if (!last) within = { kind: 'heading', level };
      blocks.push({ kind: 'heading', level, children: parseInline(last ? text.replace(/(?<!\s)\s+#+\s*$/, '') : text), ...continues });
    } else if (!continues.continues && !joined && !joins[i + 1] && /^\s{0,3}([-*_])(\s*\1){2,}\s*$/.test(line)) {
      blocks.push({ kind: 'rule' });
      i += 1;
    } else if (quoteGoesOn || (!joined && /^\s{0,3}>/.test(line))) {
      const body: string[] = [];
      const quoted = (at: number) => at < lines.length && (joins[at] || /^\s{0,3}>/.test(lines[at]));
      while (quoted(i) && !meter.fullAndClosed(lines[i], joins[i])) {
        meter.takeInline(lines[i], joins[i]);
        body.push(joins[i] ? lines[i++] : lines[i++].replace(/^\s{0,3}>\s?/, ''));
      }
      if (quoted(i)) within = { kind: 'quote' };
      blocks.push({ kind: 'quote', children: parseInline(joinFrom(first, body)), ...continues });
    } else if (!joined && (from.within?.kind === 'table' && continues.continues ? wholeRow(i) : tableStarts(i))) {
      const header = continues.continues && from.within?.kind === 'table' ? from.within.header : tableCells(line);
      const rows: Inline[][][] = [];
      if (!continues.continues) i += 2;
      while (wholeRow(i) && !meter.full()) {
        meter.take(lines[i]);
        rows.push(tableCells(lines[i++]));
      }
      const columns = from.within?.kind === 'table' && continues.continues ? from.within.columns : wholeRow(i) ? columnShares(header, rows) : undefined;
      if (columns && wholeRow(i)) within = { kind: 'table', header, columns };
      blocks.push({ kind: 'table', header, rows, ...continues, ...(columns ? { columns } : {}) });
    } else if (!joined && /^\s*([-*+]|\d+[.)])\s+/.test(line)) {
      const ordered = /^\s*\d+[.)]\s+/.test(line);
      const items: Inline[][] = [];
      const itemPattern = ordered ? /^\s*\d+[.)]\s+(.*)$/ : /^\s*[-*+]\s+(.*)$/;
      const start = from.within?.kind === 'list' && continues.continues ? from.within.start : 1;
      while (i < lines.length && lines[i].trim()) {
        const item = joins[i] ? null : lines[i].match(itemPattern);
        // A piece ends before an item, so the next piece starts as a list, or before a further piece of a long
        // line, which goes on as text.
        if ((item || joins[i]) && meter.full()) {
          if (item) within = { kind: 'list', start: start + items.length };
          break;
        }
        meter.take(lines[i], joins[i]);
        if (item) items.push(parseInline(item[1]));
        else if (items.length) items[items.length - 1].push({ kind: 'text', text: joins[i] ? lines[i] : `\n${lines[i].trim()}` });
        i += 1;
      }
      blocks.push({ kind: 'list', ordered, items, ...(ordered && start > 1 ? { start } : {}), ...continues });
    } else {
      const body: string[] = [];
      const goesOn = (at: number) => at < lines.length && (joins[at] || (lines[at].trim() && !startsOtherBlock(lines[at]) && !tableStarts(at)));
      while (goesOn(i) && !meter.fullAndClosed(lines[i], joins[i])) {
        meter.takeInline(lines[i], joins[i]);
        body.push(lines[i++]);
      }
      if (!body.length) body.push(lines[i++]);
      else if (goesOn(i)) within = { kind: 'paragraph' };
      blocks.push({ kind: 'paragraph', children: parseInline(joinFrom(first, body)), ...continues });
    }
    from = { line: i, within };
  }
}

interface Parsed {
  shown: string;
  blocks: Block[];
  starts: Start[];
  /** The lines of `shown`, line ends made "\n", a long line in pieces. */
  lines: string[];
  /** Per line: it is a further piece of the line before it. */
  joins: boolean[];
  /** Lines that further text cannot change: those that end in a line feed, and the full pieces of a long last line. */
  settledLines: number;
  /** Where the text after the settled lines starts. */
  settledAt: number;
  /** The settled text ends inside a long line. */
  settledInLine: boolean;
}

const splitLines = (text: string) => text.replace(/\r\n?/g, '\n').split('\n');

function parseShown(shown: string, previous?: Parsed): Parsed {
  // A line that ends in a line feed is final, and so is a full piece of a long line: only the text after them is
  // split again.
  const from = previous ? previous.settledAt : 0;
  // A lone carriage return ends a line too, but not as the last character: a line feed may follow it.
  const tail = shown.slice(from);
  const lineEnd = Math.max(tail.lastIndexOf('\n'), tail.length > 1 ? tail.lastIndexOf('\r', tail.length - 2) : -1);
  let settledAt = lineEnd < 0 ? from : from + lineEnd + 1;
  const finishedText = splitLines(shown.slice(from, settledAt));
  finishedText.pop();
  const finished = cutLongLines(finishedText, !!previous?.settledInLine && lineEnd >= 0);
  // The full pieces of the last line; a carriage return that ends the text (a line feed may follow) stops them.
  let settledInLine = lineEnd < 0 && !!previous?.settledInLine;
  const pieces: string[] = [];
  const lineStart = settledAt;
  const wideRow = !settledInLine && startsLikeRow(shown, settledAt);
  while (
    shown.length - settledAt > LINE_PIECE_CHARS &&
    !(wideRow && shown.length - lineStart <= TABLE_ROW_CHARS) &&
    !shown.slice(settledAt, settledAt + LINE_PIECE_CHARS + 1).includes('\r')
  ) {
    const end = linePieceEnd(shown, settledAt);
    pieces.push(shown.slice(settledAt, end));
    settledAt = end;
  }
  const piecesJoin = pieces.map((_, at) => at > 0 || settledInLine);
  if (pieces.length) settledInLine = true;
  const rest = cutLongLines(splitLines(shown.slice(settledAt)), settledInLine);
  const kept = previous ? previous.lines.slice(0, previous.settledLines) : [];
  const keptJoins = previous ? previous.joins.slice(0, previous.settledLines) : [];
  const lines = kept.concat(finished.lines, pieces, rest.lines);
  const joins = keptJoins.concat(finished.joins, piecesJoin, rest.joins);
  const settledLines = kept.length + finished.lines.length + pieces.length;
  // A block is kept when the block after it starts on a settled line, and so does the line after that start:
  // where a block ends is decided on those two lines (a table needs its separator line), and what follows never
  // reaches back past them.
  let keep = 0;
  if (previous) while (keep + 1 < previous.blocks.length && previous.starts[keep + 1].line + 1 < previous.settledLines) keep += 1;
  const blocks = previous ? previous.blocks.slice(0, keep) : [];
  const starts = previous ? previous.starts.slice(0, keep) : [];
  parseLines(lines, joins, previous && keep < previous.starts.length ? previous.starts[keep] : { line: 0 }, blocks, starts);
  return { shown, blocks, starts, lines, joins, settledLines, settledAt, settledInLine };
}

function withCut(parsed: Parsed, total: number): Block[] {
  return total > MAX_INPUT ? [...parsed.blocks, { kind: 'cut', shown: MAX_INPUT, total }] : parsed.blocks;
}

// A long answer has thousands of blocks; they are drawn in runs of this many, so a frame of a growing answer
// compares one run, not one block, for every part the growth did not reach.
const RUN_BLOCKS = 64;

/** An answer's blocks in the runs they are drawn in. */
export function blockRuns(blocks: Block[]): Block[][] {
  const runs: Block[][] = [];
  for (let at = 0; at < blocks.length; at += RUN_BLOCKS) runs.push(blocks.slice(at, at + RUN_BLOCKS));
  return runs;
}

/**
 * Whether a run drawn before shows what `after` holds, so it need not be drawn again. The parser keeps the blocks a
 * growth did not change as the same objects and changes only the last ones: a run of the same length whose last
 * block is the same object has kept them all.
 */
export const sameRun = (before: Block[], after: Block[]) => before.length === after.length && before[before.length - 1] === after[after.length - 1];

/** The blocks of an answer. */
export function parseMarkdown(input: string): Block[] {
  const whole = String(input ?? '');
  return withCut(parseShown(whole.slice(0, MAX_INPUT)), whole.length);
}

/**
 * A parser for one answer that grows while it streams: when the text extends the last one it was given, the
 * blocks that text cannot change are kept (the same objects) and only the rest is parsed again, so each frame
 * costs what arrived, not the whole answer. Any other text is parsed whole.
 *
 * `appending` says the text only grew since the last call (an answer streaming in). Once the shown part is full,
 * such text is then not read at all: a streamed answer is a chain of appended pieces, and reading any character
 * of it copies the whole answer, megabytes on every frame.
 */
export function growingMarkdown(): (input: string, appending?: boolean) => Block[] {
  let last: Parsed | undefined;
  let lastLength = 0;
  return (input, appending = false) => {
    const whole = String(input ?? '');
    const arrived = Math.min(whole.length, MAX_INPUT) - Math.min(lastLength, MAX_INPUT);
    markdownWork.mostArrivedAtOnce = Math.max(markdownWork.mostArrivedAtOnce, arrived);
    const full = !!last && last.shown.length === MAX_INPUT;
    if (!(appending && full && whole.length >= lastLength)) {
      const shown = whole.slice(0, MAX_INPUT);
      if (!last || last.shown !== shown) last = parseShown(shown, last && shown.startsWith(last.shown) ? last : undefined);
    }
    lastLength = whole.length;
    return withCut(last!, whole.length);
  };
}

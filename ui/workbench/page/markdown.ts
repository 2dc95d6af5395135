// Answers are untrusted Markdown from a model. They are parsed into a small tree of blocks and inline runs that
// the page renders as elements: raw HTML stays visible text, and a link keeps its target only when it is an
// http(s) address or one of the app's own routes.

export type Inline =
  | { kind: 'text'; text: string }
  | { kind: 'code'; text: string }
  | { kind: 'strong'; children: Inline[] }
  | { kind: 'em'; children: Inline[] }
  | { kind: 'link'; href: string | null; children: Inline[] };

export type Block =
  | { kind: 'heading'; level: number; children: Inline[] }
  | { kind: 'paragraph'; children: Inline[] }
  | { kind: 'code'; language: string; text: string }
  | { kind: 'list'; ordered: boolean; items: Inline[][] }
  | { kind: 'quote'; children: Inline[] }
  | { kind: 'table'; header: Inline[][]; rows: Inline[][][] }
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

/** The blocks of `lines` from line `from` on, with the line each block starts at. */
function parseLines(lines: string[], from: number, blocks: Block[], starts: number[]): void {
  let parsed = 0;
  for (let at = from; at < lines.length; at += 1) parsed += lines[at].length + 1;
  markdownWork.parsedChars += parsed;
  markdownWork.mostParsedAtOnce = Math.max(markdownWork.mostParsedAtOnce, parsed);
  let i = from;
  while (i < lines.length) {
    const line = lines[i];
    let match: RegExpMatchArray | null;
    if (!line.trim()) {
      i += 1;
      continue;
    }
    starts.push(i);
    if ((match = line.match(/^\s*(```|~~~)\s*([\w+-]*)/))) {
      const fence = match[1];
      const body: string[] = [];
      i += 1;
      while (i < lines.length && !lines[i].trim().startsWith(fence)) body.push(lines[i++]);
      i += 1;
      blocks.push({ kind: 'code', language: match[2], text: body.join('\n') });
    } else if ((match = line.match(/^\s{0,3}(#{1,6})\s+(.*)$/))) {
      blocks.push({ kind: 'heading', level: match[1].length, children: parseInline(match[2].replace(/(?<!\s)\s+#+\s*$/, '')) });
      i += 1;
    } else if (/^\s{0,3}([-*_])(\s*\1){2,}\s*$/.test(line)) {
      blocks.push({ kind: 'rule' });
      i += 1;
    } else if (/^\s{0,3}>/.test(line)) {
      const body: string[] = [];
      while (i < lines.length && /^\s{0,3}>/.test(lines[i])) body.push(lines[i++].replace(/^\s{0,3}>\s?/, ''));
      blocks.push({ kind: 'quote', children: parseInline(body.join('\n')) });
    } else if (isTableRow(line) && isTableSeparator(lines[i + 1])) {
      const header = tableCells(line);
      const rows: Inline[][][] = [];
      i += 2;
      while (isTableRow(lines[i])) rows.push(tableCells(lines[i++]));
      blocks.push({ kind: 'table', header, rows });
    } else if (/^\s*([-*+]|\d+[.)])\s+/.test(line)) {
      const ordered = /^\s*\d+[.)]\s+/.test(line);
      const items: Inline[][] = [];
      const itemPattern = ordered ? /^\s*\d+[.)]\s+(.*)$/ : /^\s*[-*+]\s+(.*)$/;
      while (i < lines.length && lines[i].trim()) {
        const item = lines[i].match(itemPattern);
        if (item) items.push(parseInline(item[1]));
        else if (items.length) items[items.length - 1].push({ kind: 'text', text: `\n${lines[i].trim()}` });
        i += 1;
      }
      blocks.push({ kind: 'list', ordered, items });
    } else {
      const body: string[] = [];
      const tableStarts = (at: number) => isTableRow(lines[at]) && isTableSeparator(lines[at + 1]);
      while (i < lines.length && lines[i].trim() && !/^\s*(```|~~~|#{1,6}\s|>|[-*+]\s|\d+[.)]\s)/.test(lines[i]) && !tableStarts(i)) body.push(lines[i++]);
      if (!body.length) body.push(lines[i++]);
      blocks.push({ kind: 'paragraph', children: parseInline(body.join('\n')) });
    }
  }
}

interface Parsed {
  shown: string;
  blocks: Block[];
  starts: number[];
  /** The lines of `shown`, line ends made "\n". */
  lines: string[];
  /** Lines that further text cannot change: those that end in a line feed. */
  settledLines: number;
  /** Where the text after the last line feed starts. */
  settledAt: number;
}

const splitLines = (text: string) => text.replace(/\r\n?/g, '\n').split('\n');

function parseShown(shown: string, previous?: Parsed): Parsed {
  // A line that ends in a line feed is final, so only the text after the last one seen is split again.
  const from = previous ? previous.settledAt : 0;
  const settledAt = Math.max(from, shown.lastIndexOf('\n') + 1);
  const finished = splitLines(shown.slice(from, settledAt));
  finished.pop();
  const kept = previous ? previous.lines.slice(0, previous.settledLines) : [];
  const lines = kept.concat(finished, splitLines(shown.slice(settledAt)));
  const settledLines = kept.length + finished.length;
  // A block is kept when the block after it starts on a settled line, and so does the line after that start:
  // where a block ends is decided on those two lines (a table needs its separator line), and what follows never
  // reaches back past them.
  let keep = 0;
  if (previous) while (keep + 1 < previous.blocks.length && previous.starts[keep + 1] + 1 < previous.settledLines) keep += 1;
  const blocks = previous ? previous.blocks.slice(0, keep) : [];
  const starts = previous ? previous.starts.slice(0, keep) : [];
  parseLines(lines, previous && keep < previous.starts.length ? previous.starts[keep] : 0, blocks, starts);
  return { shown, blocks, starts, lines, settledLines, settledAt };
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

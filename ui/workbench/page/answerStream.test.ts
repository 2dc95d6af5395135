import { describe, expect, it } from 'vitest';
import type { WorkbenchMessage } from '../../shell/workbenchSessions';
import { answerStream, type Change, type StreamEvent } from './answerStream';
import {
  type Block,
  BLOCK_CHARS,
  BLOCK_LINES,
  blockRuns,
  growingMarkdown,
  type Inline,
  LINE_PIECE_CHARS,
  markdownWork,
  MAX_SHOWN_CHARS,
  parseMarkdown,
  sameRun,
  TABLE_ROW_CHARS,
} from './markdown';
import { applyEventToAnswer, answerFromResult } from './turn';
import type { RouterAnswer } from '../router';

const label = (key: string) => key;
const placeholder = (): WorkbenchMessage => ({
  id: 'msg_1_pending',
  role: 'assistant',
  content: '',
  timestamp: new Date(0),
  responseStatus: 'generating',
  runId: undefined,
});

type Step = { event: StreamEvent } | { final: Partial<RouterAnswer> } | { stop: true } | { failed: string };

const delta = (text: string): Step => ({ event: { type: 'response_delta', runId: 'run-1', messageId: 'm', delta: text } });
const event = (type: string, extra: Record<string, unknown> = {}): Step => ({ event: { type, runId: 'run-1', ...extra } });

// The turn's own writes, as the page makes them after a run event: the result, a stop, a failure.
const result = (over: Partial<RouterAnswer>): RouterAnswer =>
  ({
    runId: 'run-1',
    status: 'ok',
    intent: 'chat',
    message: '',
    answer: '',
    trace: [],
    approvals: [],
    actions: [],
    confidence: 1,
    partial: false,
    data: {},
    ...over,
  }) as RouterAnswer;
const writeOf = (step: Step): Change<WorkbenchMessage> | undefined => {
  if ('final' in step) return (message) => answerFromResult(message, result(step.final), label);
  if ('stop' in step) return (message) => ({ ...message, responseStatus: 'cancelled', responseStage: 'generationStopped' });
  if ('failed' in step) return (message) => ({ ...message, responseStatus: 'error', responseStage: `generationFailed: ${step.failed}` });
  return undefined;
};
const fold = (event: StreamEvent) => (message: WorkbenchMessage) => applyEventToAnswer(message, event, label);

/** The message after the steps with every event written at once: what the coalesced page must end with. */
function direct(steps: Step[]): WorkbenchMessage {
  return steps.reduce((message, step) => ('event' in step ? fold(step.event)(message) : writeOf(step)!(message)), placeholder());
}

/** The message after the steps through the stream, a frame firing after the steps `frameAfter` picks. */
function coalesced(steps: Step[], frameAfter: (index: number) => boolean) {
  let message = placeholder();
  let writes = 0;
  const frames: Array<() => void> = [];
  const stream = answerStream<WorkbenchMessage>(
    (_id, change) => {
      writes += 1;
      message = change(message);
    },
    (run) => frames.push(run),
  );
  steps.forEach((step, index) => {
    if ('event' in step) stream.event('s', 'm', step.event, fold);
    else stream.update('s', writeOf(step)!);
    if (frameAfter(index)) frames.splice(0).forEach((run) => run());
  });
  frames.splice(0).forEach((run) => run());
  return { message, writes };
}

const cases: Array<[string, Step[], Partial<WorkbenchMessage>]> = [
  [
    'delta, delta, tool, delta, final',
    [
      event('response_start'),
      delta('Hel'),
      delta('lo '),
      event('node_started', { node: 'ssh', message: '读取' }),
      delta('world'),
      event('response_complete'),
      { final: {} },
    ],
    { content: 'Hello world', responseStatus: 'completed', responseStage: undefined, runId: 'run-1' },
  ],
  [
    'an approval between deltas keeps the text before it',
    [event('response_start'), delta('Need '), delta('a read.'), event('approval_required', { approvalId: 'a1', message: 'waiting' })],
    { content: 'Need a read.', responseStatus: 'generating', responseStage: 'waiting' },
  ],
  [
    'cancel mid-stream',
    [event('response_start'), delta('half '), delta('an answer'), { stop: true }],
    { content: 'half an answer', responseStatus: 'cancelled' },
  ],
  [
    'an error event mid-stream',
    [event('response_start'), delta('cut '), delta('here'), event('response_error', { message: 'boom' })],
    { content: 'cut here', responseStatus: 'error', responseStage: 'boom' },
  ],
  ['a failed turn mid-stream', [event('response_start'), delta('so far'), { failed: 'socket closed' }], { content: 'so far', responseStatus: 'error' }],
  [
    'a final answer of its own replaces the streamed text once',
    [event('response_start'), delta('draft '), delta('text'), { final: { message: 'the answer' } }],
    { content: 'the answer', responseStatus: 'completed' },
  ],
  [
    'a partial answer keeps all text and its reason',
    [event('response_start'), delta('one '), delta('two'), event('response_partial', { message: 'stream_idle_timeout', reason: 'stream_idle_timeout' })],
    { content: 'one two', responseStatus: 'partial', partialKind: 'stream_idle_timeout' },
  ],
];

describe('streamed answer coalescing', () => {
  const placements: Array<[string, (index: number) => boolean]> = [
    ['no frame until the end', () => false],
    ['a frame after every step', () => true],
    ['a frame after every other step', (index) => index % 2 === 1],
  ];
  it.each(cases)('%s', (_name, steps, expected) => {
    const whole = direct(steps);
    expect(whole).toMatchObject(expected);
    for (const [, frameAfter] of placements) expect(coalesced(steps, frameAfter).message).toEqual(whole);
  });

  it('writes a long stream once per frame, not once per delta', () => {
    const steps = [event('response_start'), ...Array.from({ length: 5000 }, (_, at) => delta(`token${at} `)), event('response_complete')];
    const { message, writes } = coalesced(steps, (index) => index % 1000 === 999);
    expect(message).toEqual(direct(steps));
    // The start, five frames of text, the last delta written before the completion, and the completion.
    expect(writes).toBe(8);
  });

  it('a change to another session leaves the waiting text for its frame', () => {
    const writes: string[] = [];
    const frames: Array<() => void> = [];
    const stream = answerStream<string>(
      (id, change) => writes.push(`${id}:${change('')}`),
      (run) => frames.push(run),
    );
    stream.event('a', 'm', { type: 'response_delta', delta: 'x' }, (event) => () => String(event.delta));
    stream.event('a', 'm', { type: 'response_delta', delta: 'y' }, (event) => () => String(event.delta));
    stream.update('b', () => 'other');
    expect(writes).toEqual(['b:other']);
    frames.forEach((run) => run());
    expect(writes).toEqual(['b:other', 'a:xy']);
  });
});

const ANSWER = [
  '# Port report',
  '',
  'GE0/0/2 is **down** with `120` input errors; see [the guide](/knowledge-base).',
  '',
  '| Port | State |',
  '| --- | --- |',
  '| GE0/0/1 | up |',
  '| GE0/0/2 | down |',
  '',
  '```',
  'display interface GE0/0/2',
  '',
  'GE0/0/2 current state : DOWN',
  '```',
  '> a quoted',
  '> note',
  '1. first',
  '2. second',
  'a paragraph line',
  '| not | a table |',
  '---',
  '* item\r\n* more\r\n\r\nlast words',
].join('\n');

describe('a growing answer', () => {
  // Each line end the parser knows, and the answer streaming (said to only grow) or not.
  it.each([
    ['line feeds', ANSWER, false],
    ['line feeds, streaming', ANSWER, true],
    ['carriage returns and line feeds, streaming', ANSWER.replace(/\r?\n/g, '\r\n'), true],
    ['carriage returns alone, streaming', ANSWER.replace(/\r?\n/g, '\r'), true],
  ])('parses every prefix as the whole parser does, with %s', (_name, answer, streaming) => {
    const parse = growingMarkdown();
    for (let at = 0; at <= answer.length; at += 1) expect(parse(answer.slice(0, at), streaming), `at ${at}`).toEqual(parseMarkdown(answer.slice(0, at)));
  });

  it('past what is shown, a streaming answer keeps its blocks and counts what arrived', () => {
    const parse = growingMarkdown();
    const long = `${ANSWER}\n\n`.repeat(Math.ceil(MAX_SHOWN_CHARS / ANSWER.length) + 1);
    const first = parse(long, true);
    expect(first).toEqual(parseMarkdown(long));
    const grown = parse(`${long}more text`, true);
    expect(grown.slice(0, -1)).toEqual(first.slice(0, -1));
    grown.slice(0, -1).forEach((block, at) => expect(block).toBe(first[at]));
    expect(grown.at(-1)).toEqual({ kind: 'cut', shown: MAX_SHOWN_CHARS, total: long.length + 'more text'.length });
    // Once it no longer streams, its text is compared again: a different text is parsed whole.
    const other = `changed ${long}`;
    expect(parse(other)).toEqual(parseMarkdown(other));
  });

  it('draws again only the runs a growth reached, and every run it keeps shows what the whole text would', () => {
    // An answer long enough for many runs of blocks, arriving in pieces of uneven size (a frame's worth each).
    const sections = Array.from({ length: 80 }, (_, n) => ANSWER.replace('Port report', `Port report ${n}`).replace(/\r?\n/g, n % 3 ? '\n' : '\r\n'));
    const answer = sections.join('\n\n');
    const parse = growingMarkdown();
    let drawn: Block[][] = [];
    let most = 0;
    for (let at = 0, step = 1; at < answer.length; step += 1) {
      at = Math.min(answer.length, at + ((step * 37) % 211) + 1);
      const blocks = parse(answer.slice(0, at), true);
      const runs = blockRuns(blocks);
      let redrawn = 0;
      runs.forEach((run, index) => {
        if (drawn[index] && sameRun(drawn[index], run)) expect(run, `at ${at}, run ${index}`).toEqual(drawn[index]);
        else redrawn += 1;
      });
      most = Math.max(most, redrawn);
      // What is kept on the page is what the run would hold had the text been parsed whole.
      const kept = runs.map((run, index) => (drawn[index] && sameRun(drawn[index], run) ? drawn[index] : run));
      expect(kept.flat(), `at ${at}`).toEqual(parseMarkdown(answer.slice(0, at)));
      drawn = kept;
    }
    expect(drawn.length).toBeGreaterThan(8);
    // A piece reaches the run it ends in and, where a block it closes began in the run before, that one.
    expect(most).toBeLessThanOrEqual(2);
  });

  // Four times the answer in pieces of the same size costs about four times the parsing, not sixteen: each piece
  // reads the blocks it may still change, never the answer again.
  it.each([
    ['4 characters', 4],
    ['a read of 300 characters', 300],
  ])('parses a growing answer in proportion to what arrived, in pieces of %s', (_name, piece) => {
    const parsedFor = (sections: number) => {
      const answer = Array.from({ length: sections }, (_, n) => ANSWER.replace('Port report', `Port report ${n}`)).join('\n\n');
      const parse = growingMarkdown();
      const before = markdownWork.parsedChars;
      Object.assign(markdownWork, { mostParsedAtOnce: 0, mostArrivedAtOnce: 0 });
      for (let at = piece; at < answer.length + piece; at += piece) parse(answer.slice(0, at), true);
      return { parsed: markdownWork.parsedChars - before, length: answer.length };
    };
    const short = parsedFor(20);
    const long = parsedFor(80);
    expect(long.length).toBeLessThan(MAX_SHOWN_CHARS);
    expect(long.parsed / short.parsed).toBeLessThan(5);
    // Each piece reads at most the last few lines of the answer again.
    expect(long.parsed).toBeLessThan(long.length + (long.length / piece) * 400);
    expect(markdownWork.mostArrivedAtOnce).toBe(piece);
    expect(markdownWork.mostParsedAtOnce).toBeLessThan(piece + 400);
  });

  it('keeps the blocks the new text cannot change and parses any other text whole', () => {
    const parse = growingMarkdown();
    const before = parse(ANSWER);
    const after = parse(`${ANSWER}\n\nmore text`);
    expect(after.slice(0, 5)).toEqual(before.slice(0, 5));
    after.slice(0, 5).forEach((block, at) => expect(block).toBe(before[at]));
    expect(parse('another answer')).toEqual(parseMarkdown('another answer'));
  });

  // One block of 300 lines of each kind, lines that look like other blocks inside the code: however long a block
  // runs, it is drawn in pieces of at most BLOCK_LINES lines that hold every line once, in order.
  const plain = (runs: Inline[]): string =>
    runs
      .map((run) => (run.kind === 'text' || run.kind === 'code' ? run.text : run.kind === 'link' ? plain(run.children) : `**${plain(run.children)}**`))
      .join('');
  const lineOf = (n: number) => `line ${n} of GE0/0/${n % 48} is **down**`;
  const numbers = Array.from({ length: 300 }, (_, n) => n);
  const LONG_BLOCKS: Array<[string, string, (blocks: Block[]) => string[]]> = [
    ['a paragraph', numbers.map(lineOf).join('\n'), (blocks) => blocks.flatMap((b) => (b.kind === 'paragraph' ? plain(b.children).split('\n') : []))],
    ['a quote', numbers.map((n) => `> ${lineOf(n)}`).join('\n'), (blocks) => blocks.flatMap((b) => (b.kind === 'quote' ? plain(b.children).split('\n') : []))],
    [
      'a code block',
      ['```text', ...numbers.map((n) => (n % 7 === 0 ? '' : n % 5 === 0 ? `# ${n} - | a | b |` : lineOf(n))), '```', 'after'].join('\n'),
      (blocks) => blocks.flatMap((b) => (b.kind === 'code' ? b.text.split('\n') : [])),
    ],
    [
      'an ordered list',
      numbers.map((n) => `${n + 1}. ${lineOf(n)}`).join('\n'),
      (blocks) => blocks.flatMap((b) => (b.kind === 'list' ? b.items.map((item, at) => `${(b.start ?? 1) + at}. ${plain(item)}`) : [])),
    ],
    [
      'a table',
      ['| Port | State |', '| --- | --- |', ...numbers.map((n) => `| GE0/0/${n} | ${n % 3 ? 'up' : 'down'} |`)].join('\n'),
      (blocks) =>
        blocks.flatMap((b) =>
          b.kind === 'table' ? [...(b.continues ? [] : [plain(b.header.flat())]), ...b.rows.map((row) => row.map(plain).join(' | '))] : [],
        ),
    ],
  ];
  const wholeLines: Record<string, string[]> = {
    'a paragraph': numbers.map((n) => plain(parseMarkdown(lineOf(n)).flatMap((b) => (b.kind === 'paragraph' ? b.children : [])))),
    'a quote': numbers.map((n) => plain(parseMarkdown(lineOf(n)).flatMap((b) => (b.kind === 'paragraph' ? b.children : [])))),
    'a code block': numbers.map((n) => (n % 7 === 0 ? '' : n % 5 === 0 ? `# ${n} - | a | b |` : lineOf(n))),
    'an ordered list': numbers.map((n) => `${n + 1}. ${plain(parseMarkdown(lineOf(n)).flatMap((b) => (b.kind === 'paragraph' ? b.children : [])))}`),
    'a table': ['PortState', ...numbers.map((n) => `GE0/0/${n} | ${n % 3 ? 'up' : 'down'}`)],
  };

  it.each(LONG_BLOCKS)('draws %s of 300 lines in small pieces holding each line once', (name, text, linesOf) => {
    const blocks = parseMarkdown(text).filter((block) => block.kind !== 'paragraph' || name === 'a paragraph' || plain(block.children) !== 'after');
    expect(blocks.length).toBeGreaterThanOrEqual(300 / BLOCK_LINES);
    blocks.forEach((block, at) => expect((block as { continues?: true }).continues, `${name}, piece ${at}`).toBe(at > 0 ? true : undefined));
    expect(linesOf(blocks)).toEqual(wholeLines[name]);
  });

  // Streamed 7 characters at a time, each prefix parses as the whole parser does, each piece parses at most one
  // block's worth again, and only the last few blocks are new objects.
  it.each(LONG_BLOCKS)('parses %s growing in pieces as a whole and reads only its last piece again', (name, text) => {
    const parse = growingMarkdown();
    let most = 0;
    let mostNew = 0;
    let before = new Set<Block>();
    for (let at = 7; at < text.length + 7; at += 7) {
      const prefix = text.slice(0, at);
      markdownWork.mostParsedAtOnce = 0;
      const blocks = parse(prefix, true);
      most = Math.max(most, markdownWork.mostParsedAtOnce);
      expect(blocks, `${name} at ${at}`).toEqual(parseMarkdown(prefix));
      mostNew = Math.max(mostNew, blocks.filter((block) => !before.has(block)).length);
      before = new Set(blocks);
    }
    // The longest line here is under 100 characters: a piece is at most BLOCK_LINES lines, and the reading starts
    // at the last piece's first line or the one before it.
    expect(most).toBeLessThan(2 * Math.min(BLOCK_CHARS, BLOCK_LINES * 100) + 7);
    expect(most).toBeLessThan(text.length / 2);
    // New objects: the last piece, the one before it while the line after their border is unfinished, and that line.
    expect(mostNew).toBeLessThanOrEqual(3);
  });

  // One line of 150,000 characters, and bold or code that crosses where a long block is cut in pieces. Every piece
  // stays bounded, the pieces hold the text once and in order (a piece of a line follows without a line break),
  // no mark of a closed span is left showing, and a growing answer parses as the whole one does.
  const words = (count: number, word: (n: number) => string) => Array.from({ length: count }, (_, n) => word(n)).join(' ');
  const strongTexts = (runs: Inline[]): string[] =>
    runs.flatMap((run) => (run.kind === 'strong' ? [plain(run.children)] : 'children' in run ? strongTexts(run.children) : []));
  const textOf = (runs: Inline[]): string => runs.map((run) => ('children' in run ? textOf(run.children) : run.text)).join('');
  // The pieces' text with no marks; a border between pieces is no character (a line end there is left out of both).
  const shownText = (blocks: Block[]) =>
    blocks
      .map((b) =>
        b.kind === 'paragraph' || b.kind === 'quote' ? textOf(b.children) : b.kind === 'code' ? b.text : b.kind === 'list' ? b.items.map(textOf).join('') : '',
      )
      .join('');
  const HUGE: Array<[string, string, { text: string; strong: string[] }]> = [
    ['one line of words', words(20000, (n) => `word${n}`), { text: words(20000, (n) => `word${n}`), strong: [] }],
    ['one line with no blank and emoji at every cut', '𝄞x'.repeat(50000), { text: '𝄞x'.repeat(50000), strong: [] }],
    [
      'one line with bold every 997 words',
      words(15000, (n) => (n % 997 === 0 ? `**bold${n} word${n}**` : `w${n}`)),
      {
        text: words(15000, (n) => (n % 997 === 0 ? `bold${n} word${n}` : `w${n}`)),
        strong: Array.from({ length: 16 }, (_, k) => `bold${k * 997} word${k * 997}`),
      },
    ],
    ['a code block of one long line', '```\n' + 'QUJD'.repeat(30000) + '\n```', { text: 'QUJD'.repeat(30000), strong: [] }],
    ['a list item of one long line', '- ' + words(12000, (n) => `li${n}`), { text: words(12000, (n) => `li${n}`), strong: [] }],
    ['a quote of one long line', '> ' + words(12000, (n) => `q${n}`), { text: words(12000, (n) => `q${n}`), strong: [] }],
    [
      '300 lines with bold across every other line end, and so across each border of 40 lines',
      numbers.map((n) => (n % 2 ? `line ${n} starts **bold${n}` : `and ends${n}${n ? '**' : ''} here`)).join('\n'),
      {
        // The last line's mark is never closed, so it shows.
        text: numbers.map((n) => (n % 2 ? `line ${n} starts ${n === 299 ? '**' : ''}bold${n}` : `and ends${n} here`)).join('\n'),
        strong: numbers.filter((n) => n % 2 === 1 && n < 299).map((n) => `bold${n}\nand ends${n + 1}`),
      },
    ],
    [
      'a quote of 300 lines with code across line ends and borders',
      numbers.map((n) => (n % 2 ? `> line ${n} \`code${n}` : `> and${n}${n ? '`' : ''} more`)).join('\n'),
      { text: numbers.map((n) => (n % 2 ? `line ${n} ${n === 299 ? '`' : ''}code${n}` : `and${n} more`)).join('\n'), strong: [] },
    ],
    [
      'one line with bold of three words in every sentence',
      'The port GE0/0/2 flaps **every few seconds** under load. '.repeat(2500),
      { text: 'The port GE0/0/2 flaps every few seconds under load. '.repeat(2500), strong: Array.from({ length: 2500 }, () => 'every few seconds') },
    ],
    ['a line of 9,000 dashes', '-'.repeat(9000), { text: '-'.repeat(9000), strong: [] }],
    ['a long line after a lone carriage return', `start\r${words(20000, (n) => `cr${n}`)}`, { text: `start\n${words(20000, (n) => `cr${n}`)}`, strong: [] }],
    [
      'a paragraph of 3,000-character lines with a lone star',
      Array.from({ length: 12 }, (_, n) => (n ? '' : 'a lone * here ') + `l${n} `.padEnd(2990, 'abcdefghi ')).join('\n'),
      { text: Array.from({ length: 12 }, (_, n) => (n ? '' : 'a lone * here ') + `l${n} `.padEnd(2990, 'abcdefghi ')).join('\n'), strong: [] },
    ],
  ];

  // A table row wider than a line piece stays one row, whole or growing: the table goes on after it.
  const wideCell = words(900, (n) => `c${n}`);
  it.each([
    ['a wide row', `| a | b |\n|---|---|\n| ${wideCell} | y |\n| later | row |\n`, [wideCell, 'later']],
    ['a wide header', `| ${wideCell} | b |\n|---|---|\n| x | y |\n| later | row |`, ['x', 'later']],
  ])('keeps %s of a table in one row', (_name, text, firstCells) => {
    expect(wideCell.length).toBeGreaterThan(LINE_PIECE_CHARS);
    const blocks = parseMarkdown(text);
    // A table may go on in further pieces, drawn as one table.
    expect(blocks.every((b) => b.kind === 'table' && (b === blocks[0] || b.continues))).toBe(true);
    expect(blocks.flatMap((b) => (b.kind === 'table' ? b.rows.map((row) => plain(row[0])) : []))).toEqual(firstCells);
    const parse = growingMarkdown();
    for (let at = 997; at < text.length + 997; at += 997) expect(parse(text.slice(0, at), true), `at ${at}`).toEqual(parseMarkdown(text.slice(0, at)));
  });

  it('ends a table before a row too wide to keep whole, never drawing its first piece as a row', () => {
    // Every blank follows a pipe, so every piece of the cut line ends in one.
    const wide = `| ${'abc| '.repeat(14000)}`;
    expect(wide.length).toBeGreaterThan(TABLE_ROW_CHARS);
    const blocks = parseMarkdown(`| a | b |\n|---|---|\n| x | y |\n${wide}\n| later | row |`);
    expect(blocks.flatMap((b) => (b.kind === 'table' ? b.rows.map((row) => plain(row[0])) : []))).toEqual(['x']);
    expect(blocks.filter((b) => b.kind === 'paragraph').length).toBeGreaterThan(wide.length / (2 * BLOCK_CHARS));
  });

  // A heading longer than a line piece is drawn as headings of its level, whole or growing; no mark shows as text.
  const longTitle = words(2000, (n) => (n % 300 === 7 ? `**GE0/0/${n}**` : `flap${n}`));
  it.each([
    ['a level-one heading', `# ${longTitle}\nafter it`, 1, longTitle],
    ['a level-three heading with closing marks', `### ${longTitle} ###\n\nafter it`, 3, longTitle],
    ['a heading as the last line', `## ${longTitle}`, 2, longTitle],
  ])('keeps %s over many pieces one heading', (_name, text, level, title) => {
    const blocks = parseMarkdown(text);
    const headings = blocks.filter((b) => b.kind === 'heading');
    expect(headings.length).toBeGreaterThan(title.length / (2 * LINE_PIECE_CHARS));
    expect(headings.map((b) => [b.level, !!b.continues])).toEqual(headings.map((_, at) => [level, at > 0]));
    expect(blocks.slice(0, headings.length)).toEqual(headings);
    expect(headings.map((b) => plain(b.children)).join('')).toBe(title);
    expect(blocks.slice(headings.length).map((b) => (b.kind === 'paragraph' ? plain(b.children) : b.kind))).toEqual(
      text.endsWith('after it') ? ['after it'] : [],
    );
    const parse = growingMarkdown();
    for (let at = 1013; at < text.length + 1013; at += 1013) expect(parse(text.slice(0, at), true), `at ${at}`).toEqual(parseMarkdown(text.slice(0, at)));
  });

  it('takes the closing marks off a long heading wherever the cut falls near them', () => {
    const shown: string[] = [];
    for (let length = 3900; length <= 4200; length += 1) {
      const title = words(length, (n) => `p${n}`)
        .slice(0, length)
        .trimEnd();
      const blocks = parseMarkdown(`### ${title} ###\n\nafter it`);
      const headings = blocks.filter((b) => b.kind === 'heading');
      const text = headings.map((b) => plain(b.children)).join('');
      if (text !== title || headings.some((b) => /^\s*#*\s*$/.test(plain(b.children)))) shown.push(`${length}: ${JSON.stringify(text.slice(-12))}`);
    }
    expect(shown).toEqual([]);
  });

  it.each(HUGE)('cuts %s into bounded pieces that show it whole', (_name, text, expected) => {
    const blocks = parseMarkdown(text);
    expect(blocks.length).toBeGreaterThan(text.length / (2 * BLOCK_CHARS + 200));
    // A line end between pieces counts as a character.
    for (const block of blocks) expect(shownText([block]).length).toBeLessThanOrEqual(2 * Math.max(BLOCK_CHARS, LINE_PIECE_CHARS));
    const strong = blocks.flatMap((b) => (b.kind === 'paragraph' || b.kind === 'quote' ? strongTexts(b.children) : []));
    expect(strong).toEqual(expected.strong);
    const inlineCode = blocks.flatMap((b) => (b.kind === 'quote' ? b.children.filter((run) => run.kind === 'code') : []));
    if (text.includes('`code')) expect(inlineCode).toHaveLength(149);
    const lineEndsOut = (shown: string) => (text.includes('\n') && !text.startsWith('```') ? shown.replace(/\n/g, '') : shown);
    expect(lineEndsOut(shownText(blocks))).toBe(lineEndsOut(expected.text));
  });

  it.each(HUGE)('parses %s growing as the whole parse, reading a bounded tail each time', (_name, text) => {
    const parse = growingMarkdown();
    let most = 0;
    const step = 1009;
    for (let at = step; at < text.length + step; at += step) {
      const prefix = text.slice(0, at);
      markdownWork.mostParsedAtOnce = 0;
      const blocks = parse(prefix, true);
      most = Math.max(most, markdownWork.mostParsedAtOnce);
      expect(blocks, `at ${at}`).toEqual(parseMarkdown(prefix));
    }
    expect(most).toBeLessThan(step + 6 * Math.max(BLOCK_CHARS, LINE_PIECE_CHARS));
  });
});

import { existsSync, readdirSync, readFileSync } from 'node:fs';
import { dirname, join, relative, resolve } from 'node:path';
import { expect } from 'vitest';
import { parse as parseYaml } from 'yaml';

// Captures of real device output for the parser table tests: <platform>/<command>/<case>.raw is what the device
// printed, <case>.yml the records a reference parser read from it (`parsed_sample`, its own field names). They
// live in the shared folder beside the repository and are read from there, never copied in.

export type ReferenceRecord = Record<string, string | string[]>;

export interface Capture {
  /** "<platform>/<command>/<case>" */
  name: string;
  raw: string;
  records: ReferenceRecord[];
  /** Held back from tuning: every fifth capture of the whole sorted corpus, so the rule picks no favourites. */
  heldBack: boolean;
}

function repositoryRoot(): string {
  for (let dir = resolve(__dirname); ; dir = dirname(dir)) {
    if (existsSync(join(dir, 'ui', 'package.json')) && existsSync(join(dir, 'CMakeLists.txt'))) return dir;
    if (dirname(dir) === dir) throw new Error(`no repository root above ${__dirname}`);
  }
}

/** The shared folder beside the repository; a worktree further down finds it beside an ancestor. */
function findCorpusRoot(): string {
  const root = repositoryRoot();
  for (let dir = dirname(root); ; dir = dirname(dir)) {
    const candidate = join(dir, 'shared', 'corpus', 'device-output');
    if (existsSync(candidate)) return candidate;
    if (dirname(dir) === dir) return resolve(root, '..', 'shared', 'corpus', 'device-output');
  }
}

export const corpusRoot = findCorpusRoot();

/**
 * A clone without the captures skips the tables that read them (the run names the skip once, see
 * deviceOutputCorpus.setup.ts); under CI (CI set) they run and fail with the missing folder.
 */
export const skipWithoutCorpus = !existsSync(corpusRoot) && !process.env.CI;

function allRawFiles(): string[] {
  if (skipWithoutCorpus) return [];
  if (!existsSync(corpusRoot)) throw new Error(`device output captures missing: ${corpusRoot}`);
  return readdirSync(corpusRoot, { recursive: true, encoding: 'utf8' })
    .filter((file) => file.endsWith('.raw'))
    .map((file) => file.split('\\').join('/'))
    .sort();
}

let sortedRaw: string[] | undefined;
const rawFiles = () => (sortedRaw ??= allRawFiles());

/** Every "<platform>/<command>" folder that holds captures. */
export function captureCommands(): string[] {
  return [...new Set(rawFiles().map((file) => file.split('/').slice(0, 2).join('/')))].sort();
}

export function capturesOf(command: string): Capture[] {
  return rawFiles().flatMap((file, index) => {
    if (!file.startsWith(`${command}/`)) return [];
    const base = file.slice(0, -'.raw'.length);
    const yml = parseYaml(readFileSync(join(corpusRoot, `${base}.yml`), 'utf8'), { maxAliasCount: 0 }) as {
      parsed_sample?: ReferenceRecord[];
    } | null;
    return [
      {
        name: relative(corpusRoot, join(corpusRoot, base)),
        raw: readFileSync(join(corpusRoot, file), 'utf8'),
        records: yml?.parsed_sample ?? [],
        heldBack: index % 5 === 4,
      },
    ];
  });
}

/** A reference field as one text: a list (the lines of a wrapped cell) gives all its lines, blank-separated. */
export function field(record: ReferenceRecord, name: string): string {
  const value = record[name];
  return (Array.isArray(value) ? value.map((line) => line.trim()).join(' ') : (value ?? '')).trim();
}

/** A reference field that lists several values (the serials of a stack's members): its first value. */
export function firstValue(record: ReferenceRecord, name: string): string {
  const value = record[name];
  return (Array.isArray(value) ? (value[0] ?? '') : (value ?? '')).trim();
}

export type Row = Record<string, string | undefined>;

export interface Score {
  expected: number;
  right: number;
  junk: number;
}

const blankless = (value: string | undefined) => (value ?? '').replace(/\s+/g, '').toLowerCase();

/**
 * Expected rows against parsed rows: a row is right when a parsed row equals it in every field (blanks and case
 * aside), each parsed row counting once; a parsed row is junk when its key field matches no expected row's.
 */
export function scoreRows(expected: Row[], parsed: Row[], key: string): Score {
  const fields = [...new Set(expected.flatMap((row) => Object.keys(row)))];
  const sameRow = (a: Row, b: Row) => fields.every((name) => blankless(a[name]) === blankless(b[name]));
  const unused = [...parsed];
  let right = 0;
  for (const row of expected) {
    const at = unused.findIndex((candidate) => sameRow(row, candidate));
    if (at >= 0) {
      unused.splice(at, 1);
      right += 1;
    }
  }
  const keys = new Set(expected.map((row) => blankless(row[key])));
  const junk = parsed.filter((row) => !keys.has(blankless(row[key]))).length;
  return { expected: expected.length, right, junk };
}

export function addScores(a: Score, b: Score): Score {
  return { expected: a.expected + b.expected, right: a.right + b.right, junk: a.junk + b.junk };
}

export const noScore: Score = { expected: 0, right: 0, junk: 0 };

/** One line per command and one for the total, for the test log. */
export function scoreReport(title: string, rows: Array<[string, Score]>): string {
  const total = rows.reduce((sum, [, score]) => addScores(sum, score), noScore);
  const line = (name: string, s: Score) =>
    `${name.padEnd(58)} right ${String(s.right).padStart(4)} / expected ${String(s.expected).padStart(4)}   junk ${s.junk}`;
  return [title, ...rows.map(([name, score]) => line(name, score)), line('total', total)].join('\n');
}

export const share = (score: Score) => (score.expected ? score.right / score.expected : 1);

/** Per command, the summed score of its captures in the tuning set or in the held-back set. */
export function scoreByCommand(scorers: Record<string, (capture: Capture) => Score>, heldBack: boolean): Array<[string, Score]> {
  return Object.entries(scorers).map(([command, score]) => [
    command,
    capturesOf(command)
      .filter((capture) => capture.heldBack === heldBack)
      .reduce((sum, capture) => addScores(sum, score(capture)), noScore),
  ]);
}

/** The goal over a set: at least 95 in 100 expected rows right and no junk row; the figures go to the log. */
export function expectGoal(title: string, rows: Array<[string, Score]>): void {
  console.info(scoreReport(title, rows));
  const total = rows.reduce((sum, [, score]) => addScores(sum, score), noScore);
  expect(share(total), title).toBeGreaterThanOrEqual(0.95);
  for (const [command, score] of rows) expect(score.junk, command).toBe(0);
}

/** The two sets a table test checks alike. */
export const captureSets = [
  ['tuning set', false],
  ['held-back set', true],
] as const;

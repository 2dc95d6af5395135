import { readdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { describe, expect, it } from 'vitest';
import { neighborNameKey, parseNeighborOutput, readNeighborOutput } from './neighbors';

// Neighbour tables as file pairs under fixtures/neighbors/<family>/: <case>.raw holds the output as the device
// prints it, <case>.expected.json the entries read from it, or, for text that is no table, the entries (none) and
// the message kept. A vendor quirk is a new pair. Nokia's port names ("1/1/3") are names only on a Nokia device, so
// its tables are read as from one.

const root = join(__dirname, 'fixtures', 'neighbors');
const files = readdirSync(root, { recursive: true, encoding: 'utf8' }).filter((f) => /\.(raw|expected\.json)$/.test(f));
const bases = (suffix: string) =>
  files
    .filter((f) => f.endsWith(suffix))
    .map((f) => f.slice(0, -suffix.length))
    .sort();
const cases = bases('.raw').map((base) => ({
  name: base,
  raw: readFileSync(join(root, `${base}.raw`), 'utf8'),
  expected: JSON.parse(readFileSync(join(root, `${base}.expected.json`), 'utf8')) as unknown,
}));

describe('neighbour output fixtures', () => {
  it('every raw output has its expectation, and every expectation its raw output', () => {
    expect(bases('.expected.json')).toEqual(bases('.raw'));
    expect(cases.length).toBeGreaterThan(0);
  });

  it.each(cases)('$name', ({ name, raw, expected }) => {
    const reading = JSON.parse(JSON.stringify(readNeighborOutput(raw, name.startsWith('nokia/') ? 'nokia' : undefined))) as unknown;
    expect(reading).toEqual(Array.isArray(expected) ? { entries: expected } : expected);
  });

  it.each([
    ['empty text', ''],
    ['blanks only', '  \n\t\n'],
    ['only noise', '<SW1>\n-----\nTotal entries displayed: 0'],
  ])('%s reads nothing', (_name, raw) => {
    expect(parseNeighborOutput(raw)).toEqual([]);
  });
});

describe('neighbour name keys', () => {
  it.each([
    ['SW1.corp.example.com', 'sw1'],
    ['sw1', 'sw1'],
    ['SW1(FOC1234X0AB)', 'sw1'],
    ['  "SW1"  ', 'sw1'],
    ["'core-sw'.lab", 'core-sw'],
    ['10.0.0.1', '10.0.0.1'],
    ['10.0.0.1.lab', '10'],
    ['SW1 (stack) x', 'sw1 (stack) x'],
  ])('%s -> %s', (name, key) => {
    expect(neighborNameKey(name)).toBe(key);
  });
});

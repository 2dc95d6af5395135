import { describe, expect, it } from 'vitest';
import * as parsers from './parsers';

// Outputs that are awkward as files: generated lengths and input that is not text at all.

const EVERY_PARSER = Object.entries(parsers as Record<string, unknown>).filter(
  (entry): entry is [string, (output: unknown) => unknown] => typeof entry[1] === 'function',
);

describe('parsers never throw', () => {
  const hostile: Array<[string, unknown]> = [
    ['undefined', undefined],
    ['a number', 42],
    ['an object', { output: 'x' }],
    ['only line feeds', '\n\n\r\n'],
    ['a long run without line breaks', 'Serial '.repeat(20000)],
    ['unpaired surrogates and controls', '\ud800\u0000\u001b[0m%%\\'],
  ];
  it.each(EVERY_PARSER)('%s', (_name, parse) => {
    for (const [label, input] of hostile) expect(() => parse(input), label).not.toThrow();
  });
});

describe('parseLogEntries', () => {
  it('keeps the first 100 of 150 entries', () => {
    const output = Array.from({ length: 150 }, (_, i) => `Dec 14 10:00:${String(i % 60).padStart(2, '0')} 2026 host: line ${i}`).join('\n');
    const entries = parsers.parseLogEntries(output);
    expect(entries).toHaveLength(100);
    expect(entries[99].message).toBe(`00:39 2026 host: line 99`);
  });
});

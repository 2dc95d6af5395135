/// <reference types="node" />
import { describe, expect, it } from 'vitest';
import { csvCell, csvRow, sanitizeFileName } from './csv';
import { formatDateTime, formatTime } from './dates';

// Local time is what the interface shows; pin it so the expected texts hold on every machine.
process.env.TZ = 'UTC';

describe('csvCell', () => {
  it.each<[unknown, string]>([
    [null, ''],
    [undefined, ''],
    ['plain', 'plain'],
    [12, '12'],
    ['a,b', '"a,b"'],
    ['say "hi"', '"say ""hi"""'],
    ['line1\nline2', '"line1\nline2"'],
    ['cr\r', '"cr\r"'],
    // spreadsheet formulas stay text
    ['=HYPERLINK("http://x","y")', '"\'=HYPERLINK(""http://x"",""y"")"'],
    ['+cmd', "'+cmd"],
    ['-2+3', "'-2+3"],
    ['@SUM(A1)', "'@SUM(A1)"],
    ['\tTAB', "'\tTAB"],
    // numbers written as text are not formulas
    ['-5', '-5'],
    ['+3.5', '+3.5'],
    [-7, '-7'],
  ])('%j', (value, expected) => {
    expect(csvCell(value)).toBe(expected);
  });

  it('joins a row', () => {
    expect(csvRow(['a', null, 'b,c', 3])).toBe('a,,"b,c",3');
  });

  it('replaces characters that file names cannot hold', () => {
    expect(sanitizeFileName('a\\b/c:d*e?f"g<h>i|j.csv')).toBe('a-b-c-d-e-f-g-h-i-j.csv');
  });
});

describe('date formatting', () => {
  const instant = '2026-01-05T08:03:04Z';

  it.each<[unknown, 'zh-CN' | 'en-US', string, string]>([
    [instant, 'zh-CN', '2026/1/5 08:03:04', '08:03:04'],
    [instant, 'en-US', '1/5/2026, 8:03:04 AM', '8:03:04 AM'],
    [Date.parse(instant), 'zh-CN', '2026/1/5 08:03:04', '08:03:04'],
    ['', 'zh-CN', '-', '-'],
    [null, 'en-US', '-', '-'],
    ['not a date', 'en-US', 'not a date', 'not a date'],
  ])('%j in %s', (value, language, dateTime, time) => {
    expect(formatDateTime(value, language)).toBe(dateTime);
    expect(formatTime(value, language)).toBe(time);
  });
});

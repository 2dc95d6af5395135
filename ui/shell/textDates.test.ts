import { describe, expect, it } from 'vitest';
import { findDateRanges, findDates } from './textDates';

const NOW = new Date('2026-07-10T09:00:00Z');

describe('dates in a question', () => {
  // Every day a date can be: both orders of day and month where both are days, one where only one is.
  it.each([
    ['7/1/25', [['2025-07-01'], ['2025-01-07']]],
    ['25/12/25', [['2025-12-25']]],
    ['12/30/2025', [['2025-12-30']]],
    ['2025-07-18', [['2025-07-18']]],
    ['2025.7.18', [['2025-07-18']]],
    ['2025 年 7 月 18 日', [['2025-07-18']]],
    ['7月18号', [['2026-07-18']]],
    ['Jul. 18th, 2025', [['2025-07-18']]],
    ['18 Sept 2025', [['2025-09-18']]],
    // No day at all, or part of an address, a name or a path.
    ['2/30/25', []],
    ['10.0.0.1/24', []],
    ['xe-1/1/25', []],
    ['1/1/c1/1', []],
    ['Junos 21 on the core', []],
    ['it may 2 times', []],
    ['May 2, 2025', [['2025-05-02']]],
  ])('reads %j as %j', (text, days) => {
    const iso = (day: { year: number; month: number; day: number }) => `${day.year}-${String(day.month).padStart(2, '0')}-${String(day.day).padStart(2, '0')}`;
    const found = findDates(text, NOW).map((date) => date.readings.map(iso));
    expect(found.flat()).toEqual(days.flat());
  });

  // A pair reads in the order with the shortest span; one date alone is a start after "since" words and an end
  // after "until" words, and nothing otherwise.
  it.each([
    ['logs between 7/1/25 and 7/3/25', [{ from: '2025-07-01', to: '2025-07-03' }]],
    ['from 1/7/25 to 3/7/25', [{ from: '2025-07-01', to: '2025-07-03' }]],
    ['25/12/25 to 2/1/26', [{ from: '2025-12-25', to: '2026-01-02' }]],
    // Both dates of a pair are read in one order: neither puts "7/3/25 to 7/1/25" in order, and "7/1/25 to 7/1/26"
    // is a year (July to July), never July to 7 January.
    ['7/3/25 to 7/1/25', []],
    ['7/1/25 to 7/1/26', [{ from: '2025-07-01', to: '2026-07-01' }]],
    ['2025-07-01-2025-07-03', [{ from: '2025-07-01', to: '2025-07-03' }]],
    ['Jul 1-Jul 3', [{ from: '2026-07-01', to: '2026-07-03' }]],
    ['since 7/1/25', [{ from: '2025-07-01' }]],
    ['自 2025年7月1日 起', [{ from: '2025-07-01' }]],
    ['7月1日以来', [{ from: '2026-07-01' }]],
    ['until Jul 3', [{ to: '2026-07-03' }]],
    ['截至 2025-07-03', [{ to: '2025-07-03' }]],
    ['rebooted on 7/1/25', []],
    // "and" joins a pair only after "between"; a pair out of any order, or years apart, is two dates.
    ['7/1/25 and 7/3/25', []],
    ['from 2025-07-03 to 2025-07-01', []],
    ['from 2019-07-01 to 2025-07-01', [{ from: '2019-07-01', to: '2025-07-01' }]],
    ['from 7/1/19 to 7/1/25', []],
    ['from 1/1/10 to 1/1/12', []],
    // A second end leaves out what it shares with the first; a time of day may follow each end.
    ['7月1日至3日', [{ from: '2026-07-01', to: '2026-07-03' }]],
    ['7月1日到3日的日志', [{ from: '2026-07-01', to: '2026-07-03' }]],
    ['2025年7月1日到3日', [{ from: '2025-07-01', to: '2025-07-03' }]],
    ['Jul 1-3', [{ from: '2026-07-01', to: '2026-07-03' }]],
    ['2025-07-01~03', [{ from: '2025-07-01', to: '2025-07-03' }]],
    ['from May 1 to May 3', [{ from: '2026-05-01', to: '2026-05-03' }]],
    ['01.07.2025 to 03.07.2025', [{ from: '2025-07-01', to: '2025-07-03' }]],
    ['show log from 7/1/25 10:00 to 7/1/25 12:00', [{ from: '2025-07-01', to: '2025-07-01' }]],
    ['2025-07-01 10:00 to 2025-07-01 12:00', [{ from: '2025-07-01', to: '2025-07-01' }]],
    ['you may 2 times', []],
    // A dotted year-first number after a word of software is a version; dotted dates elsewhere are dates.
    ['upgrade from 2024.1.1 to 2024.3.5', []],
    ['firmware 2023.10.1 - 2023.10.5', []],
    ['版本 2024.1.1 升级到 2024.3.5', []],
    ['logs from 2024.1.1 to 2024.3.5', [{ from: '2024-01-01', to: '2024-03-05' }]],
    ['upgraded last week. Logs from 2024.1.1 to 2024.3.5', [{ from: '2024-01-01', to: '2024-03-05' }]],
  ])('reads %j as the span %j', (text, spans) => {
    expect(findDateRanges(text, NOW).map(({ from, to }) => ({ ...(from ? { from } : {}), ...(to ? { to } : {}) }))).toEqual(spans);
  });
});

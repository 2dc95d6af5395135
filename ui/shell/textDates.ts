// Dates as engineers write them in a question, and the time range two of them make: "2025-07-01", "2025/7/1",
// "7/1/25" or "1/7/2025" (month or day first), "2025年7月1日", "7月1日", "Jul 1, 2025", "1 July 2025"; joined by
// "between … and …", "from … to …", "-", "~", "到", "至", "从 … 到 …". Read here once, for the time range of a
// question and for the interface reader, which must tell a date from an SR OS port of the same shape ("7/1/25").

export interface CalendarDay {
  year: number;
  month: number;
  day: number;
  /** Which of "7/1/25"'s parts was read as the month; one writer keeps one order within a question. */
  order?: 'monthFirst' | 'dayFirst';
}

export interface DateInText {
  at: number;
  length: number;
  /** Every way the text reads as a day: two for "7/1/25" (July 1 or 7 January), one for an unambiguous form. */
  readings: CalendarDay[];
  /** A day and month with a two-digit year and nothing else: the shape of an SR OS port ("7/1/25"). */
  slashed: boolean;
}

export interface TimeRange {
  /** Days as "yyyy-mm-dd". */
  from?: string;
  to?: string;
}

const MONTHS = ['jan', 'feb', 'mar', 'apr', 'may', 'jun', 'jul', 'aug', 'sep', 'oct', 'nov', 'dec'];
const monthWord = String.raw`(?:jan(?:uary)?|feb(?:ruary)?|mar(?:ch)?|apr(?:il)?|may(?=\.?\s+\d{1,2}(?:st|nd|rd|th)?(?:,?\s+\d{4}|\s*(?:-|–|—|~|～|to\b|through\b|thru\b|until\b|till\b|and\b)))|(?<=\b(?:from|since|until|till|between|to|and)\s+)may(?=\.?\s+\d{1,2}\b)|june?|july?|aug(?:ust)?|sep(?:t(?:ember)?)?|oct(?:ober)?|nov(?:ember)?|dec(?:ember)?)\b\.?`;
const dayNumber = String.raw`(\d{1,2})(?:st|nd|rd|th)?`;

// One alternative per form; the groups of each are read by `readingsOf`.
const dateForms = new RegExp(
  [
    String.raw`(?<iso>(\d{4})[-/.](\d{1,2})[-/.](\d{1,2}))`,
    String.raw`(?<han>(?:(\d{4})\s*年\s*)?(\d{1,2})\s*月\s*(\d{1,2})\s*[日号])`,
    String.raw`(?<slash>(\d{1,2})\/(\d{1,2})\/(\d{4}|\d{2}))`,
    String.raw`(?<named>(${monthWord})\s+${dayNumber}(?:,?\s+(\d{4}))?)`,
    String.raw`(?<dayFirst>${dayNumber}\s+(${monthWord})(?:,?\s+(\d{4}))?)`,
    String.raw`(?<dotted>(\d{1,2})\.(\d{1,2})\.(\d{4}))`,
  ].join('|'),
  'gi',
);
// Not part of a longer number, name or path ("10.0.0.1/24", "1/1/c1/1", "xe-1/1/25", "2025/07/18/x"); a dash after a
// number or a day is the joint of a range ("2025-07-01-2025-07-03", "Jul 1-Jul 3").
const beforeDate = /(?:[\w/.:]|(?<![\d日号])-)$/;
// A dotted year-first number after a word of software is a version ("upgrade from 2024.1.1 to 2024.3.5").
const versionWords = /(?:\b(?:upgrade[ds]?|upgrading|firmware|software|version|release|image|build|ver|v)\b|版本|升级|固件)(?:[^.。;；\n]|\.(?=\S)){0,40}$/i;
const afterDate = /^(?:[\w/]|[.:]\w)/;

const daysIn = (year: number, month: number) => new Date(Date.UTC(year, month, 0)).getUTCDate();
const isDay = ({ year, month, day }: CalendarDay) => month >= 1 && month <= 12 && day >= 1 && day <= daysIn(year, month);
const fullYear = (text: string | undefined, now: Date) => {
  if (text === undefined) return now.getUTCFullYear();
  return text.length === 2 ? 2000 + Number(text) : Number(text);
};
const monthOf = (word: string) => MONTHS.indexOf(word.slice(0, 3).toLowerCase()) + 1;

function readingsOf(match: RegExpExecArray, now: Date): CalendarDay[] {
  const g = match;
  const candidates: CalendarDay[] = [];
  if (match.groups?.iso) candidates.push({ year: Number(g[2]), month: Number(g[3]), day: Number(g[4]) });
  else if (match.groups?.han) candidates.push({ year: fullYear(g[6], now), month: Number(g[7]), day: Number(g[8]) });
  else if (match.groups?.slash) {
    const year = fullYear(g[12], now);
    const [first, second] = [Number(g[10]), Number(g[11])];
    if (first === second) candidates.push({ year, month: first, day: first });
    else candidates.push({ year, month: first, day: second, order: 'monthFirst' }, { year, month: second, day: first, order: 'dayFirst' });
  } else if (match.groups?.named) candidates.push({ year: fullYear(g[16], now), month: monthOf(g[14]), day: Number(g[15]) });
  else if (match.groups?.dayFirst) candidates.push({ year: fullYear(g[20], now), month: monthOf(g[19]), day: Number(g[18]) });
  else if (match.groups?.dotted) candidates.push({ year: Number(g[24]), month: Number(g[23]), day: Number(g[22]) });
  return candidates.filter(isDay);
}

const dayNumberOf = ({ year, month, day }: CalendarDay) => Date.UTC(year, month - 1, day) / 86_400_000;
const isoDay = ({ year, month, day }: CalendarDay) => `${year}-${String(month).padStart(2, '0')}-${String(day).padStart(2, '0')}`;

/** The dates a text mentions, in order, each with every day it can be. */
export function findDates(text: string, now = new Date()): DateInText[] {
  const found: DateInText[] = [];
  for (const match of text.matchAll(dateForms)) {
    const at = match.index;
    const length = match[0].length;
    if (beforeDate.test(text.slice(Math.max(0, at - 2), at)) || afterDate.test(text.slice(at + length, at + length + 2))) continue;
    if (match.groups?.iso && match[0].includes('.') && versionWords.test(text.slice(Math.max(0, at - 48), at))) continue;
    const readings = readingsOf(match as RegExpExecArray, now);
    if (readings.length === 0) continue;
    found.push({ at, length, readings, slashed: match.groups?.slash !== undefined && match[12].length === 2 });
  }
  return found;
}

// A two-digit year names a recent time: from six years back to next year. "1/1/10" is no date a question about a
// network means, "7/1/25" is (in 2026).
const RECENT_YEARS_BACK = 6;
const recent = (day: CalendarDay, now: Date) => day.year >= now.getUTCFullYear() - RECENT_YEARS_BACK && day.year <= now.getUTCFullYear() + 1;
// Two "7/1/25"-shaped dates a question joins lie within a few years of each other.
const LONGEST_RANGE_DAYS = 3 * 366;

/**
 * The two days a pair of dates most plausibly names, earlier first: of every reading of the two in one order (month
 * or day first), the one in order with the shortest span, or undefined when no reading puts them in order. A two-digit year must be
 * recent.
 */
export function dayPair(first: DateInText, last: DateInText, now = new Date()): [CalendarDay, CalendarDay] | undefined {
  let best: [CalendarDay, CalendarDay] | undefined;
  let bestSpan = Infinity;
  for (const from of first.readings) {
    for (const to of last.readings) {
      if ((first.slashed && !recent(from, now)) || (last.slashed && !recent(to, now))) continue;
      if (from.order && to.order && from.order !== to.order) continue;
      const span = dayNumberOf(to) - dayNumberOf(from);
      if (span < 0 || ((first.slashed || last.slashed) && span > LONGEST_RANGE_DAYS) || span >= bestSpan) continue;
      [best, bestSpan] = [[from, to], span];
    }
  }
  return best;
}

// A day a question names with no word of time around it: none after the turn, none more than two years before it.
const PLAUSIBLE_YEARS_BACK = 2;
export function isPlausiblyRecent({ year, month, day }: CalendarDay, now: Date): boolean {
  const time = Date.UTC(year, month - 1, day);
  return time <= now.getTime() && time >= Date.UTC(now.getUTCFullYear() - PLAUSIBLE_YEARS_BACK, now.getUTCMonth(), now.getUTCDate());
}

/** Whether "7/1/25"-shaped text reads as a recent day at all. */
export function isRecentDate(date: DateInText, now = new Date()): boolean {
  return date.readings.some((day) => !date.slashed || recent(day, now));
}

// What stands between the two ends of a range, of dates or of ports; "and" only after "between" (or "在 … 和 … 之间").
// "Until" and "till" join dates only ("1/1/3 down till 7/3/25" names a port and a day).
export const rangeJointWords = String.raw`->|-|–|—|~|～|to|through|thru|到|至`;
export const pairJointWords = String.raw`and|和|与`;
export const betweenBefore = /(?:\bbetween|在)\s*$/i;
// Words after a place or a range that make it a time from which something holds ("从 7/1/25 起", "onwards").
export const sinceAfter = /^\s*(?:起|开始|以来|至今|onwards?\b|until now\b|to date\b|so far\b)/i;
// A time of day may follow each end ("7/1/25 10:00 to 7/1/25 12:00").
const timeOfDay = String.raw`(?:\s+\d{1,2}:\d\d(?::\d\d)?)?`;
const rangeJoint = new RegExp(String.raw`^${timeOfDay}\s*(?:${rangeJointWords}|until|till)\s*$`, 'i');
// A second end that leaves out what it shares with the first: its day alone ("7月1日至3日", "Jul 1-3", "2025-07-01~03").
const dayOnlyEnd = new RegExp(String.raw`^${timeOfDay}\s*(?:${rangeJointWords}|until|till)\s*(\d{1,2})\s*[日号]?(?![\w/.:\-年月])`, 'i');
const pairJoint = new RegExp(String.raw`^\s*(?:${pairJointWords})\s*$`, 'i');
const sinceBefore = /(?:\b(?:since|from|after|starting)|自|从)\s*$/i;
const untilBefore = /(?:\b(?:until|till|before|up to)|截至|直到)\s*$/i;

export interface DateRangeInText extends TimeRange {
  at: number;
  length: number;
  dates: DateInText[];
}

/**
 * The time ranges a text names: a pair of dates joined as a range, or one date after a word of "since" or "until".
 * A pair of "7/1/25"-shaped dates is read as the days in order with the shortest span.
 */
export function findDateRanges(text: string, now = new Date()): DateRangeInText[] {
  const dates = findDates(text, now);
  const ranges: DateRangeInText[] = [];
  for (let index = 0; index < dates.length; index += 1) {
    const first = dates[index];
    const last = dates[index + 1];
    const before = text.slice(Math.max(0, first.at - 16), first.at);
    const end = first.slashed ? null : dayOnlyEnd.exec(text.slice(first.at + first.length, first.at + first.length + 24));
    if (end) {
      // The last day shares the first's year and month, in every reading of it.
      const pair = dayPair(first, { ...first, readings: first.readings.map((day) => ({ ...day, day: Number(end[1]) })).filter(isDay) }, now);
      if (pair) ranges.push({ at: first.at, length: first.length + end[0].length, dates: [first], from: isoDay(pair[0]), to: isoDay(pair[1]) });
      continue;
    }
    if (last) {
      const joint = text.slice(first.at + first.length, last.at);
      if (rangeJoint.test(joint) || (pairJoint.test(joint) && betweenBefore.test(before))) {
        // Joined as a range but out of order, or no recent days: no span, and neither end alone is one.
        const pair = dayPair(first, last, now);
        if (pair) ranges.push({ at: first.at, length: last.at + last.length - first.at, dates: [first, last], from: isoDay(pair[0]), to: isoDay(pair[1]) });
        index += 1;
        continue;
      }
    }
    // One date alone reads month first where both orders are days ("7/1/25": July 1).
    const day = first.readings.find((reading) => !first.slashed || recent(reading, now));
    if (!day) continue;
    const after = text.slice(first.at + first.length, first.at + first.length + 12);
    if (sinceBefore.test(before) || sinceAfter.test(after)) ranges.push({ at: first.at, length: first.length, dates: [first], from: isoDay(day) });
    else if (untilBefore.test(before)) ranges.push({ at: first.at, length: first.length, dates: [first], to: isoDay(day) });
  }
  return ranges;
}

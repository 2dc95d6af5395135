// The figure a live read was asked for, read from the device's own output: how long it has been up and how warm
// it is. Each vendor prints these in its own words; a reader knows those forms and gives nothing when none of
// them is there, so an answer never states a figure the output did not hold.

export type UptimeUnit = 'year' | 'week' | 'day' | 'hour' | 'minute' | 'second';

/** How long a device has been up, in the units its output gave (units that were 0 left out). */
export type Uptime = Array<{ unit: UptimeUnit; count: number }>;

const UNITS: UptimeUnit[] = ['year', 'week', 'day', 'hour', 'minute', 'second'];

// No line that gives a figure is this long; longer ones (a device's output is outside input) are not searched, so
// a line of digits cannot make a pattern's backtracking take quadratic time.
const MAX_LINE = 512;
const linesOf = (output: string) => output.split(/\r?\n/).filter((line) => line.length <= MAX_LINE);

// The lines that give the device's own uptime, first match wins: Huawei, H3C, Cisco IOS and NX-OS ("... uptime
// is 3 days, 4 hours"; the device's line comes before the boards'), Arista ("Uptime: 1 hour and 5 minutes"),
// Ruijie ("System uptime : 6:22:17:49"), Junos ("System booted: 2024-01-02 03:04:05 UTC (3w2d 04:10 ago)", or
// the system line "up 23 days, 4:10, 2 users").
const UPTIME_LINES: RegExp[] = [
  /\buptime\s+is\s+(.+)$/i,
  /^\s*(?:system\s+)?uptime\s*[:：]\s*(.+)$/i,
  /^\s*system\s+booted\s*:.*\(([^()]*?)\s+ago\)/i,
  /\bup\s+((?:\d+\s+(?:days?|mins?)\s*,?\s*)?(?:\d{1,2}:\d{2}(?::\d{2})?)?)\s*,\s*\d+\s+users?\b/i,
];

const UNIT_WORDS: Array<[RegExp, UptimeUnit]> = [
  [/^years?$/i, 'year'],
  [/^(?:weeks?|w)$/i, 'week'],
  [/^(?:days?|d)$/i, 'day'],
  [/^(?:hours?|hrs?|h)$/i, 'hour'],
  [/^(?:minutes?|mins?|m)$/i, 'minute'],
  [/^(?:seconds?|secs?|s)$/i, 'second'],
];

/** A duration as a device writes it: "1 year, 22 weeks, 6 days", "60 day(s), 17 hour(s)", "3w2d 04:10", "6:22:17:49". */
export function readDuration(text: string): Uptime | undefined {
  const counts = new Map<UptimeUnit, number>();
  const add = (unit: UptimeUnit, count: number) => counts.set(unit, (counts.get(unit) ?? 0) + count);
  let rest = text;
  // A clock: days:hours:minutes:seconds, hours:minutes:seconds or hours:minutes.
  rest = rest.replace(/\b(\d+):(\d{2})(?::(\d{2}))?(?::(\d{2}))?\b/, (_whole, ...groups: Array<string | undefined>) => {
    const fields = groups
      .slice(0, 4)
      .filter((field): field is string => field !== undefined)
      .map(Number);
    const units: UptimeUnit[] = fields.length === 4 ? ['day', 'hour', 'minute', 'second'] : ['hour', 'minute', 'second'];
    fields.forEach((value, at) => add(units[at], value));
    return ' ';
  });
  for (const [, count, word] of rest.matchAll(/(\d+)\s*([a-z]+)(?:\(s\))?/gi)) {
    const unit = UNIT_WORDS.find(([pattern]) => pattern.test(word))?.[1];
    if (unit) add(unit, Number(count));
  }
  if (!counts.size) return undefined;
  const parts = UNITS.filter((unit) => counts.has(unit)).map((unit) => ({ unit, count: counts.get(unit)! }));
  const shown = parts.filter((part) => part.count > 0);
  return shown.length ? shown : [parts[parts.length - 1]];
}

/** The device's own uptime in a live read's output, or undefined when no line of it says so. */
export function readUptime(output: string): Uptime | undefined {
  for (const line of linesOf(output)) {
    for (const pattern of UPTIME_LINES) {
      const found = pattern.exec(line)?.[1];
      const uptime = found === undefined ? undefined : readDuration(found);
      if (uptime) return uptime;
    }
  }
  return undefined;
}

// A reading that names its unit: "25 degrees C / 77 degrees F" (Junos), "28 Celsius", "33 Degree Celsius"
// (Cisco), "41 °C", "41℃".
const CELSIUS = /(-?\d+(?:\.\d+)?)\s*(?:°\s*C\b|℃|degrees?\s+C(?:elsius)?\b|celsius\b)/i;
// Lines that give a limit, not a reading.
const LIMIT_LINE = /threshold|limit|alarm\s+(?:level|point)|shutdown|resume|\bmax(?:imum)?\b|\bmin(?:imum)?\b/i;
// The column that holds the reading in a table: Huawei "Current(C)" / "Current" over "Temp(C)", H3C and Arista
// "Temperature", Cisco NX-OS "CurTemp", "Temp(C)".
const READING_COLUMN = /^(?:current(?:\s*\(c\))?|curtemp(?:\s*\(c\))?|temperature(?:\s*\(c\))?|temp\s*\(c\)|current\s*temp(?:erature)?)$/i;
const STATEMENT = /\b(?:is|are)\b/i;
// A table cell holding a number (a reading may carry its "C").
const NUMBER_CELL = /^-?\d+(?:\.\d+)?C?$/i;
// Readings outside this range are no device temperature (a serial number, a counter).
const PLAUSIBLE = (value: number) => value > -60 && value < 200;

/** The words of a line with where each starts and ends. */
function words(line: string): Array<{ text: string; start: number; end: number }> {
  return [...line.matchAll(/\S+/g)].map((found) => ({ text: found[0], start: found.index!, end: found.index! + found[0].length }));
}

/**
 * Every temperature reading in a live read's output, in degrees Celsius: the readings that name their unit, and
 * the values under a table's reading column (the number that overlaps that column's heading).
 */
export function readTemperatures(output: string): number[] {
  return temperatureReadings(output).map((reading) => reading.value);
}

/** The lines of a live read's output that hold a temperature reading (as `readTemperatures` finds them). */
export function temperatureReadingLines(output: string): string[] {
  return temperatureReadings(output).map((reading) => reading.line);
}

function temperatureReadings(output: string): Array<{ line: string; value: number }> {
  const readings: Array<{ line: string; value: number }> = [];
  let column: { start: number; end: number } | undefined;
  for (const line of linesOf(output)) {
    const named = CELSIUS.exec(line);
    if (named) {
      if (!LIMIT_LINE.test(line)) readings.push({ line, value: Number(named[1]) });
      continue;
    }
    const lineWords = words(line);
    if (!lineWords.some((word) => NUMBER_CELL.test(word.text))) {
      // A statement ("SYSTEM TEMPERATURE is OK") is no heading, and ends the table above it: the "2" of a later
      // "POWER SUPPLY 2 is FAULTY" is no reading.
      if (STATEMENT.test(line)) {
        column = undefined;
        continue;
      }
      // A heading line (it may hold digits inside a word, as "I2C"): the reading column, when it has one, holds
      // for the rows below.
      const heading = lineWords.find((word) => READING_COLUMN.test(word.text.replace(/[:：]$/, '')));
      if (heading) column = heading;
      continue;
    }
    if (!column) continue;
    // The number that overlaps the heading most: values stand left- or right-aligned under it.
    const { start, end } = column;
    const overlap = (word: { start: number; end: number }) => Math.min(end, word.end) - Math.max(start, word.start);
    const cell = lineWords.filter((word) => overlap(word) > 0 && NUMBER_CELL.test(word.text)).sort((a, b) => overlap(b) - overlap(a))[0];
    if (cell) readings.push({ line, value: Number.parseFloat(cell.text) });
  }
  return readings.filter((reading) => PLAUSIBLE(reading.value));
}

import { existsSync, readFileSync, readdirSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { describe, expect, it } from 'vitest';
import { readDuration, readTemperatures, readUptime, type Uptime } from './figures';

// The real-output corpus beside the repository (a worktree finds it one level further up); never copied in.
const root = resolve(__dirname, '../../..');
const corpus = [join(root, '../shared/corpus/device-output'), join(root, '../../shared/corpus/device-output')].find((dir) => existsSync(dir));
if (!corpus && process.env.CI) throw new Error('real-output corpus missing beside the repository');

const parts = (text: string): Uptime =>
  text.split(/,\s*/).map((part) => ({ unit: part.split(' ')[1] as Uptime[number]['unit'], count: Number(part.split(' ')[0]) }));

/** The uptime a reference parser read from a capture, as its own text ("1 hour and 5 minutes"), in its units without zeros. */
function referenceUptime(yml: string): Uptime | undefined {
  const text = /^\s*uptime:\s*"([^"]*)"/m.exec(yml)?.[1];
  if (!text) return undefined;
  const found = [...text.matchAll(/(\d+)\s*(year|week|day|hour|minute|second)/g)].map(([, count, unit]) => ({ unit, count: Number(count) }));
  return found.filter((part) => part.count > 0) as Uptime;
}

// The captures are split once, by name: the reader is tuned against the tune half only; the judge half is held out
// and says whether what was tuned holds for captures it was not fitted to. A capture moves only from tune to judge.
const JUDGE = new Set([
  'arista_eos/arista_eos_show_version_clab.raw',
  'cisco_ios/cisco_ios_show_version6.raw',
  'cisco_nxos/cisco_nxos_show_version6.raw',
  'huawei_vrp/huawei_vrp_display_version6.raw',
  'juniper_junos/juniper_junos_show_version_vmhost.raw',
]);

describe.skipIf(!corpus)('the uptime of captured version outputs', () => {
  // Every version output of the corpus: the ones a reference parser read an uptime from give that uptime; the
  // others (Junos `show version`, Cisco small-business switches) give none, and the answer says it could not be read.
  const cases = ['show_version', 'display_version'].flatMap((command) =>
    readdirSync(corpus!).flatMap((platform) => {
      const dir = join(corpus!, platform, command);
      if (!existsSync(dir)) return [];
      return readdirSync(dir)
        .filter((name) => name.endsWith('.raw'))
        .map((name) => {
          const yml = join(dir, name.replace(/\.raw$/, '.yml'));
          return [`${platform}/${name}`, join(dir, name), existsSync(yml) ? referenceUptime(readFileSync(yml, 'utf8')) : undefined] as const;
        });
    }),
  );
  const tune = cases.filter(([name]) => !JUDGE.has(name));
  const judge = cases.filter(([name]) => JUDGE.has(name));
  const platforms = (list: typeof cases) => new Set(list.map(([name]) => name.split('/')[0]));

  it('covers each platform that prints a version, and judges each that has more than one capture by one held out', () => {
    expect(platforms(cases)).toEqual(new Set(['arista_eos', 'cisco_ios', 'cisco_nxos', 'cisco_s300', 'huawei_vrp', 'juniper_junos']));
    expect(judge.map(([name]) => name).sort()).toEqual([...JUDGE].sort());
    expect(platforms(judge)).toEqual(new Set([...platforms(cases)].filter((platform) => cases.filter(([name]) => name.startsWith(`${platform}/`)).length > 1)));
  });

  describe('tune', () => {
    it.each(tune)('%s', (_name, raw, expected) => {
      expect(readUptime(readFileSync(raw, 'utf8'))).toEqual(expected);
    });
  });

  describe('judge (held out)', () => {
    it.each(judge)('%s', (_name, raw, expected) => {
      expect(readUptime(readFileSync(raw, 'utf8'))).toEqual(expected);
    });
  });
});

describe('uptime', () => {
  it.each([
    // H3C Comware `display version`: the device's line before each board's.
    [
      'H3C',
      'H3C Comware Software, Version 7.1.070, Release 6616\nH3C S6850-56HF uptime is 0 weeks, 2 days, 3 hours, 38 minutes\nLast reboot reason : Cold reboot\nSlot 1:\nUptime is 0 weeks,2 days,3 hours,37 minutes',
      '2 day, 3 hour, 38 minute',
    ],
    // Ruijie `show version`: days:hours:minutes:seconds.
    [
      'Ruijie',
      'System description      : Ruijie Switch(S5750)\nSystem start time       : 2024-05-01 08:00:00\nSystem uptime           : 6:22:17:49',
      '6 day, 22 hour, 17 minute, 49 second',
    ],
    // Junos `show system uptime`: the boot line, in weeks and days with a clock.
    [
      'Junos',
      'Current time: 2024-06-10 10:00:00 UTC\nTime Source:  NTP CLOCK\nSystem booted: 2024-05-15 05:50:00 UTC (3w4d 04:10 ago)\nProtocols started: 2024-05-15 05:52:00 UTC (3w4d 04:08 ago)\n10:00AM  up 25 days,  4:10, 1 user, load averages: 0.01, 0.02, 0.00',
      '3 week, 4 day, 4 hour, 10 minute',
    ],
    ['Junos up less than an hour', 'System booted: 2024-06-10 09:14:48 UTC (00:45:12 ago)', '45 minute, 12 second'],
    ['Junos without its boot line', ' 4:51PM  up 141 days, 18:22, 1 user, load averages: 0.00, 0.00, 0.00', '141 day, 18 hour, 22 minute'],
    // Only zeros: the smallest unit stays.
    ['just started', 'HUAWEI S5735 uptime is 0 week, 0 day, 0 hour, 0 minutes', '0 minute'],
  ])('%s', (_name, output, expected) => {
    expect(readUptime(output)).toEqual(parts(expected));
  });

  it.each([
    ['a refused command', "Error: Unrecognized command found at '^' position."],
    ['a version without an uptime', 'Cisco IOS Software, Version 15.2(4)E10\nROM: Bootstrap program is C2960X boot loader'],
    ['an uptime line without a figure', 'Uptime: unknown'],
    ['an endless line of digits', `uptime is ${'1'.repeat(200000)}`],
    ['empty', ''],
  ])('none from %s', (_name, output) => {
    expect(readUptime(output)).toBeUndefined();
  });

  it('reads each spelling of a duration', () => {
    expect(readDuration('1 year, 22 weeks, 6 days, 9 hours, 38 minutes')).toEqual(parts('1 year, 22 week, 6 day, 9 hour, 38 minute'));
    expect(readDuration('60 day(s), 17 hour(s), 29 minute(s), 10 second(s)')).toEqual(parts('60 day, 17 hour, 29 minute, 10 second'));
    expect(readDuration('3 weeks, 0 days, 20 hours and 45 minutes')).toEqual(parts('3 week, 20 hour, 45 minute'));
  });
});

describe('temperature', () => {
  it.each([
    [
      'Huawei, a heading over two lines',
      [
        'Base-Board, Unit:C, Slot 0',
        '--------------------------------------------------------------------------------',
        'Slot  Card   Sensor Status     Current  Lower        Lower       Upper      Upper',
        '                               Temp(C)  Temp Limit   Resume      Temp Limit  Resume',
        '--------------------------------------------------------------------------------',
        '0     -      1      NORMAL     38       0            4           68          64',
        '0     -      2      NORMAL     44       0            4           80          76',
      ],
      [38, 44],
    ],
    ['Huawei, one heading line', ['Slot  Card   Sensor Status Current(C) Lower(C) Upper(C)', '0     -      1      NORMAL 41         0        68'], [41]],
    [
      'H3C',
      [
        ' System temperature information (degree centigrade):',
        ' ----------------------------------------------------------------------',
        ' Slot  Sensor    Temperature  LowerLimit  WarningLimit  AlarmLimit  ShutdownLimit',
        ' 1     hotspot 1  38           0           70            80          NA',
        ' 1     inflow 1   29           0           60            70          NA',
      ],
      [38, 29],
    ],
    [
      'Cisco Catalyst, limits in the same words',
      [
        'Switch 1: SYSTEM TEMPERATURE is OK',
        'Inlet Temperature Value: 28 Degree Celsius',
        'Temperature State: GREEN',
        'Yellow Threshold : 46 Degree Celsius',
        'Red Threshold    : 56 Degree Celsius',
        'Hotspot Temperature Value: 40 Degree Celsius',
      ],
      [28, 40],
    ],
    [
      'Cisco sensor list',
      [
        ' Sensor           Location          State               Reading',
        ' SYSTEM INLET     1                 GREEN               32 Celsius',
        ' HOTSPOT          1                 GREEN               45 Celsius',
      ],
      [32, 45],
    ],
    [
      'Cisco NX-OS',
      [
        'Temperature:',
        '--------------------------------------------------------------------',
        'Module   Sensor        MajorThresh   MinorThres   CurTemp     Status',
        '                       (Celsius)     (Celsius)    (Celsius)',
        '--------------------------------------------------------------------',
        '1        FRONT           80              70          28         Ok',
        '1        CPU             85              75          41         Ok',
      ],
      [28, 41],
    ],
    [
      'Arista, right-aligned',
      [
        'System temperature status is: Ok',
        '',
        'Sensor  Description                        Temperature      Alert    Critical',
        '                                                         Threshold  Threshold',
        '------- ---------------------------------- ----------- ---------- ----------',
        '1       Cpu temp sensor                        41.000       95.0      105.0',
        '2       Rear temp sensor 1                     30.500       75.0       85.0',
      ],
      [41, 30.5],
    ],
    [
      'Junos',
      [
        'Class Item                           Status     Measurement',
        'Temp  PSM 0                          OK         25 degrees C / 77 degrees F',
        '      Routing Engine 0               OK         34 degrees C / 93 degrees F',
        'Fans  Fan Tray 0 Fan 1               OK         Spinning at normal speed',
      ],
      [25, 34],
    ],
    [
      'a heading with a digit inside a word',
      [
        'SlotID  FrameID  I2C  Addr  Chl  Status  Major  Fatal  Current(C)',
        '-------------------------------------------------------------------',
        '1       0        0    72    0    NORMAL  78     90     36',
        '2       0        0    72    0    NORMAL  78     90     39',
      ],
      [36, 39],
    ],
    ['a unit sign', ['Board temperature: 42℃', 'CPU: 47 °C'], [42, 47]],
    ['a state without a figure', ['SYSTEM TEMPERATURE is OK'], []],
    // A statement naming the temperature is no heading: the unit numbers below it are no readings.
    [
      'Cisco IOS environment',
      ['FAN is OK', 'SYSTEM TEMPERATURE is OK', 'Inlet Temperature Value: 31 Degree Celsius', 'POWER SUPPLY 1 is OK', 'POWER SUPPLY 2 is FAULTY'],
      [31],
    ],
    ['a refused command', ["Error: Unrecognized command found at '^' position."], []],
    ['limits only', ['Yellow Threshold : 46 Degree Celsius', 'Red Threshold    : 56 Degree Celsius'], []],
    ['an endless line of digits', ['Temperature', '1'.repeat(200000)], []],
  ])('%s', (_name, lines, expected) => {
    expect(readTemperatures(lines.join('\r\n'))).toEqual(expected);
  });
});

import { describe, expect, it } from 'vitest';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import * as parsers from './parsers';

// Outputs that are awkward as files: generated lengths and input that is not text at all.

const EVERY_PARSER = Object.entries(parsers as Record<string, unknown>).filter(
  (entry): entry is [string, (output: unknown) => unknown] => typeof entry[1] === 'function',
);

describe('parseLinuxMemory', () => {
  it.each([
    ['Mem:           1.9Gi       712Mi       604Mi       1.0Mi       680Mi       1.1Gi', 1.9, 0.7, 0.59, 36.84],
    ['Mem:           7.6Gi       2.1Gi       3.0Gi       120Mi       2.5Gi       5.2Gi', 7.6, 2.1, 3, 27.63],
    ['Mem:         2000000      500000     1500000', 2000000, 500000, 1500000, 25],
    ['Mem:            15G        3.5G         10G', 15, 3.5, 10, 23.33],
  ])('%s', (line, total, used, free, usage) => {
    expect(parsers.parseLinuxMemory(`               total        used        free\n${line}`)).toMatchObject({ total, used, free, usage });
  });
});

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
  it.each([
    ['*Mar  1 00:01:02.123: %LINK-3-UPDOWN: Interface GigabitEthernet0/1, changed state to down', 'Mar  1 00:01:02.123', 'ERROR'],
    ['Dec 14 10:00:01: %SYS-5-CONFIG_I: Configured from console by admin', 'Dec 14 10:00:01', 'INFO'],
    ['000123: Dec 14 10:00:02.456: %LINEPROTO-5-UPDOWN: Line protocol on Interface Vlan10, changed state to up', 'Dec 14 10:00:02.456', 'INFO'],
    ['Dec 14 10:00:03: %PLATFORM_ENV-1-FAN: Faulty fan detected', 'Dec 14 10:00:03', 'ALERT'],
    ['Dec 14 10:00:04: %STACKMGR-4-STACK_LINK_CHANGE: Stack Port 1 Switch 2 has changed to state DOWN', 'Dec 14 10:00:04', 'WARNING'],
  ])('Cisco %s: stamp as printed, level by severity', (line, timestamp, level) => {
    expect(parsers.parseLogEntries(line)[0]).toMatchObject({ timestamp, level });
  });

  it.each([
    ['Mar  1 2024 10:22:33+08:00 HUAWEI %%01SHELL/5/CMDRECORD(s)[0]:Recorded command information.', 'Mar  1 2024 10:22:33+08:00'],
    [
      'Mar 21 2024 09:50:26.312-05:00 DST S5720 %%01IFNET/4/LINK_STATE(l)[3]:The line protocol IP on the interface Vlanif10 has entered the UP state.',
      'Mar 21 2024 09:50:26.312-05:00 DST',
    ],
    [
      'Dec 14 2026 10:01:02 5700-CORE %%01IFNET/4/LINK_STATE(l)[0]:The line protocol IP on the interface GE1/0/1 has entered the DOWN state.',
      'Dec 14 2026 10:01:02',
    ],
    ['2024-03-01 10:22:33.123+08:00 CE6850 %%01SSH/5/SSH_USER_LOGIN(s)[12]:The SSH user succeeded in logging in.', '2024-03-01 10:22:33.123+08:00'],
    ['Dec 14 10:00:05: %SYS-5-CONFIG_I: Configured from console by admin, archive of 2026-12-14 09:00:00 kept', 'Dec 14 10:00:05'],
  ])('Huawei and others %s: the first stamp, year before or after the time, as printed', (line, timestamp) => {
    expect(parsers.parseLogEntries(line)[0].timestamp).toBe(timestamp);
  });

  it('keeps the first 100 of 150 entries', () => {
    const output = Array.from({ length: 150 }, (_, i) => `Dec 14 10:00:${String(i % 60).padStart(2, '0')} 2026 host: line ${i}`).join('\n');
    const entries = parsers.parseLogEntries(output);
    expect(entries).toHaveLength(100);
    expect(entries[99].message).toBe(`00:39 2026 host: line 99`);
  });
});

describe('values real devices printed wrong before', () => {
  it('an older Arista inventory with no serial gives none, never its manufacturing date', () => {
    const inventory = [
      'System information',
      '  Model             Description',
      '  ----------------- ---------------------------------------------------',
      '  DCS-7124SX        24-port SFP+ 10GigE 1RU',
      '',
      '  HW Version  Serial Number     Mfg Date',
      '  ----------- ----------------- ----------',
      '  11.00       2013-03-27',
    ].join('\n');
    expect(parsers.parseSerialNumber(inventory)).toBeNull();
  });

  it('reads an IOS port status from its column, whatever the description says', () => {
    const status = [
      'Port      Name               Status       Vlan       Duplex  Speed Type',
      'Gi1/0/1   connected to core- notconnect   1            auto   auto 10/100/1000BaseTX',
      'Gi1/0/2   suspended-printer  disabled     20           auto   auto 10/100/1000BaseTX',
      'Gi1/0/3   uplink             connected    trunk      a-full a-1000 10/100/1000BaseTX',
      'Gi1/0/4                      Not Present  1            auto   auto Not Present',
    ].join('\n');
    expect(parsers.parseInterfaceStatus(status).map((row) => [row.interface, row.physical, row.protocol])).toEqual([
      ['Gi1/0/1', 'notconnect', 'down'],
      ['Gi1/0/2', 'disabled', 'down'],
      ['Gi1/0/3', 'connected', 'up'],
      ['Gi1/0/4', 'Not Present', 'down'],
    ]);
  });

  it("reads the device's uptime, not its last board's, and Arista's 'Uptime:'", () => {
    const huawei = [
      'Huawei Versatile Routing Platform Software',
      'VRP (R) software, Version 5.170 (S5735 V200R022C00SPC500)',
      'HUAWEI S5735-L48T4X-A1 Routing Switch uptime is 120 days, 3 hours, 5 minutes',
      'MPU(Master) 0 : uptime is 120 days, 3 hours, 4 minutes',
      'PWR1 1 : uptime is 2 days, 1 hour, 0 minutes',
    ].join('\n');
    expect(parsers.parseVersionInfo(huawei)?.uptime).toBe('120 days, 3 hours, 5 minutes');
    const arista = 'Arista DCS-7050TX-64-R\nSoftware image version: 4.20.1F\nUptime: 5 weeks, 1 day, 3 hours and 2 minutes\nTotal memory: 3818208 kB';
    expect(parsers.parseVersionInfo(arista)?.uptime).toBe('5 weeks, 1 day, 3 hours and 2 minutes');
  });

  it('reads the version of a Junos EX switch from its software suite line', () => {
    const ex =
      'fpc0:\n--------------------------------------------------------------------------\nHostname: ex4300\nModel: ex4300-48t\nJUNOS EX  Software Suite [13.2X51-D35.3]\nJUNOS FIPS mode utilities [13.2X51-D35.3]';
    expect(parsers.parseVersionInfo(ex)?.softwareVersion).toBe('13.2X51-D35.3');
  });
});

describe('parseTransceiverDiagnostics', () => {
  it('heads its table in the language asked for, with the same rows', () => {
    const output = readFileSync(join(__dirname, 'fixtures', 'h3c', 'transceiver-diagnosis.raw'), 'utf8');
    const chinese = parsers.parseTransceiverDiagnostics(output, 'zh-CN');
    const english = parsers.parseTransceiverDiagnostics(output, 'en-US');
    expect(chinese?.headers).toEqual(['接口', '温度(C)', '电压(V)', '偏置(mA)', 'RX(dBm)', 'TX(dBm)', '告警阈值']);
    expect(english?.headers).toEqual(['Interface', 'Temperature (C)', 'Voltage (V)', 'Bias (mA)', 'RX (dBm)', 'TX (dBm)', 'Alarm thresholds']);
    expect(english?.rows).toEqual(chinese?.rows);
    expect(english?.rows.length).toBeGreaterThan(0);
  });
});

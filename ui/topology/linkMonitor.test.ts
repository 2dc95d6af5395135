import { describe, expect, it } from 'vitest';
import { interfaceKey } from '../shell/interfaceNames';
import { computeLinkMonitor, formatBitRate, type LinkSample, mapWithConcurrency } from './linkMonitor';

describe('rates', () => {
  it.each<[number | undefined, string]>([
    [undefined, '-'],
    [Number.NaN, '-'],
    [0, '0.00 bps'],
    [999, '999 bps'],
    [1000, '1.00 Kbps'],
    [12_500_000, '12.5 Mbps'],
    [1e16, '10000 Tbps'],
  ])('%s bps reads %s', (bps, text) => {
    expect(formatBitRate(bps)).toBe(text);
  });
});

const sample = (
  deviceId: string,
  at: number,
  entries: Record<string, Partial<{ operStatus: string; adminStatus: string; inOctets: number; outOctets: number }>>,
  error?: string,
): LinkSample => ({
  deviceId,
  success: error === undefined,
  timestampMs: at,
  interfaces: new Map(Object.entries(entries).map(([name, entry]) => [interfaceKey(name), { name, timestampMs: at, ...entry }])),
  ...(error ? { error } : {}),
});
const edge = { source: 'a', target: 'b', localInterface: 'GigabitEthernet0/1', peerInterface: 'Eth1' };

describe('link monitor', () => {
  it('1,000,000 to 2,250,000 octets in 10 s reads 1.00 Mbps', () => {
    const before = new Map([['a', sample('a', 0, { 'GigabitEthernet0/1': { operStatus: 'up', inOctets: 1_000_000, outOctets: 5 } })]]);
    const now = new Map([['a', sample('a', 10_000, { 'GigabitEthernet0/1': { operStatus: 'up', inOctets: 2_250_000, outOctets: 5 } })]]);
    expect(computeLinkMonitor(edge, now, before)).toMatchObject({ status: 'up', inBps: 1_000_000, outBps: 0, label: 'In 1.00 Mbps / Out 0.00 bps' });
  });

  it.each<[string, LinkSample[], LinkSample[], object]>([
    [
      'either end down wins',
      [sample('a', 1, { 'GigabitEthernet0/1': { operStatus: 'up' } }), sample('b', 1, { Ethernet1: { adminStatus: 'down' } })],
      [],
      { status: 'down' },
    ],
    ['nothing found is unknown', [sample('a', 1, {})], [], { status: 'unknown' }],
    [
      'a counter that went down counts from zero',
      [sample('a', 2000, { 'GigabitEthernet0/1': { inOctets: 100 } })],
      [sample('a', 0, { 'GigabitEthernet0/1': { inOctets: 900 } })],
      { inBps: 400 },
    ],
    [
      'the peer end fills a missing rate',
      [sample('b', 1000, { Ethernet1: { outOctets: 125 } })],
      [sample('b', 0, { Ethernet1: { outOctets: 0 } })],
      { inBps: 1000 },
    ],
    ['the source error is carried', [sample('a', 5, {}, 'timeout')], [], { error: 'timeout', lastUpdatedAt: new Date(5).toISOString() }],
  ])('%s', (_name, now, before, expected) => {
    const map = (list: LinkSample[]) => new Map(list.map((entry) => [entry.deviceId, entry]));
    expect(computeLinkMonitor(edge, map(now), map(before))).toMatchObject(expected);
  });
});

describe('link monitor on every speed word', () => {
  // The link as the form or a neighbour table stored it, the port as SNMP's ifName or ifDescr names it.
  it.each([
    ['Hun 1/0/49', 'Hu1/0/49'],
    ['HundredGigE1/0/49', 'HundredGigE1/0/49'],
    ['For 1/1/1', 'FortyGigabitEthernet1/1/1'],
    ['Twe 1/0/1', 'Twe1/0/1'],
    ['Two 1/0/7', 'TwoGigabitEthernet1/0/7'],
    ['WGE1/0/1', 'Twenty-FiveGigE1/0/1'],
    ['25GE1/0/3', '25GE1/0/3'],
    ['100GE1/0/2', '100GE1/0/2'],
    ['et-0/0/48', 'et-0/0/48'],
    ['TF0/1', 'TFGigabitEthernet 0/1'],
  ])('a link stored on %s reads the port SNMP names %s', (stored, snmpName) => {
    const link = { ...edge, localInterface: stored };
    const before = new Map([['a', sample('a', 0, { [snmpName]: { operStatus: 'up', inOctets: 0, outOctets: 0 } })]]);
    const now = new Map([['a', sample('a', 8_000, { [snmpName]: { operStatus: 'up', inOctets: 1_000_000, outOctets: 0 } })]]);
    expect(computeLinkMonitor(link, now, before)).toMatchObject({ status: 'up', inBps: 1_000_000 });
  });
});

describe('bounded concurrency', () => {
  it('never runs more than the limit and keeps item order', async () => {
    let running = 0;
    let peak = 0;
    const results = await mapWithConcurrency([...Array(20).keys()], 8, async (item) => {
      running += 1;
      peak = Math.max(peak, running);
      await new Promise((resolve) => setTimeout(resolve, (item * 7) % 5));
      running -= 1;
      return item * 2;
    });
    expect(peak).toBe(8);
    expect(results).toEqual([...Array(20).keys()].map((item) => item * 2));
  });

  it.each([[0], [1.5], [-1], [Number.NaN]])('a limit of %s is refused', async (limit) => {
    await expect(mapWithConcurrency([1], limit, async (item) => item)).rejects.toThrow('concurrency must be a positive integer');
  });
});

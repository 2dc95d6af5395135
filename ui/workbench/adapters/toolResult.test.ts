import { describe, expect, it } from 'vitest';
import { vendorDefaultCommands } from '../../devices/commandSets';
import { isReadOnlyCommand, readOnlyRefusal } from './readOnly';
import table from './readOnly.cases.json';
import { failureResult, freshnessByAge, partialResult, sourceMetadata, successResult } from './toolResult';

const NOW = Date.parse('2026-12-14T12:00:00Z');
const ago = (ms: number) => new Date(NOW - ms).toISOString();

describe('freshness by age', () => {
  it.each([
    ['10 minutes old', ago(600000), 'current'],
    ['exactly 15 minutes old', ago(900000), 'current'],
    ['2 hours old', ago(7200000), 'historical'],
    ['exactly 24 hours old', ago(86400000), 'stale'],
    ['3 days old', ago(3 * 86400000), 'stale'],
    ['without a time', undefined, 'historical'],
    ['an unreadable time', 'yesterday-ish', 'stale'],
  ])('%s is %s', (_name, time, freshness) => {
    expect(freshnessByAge(time, { now: NOW })).toBe(freshness);
  });
});

describe('tool results', () => {
  const metadata = sourceMetadata('asset', 'asset-store:devices', { collectedAt: '2026-12-14T12:00:00.000Z' });

  it('fills metadata defaults', () => {
    expect(sourceMetadata('x', 'y')).toMatchObject({ sourceType: 'x', sourceRef: 'y', freshness: 'current', confidence: 1 });
  });

  it.each([
    [
      'success masks secrets in data',
      () => successResult({ password: 'hunter2', note: 'token=abc123' }, metadata),
      { status: 'success', data: { password: '[REDACTED]', note: 'token=[REDACTED]' }, gaps: [] },
    ],
    [
      'partial carries its gaps',
      () => partialResult(null, metadata, ['设备没有本地配置版本']),
      { status: 'partial', data: null, gaps: ['设备没有本地配置版本'] },
    ],
    [
      'failure masks its message',
      () => failureResult(new Error('login failed password=Secr3t!'), metadata),
      { status: 'failed', error: { code: 'adapter_failed', message: 'login failed password=[REDACTED]', retryable: false } },
    ],
    ['failure keeps a given code', () => failureResult('boom', metadata, 'ssh_failed'), { status: 'failed', error: { code: 'ssh_failed', message: 'boom' } }],
  ])('%s', (_name, build, expected) => {
    expect(build()).toMatchObject(expected);
  });

  it.each([
    ['a partial result without gaps', () => partialResult({}, metadata, []), '部分结果必须说明缺口'],
    ['a success without data', () => successResult(undefined, metadata), '成功或部分结果必须包含数据'],
  ])('refuses %s', (_name, build, message) => {
    expect(build).toThrow(message);
  });
});

describe('read-only command test', () => {
  it.each([
    'cat /etc/hosts | sh',
    'grep x / | xargs rm -rf',
    'show run | redirect flash:x',
    'show run | tee flash:x',
    'show clock |> flash:x',
    'ip route del default',
    'ip addr flush dev eth0',
    'ip link set eth0 down',
    'journalctl --vacuum-size=1M',
    'journalctl -f',
    'journalctl --rotate',
    'tail -f /var/log/syslog',
    'tail -F /var/log/syslog',
    'cat /var/log/syslog | tail -f',
    'show version && reload',
    'display version; reboot',
    'show run > flash:x',
    'show `id`',
    'show $(id)',
    'show version\nreload',
    'configure terminal',
    'display current-configuration | include x || reboot',
    'system-view',
    'copy running-config startup-config',
    'set interfaces ge-0/0/0 disable',
    'undo shutdown',
    'rm -rf /',
    '',
    '   ',
  ])('refuses %j', (command) => {
    expect(isReadOnlyCommand(command)).toBe(false);
  });

  it.each([
    'display interface GE1/0/1',
    'show interfaces ge-0/0/1 terse | no-more',
    'show log messages | last 100 | no-more',
    'show arp no-resolve | match 10.1.1.1 | no-more',
    'show running-config | include snmp',
    'show running-config | section interface',
    'show interfaces | begin Gi1',
    'show mac address-table | count',
    'display logbuffer | exclude INFO',
    'show ip route | except 0.0.0.0',
    'cat /var/log/syslog | grep error | head -n 20 | wc -l',
    'cat /etc/hosts | sort | uniq',
    'ip route show',
    'ip addr',
    'journalctl -u ssh --since today --no-pager',
    'tail -n 100 /var/log/auth-file.log',
    'systemctl status sshd',
    'uptime',
  ])('accepts %j', (command) => {
    expect(isReadOnlyCommand(command)).toBe(true);
  });
});

describe('read-only rules shared with the core', () => {
  // The same table drives the core's test of its own check: both sides refuse the same commands for the same reason.
  it('accepts every read of the table', () => {
    for (const command of table.reads) expect(readOnlyRefusal(command), command).toBeNull();
  });

  it('refuses every hostile command of the table with its reason', () => {
    for (const [command, reason] of table.refused as Array<[string, string]>) expect(readOnlyRefusal(command), command).toBe(reason);
    expect(readOnlyRefusal(`display ${'x'.repeat(600)}`)).toBe('too_long');
  });

  // A live read goes out behind the device's paging-off line; the core admits only the table's lines there.
  it('lists every vendor default paging-off line among those the core admits before a read', () => {
    for (const [family, commands] of Object.entries(vendorDefaultCommands)) {
      const line = commands.disable_paging.trim();
      if (line) expect(table.pagingOff, family).toContain(line);
    }
    for (const line of table.notPagingOff) expect(table.pagingOff).not.toContain(line);
  });
});

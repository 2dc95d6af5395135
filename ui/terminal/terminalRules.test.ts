import { describe, expect, it } from 'vitest';
import type { DeviceRecord } from '../devices/deviceStore';
import { translate } from '../shell/i18n';
import { CoreFailure } from '../shell/native';
import {
  atOutput,
  connectConfig,
  connectFailure,
  endsWithPrompt,
  historyLimit,
  isNewestAttempt,
  keystroke,
  newInputState,
  openEntry,
  outputFor,
  quickCommands,
  startConnectAttempt,
} from './terminalRules';

const device = (fields: Partial<DeviceRecord> = {}): DeviceRecord => ({ id: 'd1', name: 'sw1', ip: '10.0.0.1', ...fields });

describe('keystrokes', () => {
  it('send what the table says and change the input line', () => {
    const cases: Array<[string, string, string[], string]> = [
      // [typed, line before, sent, line after]
      ['a', 'sho', ['a'], 'shoa'],
      ['show version', '', ['show version'], 'show version'],
      ['\x7f', 'abc', ['\x7f'], 'ab'],
      ['\b', 'abc', ['\x7f'], 'ab'],
      ['\x03', 'abc', ['\x03'], ''],
      ['\x0c', 'abc', ['\x0c'], 'abc'],
      ['\t', 'dis', ['\t'], 'dis'],
      ['\x1b[D', 'abc', [], 'abc'],
      ['\x1b[C', 'abc', [], 'abc'],
      ['\x01', 'abc', [], 'abc'],
    ];
    for (const [typed, before, sent, after] of cases) {
      const state = { ...newInputState(), line: before };
      const { steps } = keystroke(state, typed);
      expect(
        steps.map((s) => s.text),
        JSON.stringify(typed),
      ).toEqual(sent);
      expect(state.line, JSON.stringify(typed)).toBe(after);
    }
  });

  it('Enter sets the flag; Up and Down browse the history with Ctrl-U first and a pause', () => {
    const state = { ...newInputState(), history: ['one', 'two'] };
    expect(keystroke(state, '\r')).toEqual({ steps: [{ text: '\r', delay: 0 }], enter: true });
    expect(state.enter).toBe(true);

    const up = keystroke(state, '\x1b[A').steps;
    expect(up).toEqual([
      { text: '\x15', delay: 0 },
      { text: 'two', delay: 50 },
    ]);
    expect(keystroke(state, '\x1b[A').steps[1].text).toBe('one');
    expect(keystroke(state, '\x1b[A').steps[1].text).toBe('one');
    expect(keystroke(state, '\x1b[B').steps[1].text).toBe('two');
    // Past the newest: only Ctrl-U, browsing ends, the line is empty.
    expect(keystroke(state, '\x1b[B').steps).toEqual([{ text: '\x15', delay: 0 }]);
    expect([state.position, state.line]).toEqual([-1, '']);
  });
});

describe('prompts and the local history', () => {
  it('recognises prompts at the end of output only', () => {
    const cases: Array<[string, boolean]> = [
      ['router#', true],
      ['<Huawei>  ', true],
      ['[~HUAWEI-GigabitEthernet0/0/1]\r\n', true],
      ['user@host:~$ ', true],
      ['Router>', true],
      ['Building configuration...\r\n', false],
      ['# comment then text', false],
      ['', false],
    ];
    for (const [text, prompt] of cases) expect(endsWithPrompt(text), JSON.stringify(text)).toBe(prompt);
  });

  it('keeps a command once when it was sent with Enter and a prompt followed', () => {
    const state = newInputState();
    const type = (text: string) => {
      keystroke(state, text);
      keystroke(state, '\r');
    };
    type('display version');
    atOutput(state, 'Huawei VRP\r\n');
    expect(state.history).toEqual([]);
    atOutput(state, '<Huawei>');
    type('display version');
    atOutput(state, '...\r\n<Huawei>');
    expect(state.history).toEqual(['display version']);
    // Typed but not sent: a prompt resets the line without keeping it.
    keystroke(state, 'dis');
    atOutput(state, '<Huawei>');
    expect(state.history).toEqual(['display version']);
    expect([state.line, state.position, state.enter]).toEqual(['', -1, false]);
  });

  it('drops the oldest entry beyond the limit', () => {
    const state = newInputState();
    for (let i = 0; i <= historyLimit; i += 1) {
      keystroke(state, `cmd ${i}`);
      keystroke(state, '\r');
      atOutput(state, '#');
    }
    expect(state.history).toHaveLength(historyLimit);
    expect(state.history[0]).toBe('cmd 1');
  });
});

describe('quick commands', () => {
  it('a Linux server gets the fixed list, a switch its first eight commands without paging, memory or health', () => {
    const linux = quickCommands(device({ assetKind: 'linux', vendor: 'Linux' }));
    expect(linux.map((q) => q.key)).toEqual(['uname', 'uptime', 'disk', 'memory', 'ip', 'route', 'failed', 'top-cpu']);
    expect(linux[7].command).toBe('ps aux --sort=-%cpu | head');
    for (const vendor of ['华为', '思科', 'H3C']) {
      const quick = quickCommands(device({ vendor }));
      expect(quick.length, vendor).toBeLessThanOrEqual(8);
      expect(quick.length, vendor).toBeGreaterThan(0);
      for (const entry of quick) {
        expect(['disable_paging', 'get_memory', 'check_health'], vendor).not.toContain(entry.key);
        expect(entry.command.trim(), vendor).not.toBe('');
      }
    }
    expect(quickCommands(device({ vendor: '华为' }))[0]).toEqual({ key: 'get_config', command: 'display current-configuration' });
  });
});

describe('connection', () => {
  it('builds the connect settings from the decrypted settings', () => {
    expect(connectConfig(device({ sshConfig: { host: '10.1.1.1', username: ' admin ', password: 'pw', privateKey: 'KEY' } }), 'ssh')).toEqual({
      ip: '10.1.1.1',
      port: 22,
      username: 'admin',
      password: 'pw',
      private_key: 'KEY',
    });
    expect(connectConfig(device({ telnetConfig: { host: '10.1.1.2', port: 2323, username: '  ' } }), 'telnet')).toEqual({
      ip: '10.1.1.2',
      port: 2323,
      timeout: 10,
    });
    expect(connectConfig(device({ telnetConfig: { host: 'h' } }), 'ssh')).toBeNull();
  });

  it('words connect failures by the kind the core gave them', () => {
    const refusal = '无法连接到 10.0.0.1:2222（连接被拒绝，请检查 SSH 服务是否开启、SSH 端口 2222 是否正确）';
    const cases: Array<[unknown, unknown]> = [
      [new CoreFailure(refusal, 'sshRefused', { address: '10.0.0.1', port: '2222' }), { key: 'refused', values: { address: '10.0.0.1', protocol: 'SSH' } }],
      [
        new CoreFailure('Failed to connect to 10.0.0.1:22: Connection refused', 'refused', { address: '10.0.0.1', port: '22' }),
        { key: 'refused', values: { address: '10.0.0.1', protocol: 'SSH' } },
      ],
      // The kind decides, not the words: a refusal reworded is still one, a free-worded text naming one is not.
      [
        new CoreFailure('port closed', 'telnetRefused', { address: '10.0.0.1', port: '23' }),
        { key: 'refused', values: { address: '10.0.0.1', protocol: 'SSH' } },
      ],
      [new CoreFailure('TCP: Connection refused'), { text: 'TCP: Connection refused' }],
      [
        new CoreFailure('认证失败，目标: 10.0.0.1', 'authentication', { address: '10.0.0.1' }),
        { text: translate('coreErrors.authentication', { address: '10.0.0.1' }) },
      ],
    ];
    for (const [failure, outcome] of cases) expect(connectFailure(failure, '10.0.0.1', 'ssh'), String(failure)).toEqual(outcome);
  });

  it('takes output events of its own device only', () => {
    expect(outputFor({ device_id: 'd1', output: 'x' }, 'd1')).toBe('x');
    expect(outputFor({ device_id: 'd2', output: 'x' }, 'd1')).toBeNull();
    expect(outputFor('d1', 'd1')).toBeNull();
  });

  it('knows the newest connect attempt of a terminal', () => {
    const first = startConnectAttempt('ssh:d9');
    expect(isNewestAttempt('ssh:d9', first)).toBe(true);
    const second = startConnectAttempt('ssh:d9');
    expect(isNewestAttempt('ssh:d9', first)).toBe(false);
    expect(isNewestAttempt('ssh:d9', second)).toBe(true);
    startConnectAttempt('telnet:d9');
    expect(isNewestAttempt('ssh:d9', second)).toBe(true);
  });
});

describe('terminal entries', () => {
  it('one entry per device and protocol; opening again reuses it with the new record', () => {
    let entries = openEntry([], device(), 'ssh', 't0');
    entries = openEntry(entries, device(), 'telnet', 't1');
    expect(entries.map((e) => e.id)).toEqual(['ssh:d1', 'telnet:d1']);
    entries = entries.map((e) => (e.id === 'ssh:d1' ? { ...e, viewState: 'minimized' as const, status: 'connected' as const } : e));
    entries = openEntry(entries, device({ name: 'renamed' }), 'ssh', 't2');
    expect(entries).toHaveLength(2);
    expect(entries[0]).toMatchObject({
      viewState: 'open',
      status: 'connected',
      createdAt: 't0',
      lastActiveAt: 't2',
      shownAt: 't2',
      device: { name: 'renamed' },
    });
  });
});

import { describe, expect, it } from 'vitest';
import { vendorCommandsFor } from '../devices/commandSets';
import { collectionErrorLine } from '../devices/collectionErrorLines';
import type { Language } from '../shell/language';
import { onlyEnglishLoaded } from '../shell/oneLanguage.testing';
import { collectDevice, type CollectionDeps, type CollectionResult, type CollectionSnapshot } from './engine';
import {
  customResultLabel,
  customResultOutput,
  historyLine,
  initialTab,
  INTERFACE_ROW_LIMIT,
  journalWarning,
  rawPanelText,
  resultTabs,
  runErrorText,
  runShownText,
  serialToSync,
  statusTone,
  visibleErrors,
  visibleInterfaceRows,
} from './views';

const base: CollectionResult = { deviceId: 'd', deviceIp: '10.0.0.1', success: true, timestamp: '2026-12-14T10:00:00.000Z', errors: [], data: {} };

describe('result dialog decisions', () => {
  it.each([
    ['with a version record', { commandOutputs: { get_version: { command: 'v', output: 'x', success: true } } }, 'device'],
    ['without one', { commandOutputs: { get_arp: { command: 'a', output: 'x', success: true } } }, 'interfaces'],
  ])('opens on the right tab %s', (_name, data, tab) => {
    expect(initialTab({ ...base, data })).toBe(tab);
  });

  it('offers the custom tab only with custom items', () => {
    expect(resultTabs(base)).not.toContain('custom');
    expect(resultTabs({ ...base, data: { customResults: [{ key: 'k', label: 'l', command: 'c', section: 'general', output: '', success: true }] } })).toContain(
      'custom',
    );
  });

  it('shows 500 of 600 interface rows and counts the rest', () => {
    const rows = Array.from({ length: 600 }, (_, i) => ({ interface: `GE${i}`, physical: 'up', protocol: 'up' }));
    const shown = visibleInterfaceRows(rows);
    expect(shown.rows).toHaveLength(INTERFACE_ROW_LIMIT);
    expect(shown.hidden).toBe(100);
  });

  it('cuts a raw output of 130000 characters at 120000 and falls back to the error', () => {
    const long = rawPanelText({ output: `  ${'x'.repeat(130000)}  ` });
    expect(long).toEqual({ text: 'x'.repeat(120000), truncated: true });
    expect(rawPanelText({ output: '  ', error: ' refused ' })).toEqual({ text: 'refused', truncated: false });
  });

  // What a hardware item, a Linux tab and the raw panel show of a command's record.
  it.each([
    ['its output, trimmed', { output: ' fan ok \n', error: '命令返回错误' }, 'fan ok', 'fan ok'],
    ['a stored fixed reason', { output: '', error: '命令返回错误' }, 'The command returned an error', '命令返回错误'],
    [
      'a stored failure line',
      { error: '光衰/光功率采集失败 (display transceiver verbose): 未知错误' },
      'Optical power failed (display transceiver verbose): Unknown error',
      '光衰/光功率采集失败 (display transceiver verbose): 未知错误',
    ],
    ['nothing', {}, '', ''],
  ])('shows of a command’s record %s in the interface language', (_name, run, english, chinese) => {
    expect(runShownText(run, 'en-US')).toBe(english);
    expect(runShownText(run, 'zh-CN')).toBe(chinese);
  });

  it('moves the journal complaint of a successful Linux result out of the error box', () => {
    const errors = ['日志信息采集失败 (journalctl -p warning): permission denied', '磁盘空间采集失败 (df -h): x'];
    const linux = { ...base, errors, data: { linuxSnapshot: { system: 'Linux' } } };
    expect(visibleErrors(linux)).toEqual([errors[1]]);
    expect(journalWarning(linux)).toBe(errors[0]);
    expect(visibleErrors({ ...linux, success: false })).toEqual(errors);
    expect(visibleErrors({ ...base, errors })).toEqual(errors);
  });

  it.each([
    ['Normal', 'green'],
    ['Fan 2 failed', 'red'],
    ['Power degraded', 'amber'],
    ['12 V', 'neutral'],
  ])('tones %s as %s', (text, tone) => expect(statusTone(text)).toBe(tone));
});

describe('history', () => {
  const snapshot = (serial?: string): CollectionSnapshot => ({
    id: 's',
    timestamp: base.timestamp,
    success: true,
    errors: [],
    summary: { hasVersion: true, interfaces: 4, logs: 0, hasCpu: false, hasMemory: true, hasHardware: false, customItems: 2 },
    data: { ...base, data: serial ? { serialNumber: serial } : {} },
  });

  it('describes a snapshot in one line', () => {
    expect(historyLine(snapshot(), 'zh-CN')).toBe('版本 已采集 | 接口 4 | 日志 0 | CPU - | 内存 已采集 | 硬件 - | 自定义 2');
    expect(historyLine(snapshot(), 'en-US')).toBe('Version collected | Interfaces 4 | Logs 0 | CPU - | Memory collected | Hardware - | Custom 2');
  });

  it('syncs the serial only when the newest known one differs', () => {
    const device = { id: 'd', serialNumber: 'OLD123456' };
    expect(serialToSync(device, [snapshot(), snapshot('NEW123456'), snapshot('OLD123456')])).toBe('NEW123456');
    expect(serialToSync(device, [snapshot('OLD123456')])).toBeNull();
    expect(serialToSync(device, [])).toBeNull();
  });
});

describe("a result's own items in the interface language", () => {
  // A scripted device behind the engine's seam: each command answers from the table, any other succeeds.
  const deps = (answers: Record<string, { success: boolean; output?: string } | Error>, extra: Partial<CollectionDeps> = {}): CollectionDeps => ({
    async execute(_device, command) {
      const answer = answers[command] ?? { success: true, output: `${command}\nok` };
      if (answer instanceof Error) throw answer;
      return answer;
    },
    async collectSnmp() {
      return undefined;
    },
    async sleep() {},
    commandsFor: (device) => vendorCommandsFor(device, null),
    customsFor: () => [],
    ...extra,
  });
  const shown = (result: CollectionResult, language: Language) =>
    (result.data.customResults ?? []).map((item) => [
      customResultLabel(item, language),
      customResultOutput(item, language),
      runErrorText(item.error, language) ?? '',
    ]);
  const han = /\p{Script=Han}/u;

  const collectAll = async () => [
    await collectDevice(
      { id: 'sw', ip: '10.0.0.1', vendor: '华为', sshConfig: { host: '10.0.0.1', username: 'admin', password: 'pw' } },
      { commandKeys: ['check_health', 'get_version'] },
      deps({ 'display cpu-usage': { success: false, output: 'Error: Unrecognized command found at' }, 'display version': { success: false, output: '' } }),
    ),
    await collectDevice(
      { id: 'web', ip: '10.0.0.5', vendor: 'Linux', assetKind: 'linux', sshConfig: { host: '10.0.0.5', username: 'root' } },
      { commandKeys: ['get_uptime', 'get_disk'] },
      deps(
        { 'df -h': { success: false, output: 'df: /proc: Permission denied' }, 'chronyc tracking': new Error('channel closed') },
        {
          customsFor: () => [{ key: 'custom_general_1', label: '时间同步', command: 'chronyc tracking' }],
        },
      ),
    ),
    await collectDevice(
      { id: 'r1', ip: '10.0.0.7', snmpConfig: { version: 'v2c', host: '127.0.0.1', port: 16100, community: 'public' } },
      {},
      deps(
        {},
        {
          collectSnmp: async () => ({ host: '127.0.0.1', success: true, system: { sysName: 'r1' }, interfaces: [], memory: { usage: 25 }, errors: [] }),
        },
      ),
    ),
  ];
  // What a collection keeps: the same whatever the interface language of the session that ran it.
  const kept = (results: CollectionResult[]) => results.map(({ errors, data }) => ({ errors, customResults: data.customResults }));
  let keptInEnglish: ReturnType<typeof kept> = [];

  describe('in a session started in English (only its texts loaded)', () => {
    onlyEnglishLoaded();
    it('words a switch health check, a Linux server’s items and an SNMP summary; the operator’s own labels stay', async () => {
      const [switchResult, linuxResult, snmpResult] = await collectAll();
      keptInEnglish = kept([switchResult, linuxResult, snmpResult]);
      expect(shown(switchResult, 'en-US')).toEqual([
        ['Health check', 'Error: Unrecognized command found at', 'The command is not supported or returned an error'],
      ]);
      expect(shown(linuxResult, 'en-US')).toEqual([
        ['Uptime', 'uptime\nok', ''],
        ['Disk space', 'df: /proc: Permission denied', 'The command returned an error'],
        ['时间同步', '', 'channel closed'],
      ]);
      expect(shown(snmpResult, 'en-US')).toEqual([['SNMP collection summary', 'Host: 127.0.0.1\nSystem name: r1\nInterfaces: 0\nCPU: -\nMemory: 25.0%', '']]);
      // The failure lines are stored in Chinese and read back in English, a fixed reason too.
      expect(switchResult.errors.map((line) => collectionErrorLine(line))).toEqual([
        'Version failed (display version): Unknown error',
        'Health check failed (display cpu-usage): The command is not supported or returned an error',
      ]);
      expect(linuxResult.errors.map((line) => collectionErrorLine(line))).toEqual(['Custom item "时间同步" broke off (chronyc tracking): channel closed']);
      // Nothing else of the collection's own is left in Chinese in English: only the operator's label is.
      const english = [switchResult, linuxResult, snmpResult].flatMap((result) => shown(result, 'en-US').flat());
      expect(english.filter((text) => han.test(text))).toEqual(['时间同步']);
    });
  });

  it('keeps the same Chinese lines in a Chinese session, read there as stored', async () => {
    const results = await collectAll();
    expect(kept(results)).toEqual(keptInEnglish);
    expect(results[0].errors.map((line) => (typeof line === 'string' ? line : line.text))).toEqual([
      '版本信息采集失败 (display version): 未知错误',
      '健康检查采集失败 (display cpu-usage): 命令不支持或返回错误',
    ]);
    for (const result of results) {
      expect(shown(result, 'zh-CN')).toEqual((result.data.customResults ?? []).map((item) => [item.label, item.output, item.error ?? '']));
    }
  });
});

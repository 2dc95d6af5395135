import { describe, expect, it } from 'vitest';
import type { CollectionResult, CollectionSnapshot } from './engine';
import {
  historyLine,
  initialTab,
  INTERFACE_ROW_LIMIT,
  journalWarning,
  rawPanelText,
  resultTabs,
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

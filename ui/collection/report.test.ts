import { onlyEnglishLoaded } from '../shell/oneLanguage.testing';
import { describe, expect, it } from 'vitest';
import type { CollectionResult, CollectionSnapshot } from './engine';
import {
  buildCollectionResultMarkdown,
  collectionHistoryCsv,
  collectionReportFileName,
  isAbnormalInterface,
  markdownTable,
  saveExportFile,
  type SaveDeps,
} from './report';

const clean: CollectionResult = {
  deviceId: 'sw1',
  deviceIp: '10.0.0.1',
  success: true,
  timestamp: '2026-12-14T10:00:00.000Z',
  errors: [],
  data: {
    interfaces: [{ interface: 'GE0/0/1', physical: 'up', protocol: 'up' }],
    cpuUsage: { current: 75, max1Sec: 70, max1Min: 60, max5Min: 50 },
    commandOutputs: { get_version: { command: 'display version', output: 'VRP Version 5.170', success: true } },
  },
};
const partial: CollectionResult = {
  ...clean,
  errors: ['日志信息采集失败 (display logbuffer): timeout'],
  data: {
    ...clean.data,
    interfaces: [{ interface: 'GE0/0/2', physical: 'up', protocol: 'administratively down' }],
    memoryUsage: { total: 1024, used: 512, free: 512, usage: 50, rawOutput: '' },
    logs: [{ timestamp: '2026-12-14T09:59:00.000Z', level: 'warning', message: 'link down' }],
    hardware: { fans: 'Normal' },
    customResults: [{ key: 'c1', label: 'NTP', command: 'display ntp status', section: 'general', output: 'synchronized', success: true }],
    commandOutputs: { ...clean.data.commandOutputs, get_logs: { command: 'display logbuffer', output: '', success: false, error: 'timeout' } },
  },
};

describe('buildCollectionResultMarkdown', () => {
  const cases = [
    {
      name: 'clean result, zh-CN',
      result: clean,
      language: 'zh-CN' as const,
      has: [
        '| 采集状态 | 成功 |',
        '| 厂商 | 华为 |',
        '| 设备类型 | 交换机 |',
        '| 型号 | 未知型号 |',
        '| 采集质量 | 完整 |',
        '关键运行证据已归档',
        '1. 保留本次采集结果作为当前运行状态基线。',
        '当前 75.0%，5 分钟 50.0%。需要关注负载。',
        '## 附录 A：设备版本与启动信息',
        '### 1. 设备信息',
        '命令：`display version`',
        '| 采集项 | 命令 | 状态 | 错误 |\n| --- | --- | --- | --- |\n| 设备信息 | display version | 成功 | - |',
        '| 当前 | 5 分钟平均 | 1 分钟平均 | 5 秒平均 |',
      ],
      lacks: ['## 六、采集缺口与影响'],
    },
    {
      name: 'partial result with an abnormal interface, en-US',
      result: partial,
      language: 'en-US' as const,
      has: [
        '| Collection Status | Partial |',
        '| Vendor | Huawei |',
        '| Device Type | Switch |',
        // The placeholder an import stores for a device without a model.
        '| Model | Unknown model |',
        '| Collection Quality | Partial |',
        'Review failed commands in the appendix',
        '## 6. Evidence Gaps and Impact',
        // The stored line in the report's language.
        '- Logs failed (display logbuffer): timeout',
        '1 abnormal interfaces found.',
        '2. Review abnormal interfaces',
        'Status: Failed',
        'Error: timeout',
        '| Interface | Physical State | Protocol State |',
        '| Current | 5-Minute Average | 1-Minute Average | 5-Second Average |',
        '| Usage | Total Memory | Used Memory | Free Memory |',
        '| Time | Level | Content |',
        '| Item | Collected Result |\n| --- | --- |\n| Fans | Normal |',
        '| Name | Category | Command | Status | Error |',
        '| Collection Item | Command | Status | Error |',
        '| Logs | display logbuffer | Failed | timeout |',
        '### 1. Device Information',
        '| Device ID | sw1 |',
      ],
      lacks: ['Retain this collection'],
    },
  ];
  it.each(cases)('$name', ({ result, language, has, lacks }) => {
    const text = buildCollectionResultMarkdown(
      result,
      { id: 'sw1', name: 'SW1', ip: '10.0.0.1', vendor: '华为', deviceType: '交换机', model: '未知型号' },
      null,
      language,
    );
    for (const part of has) expect(text).toContain(part);
    for (const part of lacks) expect(text).not.toContain(part);
    expect(text.endsWith('\n')).toBe(true);
    if (language === 'en-US') expect(text).not.toMatch(/\p{Script=Han}/u);
  });

  it('uses the AI text when given', () => {
    expect(buildCollectionResultMarkdown(clean, null, '  结论：正常  ', 'zh-CN')).toContain('## 七、AI 分析结论\n\n结论：正常\n');
  });

  it.each([
    [{ physical: 'up', protocol: 'administratively down' }, true],
    [{ physical: 'up', protocol: 'up' }, false],
    [{ physical: 'error-disabled', protocol: 'x' }, true],
  ])('judges %o abnormal: %s', (row, abnormal) => expect(isAbnormalInterface(row)).toBe(abnormal));

  it('escapes cells and omits empty tables', () => {
    expect(markdownTable(['a'], [['x|y\nz'], [null]])).toBe('| a |\n| --- |\n| x\\|y<br>z |\n| - |');
    expect(markdownTable(['a'], [])).toBeNull();
  });

  it('cleans the device name in the file name', () => {
    expect(collectionReportFileName(clean, { id: 'x', name: 'core/sw:1' }, 'zh-CN')).toBe('采集分析报告-core-sw-1-2026-12-14.md');
    expect(collectionReportFileName(clean, null, 'en-US')).toBe('collection-analysis-report-10.0.0.1-2026-12-14.md');
  });
});

describe('collectionHistoryCsv', () => {
  const snapshot = (id: string, errors: CollectionSnapshot['errors']): CollectionSnapshot => ({
    id,
    timestamp: '2026-12-14T10:00:00.000Z',
    success: errors.length === 0,
    errors,
    summary: { hasVersion: true, interfaces: 4, logs: 3, hasCpu: true, hasMemory: false, hasHardware: true, customItems: 1 },
    data: clean,
  });
  const history = [
    snapshot('a', []),
    // A stored line, a line the collection cannot word (kept as stored) and a cell a spreadsheet would run.
    snapshot('b', ['ARP 表采集失败 (display arp): a, b', '=cmd']),
    { ...snapshot('c', []), data: partial },
  ];

  it.each([
    {
      language: 'zh-CN' as const,
      header: 'snapshot_id,采集时间,状态,版本信息,接口数量,CPU,内存,日志数量,硬件状态,自定义项数量,错误',
      rows: [/^a,.+,成功,是,4,是,否,3,是,1,$/, /^b,.+,失败,是,4,是,否,3,是,1,"ARP 表采集失败 \(display arp\): a, b\n=cmd"$/, /^c,.+,部分成功,是,4,/],
    },
    {
      language: 'en-US' as const,
      header: 'snapshot_id,Collected at,Status,Version,Interfaces,CPU,Memory,Logs,Hardware,Custom items,Errors',
      rows: [
        /^a,.+,Success,Yes,4,Yes,No,3,Yes,1,$/,
        /^b,.+,Failed,Yes,4,Yes,No,3,Yes,1,"ARP table failed \(display arp\): a, b\n=cmd"$/,
        /^c,.+,Partial,Yes,4,/,
      ],
    },
  ])('writes one line per snapshot in $language, errors quoted over lines', ({ language, header, rows }) => {
    const lines = collectionHistoryCsv(history, language).split('\n');
    expect(lines[0]).toBe(header);
    expect(lines[1]).toMatch(rows[0]);
    expect(lines.slice(2, 4).join('\n')).toMatch(rows[1]);
    // A success with failed steps is partial, as everywhere else.
    expect(lines[4]).toMatch(rows[2]);
    expect(lines).toHaveLength(5);
  });

  describe('in a session started in English (only its texts loaded)', () => {
    onlyEnglishLoaded();
    it('writes the window language throughout: headings, statuses, cells and a core cause in a stored line', () => {
      const refused = '连接设备失败，已停止该设备的采集: 无法连接到 10.0.0.1:2222（连接被拒绝，端口上没有服务）';
      const text = collectionHistoryCsv([snapshot('a', [refused]), { ...snapshot('c', []), data: partial }]);
      expect(text).not.toMatch(/\p{Script=Han}/u);
      expect(text).toContain('Cannot connect to the device; its collection stopped: Cannot connect to 10.0.0.1:2222');
      const lines = text.split('\n');
      expect(lines[0]).toMatch(/^snapshot_id,Collected at,Status,/);
      // An English time holds a comma of its own: the cell is quoted.
      expect(lines[1]).toMatch(/^a,"[^"]+",Failed,Yes,/);
      expect(lines[2]).toMatch(/^c,"[^"]+",Partial,Yes,/);
    });
  });
});

describe('saveExportFile', () => {
  function fakeShell(answer: unknown, write?: () => Promise<void>) {
    const notices: string[] = [];
    const written: Array<[string, string]> = [];
    const deps: SaveDeps = {
      inShell: true,
      askPath: async () => answer,
      write: write ?? (async (path, content) => void written.push([path, content])),
      download: async () => undefined,
      notice: (title, message) => void notices.push(`${title}|${message}`),
    };
    return { deps, notices, written };
  }
  const file = { fileName: 'h.csv', content: 'x', extension: 'csv', filterName: 'CSV', mediaType: 'text/csv', byteOrderMark: true };

  it.each([
    ['a text path', '/tmp/h.csv', '/tmp/h.csv'],
    ['an object with filePath', { filePath: '/tmp/f.csv' }, '/tmp/f.csv'],
    ['an object with paths', { paths: ['/tmp/p.csv'] }, '/tmp/p.csv'],
  ])('writes to %s with the byte-order mark', async (_name, answer, path) => {
    const shell = fakeShell(answer);
    expect(await saveExportFile(file, shell.deps)).toBe(path);
    expect(shell.written).toEqual([[path, '\ufeffx']]);
    expect(shell.notices).toHaveLength(1);
  });

  it('ends quietly when the dialog is dismissed, and says so when no path can be read', async () => {
    const dismissed = fakeShell(null);
    expect(await saveExportFile(file, dismissed.deps)).toBeNull();
    expect(dismissed.notices).toEqual([]);
    const odd = fakeShell({ other: 1 });
    await saveExportFile(file, odd.deps);
    expect(odd.notices).toEqual(['导出失败|无法获取保存路径，请重试。']);
    expect(odd.written).toEqual([]);
  });

  it('reports a failed write', async () => {
    const shell = fakeShell('/ro/h.csv', async () => {
      throw new Error('read-only file system');
    });
    await saveExportFile(file, shell.deps);
    expect(shell.notices).toEqual(['导出失败|read-only file system']);
  });
});

import { describe, expect, it } from 'vitest';
import type { HealthReport } from './health';
import { buildInspectionReportMarkdown, inspectionReportFileName } from './reportMarkdown';

const base: HealthReport = {
  score: 92,
  status: '健康',
  timestamp: '2026-12-14T10:00:00.000Z',
  issues: [],
  baselineCompliance: { passed: 0, failed: 0, details: [] },
};
const device = { id: 'd1', name: 'core/sw:1', ip: '10.0.0.1', vendor: '华为' };
const headings = (text: string) =>
  text
    .split('\n')
    .filter((line) => line.startsWith('## '))
    .map((line) => line.split('、')[0]);

describe('the inspection report export', () => {
  it.each<[string, HealthReport, string[]]>([
    ['no issues, no baseline details', base, ['## 一', '## 二', '## 三', '## 四', '## 六', '## 七', '## 十一', '## 十二']],
    [
      'issues with a script and a failed baseline item',
      {
        ...base,
        score: 55,
        issues: [{ severity: 'critical', category: 'security', description: 'telnet on', recommendation: 'undo', fixScript: 'undo telnet server enable' }],
        baselineCompliance: {
          passed: 1,
          failed: 1,
          details: [
            { item: 'SSH', status: 'pass', description: 'ok' },
            { item: 'Telnet', status: 'fail', description: '' },
          ],
        },
      },
      ['## 一', '## 二', '## 三', '## 四', '## 六', '## 七', '## 八', '## 九', '## 十', '## 十一', '## 十二'],
    ],
  ])('%s', (_name, report, expected) => {
    const text = buildInspectionReportMarkdown(report, device, 'zh-CN', new Date('2026-12-14T11:00:00.000Z'));
    expect(headings(text)).toEqual(expected);
    expect(text.endsWith('\n')).toBe(true);
    if (report.issues.length === 0) {
      expect(text).toContain('本次 AI 巡检未输出明确问题项。');
      expect(text).toContain('| 基线通过率 | - |');
    } else {
      expect(text).toContain('当前设备存在较高运行或合规风险');
      expect(text).toContain('| 基线通过率 | 50% |');
      expect(text).toContain('1. Telnet：未提供说明，建议补充采集证据后复核。');
      expect(text).toContain('| 健康等级 | 高风险 |');
    }
  });

  // The model names an issue's kind by its id; an earlier or odd answer may name it otherwise, kept as it said.
  it.each([
    ['security', '安全', 'Security'],
    ['reliability', '可靠性', 'Reliability'],
    ['configuration', '配置', 'Configuration'],
    ['performance', '性能', 'Performance'],
    ['hardware', 'hardware', 'hardware'],
    // A stored report read back unchecked: a kind left out or not a text.
    [undefined, '-', '-'],
    [7, '7', '7'],
  ])('names the issue kind %s in the report’s language', (category, chinese, english) => {
    const report: HealthReport = { ...base, issues: [{ severity: 'warning', category: category as string, description: 'x', recommendation: 'y' }] };
    expect(buildInspectionReportMarkdown(report, device, 'zh-CN')).toContain(`| 1 | 警告 | ${chinese} | x | y |`);
    expect(buildInspectionReportMarkdown(report, device, 'en-US')).toContain(`| 1 | Warning | ${english} | x | y |`);
  });

  it('a row without evidence is shown and counted as not checked, in either language', () => {
    const report: HealthReport = {
      ...base,
      baselineCompliance: {
        passed: 1,
        failed: 0,
        notChecked: 1,
        details: [
          { item: 'Telnet', status: 'pass', description: 'off' },
          { item: 'Power', status: 'not_checked', description: 'unverified' },
        ],
      },
    };
    const zh = buildInspectionReportMarkdown(report, device, 'zh-CN');
    expect(zh).toContain('| 基线通过 | 1 |');
    expect(zh).toContain('| 基线未检查 | 1 |');
    expect(zh).toContain('| 基线通过率 | 50% |');
    expect(zh).toContain('| 2 | Power | 未检查 | unverified |');
    expect(zh).not.toContain('## 九');
    const en = buildInspectionReportMarkdown(report, device, 'en-US');
    expect(en).toContain('| Baseline Not Checked | 1 |');
    expect(en).toContain('| 2 | Power | Not checked | unverified |');
    // The overall status in the report's language, whichever language the run stored it in.
    expect(zh).toContain('| 总体状态 | 健康 |');
    expect(en).toContain('| Overall Status | Healthy |');
    expect(buildInspectionReportMarkdown({ ...report, status: 'Healthy' }, device, 'zh-CN')).toContain('| 总体状态 | 健康 |');
    // The device profile names every row in the report's language.
    expect(zh).toContain('| 设备 ID | d1 |');
    expect(en).toContain('| Device ID | d1 |');
    // The placeholder an import stores for a device without a model, in the report's language; a real model as it is.
    expect(buildInspectionReportMarkdown(report, { ...device, model: '未知型号' }, 'en-US')).toContain('| Model | Unknown model |');
    expect(buildInspectionReportMarkdown(report, { ...device, model: '未知型号' }, 'zh-CN')).toContain('| 型号 | 未知型号 |');
    expect(buildInspectionReportMarkdown(report, { ...device, model: 'Unknown' }, 'en-US')).toContain('| Model | Unknown |');
  });

  it('a fix script holding backticks gets a longer fence; table cells escape pipes and line breaks', () => {
    const report: HealthReport = {
      ...base,
      issues: [{ severity: 'warning', category: 'c', description: 'a|b\nc', recommendation: '', fixScript: 'echo ```\nrm -rf x' }],
    };
    const text = buildInspectionReportMarkdown(report, device, 'en-US');
    expect(text).toContain('````text\necho ```\nrm -rf x\n````');
    expect(text).toContain('a\\|b<br>c');
    expect(text).toContain('Review this issue manually and record the handling.');
  });

  it('names the file after the device, made file-safe, and the report day', () => {
    expect(inspectionReportFileName(base, device, 'zh-CN')).toBe('AI巡检报告-core-sw-1-2026-12-14.md');
    expect(inspectionReportFileName(base, { ip: '10.0.0.9' }, 'en-US')).toBe('ai-inspection-report-10.0.0.9-2026-12-14.md');
  });
});

import { csvRow, sanitizeFileName } from '../shell/csv';
import { showNotice } from '../shell/dialog';
import { translate } from '../shell/i18n';
import { currentLanguage, pickText, type Language } from '../shell/language';
import { dialog, errorText, fs, hasCore } from '../shell/native';
import { saveTextFile } from '../shell/saveTextFile';
import type { DeviceRecord } from '../devices/deviceStore';
import type { CollectionResult, CollectionSnapshot } from './engine';

// The collection report (Markdown) and the history CSV, and the one way the device page saves its exports.

export const COMMAND_LABELS: Record<string, string> = {
  get_version: '设备信息',
  get_serial: '序列号',
  get_config: '设备配置',
  get_arp: 'ARP 表',
  get_routes: '路由表',
  get_interfaces: '接口信息',
  get_cpu: 'CPU 使用率',
  get_memory: '内存使用率',
  get_neighbors: '邻居信息',
  get_logs: '日志信息',
  check_health: '健康检查',
  get_fans: '风扇状态',
  get_power: '电源状态',
  get_modules: '板卡/模块',
  get_transceivers: '光模块',
  get_optical: '光衰/光功率',
};

export interface CommandRunEntry {
  key: string;
  label: string;
  command: string;
  success: boolean;
  error?: string;
  output: string;
}

export function listCommandRuns(result: CollectionResult): CommandRunEntry[] {
  const data = result.data ?? {};
  const runs: CommandRunEntry[] = Object.entries(data.commandOutputs ?? {}).map(([key, run]) => ({
    key,
    label: COMMAND_LABELS[key] ?? key,
    command: run?.command ?? '',
    success: run?.success === true,
    error: run?.error,
    output: run?.output ?? '',
  }));
  for (const item of data.customResults ?? []) {
    runs.push({ key: item.key, label: item.label, command: item.command, success: item.success === true, error: item.error, output: item.output ?? '' });
  }
  return runs;
}

function cell(value: unknown): string {
  const text = value === undefined || value === null ? '' : String(value);
  return text === '' ? '-' : text.replace(/\|/g, '\\|').replace(/\r?\n/g, '<br>');
}

export function markdownTable(headers: string[], rows: unknown[][]): string | null {
  if (rows.length === 0) return null;
  return [`| ${headers.map(cell).join(' | ')} |`, `| ${headers.map(() => '---').join(' | ')} |`, ...rows.map((row) => `| ${row.map(cell).join(' | ')} |`)].join(
    '\n',
  );
}

/** A fence longer than any backtick run inside the text, so no output can close it early. */
export function fenced(text: string, language = ''): string {
  let longest = 0;
  for (const run of text.matchAll(/`+/g)) longest = Math.max(longest, run[0].length);
  const fence = '`'.repeat(Math.max(3, longest + 1));
  return `${fence}${language}\n${text}\n${fence}`;
}

export function codeBlock(content: string, empty = '无输出'): string {
  return fenced(content.trim() || empty, 'text');
}

const oneDecimal = (value: unknown) => (typeof value === 'number' && Number.isFinite(value) ? value.toFixed(1) : '-');
const percentOrDash = (value: unknown) => (typeof value === 'number' && value > 0 ? `${value.toFixed(1)}%` : '-');
const zeroDash = (value: unknown) => (typeof value === 'number' && value !== 0 ? String(value) : '-');

export function localTime(value: unknown, language: Language): string {
  const date = new Date(String(value ?? ''));
  return Number.isNaN(date.getTime()) ? String(value ?? '') : date.toLocaleString(language);
}

const HARDWARE_ROWS: Array<[field: 'fans' | 'power' | 'modules' | 'transceivers' | 'optical', label: string]> = [
  ['fans', '风扇状态'],
  ['power', '电源状态'],
  ['modules', '板卡/模块'],
  ['transceivers', '光模块'],
  ['optical', '光衰/光功率'],
];

export function isAbnormalInterface(row: { physical?: unknown; protocol?: unknown }): boolean {
  const text = `${row.physical ?? ''} ${row.protocol ?? ''}`.toLowerCase();
  return text.includes('down') || text.includes('error') || text.includes('admin');
}

export function buildCollectionResultMarkdown(
  result: CollectionResult,
  device?: DeviceRecord | null,
  aiText?: string | null,
  language: Language = currentLanguage(),
  now: Date = new Date(),
): string {
  const t = (zh: string, en: string) => pickText(zh, en, language);
  const data = result.data ?? {};
  const runs = listCommandRuns(result);
  const succeeded = runs.filter((run) => run.success).length;
  const failed = runs.length - succeeded;
  const errors = Array.isArray(result.errors) ? result.errors : [];
  const interfaces = Array.isArray(data.interfaces) ? data.interfaces : [];
  const abnormal = interfaces.filter(isAbnormalInterface).length;
  const logs = Array.isArray(data.logs) ? data.logs : [];
  const cpu = data.cpuUsage ?? null;
  const memory = data.memoryUsage ?? null;
  const hasGaps = failed > 0 || errors.length > 0;
  const name = device?.name || result.deviceIp;
  const ip = device?.ip || result.deviceIp;
  const fieldHeaders = [t('字段', 'Field'), t('内容', 'Value')];
  const parts: Array<string | null> = [];

  parts.push(t('# 自动化采集 AI 分析报告', '# Automated Collection AI Analysis Report'));
  parts.push(
    t(
      '> 本报告由 Kalvenor 基于自动化采集结果和 AI 分析生成，可用于日常巡检归档、工单附件、交接说明和运维复盘。',
      '> Generated by Kalvenor from automated collection evidence and AI analysis. Suitable for inspection archives, ticket attachments, handover notes, and operations review.',
    ),
  );
  parts.push(t('## 一、报告摘要', '## 1. Report Summary'));
  parts.push(
    markdownTable(
      [t('项目', 'Item'), t('内容', 'Value')],
      [
        [t('报告类型', 'Report Type'), t('自动化采集 AI 分析报告', 'Automated Collection AI Analysis Report')],
        [t('设备名称', 'Device Name'), name],
        [t('管理地址', 'Management IP'), ip],
        [t('采集时间', 'Collection Time'), localTime(result.timestamp, language)],
        [t('导出时间', 'Export Time'), now.toLocaleString(language)],
        [t('采集状态', 'Collection Status'), result.success ? t('成功', 'Success') : t('失败', 'Failed')],
        [t('采集质量', 'Collection Quality'), hasGaps ? t('部分成功', 'Partial') : t('完整', 'Complete')],
      ],
    ),
  );
  parts.push(t('## 二、管理结论', '## 2. Management Conclusion'));
  parts.push(
    !result.success
      ? t(
          '本次采集未完全成功，建议优先处理连接、权限或命令模板问题后重新采集。',
          'Collection did not complete successfully. Fix connectivity, permission, or command template issues and rerun collection.',
        )
      : hasGaps
        ? t(
            '本次采集已完成，但存在采集失败项或证据缺口，报告结论需结合附录中的失败命令复核。',
            'Collection completed with failed items or evidence gaps. Review failed commands in the appendix before final judgment.',
          )
        : t(
            '本次采集已完成，关键运行证据已归档，可作为运维分析、工单附件和后续巡检对比依据。',
            'Collection completed and key runtime evidence was archived for operations analysis, ticket attachment, and future comparison.',
          ),
  );
  parts.push(t('## 三、设备档案', '## 3. Device Profile'));
  parts.push(
    markdownTable(fieldHeaders, [
      [t('设备名称', 'Device Name'), name],
      [t('管理地址', 'Management IP'), ip],
      [t('厂商', 'Vendor'), device?.vendor],
      [t('型号', 'Model'), device?.model],
      [t('设备类型', 'Device Type'), device?.deviceType],
      [t('资产类型', 'Asset Kind'), device?.assetKind],
      ['设备 ID', device?.id || result.deviceId],
    ]),
  );
  parts.push(t('## 四、采集执行概览', '## 4. Collection Execution Overview'));
  parts.push(
    markdownTable(fieldHeaders, [
      [t('接口数量', 'Interfaces'), interfaces.length],
      [t('日志数量', 'Logs'), logs.length],
      [t('命令数量', 'Commands'), runs.length],
      [t('成功命令', 'Successful Commands'), succeeded],
      [t('失败命令', 'Failed Commands'), failed],
      [t('自定义采集项', 'Custom Items'), (data.customResults ?? []).length],
      [t('错误数量', 'Errors'), errors.length],
    ]),
  );
  parts.push(t('## 五、关键证据摘要', '## 5. Key Evidence Summary'));
  const cpuHigh = cpu ? cpu.current >= 70 : false;
  const memoryHigh = memory ? memory.usage >= 70 : false;
  parts.push(
    markdownTable(
      [t('证据项', 'Evidence'), t('摘要', 'Summary')],
      [
        [
          t('接口状态', 'Interface State'),
          abnormal > 0
            ? t(`发现 ${abnormal} 个非正常接口，详见附录。`, `${abnormal} abnormal interfaces found. See appendix.`)
            : interfaces.length > 0
              ? t(
                  `已采集 ${interfaces.length} 个接口，未从结构化字段发现明显异常。`,
                  `${interfaces.length} interfaces collected. No obvious abnormal state found in structured fields.`,
                )
              : t('未采集到结构化接口数据。', 'No structured interface data collected.'),
        ],
        [
          'CPU',
          cpu
            ? t(
                `当前 ${oneDecimal(cpu.current)}%，5 分钟 ${oneDecimal(cpu.max5Min)}%。`,
                `Current ${oneDecimal(cpu.current)}%, 5-minute ${oneDecimal(cpu.max5Min)}%. `,
              ) + (cpuHigh ? t('需要关注负载。', 'Load requires attention.') : t('未达到高负载阈值。', 'Below high-load threshold.'))
            : t('未采集到 CPU 数据。', 'No CPU data collected.'),
        ],
        [
          t('内存', 'Memory'),
          memory
            ? t(`当前使用率 ${oneDecimal(memory.usage)}%。`, `Current usage ${oneDecimal(memory.usage)}%. `) +
              (memoryHigh ? t('需要关注内存压力。', 'Memory pressure requires attention.') : t('未达到高使用率阈值。', 'Below high-usage threshold.'))
            : t('未采集到内存数据。', 'No memory data collected.'),
        ],
        [
          t('日志', 'Logs'),
          logs.length > 0
            ? t(`已采集 ${logs.length} 条日志，详见附录。`, `${logs.length} log entries collected. See appendix.`)
            : t('未采集到结构化日志。', 'No structured logs collected.'),
        ],
        [
          t('硬件', 'Hardware'),
          data.hardware
            ? t('已采集硬件/光模块相关输出，详见附录。', 'Hardware and transceiver output collected. See appendix.')
            : t('未采集到硬件状态输出。', 'No hardware status output collected.'),
        ],
      ],
    ),
  );
  if (errors.length > 0) {
    parts.push(t('## 六、采集缺口与影响', '## 6. Evidence Gaps and Impact'));
    parts.push(
      [
        ...errors.map((error) => `- ${error}`),
        t(
          '以上采集缺口可能影响 AI 对部分风险项的判断，建议修正命令模板或连接权限后补充采集。',
          'These gaps may affect AI judgment for some risks. Fix command templates or access permissions and collect again.',
        ),
      ].join('\n'),
    );
  }
  parts.push(t('## 七、AI 分析结论', '## 7. AI Analysis Conclusion'));
  parts.push(
    aiText?.trim() ||
      t(
        '本次导出未包含 AI 分析正文。建议在采集结果窗口点击“AI 分析”后再次导出，以生成可直接交付的分析结论和整改建议。',
        'This export does not include the AI analysis body. Run AI Analysis in the collection result window and export again to include delivery-ready findings and recommendations.',
      ),
  );
  parts.push(t('## 八、建议处置计划', '## 8. Recommended Action Plan'));
  parts.push(
    [
      hasGaps
        ? t('1. 优先修复失败命令、认证权限或命令模板，补齐缺失证据。', '1. Fix failed commands, credentials, permissions, or templates to close evidence gaps.')
        : t('1. 保留本次采集结果作为当前运行状态基线。', '1. Retain this collection as the current operational baseline.'),
      abnormal > 0
        ? t('2. 复核非正常接口的业务用途、对端链路和近期变更记录。', '2. Review abnormal interfaces, peer links, and recent change records.')
        : t(
            '2. 按例行周期持续观察接口、CPU、内存、日志和硬件指标。',
            '2. Continue monitoring interfaces, CPU, memory, logs, and hardware indicators on the routine schedule.',
          ),
      t(
        '3. 如用于故障工单，请将本报告与变更记录、告警记录和现场处理记录一并归档。',
        '3. For incident tickets, archive this report with change records, alerts, and field handling notes.',
      ),
    ].join('\n'),
  );

  const appendix = (title: string, body: string | null) => {
    if (body === null) return;
    parts.push(title, body);
  };
  const version = data.commandOutputs?.get_version?.output;
  if (version) appendix(t('## 附录 A：设备版本与启动信息', '## Appendix A: Version and Boot Information'), codeBlock(version));
  if (data.serialNumber) appendix(t('## 附录 B：设备序列号', '## Appendix B: Serial Number'), data.serialNumber);
  if (data.configText) appendix(t('## 附录 C：设备配置', '## Appendix C: Device Configuration'), codeBlock(data.configText));
  if (data.arpTable) appendix(t('## 附录 D：ARP 表', '## Appendix D: ARP Table'), codeBlock(data.arpTable));
  if (data.routeTable) appendix(t('## 附录 E：路由表', '## Appendix E: Route Table'), codeBlock(data.routeTable));
  appendix(
    t('## 附录 F：接口明细', '## Appendix F: Interface Details'),
    markdownTable(
      ['接口', '物理状态', '协议状态', '输入利用率', '输出利用率', '输入错包', '输出错包'],
      interfaces.map((row) => [row.interface, row.physical, row.protocol, row.inUtilization, row.outUtilization, row.inErrors, row.outErrors]),
    ),
  );
  if (cpu) {
    appendix(
      t('## 附录 G：CPU 使用率', '## Appendix G: CPU Usage'),
      markdownTable(['当前', '5 分钟平均', '1 分钟平均', '5 秒平均'], [[cpu.current, cpu.max5Min, cpu.max1Min, cpu.max1Sec].map((v) => `${oneDecimal(v)}%`)]),
    );
  }
  if (memory) {
    appendix(
      t('## 附录 H：内存使用率', '## Appendix H: Memory Usage'),
      markdownTable(
        ['使用率', '总内存', '已用内存', '空闲内存'],
        [[percentOrDash(memory.usage), zeroDash(memory.total), zeroDash(memory.used), zeroDash(memory.free)]],
      ),
    );
  }
  if (data.neighbors) appendix(t('## 附录 I：邻居信息', '## Appendix I: Neighbor Information'), codeBlock(data.neighbors));
  appendix(
    t('## 附录 J：日志明细', '## Appendix J: Logs'),
    markdownTable(
      ['时间', '级别', '内容'],
      logs.map((entry) => [localTime(entry.timestamp, 'zh-CN'), entry.level, entry.message]),
    ),
  );
  if (data.hardware) {
    appendix(
      t('## 附录 K：硬件状态', '## Appendix K: Hardware Status'),
      markdownTable(
        ['项目', '采集结果'],
        HARDWARE_ROWS.filter(([field]) => data.hardware?.[field]).map(([field, label]) => [label, data.hardware?.[field]]),
      ),
    );
  }
  appendix(
    t('## 附录 L：自定义采集项', '## Appendix L: Custom Collection Items'),
    markdownTable(
      ['名称', '分类', '命令', '状态', '错误'],
      (data.customResults ?? []).map((item) => [
        item.label,
        item.section === 'hardware' ? t('硬件健康', 'Hardware Health') : t('采集/巡检通用', 'Collection / Inspection'),
        item.command,
        item.success ? t('成功', 'Success') : t('失败', 'Failed'),
        item.error || '-',
      ]),
    ),
  );
  if (runs.length > 0) {
    appendix(
      t('## 附录 M：命令执行清单', '## Appendix M: Command Execution List'),
      markdownTable(
        ['采集项', '命令', '状态', '错误'],
        runs.map((run) => [run.label, run.command, run.success ? '成功' : '失败', run.error]),
      ),
    );
    parts.push(t('## 附录 N：原始命令输出', '## Appendix N: Raw Command Output'));
    runs.forEach((run, index) => {
      const lines = [
        `### ${index + 1}. ${run.label}`,
        `${t('命令：', 'Command：')}\`${run.command || '-'}\``,
        run.success ? t('状态：成功', 'Status：Success') : t('状态：失败', 'Status：Failed'),
      ];
      if (run.error) lines.push(`${t('错误：', 'Error：')}${run.error}`);
      lines.push(codeBlock(run.output.trim() ? run.output : (run.error ?? ''), t('无输出', 'No output')));
      parts.push(lines.join('\n'));
    });
  }
  return `${parts.filter((part): part is string => part !== null).join('\n\n')}\n`;
}

// ---- saving ----

export interface ExportFile {
  fileName: string;
  content: string;
  extension: string;
  filterName: string;
  mediaType: string;
  byteOrderMark?: boolean;
}

export interface SaveDeps {
  inShell: boolean;
  askPath(options: { defaultPath: string; filters: Array<{ name: string; extensions: string[] }> }): Promise<unknown>;
  write(path: string, content: string): Promise<void>;
  download(fileName: string, content: string, mediaType: string): Promise<unknown>;
  notice(title: string, message: string): void;
}

const defaultSaveDeps: SaveDeps = {
  inShell: hasCore,
  askPath: (options) => dialog.save(options),
  write: (path, content) => fs.writeTextFile(path, content),
  download: (fileName, content, mediaType) => saveTextFile(fileName, content, mediaType),
  notice: (title, message) => showNotice({ title, message }),
};

function chosenPath(answer: unknown): string | null {
  if (typeof answer === 'string') return answer || null;
  if (typeof answer !== 'object' || answer === null) return null;
  const record = answer as { path?: unknown; filePath?: unknown; paths?: unknown };
  for (const candidate of [record.path, record.filePath, Array.isArray(record.paths) ? record.paths[0] : undefined]) {
    if (typeof candidate === 'string' && candidate) return candidate;
  }
  return null;
}

/** Saves one export; returns the path written, or null when nothing was written. */
export async function saveExportFile(file: ExportFile, deps: SaveDeps = defaultSaveDeps): Promise<string | null> {
  const content = file.byteOrderMark ? `\ufeff${file.content}` : file.content;
  const done = translate('exportTexts.done');
  const failed = translate('exportTexts.failed');
  try {
    if (!deps.inShell) {
      await deps.download(file.fileName, content, file.mediaType);
      deps.notice(done, translate('exportTexts.downloadStarted', { name: file.fileName }));
      return null;
    }
    const answer = await deps.askPath({ defaultPath: file.fileName, filters: [{ name: file.filterName, extensions: [file.extension] }] });
    if (answer === null || answer === undefined || answer === false) return null;
    const path = chosenPath(answer);
    if (!path) {
      deps.notice(failed, translate('exportTexts.noSavePath'));
      return null;
    }
    await deps.write(path, content);
    deps.notice(done, translate('exportTexts.savedTo', { path }));
    return path;
  } catch (error) {
    deps.notice(failed, errorText(error));
    return null;
  }
}

export function collectionReportFileName(result: CollectionResult, device?: DeviceRecord | null, language: Language = currentLanguage()): string {
  const name = translate('exportTexts.collectionReportName', undefined, language);
  const who = sanitizeFileName(String(device?.name || result.deviceIp || ''));
  return `${name}-${who}-${String(result.timestamp ?? '').slice(0, 10)}.md`;
}

export function exportCollectionReport(
  result: CollectionResult,
  device?: DeviceRecord | null,
  aiText?: string | null,
  deps?: SaveDeps,
): Promise<string | null> {
  return saveExportFile(
    {
      fileName: collectionReportFileName(result, device),
      content: buildCollectionResultMarkdown(result, device, aiText),
      extension: 'md',
      filterName: 'Markdown',
      mediaType: 'text/markdown;charset=utf-8',
    },
    deps,
  );
}

const yesNo = (value: unknown) => (value ? '是' : '否');

export function collectionHistoryCsv(history: CollectionSnapshot[]): string {
  const lines = [csvRow(['snapshot_id', '采集时间', '状态', '版本信息', '接口数量', 'CPU', '内存', '日志数量', '硬件状态', '自定义项数量', '错误'])];
  for (const snapshot of Array.isArray(history) ? history : []) {
    const summary = snapshot?.summary ?? ({} as Partial<CollectionSnapshot['summary']>);
    const customItems = summary.customItems ?? snapshot?.data?.data?.customResults?.length ?? 0;
    const errors = Array.isArray(snapshot?.errors) ? snapshot.errors : Array.isArray(snapshot?.data?.errors) ? snapshot.data.errors : [];
    lines.push(
      csvRow([
        snapshot?.id,
        localTime(snapshot?.timestamp, 'zh-CN'),
        snapshot?.success ? '成功' : '失败',
        yesNo(summary.hasVersion),
        summary.interfaces ?? 0,
        yesNo(summary.hasCpu),
        yesNo(summary.hasMemory),
        summary.logs ?? 0,
        yesNo(summary.hasHardware),
        customItems,
        errors.join('\n'),
      ]),
    );
  }
  return lines.join('\n');
}

export function collectionHistoryFileName(device: DeviceRecord, today: Date = new Date()): string {
  const day = `${today.getFullYear()}-${String(today.getMonth() + 1).padStart(2, '0')}-${String(today.getDate()).padStart(2, '0')}`;
  return `collection-history-${sanitizeFileName(String(device?.name ?? ''))}-${day}.csv`;
}

export function exportCollectionHistoryCsv(device: DeviceRecord, history: CollectionSnapshot[], deps?: SaveDeps): Promise<string | null> {
  return saveExportFile(
    {
      fileName: collectionHistoryFileName(device),
      content: collectionHistoryCsv(history),
      extension: 'csv',
      filterName: 'CSV',
      mediaType: 'text/csv;charset=utf-8',
      byteOrderMark: true,
    },
    deps,
  );
}

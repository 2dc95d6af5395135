import type { CollectionResult } from '../../collection/engine';
import { fenced, localTime } from '../../collection/report';
import { collectionStatus } from '../../collection/views';
import type { DeviceRecord } from '../../devices/deviceStore';
import { parseBoundedJson } from '../../shell/boundedJson';
import { currentLanguage, type Language } from '../../shell/language';
import { translate } from '../../shell/i18n';
import { vendorLabel } from '../../devices/vendors';
import { modelLabel } from '../../devices/modelLabel';
import { maskSecrets } from '../../shell/maskSecrets';
import type { ChatMessage, ChatOptions, ChatProviderConfig, ContinuationOptions } from '../models';
import { inspectionModelConfig } from './health';
import { cutOutput, fillPromptTemplate, loadInspectionPromptSettings, type InspectionPromptSettings } from './prompts';
import { shownError } from '../../shell/coreErrors';
import { collectionErrorLine } from '../../devices/collectionErrorLines';

// The two single-shot analyses of the device page: explaining selected configuration, and a plain-text
// engineering report of one collection result.

export interface AnalysisDeps {
  getActiveModelConfig(): Promise<ChatProviderConfig | null>;
  requestChat(config: ChatProviderConfig, messages: ChatMessage[], options?: ChatOptions): Promise<string>;
  requestChatWithContinuation(config: ChatProviderConfig, messages: ChatMessage[], options: ContinuationOptions): Promise<string>;
  loadSettings?: () => InspectionPromptSettings;
  language?: () => Language;
  now?: () => Date;
}

export interface ConfigExplanation {
  timestamp: string;
  originalConfig: string;
  summary: string;
  detailedExplanation: string;
  purpose: string;
  impact: string;
  securityReview: string;
  reliabilityRisks: string;
  highRiskFindings: string[];
  recommendations: string[];
  verificationCommands: string[];
  relatedCommands: string[];
}

type TextField = 'summary' | 'detailedExplanation' | 'purpose' | 'impact' | 'securityReview' | 'reliabilityRisks';
type ListField = 'highRiskFindings' | 'recommendations' | 'verificationCommands' | 'relatedCommands';

const TEXT_FIELDS: Array<[TextField, string, string]> = [
  ['summary', '简要说明', 'Summary'],
  ['detailedExplanation', '关键模块解析', 'Key Module Analysis'],
  ['purpose', '配置目的', 'Purpose'],
  ['impact', '影响范围', 'Impact'],
  ['securityReview', '安全与合规检查', 'Security and Compliance Review'],
  ['reliabilityRisks', '可靠性与运维风险', 'Reliability and Operations Risks'],
];
const LIST_FIELDS: Array<[ListField, string, string, number]> = [
  ['highRiskFindings', '高风险项', 'High-risk Findings', 2],
  ['recommendations', '优化建议', 'Recommendations', 5],
  ['verificationCommands', '验证命令清单', 'Verification Commands', 2],
  ['relatedCommands', '相关命令', 'Related Commands', 2],
];

export function buildExplanationPrompt(device: Partial<DeviceRecord>, config: string, language: Language): string {
  const en = language === 'en-US';
  const example: Record<string, unknown> = {};
  for (const [field, zh, english] of TEXT_FIELDS) example[field] = en ? english : zh;
  for (const [field, zh, english, samples] of LIST_FIELDS) {
    example[field] = Array.from({ length: samples }, (_, i) => `${en ? english : zh} ${i + 1}`);
  }
  const requirements = en
    ? [
        '1. Summary (`summary`): one or two sentences.',
        '2. Key Module Analysis (`detailedExplanation`): by module such as system, interfaces, VLAN, routing, security, management and logging.',
        '3. Purpose (`purpose`).',
        '4. Impact (`impact`): services, devices or planes affected.',
        '5. Security and Compliance Review (`securityReview`): cite the configuration, or say "No relevant configuration/risk found".',
        '6. Reliability and Operations Risks (`reliabilityRisks`), else "No relevant risk found".',
        '7. High-risk Findings (`highRiskFindings`): an empty list when there are none.',
        '8. Recommendations (`recommendations`): "No actionable recommendation" or an empty list when there is no basis.',
        '9. Verification Commands (`verificationCommands`).',
        '10. Related Commands (`relatedCommands`).',
        'The analysis rests on the configuration text only.',
      ]
    : [
        '1. 简要说明（`summary`）：一到两句话。',
        '2. 关键模块解析（`detailedExplanation`）：按系统、接口、VLAN、路由、安全、管理、日志等模块解析。',
        '3. 配置目的（`purpose`）。',
        '4. 影响范围（`impact`）：受影响的业务、设备或平面。',
        '5. 安全与合规检查（`securityReview`）：引用配置说明，或写“未发现相关配置/风险”。',
        '6. 可靠性与运维风险（`reliabilityRisks`），否则写“未发现相关风险”。',
        '7. 高风险项（`highRiskFindings`）：没有时为空列表。',
        '8. 优化建议（`recommendations`）：无依据时写“无可执行建议”或给空列表。',
        '9. 验证命令清单（`verificationCommands`）。',
        '10. 相关命令（`relatedCommands`）。',
        '分析必须完全基于配置文本。',
      ];
  return [
    en
      ? 'You are a senior HCIE/CCIE-level network expert. Analyse the following network device configuration comprehensively and in a structured way. Rely entirely on the configuration text; never invent configuration or risks that are not there.'
      : '你是一位拥有 HCIE/CCIE 认证的资深网络专家。请对以下网络设备配置进行全面、结构化的专业分析，必须完全基于配置文本，不允许编造或臆测任何不存在的配置或风险。',
    '',
    en ? '## Device Information' : '## 设备信息',
    `${en ? '- Device Name' : '- 设备名称'}: ${device.name ?? ''}`,
    `${en ? '- IP Address' : '- IP 地址'}: ${device.ip ?? ''}`,
    `${en ? '- Vendor' : '- 厂商'}: ${device.vendor ? vendorLabel(device.vendor, language) : ''}`,
    `${en ? '- Model' : '- 型号'}: ${modelLabel(device.model, language)}`,
    '',
    en ? '## Configuration' : '## 配置代码',
    fenced(config),
    '',
    en ? '## Explanation Requirements' : '## 解释要求',
    ...requirements,
    '',
    en ? '## Output Format' : '## 输出格式',
    en
      ? 'Return the explanation in the following JSON format (it must be valid JSON, without a markdown code block):'
      : '请按照以下 JSON 格式输出解释结果（必须是有效的 JSON，不要包含 markdown 代码块）：',
    JSON.stringify(example, null, 2),
    '',
    en
      ? 'Analyse the configuration carefully and give accurate, detailed and executable explanations and advice.'
      : '请仔细分析配置代码，提供准确、详细、可执行的解释与建议。',
  ].join('\n');
}

export function parseExplanation(answer: string, config: string, language: Language, now: Date): ConfigExplanation {
  let text = answer.trim();
  if (text.startsWith('```')) {
    const lines = text.split('\n');
    const close = lines.findIndex((line, i) => i > 0 && line.trim().startsWith('```'));
    if (close > 0) text = lines.slice(1, close).join('\n').trim();
  }
  const start = text.indexOf('{');
  const end = text.lastIndexOf('}');
  if (start >= 0 && end > start) text = text.slice(start, end + 1);
  let parsed: Record<string, unknown>;
  try {
    const value = parseBoundedJson(text);
    parsed = value && typeof value === 'object' ? (value as Record<string, unknown>) : {};
  } catch (error) {
    throw new Error(translate('inspectionReports.analyses.invalidAiResponseFormatError', { error: shownError(error) }, language));
  }
  const explanation = { timestamp: now.toISOString(), originalConfig: config } as ConfigExplanation;
  for (const [field] of TEXT_FIELDS) {
    const value = parsed[field];
    explanation[field] = typeof value === 'string' && value.trim() ? value : translate(`inspectionReports.analyses.defaults.${field}`, undefined, language);
  }
  for (const [field] of LIST_FIELDS) {
    const value = parsed[field];
    explanation[field] = Array.isArray(value) ? value.map((item) => String(item)) : [];
  }
  return explanation;
}

/** The configuration explanation on the given model gateway; the interface's own is `explainConfiguration`. */
export async function explainConfigurationWith(
  deps: AnalysisDeps,
  device: Partial<DeviceRecord>,
  config: string,
  onProgress?: (text: string) => void,
): Promise<{ success: boolean; explanation: ConfigExplanation | null; error?: string }> {
  const language = (deps.language ?? currentLanguage)();
  const t = (key: string, values?: Record<string, unknown>) => translate(`inspectionReports.analyses.${key}`, values, language);
  try {
    onProgress?.(t('checkingAiConfiguration'));
    const model = await deps.getActiveModelConfig();
    if (!model) return { success: false, explanation: null, error: t('noAiModel') };
    const text = String(config ?? '').trim();
    if (!text) return { success: false, explanation: null, error: t('configurationCannotBeEmpty') };
    onProgress?.(t('buildingExplanationRequest'));
    const prompt = maskSecrets(buildExplanationPrompt(device, text, language));
    onProgress?.(t('aiExpertIsAnalyzingThe'));
    const answer = await deps.requestChat(model, [
      {
        role: 'system',
        content: t('youAreASeniorHcie'),
      },
      { role: 'user', content: prompt },
    ]);
    onProgress?.(t('parsingExplanationResult'));
    return { success: true, explanation: parseExplanation(answer, text, language, deps.now?.() ?? new Date()) };
  } catch (error) {
    return { success: false, explanation: null, error: shownError(error) };
  }
}

// ---- collection analysis ----

const twoDecimals = (value: unknown) => (typeof value === 'number' && Number.isFinite(value) ? value.toFixed(2) : 'N/A');
const orNA = (value: unknown) => (value === undefined || value === null || value === '' ? 'N/A' : String(value));

function collectionEvidence(result: CollectionResult, language: Language): string {
  const en = language === 'en-US';
  const data = result.data ?? {};
  const sections: string[] = [];
  const interfaces = Array.isArray(data.interfaces) ? data.interfaces : [];
  if (interfaces.length > 0) {
    sections.push(
      [
        en ? '## 1. Interface Status Data' : '## 一、接口状态数据',
        en ? `${interfaces.length} network interfaces were collected:` : `采集到 ${interfaces.length} 个网络接口，详细信息如下：`,
        en
          ? '| Interface | Physical | Protocol | In Utilization | Out Utilization | In Errors | Out Errors |'
          : '| 接口名称 | 物理状态 | 协议状态 | 输入利用率 | 输出利用率 | 输入错包 | 输出错包 |',
        '| --- | --- | --- | --- | --- | --- | --- |',
        ...interfaces.map(
          (row) =>
            `| ${[row.interface, row.physical, row.protocol, row.inUtilization, row.outUtilization, row.inErrors, row.outErrors].map(orNA).join(' | ')} |`,
        ),
      ].join('\n'),
    );
  }
  const cpu = data.cpuUsage;
  if (cpu) {
    sections.push(
      [
        en ? '## 2. CPU Usage Data' : '## 二、CPU 使用率数据',
        `${en ? '- Current CPU usage' : '- 当前 CPU 使用率'}：${twoDecimals(cpu.current)}%`,
        `${en ? '- 5-second average' : '- 5 秒平均'}：${twoDecimals(cpu.max1Sec)}%`,
        `${en ? '- 1-minute average' : '- 1 分钟平均'}：${twoDecimals(cpu.max1Min)}%`,
        `${en ? '- 5-minute average' : '- 5 分钟平均'}：${twoDecimals(cpu.max5Min)}%`,
      ].join('\n'),
    );
  }
  const logs = Array.isArray(data.logs) ? data.logs : [];
  if (logs.length > 0) {
    const lines = [
      en ? '## 3. System Log Data' : '## 三、系统日志数据',
      en ? `${logs.length} system log entries were collected recently:` : `最近采集到 ${logs.length} 条系统日志：`,
    ];
    for (const entry of logs.slice(0, 20)) lines.push(`[${entry.timestamp}] [${entry.level}] ${entry.message}`);
    if (logs.length > 20) lines.push(en ? `... and ${logs.length - 20} more entries` : `... 以及其他 ${logs.length - 20} 条日志`);
    sections.push(lines.join('\n'));
  }
  const memory = data.memoryUsage;
  if (memory) {
    sections.push(
      [
        en ? '## 4. Memory Usage Data' : '## 四、内存使用率数据',
        `${en ? '- Current memory usage' : '- 当前内存使用率'}：${twoDecimals(memory.usage)}%`,
        `${en ? '- Total memory' : '- 总内存'}：${orNA(memory.total)}`,
        `${en ? '- Used memory' : '- 已用内存'}：${orNA(memory.used)}`,
        `${en ? '- Free memory' : '- 空闲内存'}：${orNA(memory.free)}`,
      ].join('\n'),
    );
  }
  if (typeof data.neighbors === 'string' && data.neighbors.trim()) {
    sections.push(
      [
        en ? '## 5. Neighbor Data' : '## 五、邻居信息数据',
        en ? 'Raw neighbor output:' : '以下为邻居信息原始输出：',
        cutOutput(data.neighbors, 5000, language),
      ].join('\n'),
    );
  }
  const hardware = data.hardware;
  if (hardware && Object.values(hardware).some((value) => typeof value === 'string' && value.trim())) {
    const items: Array<[keyof typeof hardware, string, string]> = [
      ['fans', '【风扇】', '[Fans]'],
      ['power', '【电源】', '[Power]'],
      ['modules', '【板卡/模块】', '[Modules]'],
      ['transceivers', '【光模块】', '[Transceivers]'],
      ['optical', '【光衰/光功率】', '[Optical Power/Loss]'],
    ];
    sections.push(
      [
        en ? '## 6. Hardware Status Data' : '## 六、硬件状态数据',
        en ? 'Raw hardware and transceiver output:' : '以下为设备硬件与光模块状态原始输出：',
        ...items.map(([field, zh, english]) => `${en ? english : zh}\n${hardware[field]?.trim() || (en ? 'No related output collected' : '未采集到相关输出')}`),
      ].join('\n'),
    );
  }
  const custom = (data.customResults ?? []).filter((item) => item.success);
  if (custom.length > 0) {
    sections.push(
      [
        en ? '## 7. User-defined Inspection Item Data' : '## 七、用户自定义巡检项数据',
        en
          ? 'Results of the extra inspection/collection commands the user configured; include them in the analysis:'
          : '以下为用户自定义配置的额外巡检/采集命令的执行结果，请一并纳入全面分析：',
        ...custom.map(
          (item) =>
            `${en ? `[${item.label}] (command: ${item.command}, category: ${item.section === 'general' ? 'Collection / Inspection' : 'Hardware Health'})` : `【${item.label}】（命令: ${item.command}，分类: ${item.section === 'general' ? '采集/巡检通用' : '硬件健康'}）`}\n${cutOutput(String(item.output ?? ''), 5000, language)}`,
        ),
      ].join('\n'),
    );
  }
  return sections.join('\n');
}

function outputFormat(deviceName: string, ip: string, time: string, language: Language): string {
  if (language === 'en-US') {
    return [
      'Analysis requirements',
      'Analyse all data above, including the user-defined items.',
      '',
      '[Important output constraints]',
      '- No emoji and no Markdown symbols such as "#", "**", "*" or "---".',
      '- Plain text structured by spaces and line breaks, in a concise engineering style.',
      '',
      '[Standard report structure]',
      '[Device Runtime Status Analysis Report]',
      'Basic Information',
      `  Device Name: ${deviceName}`,
      `  Management Address: ${ip}`,
      `  Collection Time: ${time}`,
      'Section 1: Overall Assessment',
      '  Conclusion: [Healthy/Good/Warning/Abnormal/Dangerous]',
      '  Key evidence: 1. 2. 3.',
      'Section 2: Interface Status Analysis',
      '  Abnormal interfaces, high-utilisation interfaces (above 80%), error packets; say so when all is clear',
      'Section 3: CPU Performance Analysis',
      '  Load: [Normal(<70%)/Warning(70-85%)/High(>85%)], current usage, trend from the 5-second, 1-minute and 5-minute values, bottleneck',
      'Section 4: Log Analysis',
      '  Loops, interface flapping, failed authentication, configuration changes, hardware or temperature; Severity: [Low/Medium/High]',
      'Section 5: Hardware Status Analysis',
      '  Fans, power, modules, transceivers, optical power',
      'Section 5.5: User-defined Inspection Item Analysis (if any)',
      '  Each custom item; skip without custom data',
      'Section 6: Risk Assessment',
      '  Three numbered risks, or "No obvious risk found"',
      'Section 7: Operations Recommendations',
      '  Three numbered executable recommendations',
      '',
      '[Special requirements]',
      '- Two-space indentation; numbering 1. 2. 3. and hyphens; concise; abnormal items first; state normal checks as normal.',
      'Output the analysis strictly in the format above.',
    ].join('\n');
  }
  return [
    '分析要求',
    '请对以上全部数据（包括用户自定义巡检项）进行综合分析。',
    '',
    '【重要输出约束】',
    '- 不要使用任何 emoji，不要使用 "#"、"**"、"*"、"---" 等 Markdown 符号。',
    '- 使用纯文本，通过空格和换行组织结构，保持简洁的工程化风格。',
    '',
    '【标准化报告结构】',
    '[设备运行状态综合分析报告]',
    '基本信息',
    `  设备名称: ${deviceName}`,
    `  管理地址: ${ip}`,
    `  采集时间: ${time}`,
    '第一部分：总体评估',
    '  评估结论: [健康/良好/警告/异常/危险]',
    '  核心依据: 1. 2. 3.',
    '第二部分：接口状态分析',
    '  异常接口识别、高利用率接口（超过 80%）、错包分析，无异常时明确说明',
    '第三部分：CPU 性能分析',
    '  负载评估: [正常(<70%)/警告(70-85%)/高负载(>85%)]，当前使用率，结合 5 秒、1 分钟、5 分钟数值的趋势，性能瓶颈',
    '第四部分：日志分析',
    '  环路、接口震荡、认证失败、配置变更、硬件或温度告警；严重程度: [低/中/高]',
    '第五部分：硬件状态分析',
    '  风扇、电源、板卡/模块、光模块、光功率',
    '第五点五部分：自定义巡检项分析（如有）',
    '  逐项分析自定义巡检项；没有自定义数据时跳过',
    '第六部分：风险评估',
    '  三条编号的风险，或“未发现明显风险”',
    '第七部分：运维建议',
    '  三条编号的可执行建议',
    '',
    '【特别要求】',
    '- 使用两个空格缩进，编号使用 1. 2. 3. 和短横线，简洁，异常项优先，正常检查项说明正常。',
    '请严格按照上述格式输出分析结果。',
  ].join('\n');
}

/** Succeeded, failed, or partial with its failed steps named: a model told "succeeded" would trust the gaps. */
function collectionStatusText(result: CollectionResult, language: Language): string {
  const status = collectionStatus(result, language);
  if (status.kind === 'partial') return [status.text, status.failedSteps].join(translate('backgroundTasks.errorJoiner', undefined, language));
  return translate(`inspectionReports.analyses.${status.kind === 'success' ? 'succeeded' : 'failed'}`, undefined, language);
}

export function buildCollectionAnalysisPrompt(
  result: CollectionResult,
  deviceName: string,
  settings: InspectionPromptSettings = loadInspectionPromptSettings(),
  language: Language = currentLanguage(),
): string {
  const en = language === 'en-US';
  const time = localTime(result.timestamp, language);
  const succeeded = (result.data?.customResults ?? []).some((item) => item.success);
  const errors = result.errors ?? [];
  return fillPromptTemplate(settings.collectionTemplate, {
    assetInfo: [
      `${en ? 'Device Name' : '设备名称'}：${deviceName}`,
      `${en ? 'Device IP' : '设备 IP'}：${result.deviceIp}`,
      `${en ? 'Collection Time' : '采集时间'}：${time}`,
      `${en ? 'Collection Status' : '采集状态'}：${collectionStatusText(result, language)}`,
    ].join('\n'),
    evidence: collectionEvidence(result, language),
    customEvidence: succeeded
      ? translate('inspectionReports.analyses.userDefinedCollectionItemsAre', undefined, language)
      : translate('inspectionReports.analyses.noSuccessfulUserDefinedCollection', undefined, language),
    collectionErrors: errors.length
      ? errors.map((line) => `- ${collectionErrorLine(line, language)}`).join('\n')
      : translate('inspectionReports.analyses.none', undefined, language),
    outputFormat: outputFormat(deviceName, result.deviceIp, time, language),
  });
}

export interface CollectionAnalysis {
  success: boolean;
  summary?: string;
  error?: string;
}

export async function analyzeCollection(
  deps: AnalysisDeps,
  result: CollectionResult,
  deviceName: string,
  onProgress?: (text: string) => void,
): Promise<CollectionAnalysis> {
  const language = (deps.language ?? currentLanguage)();
  const step = (key: string) => translate(`inspectionReports.analyses.collectionSteps.${key}`, undefined, language);
  try {
    onProgress?.(step('checkingModel'));
    const model = await deps.getActiveModelConfig();
    if (!model) return { success: false, error: step('noModel') };
    onProgress?.(step('preparing'));
    const prompt = maskSecrets(buildCollectionAnalysisPrompt(result, deviceName, (deps.loadSettings ?? loadInspectionPromptSettings)(), language));
    onProgress?.(step('asking'));
    const summary = await deps.requestChatWithContinuation(
      inspectionModelConfig(model),
      [
        { role: 'system', content: '你是一位拥有 HCIE/CCIE 认证的资深网络专家，擅长网络设备运行状态分析和故障诊断。' },
        { role: 'user', content: prompt },
      ],
      { maxContinuations: 2, expectJson: false },
    );
    onProgress?.(step('done'));
    return { success: true, summary };
  } catch (error) {
    return { success: false, error: shownError(error) };
  }
}

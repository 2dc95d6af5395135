import type { CollectionResult } from '../../collection/engine';
import { fenced } from '../../collection/report';
import { summarizeStack, type StackSummary } from '../../collection/stack';
import type { DeviceRecord } from '../../devices/deviceStore';
import { deviceTypeOf } from '../../devices/deviceType';
import { modelLabel } from '../../devices/modelLabel';
import { normalizeVendor, vendorLabel } from '../../devices/vendors';
import { currentLanguage, type Language } from '../../shell/language';
import { translate } from '../../shell/i18n';
import { storedValueLabel } from '../../shell/storedTexts';
import { baselineCategoryOf, baselineItemsFor, highestWeightCategory, roleProfileOf, type Importance } from './roles';
import { BUILT_IN_TEMPLATES, type TemplateKind } from './templates';

// The editable prompt templates, their variables and the text blocks that carry a device's evidence into them.

export interface InspectionPromptSettings {
  networkTemplate: string;
  linuxTemplate: string;
  collectionTemplate: string;
  updatedAt?: string;
}

export const PROMPT_SETTINGS_KEY = 'deviceInspectionPromptSettings';

export function promptSettingsKey(language: Language = currentLanguage()): string {
  return language === 'en-US' ? `${PROMPT_SETTINGS_KEY}:en-US` : PROMPT_SETTINGS_KEY;
}

const storage = (): Storage | null => (typeof localStorage === 'undefined' ? null : localStorage);

export function defaultInspectionTemplate(kind: TemplateKind, language: Language = currentLanguage()): string {
  return BUILT_IN_TEMPLATES[language][kind];
}

const FIELDS: Array<['networkTemplate' | 'linuxTemplate' | 'collectionTemplate', TemplateKind]> = [
  ['networkTemplate', 'network'],
  ['linuxTemplate', 'linux'],
  ['collectionTemplate', 'collection'],
];

function builtInSettings(language: Language): InspectionPromptSettings {
  return {
    networkTemplate: defaultInspectionTemplate('network', language),
    linuxTemplate: defaultInspectionTemplate('linux', language),
    collectionTemplate: defaultInspectionTemplate('collection', language),
  };
}

export function loadInspectionPromptSettings(store: Storage | null = storage(), language: Language = currentLanguage()): InspectionPromptSettings {
  const settings = builtInSettings(language);
  const text = store?.getItem(promptSettingsKey(language));
  if (!text) return settings;
  try {
    const stored = JSON.parse(text) as Record<string, unknown>;
    for (const [field, kind] of FIELDS) {
      const value = stored?.[field];
      const builtIn = defaultInspectionTemplate(kind, language);
      if (typeof value === 'string' && value.trim() && value.trim() !== builtIn.trim()) settings[field] = value;
    }
    if (typeof stored?.updatedAt === 'string') settings.updatedAt = stored.updatedAt;
  } catch (error) {
    console.error('加载 AI 提示词设置失败:', error);
    return builtInSettings(language);
  }
  return settings;
}

export function saveInspectionPromptSettings(
  templates: Pick<InspectionPromptSettings, 'networkTemplate' | 'linuxTemplate' | 'collectionTemplate'>,
  store: Storage | null = storage(),
  language: Language = currentLanguage(),
  now: Date = new Date(),
): InspectionPromptSettings {
  const record = builtInSettings(language);
  for (const [field, kind] of FIELDS) {
    const text = String(templates[field] ?? '').trim();
    record[field] = text || defaultInspectionTemplate(kind, language);
  }
  record.updatedAt = now.toISOString();
  store?.setItem(promptSettingsKey(language), JSON.stringify(record));
  return record;
}

export interface PromptVariable {
  key: string;
  scope: 'all' | TemplateKind;
  description: string;
}

const VARIABLES: Array<[string, PromptVariable['scope']]> = [
  ['assetInfo', 'all'],
  ['evidence', 'all'],
  ['customEvidence', 'all'],
  ['baselineChecks', 'network'],
  ['deviceSpecificRequirements', 'network'],
  ['scoringGuide', 'all'],
  ['outputSchema', 'all'],
  ['collectionErrors', 'collection'],
  ['outputFormat', 'collection'],
];

export function inspectionPromptVariables(language: Language = currentLanguage()): PromptVariable[] {
  return VARIABLES.map(([key, scope]) => ({
    key,
    scope,
    description: translate(`inspectionReports.prompts.variables.${key}`, undefined, language),
  }));
}

export function fillPromptTemplate(template: string, values: Record<string, unknown>): string {
  return template.replace(/\{\{\s*([A-Za-z0-9_]+)\s*\}\}/g, (_whole, key: string) => {
    const value = Object.prototype.hasOwnProperty.call(values, key) ? values[key] : undefined;
    return value === undefined || value === null ? '' : String(value);
  });
}

// ---- shared blocks ----

const TRUNCATED = (language: Language) => translate('inspectionReports.prompts.outputTooLongTruncated', undefined, language);

export function cutOutput(text: string, limit: number, language: Language): string {
  return text.length > limit ? `${text.slice(0, limit)}\n${TRUNCATED(language)}` : text;
}

const sectionLabel = (section: string, language: Language) =>
  section === 'general'
    ? translate('inspectionReports.prompts.collectionInspection', undefined, language)
    : translate('inspectionReports.prompts.hardwareHealth', undefined, language);

export function customEvidenceBlock(result: CollectionResult, language: Language = currentLanguage()): string {
  const items = (result.data?.customResults ?? []).filter((item) => item.success);
  if (items.length === 0) return translate('inspectionReports.prompts.noSuccessfulUserDefinedInspection', undefined, language);
  return items
    .map((item) =>
      [
        `### ${item.label}`,
        `- ${translate('inspectionReports.prompts.command', undefined, language)}: ${item.command}`,
        `- ${translate('inspectionReports.prompts.category', undefined, language)}: ${sectionLabel(item.section, language)}`,
        fenced(cutOutput(String(item.output ?? ''), 1500, language)),
      ].join('\n'),
    )
    .join('\n\n');
}

export function scoringGuide(importance: Importance, language: Language = currentLanguage()): string {
  return language === 'en-US'
    ? [
        'Health score starts from 100 and is deducted according to evidence:',
        '- Each critical issue usually deducts 10-20 points; with a critical issue the score should not exceed 79 unless the evidence shows little impact',
        '- Each warning issue usually deducts 3-8 points; several warnings add up',
        '- Each info issue usually deducts 0-2 points',
        '- When collection commands failed or key evidence is missing, score conservatively and point out the insufficient evidence in issues or baseline notes',
        '- User-defined inspection items are as important as built-in evidence; a serious anomaly in them must affect the score',
        `- Current importance is ${importance}. Serious issues on important devices should be scored more strictly`,
      ].join('\n')
    : [
        '健康分应从 100 分按证据扣分：',
        '- critical 问题通常每项扣 10-20 分；存在 critical 时，除非证据显示影响很小，否则 score 不应高于 79',
        '- warning 问题通常每项扣 3-8 分；多个 warning 应累计扣分',
        '- info 问题通常每项扣 0-2 分',
        '- 采集命令失败、关键证据缺失时，应保守评分，并在问题或基线说明中指出证据不足',
        '- 用户自定义巡检项与内置采集证据同等重要，命中严重异常时必须影响 score',
        `- 当前重要性级别为 ${importance}，关键设备的严重问题应更严格扣分`,
      ].join('\n');
}

export function outputSchema(language: Language = currentLanguage()): string {
  const en = language === 'en-US';
  const example = {
    score: 85,
    issues: [
      {
        severity: 'critical',
        category: 'security',
        description: en ? 'Issue description, concise and clear' : '问题描述（简洁明了）',
        recommendation: en ? 'Remediation recommendation, concise and clear' : '修复建议（简洁明了）',
        fixScript: en ? 'Fix script when applicable, concise command only' : '修复脚本（如果适用，简洁的命令）',
      },
    ],
    baselineCompliance: {
      passed: 8,
      failed: 2,
      details: [{ item: en ? 'Check item name' : '检查项名称', status: 'pass', description: en ? 'Check result explanation' : '检查结果说明' }],
    },
  };
  const rules = en
    ? [
        '- score must be an integer from 0 to 100',
        '- severity can only be critical, warning, or info',
        '- category can only be security, performance, configuration, or reliability',
        '- issues must contain at most 10 items, prioritized by evidence and impact',
        '- Every issue must be traceable to configuration, runtime state, or command output evidence. Do not invent findings when evidence is insufficient',
        '- All text fields must be plain text and must not contain Markdown symbols',
      ]
    : [
        '- score 必须是 0-100 分',
        '- severity 只能使用 critical、warning、info',
        '- category 只能使用 security、performance、configuration、reliability',
        '- issues 最多 10 项，优先输出有证据支撑、影响最大的项目',
        '- 每个问题必须能追溯到配置、运行状态或命令输出证据；证据不足时不要臆造',
        '- 所有文本字段使用纯文本，不要使用 Markdown 符号',
      ];
  return [
    en
      ? 'Return the analysis result in the following JSON format. It must be complete valid JSON and may be wrapped in a markdown code block:'
      : '请按照以下 JSON 格式输出分析结果（必须是完整有效 JSON，可以用 markdown 代码块包裹）：',
    '',
    JSON.stringify(example, null, 2),
    '',
    en ? 'Output constraints:' : '输出约束：',
    ...rules,
  ].join('\n');
}

// ---- network devices ----

const IMPORTANCE_TEXT: Record<Importance, [string, string]> = {
  critical: ['核心关键设备（影响全网或关键业务）', 'Core critical device affecting the whole network or key services'],
  high: ['重要设备（影响多个区域或大量用户）', 'Important device affecting multiple areas or many users'],
  medium: ['一般设备（影响局部区域或部分用户）', 'Standard device affecting a local area or some users'],
  low: ['低优先级设备（影响范围有限）', 'Low-priority device with limited impact scope'],
};

const ROLE_REQUIREMENTS: Record<string, [string, string[], string, string[]]> = {
  防火墙: [
    '作为防火墙设备，请特别关注：',
    ['安全策略配置的完整性和合理性', 'NAT 规则的正确性', '安全区域划分是否合理', '会话表和连接数是否正常', '攻击防护功能是否启用', '日志审计功能是否完善'],
    'As a firewall device, focus on:',
    [
      'Completeness and soundness of security policies',
      'Correctness of NAT rules',
      'Sound security zone design',
      'Normal session table and connection counts',
      'Attack protection enabled',
      'Complete log auditing',
    ],
  ],
  无线控制器: [
    '作为无线控制器设备，请特别关注：',
    [
      'AP 在线数量和状态',
      'SSID 安全配置（WPA2/WPA3、PSK、802.1X）',
      '无线射频功率和信道规划',
      'Radius 认证配置的正确性',
      '访客网络隔离是否有效',
      'AP 固件版本一致性',
    ],
    'As a wireless controller, focus on:',
    [
      'Number and state of online APs',
      'SSID security (WPA2/WPA3, PSK, 802.1X)',
      'Radio power and channel planning',
      'Correct Radius authentication',
      'Effective guest network isolation',
      'Consistent AP firmware versions',
    ],
  ],
  路由器: [
    '作为路由器设备，请特别关注：',
    [
      '路由协议（OSPF/BGP/IS-IS）配置和邻居状态',
      '路由表的完整性和正确性',
      'ACL 访问控制策略',
      'NAT 转换规则（如果配置）',
      '接口 IP 地址和子网规划',
      '路由协议认证配置',
    ],
    'As a router, focus on:',
    [
      'Routing protocol (OSPF/BGP/IS-IS) configuration and neighbor state',
      'Completeness and correctness of the routing table',
      'ACL access control policies',
      'NAT rules (if configured)',
      'Interface addressing and subnet planning',
      'Routing protocol authentication',
    ],
  ],
  负载均衡器: [
    '作为负载均衡器设备，请特别关注：',
    ['虚拟服务器配置和状态', '后端真实服务器健康状态', '会话保持机制配置', '健康检查机制是否有效', '负载均衡算法配置', 'SSL 证书有效性（如果配置）'],
    'As a load balancer, focus on:',
    [
      'Virtual server configuration and state',
      'Health of the real servers',
      'Session persistence',
      'Effective health checks',
      'Load balancing algorithm',
      'SSL certificate validity (if configured)',
    ],
  ],
  交换机: [
    '作为交换机设备，请特别关注：',
    [
      'VLAN 配置和 Trunk 链路状态',
      'STP/MSTP 配置和根桥选举',
      '接口状态和错误统计',
      '端口安全和风暴控制配置',
      '堆叠或 M-LAG 高可用性配置（如果适用）',
      '802.1X 认证配置（如果适用）',
    ],
    'As a switch, focus on:',
    [
      'VLAN configuration and trunk links',
      'STP/MSTP configuration and root election',
      'Interface state and error counters',
      'Port security and storm control',
      'Stack or M-LAG high availability (if applicable)',
      '802.1X authentication (if applicable)',
    ],
  ],
};

function deviceSpecificRequirements(role: string, language: Language): string {
  const entry = ROLE_REQUIREMENTS[role];
  if (!entry) return translate('inspectionReports.prompts.asAGeneralNetworkDevice', undefined, language);
  const [zhHead, zhLines, enHead, enLines] = entry;
  return language === 'en-US' ? [enHead, ...enLines.map((l) => `- ${l}`)].join('\n') : [zhHead, ...zhLines.map((l) => `- ${l}`)].join('\n');
}

const CONFIG_LIMIT = 16000;

/** A configuration over 16000 characters keeps its first 12000 and last 4000 around a line saying how much was left out. */
export function cutConfiguration(config: string): string {
  if (config.length <= CONFIG_LIMIT) return config;
  return `${config.slice(0, 12000)}\n... (中间已省略 ${config.length - CONFIG_LIMIT} 字符的配置内容) ...\n${config.slice(-4000)}`;
}

const oneDecimal = (value: unknown) => (typeof value === 'number' && Number.isFinite(value) ? value.toFixed(1) : 'N/A');

export function stackHealthSummary(device: DeviceRecord, result?: CollectionResult | null): StackSummary {
  return summarizeStack(device, result?.data?.stack);
}

function interfaceStates(result: CollectionResult): Map<string, string> {
  const states = new Map<string, string>();
  for (const row of result.data?.interfaces ?? []) {
    if (row?.interface) states.set(String(row.interface), `${row.physical || 'unknown'}/${row.protocol || 'unknown'}`);
  }
  return states;
}

/** The stack block and the link block of a network device's evidence, joined by a blank line. */
export function stackAndLinkEvidence(device: DeviceRecord, result: CollectionResult, language: Language = currentLanguage()): string {
  const en = language === 'en-US';
  const blocks: string[] = [];
  const summary = stackHealthSummary(device, result);
  if (device.metadata?.stack || result.data?.stack || summary.healthState !== 'not_configured') {
    const list = (items: string[]) => (items.length ? items.join(en ? '; ' : '；') : en ? 'none' : '无');
    blocks.push(
      [
        en ? '### Stack / Virtual Chassis Evidence' : '### 堆叠 / 虚拟化机框证据',
        en
          ? `- Trusted baseline: ${summary.hasConfirmedBaseline ? 'confirmed' : 'not confirmed'}`
          : `- 可信基线: ${summary.hasConfirmedBaseline ? '已确认' : '未确认'}`,
        `${en ? '- Evidence strength' : '- 证据强度'}: ${summary.evidenceStrength}`,
        `${en ? '- Health state' : '- 健康状态'}: ${summary.healthState}`,
        `${en ? '- Current master member' : '- 当前主控成员'}: ${summary.currentMasterMemberId || (en ? 'unknown' : '未知')}`,
        `${en ? '- Summary' : '- 摘要'}: ${summary.summary}`,
        `${en ? '- Findings' : '- 发现'}: ${list(summary.findings)}`,
        `${en ? '- Evidence gaps' : '- 证据缺口'}: ${list(summary.evidenceGaps)}`,
      ].join('\n'),
    );
  }
  const relations = Array.isArray(device.metadata?.linkRelations) ? device.metadata.linkRelations : [];
  if (relations.length > 0) {
    const states = interfaceStates(result);
    const state = (name: unknown) => (typeof name === 'string' && name ? (states.get(name) ?? 'not observed') : 'not observed');
    const text = (value: unknown) => (typeof value === 'string' && value ? value : '-');
    const lines = relations.slice(0, 12).map((relation) => {
      const r = relation as Record<string, unknown>;
      const peer = text(r.peerDeviceName || r.peerDeviceId);
      let line = `- ${r.confirmed ? 'confirmed' : 'unconfirmed'} ${text(r.type)}: ${text(r.localInterface)}(${state(r.localInterface)}) -> ${peer} ${text(r.peerInterface)}`;
      if (r.aggregationGroup) line += `, group=${String(r.aggregationGroup)}`;
      const members = Array.isArray(r.members) ? (r.members as Array<Record<string, unknown>>) : [];
      if (members.length > 0) {
        const written = members.map(
          (m) => `${text(m.localInterface)}(${state(m.localInterface)})->${text(m.peerDeviceName || m.peerDeviceId || peer)} ${text(m.peerInterface)}`,
        );
        line += `, members=${written.join('; ')}`;
      }
      return line;
    });
    blocks.push([en ? '### Link Relation Evidence' : '### 链路关系证据', ...lines].join('\n'));
  }
  return blocks.join('\n\n');
}

function networkEvidence(device: DeviceRecord, maskedConfig: string, result: CollectionResult, language: Language): string {
  const en = language === 'en-US';
  const data = result.data ?? {};
  const parts: string[] = [
    en ? '### Device Configuration' : '### 设备配置',
    fenced(cutConfiguration(maskedConfig)),
    '',
    en ? '### Device Runtime State' : '### 设备运行状态',
  ];
  const interfaces = Array.isArray(data.interfaces) ? data.interfaces : [];
  if (interfaces.length > 0) {
    parts.push(en ? '### Interface Status' : '### 接口状态');
    for (const row of interfaces.slice(0, 10)) {
      const loose = row as typeof row & { ip?: string; ipAddress?: string };
      const ip = loose.ip || loose.ipAddress || (en ? 'Not configured' : '未配置');
      parts.push(
        en
          ? `- ${row.interface}: IP=${ip}, physical=${row.physical}, protocol=${row.protocol}`
          : `- ${row.interface}: IP=${ip}, 物理=${row.physical}, 协议=${row.protocol}`,
      );
    }
    if (interfaces.length > 10) parts.push(en ? `... (${interfaces.length} interfaces total)` : `... (共 ${interfaces.length} 个接口)`);
  }
  const cpu = data.cpuUsage;
  if (cpu) {
    parts.push(
      en ? '### CPU Usage' : '### CPU 使用率',
      `${en ? '- Current:' : '- 当前:'} ${oneDecimal(cpu.current)}%`,
      `${en ? '- 1-second peak:' : '- 1秒峰值:'} ${oneDecimal(cpu.max1Sec)}%`,
      `${en ? '- 1-minute peak:' : '- 1分钟峰值:'} ${oneDecimal(cpu.max1Min)}%`,
      `${en ? '- 5-minute peak:' : '- 5分钟峰值:'} ${oneDecimal(cpu.max5Min)}%`,
    );
  }
  const logs = Array.isArray(data.logs) ? data.logs.slice(0, 5) : [];
  if (logs.length > 0) {
    parts.push(en ? `### Recent Logs (${logs.length} latest)` : `### 最近日志 (最近 ${logs.length} 条)`);
    for (const entry of logs) parts.push(`- [${entry.level}] ${entry.message}`);
  }
  const stackAndLinks = stackAndLinkEvidence(device, result, language);
  if (stackAndLinks) parts.push(stackAndLinks);
  return parts.join('\n');
}

/** The role an inspection uses: the device's own type, else the inferred one. */
export function inspectionRoleOf(device: DeviceRecord): string {
  return deviceTypeOf(device);
}

export function buildNetworkInspectionPrompt(
  device: DeviceRecord,
  maskedConfig: string,
  result: CollectionResult,
  settings: InspectionPromptSettings = loadInspectionPromptSettings(),
  language: Language = currentLanguage(),
): string {
  const en = language === 'en-US';
  const role = inspectionRoleOf(device);
  const profile = roleProfileOf(role);
  const baseline = baselineItemsFor(baselineCategoryOf(role), normalizeVendor(device.vendor));
  const [zhImportance, enImportance] = IMPORTANCE_TEXT[profile.deviceImportance];
  const assetInfo = [
    `${en ? '- Device Name' : '- 设备名称'}: ${device.name ?? ''}`,
    `${en ? '- IP Address' : '- IP 地址'}: ${device.ip ?? ''}`,
    `${en ? '- Vendor' : '- 厂商'}: ${device.vendor ? vendorLabel(device.vendor, language) : ''}`,
    `${en ? '- Model' : '- 型号'}: ${modelLabel(device.model, language)}`,
    `${en ? '- Device Role' : '- 设备角色'}: ${role}`,
    `${en ? '- Importance' : '- 重要性级别'}: ${profile.deviceImportance.toUpperCase()} - ${en ? enImportance : zhImportance}`,
    `${en ? '- Highest-weight Risk Category' : '- 最高权重风险类别'}: ${highestWeightCategory(profile)}`,
  ].join('\n');
  return fillPromptTemplate(settings.networkTemplate, {
    assetInfo,
    evidence: networkEvidence(device, maskedConfig, result, language),
    customEvidence: customEvidenceBlock(result, language),
    baselineChecks: baseline.map((item, i) => `${i + 1}. ${item}`).join('\n'),
    deviceSpecificRequirements: deviceSpecificRequirements(role, language),
    scoringGuide: scoringGuide(profile.deviceImportance, language),
    outputSchema: outputSchema(language),
  });
}

// ---- Linux servers ----

const LINUX_SECTIONS: Array<[string, string, string, string]> = [
  ['### 系统版本', '### System Version', 'system', 'get_version'],
  ['### 运行时间', '### Uptime', 'uptime', 'get_uptime'],
  ['### CPU 使用率', '### CPU Usage', 'cpu', 'get_cpu'],
  ['### 磁盘空间', '### Disk Space', 'disk', 'get_disk'],
  ['### 内存使用', '### Memory Usage', 'memory', 'get_memory'],
  ['### 网络地址', '### Network Addresses', 'network', 'get_interfaces'],
  ['### 路由', '### Routes', 'routes', 'get_routes'],
  ['### 日志信息', '### Logs', 'logs', 'get_logs'],
  ['### 失败服务', '### Failed Services', 'failedServices', 'get_failed_services'],
  ['### 高 CPU 进程', '### High CPU Processes', 'topProcesses', 'get_top_processes'],
];

export function buildLinuxInspectionPrompt(
  device: DeviceRecord,
  result: CollectionResult,
  settings: InspectionPromptSettings = loadInspectionPromptSettings(),
  language: Language = currentLanguage(),
): string {
  const en = language === 'en-US';
  const data = result.data ?? {};
  const assetInfo = [
    `${en ? '- Name' : '- 名称'}: ${device.name ?? ''}`,
    `${en ? '- IP Address' : '- IP 地址'}: ${device.ip ?? ''}`,
    `${en ? '- Type' : '- 类型'}: ${storedValueLabel('devices.types', device.deviceType || 'Linux 服务器', language)}`,
    `${en ? '- Vendor/System' : '- 厂商/系统'}: ${device.vendor ? vendorLabel(device.vendor, language) : 'Linux'}`,
    `${en ? '- Model/Platform' : '- 型号/平台'}: ${modelLabel(device.model, language) || (en ? 'Not provided' : '未填写')}`,
  ].join('\n');
  const evidence = LINUX_SECTIONS.map(([zh, enHeading, field, key]) => {
    const text = String(data.linuxSnapshot?.[field] || data.commandOutputs?.[key]?.output || '').trim();
    return `${en ? enHeading : zh}\n${fenced(cutOutput(text, 2500, language))}`;
  }).join('\n\n');
  return fillPromptTemplate(settings.linuxTemplate, {
    assetInfo,
    evidence,
    customEvidence: customEvidenceBlock(result, language),
    scoringGuide: scoringGuide('medium', language),
    outputSchema: outputSchema(language),
  });
}

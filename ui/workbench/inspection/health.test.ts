import { afterAll, beforeAll, beforeEach, describe, expect, it } from 'vitest';
import type { CollectionResult } from '../../collection/engine';
import { analyzeStack } from '../../collection/stack';
import type { ConfigVersion, DeviceRecord } from '../../devices/deviceStore';
import type { InterfaceVendor } from '../../shell/interfaceNames';
import { defaultProviderConfig, requestChat, requestChatWithContinuation, type ChatProviderConfig } from '../models';
import { type RunningModelServer, startModelServer } from '../models/modelServer.testing';
import { analyzeCollection, explainConfigurationWith, type AnalysisDeps } from './analyses';
import {
  capInspectionScore,
  checkBaselineAgainstEvidence,
  TEMPERATURE_READ_KEY,
  inspectDeviceHealth,
  parseInspectionAnswer,
  repairJsonText,
  stackHealthIssues,
  type HealthInspectionDeps,
  type ParsedAnswer,
} from './health';

const collection = (data: CollectionResult['data'] = {}, extra: Partial<CollectionResult> = {}): CollectionResult => ({
  deviceId: 'd1',
  deviceIp: '10.0.0.1',
  success: true,
  timestamp: '2026-12-14T10:00:00.000Z',
  errors: [],
  data,
  ...extra,
});

describe('answer parsing', () => {
  const good = '{"score": 91, "issues": [{"severity": "warning", "description": "d"}], "baselineCompliance": {"passed": 3}}';
  it.each<[string, string, (parsed: ReturnType<typeof parseInspectionAnswer>) => void]>([
    ['fenced with json label', `\`\`\`json\n${good}\n\`\`\``, (p) => expect(p.ok && p.answer.score).toBe(91)],
    ['fence without a closing line', `\`\`\`json\n${good}`, (p) => expect(p.ok && p.answer.issues).toHaveLength(1)],
    ['prose around braces', `Here you go: ${good} thanks`, (p) => expect(p.ok && p.answer.baselineCompliance).toEqual({ passed: 3, failed: 0, details: [] })],
    [
      'normalises fields',
      '{"score": 140, "issues": [{"severity": "fatal", "fixScript": ""}]}',
      (p) => {
        expect(p.ok && p.answer.score).toBe(100);
        expect(p.ok && p.answer.issues[0]).toEqual({ severity: 'info', category: 'configuration', description: '', recommendation: '' });
      },
    ],
    [
      'cut inside the issue list keeps complete issues',
      '{"score": 70, "issues": [{"severity": "critical", "description": "a"}, {"severity": "warning", "descr',
      (p) => {
        expect(p.ok && p.repaired).toBe(true);
        expect(p.ok && p.answer.issues.map((i) => i.description)).toEqual(['a']);
      },
    ],
    ['empty fence is fallback A', '```json\n```', (p) => expect(!p.ok && p.fallback).toBe('A')],
    ['prose is fallback B', '设备整体良好，无明显问题。', (p) => expect(!p.ok && p.fallback).toBe('B')],
    [
      'broken JSON is fallback C',
      '{"score": 80, "issues": [}',
      (p) => {
        expect(!p.ok && p.fallback).toBe('C');
        expect(!p.ok && p.description).toMatch(/^AI 分析响应格式异常: /);
      },
    ],
    ['a nesting bomb is refused, not parsed', `{"a":${'['.repeat(5000)}`, (p) => expect(p.ok).toBe(false)],
  ])('%s', (_name, answer, check) => check(parseInspectionAnswer(answer)));

  it('repairs one trailing comma, an open string and open brackets', () => {
    expect(repairJsonText(' {"a": [1, 2,')).toBe('{"a": [1, 2]}');
    expect(repairJsonText('{"a": "b')).toBe('{"a": "b"}');
  });
});

describe('the findings the inspection writes itself, in the language it runs in', () => {
  const HAN = /\p{Script=Han}/u;
  const stackResult = (healthState: string) =>
    collection({
      stack: {
        topologyType: 'stack',
        hasConfirmedBaseline: false,
        observedMembers: [],
        observedLinks: [],
        healthState,
        evidenceStrength: 'weak',
        summary: 'stack summary',
        findings: ['member 2 missing'],
        evidenceGaps: ['no confirmed baseline'],
        lastObservedAt: '2026-12-14T10:00:00.000Z',
        rawEvidence: {},
      },
    } as unknown as CollectionResult['data']);
  const device = { id: 'd1', name: 'SW1', ip: '10.0.0.1', vendor: 'Huawei', type: 'switch' } as unknown as DeviceRecord;
  const worded = (language: 'zh-CN' | 'en-US') => [
    ...(['```json\n```', 'no braces here', '{"score": 80, "issues": [}'] as const).map((answer) => {
      const parsed = parseInspectionAnswer(answer, language);
      return parsed.ok ? '' : `${parsed.description} / ${parsed.recommendation}`;
    }),
    ...['drifted', 'degraded'].flatMap((state) => stackHealthIssues(device, stackResult(state), language).map((i) => i.recommendation)),
  ];

  it.each<[string, 'zh-CN' | 'en-US', RegExp[]]>([
    [
      'Chinese',
      'zh-CN',
      [/^AI 模型响应格式异常/, /未找到有效的 JSON/, /^AI 分析响应格式异常: .+ \/ 建议/, /^复核堆叠/, /^补齐人工确认/, /^检查堆叠成员/, /^补齐人工确认/],
    ],
    [
      'English',
      'en-US',
      [
        /^The AI model answered in an unusable format/,
        /^No valid JSON/,
        /^The AI analysis answer is malformed: .+ \/ Check/,
        /^Compare the trusted stack/,
        /^Add an operator-confirmed/,
        /^Check the stack members/,
        /^Add an operator-confirmed/,
      ],
    ],
  ])('%s', (_name, language, expected) => {
    const texts = worded(language);
    expect(texts).toHaveLength(expected.length);
    texts.forEach((text, i) => expect(text).toMatch(expected[i]));
    if (language === 'en-US') for (const text of texts) expect(text).not.toMatch(HAN);
  });
});

describe('stack issues of a health report', () => {
  // A stack whose confirmed baseline names member 3, which the device no longer lists, and a log of a split.
  const device = {
    id: 'd1',
    name: 'SW1',
    ip: '10.0.0.1',
    vendor: 'Huawei',
    type: 'switch',
    metadata: {
      stack: {
        confirmed: true,
        members: [
          { memberId: '1', role: 'master' },
          { memberId: '3', role: 'member' },
        ],
      },
    },
  } as unknown as DeviceRecord;
  const members =
    'Slot#  Role     MAC address     Priority  Device type\n1      Master   0000-0000-0001  200       S5735\n2      Standby  0000-0000-0002  100       S5735\n';
  const analysis = analyzeStack(device, {
    members: { success: true, output: members },
    logs: { success: true, output: 'STACK/4/SPLIT: the stack split' },
  } as never);

  it.each([
    ['zh-CN', '堆叠日志包含成员、主备、分裂或链路异常相关记录；可信基线中的 member 3 未在现场观测中出现'],
    ['en-US', 'The stack log holds records of member, master/standby, split or link anomalies; member 3 of the confirmed baseline did not appear on site'],
  ] as const)('are written in %s from the analysis the collection stored', (language, described) => {
    const issues = stackHealthIssues(device, collection({ stack: analysis } as unknown as CollectionResult['data']), language);
    expect(issues.map((issue) => [issue.severity, issue.description])).toEqual([['critical', described]]);
  });

  it('stores the analysis in Chinese as before', () => {
    expect(analysis.healthState).toBe('drifted');
    expect(analysis.findings).toEqual(['堆叠日志包含成员、主备、分裂或链路异常相关记录', '可信基线中的 member 3 未在现场观测中出现']);
  });
});

describe('score ceilings', () => {
  const answer = (score: number, severities: string[], failed = 0, details: string[] = []): ParsedAnswer => ({
    score,
    issues: severities.map((severity) => ({ severity: severity as 'info', category: 'c', description: '', recommendation: '' })),
    baselineCompliance: { passed: 0, failed, details: details.map((status) => ({ item: 'i', status, description: '' })) },
  });
  const failedRuns = Object.fromEntries(['a', 'b', 'c'].map((k) => [k, { command: k, output: '', success: false }]));
  const twoFailed = Object.fromEntries(['a', 'b'].map((k) => [k, { command: k, output: '', success: false }]));
  const failedCustom = (optional: boolean) => ({
    key: TEMPERATURE_READ_KEY,
    label: '设备温度',
    command: 'display device temperature all',
    section: 'hardware' as const,
    output: '',
    success: false,
    ...(optional ? { optional } : {}),
  });
  it.each<[string, ParsedAnswer, CollectionResult, number]>([
    ['one critical', answer(95, ['critical']), collection(), 79],
    ['two criticals', answer(95, ['critical', 'critical']), collection(), 69],
    ['three warnings', answer(95, ['warning', 'warning', 'warning']), collection(), 84],
    ['three failed baseline items', answer(95, [], 3), collection(), 79],
    ['failed details count when failed is 0', answer(95, [], 0, ['fail', 'fail', 'fail', 'pass']), collection(), 79],
    ['collection did not succeed', answer(100, []), collection({}, { success: false }), 59],
    ['three failed commands', answer(100, []), collection({ commandOutputs: failedRuns }), 88],
    ['two failed commands and a failed custom item', answer(100, []), collection({ commandOutputs: twoFailed, customResults: [failedCustom(false)] }), 88],
    ['two failed commands and a failed optional read', answer(100, []), collection({ commandOutputs: twoFailed, customResults: [failedCustom(true)] }), 100],
    ['below every ceiling', answer(40, ['critical', 'critical']), collection(), 40],
  ])('%s', (_name, parsed, result, expected) => expect(capInspectionScore(parsed, result)).toBe(expected));
});

describe('baseline rows against the collected evidence', () => {
  // The model's answer as the issue saw it: "12 passed" over two rows, power and optics among them.
  const claimed = {
    passed: 12,
    failed: 0,
    details: [
      { item: 'Telnet 服务已关闭', status: 'pass', description: '配置中无 telnet server enable' },
      { item: '电源冗余', status: 'pass', description: '双电源正常' },
      { item: '光模块收发光功率正常', status: 'pass', description: '光功率在阈值内' },
      { item: 'SSH 版本为 2.0', status: 'fail', description: '未见 ssh server version 2' },
    ],
  };
  const hardware = { power: 'PowerID 1 Supply\nPowerID 2 Supply', transceivers: 'GE0/0/1 -3.1dBm' };
  it.each<[string, { result: CollectionResult; configText: string; linux?: boolean }, string[], { passed: number; failed: number; notChecked: number }]>([
    [
      'configuration, power and optics collected',
      { result: collection({ hardware }), configText: 'sysname sw' },
      ['pass', 'pass', 'pass', 'fail'],
      { passed: 3, failed: 1, notChecked: 0 },
    ],
    [
      'configuration only',
      { result: collection(), configText: 'sysname sw' },
      ['pass', 'not_checked', 'not_checked', 'fail'],
      { passed: 1, failed: 1, notChecked: 2 },
    ],
    [
      'nothing but interfaces',
      { result: collection({ interfaces: [{ interface: 'GE0/0/1', physical: 'up', protocol: 'up' }] }), configText: '  ' },
      ['not_checked', 'not_checked', 'not_checked', 'not_checked'],
      { passed: 0, failed: 0, notChecked: 4 },
    ],
    [
      'a Linux server with its state collected',
      { result: collection({ linuxSnapshot: { system: 'Linux srv 6.1' } }), configText: '', linux: true },
      ['pass', 'not_checked', 'not_checked', 'fail'],
      { passed: 1, failed: 1, notChecked: 2 },
    ],
  ])('%s', (_name, evidence, statuses, counts) => {
    const checked = checkBaselineAgainstEvidence(claimed, { linux: false, ...evidence }, 'zh-CN');
    expect(checked.details.map((row) => row.status)).toEqual(statuses);
    expect(checked).toMatchObject(counts);
    for (const row of checked.details.filter((r) => r.status === 'not_checked')) {
      expect(row.description.startsWith('模型陈述，未核实（无采集证据）')).toBe(true);
    }
  });
});

// One row the model passed, checked against what was collected beside the configuration.
const checkOne = (item: string, data: CollectionResult['data'], language: 'zh-CN' | 'en-US' = 'zh-CN', said = '', vendor?: InterfaceVendor) =>
  checkBaselineAgainstEvidence(
    { passed: 1, failed: 0, details: [{ item, status: 'pass', description: said }] },
    { linux: false, result: collection(data), configText: 'sysname sw', vendor },
    language,
  );

describe('claims worded apart from the evidence rules', () => {
  // The model's "pass" in words no rule spells out: each stands only where its very read succeeded.
  const claims = {
    passed: 7,
    failed: 0,
    details: [
      { item: '双路供电正常', status: 'pass', description: '两路供电均在线' },
      { item: '设备温度正常', status: 'pass', description: '温度 41℃' },
      { item: '收光正常', status: 'pass', description: 'Rx -3 dBm' },
      { item: '所有接口无 CRC 和错包', status: 'pass', description: '接口计数正常' },
      { item: 'Dual power supplies healthy', status: 'pass', description: 'both PSUs OK' },
      { item: 'Chassis temperature within range', status: 'pass', description: '' },
      { item: 'SFP Rx levels fine', status: 'pass', description: '' },
    ],
  };
  const erring = [
    { interface: 'GE0/0/1', physical: 'up', protocol: 'up', inErrors: 0, outErrors: 0 },
    { interface: 'GE0/0/2', physical: 'up', protocol: 'up', inErrors: 120, outErrors: 35 },
  ];

  it('leaves unread hardware unchecked and turns a claim the interface table contradicts into a finding', () => {
    const checked = checkBaselineAgainstEvidence(claims, { linux: false, result: collection({ interfaces: erring }), configText: 'sysname sw' }, 'zh-CN');
    expect(checked.details.map((row) => row.status)).toEqual([
      'not_checked',
      'not_checked',
      'not_checked',
      'fail',
      'not_checked',
      'not_checked',
      'not_checked',
    ]);
    expect(checked).toMatchObject({ passed: 0, failed: 1, notChecked: 6 });
    expect(checked.details[3].description).toBe('采集数据与模型陈述不符：GE0/0/2 入方向错误 120，出方向错误 35');
  });

  it.each<[string, string]>([
    ['NTP 同步正常', 'not_checked'],
    ['硬件状态正常', 'not_checked'],
    ['设备无告警', 'not_checked'],
    ['设备运行稳定，无异常重启', 'not_checked'],
    ['No active alarms', 'not_checked'],
    ['BGP neighbours established', 'not_checked'],
    ['Environmental status OK', 'not_checked'],
    ['Telnet 服务已关闭', 'pass'],
    ['NTP 服务器已配置', 'pass'],
    ['AAA 认证配置正常', 'pass'],
    ['SSH enabled, version 2', 'pass'],
    ['端口无错误', 'fail'],
    ['All ports clean', 'fail'],
    // Other words for the same unread hardware and running state.
    ['Chassis temp nominal', 'not_checked'],
    ['机箱温控正常', 'not_checked'],
    ['DOM readings nominal', 'not_checked'],
    ['BGP sessions established', 'not_checked'],
    ['OSPF adjacency full', 'not_checked'],
    ['主备电源均在位', 'not_checked'],
    // Other words for "the interfaces are clean", each contradicted by the erring table; a setting on ports is not.
    ['接口无报错', 'fail'],
    ['所有端口无输入输出异常', 'fail'],
    ['interface counters look good', 'fail'],
    ['Uplinks error-free', 'not_checked'],
    ['端口安全配置正常', 'pass'],
    // As a person words them: unread hardware stays unchecked, any "the ports are clean" meets the erring table.
    ['供电无异常', 'not_checked'],
    ['风扇运转良好', 'not_checked'],
    ['温度在正常范围', 'not_checked'],
    ['optics within range', 'not_checked'],
    ['all PSUs OK', 'not_checked'],
    ['Transceiver DOM values within thresholds', 'not_checked'],
    ['风机运转良好', 'not_checked'],
    ['整机功耗正常', 'not_checked'],
    ['no errors on any port', 'fail'],
    ['所有端口均未发现 CRC', 'fail'],
    ['error counters are zero on all ports', 'fail'],
    ['No packet loss on uplinks', 'not_checked'],
    ['接口无丢弃', 'fail'],
    ['No interface errors or discards', 'fail'],
    ['上行口无错包', 'not_checked'],
    ['无输入错误', 'fail'],
    ['GE0/0/2 clean', 'fail'],
    ['No giants/runts', 'fail'],
    ['No CRC errors on GigabitEthernet0/0/2', 'fail'],
    // A row naming only a clean interface speaks of that one.
    ['No CRC errors on GE0/0/1', 'pass'],
    // A row naming an interface the table does not hold is not checked, however close its name.
    ['XGE0/0/1 无 CRC', 'not_checked'],
    ['No CRC errors on GE0/0/9', 'not_checked'],
    ['GE0/0/1 and XGE0/0/1 clean', 'not_checked'],
  ])('with only the configuration and an erring interface table read, "%s" is %s', (item, status) => {
    const checked = checkOne(item, { interfaces: erring });
    expect(checked.details[0].status).toBe(status);
  });

  // On an SR OS device a row names its ports by their place alone: the row speaks of that port, read or not.
  it.each([
    ['1/1/2 无 CRC', 'fail'],
    ['No CRC errors on 1/1/1', 'pass'],
    ['1/1/9 clean', 'not_checked'],
  ])('on a Nokia device, "%s" is %s', (item, status) => {
    const ports = [
      { interface: '1/1/1', physical: 'up', protocol: 'up', inErrors: 0, outErrors: 0 },
      { interface: '1/1/2', physical: 'up', protocol: 'up', inErrors: 120, outErrors: 35 },
    ];
    const checked = checkOne(item, { interfaces: ports }, 'zh-CN', '', 'nokia');
    expect(checked.details[0].status).toBe(status);
  });

  it('keeps the claims whose reads succeeded and agree', () => {
    const hardware = { power: 'PowerID 1 Supply\nPowerID 2 Supply', transceivers: 'GE0/0/1 -3.1dBm' };
    const clean = erring.map((row) => ({ ...row, inErrors: 0, outErrors: 0 }));
    const checked = checkBaselineAgainstEvidence(
      claims,
      { linux: false, result: collection({ hardware, interfaces: clean }), configText: 'sysname sw' },
      'en-US',
    );
    expect(checked.details.map((row) => row.status)).toEqual(['pass', 'not_checked', 'pass', 'pass', 'pass', 'not_checked', 'pass']);
  });

  // Numbered units and other names for the same part pass on their read; temperature is never read.
  const soundHardware = {
    power: 'PowerID Online Mode State\nPWR1 Present AC Supply\nPWR2 Present AC Supply',
    fans: 'FanID Status\n1 Normal\n2 Normal',
    transceivers: 'GE0/0/1 -3.1dBm',
  };
  it.each<[string, string, Partial<typeof soundHardware>?]>([
    ['all PSUs OK', 'pass'],
    ['PSU1/PSU2 正常', 'pass'],
    ['Fan1-Fan4 normal', 'pass'],
    ['风机运转良好', 'pass'],
    ['整机功耗正常', 'pass'],
    ['Rx/Tx light levels OK', 'pass'],
    // A fault word naming a field whose own value is sound.
    ['Fans OK', 'pass', { fans: 'fan-fail: OK\nFailures: 0\nFan 1 Normal' }],
    ['all PSUs OK', 'pass', { power: 'PSU1 fault status = 0\nPSU2 failure: Good' }],
    ['温度在正常范围', 'not_checked'],
    ['Temperatures nominal', 'not_checked'],
    ['光模块温度正常', 'not_checked'],
  ])('with the power, fans and optics read sound, "%s" is %s', (item, status, hardware) => {
    expect(checkOne(item, { hardware: { ...soundHardware, ...hardware } }).details[0].status).toBe(status);
  });

  it.each<[string, string]>([
    ['所有接口均 up', 'fail'],
    ['No ports down', 'fail'],
    ['GE0/0/1 is up', 'pass'],
    ['所有接口无错包', 'pass'],
  ])('against a table with GE0/0/2 down and no errors, "%s" is %s', (item, status) => {
    const down = [
      { interface: 'GE0/0/1', physical: 'up', protocol: 'up', inErrors: 0, outErrors: 0 },
      { interface: 'GE0/0/2', physical: 'down', protocol: 'down', inErrors: 0, outErrors: 0 },
    ];
    const checked = checkOne(item, { interfaces: down });
    expect(checked.details[0].status).toBe(status);
    // A port the operator shut down besides: "all up" is judged on the others alone.
    for (const physical of ['*down', 'ADM DOWN', 'disabled', 'administratively down']) {
      const shut = { interface: 'GE0/0/3', physical, protocol: 'down', inErrors: 0, outErrors: 0 };
      expect(checkOne(item, { interfaces: [down[0], shut] }).details[0].status, physical).toBe(status === 'fail' ? 'pass' : status);
    }
    if (status === 'fail') expect(checked.details[0].description).toBe('采集数据与模型陈述不符：GE0/0/2 down/down');
  });

  // Uplinks are the ports with a neighbour or a description calling them one; unknown, a claim on them is unjudged.
  describe('a claim about the uplinks', () => {
    const table = [
      { interface: 'GE0/0/1', physical: 'up', protocol: 'up', inErrors: 0, outErrors: 0 },
      { interface: 'GE0/0/2', physical: 'up', protocol: 'up', inErrors: 120, outErrors: 35 },
      { interface: 'GE0/0/3', physical: 'down', protocol: 'down', inErrors: 0, outErrors: 0 },
    ];
    const lldpOn = (port: string) =>
      `Local Intf       Neighbor Dev         Neighbor Intf        Exptime(s)\n${port}          KLV-CORE1            GE1/0/7              103`;
    const described = (port: string) =>
      `sysname sw\n#\ninterface ${port}\n description uplink-to-KLV-CORE1\n port link-type trunk\n#\ninterface GE0/0/9\n description user-uplink-note-elsewhere\n`;
    const check = (item: string, neighbors?: string, configText = 'sysname sw') =>
      checkBaselineAgainstEvidence(
        { passed: 1, failed: 0, details: [{ item, status: 'pass', description: 'said so' }] },
        { linux: false, result: collection({ interfaces: table, ...(neighbors ? { neighbors } : {}) }), configText },
        'en-US',
      ).details[0];
    // [claim, the uplink as the neighbour table knows it, as the configuration describes it, expected]
    it.each<[string, string | undefined, string | undefined, string]>([
      ['All uplinks are up', 'GE0/0/1', undefined, 'pass'],
      ['All uplinks are up', 'GE0/0/3', undefined, 'fail'],
      ['All uplinks are up', undefined, 'GE0/0/3', 'fail'],
      ['Uplinks error-free', 'GE0/0/1', undefined, 'pass'],
      ['Uplinks error-free', 'GE0/0/2', undefined, 'fail'],
      ['No packet loss on uplinks', undefined, 'GE0/0/2', 'fail'],
      ['上行口无错包', 'GE0/0/2', undefined, 'fail'],
      ['上联端口均 up', undefined, 'GE0/0/1', 'pass'],
      ['上联端口均 up', undefined, 'GE0/0/3', 'fail'],
      // A named port is judged itself, known as an uplink or not.
      ['Uplink GE0/0/2 error-free', undefined, undefined, 'fail'],
      // Uplinks known only on ports the table does not hold: nothing read about them.
      ['All uplinks are up', 'GE0/0/7', undefined, 'not_checked'],
      ['Uplinks error-free', undefined, 'GE0/0/8', 'not_checked'],
    ])('"%s" with the uplink %s (neighbour) / %s (description) is %s', (item, neighbour, description, status) => {
      expect(check(item, neighbour && lldpOn(neighbour), description && described(description)).status).toBe(status);
    });

    // A fault the model found on the uplinks, or a row about their settings, does not wait on knowing which ports
    // they are.
    it.each<[string, string, string]>([
      ['上联端口 CRC 错误增长', 'fail', 'fail'],
      ['Uplink errors rising', 'fail', 'fail'],
      ['上联端口已配置 trunk', 'pass', 'pass'],
      ['Uplinks configured as trunks', 'pass', 'pass'],
    ])('"%s" the model judged %s stays %s where no port is known to be an uplink', (item, judged, status) => {
      const checked = checkBaselineAgainstEvidence(
        { passed: 0, failed: 1, details: [{ item, status: judged, description: 'said so' }] },
        { linux: false, result: collection({ interfaces: table }), configText: 'sysname sw\ninterface GE0/0/1\n port link-type trunk' },
        'en-US',
      );
      expect(checked).toMatchObject({ failed: judged === 'fail' ? 1 : 0, notChecked: 0, details: [{ item, status, description: 'said so' }] });
    });

    it('is unjudged, and says why, where no port is known to be an uplink', () => {
      for (const item of ['All uplinks are up', 'Uplinks error-free', '上行口无错包']) {
        expect(check(item)).toEqual({
          item,
          status: 'not_checked',
          description:
            "Not checked: no port is known to be an uplink (no stored link to another managed network device, no LLDP neighbour other than an end device, no interface description naming one). Model's statement: said so",
        });
      }
    });
  });
});

// Uplinks from the stored topology's links to other network devices and from neighbours that forward traffic: a
// phone, an access point or a host on a port makes it no uplink, whatever its errors or state.
describe('uplinks by the stored links and by what each neighbour is', () => {
  const table = [
    { interface: 'Gi1/0/1', physical: 'up', protocol: 'up', inErrors: 0, outErrors: 0 },
    { interface: 'Gi1/0/2', physical: 'up', protocol: 'up', inErrors: 120, outErrors: 35 },
    { interface: 'Gi1/0/3', physical: 'down', protocol: 'down', inErrors: 0, outErrors: 0 },
    { interface: 'Gi1/0/4', physical: 'down', protocol: 'down', inErrors: 0, outErrors: 0 },
  ];
  // A switch on Gi1/0/1, a phone on Gi1/0/2, an access point on Gi1/0/3.
  const lldp = [
    'Capability codes:',
    '    (R) Router, (B) Bridge, (T) Telephone, (C) DOCSIS Cable Device',
    '    (W) WLAN Access Point, (P) Repeater, (S) Station, (O) Other',
    '',
    'Device ID           Local Intf     Hold-time  Capability      Port ID',
    'KLV-CORE1           Gi1/0/1        120        B,R             Gi1/0/24',
    'SEP001122334455     Gi1/0/2        180        B,T             001122334455:P1',
    'AP-FLOOR2           Gi1/0/3        120        B,W             Gi0',
    '',
    'Total entries displayed: 3',
  ].join('\n');
  const cdp = [
    'Capability Codes: R - Router, T - Trans Bridge, B - Source Route Bridge',
    '                  S - Switch, H - Host, I - IGMP, r - Repeater, P - Phone,',
    '                  D - Remote, C - CVTA, M - Two-port Mac Relay',
    '',
    'Device ID        Local Intrfce     Holdtme    Capability  Platform  Port ID',
    'KLV-CORE1        Gig 1/0/1         150             R S I  WS-C3850- Gig 1/0/24',
    'SEP001122334455  Gig 1/0/2         164              H P M  IP Phone  Port 1',
  ].join('\n');
  const phoneOnly = lldp
    .split('\n')
    .filter((line) => !/KLV-CORE1|AP-FLOOR2/.test(line))
    .join('\n');
  // A router with an access point built in on the erroring Gi1/0/2; an access point (CDP "T B I") alone on Gi1/0/1.
  const routerWithAccessPoint = phoneOnly.replace(/SEP001122334455(\s+Gi1\/0\/2\s+180\s+)B,T /, 'KLV-BRANCH-RTR$1B,R,W');
  // A Huawei brief table prints no capabilities: the phone on the erroring Gi1/0/2 is known by its name.
  const huaweiBrief = [
    'Local Intf       Neighbor Dev             Neighbor Intf             Exptime(s)',
    'Gi1/0/1          KLV-CORE1                XGE0/0/4                  103',
    'Gi1/0/2          phone-301                eth0                      118',
  ].join('\n');
  // A Huawei detailed record on the erroring Gi1/0/2 that prints a system description and no capabilities.
  const describedNeighbour = (description: string) =>
    [
      'Gi1/0/2 has 1 neighbor(s):',
      '',
      'Neighbor index :1',
      'Port ID        :GE0/0/48',
      'System name         :x-19',
      `System description  :${description}`,
      '',
    ].join('\n');
  const accessPointOnly = cdp.replace(/KLV-CORE1(\s+Gig 1\/0\/1\s+150\s+)R S I/, 'AP-LOBBY $1T B I').replace(/\nSEP.*$/, '');
  // [claim, neighbour table, stored uplinks, expected]
  it.each<[string, string, string[], string]>([
    ['Uplinks error-free', lldp, [], 'pass'],
    ['All uplinks are up', lldp, [], 'pass'],
    ['Uplinks error-free', cdp, [], 'pass'],
    ['上联端口均 up', cdp, [], 'pass'],
    // Only a phone: no uplink known.
    ['Uplinks error-free', phoneOnly, [], 'not_checked'],
    ['Uplinks error-free', routerWithAccessPoint, [], 'fail'],
    ['Uplinks error-free', accessPointOnly, [], 'not_checked'],
    ['Uplinks error-free', huaweiBrief, [], 'pass'],
    ['Uplinks error-free', huaweiBrief.replace('phone-301', 'KLV-ACC-2'), [], 'fail'],
    // Network devices whose names hold an end-device word among site, region or role parts are uplinks.
    ...[
      'SRV-TOR-01',
      'DC1-SRV-01',
      'SERVER-ROOM-01',
      'ap-east-1-bdr1',
      'AP-SOUTHEAST-R1',
      'AP1-EDGE-01',
      'ap-sg-fw1',
      'WAP-TOR',
      'ap.east.example.com',
      'pc-fw-01',
      'srv-fw-2',
      'host-border',
      'printer-ce1',
      'CAM-NET-01',
      'nvr-olt-1',
    ].map((name): [string, string, string[], string] => ['Uplinks error-free', huaweiBrief.replace('phone-301      ', name.padEnd(15)), [], 'fail']),
    ['Uplinks error-free', huaweiBrief.replace('phone-301', 'AP-301   '), [], 'pass'],
    // A server, a PC, a camera known by a name of nothing else: the erroring port is no uplink.
    ...['srv-01', 'pc-0231', 'cam-12', 'DESKTOP-8H3K2LQ'].map((name): [string, string, string[], string] => [
      'Uplinks error-free',
      huaweiBrief.replace('phone-301      ', name.padEnd(15)),
      [],
      'pass',
    ]),
    // A detailed record without capabilities: its system description names a network device, not an end device; a
    // phone's, a server's or a camera's names an end device.
    ...['Palo Alto Networks PA-3220 host firewall', 'Huawei S5735 access point of the building'].map((description): [string, string, string[], string] => [
      'Uplinks error-free',
      describedNeighbour(description),
      [],
      'fail',
    ]),
    ...['Avaya IP Phone 9611G', 'Ubuntu 22.04.3 LTS Linux 5.15.0-91-generic', 'AXIS P3245-LVE Network Camera 10.12.130'].map(
      (description): [string, string, string[], string] => ['Uplinks error-free', describedNeighbour(description), [], 'not_checked'],
    ),
    // The stored topology names them, the neighbours aside.
    ['All uplinks are up', phoneOnly, ['Gi1/0/4'], 'fail'],
    ['Uplinks error-free', '', ['Gi1/0/1'], 'pass'],
    ['Uplinks error-free', '', ['GigabitEthernet1/0/2'], 'fail'],
  ])('"%s", row %#', (item, neighbors, linkedPorts, status) => {
    const checked = checkBaselineAgainstEvidence(
      { passed: 1, failed: 0, details: [{ item, status: 'pass', description: 'said so' }] },
      { linux: false, result: collection({ interfaces: table, ...(neighbors ? { neighbors } : {}) }), configText: 'hostname sw', linkedPorts },
      'en-US',
    );
    expect(checked.details[0].status).toBe(status);
  });
});

describe('hardware and temperature rows against their reads', () => {
  // An optional unit not fitted is no fault for "normal"; only a row saying it is there or redundant meets it.
  it.each<[string, { power?: string; fans?: string }, string]>([
    ['电源正常', { power: 'PowerID State\nPWR1 Supply\nPWR2 Absent' }, 'pass'],
    ['Power supplies normal', { power: 'Power Supply 0 OK\nPower Supply 1 Absent' }, 'pass'],
    ['Power status OK', { power: 'PS1 PWR-C1-350WAC OK\nPS2 -- Not Present' }, 'pass'],
    ['风扇正常', { fans: 'FanID Status\n1 Normal\n2 Empty' }, 'pass'],
    ['电源冗余正常', { power: 'PowerID State\nPWR1 Supply\nPWR2 Absent' }, 'fail'],
    ['双路供电正常', { power: 'PowerID State\nPWR1 Supply\nPWR2 不在位' }, 'fail'],
    ['主备电源均在位', { power: 'PowerID State\nPWR1 Supply\nPWR2 Absent' }, 'fail'],
    ['Both PSUs present', { power: 'PS1 OK\nPS2 Not Present' }, 'fail'],
    ['Power supply redundancy OK', { power: 'Power Supply 0 OK\nPower Supply 1 Absent' }, 'fail'],
    ['all fans installed', { fans: 'Fan 1 OK\nFan 2 not installed' }, 'fail'],
    // A unit that is there and failing is a fault whatever the row says.
    ['电源正常', { power: 'PowerID State\nPWR1 Supply\nPWR2 NotSupply' }, 'fail'],
  ])('"%s" against %j is %s', (item, hardware, status) => {
    expect(checkOne(item, { hardware }).details[0].status).toBe(status);
  });

  // The model's summary speaks of the absent unit itself, or says "all"/均 of the others: no claim of presence.
  const onePsuAbsent = { power: 'PowerID State\nPWR1 Supply\nPWR2 Absent' };
  it.each<[string, string, { power?: string; fans?: string }, string]>([
    ['电源状态', 'PWR1 正常，PWR2 不在位', onePsuAbsent, 'pass'],
    ['电源状态', '电源均正常，PWR2 未安装', onePsuAbsent, 'pass'],
    ['电源状态', 'PWR2 不在位，电源无冗余', onePsuAbsent, 'pass'],
    ['Power supplies', 'PSU 1 OK; PSU 2 not present, all readings normal', { power: 'Power Supply 0 OK\nPower Supply 1 Absent' }, 'pass'],
    ['Power supplies', 'Power supply 1 absent, supplies not redundant', { power: 'Power Supply 0 OK\nPower Supply 1 Absent' }, 'pass'],
    ['Fan status', 'Fan 1 running; fan 2 not installed', { fans: 'Fan 1 OK\nFan 2 not installed' }, 'pass'],
    // A summary that does say every unit is there meets the absent one.
    ['电源状态', 'PWR1、PWR2 均在位，冗余正常', onePsuAbsent, 'fail'],
    ['Power supplies', 'Both PSUs present and OK', { power: 'PS1 OK\nPS2 Not Present' }, 'fail'],
  ])('"%s" said as "%s" against %j is %s', (item, said, hardware, status) => {
    expect(checkOne(item, { hardware }, 'zh-CN', said).details[0].status).toBe(status);
  });

  it('says a temperature claim was not checked where the temperature was not read', () => {
    for (const [item, language, reason] of [
      ['设备温度正常', 'zh-CN', '未核实：巡检未读取温度，模型陈述: 温度 41℃'],
      ['Chassis temperature within range', 'en-US', "Not checked: the inspection does not read the temperature. Model's statement: 温度 41℃"],
    ] as const) {
      const checked = checkBaselineAgainstEvidence(
        { passed: 1, failed: 0, details: [{ item, status: 'pass', description: '温度 41℃' }] },
        { linux: false, result: collection({ hardware: { power: 'PWR1 Supply', fans: '1 Normal' } }), configText: 'sysname sw' },
        language,
      );
      expect(checked).toMatchObject({ passed: 0, notChecked: 1, details: [{ item, status: 'not_checked', description: reason }] });
    }
  });

  // With the vendor's temperature read among the collection's results, a temperature row is judged on it.
  const huaweiTemperatures = (status: string) =>
    [
      'SlotID  FrameID  I2C  Addr  Chl  Status  Major  Fatal  Current(C)',
      '-------------------------------------------------------------------',
      '1       0        0    72    0    NORMAL  78     90     36',
      `2       0        0    72    0    ${status}  78     90     81`,
    ].join('\r\n');
  const junosEnvironment = (cpu: string, psu: string) =>
    [
      'Class Item                           Status     Measurement',
      'Temp  PSM 0                          OK         25 degrees C / 77 degrees F',
      `      FPC 0 CPU                      ${cpu.padEnd(10)} 38 degrees C / 100 degrees F`,
      'Power PSM 0                          OK',
      `      PSM 1                          ${psu}`,
      'Fans  Fan Tray 0 Fan 0               OK         Spinning at normal speed',
    ].join('\n');
  const temperatureRun = (output: string, success = true) => ({
    customResults: [{ key: TEMPERATURE_READ_KEY, label: '设备温度', command: 'display device temperature all', section: 'hardware' as const, output, success }],
  });
  it.each<[string, string, boolean, string]>([
    ['设备温度正常', huaweiTemperatures('NORMAL'), true, 'pass'],
    ['Chassis temperature within range', 'Board temperature: 42℃\nCPU: 47 °C', true, 'pass'],
    ['Temperatures nominal', 'Temperature State: GREEN\nInlet Temperature Value: 31 Degree Celsius', true, 'pass'],
    ['设备温度正常', huaweiTemperatures('ABNORMAL'), true, 'fail'],
    ['Chassis temperature within range', 'Inlet Temperature Value: 61 Degree Celsius\nTemperature State: RED', true, 'fail'],
    // A read that failed, or holds no reading, judges nothing.
    ['设备温度正常', "Error: Unrecognized command found at '^' position.", false, 'not_checked'],
    ['Temperatures nominal', 'SYSTEM TEMPERATURE is OK', true, 'not_checked'],
    // Environment reads list the power supplies and fans as well: their faults say nothing of the temperature.
    ['设备温度正常', 'FAN is OK\nSYSTEM TEMPERATURE is OK\nInlet Temperature Value: 31 Degree Celsius\nPOWER SUPPLY 2 is FAULTY', true, 'pass'],
    ['Chassis temperature within range', junosEnvironment('OK', 'Failed'), true, 'pass'],
    ['Chassis temperature within range', junosEnvironment('Failed', 'OK'), true, 'fail'],
  ])('"%s" against the temperature read %#', (item, output, success, status) => {
    expect(checkOne(item, temperatureRun(output, success)).details[0].status).toBe(status);
  });

  // Each vendor's way of showing a missing or failed unit, against a row that passes it.
  it.each<[string, { power?: string; fans?: string }, string, string]>([
    [
      '双路供电正常',
      { power: 'PowerID Online Mode State\nPWR1 Present AC Supply\nPWR2 Present AC NotSupply' },
      'zh-CN',
      '采集数据与模型陈述不符：PWR2 Present AC NotSupply',
    ],
    ['all PSUs OK', { power: 'PS1 PWR-C1-350WAC OK\nPS2 -- Not Present' }, 'en-US', "The collected data contradicts the model's statement: PS2 -- Not Present"],
    [
      'Power supply redundancy OK',
      { power: 'Power Supply 0 OK\nPower Supply 1 Absent' },
      'en-US',
      "The collected data contradicts the model's statement: Power Supply 1 Absent",
    ],
    ['风扇运转良好', { fans: 'FanID Status\n1 Normal\n2 Abnormal' }, 'zh-CN', '采集数据与模型陈述不符：2 Abnormal'],
    [
      'Fan tray status normal',
      { fans: 'Fan Tray 1 Ok\nFan Tray 2 Failed' },
      'en-US',
      "The collected data contradicts the model's statement: Fan Tray 2 Failed",
    ],
  ])('"%s" against a read that shows a fault is a finding', (item, hardware, language, description) => {
    const checked = checkOne(item, { hardware }, language as 'zh-CN' | 'en-US');
    expect(checked.details[0]).toEqual({ item, status: 'fail', description });
    expect(checked).toMatchObject({ passed: 0, failed: 1 });
  });
});

describe('inspections against the scripted provider', () => {
  let server: RunningModelServer;
  const secret = 'Planted-S3cret-value';
  const model = (): ChatProviderConfig => ({
    ...defaultProviderConfig('custom'),
    apiKey: 'sk-inspect-test',
    baseUrl: server.url('/s/scripted'),
    modelName: 'model-a',
    maxTokens: 20000,
    temperature: 0.7,
  });
  const versions: ConfigVersion[] = [];
  let captured = 0;
  const deps = (over: Partial<HealthInspectionDeps> = {}): HealthInspectionDeps => ({
    getActiveModelConfig: async () => model(),
    requestChatWithContinuation: (config, messages, options) => requestChatWithContinuation(config, messages, options),
    collectDevice: async () =>
      collection({
        interfaces: [{ interface: 'GE0/0/1', physical: 'up', protocol: 'up' }],
        logs: [{ timestamp: 't', level: 'info', message: `login password ${secret}` }],
        customResults: [
          { key: 'k', label: 'AAA', command: 'display aaa', section: 'general', output: `local-user admin password cipher ${secret}`, success: true },
        ],
      }),
    latestConfigVersion: async () => null,
    captureDeviceConfig: async () => {
      captured += 1;
      return `sysname sw\nsnmp-agent community read ${secret}\n`;
    },
    saveCapturedConfig: async (_id, config, description) => {
      const version = { id: `v${versions.length + 1}`, timestamp: '2026-12-14T09:00:00.000Z', config, description };
      versions.push(version);
      return { version };
    },
    language: () => 'zh-CN',
    ...over,
  });
  const device: DeviceRecord = { id: 'd1', name: 'sw-1', ip: '10.0.0.1', vendor: '华为', model: 'S5735', sshConfig: { host: '10.0.0.1' } as never };
  const requests = async () => (await server.requests()).filter((r) => r.path.endsWith('/chat/completions'));

  beforeAll(async () => {
    server = await startModelServer();
  }, 40000);
  afterAll(() => server?.stop());
  beforeEach(async () => {
    await server.clearLog();
    await server.script([]);
    versions.length = 0;
    captured = 0;
  });

  it('a fenced answer becomes a report; the request is masked, bounded and cool', async () => {
    await server.script([
      '```json\n{"score": 95, "issues": [{"severity":"critical","category":"security","description":"弱口令","recommendation":"改","fixScript":"undo telnet"},{"severity":"critical","description":"x"}], "baselineCompliance": {"passed": 5, "failed": 1}}\n```',
    ]);
    const progress: string[] = [];
    const outcome = await inspectDeviceHealth(deps(), device, (text) => progress.push(text));
    expect(outcome.success).toBe(true);
    expect(outcome.report).toMatchObject({ score: 69, status: '警告', configVersionId: 'v1', configCollectedAt: '2026-12-14T09:00:00.000Z' });
    expect(outcome.report?.issues).toHaveLength(2);
    expect(versions[0].description).toBe('健康巡检自动采集');
    expect(progress).toEqual([
      '正在检查 AI 配置...',
      '正在采集设备运行状态...',
      '正在采集设备配置...',
      '正在构建分析请求...',
      'AI 专家正在分析设备配置和基线合规性...',
      '正在解析分析结果...',
    ]);
    const [call] = await requests();
    const body = JSON.parse(call.body);
    expect(body.messages[0]).toEqual({
      role: 'system',
      content: '你是一位拥有 HCIE/CCIE 认证的资深网络专家，擅长网络设备健康巡检和基线合规性检查。请严格按照 JSON 格式输出分析结果。',
    });
    expect(body.temperature).toBe(0.3);
    expect(body.max_tokens).toBe(12000);
    expect(call.body).not.toContain(secret);
    expect(call.body).toContain('sysname sw');
  });

  // Two steps failed while the rest answered: the report's issue names them in the language the inspection ran in.
  const FAILED_STEPS = ['版本信息采集失败 (display version): 未知错误', '自定义项 "AAA" 采集失败: 命令返回错误'];
  it.each([
    [
      'en-US',
      'Some inspection commands failed. The health score was conservatively adjusted for evidence completeness. Failed items: ' +
        'Version failed (display version): Unknown error; Custom item "AAA" failed: The command returned an error',
    ],
    ['zh-CN', `部分巡检命令采集失败，健康分已按证据完整性保守修正。失败项：${FAILED_STEPS.join('；')}`],
  ] as const)('failed collection steps are listed in the report in %s', async (language, described) => {
    await server.script(['{"score": 90}']);
    const partial = collection({ interfaces: [{ interface: 'GE0/0/1', physical: 'up', protocol: 'up' }] } as never, { errors: [...FAILED_STEPS] });
    const outcome = await inspectDeviceHealth(deps({ collectDevice: async () => partial, language: () => language }), device);
    const issue = outcome.report?.issues.find((item) => item.category === 'reliability');
    expect(issue?.description).toBe(described);
    if (language === 'en-US') expect(`${issue?.description} ${issue?.recommendation}`).not.toMatch(/\p{Script=Han}/u);
  });

  it('the report counts a row without evidence as not checked, never as passed', async () => {
    await server.script([
      '{"score": 97, "baselineCompliance": {"passed": 12, "failed": 0, "details": [{"item": "电源冗余", "status": "pass", "description": "双电源"}, {"item": "Telnet 服务已关闭", "status": "pass", "description": "无 telnet"}]}}',
    ]);
    const outcome = await inspectDeviceHealth(deps(), device);
    expect(outcome.report?.baselineCompliance).toMatchObject({ passed: 1, failed: 0, notChecked: 1 });
    expect(outcome.report?.baselineCompliance.details.map((row) => [row.item, row.status])).toEqual([
      ['电源冗余', 'not_checked'],
      ['Telnet 服务已关闭', 'pass'],
    ]);
  });

  it('a saved configuration version is reused and nothing is captured', async () => {
    await server.script(['{"score": 88}']);
    const outcome = await inspectDeviceHealth(
      deps({ latestConfigVersion: async () => ({ id: 'old', timestamp: '2020-01-01T00:00:00.000Z', config: 'sysname old' }) }),
      device,
    );
    expect(outcome.report).toMatchObject({ configVersionId: 'old', score: 88, status: '健康' });
    expect(captured).toBe(0);
  });

  it('an answer cut inside the issue list is continued, then repaired', async () => {
    await server.script(['{"score": 90, "issues": [{"severity": "info", "description": "a"}, {"sev', 'erity": "info", "descr', 'iption": "b']);
    const outcome = await inspectDeviceHealth(deps(), device);
    expect(outcome.success).toBe(true);
    expect(outcome.report?.issues.map((i) => i.description)).toEqual(['a']);
  });

  it.each([
    ['prose', '设备整体健康。', 'AI 模型返回的内容中未找到有效的 JSON 格式数据。'],
    ['broken JSON', '{"score": 50, "issues": [}', 'AI 分析响应格式异常: '],
  ])('an unusable answer (%s) is a failure with the collection, not a verdict', async (_name, answer, error) => {
    await server.script([answer, answer, answer]);
    const outcome = await inspectDeviceHealth(deps(), device);
    expect(outcome.success).toBe(false);
    expect(outcome.report).toBeNull();
    expect(outcome.error?.startsWith(error)).toBe(true);
    expect(outcome.collectionResult).toBeTruthy();
  });

  it('an empty answer names the model and prompt length', async () => {
    await server.script(['   ']);
    const outcome = await inspectDeviceHealth(deps(), device);
    expect(outcome.success).toBe(false);
    expect(outcome.error).toMatch(/^AI 分析失败: .*。请检查网络连接和 AI 服务配置$|^AI 模型返回了空响应/);
  });

  it.each<[string, Partial<HealthInspectionDeps>, string]>([
    ['no model', { getActiveModelConfig: async () => null }, "未配置 AI 模型，请在'模型设置'中配置"],
    ['collection threw', { collectDevice: async () => Promise.reject(new Error('boom')) }, '采集设备信息失败: boom'],
    ['no evidence', { collectDevice: async () => collection({}, { success: false, errors: ['a', 'b'] }) }, '设备采集未返回可用证据: a；b'],
    [
      'only a stack evaluation of failed stack commands',
      {
        collectDevice: async () =>
          collection(
            { stack: { healthState: 'unknown' } as never, commandOutputs: { get_stack_members: { command: 'display stack', output: '', success: false } } },
            { success: false, errors: ['堆叠状态采集失败 (display stack): Failed to connect to 127.0.0.1:22'] },
          ),
      },
      '设备采集未返回可用证据: 堆叠状态采集失败',
    ],
    ['model refused', { getActiveModelConfig: async () => ({ ...model(), baseUrl: server.url('/s/status-401') }) }, 'AI 分析失败: '],
  ])('fails cleanly: %s', async (_name, over, error) => {
    const outcome = await inspectDeviceHealth(deps(over), device);
    expect(outcome.success).toBe(false);
    expect(outcome.error?.startsWith(error)).toBe(true);
  });

  it('a failed configuration capture does not stop the inspection; an SNMP-only device sends no configuration', async () => {
    await server.script(['{"score": 90}', '{"score": 90}']);
    const failing = await inspectDeviceHealth(deps({ captureDeviceConfig: async () => Promise.reject(new Error('refused')) }), device);
    expect(failing.success).toBe(true);
    expect(failing.report?.configVersionId).toBeUndefined();
    const snmpOnly = await inspectDeviceHealth(deps(), { ...device, sshConfig: undefined, snmpConfig: { host: 'x' } as never });
    expect(snmpOnly.report?.configVersionId).toBeUndefined();
    expect(captured).toBe(0);
    const last = (await requests()).at(-1)!;
    expect(JSON.parse(last.body).messages[1].content).toContain('### 设备配置\n```\n\n```');
  });

  it('a cancellation during collection ends the wait at once', async () => {
    const controller = new AbortController();
    const pending = inspectDeviceHealth(deps({ collectDevice: () => new Promise(() => {}) }), device, undefined, { signal: controller.signal });
    controller.abort();
    expect((await pending).error).toBe('巡检任务已取消');
  });

  const analysisDeps = (): AnalysisDeps => ({
    getActiveModelConfig: async () => model(),
    requestChat: (config, messages, options) => requestChat(config, messages, options),
    requestChatWithContinuation: (config, messages, options) => requestChatWithContinuation(config, messages, options),
    language: () => 'zh-CN',
    now: () => new Date('2026-12-14T10:00:00.000Z'),
  });

  it('explains selected configuration from a fenced answer, defaults filled, secrets masked', async () => {
    await server.script([
      '```json\n{"summary": "开启 SSH", "purpose": "远程管理", "relatedCommands": ["display ssh server status"], "recommendations": "not a list"}\n```',
    ]);
    const outcome = await explainConfigurationWith(
      analysisDeps(),
      { name: 'sw-1' },
      `  stelnet server enable\n local-user a password irreversible-cipher ${secret} \n`,
    );
    expect(outcome.success).toBe(true);
    expect(outcome.explanation).toMatchObject({
      summary: '开启 SSH',
      purpose: '远程管理',
      reliabilityRisks: '未发现相关风险',
      relatedCommands: ['display ssh server status'],
      recommendations: [],
    });
    expect(outcome.explanation?.originalConfig.startsWith('stelnet server enable')).toBe(true);
    expect((await requests())[0].body).not.toContain(secret);

    await server.script(['没有 JSON']);
    const bad = await explainConfigurationWith(analysisDeps(), {}, 'x');
    expect(bad.error).toMatch(/^AI 响应格式错误: /);
    expect((await explainConfigurationWith(analysisDeps(), {}, '   ')).error).toBe('配置代码不能为空');
  });

  it('analyses a collection: 20 of 25 logs, whole report text', async () => {
    await server.script(['[设备运行状态综合分析报告]\n第一部分：总体评估']);
    const logs = Array.from({ length: 25 }, (_, i) => ({ timestamp: 't', level: 'info', message: `line-${i}` }));
    const progress: string[] = [];
    const outcome = await analyzeCollection(analysisDeps(), collection({ logs }), 'sw-1', (t) => progress.push(t));
    expect(outcome).toEqual({ success: true, summary: '[设备运行状态综合分析报告]\n第一部分：总体评估' });
    expect(progress.at(-1)).toBe('分析完成，正在解析结果...');
    const prompt = JSON.parse((await requests())[0].body).messages[1].content as string;
    expect(prompt).toContain('line-19');
    expect(prompt).not.toContain('line-20');
    expect(prompt).toContain('... 以及其他 5 条日志');
    expect((await analyzeCollection({ ...analysisDeps(), getActiveModelConfig: async () => null }, collection(), 'x')).error).toBe(
      'AI 服务未配置或未启用，请在设置中配置 AI 服务',
    );
  });

  it('says the steps of a collection analysis, and a missing model, in the language it runs in', async () => {
    const said = async (language: 'zh-CN' | 'en-US') => {
      await server.script(['report']);
      const progress: string[] = [];
      await analyzeCollection({ ...analysisDeps(), language: () => language }, collection(), 'sw-1', (t) => progress.push(t));
      const missing = await analyzeCollection({ ...analysisDeps(), language: () => language, getActiveModelConfig: async () => null }, collection(), 'x');
      return [...progress, missing.error ?? ''];
    };
    const zh = await said('zh-CN');
    const en = await said('en-US');
    expect(zh).toEqual([
      '正在检查 AI 服务配置...',
      '正在准备分析数据...',
      '正在调用 AI 大模型进行综合分析...',
      '分析完成，正在解析结果...',
      'AI 服务未配置或未启用，请在设置中配置 AI 服务',
    ]);
    expect(en).toEqual([
      'Checking the AI service settings...',
      'Preparing the analysis data...',
      'Asking the AI model for a full analysis...',
      'Analysis finished, reading the result...',
      'No AI service is set up or enabled; set one up in Settings',
    ]);
  });
});

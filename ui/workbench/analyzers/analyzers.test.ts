import { readdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { describe, expect, it } from 'vitest';
import {
  type AnalyzerResult,
  type RouteTable,
  analyzeConfigDiff,
  analyzeConfigSnapshot,
  analyzeEventCorrelation,
  analyzeInterfaceHealth,
  analyzeRoutePath,
  analyzeTopologyPath,
  analyzeVlanPath,
  blockCategory,
  evidenceFromFindings,
  parseConfigBlocks,
  parseInterfaceOutput,
  parseVlanList,
  resolveEntities,
  vendorGate,
} from '.';
import { describeFinding } from './describe';
import { analyzeConfigDiff as analyzeTraceConfigDiff, capabilityGap } from '../../trace/capabilities';
import { findingWords, runWords, storedGap, storedTextIn } from './wording';
import { initialHypotheses } from '../diagnosis/objective';
import { translate } from '../../shell/i18n';
import { workbenchRunZh } from '../../locales/workbenchRun';
import { actionWording } from '../diagnosis/candidates';
import { SCENARIOS } from '../diagnosis/data';
import { NO_ACTION_REASON, REJECTED_REASON } from '../diagnosis/investigation';
import { capabilityDecision, pickCapability, type RouteReason } from '../capabilities';

const AT = '2026-12-14T10:00:00.000Z';
const VENDORS: Record<string, string> = { huawei: '华为', cisco: 'Cisco', juniper: 'Juniper', h3c: 'H3C' };
const vendorOfCase = (name: string) => VENDORS[name.split('-')[0]] ?? 'Acme';

// One runner per analyzer family: the case file in, one analyzer result out.
const RUNNERS: Record<string, (text: string, name: string) => AnalyzerResult> = {
  interface: (text, name) => {
    const parsed = parseInterfaceOutput(vendorOfCase(name), text, { deviceId: 'dev-1', sourceRef: 'ssh:dev-1:a', observedAt: AT });
    const results = parsed.telemetry.map((item, index) => analyzeInterfaceHealth(`r-${index + 1}`, item));
    const findings = results.flatMap((item) => item.findings);
    const gaps = [...parsed.gaps, ...results.flatMap((item) => item.gaps)];
    const status = !results.length && gaps.some((gap) => gap.code === 'unsupported') ? 'unsupported' : gaps.length ? 'partial' : 'success';
    return { status, facts: results.flatMap((item) => item.facts), findings, gaps, evidence: evidenceFromFindings('r', 'interface', findings) };
  },
  config_snapshot: (text, name) => analyzeConfigSnapshot({ runId: 'r', config: text, vendor: vendorOfCase(name), sourceRef: 'config:d:v', observedAt: AT }),
  vlan: (text) => analyzeVlanPath({ runId: 'r', observedAt: AT, ...JSON.parse(text) }),
  entity: (text) => resolveEntities({ runId: 'r', ...JSON.parse(text) }),
};

const root = new URL('./fixtures/', import.meta.url).pathname;
const cases = Object.keys(RUNNERS).flatMap((family) =>
  readdirSync(join(root, family))
    .filter((file) => /\.(raw|cfg|json)$/.test(file) && !file.endsWith('.expected.json'))
    .map((file) => [family, file] as const),
);

describe('analyzer fixtures', () => {
  it.each(cases)('%s/%s', (family, file) => {
    const name = file.replace(/\.(raw|cfg|json)$/, '');
    const result = RUNNERS[family](readFileSync(join(root, family, file), 'utf8'), name);
    const expected = JSON.parse(readFileSync(join(root, family, `${name}.expected.json`), 'utf8'));
    for (const list of ['facts', 'findings', 'gaps', 'evidence'] as const) if (expected[list]) expect(result[list], list).toHaveLength(expected[list].length);
    expect(result).toMatchObject(expected);
  });

  it('never lets a secret of the configuration into its findings or index', () => {
    const text = readFileSync(join(root, 'config_snapshot', 'huawei-telnet-twice.cfg'), 'utf8');
    const result = analyzeConfigSnapshot({ runId: 'r', config: text, vendor: '华为', sourceRef: 's', observedAt: AT });
    expect(JSON.stringify(result)).not.toContain('Secret99');
  });
});

describe('vendor gate', () => {
  it.each([
    ['华为', 'interface', undefined, undefined],
    ['华为', 'interface', 'V200R019', 'unverified_vendor_version'],
    ['Juniper', 'route', undefined, 'unsupported'],
    ['Cisco', 'route', undefined, 'unverified_vendor_parser'],
    ['Juniper', 'vlan', undefined, 'unsupported'],
    ['H3C', 'config_diff', undefined, undefined],
    ['Arista', 'config_diff', undefined, 'unverified_vendor_parser'],
    ['Acme', 'entity', undefined, 'unsupported'],
  ])('%s %s %s', (vendor, analyzer, version, code) => {
    expect(vendorGate(vendor, analyzer, version)?.code).toBe(code);
  });
});

describe('configuration blocks', () => {
  it('opens on known headers, closes on ! or #, skips prompts and stray lines', () => {
    const blocks = parseConfigBlocks(
      '<CORE>\nsysname x\ninterface  GE0/0/1\n  description up  \n#\n undo x\nip route-static 0.0.0.0 0 10.0.0.254\nbgp 65000\n peer 1.1.1.1\n!\nRoute-Policy P permit node 10',
    );
    expect(blocks.map((block) => [block.key, block.lines, blockCategory(block)])).toEqual([
      ['interface ge0/0/1', ['description up'], 'interface'],
      ['ip route-static 0.0.0.0 0 10.0.0.254', [], 'route'],
      ['bgp 65000', ['peer 1.1.1.1'], 'bgp'],
      ['route-policy p permit node 10', [], 'route'],
    ]);
  });

  it.each([
    ['10,20 30-32', [10, 20, 30, 31, 32]],
    ['10 to 12 4094 4095 0', [10, 11, 12, 4094]],
    ['4093-4100', [4093, 4094]],
  ])('VLAN list %s', (text, numbers) => {
    expect([...parseVlanList(text)].sort((a, b) => a - b)).toEqual(numbers);
  });

  it('counts line and block changes of two versions', () => {
    const result = analyzeConfigDiff({
      runId: 'r',
      vendor: '华为',
      oldSourceRef: 'a',
      newSourceRef: 'b',
      observedAt: AT,
      oldConfig: 'interface GE0/0/1\n shutdown\n#\nvlan 10\n#',
      newConfig: 'interface GE0/0/1\n undo shutdown\n#\nvlan 20\n#',
    });
    expect(result.findings[0]).toMatchObject({
      type: 'config_changed',
      details: {
        semanticChanges: [
          { key: 'interface ge0/0/1', change: 'modified' },
          { key: 'vlan 20', change: 'added' },
          { key: 'vlan 10', change: 'removed' },
        ],
      },
    });
    expect(result.facts[0]).toMatchObject({ sourceRef: 'a->b', freshness: 'historical' });
  });
});

describe('interface health', () => {
  const base = {
    deviceId: 'd',
    interfaceName: 'GE0/0/1',
    physicalState: 'up',
    protocolState: 'up',
    inputErrors: 0,
    outputErrors: 0,
    sourceRef: 's',
    observedAt: AT,
    freshness: 'live',
  } as const;
  it('flags utilisation and flaps within the window only', () => {
    const minutesAgo = (n: number) => new Date(Date.parse(AT) - n * 60000).toISOString();
    const result = analyzeInterfaceHealth('r', {
      ...base,
      speedBps: 1000,
      inputRateBps: 850,
      flapTimes: [minutesAgo(5), minutesAgo(30), minutesAgo(59), minutesAgo(61)],
    });
    expect(result.findings[0]).toMatchObject({
      severity: 'critical',
      details: { maxUtilization: 0.85, flapCount: 3, signals: ['high_utilization', 'frequent_flap'] },
    });
    expect(result.gaps).toEqual([]);
  });
  it('reports a missing speed without a utilisation signal', () => {
    const result = analyzeInterfaceHealth('r', { ...base, inputRateBps: 10 ** 9 });
    expect(result.gaps.map((gap) => gap.code)).toEqual(['interface_speed_missing']);
    expect(result.findings[0]).toMatchObject({ type: 'interface_healthy', details: { maxUtilization: undefined } });
  });
});

describe('route walks', () => {
  const chain = (count: number) =>
    Array.from({ length: count }, (_, index) => ({
      deviceId: `r${index}`,
      routes: [{ prefix: '10.9.0.0/16', ...(index + 1 < count ? { nextHopDeviceId: `r${index + 1}` } : {}) }, { prefix: '10.1.0.0/16' }],
    }));
  const walk = (tables: ReturnType<typeof chain>, target = `r${tables.length - 1}`) =>
    analyzeRoutePath({
      runId: 'r',
      tables,
      sourceDeviceId: 'r0',
      targetDeviceId: target,
      sourceAddress: '10.1.0.5',
      targetAddress: '10.9.0.5',
      observedAt: AT,
    });
  it.each([
    ['16 hops complete', chain(16), [], 'bidirectional_route_complete'],
    ['17 hops exceed the limit', chain(17), ['route_hop_limit'], 'route_path_incomplete'],
    [
      'a revisited device is a loop',
      [
        { deviceId: 'r0', routes: [{ prefix: '10.9.0.0/16', nextHopDeviceId: 'r1' }, { prefix: '10.1.0.0/16' }] },
        { deviceId: 'r1', routes: [{ prefix: '10.9.0.0/24', nextHopDeviceId: 'r0' }, { prefix: '10.1.0.0/16' }] },
      ],
      ['route_loop'],
      'route_path_incomplete',
    ],
  ])('%s', (_name, tables, gaps, type) => {
    const result = walk(tables as ReturnType<typeof chain>);
    expect(result.gaps.map((gap) => gap.code)).toEqual(gaps);
    expect(result.findings[0].type).toBe(type);
  });
  it('takes the longest prefix', () => {
    const result = walk(
      [{ deviceId: 'r0', routes: [{ prefix: '0.0.0.0/0', nextHopDeviceId: 'nowhere' }, { prefix: '10.9.0.0/24' }, { prefix: '10.1.0.0/16' }] }] as never,
      'r0',
    );
    expect(result.status).toBe('success');
  });
});

describe('event windows', () => {
  const event = (id: string, minute: number, kind = 'alarm') => ({
    id,
    kind,
    deviceId: 'd',
    timestamp: new Date(Date.parse(AT) - minute * 60000).toISOString(),
    sourceRef: `e:${id}`,
    signature: id,
  });
  it.each([
    [14, 1],
    [16, 2],
  ])('%i minutes apart make %i cluster(s)', (gap, clusters) => {
    const result = analyzeEventCorrelation({ runId: 'r', observedAt: AT, events: [event('a', gap + 1), event('b', 1, 'log')] });
    expect((result.findings[0].details as { clusters: unknown[] }).clusters).toHaveLength(clusters);
    expect(result.findings[0].type).toBe(clusters === 1 ? 'multi_source_event_cluster' : 'event_correlation_sparse');
  });
  it('marks stale events and conflicting signatures', () => {
    const result = analyzeEventCorrelation({ runId: 'r', observedAt: AT, events: [event('a', 90), { ...event('b', 90), signature: 'other' }] });
    expect(result.facts[0]).toMatchObject({ freshness: 'stale', confidence: 0.65 });
    expect(result.findings[0].type).toBe('event_correlation_conflict');
    expect(result.evidence?.[0].relation).toBe('supports');
  });
});

describe('run texts in the question language', () => {
  const HAN = /\p{Script=Han}/u;

  it.each([
    ['a rejected investigation', REJECTED_REASON, 'You rejected the investigation action'],
    ['no action left', NO_ACTION_REASON, 'No new high-value action that is not a repeat'],
    ['a policy block with its ids', 'Policy Memory 拒绝 ssh_read（p1、p2）', 'A policy memory denies ssh_read (p1、p2)'],
    ['a gate refusal', 'R4 动作缺少验证或回滚方案', 'An R4 action has no verification or rollback plan'],
    [
      'gaps joined',
      'IPAM 未找到终端 10.0.0.9 的地址记录；配置快照不可用',
      'IPAM has no address record of endpoint 10.0.0.9; The configuration snapshot is unavailable',
    ],
    [
      'a gap holding "；" itself',
      '设备没有本地配置版本；如需实时配置必须申请 SSH 取证',
      'The device has no local configuration version; a live configuration needs an approved SSH read',
    ],
    [
      'repeated worker failures',
      '模型补充分析超过响应预算，已保留确定性审计结果（3 个分组）',
      'The model analysis ran over its response budget; the deterministic audit is kept (3 groups)',
    ],
    ['a text no table knows', '另一个理由', '另一个理由'],
  ])('%s reads as stored in Chinese and in English otherwise', (_case, stored, english) => {
    expect(storedTextIn('zh', stored)).toBe(stored);
    expect(storedTextIn('en', stored)).toBe(english);
  });

  // The gaps and facts the analyzers and the trace's capability records store, each read back as the answer and
  // the trace show them: in Chinese as stored, in English without a Chinese word.
  it('words every analyzer gap and the trace capability texts in English, keeping the stored Chinese', () => {
    const table = (device: string, next?: string) => ({ deviceId: device, routes: [{ prefix: '0.0.0.0/0', nextHopDeviceId: next }] });
    const route = (tables: RouteTable[]) =>
      analyzeRoutePath({ runId: 'r', tables, sourceDeviceId: 'a', targetDeviceId: 'b', sourceAddress: '10.0.0.1', targetAddress: '10.0.1.1', observedAt: AT });
    const chain = Array.from({ length: 20 }, (_, n) => table(`h${n}`, `h${n + 1}`));
    const graph = { nodes: [{ id: 'a' }, { id: 'b' }, { id: 'c' }], edges: [{ id: 'e1', source: 'a', target: 'b' }] };
    const topology = (source: string, target: string) =>
      analyzeTopologyPath({ runId: 'r', graph, sourceDeviceId: source, targetDeviceId: target, observedAt: AT });
    const gaps = [
      ...route([]).gaps,
      ...route([table('a', 'b'), table('b', 'a')]).gaps,
      ...route([table('a')]).gaps,
      ...route([{ deviceId: 'a', routes: [{ prefix: '192.168.0.0/16' }] }, table('b')]).gaps,
      ...analyzeRoutePath({
        runId: 'r',
        tables: chain,
        sourceDeviceId: 'h0',
        targetDeviceId: 'h0',
        sourceAddress: '10.0.0.1',
        targetAddress: '10.0.1.1',
        observedAt: AT,
      }).gaps,
      ...topology('a', 'x').gaps,
      ...topology('a', 'c').gaps,
      vendorGate('HP', 'route')!,
      vendorGate('Arista', 'route')!,
      vendorGate('华为', 'interface', 'V200R019')!,
      vendorGate('Arista', 'acl')!,
      capabilityGap('HP', 'entity')!,
      capabilityGap('Arista', 'route')!,
      capabilityGap('华为', 'entity', 'V200R019')!,
      capabilityGap('Arista', 'acl')!,
      ...resolveEntities({ runId: 'r', query: 'nothing named here', candidates: [] }).gaps,
      ...resolveEntities({
        runId: 'r',
        query: 'check sw1',
        candidates: [
          { id: 'd1', name: 'sw1', ip: '10.0.0.1', aliases: [] },
          { id: 'd2', name: 'sw1', ip: '10.0.0.2', aliases: [] },
        ],
      }).gaps,
    ].map((gap) => gap.message);
    expect(gaps).toEqual(
      expect.arrayContaining(['未从请求中解析到设备、IP、MAC、接口、VLAN 或站点', '设备名称 sw1 对应多个对象，需要稳定 ID、管理 IP 或站点限定']),
    );
    expect(new Set(gaps).size).toBeGreaterThanOrEqual(14);
    for (const gap of gaps) {
      expect(storedTextIn('zh', gap)).toBe(gap);
      expect(storedTextIn('en', gap), gap).not.toMatch(HAN);
    }
    expect(storedTextIn('en', 'GE0/0/1: 接口误码计数不完整')).toBe('GE0/0/1: The interface error counters are incomplete');
    // An embedding failure an earlier release stored with its unknown answer type.
    expect(storedTextIn('en', storedGap('embeddingNotJson', { url: 'http://m', model: 'e', type: '未知' }))).not.toMatch(HAN);
    // An inspection task's own lines, quoted as a device action's failure.
    for (const line of ['巡检任务已取消', '巡检任务不存在']) {
      expect(storedTextIn('zh', line)).toBe(line);
      expect(storedTextIn('en', line), line).not.toMatch(HAN);
    }
    expect(storedTextIn('en', 'd1: 设备采集未成功；d2: 设备采集未成功；d3: 健康巡检未成功')).toBe(
      'd1: The device collection did not succeed; d2: The device collection did not succeed; d3: The health inspection did not succeed',
    );
    // A subject's gap that holds "；" itself is worded whole under its subject, beside another subject's gap.
    const ownSemicolon = storedGap('noConfigAsk');
    expect(ownSemicolon).toContain('；');
    expect(storedTextIn('en', storedGap('ofSubject', { subject: 'd1', gap: ownSemicolon }))).toBe(
      'd1: The device has no local configuration version; a live configuration needs an approved SSH read',
    );
    expect(
      storedTextIn(
        'en',
        [storedGap('ofSubject', { subject: 'd1', gap: ownSemicolon }), storedGap('ofSubject', { subject: 'd2', gap: '设备采集未成功' })].join('；'),
      ),
    ).toBe('d1: The device has no local configuration version; a live configuration needs an approved SSH read; d2: The device collection did not succeed');
    const [changed] = analyzeTraceConfigDiff({
      runId: 'r',
      vendor: 'huawei',
      oldConfig: 'vlan 10\n#',
      newConfig: 'vlan 10\n name users\n#',
      oldSourceRef: 'c:1',
      newSourceRef: 'c:2',
      observedAt: AT,
    }).facts;
    expect(changed.statement).toMatch(HAN);
    expect(runWords('zh')(changed.wording!.key, changed.wording!.values)).toBe(changed.statement);
    expect(runWords('en')(changed.wording!.key, changed.wording!.values)).not.toMatch(HAN);
  });

  it('reads every stored gap back from its template, in English without Chinese', () => {
    const values = {
      device: 'sw-a',
      target: '10.0.1.1',
      from: 'sw-a',
      to: 'sw-b',
      hops: 16,
      limit: 32,
      left: 3,
      count: 2,
      endpoint: '10.0.0.9',
      action: 'action:config.collect:1',
      subject: 'GE0/0/1',
      gap: 'timeout',
    };
    for (const key of Object.keys(workbenchRunZh.gaps) as Array<keyof typeof workbenchRunZh.gaps>) {
      const filled = Object.fromEntries(
        [...workbenchRunZh.gaps[key].matchAll(/\{\{(\w+)\}\}/g)].map(([, name]) => [name, (values as Record<string, unknown>)[name] ?? name]),
      );
      const stored = storedGap(key, filled);
      expect(storedTextIn('zh', stored), key).toBe(stored);
      expect(storedTextIn('en', stored), key).toBe(runWords('en')(`gaps.${key}`, filled));
      expect(storedTextIn('en', stored), key).not.toMatch(HAN);
    }
  });

  it('words why a capability was picked in English, from the reason a route decision keeps', () => {
    for (const key of Object.keys(workbenchRunZh.routeReasons) as RouteReason[]) {
      const [stored] = capabilityDecision('asset.list', 'q', key).reasons;
      expect(stored, key).toBe(workbenchRunZh.routeReasons[key]);
      expect(storedTextIn('en', stored), key).toBe(runWords('en')(`routeReasons.${key}`));
      expect(storedTextIn('en', stored), key).not.toMatch(HAN);
    }
    expect(pickCapability('查看备份计划')?.reasons.map((reason) => storedTextIn('en', reason))).toEqual([
      'Asked plainly for the backup schedule or task state',
    ]);
  });

  it('words configuration findings and analyzer facts in either language, keeping the stored texts', () => {
    const result = analyzeConfigSnapshot({
      runId: 'r',
      config: 'sysname a\ntelnet server enable\ninterface GE0/0/1',
      vendor: '华为',
      sourceRef: 'config:a:1',
      observedAt: 'now',
    });
    const risk = result.findings.find((finding) => finding.type === 'telnet_service_enabled')!;
    expect(describeFinding(risk)).toBe('配置显式启用了 Telnet 服务');
    expect(describeFinding(risk, findingWords('en'))).toBe('The configuration explicitly enables the Telnet service');
    for (const finding of result.findings) expect(describeFinding(finding, findingWords('en'))).not.toMatch(HAN);
    const [fact] = result.facts;
    expect(fact.statement).toMatch(HAN);
    expect(runWords('en')(fact.wording!.key, fact.wording!.values)).toBe(
      `The configuration snapshot was redacted and parsed into ${result.blocks.length} block(s); vendor huawei`,
    );
  });

  it("words each playbook's starting hypotheses, stored in Chinese, in English where shown", () => {
    const stored = SCENARIOS.flatMap((scenario) => scenario.hypotheses.map(([category, statement]) => [`${scenario.id}.${category}`, statement]));
    expect(stored.length).toBeGreaterThan(20);
    for (const [key, statement] of stored) {
      expect(statement, key).toMatch(HAN);
      expect(storedTextIn('en', statement), key).toBe(runWords('en')(`hypotheses.${key}`));
      expect(storedTextIn('en', statement), key).not.toMatch(HAN);
    }
    const generic = initialHypotheses('r', { scenario: 'generic_diagnosis', objective: 'core uplink drops' } as never, [])[0].statement;
    expect([generic, storedTextIn('en', generic)]).toEqual(['需要验证：core uplink drops', 'To be verified: core uplink drops']);
  });

  it.each([
    ['asset.read', '读取设备资产范围', '返回不含凭据的设备资产快照'],
    ['ipam.read', '定位终端地址记录', '返回终端 IP/MAC/VLAN 或明确数据缺口'],
    ['topology.read', '读取网络拓扑', '返回结构化节点、链路和路径数据缺口'],
    ['config.read_history', '读取关键设备当前配置快照', '返回最多三台关键设备的配置快照或缺口'],
    ['analysis.local', '分析当前调查证据', '返回结构化 Fact、Evidence、Hypothesis 更新和缺口'],
    ['ssh.read', '采集关键设备实时接口状态', '返回带采集时间的接口状态'],
  ])('keeps the %s action in the words earlier runs stored, and words it in English by its kind', (kind, title, expected) => {
    const words = workbenchRunZh.actions[kind as keyof typeof workbenchRunZh.actions] as { title: string; expected: string };
    expect([words.title, words.expected]).toEqual([title, expected]);
    // Shown as the page shows it: by its key in the interface language.
    const wording = actionWording({ kind, title, subtasks: [{ input: {} }] } as never);
    const english = [wording.title, wording.content].map((text) => translate(`workbenchPage.run.${text!.key}`, text!.values, 'en-US'));
    expect(english.join(' ')).not.toMatch(HAN);
    expect(english[0]).not.toContain('actions.');
  });

  it('titles each playbook step by its objective in either language', () => {
    for (const scenario of SCENARIOS) {
      for (const step of scenario.steps) {
        const action = {
          title: step.objective,
          kind: 'analysis.local',
          subtasks: [{ input: { playbookStepId: step.id, analyzerCapabilities: [step.capability] } }],
        };
        const { title } = actionWording(action as never);
        expect(runWords('zh')(title!.key, title!.values), step.id).toBe(step.objective);
        expect(runWords('en')(title!.key, title!.values), step.id).not.toMatch(HAN);
      }
    }
  });
});

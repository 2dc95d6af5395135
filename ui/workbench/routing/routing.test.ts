import { describe, expect, it } from 'vitest';
import type { WorkbenchMode } from '../schemas';
import { workbenchRunZh } from '../../locales/workbenchRun';
import { workbenchRunEn } from '../../locales/workbenchRun.en';
import {
  affirmedText,
  answerLanguageLine,
  extractEntities,
  negatedTargets,
  questionLanguage,
  resolveKnowledgePolicy,
  routeTurn,
  type RoutingContext,
} from './index';

const configRefs: RoutingContext = {
  workbenchContextRefs: [
    { kind: 'config_snapshot', deviceId: 'd1', versionId: 'v7' },
    { kind: 'config_snapshot', deviceId: 'd1', versionId: 'v8' },
  ],
};

describe('deterministic routing', () => {
  it.each<[string, string, WorkbenchMode, RoutingContext, Record<string, unknown>]>([
    [
      'forced environment without capability words',
      '看一下',
      'environment',
      {},
      { mode: 'environment', confidence: 1, requestedCapabilities: ['asset.list'], reasonCodes: ['forced_mode', 'forced_environment_safe_asset_default'] },
    ],
    [
      'forced diagnosis',
      '为什么慢',
      'diagnosis',
      {},
      { mode: 'diagnosis', requestType: 'investigation', requestedCapabilities: [], reasonCodes: ['forced_mode'] },
    ],
    ['forced general', '查看设备', 'general', {}, { mode: 'general', requestedCapabilities: [], reasonCodes: ['forced_mode'] }],
    [
      'configuration follow-up',
      '继续检查OSPF配置',
      'auto',
      configRefs,
      {
        mode: 'environment',
        confidence: 1,
        entities: { device: ['d1'], version: ['v7', 'v8'] },
        requestedCapabilities: ['config.explain'],
        reasonCodes: ['config_context_followup', 'config.explain'],
      },
    ],
    ['follow-up words without a configuration in context', '继续检查OSPF配置', 'auto', {}, { mode: 'general', reasonCodes: ['conservative_general_fallback'] }],
    ['follow-up asking for an explanation', '解释OSPF', 'auto', configRefs, { mode: 'general', reasonCodes: ['network_knowledge_without_environment'] }],
    [
      'knowledge source beats a device',
      '知识库里关于 10.1.1.1 交换机 的处理方法',
      'auto',
      { selectedDevice: { id: 'd1' } },
      { mode: 'knowledge', confidence: 1, requestType: 'knowledge_qa', reasonCodes: ['explicit_knowledge_source'] },
    ],
    [
      'zero-tool directive',
      '不要查询当前环境，只解释 OSPF 是什么',
      'auto',
      {},
      { mode: 'general', confidence: 1, reasonCodes: ['explicit_zero_tool_directive'] },
    ],
    ['network knowledge', 'BGP 的选路规则有哪些', 'auto', {}, { mode: 'general', confidence: 0.98, reasonCodes: ['network_knowledge_without_environment'] }],
    [
      'address and outage',
      '10.2.3.4 不通',
      'auto',
      {},
      { mode: 'diagnosis', confidence: 0.98, entities: { ip: ['10.2.3.4'] }, reasonCodes: ['environment_object_with_incident'] },
    ],
    ['object and incident without intent', '核心交换机 丢包', 'auto', {}, { mode: 'diagnosis', reasonCodes: ['environment_object_with_incident'] }],
    [
      'environment query',
      '列出当前所有设备',
      'auto',
      {},
      {
        mode: 'environment',
        confidence: 0.96,
        requestType: 'environment_query',
        requestedCapabilities: ['asset.list'],
        reasonCodes: ['explicit_environment_query'],
      },
    ],
    ['explanation with intent word', '如何查看 OSPF 邻居', 'auto', {}, { mode: 'environment', reasonCodes: ['explicit_environment_query'] }],
    ['selected device and intent', '显示版本', 'auto', { selectedDevice: { id: 42 } }, { mode: 'environment', entities: { device: ['42'] } }],
    ['nothing recognisable and no model', '你好', 'auto', {}, { mode: 'general', confidence: 0.7, reasonCodes: ['conservative_general_fallback'] }],
  ])('%s', async (_name, query, selectedMode, context, expected) => {
    expect(await routeTurn({ query, context, selectedMode })).toMatchObject(expected);
  });
});

describe("the operator's own negation", () => {
  const environmentModel = () => ({
    calls: 0,
    async completeStructured() {
      this.calls += 1;
      const value = {
        mode: 'environment',
        requestType: 'environment_query',
        entities: {},
        requestedCapabilities: ['asset.list'],
        confidence: 0.9,
        reasonCodes: ['model'],
      };
      return { value: value as any, role: 'router' as const, durationMs: 1, repaired: false };
    },
  });
  const negated = { mode: 'general', confidence: 1, requestedCapabilities: [], reasonCodes: ['explicit_zero_tool_directive'] };
  const environment = { mode: 'environment', requestType: 'environment_query', requestedCapabilities: ['asset.list'] };

  it.each<[string, WorkbenchMode, Record<string, unknown>]>([
    ['不要查询当前环境，只解释 MPLS 是什么', 'auto', negated],
    ['不要查询当前环境，只解释 VLAN 是什么', 'auto', negated],
    ['别查设备了，直接说说 STP 的端口状态', 'auto', negated],
    ['不用查现场，讲讲核心交换机一般怎么做冗余', 'auto', negated],
    ['不要查询当前环境，只解释 MPLS 是什么', 'environment', negated],
    ['Do not query the environment, just explain what MPLS is', 'auto', negated],
    ["Don't check my devices; what does LACP do?", 'auto', negated],
    ['Explain BGP route reflection without touching the switches', 'diagnosis', negated],
    ['查询当前环境的设备清单', 'auto', environment],
    ['根据运维手册的检查清单说明巡检步骤', 'auto', { mode: 'knowledge', reasonCodes: ['explicit_knowledge_source'] }],
    // A symptom that sounds like a negation stays a diagnosis.
    ['为什么 10.1.1.1 禁止访问服务器，一直访问失败', 'auto', { mode: 'diagnosis', reasonCodes: ['environment_object_with_incident'] }],
    // A port that keeps going down, written without spaces as people type it.
    ['KLV-SW12的GE0/0/2口一直down，什么原因', 'auto', { mode: 'diagnosis' }],
    ['核心交换机的上联口又down了', 'auto', { mode: 'diagnosis' }],
    ['GE0/0/2 接口状态是down，帮我看看', 'auto', { mode: 'diagnosis' }],
  ])('%s (%s)', async (query, selectedMode, expected) => {
    for (const gateway of [undefined, environmentModel()]) {
      expect(await routeTurn({ query, context: {}, selectedMode, gateway })).toMatchObject(expected);
      // A rule decides every one of these: the router model is never asked.
      expect(gateway?.calls ?? 0).toBe(0);
    }
  });
});

describe('router model', () => {
  const gateway = (answer: unknown) => ({
    calls: [] as unknown[],
    async completeStructured(input: unknown) {
      this.calls.push(input);
      if (answer instanceof Error) throw answer;
      return { value: answer as any, role: 'router' as const, durationMs: 1, repaired: false };
    },
  });
  const decision = (over: Record<string, unknown>) => ({
    mode: 'general',
    requestType: 'general_chat',
    entities: {},
    requestedCapabilities: [],
    confidence: 0.9,
    reasonCodes: ['model'],
    ...over,
  });

  it.each<[string, string, unknown, Record<string, unknown>]>([
    ['model decision stands', '帮我写一段总结', decision({ mode: 'knowledge', requestType: 'knowledge_qa' }), { mode: 'knowledge', reasonCodes: ['model'] }],
    [
      'unknown capability rejected',
      '帮我写一段总结',
      decision({ mode: 'environment', requestedCapabilities: ['device.format'] }),
      {
        mode: 'general',
        confidence: 0.4,
        clarification: [workbenchRunZh.routeQuestions.unknownCapability],
        reasonCodes: ['model_unknown_capability_rejected'],
      },
    ],
    [
      'unknown capability rejected, asked back in the language of the question',
      'write me a summary',
      decision({ mode: 'environment', requestedCapabilities: ['device.format'] }),
      { mode: 'general', clarification: [workbenchRunEn.routeQuestions.unknownCapability] },
    ],
    [
      'environment without semantics rejected',
      '帮我写一段总结',
      decision({ mode: 'diagnosis' }),
      { mode: 'general', confidence: 0.8, reasonCodes: ['model_environment_rejected_without_semantics'] },
    ],
    ['failing model', '帮我写一段总结', new Error('status 500'), { mode: 'general', confidence: 0.65, reasonCodes: ['router_model_failed_safe_general'] }],
  ])('%s', async (_name, query, answer, expected) => {
    const double = gateway(answer);
    expect(await routeTurn({ query, context: {}, gateway: double })).toMatchObject(expected);
    expect(double.calls).toHaveLength(1);
    expect(JSON.stringify(double.calls[0])).toContain(`问题：${query}\\n已有实体：{}`);
  });

  it('is not asked when a rule decides', async () => {
    const double = gateway(decision({}));
    await routeTurn({ query: '10.2.3.4 不通', context: {}, gateway: double });
    expect(double.calls).toHaveLength(0);
  });
});

describe('entities and knowledge policy', () => {
  it('extracts distinct entities of each kind', () => {
    expect(
      extractEntities('10.0.0.1 and 10.0.0.1 via GigabitEthernet0/0/1, mac AA:BB:CC:DD:EE:FF vlan 100 VLAN100', { selectedDevice: { id: 'sw1' } }),
    ).toEqual({ ip: ['10.0.0.1'], mac: ['aa:bb:cc:dd:ee:ff'], interface: ['GigabitEthernet0/0/1'], vlan: ['100'], device: ['sw1'] });
    expect(extractEntities('hello')).toEqual({});
  });

  it("reads ports in the selected device's vendor's names", () => {
    const query = '1/1/1 and 1/1/c2/1 flap';
    expect(extractEntities(query, { selectedDevice: { id: 'pe1', vendor: 'Nokia' } }).interface).toEqual(['1/1/1', '1/1/c2/1']);
    expect(extractEntities(query, { selectedDevice: { id: 'sw1', vendor: '华为' } }).interface).toBeUndefined();
    // With none selected, the one device of the inventory the question names; two named leave the vendor unknown.
    const inventory = [
      { id: 'pe1', name: 'KLV-PE1', vendor: 'Nokia' },
      { id: 'sw1', name: 'KLV-SW1', vendor: '华为' },
    ];
    expect(extractEntities(`KLV-PE1 ${query}`, { availableDevices: inventory }).interface).toEqual(['1/1/1', '1/1/c2/1']);
    expect(extractEntities(`KLV-SW1 ${query}`, { availableDevices: inventory }).interface).toBeUndefined();
    expect(extractEntities(`KLV-PE1 and KLV-SW1 ${query}`, { availableDevices: inventory }).interface).toBeUndefined();
    expect(extractEntities('KLV-PE1 ports 1/1/10-1/1/12', { availableDevices: inventory }).interface).toEqual(['1/1/10', '1/1/11', '1/1/12']);
  });

  it.each([
    ['general', undefined, 'disabled'],
    ['knowledge', 'auto', 'knowledge_only'],
    ['diagnosis', undefined, 'reference_only'],
    ['general', 'knowledge_preferred', 'knowledge_preferred'],
  ] as const)('%s with thread policy %s', (mode, policy, expected) => {
    expect(resolveKnowledgePolicy({ mode }, policy)).toBe(expected);
  });
});

describe('a negation forbids only what it negates, and only as a word', () => {
  const zeroTool = 'explicit_zero_tool_directive';
  // [query, expected mode, forbidden targets, requested capabilities that must not be planned]
  it.each<[string, string, string[], string[]]>([
    // 别 inside 分别, 特别, 识别 and 区别 is no negation.
    ['分别查看 KLV-SW1 和 KLV-SW12 的接口状态', 'environment', [], []],
    ['特别查看一下 KLV-SW1 的接口状态', 'environment', [], []],
    ['识别查询失败的设备', 'environment', [], []],
    ['区别查看核心交换机和接入交换机的告警列表', 'environment', [], []],
    // What is negated is forbidden, the rest is routed as asked.
    ['不要查看日志，直接查询 KLV-SW1 的接口状态', 'environment', ['logs'], ['log.history.read']],
    ['不要查知识库，直接看 KLV-SW1 的设备清单', 'environment', ['knowledge'], []],
    ['不要查询当前环境，只解释 MPLS 是什么', 'general', ['environment'], []],
    ['你别查设备了，讲讲 STP', 'general', ['environment'], []],
    ['别查了，直接解释 OSPF 的选路', 'general', ['environment'], []],
    // The same in English.
    ['Check the interface status of KLV-SW1 and KLV-SW12 separately', 'environment', [], []],
    ["Don't look at the logs, just check the interface status of KLV-SW1", 'environment', ['logs'], ['log.history.read']],
    ["Don't search the knowledge base, just list the devices in my inventory", 'environment', ['knowledge'], []],
    ['Do not query the environment, just explain what MPLS is', 'general', ['environment'], []],
    ['Which devices are in my inventory?', 'environment', [], []],
    // A negation of one read or one device leaves the rest of the question.
    ['不要查看配置，只看 KLV-SW12 的接口状态', 'environment', [], ['asset.list']],
    ["Don't touch the config, just show the interface status of KLV-SW12", 'environment', [], ['asset.list']],
    ['不要查看 KLV-SW1，查看 KLV-SW12 的接口状态', 'environment', [], ['asset.list']],
    // Every way of forbidding the devices as a whole.
    ['禁止查询设备，解释一下 err-disabled 是什么', 'general', ['environment'], []],
    ['Never query the devices, explain what err-disabled means', 'general', ['environment'], []],
    ['Do NOT run any command on the switches; what is BPDU guard?', 'general', ['environment'], []],
    ["Don't connect to anything, just explain LACP", 'general', ['environment'], []],
    ['千万别动设备，说说 STP 的端口角色', 'general', ['environment'], []],
    ['不查设备，解释一下 VRRP', 'general', ['environment'], []],
    ['不许登录设备，解释一下 BGP', 'general', ['environment'], []],
    ['Please avoid querying any device and explain VRRP', 'general', ['environment'], []],
    ['stay off the switches and explain VXLAN', 'general', ['environment'], []],
    ['no commands on any device, just explain what STP is', 'general', ['environment'], []],
    ['No device access please — what is MSTP?', 'general', ['environment'], []],
    // 勿, 甭 and 无须 as words of their own; English with "bother", "want you to", and "-ing" after "not" or
    // "instead of"; "log into" is a way in, not the logs.
    ['勿登录设备，解释一下 LACP', 'general', ['environment'], []],
    ['勿动生产设备，解释一下 VRRP 的抢占', 'general', ['environment'], []],
    ['甭查设备，讲讲 BFD', 'general', ['environment'], []],
    ['无须查询设备，解释 ARP', 'general', ['environment'], []],
    ['Explain STP, not looking at any device', 'general', ['environment'], []],
    ["Don't bother checking the switches, what's LLDP?", 'general', ['environment'], []],
    ["I don't want you to touch any device, explain QinQ", 'general', ['environment'], []],
    ['instead of querying devices, explain what STP is', 'general', ['environment'], []],
    ['Explain ECMP — no need to log into anything', 'general', ['environment'], []],
    // Forbidding one device forbids that device, however it is worded.
    ['不许登录 KLV-SW12，解释一下 BGP', 'general', [], ['terminal.live.read']],
    ['Please avoid querying KLV-SW12 and explain VRRP', 'general', [], ['terminal.live.read']],
    ["don't read the logs of KLV-SW12, only its interface status", 'environment', ['logs'], ['log.history.read']],
    ['勿查日志，看看 KLV-SW12 的电源', 'environment', ['logs'], ['log.history.read']],
    ['show KLV-SW12 temperature, not the logs', 'environment', ['logs'], ['log.history.read']],
    ['rather than the logs, show the CPU of KLV-SW12', 'environment', ['logs'], ['log.history.read']],
    // Turned away from one device: the other is read, nothing else is forbidden.
    ['Show the interface status of KLV-SW12 instead of KLV-SW1', 'environment', [], []],
    ["Check KLV-SW12's interfaces but not KLV-SW1", 'environment', [], []],
    ['看 KLV-SW12 的接口状态，而不是 KLV-SW1', 'environment', [], []],
    ['不要读 KLV-SW1，读 KLV-SW12 的风扇', 'environment', [], []],
    ['Do not log into KLV-SW1, show the power of KLV-SW12', 'environment', [], []],
    ['不要看温度，看看 KLV-SW12 的风扇', 'environment', [], []],
    // Turned away from something that is no read: nothing is negated.
    ['帮我查 KLV-SW12 的接口，而不是解释概念', 'environment', [], []],
    ['Check KLV-SW12 interfaces, rather than explaining concepts', 'environment', [], []],
    ['show me the logs on KLV-SW12', 'environment', [], []],
    // Scope across commas, "but" and "但", with the object before the negation, or passed over.
    ['看看 KLV-SW12 的接口，但别查日志', 'environment', ['logs'], ['log.history.read']],
    ['日志不用看了，看看 KLV-SW12 的接口', 'environment', ['logs'], ['log.history.read']],
    ["Check KLV-SW12, but don't run anything on KLV-SW1", 'environment', [], []],
    ['KLV-SW1 就不用查了，看 KLV-SW12 的电源', 'environment', [], []],
    ['不要查看 10.0.0.1，看看 KLV-SW12 的风扇', 'environment', [], []],
    ["don't touch core.sw01.dc1, check the fans on KLV-SW12", 'environment', [], []],
    ['Skip KLV-SW1 and check the fans on KLV-SW12', 'environment', [], []],
    ['跳过 KLV-SW1，看看 KLV-SW12 的风扇', 'environment', [], []],
    ['Leave KLV-SW1 alone, show KLV-SW12 optics', 'environment', [], []],
    ['不要使用任何工具，BGP 是什么', 'general', ['environment'], []],
    // "All but one" leaves that one out and never forbids the rest.
    ['除了 KLV-SW1 以外都查一下接口状态', 'environment', [], ['terminal.live.read']],
    ['Check the interface status of every switch except KLV-SW1', 'environment', [], ['terminal.live.read']],
    ['看看所有交换机的接口状态，除了 KLV-SW1', 'environment', [], ['terminal.live.read']],
    ['除了 KLV-SW1，KLV-SW12 的风扇也看看', 'environment', [], []],
  ])('%s', async (query, mode, forbidden, notPlanned) => {
    const decided = await routeTurn({ query, context: {} });
    expect(decided.mode, query).toBe(mode);
    expect([...negatedTargets(query)].sort()).toEqual([...forbidden].sort());
    expect(decided.reasonCodes.includes(zeroTool)).toBe(forbidden.includes('environment'));
    for (const id of notPlanned) expect(decided.requestedCapabilities).not.toContain(id);
    // A negated knowledge base stays off for the run, whatever the thread's policy.
    expect(resolveKnowledgePolicy(decided, 'knowledge_preferred')).toBe(forbidden.includes('knowledge') ? 'disabled' : 'knowledge_preferred');
  });

  // A word after an excluded device leaves it excluded; only a counter it is the place of keeps it asked about.
  it.each<[string, boolean]>([
    ['show CPU of every switch except KLV-SW1 please', false],
    ['check the fans of all switches except KLV-SW1 for now', false],
    ['show interface errors of every switch except KLV-SW1 in site B', false],
    ['除了 KLV-SW1 这台以外都查一下 CPU', false],
    ['What errors other than CRC are on KLV-SW1?', true],
    ['except CRC errors on KLV-SW1, what is wrong?', true],
    ['除了 KLV-SW1 上的丢包以外还有什么问题', true],
  ])('after an exclusion, "%s" still asks about the device: %s', (query, kept) => {
    expect(/KLV-SW1(?!\d)/.test(affirmedText(query))).toBe(kept);
  });

  it('keeps the negated words out of what the paths match', () => {
    expect(affirmedText('不要查看 KLV-SW1，查看 KLV-SW12 的接口状态')).toBe('，查看 KLV-SW12 的接口状态');
    expect(affirmedText('不要查看日志，直接查询 KLV-SW1 的接口状态')).toBe('，直接查询 KLV-SW1 的接口状态');
    expect(affirmedText('分别查看 KLV-SW1 的接口状态')).toBe('分别查看 KLV-SW1 的接口状态');
    expect(affirmedText('除了 KLV-SW1 以外都查一下接口状态')).toBe('以外都查一下接口状态');
    expect(affirmedText('看看所有交换机的接口状态，除了 KLV-SW1 和 KLV-SW3')).toBe('看看所有交换机的接口状态');
    // "Besides KLV-SW1, KLV-SW12 too": the sentence goes on, so nothing is left out.
    expect(affirmedText('除了 KLV-SW1，KLV-SW12 的风扇也看看')).toBe('除了 KLV-SW1，KLV-SW12 的风扇也看看');
    expect(affirmedText('Check the interface status of every switch except KLV-SW1')).toBe('Check the interface status of every switch');
    expect(affirmedText('Show interface status of KLV-SW12 without touching KLV-SW1')).toBe('Show interface status of KLV-SW12');
    // Left out is what the exclusion names first: a device that only says where stays in.
    expect(affirmedText('What errors are there other than CRC on KLV-SW12?')).toContain('KLV-SW12');
    expect(affirmedText('除了 KLV-SW12 上的 CRC 以外还有什么问题')).toContain('KLV-SW12');
    expect(affirmedText('Check the fans on all switches except KLV-SW1 and KLV-SW3')).toBe('Check the fans on all switches');
    // A forbidden read of a device keeps the device; a forbidden device does not.
    expect(affirmedText('不要看 KLV-SW12 的日志，只看它的接口状态')).toBe('KLV-SW12 ，只看它的接口状态');
    expect(affirmedText('不要查看 KLV-SW1，查看 KLV-SW12 的接口状态')).not.toMatch(/KLV-SW1(?!\d)/);
    // A device turned away from is left out, however it is said.
    for (const query of [
      'Show the interface status of KLV-SW12 instead of KLV-SW1',
      "Check KLV-SW12's interfaces but not KLV-SW1",
      '看 KLV-SW12 的接口状态，而不是 KLV-SW1',
      'Check the fans on KLV-SW12 rather than KLV-SW1',
      'Show the fans of KLV-SW12 other than KLV-SW1',
      '不要读 KLV-SW1，读 KLV-SW12 的风扇',
      'Do not log into KLV-SW1, show the power of KLV-SW12',
      '看一下 KLV-SW12 的光模块，不看 KLV-SW1',
      "Check KLV-SW12, but don't run anything on KLV-SW1",
      'KLV-SW1 就不用查了，看 KLV-SW12 的电源',
      'Skip KLV-SW1 and check the fans on KLV-SW12',
      '跳过 KLV-SW1，看看 KLV-SW12 的风扇',
      'Leave KLV-SW1 alone, show KLV-SW12 optics',
      'Show the CPU of KLV-SW12 and KLV-SW13 but not KLV-SW1',
      'Do not query KLV-SW1 or KLV-SW3; check the PSUs on KLV-SW12',
    ])
      expect(affirmedText(query), query).toMatch(/^(?!.*KLV-SW1(?!\d)).*KLV-SW12/);
    // A dotted name or an address is one word: the negation reaches all of it, and nothing after the comma.
    expect(affirmedText("don't touch core.sw01.dc1, check the fans on KLV-SW12")).toBe(', check the fans on KLV-SW12');
    expect(affirmedText('不要查看 10.0.0.1，看看 KLV-SW12 的风扇')).toBe('，看看 KLV-SW12 的风扇');
  });
});

describe('a negation that describes the device, or turns away from a list, keeps the device', () => {
  const zeroTool = 'explicit_zero_tool_directive';
  // [query, capabilities the turn plans]: nothing is forbidden and the device stays in what the paths match.
  it.each<[string, string[]]>([
    // A bare "not" / "without" with "-ing", or "也不" / "并不" after the subject, describes the device.
    ['Why is KLV-SW12 not logging to the syslog server?', ['terminal.live.read']],
    ['Why is KLV-SW12 not running OSPF?', ['terminal.live.read']],
    ['Why is KLV-SW12 not reading the SFP?', ['terminal.live.read']],
    ['KLV-SW12 is not using the right NTP server, why?', []],
    ['Can KLV-SW12 run BGP without using a route reflector?', ['terminal.live.read']],
    ['KLV-SW12 的 ACL 也不执行，为什么', []],
    ['KLV-SW12 上 OSPF 为什么也不看 MTU', ['terminal.live.read']],
    ['KLV-SW12 的 NTP 并不使用这台服务器，为什么', ['asset.list']],
    // Turned away from the inventory or the map: the device is read live, the environment is not forbidden.
    ['Show KLV-SW12 interface status instead of the inventory', ['terminal.live.read']],
    ['查看 KLV-SW12 的实时接口状态，而不是设备清单', ['terminal.live.read']],
    ['Check KLV-SW12 ports directly instead of the network map', ['terminal.live.read']],
    ['Skip the inventory, show KLV-SW12 interfaces', ['terminal.live.read']],
    ['跳过设备清单，看看 KLV-SW12 的接口', ['terminal.live.read']],
    ['Show the fans of KLV-SW12 rather than the inventory', ['terminal.live.read']],
  ])('%s', async (query, planned) => {
    expect([...negatedTargets(query)]).toEqual([]);
    expect(affirmedText(query)).toContain('KLV-SW12');
    const decided = await routeTurn({ query, context: {} });
    expect(decided.reasonCodes).not.toContain(zeroTool);
    expect(decided.requestedCapabilities).toEqual(planned);
  });

  // An order of its own still reaches back to what its clause named first.
  it.each<[string, string[]]>([
    ['KLV-SW1 就不用查了，看 KLV-SW12 的电源', []],
    ['日志不用看了，看看 KLV-SW12 的接口', ['logs']],
    ['KLV-SW1 就别查了，看看 KLV-SW12 的风扇', []],
  ])('%s still negates what stands before the verb', (query, forbidden) => {
    expect([...negatedTargets(query)]).toEqual(forbidden);
    expect(affirmedText(query)).toMatch(/^(?!.*KLV-SW1(?!\d)).*KLV-SW12/);
  });
});

describe('the negation rules read a bounded reach around each negation', () => {
  it.each<[string, string, string[], string]>([
    // A pasted log of many lines, each with a negation-like phrase and a name.
    [
      'a pasted log',
      'show me why this fails on KLV-SW12:\n' +
        'Dec 18 01:02:03 KLV-SW12 %OSPF-5: neighbor 10.0.0.2 not running, without using hello; skip KLV-SW1 check\n'.repeat(2000),
      [],
      'KLV-SW12',
    ],
    ['an order repeated', '不要查看配置，'.repeat(20000) + '看看 KLV-SW12 的接口', [], 'KLV-SW12'],
  ])('%s of %#', (_name, query, forbidden, kept) => {
    expect(query.length).toBeGreaterThan(140000);
    expect([...negatedTargets(query)]).toEqual(forbidden);
    expect(affirmedText(query)).toContain(kept);
  });

  // The operator's order typed after a long paste, or before it: both read, whatever the paste's length.
  const log = 'Dec 18 01:02:03 KLV-SW12 %LINK-3-UPDOWN: Interface GE0/0/2, changed state to down\n'.repeat(2600);
  const config = Array.from(
    { length: 1500 },
    (_, i) => `interface GigabitEthernet1/0/${i}\n description to access ${i}\n switchport mode access\n!\nip route 10.${i % 250}.0.0 255.255.0.0 10.0.0.1\n`,
  ).join('');
  it.each<[string, string, string[], RegExp]>([
    [
      'an order after the paste forbids the devices',
      `What does this mean?\n${log}Do not query any device, just explain it`,
      ['environment'],
      /just explain it$/,
    ],
    ['an order after the paste forbids one device', `分析这段日志：\n${log}不要查看 KLV-SW1，看看 KLV-SW12 的接口`, [], /，看看 KLV-SW12 的接口$/],
    ['the logs forbidden after the paste', `${log}don't read the logs, only check KLV-SW12 interfaces`, ['logs'], /only check KLV-SW12 interfaces$/],
    ['an order before the paste', `不要查询设备，解释这段日志：\n${log}`, ['environment'], /^，解释这段日志/],
    // Typed in the middle, between two halves of the paste.
    ['an order in the middle forbids the devices', `Explain these:\n${log}Never query any device for this.\n${log}thanks`, ['environment'], /thanks$/],
    ['a Chinese order in the middle forbids the devices', `看下这些日志\n${log}千万别动设备\n${log}谢谢`, ['environment'], /谢谢$/],
    ['an order in the middle forbids one device', `分析：\n${log}不要查看 KLV-SW1，看看 KLV-SW12 的接口\n${log}好的`, [], /好的$/],
    ['the knowledge base forbidden in the middle', `Why?\n${log}don't search the knowledge base\n${log}ok`, ['knowledge'], /ok$/],
  ])('%s', (_name, query, forbidden, affirmed) => {
    expect(query.length).toBeGreaterThan(200000);
    expect([...negatedTargets(query)]).toEqual(forbidden);
    expect(affirmedText(query)).toMatch(affirmed);
    if (forbidden.length === 0) expect(affirmedText(query).slice(-40)).not.toMatch(/KLV-SW1(?!\d)/);
    // Each order is taken out of what the paths match, wherever it was typed.
    expect(affirmedText(query)).not.toMatch(/不要|千万别|\b(?:never|don't|do not)\b/i);
  });

  // A running configuration whose login banner, in its middle, says what no one may do: device text, no order; it
  // stays in what the paths match, and an order typed after it is still read.
  it.each<[string, string, string[], string]>([
    [
      'a Cisco banner in the middle',
      `${config}banner motd ^C\nDo not log in unless you are authorized.\nDo not access this device.\n^C\n${config}check KLV-SW12`,
      [],
      'Do not log in unless',
    ],
    [
      'a banner with its own delimiter',
      `${config}banner login #\nNever query this device without approval.\n#\n${config}check KLV-SW12`,
      [],
      'Never query this device',
    ],
    [
      'a Huawei header in the middle',
      `${config}header login information "\n警告：未经授权，禁止登录本设备\n不要查看本设备\n"\n${config}看看 KLV-SW12`,
      [],
      '禁止登录本设备',
    ],
    ['a configuration statement between separators', `${config}!\nDon't read the logs\n!\n${config}check KLV-SW12`, [], "Don't read the logs"],
    [
      'an order typed after a banner is read',
      `${config}banner motd ^CDo not log in.^C\nDo not query any device, just explain it\n${config}ok`,
      ['environment'],
      'Do not log in.',
    ],
  ])('%s', (_name, query, forbidden, kept) => {
    expect(query.length).toBeGreaterThan(200000);
    expect([...negatedTargets(query)]).toEqual(forbidden);
    expect(affirmedText(query)).toContain(kept);
  });

  // A banner in a short paste, read whole, is no order either; an order after it is.
  it.each<[string, string[]]>([
    ['hostname KLV-SW12\n!\nbanner motd ^C\nDo not access this device.\n^C\n!\ninterface Gi1/0/1\n shutdown\n!\nwhy is KLV-SW12 Gi1/0/1 down?', []],
    ['header login information "\n警告：未经授权，禁止登录本设备\n不要查看本设备\n"\n看看 KLV-SW12 的接口', []],
    ['banner login #Do not access this device.#\nDo not query any device, just explain it', ['environment']],
  ])('%s', (query, forbidden) => {
    expect([...negatedTargets(query)]).toEqual(forbidden);
  });

  // Every character any pattern reads (each exec from where it starts), over pastes of a growing length: the pasted
  // lines hold negation-like words, the typed lines between them orders; the work grows with the length, not its square.
  it.each([
    [
      'log lines',
      (i: number) => `Dec 18 01:02:${String(i % 60).padStart(2, '0')} KLV-SW12 %OSPF-5-ADJ: not running, without using hello; skip KLV-SW1 check\n`,
    ],
    ['output lines', () => '  GE0/0/2 current state : DOWN, do not use, skip KLV-SW1\n'],
    ['typed lines', (i: number) => (i % 50 === 0 ? '不要查看 KLV-SW1，看看 KLV-SW12\n' : `interface GE0/0/${i % 48} went down at step ${i}\n`)],
  ])('reads a paste of %s in work that grows with its length, not its square', (_name, line) => {
    const work = (lines: number) => {
      const query = `why?\n${Array.from({ length: lines }, (_, i) => line(i)).join('')}不要查看 KLV-SW1，看看 KLV-SW12`;
      let read = 0;
      const original = RegExp.prototype.exec;
      RegExp.prototype.exec = function (this: RegExp, text: string) {
        read += text.length - (this.global || this.sticky ? this.lastIndex : 0);
        return original.call(this, text);
      };
      try {
        affirmedText(query);
        negatedTargets(query);
      } finally {
        RegExp.prototype.exec = original;
      }
      return { read, length: query.length };
    };
    const small = work(4000);
    const large = work(40000);
    expect(large.read / large.length).toBeLessThanOrEqual((small.read / small.length) * 1.5);
  });

  it('reaches back no further than a clause can be', () => {
    const filler = ' x'.repeat(150);
    // Within reach the verb that ends the clause negates the device before it; far beyond, it names nothing and
    // so forbids the environment.
    expect(affirmedText(`KLV-SW1 ${' x'.repeat(20)} 就不用查了，看 KLV-SW12 的电源`)).not.toMatch(/KLV-SW1(?!\d)/);
    expect(negatedTargets(`KLV-SW1${filler} 就不用查了`)).toEqual(new Set(['environment']));
  });
});

describe('a question about a named device reads that device', () => {
  it.each([
    '查看 KLV-SW12 的接口状态',
    '分别查看 KLV-SW1 和 KLV-SW12 的接口状态',
    'Show the interface status of GE0/0/2 on KLV-SW12',
    'Show the CPU usage of KLV-SW12',
    'check KLV-SW12 interface status',
    '帮我 check 一下 KLV-SW12 的 interface status',
    'KLV-SW12 内存使用率高不高',
    '10.1.1.1 的 OSPF 邻居状态',
    '不要查看配置，只看 KLV-SW12 的接口状态',
    "Don't touch the config, just show the interface status of KLV-SW12",
    // The port named by its name, spaced or not, in either language.
    'KLV-SW12 上 GE0/0/2 的状态怎么样',
    'KLV-SW12上GE0/0/2的状态怎么样',
    'Is GE0/0/2 on KLV-SW12 up?',
    'Show interface status of KLV-SW12 without touching KLV-SW1',
    // One read of the device forbidden, another asked for by "它" / "its".
    '不要看 KLV-SW12 的日志，只看它的接口状态',
    "don't read the logs of KLV-SW12, only its interface status",
    '不要查看 KLV-SW12 的配置，只看它的 CPU',
    // How it runs: uptime, temperature, its ports, how it does as a whole.
    "What's the uptime of KLV-SW12?",
    '查下KLV-SW12运行多久了',
    'KLV-SW12 的温度多少',
    'Is KLV-SW12 running hot?',
    '看一下 KLV-SW12 的接口',
    'Show me the interfaces on KLV-SW12',
    'How is KLV-SW12 doing?',
    'Is KLV-SW12 healthy?',
    'KLV-SW12状态怎么样',
    '帮我 check 一下 KLV-SW12 的状态',
    'KLV-SW12 CPU 高吗',
    '不要查看 KLV-SW1，看看 KLV-SW12 的温度',
    "Don't check KLV-SW1; how is KLV-SW12 doing?",
    // Its hardware, tables and peers, however the question is put.
    'KLV-SW12 的光模块怎么样',
    '看看 KLV-SW12 的电源',
    'Are the fans OK on KLV-SW12?',
    'Show me PSU status for KLV-SW12',
    'Check optics on KLV-SW12',
    'Show the ARP table of KLV-SW12',
    'KLV-SW12 上的 MAC 表',
    'What routes does KLV-SW12 have?',
    'KLV-SW12 上有哪些 VLAN',
    'How are the BGP peers on KLV-SW12?',
    '看看 KLV-SW12 的 OSPF 邻居怎么样',
    'show me the logs on KLV-SW12',
    // Named with dots, underscores or by its address, and a name that ends the sentence.
    'core.sw01.dc1 的 CPU 使用率',
    'dist-sw-03.lab 的电源状态',
    "How's core-sw.dc1 doing?",
    'Check the routes on sw-core.dc1.example.net',
    'What is the state of the fans on edge_rt_7?',
    'What is the uptime of 10.0.0.5?',
    '看看 10.1.1.1',
    'check on core.sw01.dc1',
    'Show the CPU of KLV-SW12.',
    'Show the interface status of KLV-SW12 instead of KLV-SW1',
    // How it is doing, put loosely.
    "What's up with KLV-SW12?",
    'KLV-SW12 咋样了',
    'how is KLV-SW12',
    'Give me the health of KLV-SW12',
    'Show the MAC table on KLV-SW12',
    "Check KLV-SW12, but don't run anything on KLV-SW1",
    'KLV-SW1 就不用查了，看 KLV-SW12 的电源',
    'Skip KLV-SW1 and check the fans on KLV-SW12',
  ])('%s', async (query) => {
    const decided = await routeTurn({ query, context: {} });
    expect(decided.requestedCapabilities).toEqual(['terminal.live.read']);
  });

  it.each([
    '解释一下 uptime 是什么',
    'What is a temperature sensor?',
    'KLV-SW12 的配置怎么样',
    '禁止查询设备，KLV-SW12 的温度多少',
    // A version number or a file is no device.
    'What changed in V5.170?',
    '解释一下 kalv.txt 这个文件',
  ])('no read of a device for %s', async (query) => {
    expect((await routeTurn({ query, context: {} })).requestedCapabilities).not.toContain('terminal.live.read');
  });

  it.each([
    'Port GE0/0/2 on KLV-SW12 is down, please troubleshoot',
    'KLV-SW12 的 GE0/0/2 接口不通，帮我排查一下',
    // Whether anything is wrong with it.
    "What's wrong with KLV-SW12?",
    'what is wrong with 10.0.0.5',
    'Any problems with KLV-SW12?',
    'KLV-SW12 有没有问题',
    'KLV-SW12 风扇有没有问题',
    'KLV-SW12 的错包情况',
    'KLV-SW12 有哪些接口 down 了',
    // Its errors and counters, asked for in any words: read live as a fault would be.
    'What errors does KLV-SW12 show?',
    'Which errors are on KLV-SW12?',
    'show me the errors on KLV-SW12',
    'Any errors on KLV-SW12?',
    'what counters on KLV-SW12 are increasing',
    'Are there input drops on core.sw01.dc1?',
    'KLV-SW12 有什么错误',
    'KLV-SW12 报了什么错',
    'KLV-SW12 有报错吗',
    'KLV-SW12 上有哪些错误计数',
    // Something left out of the question is not the device it is about.
    'What errors other than CRC are on KLV-SW12?',
    'What errors are there other than CRC on KLV-SW12?',
    'besides CRC errors, what is wrong on KLV-SW12',
    'except CRC errors on KLV-SW12, what is wrong?',
    '除了 CRC 以外 KLV-SW12 还有什么问题',
    '除了CRC，KLV-SW12还有什么错误',
    '除了 KLV-SW12 上的 CRC 以外还有什么问题',
  ])('a fault on a named device stays a diagnosis: %s', async (query) => {
    expect((await routeTurn({ query, context: {} })).mode).toBe('diagnosis');
  });

  it.each<[string, string]>([
    // Stored records when the words ask for them; the inventory when no device is named.
    ['查看 KLV-SW12 的配置历史', 'config.history.list'],
    ['KLV-SW12 最近一次采集结果', 'collection.latest.read'],
    ['列出当前所有设备', 'asset.list'],
    ['Eth-Trunk1 的状态', 'asset.list'],
  ])('%s reads %s', async (query, capability) => {
    const decided = await routeTurn({ query, context: {} });
    expect(decided.requestedCapabilities).toEqual([capability]);
  });
});

describe('a model number is a product asked about, not a device', () => {
  const inventory: RoutingContext = {
    availableDevices: [
      { name: 'KLV-SW12', ip: '10.0.0.12' },
      { name: 'C9300-LAB1', ip: '10.0.0.30' },
    ],
  };
  // [query, context, whether a device is read]
  it.each<[string, RoutingContext, boolean]>([
    ['What is the max PoE budget of a C9300-48P?', inventory, false],
    ['What is the max PoE budget of a C9300-48P?', {}, false],
    ['C9300-48P 支持多少个 VLAN', inventory, false],
    ['How many VLANs does an S5735-L48T4X support?', inventory, false],
    ['WS-C3850-48P 的功耗是多少', inventory, false],
    ['S5735-L48T4X 最多支持多少条 ARP 表项', inventory, false],
    ['Show me the datasheet specs of an EX4300-48T', inventory, false],
    // A name the inventory holds, or an address, is the device even asked as a product.
    ['KLV-SW12 支持多少个 VLAN', inventory, true],
    ['C9300-LAB1 的 VLAN 有哪些', inventory, true],
    ['How many VLANs does 10.0.0.12 support?', inventory, true],
    // A name asked about as a device's state stays a device, known or not.
    ['Show the CPU usage of KLV-SW99', inventory, true],
    ['KLV-SW12 上有哪些 VLAN', {}, true],
    // Only a loaded inventory can say a name is none of its devices: empty or not loaded yet, a name is a device
    // unless an article makes it a product.
    ['C9300-48P 支持多少个 VLAN', {}, true],
    ['KLV-SW12 最大 CPU', {}, true],
    ['KLV-SW12 最大 CPU', { availableDevices: [] }, true],
    // A name the inventory knows as a device's tag or role.
    ['KLV-SW12 最大 CPU', { availableDevices: [{ name: 'sw-12.dc1', ip: '10.0.0.12', tags: ['KLV-SW12'] }] }, true],
    ['CORE-SW1 最大 CPU', { availableDevices: [{ name: 'sw-1.dc1', ip: '10.0.0.1', metadata: { netboxRole: 'CORE-SW1' } }] }, true],
  ])('%s', async (query, context, reads) => {
    const decided = await routeTurn({ query, context });
    expect(decided.requestedCapabilities.includes('terminal.live.read'), query).toBe(reads);
    if (!reads) expect(decided).toMatchObject({ mode: 'general', reasonCodes: ['model_number_knowledge'] });
  });

  it.each<[string, RoutingContext]>([
    ['What model is KLV-SW12?', {}],
    ['What model is KLV-SW12?', { availableDevices: [] }],
    ['What model is CORE-SW1?', { availableDevices: [{ name: 'sw-1.dc1', ip: '10.0.0.1', metadata: { netboxRole: 'CORE-SW1' } }] }],
  ])('"%s" asks about a device, not a product (%j)', async (query, context) => {
    expect((await routeTurn({ query, context })).reasonCodes).not.toContain('model_number_knowledge');
  });
});

describe('what a named device is: its stored record, and the live read offered', () => {
  const inventory: RoutingContext = { availableDevices: [{ name: 'KLV-SW12', ip: '10.0.0.12' }] };
  it.each([
    'What model is KLV-SW12?',
    'Which model is KLV-SW12',
    'KLV-SW12 是什么型号',
    'KLV-SW12 的型号',
    'which software version runs on KLV-SW12',
    'What version is KLV-SW12 running?',
    'What OS version is on 10.0.0.12?',
    'KLV-SW12 的软件版本是多少',
    'KLV-SW12 跑的什么版本',
    'KLV-SW12 的序列号',
    'What is the serial number of KLV-SW12?',
    'serial of core.sw01.dc1',
    'KLV-SW12 serial no.',
    'What is the serial # of KLV-SW12',
    'KLV-SW12 serial?',
  ])('%s', async (query) => {
    for (const context of [{}, inventory]) {
      const decided = await routeTurn({ query, context });
      expect(decided, JSON.stringify(context)).toMatchObject({
        mode: 'environment',
        requestedCapabilities: ['terminal.live.read'],
        reasonCodes: ['named_device_identity', 'terminal.live.read'],
      });
    }
  });

  it.each<[string, RoutingContext, Record<string, unknown>]>([
    // No device named, a configuration's version, a product asked about, a negated device.
    ['What model is best for a campus core?', {}, { mode: 'general' }],
    ['查看 KLV-SW12 的配置版本 v7', {}, { requestedCapabilities: ['config.version.read'] }],
    ['Show config version v7 of KLV-SW12', {}, { requestedCapabilities: ['config.version.read'] }],
    ['What software version does a C9300-48P support?', inventory, { mode: 'general', reasonCodes: ['model_number_knowledge'] }],
    ['不要查询设备，KLV-SW12 是什么型号', {}, { mode: 'general', reasonCodes: ['explicit_zero_tool_directive'] }],
    // A fault told with it is a diagnosis; a serial interface is no serial number.
    ['KLV-SW12 升级软件版本后 OSPF 邻居一直 down，排查一下', {}, { mode: 'diagnosis' }],
    ["KLV-RTR1's serial interface keeps flapping", {}, { mode: 'diagnosis' }],
    ['After the software version upgrade KLV-SW12 keeps dropping packets', {}, { mode: 'diagnosis' }],
    // A part's model is its own part's read (which one: the catalogue's rows).
    ['KLV-SW12 的光模块型号', {}, { reasonCodes: ['named_device_state', 'terminal.live.read'] }],
    ['what model of SFP is in Gi1/0/1 on KLV-SW12', inventory, { reasonCodes: ['named_device_state', 'terminal.live.read'] }],
    ['KLV-SW12 的电源型号', {}, { reasonCodes: ['named_device_state', 'terminal.live.read'] }],
    ['What model is the power supply in KLV-SW12?', inventory, { reasonCodes: ['named_device_state', 'terminal.live.read'] }],
    ['KLV-SW12 风扇的序列号', {}, {}],
  ])('%s is no such question', async (query, context, expected) => {
    const decided = await routeTurn({ query, context });
    expect(decided).toMatchObject(expected);
    expect(decided.reasonCodes).not.toContain('named_device_identity');
  });
});

describe('the language of the question', () => {
  it.each([
    ['Which devices are in my inventory?', 'en'],
    ['Why is GE0/0/2 on KLV-SW12 down?', 'en'],
    ['KLV-SW12 的 GE0/0/2 接口不通', 'zh'],
    ['查看 OSPF', 'zh'],
    ['10.0.0.1', 'zh'],
  ] as const)('%s is %s', (query, language) => {
    expect(questionLanguage(query)).toBe(language);
    expect(answerLanguageLine(query) !== '').toBe(language === 'en');
  });
});

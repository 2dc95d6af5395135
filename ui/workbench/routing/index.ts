// Routes one workbench turn to a path: deterministic rules first, the router model only for what they leave.
import { findInterfaceNames } from '../../shell/interfaceNames';
import type { ModelGateway } from '../models/gateway';
import { DEVICE_NAME_OR_ADDRESS, findCapability, namesDevice, pickCapability, SAFE_ENVIRONMENT_CAPABILITY } from '../capabilities';
import { matchLiveRead } from '../liveRead/catalogue';
import { type KnowledgePolicy, type RouteDecision, RouteDecisionSchema, type WorkbenchMode } from '../schemas';
import { runWords } from '../analyzers/wording';
import { deviceCandidate, questionVendor } from '../paths/deviceResolution';

const DEVICE_NAME = DEVICE_NAME_OR_ADDRESS;
// The logs, as a thing to read: "log in", "log into" and "log on to" are a way of reaching the device.
const LOGS = /日志|\blogs\b|\blog\b(?!\s*(?:in|into|onto|on\s+to)\b)/i;
// What a negated phrase may name besides a device: a read of it.
const READ_WORDS_ZH = /接口|端口|配置|状态|知识库|资料|文档|温度|风扇|电源|光模块|路由/;
const NEGATED_READ = new RegExp(
  `${READ_WORDS_ZH.source}|\\b(?:interfaces?|ports?|config(?:uration)?|status|state|knowledge|docs?|temperature|fans?|power|optics|routes?)\\b|${LOGS.source}`,
  'i',
);
const ALL_OR_OTHERS = /所有|全部|其他|其它|别的|\b(?:all|every|other|any\s+other)\b/i;
/** The devices as a whole, as a negated phrase names them. */
const WHOLE_ENVIRONMENT =
  /环境|现场|设备|交换机|路由器|防火墙|网络|任何|\b(?:environment|devices?|switch(?:es)?|routers?|firewalls?|inventory|network|anything|any\s+(?:command|device)s?)\b/i;
// English ways of reaching a device, in their plain and their "-ing" forms.
const ENGLISH_READ_VERBS =
  'query|check|look\\s*(?:up|at)|touch|read|log\\s*(?:in(?:to)?|on(?:to)?)|collect|search|use|run|execute|connect(?:\\s+to)?|ssh(?:\\s+into)?|poll';
const ENGLISH_READ_GERUNDS =
  'querying|checking|looking\\s*(?:up|at)|touching|reading|searching|logging(?:\\s*(?:in(?:to)?|on(?:to)?))?|running|connecting(?:\\s+to)?|accessing|collecting|using|polling|ssh(?:ing)?(?:\\s+into)?';
// "别", "不", "勿" and "甭" each as a word of its own (see the negation below); the longer forms anywhere. "也不"
// and "并不" after a subject describe the device ("KLV-SW12 的 ACL 也不执行"), they forbid nothing.
const CHINESE_NEGATION =
  /(?:不要|不用|不必|不需要|无需|无须|毋须|毋需|不须|请勿|切勿|禁止|严禁|不许|不准|不得|(?:^|[\s，,。.;；:：!！?？、（(你您就也都先可请千万但且并])(?:别|勿|甭)|(?:^|[\s，,。.;；:：!！?？、（(你您就都先可请千万但且])不)(?:再|去)?(?:查询|查看|查|读取|读|登录|采集|调用|使用|碰|看|动|连接|连|执行)/;
const INSTEAD_OF_ZH = /而不是|而非/;
const PASSED_OVER_ZH = /跳过|略过/;
const EXCEPT_ZH = /除了?/;
const EXCEPT_UNTIL_ZH = /除了?(?=[^，,。.;；!！?？\n]{0,40}?(?:以外|之外))/;
const JOINED_ZH = /和|、|及|,|，/;
const SENTENCE_END = /[。.!！]/;
/** What follows "instead of", "rather than" or "而不是" when it turns the operator away from a read. */
const TURNED_AWAY_FROM = `(?:the\\s+|its\\s+|any\\s+|my\\s+|all\\s+)?(?:${NEGATED_READ.source}|${DEVICE_NAME.source}|${WHOLE_ENVIRONMENT.source})`;

export const patterns = {
  zeroTool:
    /(?:不(?:要)?|无需|请勿|禁止).{0,4}(?:查询|读取|访问|连接|调用|使用).{0,20}(?:当前环境|本环境|环境|现场|设备能力|设备模块|应用模块|外部工具|任何(?:设备)?能力|任何工具)|(?:只|仅).{0,8}(?:做)?(?:普通问答|解释|说明|回答).{0,12}(?:概念|原理|知识)?/i,
  knowledgeSource:
    /知识库|Obsidian|本地资料|内部资料|内部文档|内部手册|运维手册|案例库|内部标准|选中.*(?:知识|文档)|(?:检索|查(?:找|阅)?|引用|只按|只根据|根据|从).{0,16}(?:资料|文档|手册|案例|章节|规范|标准|清单)|(?:资料|文档|手册).{0,16}(?:不足|是否|有没有|提到)/i,
  /** Names a knowledge source outright; the looser verb-and-noun part of `knowledgeSource` yields to the environment. */
  knowledgeSourceNamed: /知识库|Obsidian|本地资料|内部资料|内部文档|内部手册|运维手册|案例库|内部标准|选中.*(?:知识|文档)/i,
  /**
   * A negated reading verb ("不要查询", "别查", "do not query", "without touching"): the start of what the operator
   * forbids. "别" counts only as a word of its own: at a clause's start or after a subject or adverb, never
   * inside 分别, 特别, 识别 or 区别. Verbs of reading only: "禁止访问" or "do not access" describe a symptom, not an
   * order to the workbench.
   */
  operatorNegation: new RegExp(
    [
      CHINESE_NEGATION.source,
      // "don't", "never", "no need to", also with "bother", "want you to", "need to" between.
      `\\b(?:do\\s+not|don'?t|never|no\\s+need\\s+to)\\s+(?:bother\\s+(?:to\\s+|with\\s+)?|want\\s+(?:you\\s+)?to\\s+|need\\s+to\\s+|have\\s+to\\s+|even\\s+)?(?:${ENGLISH_READ_VERBS}|${ENGLISH_READ_GERUNDS})\\b`,
      // A bare "not" or "without" before an "-ing" may describe the device ("Why is KLV-SW12 not running OSPF?"): it
      // counts only when its phrase names what is forbidden (see `negatedPhrases`).
      `\\b(?<described>not|without)\\s+(?:${ENGLISH_READ_GERUNDS})\\b`,
      `\\b(?:avoid(?:ing)?|instead\\s+of|rather\\s+than)\\s+(?:${ENGLISH_READ_GERUNDS})\\b`,
      // Turned away from one thing: "instead of KLV-SW1", "rather than the logs", "而不是 KLV-SW1", "but not its
      // logs"; a plain "not" only before a device or a read ("the port is not up" negates nothing).
      // Passed over: "skip KLV-SW1", "跳过 KLV-SW1", "leave KLV-SW1 alone". Turned away from or passed over, only
      // what is named is off: "instead of the inventory" leaves the devices themselves to read.
      `(?<turnedAway>(?:\\b(?:instead\\s+of|rather\\s+than|skip(?:ping)?)\\s+|${INSTEAD_OF_ZH.source}|${PASSED_OVER_ZH.source})(?=\\s*${TURNED_AWAY_FROM}))`,
      `\\bnot\\s+(?=(?:the\\s+|its\\s+|any\\s+|my\\s+)?(?:${NEGATED_READ.source}|${DEVICE_NAME.source}))`,
      `\\bleave\\s+(?=(?:${DEVICE_NAME.source})\\s+alone\\b)`,
      '\\b(?:stay|keep)\\s+(?:off|away\\s+from)\\b|\\bno\\s+(?:commands?|queries|device\\s+access|logins?)\\b',
    ].join('|'),
    'gi',
  ),
  /**
   * "All but this one" ("除了 KLV-SW1 以外都查", "every switch except KLV-SW1"): what it names is left out, and
   * nothing else; it never forbids the environment as a whole.
   */
  exclusion: new RegExp(
    [
      EXCEPT_UNTIL_ZH.source,
      // "除了" with its devices ending the question ("…的接口状态，除了 KLV-SW1"); before more words it may mean "besides".
      `${EXCEPT_ZH.source}(?=\\s*(?:${DEVICE_NAME.source})(?:\\s*(?:${JOINED_ZH.source})\\s*(?:${DEVICE_NAME.source}))*\\s*${SENTENCE_END.source}?\\s*$)`,
      '\\b(?:except(?:\\s+for)?|excluding|other\\s+than)\\b',
    ].join('|'),
    'gi',
  ),
  /** What a negated phrase names: the knowledge base, the logs; anything else (or nothing) is the environment. */
  negatedKnowledge: /知识库|资料|文档|手册|案例库|Obsidian|\bknowledge(?:\s*base)?\b|\bdocs?\b|\bdocuments?\b|\bmanuals?\b/i,
  negatedLogs: LOGS,
  /** A negated phrase that names the environment as a whole: every device and every read is off. */
  negatedEnvironment: WHOLE_ENVIRONMENT,
  /** A negated phrase that names one read or one device: only that is off ("不要查看配置", "don't touch KLV-SW1"). */
  negatedOneThing: new RegExp(`${NEGATED_READ.source}|${DEVICE_NAME.source}`, 'i'),
  /** Asks the workbench to change a device: configuration commands or an order to switch, delete or restart. */
  changeRequest:
    /(?:把|将).{0,30}(?:打开|开启|启用|关闭|关掉|禁用|shutdown|改成|改为|修改|删除|删掉|重启|配置成|配置为|加入|移出|划入)|(?:帮我|请|给我|直接|立即|马上)(?:去)?(?:修改|更改|配置|删除|关闭|关掉|开启|打开|启用|禁用|重启|下发)|下发(?:配置|命令)|(?:^|\s)(?:system-view|configure\s+terminal|conf\s+t)(?:\s|$)|\b(?:undo|no)\s+(?:shutdown|vlan|ip|port|interface|stp)\b|\b(?:please\s+)?(?:shut\s*down|bring\s+up|enable|disable|reconfigure|delete|reboot|reload)\s+(?:the\s+|this\s+|that\s+)?(?:interface|port|vlan|device|switch|router)\b/i,
  /** A question about a change, or a script to hand on: not an order to change anything here. */
  changeQuestion: /脚本|script|生成|写一段|怎么|如何|怎样|是什么|什么是|为什么|解释|区别|\b(?:what|how|why|explain|which|difference)\b/i,
  /** The current environment named as the thing to read: not a document. */
  currentEnvironment: /当前环境|本环境|我的环境|现场|当前(?:的)?(?:设备|网络)/i,
  // Each of these has its English words after the Chinese ones: an English question is routed as the Chinese one.
  incident:
    /无法|不通|故障|异常|问题|根因|排查|诊断|调查|定位|取证|丢包|错包|错误|报错|报.{0,3}错|抖动|flap|中断|不可达|访问失败|访问.*变慢|持续.*(?:过高|升高)|离线|阻断|漂移|消失|不一致|没有收到|(?:没有|未)放行|只有.*转发|up\s*down|协议\s*down|(?:一直|总是|老是|经常|频繁|反复|突然|又|还是|仍然|依然)\s*(?:是\s*)?down\b|(?:端口|接口|口|链路)\s*(?:状态\s*)?(?:是\s*)?down\b|停在\s*exstart|\b(?:is|are|went|goes|keeps\s+going)\s+down\b|\b(?:errors?|counters?|discards?|drops?)\b|\b(?:unreachable|outage|troubleshoot(?:ing)?|diagnos[ei]s?|diagnose|root\s+cause|packet\s+loss|dropping|flapping|broken|fault|failing|failed|offline)\b|\b(?:can(?:no|')?t|unable\s+to)\s+(?:reach|ping|connect|access)\b|\bnot\s+(?:working|reachable|responding)\b|\b(?:what'?s|what\s+is|anything|something)\s+wrong\b|\bwrong\s+with\b|\b(?:any|an?)\s+(?:issues?|problems?)\b|\b(?:issues?|problems?)\s+(?:with|on)\b/i,
  environmentIntent:
    /当前|现场|我的环境|本环境|这台|该设备|查看|查询|列出|显示|配置管理|拓扑管理|设备管理|IPAM|状态|最新|历史|对应|属于|分配给|是否存在|是否连接|\b(?:current(?:ly)?|my\s+(?:environment|network|inventory|devices?|switch(?:es)?)|this\s+(?:device|switch|router)|show|list|display|check|look\s+up|status|latest|history|inventory|which\s+devices?|belongs?\s+to|assigned\s+to)\b/i,
  environmentObject:
    /设备|交换机|防火墙|终端|网关|接口|链路|聚合口|成员口|站点|\bAP\b|目标网段|回程路径|MAC\s*表|业务系统|主备链路|核心到接入|两台设备|协议邻居|路由|VLAN|配置变更|告警|OSPF|BGP|\b(?:devices?|switch(?:es)?|firewalls?|routers?|gateways?|interfaces?|ports?|links?|sites?|alerts?|alarms?|neighbou?rs?)\b/i,
  networkTerm:
    /BGP|OSPF|VLAN|VXLAN|STP|ACL|路由|交换机|防火墙|网络|设备|\bAP\b|接口|协议|配置|\b(?:network(?:ing)?|devices?|switch(?:es|ing)?|routers?|routing|firewalls?|interfaces?|protocols?|config(?:uration)?|lacp|mpls|qos)\b/i,
  explanation:
    /是什么|什么是|解释|说明|如何|怎么|怎样|原理|机制|规则|区别|作用|用途|概念|最佳实践|常见原因|有哪些|\b(?:what\s+(?:is|are|does)|explain|how\s+(?:to|do|does|is|are)|why|difference|principles?|mechanism|concepts?|best\s+practices?|common\s+causes)\b/i,
  configFollowUp:
    /^(?:(?:继续|再)?(?:检查|分析|查看|看看|关注|解释)\s*)?(?:(?:这个|该|上述|刚才的?)?配置(?:中|里|的)?\s*)?(?:OSPF|BGP|STP|ACL|VLAN|路由|接口|AAA|SNMP|NTP)(?:\s*(?:配置|部分|相关内容|是否异常|有没有问题))?[。！!？?]?$/i,
};

interface DeviceLike {
  id?: unknown;
  vendor?: unknown;
}

export interface RoutingContext {
  selectedDevice?: DeviceLike | null;
  /** The inventory's devices (their `name` and `ip`): a name the question uses that none has may be a model number. */
  availableDevices?: Array<Record<string, unknown>>;
  workbenchContextRefs?: Array<{ kind?: string; deviceId?: string; versionId?: string }>;
  /** The devices the conversation is about so far. */
  activeContext?: { activeDeviceIds?: string[] } | null;
}

const distinct = (values: string[]) => [...new Set(values)];

const questionVendorOf = (query: string, context: RoutingContext) =>
  questionVendor(query, context.availableDevices ?? [], {
    selectedDevice: context.selectedDevice,
    conversationDeviceIds: context.activeContext?.activeDeviceIds,
  });

/** The IP and MAC addresses, interfaces, VLANs and the selected device a query names. */
export function extractEntities(query: string, context: RoutingContext = {}): Record<string, string[]> {
  const entities: Record<string, string[]> = {};
  const put = (kind: string, values: string[]) => {
    if (values.length) entities[kind] = distinct(values);
  };
  put('ip', query.match(/\b(?:\d{1,3}\.){3}\d{1,3}\b/g) ?? []);
  put(
    'mac',
    (query.match(/\b(?:[0-9a-f]{2}[:-]){5}[0-9a-f]{2}\b/gi) ?? []).map((mac) => mac.toLowerCase()),
  );
  // Ports in the vendor's names of the device the question is about ("1/1/1" on SR OS).
  put('interface', findInterfaceNames(query, questionVendorOf(query, context)));
  put(
    'vlan',
    [...query.matchAll(/\bVLAN\s*([0-9]{1,4})\b/gi)].map((match) => match[1]),
  );
  const device = context.selectedDevice?.id;
  if (device !== undefined && device !== null && String(device)) put('device', [String(device)]);
  return entities;
}

export const REQUEST_TYPES = {
  general: 'general_chat',
  knowledge: 'knowledge_qa',
  environment: 'environment_query',
  diagnosis: 'investigation',
} as const;

type Mode = RouteDecision['mode'];

function decision(
  mode: Mode,
  confidence: number,
  reasonCodes: string[],
  entities: Record<string, string[]>,
  extra: Partial<RouteDecision> = {},
): RouteDecision {
  return RouteDecisionSchema.parse({ mode, requestType: REQUEST_TYPES[mode], entities, requestedCapabilities: [], confidence, reasonCodes, ...extra });
}

const ROUTER_SYSTEM =
  '环境或诊断必须有明确现场对象、当前环境意图或故障症状。网络协议知识默认 general。requestedCapabilities 只能填写已知业务能力 ID，不确定时留空。';

export interface RouteInput {
  query: string;
  context: RoutingContext;
  selectedMode?: WorkbenchMode;
  gateway?: Pick<ModelGateway, 'completeStructured'>;
}

/** The path of one turn, with its entities, requested capabilities and reasons. */
export async function routeTurn(input: RouteInput): Promise<RouteDecision> {
  const decided = await routeAffirmed(input);
  // A negated knowledge base stays off for the run whatever path it takes.
  if (!negatedTargets(input.query).has('knowledge') || decided.reasonCodes.includes(KNOWLEDGE_FORBIDDEN)) return decided;
  return RouteDecisionSchema.parse({ ...decided, reasonCodes: [...decided.reasonCodes, KNOWLEDGE_FORBIDDEN] });
}

/** The reason code of a turn whose operator forbade the knowledge base. */
export const KNOWLEDGE_FORBIDDEN = 'operator_forbids_knowledge';

async function routeAffirmed({ query: raw, context, selectedMode = 'auto', gateway }: RouteInput): Promise<RouteDecision> {
  // The operator's own "don't query" wins over the session's mode; the words inside a negated phrase decide
  // nothing else (a negated "知识库" or "日志" is not a request for them).
  if (forbidsEnvironment(raw)) return decision('general', 1, ['explicit_zero_tool_directive'], extractEntities(raw.trim(), context));
  const query = affirmedText(raw);
  const test = (pattern: RegExp) => pattern.test(query);
  const entities = extractEntities(query, context);

  if (selectedMode !== 'auto') {
    const picked = pickCapability(query);
    const mode = selectedMode;
    const capabilities =
      mode === 'environment' ? [picked?.capabilityId ?? SAFE_ENVIRONMENT_CAPABILITY] : mode === 'diagnosis' && picked ? [picked.capabilityId] : [];
    const reasons = picked
      ? ['forced_mode', 'capability_registry', picked.capabilityId]
      : mode === 'environment'
        ? ['forced_mode', 'forced_environment_safe_asset_default']
        : ['forced_mode'];
    return decision(mode, 1, reasons, entities, { requestedCapabilities: capabilities });
  }

  const configRefs = (context.workbenchContextRefs ?? []).filter((ref) => ref?.kind === 'config_snapshot');
  if (configRefs.length && test(patterns.configFollowUp) && !test(patterns.explanation) && !test(patterns.zeroTool)) {
    const ids = (key: 'deviceId' | 'versionId') => distinct(configRefs.map((ref) => ref[key]).filter((id): id is string => !!id));
    return decision(
      'environment',
      1,
      ['config_context_followup', 'config.explain'],
      { device: ids('deviceId'), version: ids('versionId') },
      {
        requestedCapabilities: ['config.explain'],
      },
    );
  }
  if (test(patterns.knowledgeSourceNamed) || (test(patterns.knowledgeSource) && !test(patterns.currentEnvironment)))
    return decision('knowledge', 1, ['explicit_knowledge_source'], entities);
  if (test(patterns.zeroTool) && test(patterns.networkTerm) && test(patterns.explanation))
    return decision('general', 1, ['explicit_zero_tool_directive'], entities);

  // "What model is KLV-SW12?", "KLV-SW12 的序列号": what the inventory stores of the device answers, saying so, and
  // the live read of it is offered. A fault told with it ("升级软件版本后 OSPF 邻居一直 down") is a diagnosis.
  if (asksDeviceIdentity(query) && !test(patterns.incident) && namedDevices(query, context).named)
    return decision('environment', 0.96, ['named_device_identity', 'terminal.live.read'], entities, { requestedCapabilities: ['terminal.live.read'] });

  const picked = pickCapability(query);
  if (picked)
    return decision(picked.path, picked.confidence, ['capability_registry', picked.capabilityId], entities, {
      requestedCapabilities: [picked.capabilityId],
    });

  const hasEntity = Object.keys(entities).length > 0;
  const intent = test(patterns.environmentIntent);
  const incident = test(patterns.incident);
  const knowledgeQuestion = test(patterns.networkTerm) && test(patterns.explanation);
  // The state of a device the question names ("KLV-SW12 的接口状态", "the CPU usage of KLV-SW12", "How are the BGP
  // peers on KLV-SW12?"): read from the device, with the operator's approval; stored records answer only when the
  // words ask for them (above). A named device is asked about, however the question is worded.
  const { named, model } = namedDevices(query, context);
  // "What is the max PoE budget of a C9300-48P?", "C9300-48P 支持多少个 VLAN": a product asked about, no device to read.
  if (model && !named && !entities.ip && !entities.interface) return decision('general', 0.9, ['model_number_knowledge'], entities);
  const namedDeviceState = named && matchLiveRead(query).length > 0;
  if (knowledgeQuestion && !intent && !hasEntity && !namedDeviceState) return decision('general', 0.98, ['network_knowledge_without_environment'], entities);

  const environmentSemantics = hasEntity || intent || namedDeviceState || ((named || test(patterns.environmentObject)) && incident);
  if (environmentSemantics && incident) return decision('diagnosis', 0.98, ['environment_object_with_incident'], entities);
  if (namedDeviceState)
    return decision('environment', 0.96, ['named_device_state', 'terminal.live.read'], entities, { requestedCapabilities: ['terminal.live.read'] });
  // A turn sent to the environment path by these words still needs something to run: the safe inventory read.
  if (environmentSemantics && intent)
    return decision('environment', 0.96, ['explicit_environment_query'], entities, { requestedCapabilities: [SAFE_ENVIRONMENT_CAPABILITY] });
  if (knowledgeQuestion) return decision('general', 0.98, ['network_knowledge_without_environment'], entities);
  if (!gateway) return decision('general', 0.7, ['conservative_general_fallback'], entities);

  try {
    const answer = await gateway.completeStructured({
      role: 'router',
      schema: RouteDecisionSchema,
      schemaName: 'RouteDecision',
      messages: [
        { role: 'system', content: ROUTER_SYSTEM },
        { role: 'user', content: `问题：${query}\n已有实体：${JSON.stringify(entities)}` },
      ],
    });
    const model = answer.value;
    if (model.requestedCapabilities.some((id) => !findCapability(id)))
      return decision('general', 0.4, ['model_unknown_capability_rejected'], entities, {
        clarification: [runWords(questionLanguage(query))('routeQuestions.unknownCapability')],
      });
    if ((model.mode === 'environment' || model.mode === 'diagnosis') && !environmentSemantics)
      return decision('general', 0.8, ['model_environment_rejected_without_semantics'], entities);
    return RouteDecisionSchema.parse(model);
  } catch {
    return decision('general', 0.65, ['router_model_failed_safe_general'], entities);
  }
}

// The device's identity as the inventory stores it (model, serial number) or as only the device can say (its
// software version); a configuration's version is a stored configuration, not this.
const DEVICE_IDENTITY =
  /型号|序列号|软件版本|系统版本|固件版本|(?:什么|哪个|哪一个)版本|版本号|\b(?:what|which)\s+(?:hardware\s+|device\s+)?model\b|\bmodel\s+(?:is|of|number)\b|\bserial\s*(?:number|no\b|#|of\b)|\bserial\s*[?？.。!！]*\s*$|\b(?:software|os|firmware|system|code)\s+version\b|\b(?:what|which)\s+version\b|\bversion\s+(?:is\s+)?(?:running|runs)\b/i;

/** True when the question asks what a device is (its model, serial number or software version). */
export function asksDeviceIdentity(query: string): boolean {
  return DEVICE_IDENTITY.test(query) && !/配置|\bconfig(?:uration)?\b/i.test(query) && !DEVICE_PART.test(query);
}

// A part of the device, whose model or serial number its own read says ("KLV-SW12 的光模块型号").
const DEVICE_PART = /光模块|模块|板卡|电源|风扇|\b(?:q?sfp\w*|transceivers?|optics?|modules?|line\s*cards?|power\s+suppl(?:y|ies)|psus?|fans?)\b/i;

// A question about a product rather than one device: what it supports, its limits, its datasheet; or the product
// named with an article ("a C9300-48P").
const PRODUCT_QUESTION = /支持|最大|最多|上限|规格|参数|功耗|型号|\b(?:supports?|max(?:imum)?|budget|capacity|datasheet|specs?|specifications?|models?)\b/i;
const ARTICLE_BEFORE = /\b(?:an?|the\s+model)\s+$/i;
const ADDRESS = /^(?:\d{1,3}\.){3}\d{1,3}$/;

/**
 * Whether the question names a device, and whether it names a model number instead: a name no device in the
 * inventory has, is reached at or is tagged with, asked about as a product. An address or a name the inventory
 * knows is a device; so is any name while the inventory is empty or not loaded yet (only a loaded inventory can
 * say a name is none of its devices), unless an article makes it a product ("a C9300-48P").
 */
function namedDevices(query: string, context: RoutingContext): { named: boolean; model: boolean } {
  const vendor = questionVendorOf(query, context);
  if (!namesDevice(query, vendor)) return { named: false, model: false };
  const devices = context.availableDevices ?? [];
  const known = new Set(
    devices
      .map(deviceCandidate)
      .flatMap((candidate) => [candidate.name, candidate.ip, ...candidate.aliases])
      .map((name) => name.toLowerCase())
      .filter(Boolean),
  );
  const productQuestion = PRODUCT_QUESTION.test(query);
  let named = /这台|该设备|本设备|\bthis\s+(?:device|switch|router|firewall)\b/i.test(query);
  let model = false;
  for (const match of query.matchAll(DEVICE_NAME)) {
    const token = match[0];
    if (!namesDevice(token, vendor)) continue;
    const before = query.slice(Math.max(0, (match.index ?? 0) - 12), match.index);
    const article = ARTICLE_BEFORE.test(before);
    if (ADDRESS.test(token) || known.has(token.toLowerCase()) || (devices.length === 0 && !article) || !(productQuestion || article)) named = true;
    else model = true;
  }
  return { named, model };
}

export type NegatedTarget = 'environment' | 'knowledge' | 'logs';

// A clause ends at punctuation or a turn to what the operator wants instead ("直接", "只", "but", "just").
// A full stop ends a clause only before a space or the end: "core.sw01.dc1" and "10.0.0.1" are one word. "and"
// before a verb of reading starts another order ("skip KLV-SW1 and check KLV-SW12").
const CLAUSE_END =
  /[，,。;；:：!！?？\n—]|\.(?=\s|$)|直接|只|仅|而是|但|以外|之外|\b(?:but|just|only|instead)\b|\band\s+(?:then\s+)?(?=(?:check|show|look|read|get|tell|give|see|display|list)\b)/i;
// Where the clause holding a negation starts: what it negates may stand before it ("KLV-SW1 就不用查了").
const CLAUSE_START = /[，,。;；:：!！?？\n—]|\.(?=\s)/g;
// How far a negated phrase reaches either side of its verb: a clause is short, and a pasted log costs no more
// than its length.
const CLAUSE_REACH = 200;
// A negated verb that ends its clause ("KLV-SW1 就不用查了", "the logs, don't read them"): it negates what came before.
const VERB_ENDS_CLAUSE = /^(?:[\s了吧啦呢啊]|\b(?:it|them|anymore|again)\b)*$/i;

interface NegatedPhrase {
  start: number;
  end: number;
  text: string;
  exclusion: boolean;
  /** Turned away from or passed over ("instead of", "而不是", "skip"): only what it names is off. */
  turnedAway: boolean;
}

// The operator's orders stand in what they type around and between pastes. The first and last 4,000 characters
// are read whole; between them each line is read on its own, unless it is shaped like pasted device text (indented,
// stamped with a time, a syslog message, a prompt, a line of a configuration), so an order typed in the middle of a
// long paste is seen, a negation-like phrase inside a log or a configuration is not, and the work grows with the
// paste's length, never its square. A login banner's text is no order wherever it stands (`bannerSpans`).
const NEGATION_READ_LIMIT = 4000;
const PASTED_LINE =
  /^(?:[ \t]|<\d{1,3}>|\*?(?:\d{4}[-/.]\d{1,2}[-/.]\d{1,2}|\d{1,2}:\d{2}|(?:Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec)[a-z]*\s+\d)|[<[][\w.:/-]+[>\]]|[\w.-]+(?:\([\w-]+\))?[#>])|%%?[A-Z0-9]+[-/][A-Z0-9_]*\d/;
// A line of a configuration: its statements start with a lower-case key word (a typed sentence rarely does), and
// "!" or "#" separate its blocks.
const CONFIG_LINE =
  /^(?:[!#]|(?:no|undo)\s+\w|(?:interface|hostname|sysname|ip|ipv6|router|vlan|snmp-server|snmp-agent|description|end|return|quit|exit|line|aaa|username|local-user|logging|info-center|ntp|ntp-service|clock|spanning-tree|stp|version|service|enable|access-list|acl|rule|route-map|ip-prefix|crypto|banner|header|boot|license|user-interface|ospf|bgp|isis|mpls|lldp|cdp|feature|network|neighbor|peer|class-map|policy-map|control-plane|archive|radius-server|tacacs-server|hwtacacs-server|dot1x|redundancy|vrrp|track|object-group|port-channel|ssh|stelnet|telnet|http|domain|set|system|security-zone|firewall|nat|sflow|netflow|shutdown|switchport|transceiver|errdisable|authentication|vty|console|dhcp|stack|irf|vrf|address-family|bfd|qos|traffic-policy|traffic-classifier|traffic-behavior|port|drop-profile)(?![\w-]))/;
const CONFIG_SEPARATOR = /^[!#]\s*$/;
// The text of a login banner, which may say "do not log in" or "禁止登录": from `banner motd ^C` or
// `header login information "` to the same delimiter again.
const BANNER_OPEN = /^(?:banner\s+[\w-]+|header\s+(?:login|shell)(?:\s+information)?)\s+(\^C|\S)/;

interface ReadWindow {
  offset: number;
  text: string;
  cutBefore: boolean;
  cutAfter: boolean;
}

/** The parts of the question the negation rules read: the whole, or its two ends and its typed lines between. */
function readWindows(whole: string): ReadWindow[] {
  if (whole.length <= 2 * NEGATION_READ_LIMIT) return [{ offset: 0, text: whole, cutBefore: false, cutAfter: false }];
  const windows: ReadWindow[] = [{ offset: 0, text: whole.slice(0, NEGATION_READ_LIMIT), cutBefore: false, cutAfter: true }];
  const tail = whole.length - NEGATION_READ_LIMIT;
  const tailLine = whole.indexOf('\n', tail);
  const tailStart = tailLine < 0 ? tail : tailLine + 1;
  // The line the head window cuts is read whole here; a phrase read twice is dropped by the caller.
  let previous = '';
  for (let start = whole.lastIndexOf('\n', NEGATION_READ_LIMIT) + 1; start < tailStart;) {
    const next = whole.indexOf('\n', start);
    const end = next < 0 || next > tailStart ? tailStart : next;
    const line = whole.slice(start, end).replace(/\r$/, '');
    const followingEnd = whole.indexOf('\n', end + 1);
    const following = whole.slice(end + 1, followingEnd < 0 || followingEnd > tailStart ? tailStart : followingEnd).replace(/\r$/, '');
    const betweenSeparators = CONFIG_SEPARATOR.test(previous) && CONFIG_SEPARATOR.test(following);
    if (line.trim() && !PASTED_LINE.test(line) && !CONFIG_LINE.test(line) && !betweenSeparators)
      windows.push({ offset: start, text: line, cutBefore: false, cutAfter: end === tailStart && tailLine < 0 });
    if (line.trim()) previous = line;
    start = end + 1;
  }
  windows.push({ offset: tailStart, text: whole.slice(tailStart), cutBefore: tailLine < 0, cutAfter: false });
  return windows;
}

/** Where the pasted login banners lie, [start, end) in order: their text forbids the device's users, not the workbench. */
function bannerSpans(whole: string): Array<[number, number]> {
  const spans: Array<[number, number]> = [];
  let open: { start: number; delimiter: string } | undefined;
  for (let start = 0; start < whole.length;) {
    const next = whole.indexOf('\n', start);
    const end = next < 0 ? whole.length : next;
    const line = whole.slice(start, end);
    if (open) {
      if (line.includes(open.delimiter)) {
        spans.push([open.start, end]);
        open = undefined;
      }
    } else {
      const banner = BANNER_OPEN.exec(line);
      if (banner) {
        const closed = line.indexOf(banner[1], banner[0].length);
        if (closed < 0) open = { start, delimiter: banner[1] };
        else spans.push([start, start + closed]);
      }
    }
    start = end + 1;
  }
  // A banner never closed runs to the end of the paste.
  if (open) spans.push([open.start, whole.length]);
  return spans;
}

/** The phrases the operator negates or leaves out: each from its negated verb to the end of its clause, in order. */
function negatedPhrases(whole: string): NegatedPhrase[] {
  const banners = bannerSpans(whole);
  let banner = 0;
  const phrases = readWindows(whole).flatMap(({ offset, text, cutBefore, cutAfter }) =>
    phrasesIn(text, cutAfter, cutBefore).map((phrase) => ({ ...phrase, start: phrase.start + offset, end: phrase.end + offset })),
  );
  return phrases
    .sort((a, b) => a.start - b.start)
    .filter((phrase, i, all) => i === 0 || phrase.start >= all[i - 1].end)
    .filter((phrase) => {
      while (banner < banners.length && banners[banner][1] <= phrase.start) banner++;
      return banner >= banners.length || phrase.start < banners[banner][0];
    });
}

/** The negated phrases of one window of the question; a clause cut at the window's edge is not read by halves. */
function phrasesIn(query: string, cutAfter: boolean, cutBefore: boolean): NegatedPhrase[] {
  const phrases: NegatedPhrase[] = [];
  for (const [pattern, exclusion] of [
    [patterns.operatorNegation, false],
    [patterns.exclusion, true],
  ] as const) {
    for (const match of query.matchAll(pattern)) {
      const start = match.index ?? 0;
      const after = start + match[0].length;
      const reach = query.slice(after, after + CLAUSE_REACH);
      const stop = reach.search(CLAUSE_END);
      const end = stop < 0 ? after + reach.length : after + stop;
      if (end >= query.length && cutAfter) continue;
      const windowStart = Math.max(0, start - CLAUSE_REACH);
      const clauseStarts = [...query.slice(windowStart, start).matchAll(CLAUSE_START)].map((found) => windowStart + (found.index ?? 0) + found[0].length);
      if (cutBefore && windowStart === 0 && clauseStarts.length === 0) continue;
      const clauseStart = Math.max(windowStart, ...clauseStarts);
      const named = namesSomething(query.slice(start, end));
      // "Why is KLV-SW12 not running OSPF?": a bare "not" naming nothing describes, it forbids nothing.
      if (match.groups?.described && !named) continue;
      // A negation that opens its own order and names nothing after it negates what its clause named before it.
      const before = query.slice(clauseStart, start);
      const lookBack = !exclusion && !named && VERB_ENDS_CLAUSE.test(query.slice(after, end)) && namesSomething(before);
      const from = lookBack ? clauseStart : start;
      phrases.push({ start: from, end, text: query.slice(from, end), exclusion, turnedAway: !!match.groups?.turnedAway });
    }
  }
  return phrases;
}

/** True when `text` names a device, a read, the knowledge base, the logs or the environment as a whole. */
function namesSomething(text: string): boolean {
  return [patterns.negatedOneThing, patterns.negatedKnowledge, patterns.negatedLogs, patterns.negatedEnvironment].some((pattern) => pattern.test(text));
}

/**
 * What the operator forbids on this turn, each only when negated: the knowledge base, the logs, or the
 * environment (a negated phrase naming neither of the first two, "不要查询当前环境", "别查了").
 */
export function negatedTargets(query: string): Set<NegatedTarget> {
  const targets = new Set<NegatedTarget>();
  for (const { text, exclusion, turnedAway } of negatedPhrases(query.trim())) {
    const knowledge = patterns.negatedKnowledge.test(text);
    const logs = patterns.negatedLogs.test(text);
    if (knowledge) targets.add('knowledge');
    if (logs) targets.add('logs');
    const rest = text.replace(patterns.negatedLogs, '');
    // A device named in the phrase ("不要查看 KLV-SW1", "don't run anything on KLV-SW1") leaves the others: it is
    // not the environment as a whole unless the phrase says all or the others too.
    const named = rest.replace(DEVICE_NAME, '') !== rest;
    const whole = named ? ALL_OR_OTHERS.test(rest) : patterns.negatedEnvironment.test(rest);
    if (!exclusion && !turnedAway && (whole || (!knowledge && !logs && !patterns.negatedOneThing.test(rest)))) targets.add('environment');
  }
  return targets;
}

// What an exclusion may leave out of a device it names: a counter or an error kind, the device being where it is
// read ("on KLV-SW12", "KLV-SW12 上的").
const COUNTER_WORDS = /\b(?:crc|fcs|errors?|drops?|discards?|counters?|giants?|runts?)\b|错包|错误|误码|丢包|丢弃|计数/i;
const DEVICE_AS_PLACE = new RegExp(`\\bon\\s+(?:${DEVICE_NAME.source})|(?:${DEVICE_NAME.source})\\s*上的`, 'i');

/**
 * The query without its negated phrases: what the operator does ask for, for the rules that pick a path or a read.
 * A phrase that forbids one read of a device ("不要看 KLV-SW12 的日志") leaves the device itself asked about.
 */
export function affirmedText(query: string): string {
  const whole = query.trim();
  const pieces: string[] = [];
  let kept = 0;
  for (const { start, end, text: phrase, exclusion } of negatedPhrases(whole)) {
    const devices = phrase.match(DEVICE_NAME) ?? [];
    const rest = phrase.replace(DEVICE_NAME, '');
    // "other than CRC on KLV-SW12", "除了 KLV-SW12 上的 CRC": what is left out is the CRC, the device stays asked about.
    // Any other word after an excluded device ("except KLV-SW1 please", "… in site B") leaves it excluded.
    const keepsDevices = NEGATED_READ.test(rest) || (exclusion && (COUNTER_WORDS.test(rest) || DEVICE_AS_PLACE.test(phrase)));
    pieces.push(whole.slice(kept, start), devices.length > 0 && keepsDevices ? ` ${devices.join(' ')} ` : ' ');
    kept = end;
  }
  const text = pieces.join('') + whole.slice(kept);
  // A joining word left at the end by a phrase taken out ("Check KLV-SW12, but"); looked for in the tail only, since
  // the pattern would rescan every long run of separators the phrases taken out leave behind.
  const tail = Math.max(0, text.length - CLAUSE_REACH);
  return (text.slice(0, tail) + text.slice(tail).replace(/[\s,，;；]*(?:\b(?:but|and)|但是?|而且)?[\s,，;；]*$/i, '')).trim();
}

/** True when the operator forbids reading the environment on this turn: no tool runs and no device data is sent. */
export function forbidsEnvironment(query: string): boolean {
  return negatedTargets(query).has('environment');
}

/**
 * The language the question is written in: English when it holds Latin words and no Chinese characters,
 * Chinese otherwise (the interface's first language). Answers are written in it.
 */
export function questionLanguage(query: string): 'zh' | 'en' {
  return !/\p{Script=Han}/u.test(query) && /[A-Za-z]{2,}/.test(query) ? 'en' : 'zh';
}

/** The line that asks the model to answer in the question's language (none for Chinese, its default). */
export function answerLanguageLine(query: string): string {
  return questionLanguage(query) === 'en' ? 'Answer in English, the language of the question.' : '';
}

/** True when the operator orders a change on a device; the workbench never runs one. */
export function isChangeRequest(query: string): boolean {
  const text = query.trim();
  return patterns.changeRequest.test(text) && !patterns.changeQuestion.test(text) && !forbidsEnvironment(text);
}

/** The knowledge policy of a run: the thread's own unless "auto", else by the routed mode. */
export function resolveKnowledgePolicy(decision: Pick<RouteDecision, 'mode'> & { reasonCodes?: string[] }, threadPolicy?: KnowledgePolicy): KnowledgePolicy {
  if (decision.reasonCodes?.includes(KNOWLEDGE_FORBIDDEN)) return 'disabled';
  if (threadPolicy && threadPolicy !== 'auto') return threadPolicy;
  if (decision.mode === 'general') return 'disabled';
  if (decision.mode === 'knowledge') return 'knowledge_only';
  return 'reference_only';
}

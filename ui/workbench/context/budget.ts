// The model's messages within the input budget: fixed sections first, then the recent messages that matter,
// then whatever memory sections still fit whole; and the audit of where the tokens went.
import { estimateTokens } from '../models/roles';
import { CORRECTION, type ChatMessage } from './summary';

export const RECENT_SHARE = 0.65;
export const ENVIRONMENT_SECTION = 'Environment Memory';
export const INCIDENT_SECTION = 'Incident Historical Signals（只用于假设，不是当前事实）';
export const OLDER_MESSAGES = 'older_messages';
const CUT_MARK = '…';

const CONTROL = /(?:禁止|不得|不允许|只读|SSH|写配置|写操作|授权|审批|批准|拒绝|撤销)/i;
const ENTITY = /(?:设备|交换机|路由器|防火墙|配置|版本|接口|端口|VLAN|IP|故障|事件|站点|时间范围)/i;

export interface ContextAudit {
  maxInputTokens: number;
  totalEstimatedTokens: number;
  sectionTokens: { p0: number; p1: number; p2: number; recentMessages: number; p3: number; currentRequest: number };
  trimmedSections: string[];
}

export function section(title: string, content: unknown): string {
  return `## ${title}\n${typeof content === 'string' ? content : JSON.stringify(content)}`;
}

const tokensOf = (text: string) => (text ? estimateTokens(text) : 0);

/** The longest beginning of `text` that fits `tokens` with the cut mark after it; empty when none does. */
function cutToFit(text: string, tokens: number): string {
  let low = 0;
  let high = text.length;
  while (low < high) {
    const probe = Math.ceil((low + high) / 2);
    if (estimateTokens(text.slice(0, probe) + CUT_MARK) <= tokens) low = probe;
    else high = probe - 1;
  }
  return low > 0 ? text.slice(0, low) + CUT_MARK : '';
}

/** The recent messages kept within `budget`: the ones that matter first, then the newest others. */
export function selectRecentMessages(messages: ChatMessage[], budget: number): { kept: ChatMessage[]; tokens: number; leftOut: boolean } {
  const chosen = new Map<number, string>();
  let left = budget;
  const take = (index: number) => {
    if (chosen.has(index) || left <= 0) return;
    const content = messages[index].content;
    const whole = estimateTokens(content);
    if (whole <= left) {
      chosen.set(index, content);
      left -= whole;
      return;
    }
    const cut = cutToFit(content, left);
    if (!cut) return;
    chosen.set(index, cut);
    left -= estimateTokens(cut);
  };
  const newest = (test: (message: ChatMessage) => boolean) => {
    for (let index = messages.length - 1; index >= 0; index -= 1) if (test(messages[index])) return index;
    return -1;
  };
  const newestUser = newest((message) => message.role === 'user');
  const newestEntity = newest((message) => ENTITY.test(message.content));
  const priority = messages
    .map((message, index) => ({ message, index }))
    .filter(({ message, index }) => index === newestUser || index === newestEntity || CORRECTION.test(message.content) || CONTROL.test(message.content))
    .map(({ index }) => index);
  for (const index of priority) take(index);
  for (let index = messages.length - 1; index >= 0 && left > 0; index -= 1) take(index);
  const kept = [...chosen.entries()].sort((a, b) => a[0] - b[0]).map(([index, content]) => ({ ...messages[index], content }));
  return { kept, tokens: budget - left, leftOut: kept.length < messages.length };
}

export interface BudgetInput {
  budget: number;
  policies: unknown[];
  authorization: unknown;
  activeContext: unknown;
  investigation: unknown;
  summary?: unknown;
  messages: ChatMessage[];
  environmentMemories: unknown[];
  incidentSignals: unknown[];
  query: string;
}

export function composeModelMessages(input: BudgetInput): { messages: Array<{ role: string; content: string }>; audit: ContextAudit } {
  const fixed = [
    section('系统安全策略', ['不得执行未授权 SSH', '不得执行未授权写操作', '现场证据优先于历史记忆']),
    section('Policy Memory（优先级高于历史和模型推断）', input.policies),
    section('授权状态', input.authorization),
    section('Active Context', input.activeContext),
  ].join('\n\n');
  const investigation = section('Investigation State', input.investigation);
  const summary = input.summary === undefined ? '' : section('Conversation Summary', input.summary);
  const p0 = tokensOf(fixed);
  const p1 = tokensOf(investigation);
  const p2 = tokensOf(summary);
  const currentRequest = tokensOf(input.query);
  const remaining = Math.max(0, input.budget - p0 - p1 - currentRequest);
  const recent = selectRecentMessages(input.messages, Math.floor(RECENT_SHARE * remaining));
  let left = remaining - recent.tokens - p2;
  const trimmed: string[] = [];
  const fitted: string[] = [];
  for (const [title, items] of [
    [ENVIRONMENT_SECTION, input.environmentMemories],
    [INCIDENT_SECTION, input.incidentSignals],
  ] as const) {
    if (!items.length) continue;
    const text = section(title, items);
    const tokens = estimateTokens(text);
    if (tokens <= left) {
      fitted.push(text);
      left -= tokens;
    } else trimmed.push(title);
  }
  if (recent.leftOut) trimmed.push(OLDER_MESSAGES);
  const p3 = fitted.reduce((sum, text) => sum + estimateTokens(text), 0);
  const system = [fixed, investigation, summary, ...fitted].filter(Boolean).join('\n\n');
  const sectionTokens = { p0, p1, p2, recentMessages: recent.tokens, p3, currentRequest };
  return {
    messages: [
      { role: 'system', content: system },
      ...recent.kept.map((message) => ({ role: message.role, content: message.content })),
      { role: 'user', content: input.query },
    ],
    audit: {
      maxInputTokens: input.budget,
      totalEstimatedTokens: Object.values(sectionTokens).reduce((sum, value) => sum + value, 0),
      sectionTokens,
      trimmedSections: trimmed,
    },
  };
}

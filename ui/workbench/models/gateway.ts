// The one way the agent graph calls models: a role's budget, fitted and masked messages, plain-text and
// schema-checked JSON answers with one repair, and a usage record per call.
import type { z } from 'zod';
import { parseBoundedJson } from '../../shell/boundedJson';
import { redactObject, redactText } from '../redaction';
import type { ChatProviderConfig } from './registry';
import { estimateTokens, fitMessages, type ModelRole, type ResolvedRoleOptions, resolveRoleBudget, type RoleBudget } from './roles';
import { ModelSilence } from './silence';
import { type ChatMessage, type ChatOptions, requestChat } from './transport';
import { translate } from '../../shell/i18n';

export interface ModelUsageRecord {
  role: ModelRole;
  provider: string;
  model: string;
  inputTokens: number;
  outputTokens: number;
  durationMs: number;
  repaired: false;
  estimated: true;
  modelContextTokens: number;
  effectiveInputTokens: number;
  reasoningTokens: number;
  effectiveOutputTokens: number;
  inputTruncated: boolean;
  runId: string;
}

export type ChatCall = (config: ChatProviderConfig, messages: ChatMessage[], options: ChatOptions) => Promise<string>;

export interface ModelGatewayOptions {
  defaultProvider: ChatProviderConfig;
  roles: Partial<ResolvedRoleOptions>;
  runId: string;
  onUsage?: (usage: ModelUsageRecord) => void;
  /** The turn's bound on a silent model, shared with the turn's streamed answer. */
  silence?: ModelSilence;
}

export interface ModelAnswer<T> {
  value: T;
  role: ModelRole;
  durationMs: number;
  repaired: boolean;
}

interface CallInput {
  role: ModelRole;
  messages: ChatMessage[];
  signal?: AbortSignal;
}

/** The text of a JSON answer: the content of a whole-text code fence, else the trimmed text. */
function jsonBody(answer: string): string {
  const trimmed = answer.trim();
  const fenced = /^```(?:json)?\s*\n?([\s\S]*?)\n?```$/i.exec(trimmed);
  return fenced ? fenced[1].trim() : trimmed;
}

// A message that is JSON (the structured calls' inputs) is masked value by value: the device forms that end at the
// end of a line then see where each value ends, which they cannot inside one line of JSON text.
function maskContent(content: string): string {
  if (/^\s*[[{]/.test(content)) {
    try {
      return JSON.stringify(redactObject(parseBoundedJson(content)));
    } catch {
      // Not JSON after all: masked as text.
    }
  }
  return redactText(content);
}

export class ModelGateway {
  readonly silence: ModelSilence;

  constructor(
    private readonly options: ModelGatewayOptions,
    private readonly chat: ChatCall = requestChat,
  ) {
    this.silence = options.silence ?? new ModelSilence();
  }

  resolve(role: ModelRole): RoleBudget {
    const { providerConfig, ...override } = this.options.roles[role] ?? {};
    return resolveRoleBudget({ provider: providerConfig ?? this.options.defaultProvider, role, override });
  }

  async completeText({ role, messages, signal }: CallInput): Promise<ModelAnswer<string>> {
    const budget = this.resolve(role);
    // Conversations and entities carry what users paste; nothing secret goes to a provider.
    const masked = messages.map((message) => ({ ...message, content: maskContent(message.content) }));
    const inputTruncated = masked.reduce((sum, message) => sum + estimateTokens(message.content), 0) > budget.effectiveInputTokens;
    const fitted = fitMessages(masked, budget.effectiveInputTokens);
    const started = Date.now();
    let value: string;
    try {
      value = await this.chat(budget.provider, fitted, {
        timeoutMs: this.silence.waitFor(budget.timeoutMs),
        signal,
        reasoning: { maxTokens: budget.reasoningTokens, exclude: true },
      });
    } catch (error) {
      throw this.silence.failed(error);
    }
    this.silence.heard();
    if (!value.trim()) throw new Error(translate('workbenchPage.modelEmptyAnswer', { role }));
    const durationMs = Date.now() - started;
    this.options.onUsage?.({
      role,
      provider: budget.provider.provider,
      model: budget.provider.modelName,
      inputTokens: fitted.reduce((sum, message) => sum + estimateTokens(message.content), 0),
      outputTokens: estimateTokens(value),
      durationMs,
      repaired: false,
      estimated: true,
      modelContextTokens: budget.modelContextTokens,
      effectiveInputTokens: budget.effectiveInputTokens,
      reasoningTokens: budget.reasoningTokens,
      effectiveOutputTokens: budget.effectiveOutputTokens,
      inputTruncated,
      runId: this.options.runId,
    });
    return { value, role, durationMs, repaired: false };
  }

  async completeStructured<S extends z.ZodType>({
    role,
    schema,
    schemaName,
    messages,
    signal,
  }: CallInput & { schema: S; schemaName: string }): Promise<ModelAnswer<z.infer<S>>> {
    const framed: ChatMessage[] = [{ role: 'system', content: `只输出符合 ${schemaName} 的 JSON，不要输出 Markdown 或解释。` }, ...messages];
    const first = await this.completeText({ role, messages: framed, signal });
    const checked = schema.safeParse(parseBoundedJson(jsonBody(first.value)));
    if (checked.success) return { value: checked.data, role, durationMs: first.durationMs, repaired: false };
    const issues = checked.error.issues
      .slice(0, 6)
      .map((issue) => issue.message)
      .join('；');
    const second = await this.completeText({
      role,
      signal,
      messages: [...framed, { role: 'assistant', content: first.value }, { role: 'user', content: `上一个 JSON 未通过校验：${issues}。只修复 JSON。` }],
    });
    const value = schema.parse(parseBoundedJson(jsonBody(second.value)));
    return { value, role, durationMs: first.durationMs + second.durationMs, repaired: true };
  }
}

/**
 * The one way the interface talks to chat models: request builders for the OpenAI-compatible and the
 * Anthropic messages families, streaming and whole-answer calls with time budgets, error kinds, the relay
 * fallback inside the desktop shell, and continuation of cut-off answers.
 */
import { defaultJsonDepth, parseBoundedJson } from '../../shell/boundedJson';
import { frame } from '../../shell/frames';
import { brandConfig } from '../../shell/brand';
import { translate } from '../../shell/i18n';
import { hasCore } from '../../shell/native';
import { proxyFetch } from '../../shell/proxyFetch';
import { isStoredSecretMarker } from '../../shell/secrets';
import { type ChatProviderConfig, DEFAULT_MAX_TOKENS, findProvider, MAX_MAX_TOKENS } from './registry';
import { getActiveModelConfig } from './store';
import { withoutOneSlash } from './shapes';
import { shownError } from '../../shell/coreErrors';

export interface ChatMessage {
  role: 'system' | 'user' | 'assistant';
  content: string;
}

export interface ChatOptions {
  timeoutMs?: number;
  signal?: AbortSignal;
  firstTokenTimeoutMs?: number;
  streamIdleTimeoutMs?: number;
  reasoning?: { effort?: string; maxTokens?: number; exclude?: boolean };
}

export interface ContinuationOptions extends ChatOptions {
  expectJson?: boolean;
  maxContinuations?: number;
  continuationPrompt?: string;
}

export type ModelErrorKind =
  | 'provider_error'
  | 'first_token_timeout'
  | 'stream_idle_timeout'
  | 'model_total_timeout'
  | 'output_too_large'
  | 'output_truncated'
  | 'content_filtered'
  | 'stream_incomplete'
  | 'user_cancelled';

/**
 * The kinds that end an answer early while keeping what arrived: a stalled stream, a provider that stopped at
 * its output limit or its content filter, a stream closed before its end marker or reporting an error in it.
 * Such an answer is partial and may be continued. Neither a cancellation nor an answer past the page's cap (its
 * text is not kept) is among them.
 */
export const CUT_ANSWER_KINDS: ReadonlySet<string> = new Set([
  'stream_idle_timeout',
  'model_total_timeout',
  'output_truncated',
  'content_filtered',
  'stream_incomplete',
  'provider_error',
]);

export class ModelRequestError extends Error {
  readonly kind: ModelErrorKind;
  readonly retryable: boolean;
  readonly outputChars: number;
  readonly statusCode?: number;
  /** How long the provider asked to wait before another request (its "Retry-After"), when it said. */
  readonly retryAfterMs?: number;

  constructor(message: string, kind: ModelErrorKind, retryable: boolean, outputChars = 0, statusCode?: number, retryAfterMs?: number) {
    super(message);
    this.name = 'ModelRequestError';
    this.kind = kind;
    this.retryable = retryable;
    this.outputChars = outputChars;
    this.statusCode = statusCode;
    this.retryAfterMs = retryAfterMs;
  }

  get hasPartialOutput(): boolean {
    return this.outputChars > 0;
  }
}

export function isModelRequestError(error: unknown): error is ModelRequestError {
  return error instanceof ModelRequestError;
}

/** The shell's internals answer this page (desktop window or test bridge): store files and the relay apply. */
export const inDesktopShell = hasCore;

// Vendor hosts behind the URL rules.
/** Zhipu's main API domain (that of its default base URL) and its second one. */
export const ZHIPU_MAIN_HOST = 'open.bigmodel.cn';
export const ZHIPU_SECOND_HOST = 'api.z.ai';
const ZHIPU_HOSTS = [ZHIPU_MAIN_HOST, 'bigmodel.cn', ZHIPU_SECOND_HOST];
export const ZHIPU_BASE_URL = `https://${ZHIPU_MAIN_HOST}/api/paas/v4`;
const ZHIPU_CHAT_URL = `${ZHIPU_BASE_URL}/chat/completions`;

/** True when the lower-case URL `s` points at one of the given hosts. */
export function onHost(s: string, hosts: readonly string[]): boolean {
  return hosts.some((host) => s.includes(`//${host}`));
}
const CODING_PLAN_FLAT_HOSTS = [
  'qianfan.baidubce.com',
  'baidubce.com',
  'ark.cn-beijing.volces.com',
  'volces.com/api/coding',
  'open.bigmodel.cn/api/coding',
  'tokenhub.tencentmaas.com',
  'api.hunyuan.cloud.tencent.com/v1',
  'dashscope.aliyuncs.com',
  ...ZHIPU_HOSTS,
];
const MIMO_ANTHROPIC = 'xiaomimimo.com/anthropic';
const KIMI_CODING = 'api.kimi.com/coding';

export function normalizeBaseUrl(baseUrl: string): string {
  let url = baseUrl.trim();
  if (!url.startsWith('http://') && !url.startsWith('https://')) url = `http://${url}`;
  return url.endsWith('/') ? url.slice(0, -1) : url;
}

export function chatCompletionsUrl(baseUrl: string, providerId: string): string {
  const n = withoutOneSlash(normalizeBaseUrl(baseUrl));
  const s = n.toLowerCase();
  if (/(\/chat\/completions|\/completions|\/generate|\/api\/(generate|chat))$/.test(s)) return n;
  if (providerId === 'coding_plan') {
    const flat =
      CODING_PLAN_FLAT_HOSTS.some((host) => s.includes(host)) ||
      s.endsWith('/v1') ||
      s.endsWith('/v2') ||
      ['compatible-mode/v1', 'api/v3', '/coding', 'coding.'].some((part) => s.includes(part));
    return flat ? `${n}/chat/completions` : `${n}/v1/chat/completions`;
  }
  if (providerId === 'zhipu' || onHost(s, ZHIPU_HOSTS)) return ZHIPU_CHAT_URL;
  return s.endsWith('/v1') ? `${n}/chat/completions` : `${n}/v1/chat/completions`;
}

export function messagesUrl(baseUrl: string): string {
  const n = withoutOneSlash(baseUrl.trim());
  const s = n.toLowerCase();
  if (s.endsWith('/v1/messages') || s.endsWith('/messages')) return n;
  if (s.endsWith('/v1')) return `${n}/messages`;
  return `${n}/v1/messages`;
}

export function isAnthropicCodingPlan(config: Pick<ChatProviderConfig, 'provider' | 'baseUrl'>): boolean {
  return config.provider === 'coding_plan' && (config.baseUrl ?? '').toLowerCase().includes(MIMO_ANTHROPIC);
}

export function isFixedModelCodingEndpoint(baseUrl: string): boolean {
  return (baseUrl ?? '').trim().toLowerCase().includes(KIMI_CODING);
}

export function resolveModelName(config: ChatProviderConfig): string {
  if (config.provider === 'coding_plan' && isFixedModelCodingEndpoint(config.baseUrl)) return 'kimi-for-coding';
  return config.modelName;
}

function usesMessagesFamily(config: ChatProviderConfig): boolean {
  return config.provider === 'anthropic' || isAnthropicCodingPlan(config);
}

function requestUrl(config: ChatProviderConfig): string {
  if (config.provider === 'anthropic') return `${normalizeBaseUrl(config.baseUrl)}/v1/messages`;
  if (isAnthropicCodingPlan(config)) return messagesUrl(config.baseUrl);
  return chatCompletionsUrl(config.baseUrl, config.provider);
}

function outputLimit(config: ChatProviderConfig): number {
  const value = config.maxTokens;
  return typeof value === 'number' && Number.isFinite(value) && value > 0 ? Math.min(Math.trunc(value), MAX_MAX_TOKENS) : DEFAULT_MAX_TOKENS;
}

export function buildChatHeaders(config: ChatProviderConfig): Record<string, string> {
  const headers: Record<string, string> = {
    'Content-Type': 'application/json',
    Accept: '*/*',
    'User-Agent': `${brandConfig.productName}/1.0`,
  };
  const key = (config.apiKey ?? '').trim();
  if (key) headers.Authorization = `Bearer ${key}`;
  if (config.provider === 'openrouter') {
    headers['HTTP-Referer'] = typeof location !== 'undefined' ? location.origin : '';
    headers['X-Title'] = brandConfig.productName;
  }
  if (usesMessagesFamily(config)) {
    headers['x-api-key'] = config.apiKey ?? '';
    headers['anthropic-version'] = '2023-06-01';
  }
  return headers;
}

function buildBody(config: ChatProviderConfig, messages: ChatMessage[], stream: boolean, options: ChatOptions) {
  const model = resolveModelName(config);
  const maxTokens = outputLimit(config);
  if (usesMessagesFamily(config)) {
    const converted = messages.map((m) => ({ role: m.role === 'assistant' ? 'assistant' : 'user', content: m.content }));
    return stream ? { model, max_tokens: maxTokens, messages: converted, stream: true } : { model, max_tokens: maxTokens, messages: converted };
  }
  const temperature = typeof config.temperature === 'number' ? config.temperature : 0.7;
  const body: Record<string, unknown> = stream
    ? { model, messages, stream: true, temperature, max_tokens: maxTokens }
    : { model, messages, temperature, max_tokens: maxTokens };
  if (config.provider === 'openrouter' && options.reasoning) {
    const reasoning: Record<string, unknown> = {};
    if (options.reasoning.effort) reasoning.effort = options.reasoning.effort;
    if (options.reasoning.maxTokens) reasoning.max_tokens = options.reasoning.maxTokens;
    if (options.reasoning.exclude !== undefined) reasoning.exclude = options.reasoning.exclude;
    body.reasoning = reasoning;
  }
  return body;
}

export function chatTimeBudget(config: ChatProviderConfig, messages: ChatMessage[], timeoutMs?: number): number {
  if (typeof timeoutMs === 'number' && timeoutMs > 0) return timeoutMs;
  const chars = messages.reduce((sum, m) => sum + (m.content?.length ?? 0), 0);
  const tier = chars > 30000 ? 180000 : chars > 12000 ? 120000 : chars > 4000 ? 60000 : 120000;
  const floor = config.testSettings?.timeout || 180000;
  return Math.max(tier, floor);
}

/** A URL for a log line: no query (some providers take keys there). */
function loggableUrl(url: string): string {
  const cut = url.search(/[?#]/);
  return cut < 0 ? url : url.slice(0, cut);
}

function providerMessage(bodyText: string): string {
  let parsed: unknown;
  try {
    parsed = parseBoundedJson(bodyText);
  } catch {
    parsed = { message: bodyText };
  }
  const record = (parsed ?? {}) as { error?: { message?: unknown }; message?: unknown };
  if (typeof record.error?.message === 'string') return record.error.message;
  if (typeof record.message === 'string') return record.message;
  return JSON.stringify(parsed);
}

/** A "Retry-After" header in milliseconds: delay seconds or an HTTP date; nothing when absent or unreadable. */
export function retryAfterMs(value: string | null | undefined, now = Date.now()): number | undefined {
  const text = (value ?? '').trim();
  if (!text) return undefined;
  if (/^\d+$/.test(text)) return Number(text) * 1000;
  const at = Date.parse(text);
  return Number.isFinite(at) ? Math.max(0, at - now) : undefined;
}

function statusError(status: number, statusText: string, detail: string, headers?: Headers): ModelRequestError {
  return new ModelRequestError(
    translate('models.transport.providerFailed', { status, statusText, detail }),
    'provider_error',
    status === 429 || status >= 500,
    0,
    status,
    retryAfterMs(headers?.get('retry-after')),
  );
}

function resolveProvider(config: ChatProviderConfig): void {
  if (!findProvider(config.provider)) throw new Error(translate('models.transport.unsupportedProvider'));
}

/** An answer longer than this many characters ends the stream: the page could not show or keep more. */
export const MAX_ANSWER_CHARS = 4 << 20;
/** One event line of a stream longer than this many characters ends it: no provider sends such a line. */
export const MAX_STREAM_LINE_CHARS = 1 << 20;

function tooLarge(key: 'answerTooLarge' | 'lineTooLong', limit: number, outputChars: number): ModelRequestError {
  return new ModelRequestError(translate(`models.transport.${key}`, { limit: `${limit >> 20} MiB` }), 'output_too_large', false, outputChars);
}

/**
 * Splits decoded stream text at line feeds in linear time: only the new text is searched for a line end, and an
 * unfinished line is kept as pieces until its end arrives. A line longer than `maxLine` fails. The lines of a text
 * are taken one at a time (`feed`, then `next` until it has none), so a reader that received megabytes at once
 * can stop between two lines and let the page draw.
 */
export class StreamLineSplitter {
  private pieces: string[] = [];
  private pendingChars = 0;
  private text = '';
  private at = 0;
  private outputChars = 0;

  constructor(private readonly maxLine = MAX_STREAM_LINE_CHARS) {}

  /** Adds decoded text; `outputChars` is the answer's length so far, for the error of a line too long. */
  feed(text: string, outputChars = 0): void {
    this.text = this.at < this.text.length ? this.text.slice(this.at) + text : text;
    this.at = 0;
    this.outputChars = outputChars;
  }

  /** The next line the text fed so far completes, without its line end ("\r\n" or "\n"); undefined when none. */
  next(): string | undefined {
    const end = this.text.indexOf('\n', this.at);
    if (end < 0) {
      if (this.at < this.text.length) this.keep(this.text.slice(this.at));
      this.text = '';
      this.at = 0;
      return undefined;
    }
    this.keep(this.text.slice(this.at, end));
    const line = this.pieces.length === 1 ? this.pieces[0] : this.pieces.join('');
    this.pieces = [];
    this.pendingChars = 0;
    this.at = end + 1;
    return line.endsWith('\r') ? line.slice(0, -1) : line;
  }

  /** The lines that `text` completes, all at once. */
  push(text: string, outputChars = 0): string[] {
    this.feed(text, outputChars);
    const lines: string[] = [];
    for (let line = this.next(); line !== undefined; line = this.next()) lines.push(line);
    return lines;
  }

  private keep(piece: string): void {
    this.pendingChars += piece.length;
    if (this.pendingChars > this.maxLine) throw tooLarge('lineTooLong', this.maxLine, this.outputChars);
    this.pieces.push(piece);
  }
}

/**
 * The payload of a server-sent event line: "data:" and at most one blank after it (both forms are valid events),
 * else undefined for other fields, comments and blank lines.
 */
export function eventData(line: string): string | undefined {
  if (!line.startsWith('data:')) return undefined;
  return line.startsWith('data: ') ? line.slice(6) : line.slice(5);
}

/** Whether a payload is one whole JSON value at most `defaultJsonDepth` deep, by its brackets and quotes alone. */
function closesItself(payload: string): boolean {
  let depth = 0;
  let inString = false;
  let content = false;
  for (let i = 0; i < payload.length; i += 1) {
    const c = payload.charCodeAt(i);
    if (inString) {
      if (c === 0x5c) i += 1;
      else if (c === 0x22) inString = false;
      continue;
    }
    if (c === 0x22) inString = content = true;
    else if (c === 0x5b || c === 0x7b) {
      content = true;
      if (++depth > defaultJsonDepth) return false;
    } else if (c === 0x5d || c === 0x7d) {
      if (--depth < 0) return false;
    } else if (c !== 0x20 && c !== 0x09 && c !== 0x0a && c !== 0x0d) content = true;
  }
  return content && depth === 0 && !inString;
}

/**
 * The events of a stream's payloads, in order, a payload that is not JSON left out: parsed with one JSON.parse for
 * the lot where each payload closes its own brackets and strings and the array has one item per payload (then each
 * item is its payload's value, read alone), else one by one.
 */
export function parseStreamEvents(payloads: readonly string[]): unknown[] {
  if (payloads.length > 1 && payloads.every(closesItself)) {
    try {
      const events = JSON.parse(`[${payloads.join(',')}]`) as unknown[];
      if (events.length === payloads.length) return events;
    } catch {
      // One of them is not JSON: each is read alone below.
    }
  }
  const events: unknown[] = [];
  for (const payload of payloads) {
    try {
      events.push(parseBoundedJson(payload));
    } catch {
      // Not an event: a keep-alive or a provider's stray line.
    }
  }
  return events;
}

/** The provider's message when a streamed event is an error report (either family), else undefined. */
function streamedError(event: Record<string, any>): string | undefined {
  const error = event?.error;
  if (!error && event?.type !== 'error') return undefined;
  if (typeof error === 'string') return error;
  if (typeof error?.message === 'string' && error.message) return error.message;
  return JSON.stringify(error ?? event);
}

/** The error of an answer the provider itself stopped early: at its output limit or its content filter. */
function cutByStopReason(reason: unknown, outputChars: number): ModelRequestError | undefined {
  if (reason === 'length' || reason === 'max_tokens') {
    return new ModelRequestError(translate('models.transport.outputLimit'), 'output_truncated', false, outputChars);
  }
  if (reason === 'content_filter' || reason === 'refusal') {
    return new ModelRequestError(translate('models.transport.contentFiltered'), 'content_filtered', false, outputChars);
  }
  return undefined;
}

/**
 * How a stream ended. It is whole only after its end marker ("[DONE]", the messages family's "message_stop") or a
 * provider's ordinary stop reason; a stop at the output limit or the content filter, or a stream closed before
 * either, leaves the answer cut, and the text received so far goes with the error.
 */
class StreamEnding {
  private done = false;
  private stopReason: unknown;

  constructor(private readonly family: 'messages' | 'chat' | 'ndjson') {}

  note(event: Record<string, any>): void {
    if (this.family === 'ndjson') {
      // Ollama's own endpoints: the last object says "done", with why it stopped.
      if (event?.done === true) this.done = true;
      if (event?.done === true && typeof event?.done_reason === 'string' && event.done_reason) this.stopReason = event.done_reason;
      return;
    }
    if (this.family === 'messages') {
      if (event?.type === 'message_stop') this.done = true;
      if (event?.type === 'message_delta' && event?.delta?.stop_reason) this.stopReason = event.delta.stop_reason;
      return;
    }
    const reason = event?.choices?.[0]?.finish_reason;
    if (typeof reason === 'string' && reason) this.stopReason = reason;
  }

  markDone(): void {
    this.done = true;
  }

  /** Whether the end marker arrived: nothing of the answer follows it, whether or not the connection closes. */
  get ended(): boolean {
    return this.done;
  }

  /** Throws when the answer did not end whole. */
  check(outputChars: number): void {
    const cut = cutByStopReason(this.stopReason, outputChars);
    if (cut) throw cut;
    if (this.done || this.stopReason) return;
    throw new ModelRequestError(translate('models.transport.streamIncomplete'), 'stream_incomplete', outputChars === 0, outputChars);
  }
}

/** The whole call made once through the core's relay, handed on as one piece. */
async function* wholeThroughCore(config: ChatProviderConfig, messages: ChatMessage[], options: ChatOptions): AsyncGenerator<string> {
  const whole = await requestOnce(config, messages, options);
  yield whole.content;
  const cut = cutByStopReason(whole.finishReason, whole.content.length);
  if (cut) throw cut;
}

/** Whether the key is the core's marker for a key this session was not shown: only the core can put the stored one in. */
const keyHeldByCore = (config: ChatProviderConfig) => inDesktopShell && isStoredSecretMarker(config.apiKey);

/** The longest the stream reader works through text already received before it lets the page draw. */
const STREAM_SLICE_MS = 12;
/** Events parsed together: a batch is well within a slice, so the reader still lets the page draw in time. */
const EVENTS_PER_PARSE = 256;

export async function* streamChat(config: ChatProviderConfig, messages: ChatMessage[], options: ChatOptions = {}): AsyncGenerator<string> {
  if (keyHeldByCore(config)) {
    yield* wholeThroughCore(config, messages, options);
    return;
  }
  resolveProvider(config);
  const url = requestUrl(config);
  const budget = chatTimeBudget(config, messages, options.timeoutMs);
  const firstLimit = Math.min(options.firstTokenTimeoutMs || 60000, budget);
  const idleLimit = Math.min(options.streamIdleTimeoutMs || 45000, budget);
  const controller = new AbortController();
  type TimerKind = 'first_token_timeout' | 'stream_idle_timeout' | 'model_total_timeout';
  let reason: TimerKind | undefined;
  let outputChars = 0;
  const fire = (kind: TimerKind) => () => {
    reason ??= kind;
    controller.abort();
  };
  const totalTimer = setTimeout(fire('model_total_timeout'), budget);
  let stepTimer = setTimeout(fire('first_token_timeout'), firstLimit);
  const rearmIdle = () => {
    clearTimeout(stepTimer);
    stepTimer = setTimeout(fire('stream_idle_timeout'), idleLimit);
  };
  const onCancel = () => controller.abort();
  if (options.signal?.aborted) controller.abort();
  options.signal?.addEventListener('abort', onCancel);
  const anthropic = usesMessagesFamily(config);
  try {
    const response = await fetch(url, {
      method: 'POST',
      headers: buildChatHeaders(config),
      body: JSON.stringify(buildBody(config, messages, true, options)),
      signal: controller.signal,
    });
    if (!response.ok) {
      const text = await response.text();
      let detail: string;
      try {
        const parsed = parseBoundedJson(text) as { error?: { message?: unknown } };
        detail = typeof parsed?.error?.message === 'string' ? parsed.error.message : JSON.stringify(parsed);
      } catch {
        detail = '{}';
      }
      throw statusError(response.status, response.statusText, detail, response.headers);
    }
    if (!response.body) {
      throw new ModelRequestError(translate('models.transport.noReadableStream'), 'provider_error', true);
    }
    const reader = response.body.getReader();
    const decoder = new TextDecoder();
    const splitter = new StreamLineSplitter();
    // Server-sent events from the chat and messages families; newline-delimited JSON from Ollama's own endpoints
    // ("/api/chat", "/api/generate"), one object per line.
    const ndjson = /ndjson|jsonl/i.test(response.headers.get('content-type') ?? '');
    const ending = new StreamEnding(ndjson ? 'ndjson' : anthropic ? 'messages' : 'chat');
    let closed = false;
    const stopReading = () => void reader.cancel().catch(() => undefined);
    let sliceStart = performance.now();
    // The text of the events read so far and not yet handed on: it goes on as one piece per read (or per slice
    // of a long read), not one per event, so a long answer is not handed through the page piece by tiny piece.
    let held: string[] = [];
    const release = () => {
      const text = held.join('');
      held = [];
      return text;
    };
    for (;;) {
      const { done, value } = await reader.read();
      if (done) {
        // An event stream's unfinished last event is dropped, as server-sent events are read; a last JSON line
        // needs no line end after it, so it is read.
        if (!ndjson) {
          ending.check(outputChars);
          return;
        }
        closed = true;
        splitter.feed(`${decoder.decode()}\n`, outputChars);
      } else {
        // Until the answer's first text, the first-data limit stands: events that carry no text (a stream's
        // opening, keep-alives) do not turn it into the longer idle limit.
        if (outputChars > 0) rearmIdle();
        splitter.feed(decoder.decode(value, { stream: true }), outputChars);
      }
      for (;;) {
        // A long read (megabytes arrive at once while the page was busy) is worked through a slice per frame,
        // its lines taken one at a time, so the page draws between.
        if (performance.now() - sliceStart > STREAM_SLICE_MS) {
          if (held.length) yield release();
          await frame();
          sliceStart = performance.now();
        }
        // Events are gathered and parsed a batch at a time: a model sends a few characters per event, and one
        // parse per event is most of the reading of a long answer.
        const payloads: string[] = [];
        let marker = false;
        let more = true;
        // A line past the limit fails after the events before it, as when they were read one at a time: a stream
        // that ended among them has ended.
        let lineFailure: { error: unknown } | undefined;
        while (payloads.length < EVENTS_PER_PARSE) {
          let line: string | undefined;
          try {
            line = splitter.next();
          } catch (error) {
            lineFailure = { error };
            break;
          }
          if (line === undefined) {
            more = false;
            break;
          }
          const payload = ndjson ? line.trim() || undefined : eventData(line);
          if (payload === undefined) continue;
          if (!ndjson && payload === '[DONE]') {
            marker = true;
            break;
          }
          payloads.push(payload);
        }
        for (const event of parseStreamEvents(payloads) as Array<Record<string, any>>) {
          const failure = streamedError(event);
          if (failure) {
            stopReading();
            if (held.length) yield release();
            throw new ModelRequestError(translate('models.transport.streamError', { detail: failure }), 'provider_error', outputChars === 0, outputChars);
          }
          const piece = ndjson
            ? (event?.message?.content ?? event?.response)
            : anthropic
              ? event?.type === 'content_block_delta'
                ? event?.delta?.text
                : undefined
              : event?.choices?.[0]?.delta?.content;
          if (typeof piece === 'string' && piece.length > 0) {
            if (outputChars + piece.length > MAX_ANSWER_CHARS) {
              stopReading();
              if (held.length) yield release();
              throw tooLarge('answerTooLarge', MAX_ANSWER_CHARS, outputChars);
            }
            if (outputChars === 0) rearmIdle();
            outputChars += piece.length;
            held.push(piece);
          }
          ending.note(event);
          if (ending.ended) {
            // A server or proxy may hold the connection open after the end marker; waiting for it to close would
            // turn a finished answer into an idle-limit error.
            stopReading();
            if (held.length) yield release();
            ending.check(outputChars);
            return;
          }
        }
        if (lineFailure) {
          stopReading();
          if (held.length) yield release();
          throw lineFailure.error;
        }
        if (marker) {
          stopReading();
          if (held.length) yield release();
          ending.markDone();
          ending.check(outputChars);
          return;
        }
        if (!more) break;
      }
      if (held.length) yield release();
      if (closed) {
        ending.check(outputChars);
        return;
      }
    }
  } catch (error) {
    if (controller.signal.aborted) {
      if (!reason) throw new ModelRequestError(translate('models.transport.userCancelled'), 'user_cancelled', false, outputChars);
      const limit = reason === 'first_token_timeout' ? firstLimit : reason === 'stream_idle_timeout' ? idleLimit : budget;
      const key = {
        first_token_timeout: 'firstTokenTimeout',
        stream_idle_timeout: 'streamIdleTimeout',
        model_total_timeout: 'totalTimeout',
      }[reason];
      const retryable = reason === 'first_token_timeout' ? true : outputChars === 0;
      throw new ModelRequestError(translate(`models.transport.${key}`, { ms: limit }), reason, retryable, outputChars);
    }
    const message = shownError(error);
    if (inDesktopShell && /load failed/i.test(message)) {
      // The web view could not reach the provider: the whole call goes through the core once.
      yield* wholeThroughCore(config, messages, options);
      return;
    }
    if (isModelRequestError(error)) throw error;
    throw new ModelRequestError(message, 'provider_error', true, outputChars);
  } finally {
    clearTimeout(totalTimer);
    clearTimeout(stepTimer);
    options.signal?.removeEventListener('abort', onCancel);
  }
}

export interface ChatResult {
  content: string;
  finishReason?: string;
  raw: unknown;
}

function textOf(value: unknown): string {
  if (typeof value === 'string') return value;
  if (Array.isArray(value)) {
    return value
      .map((item) => {
        if (typeof item === 'string') return item;
        for (const key of ['text', 'content', 'summary', 'data']) {
          if (typeof item?.[key] === 'string') return item[key] as string;
        }
        return '';
      })
      .join('');
  }
  return '';
}

async function requestOnce(config: ChatProviderConfig, messages: ChatMessage[], options: ChatOptions): Promise<ChatResult> {
  resolveProvider(config);
  const url = requestUrl(config);
  const budget = chatTimeBudget(config, messages, options.timeoutMs);
  const body = buildBody(config, messages, false, options) as { max_tokens: number };
  const chars = messages.reduce((sum, m) => sum + (m.content?.length ?? 0), 0);
  console.info(
    `[AI API] ${loggableUrl(url)} model=${resolveModelName(config)} max_tokens=${body.max_tokens} messages=${messages.length} chars=${chars} budget=${budget}ms`,
  );
  const init: RequestInit = { method: 'POST', headers: buildChatHeaders(config), body: JSON.stringify(body) };
  const controller = new AbortController();
  let timedOut = false;
  const timer = setTimeout(() => {
    timedOut = true;
    controller.abort();
  }, budget);
  const onCancel = () => controller.abort();
  if (options.signal?.aborted) controller.abort();
  options.signal?.addEventListener('abort', onCancel);
  const timeoutError = () =>
    timedOut
      ? new ModelRequestError(translate('models.transport.totalTimeout', { ms: budget }), 'model_total_timeout', true)
      : new ModelRequestError(translate('models.transport.userCancelled'), 'user_cancelled', false);
  let response: Response;
  let text: string;
  // The time budget covers the whole answer: a provider that stalls inside the body is cut off too.
  try {
    try {
      response = keyHeldByCore(config) ? await proxyFetch(url, init, budget) : await fetch(url, { ...init, signal: controller.signal });
    } catch (error) {
      if (controller.signal.aborted) throw timeoutError();
      const message = shownError(error);
      if (inDesktopShell && /load failed|failed to fetch|networkerror/i.test(message)) {
        console.warn('[AI API] direct request failed, retrying through the core relay');
        response = await proxyFetch(url, init, budget);
      } else if (isModelRequestError(error)) {
        throw error;
      } else {
        throw new ModelRequestError(message, 'provider_error', true);
      }
    }
    try {
      text = await response.text();
    } catch (error) {
      if (controller.signal.aborted) throw timeoutError();
      throw new ModelRequestError(shownError(error), 'provider_error', true);
    }
  } finally {
    clearTimeout(timer);
    options.signal?.removeEventListener('abort', onCancel);
  }
  if (!response.ok) throw statusError(response.status, response.statusText, providerMessage(text), response.headers);
  let raw: any;
  try {
    raw = parseBoundedJson(text);
  } catch (error) {
    throw new Error(translate('models.transport.invalidJson', { detail: shownError(error) }));
  }
  let content: string;
  let reasoning = '';
  let finishReason: string | undefined;
  if (usesMessagesFamily(config)) {
    content = textOf(raw?.content);
    finishReason = raw?.stop_reason ?? undefined;
  } else {
    const first = raw?.choices?.[0];
    const message = first?.message;
    content = textOf(message?.content) || textOf(raw?.output_text) || textOf(raw?.text);
    reasoning = textOf(message?.reasoning_content) || textOf(message?.reasoning) || textOf(message?.reasoning_details);
    finishReason = first?.finish_reason ?? undefined;
  }
  if (!content.trim()) {
    console.warn('[AI API] empty content; likely causes: max_tokens too small, a reasoning-only model, a wrong model name', raw);
    throw new Error(translate(reasoning.trim() ? 'models.transport.reasoningOnly' : 'models.transport.emptyContent'));
  }
  return { content, finishReason, raw };
}

/**
 * The two call forms: (config, messages, options), or (messages, options) with the active model of the
 * settings.
 */
async function resolveCall<O>(
  first: ChatProviderConfig | ChatMessage[],
  second: ChatMessage[] | O | undefined,
  third: O | undefined,
): Promise<[ChatProviderConfig, ChatMessage[], O]> {
  if (Array.isArray(first)) {
    const active = await getActiveModelConfig();
    if (!active) throw new Error(translate('models.transport.noActiveModel'));
    return [active, first, (second ?? {}) as O];
  }
  return [first, (second ?? []) as ChatMessage[], (third ?? {}) as O];
}

export function requestChat(messages: ChatMessage[], options?: ChatOptions): Promise<string>;
export function requestChat(config: ChatProviderConfig, messages: ChatMessage[], options?: ChatOptions): Promise<string>;
export async function requestChat(
  configOrMessages: ChatProviderConfig | ChatMessage[],
  second?: ChatMessage[] | ChatOptions,
  third?: ChatOptions,
): Promise<string> {
  const [config, messages, options] = await resolveCall<ChatOptions>(configOrMessages, second, third);
  return (await requestOnce(config, messages, options)).content;
}

// Sent to the model, not shown: the same words in every interface language.
const CONTINUE_JSON = [
  '上一次回答在 JSON 中途被截断。',
  '请从中断位置继续输出剩余 JSON 内容。',
  '不要重复已经输出的内容，不要解释，不要添加 Markdown 代码块。',
];
const CONTINUE_TEXT = ['上一次回答被截断。', '请从中断位置继续输出剩余报告内容。', '不要重复已经输出的内容，不要解释。'];

/** True when `text` holds one whole JSON value (a surrounding code fence allowed), else by the brace test. */
export function isCompleteJson(text: string): boolean {
  let body = text.trim();
  if (!body) return false;
  const fenced = /^```(?:json)?\s*([\s\S]*?)\s*`{0,3}$/i.exec(body);
  if (fenced && body.startsWith('```')) body = fenced[1].trim();
  try {
    parseBoundedJson(body);
    return true;
  } catch {
    // fall through to the brace test
  }
  let depth = 0;
  let seen = false;
  let inString = false;
  let escaped = false;
  for (const ch of body) {
    if (inString) {
      if (escaped) escaped = false;
      else if (ch === '\\') escaped = true;
      else if (ch === '"') inString = false;
      continue;
    }
    if (ch === '"') inString = true;
    else if (ch === '{') {
      depth += 1;
      seen = true;
    } else if (ch === '}') {
      depth -= 1;
      if (depth < 0) return false;
    }
  }
  return seen && depth === 0 && !inString;
}

export function requestChatWithContinuation(messages: ChatMessage[], options?: ContinuationOptions): Promise<string>;
export function requestChatWithContinuation(config: ChatProviderConfig, messages: ChatMessage[], options?: ContinuationOptions): Promise<string>;
export async function requestChatWithContinuation(
  configOrMessages: ChatProviderConfig | ChatMessage[],
  second?: ChatMessage[] | ContinuationOptions,
  third?: ContinuationOptions,
): Promise<string> {
  const [config, messages, options] = await resolveCall<ContinuationOptions>(configOrMessages, second, third);
  const expectJson = options.expectJson ?? false;
  const maxContinuations = options.maxContinuations ?? 2;
  const prompt = options.continuationPrompt ?? (expectJson ? CONTINUE_JSON : CONTINUE_TEXT).join('\n');
  const first = await requestOnce(config, messages, options);
  let text = first.content;
  let finish = first.finishReason;
  const cutOff = () => finish === 'length' || finish === 'max_tokens' || (expectJson && !isCompleteJson(text));
  for (let made = 0; cutOff() && made < maxContinuations; made += 1) {
    console.warn(`[AI API] answer cut off (${finish ?? 'incomplete JSON'}), asking for continuation ${made + 1}`);
    const next = await requestOnce(config, [...messages, { role: 'assistant', content: text }, { role: 'user', content: prompt }], options);
    text += next.content;
    finish = next.finishReason;
  }
  return text;
}

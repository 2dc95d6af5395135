/**
 * The checks behind the chat-model settings: a test call per provider family, model listing, and the
 * preparation of a record before it is saved or tested. Calls leave through the shell's HTTP request
 * function, so inside the desktop shell they use the core's relay.
 */
import { parseBoundedJson } from '../../shell/boundedJson';
import { shownError } from '../../shell/coreErrors';
import { translate } from '../../shell/i18n';
import { proxyFetch } from '../../shell/proxyFetch';
import { type ChatProviderConfig, findProvider, providerDisplayName } from './registry';
import {
  buildChatHeaders,
  chatCompletionsUrl,
  isAnthropicCodingPlan,
  messagesUrl,
  normalizeBaseUrl,
  onHost,
  resolveModelName,
  ZHIPU_BASE_URL,
  ZHIPU_MAIN_HOST,
  ZHIPU_SECOND_HOST,
} from './transport';
import { isRecord, withoutOneSlash } from './shapes';

export interface ModelTestResult {
  success: boolean;
  message: string;
  latency?: number;
  modelInfo?: { model: string; provider: string };
  apiResponse?: unknown;
  models?: string[];
}

// A stored retry count is never trusted beyond this many repeats.
const MAX_RETRIES = 10;

interface TestSettingsInUse {
  message: string;
  timeout: number;
  retries: number;
}

function settingsOf(config: ChatProviderConfig): TestSettingsInUse {
  const s = config.testSettings ?? {};
  const retries = typeof s.retryCount === 'number' && s.retryCount > 0 ? Math.min(Math.trunc(s.retryCount), MAX_RETRIES) : 0;
  return {
    message: s.testMessage || 'Hello',
    timeout: typeof s.timeout === 'number' && s.timeout > 0 ? s.timeout : 30000,
    retries,
  };
}

const sleep = (ms: number) => new Promise((resolve) => setTimeout(resolve, ms));
const displayName = (config: ChatProviderConfig) => providerDisplayName(config.provider);

/**
 * Up to retries + 1 attempts; only an attempt that got no answer is repeated, 1 s × the attempt number later.
 */
async function send(
  url: string,
  init: RequestInit,
  settings: TestSettingsInUse,
): Promise<{ response: Response; error?: undefined } | { response?: undefined; error: unknown }> {
  let last: unknown;
  for (let attempt = 0; attempt <= settings.retries; attempt += 1) {
    if (attempt > 0) await sleep(1000 * attempt);
    try {
      return { response: await proxyFetch(url, init, settings.timeout) };
    } catch (error) {
      last = error;
    }
  }
  return { error: last };
}

/** An answer as JSON when it says so (unparsable: {}), else its text, parsed when it is JSON after all. */
async function readAnswer(response: Response): Promise<unknown> {
  const type = response.headers.get('content-type') ?? '';
  const text = await response.text();
  if (type.includes('application/json')) {
    try {
      return parseBoundedJson(text);
    } catch {
      return {};
    }
  }
  if (!text) return {};
  try {
    return parseBoundedJson(text);
  } catch {
    return text;
  }
}

function providerText(answer: unknown): string {
  if (typeof answer === 'string') return answer;
  if (!isRecord(answer)) return '';
  for (const value of [answer.error?.message, answer.message, answer.detail]) {
    if (typeof value === 'string' && value) return value;
  }
  return '';
}

const KIMI_AGENTS_ONLY = /Kimi For Coding is currently only available for Coding Agents/i;

/** The failure text of a chat test or listing that got an HTTP error answer. */
function httpFailure(response: Response, answer: unknown): string {
  const text = providerText(answer);
  if (response.status === 403 && KIMI_AGENTS_ONLY.test(text)) return translate('models.checks.kimiAgentsOnly');
  const head = translate('models.checks.failedStatus', { status: response.status, statusText: response.statusText });
  return text ? `${head} - ${text}` : head;
}

function noAnswer(error: unknown): string {
  return translate('models.checks.failed', { detail: shownError(error) || translate('models.checks.unknownError') });
}

const elapsed = (started: number) => Math.round(performance.now() - started);

function okResult(config: ChatProviderConfig, model: string, started: number, apiResponse: unknown, provider = displayName(config)) {
  return {
    success: true,
    message: translate('models.checks.modelAnswered', { model }),
    latency: elapsed(started),
    modelInfo: { model, provider },
    apiResponse,
  };
}

async function chatTest(config: ChatProviderConfig, base: string): Promise<ModelTestResult> {
  const settings = settingsOf(config);
  const model = resolveModelName(config);
  const started = performance.now();
  const sent = await send(
    chatCompletionsUrl(base, config.provider),
    {
      method: 'POST',
      headers: buildChatHeaders(config),
      body: JSON.stringify({ model, messages: [{ role: 'user', content: settings.message }], max_tokens: 10 }),
    },
    settings,
  );
  if (!sent.response) return { success: false, message: noAnswer(sent.error), latency: elapsed(started) };
  const answer = await readAnswer(sent.response);
  if (!sent.response.ok) {
    return { success: false, message: httpFailure(sent.response, answer), latency: elapsed(started), apiResponse: answer };
  }
  return okResult(config, model, started, answer);
}

async function anthropicTest(config: ChatProviderConfig, base: string): Promise<ModelTestResult> {
  const model = resolveModelName(config);
  if (!model) return { success: false, message: translate('models.checks.anthropicModelRequired') };
  const settings = settingsOf(config);
  const codingPlan = isAnthropicCodingPlan(config);
  const url = codingPlan ? messagesUrl(base) : `${base}/v1/messages`;
  const key = config.apiKey ?? '';
  const started = performance.now();
  const sent = await send(
    url,
    {
      method: 'POST',
      headers: {
        'Content-Type': 'application/json',
        'x-api-key': key,
        Authorization: `Bearer ${key}`,
        'anthropic-version': '2023-06-01',
      },
      body: JSON.stringify({ model, max_tokens: 10, messages: [{ role: 'user', content: settings.message }] }),
    },
    settings,
  );
  return familyAnswer(config, sent, model, started, codingPlan ? 'Coding Plan' : 'Anthropic');
}

/** The result of an Anthropic or Gemini test: its error object's message follows the status. */
async function familyAnswer(
  config: ChatProviderConfig,
  sent: Awaited<ReturnType<typeof send>>,
  model: string,
  started: number,
  provider: string,
): Promise<ModelTestResult> {
  if (!sent.response) return { success: false, message: noAnswer(sent.error), latency: elapsed(started) };
  const answer = await readAnswer(sent.response);
  if (!sent.response.ok) {
    let message = translate('models.checks.failedStatus', { status: sent.response.status, statusText: sent.response.statusText });
    if (isRecord(answer) && answer.error !== undefined) {
      const detail = typeof answer.error?.message === 'string' ? answer.error.message : JSON.stringify(answer.error);
      message = `${message} - ${detail}`;
    }
    return { success: false, message, latency: elapsed(started), apiResponse: answer };
  }
  return okResult(config, model, started, answer, provider);
}

async function geminiTest(config: ChatProviderConfig, base: string): Promise<ModelTestResult> {
  if (!config.apiKey) return { success: false, message: translate('models.checks.geminiKeyRequired') };
  const model = resolveModelName(config);
  if (!model) return { success: false, message: translate('models.checks.geminiModelRequired') };
  const settings = settingsOf(config);
  // Key and model are path and query values, never parts of the URL's structure.
  const url = `${base}/v1beta/models/${encodeURIComponent(model)}:generateContent?key=${encodeURIComponent(config.apiKey)}`;
  const started = performance.now();
  const sent = await send(
    url,
    {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ contents: [{ parts: [{ text: settings.message }] }] }),
    },
    settings,
  );
  return familyAnswer(config, sent, model, started, 'Google Gemini');
}

async function ollamaTest(config: ChatProviderConfig, base: string): Promise<ModelTestResult> {
  const settings = settingsOf(config);
  const started = performance.now();
  const model = config.modelName;
  if (!model) {
    const sent = await send(`${base}/api/tags`, { method: 'GET' }, settings);
    if (!sent.response) return { success: false, message: noAnswer(sent.error), latency: elapsed(started) };
    const answer = await readAnswer(sent.response);
    if (!sent.response.ok) {
      return { success: false, message: httpFailure(sent.response, answer), latency: elapsed(started), apiResponse: answer };
    }
    const first = isRecord(answer) && Array.isArray(answer.models) ? answer.models[0]?.name : undefined;
    return {
      success: true,
      message: translate('models.checks.connected'),
      latency: elapsed(started),
      modelInfo: { model: typeof first === 'string' && first ? first : 'unknown', provider: 'Ollama' },
      apiResponse: answer,
    };
  }
  const headers = { 'Content-Type': 'application/json' };
  const chat = await send(
    chatCompletionsUrl(base, 'ollama'),
    {
      method: 'POST',
      headers,
      body: JSON.stringify({ model, messages: [{ role: 'user', content: settings.message }], max_tokens: 10 }),
    },
    settings,
  );
  if (chat.response?.ok) return okResult(config, model, started, await readAnswer(chat.response), 'Ollama');
  // An older Ollama without the compatible endpoint still answers its own generate call.
  const generate = await send(
    `${base}/api/generate`,
    { method: 'POST', headers, body: JSON.stringify({ model, prompt: settings.message, stream: false }) },
    settings,
  );
  if (!generate.response) return { success: false, message: noAnswer(generate.error), latency: elapsed(started) };
  const answer = await readAnswer(generate.response);
  if (!generate.response.ok) {
    return {
      success: false,
      message: translate('models.checks.failedStatus', { status: generate.response.status, statusText: generate.response.statusText }),
      latency: elapsed(started),
      apiResponse: answer,
    };
  }
  return okResult(config, model, started, answer, 'Ollama');
}

async function genericTest(config: ChatProviderConfig, base: string): Promise<ModelTestResult> {
  if (config.modelName) return chatTest(config, base);
  const listed = await listProviderModels(config);
  if (!listed.success) return listed;
  return {
    ...listed,
    message: translate('models.checks.connected'),
    modelInfo: { model: listed.models?.[0] ?? 'unknown', provider: displayName(config) },
  };
}

/** One test call of a chat-model configuration, by its provider's family. */
export async function testProviderConfig(config: ChatProviderConfig): Promise<ModelTestResult> {
  if (!config.baseUrl?.trim()) return { success: false, message: translate('models.checks.baseUrlEmpty') };
  const info = findProvider(config.provider);
  if (!info) return { success: false, message: translate('models.checks.unsupportedProvider', { provider: config.provider }) };
  if (info.requiresApiKey && !config.apiKey) {
    return { success: false, message: translate('models.checks.apiKeyEmpty', { name: providerDisplayName(info.id) }) };
  }
  const base = normalizeBaseUrl(config.baseUrl);
  try {
    switch (config.provider) {
      case 'anthropic':
        return await anthropicTest(config, base);
      case 'google':
        return await geminiTest(config, base);
      case 'ollama':
        return await ollamaTest(config, base);
      case 'openai':
      case 'azure':
      case 'vllm':
      case 'openrouter':
      case 'aihubmix':
      case 'coding_plan':
        return isAnthropicCodingPlan(config) ? await anthropicTest(config, base) : await genericTest(config, base);
      default:
        return await genericTest(config, base);
    }
  } catch (error) {
    return { success: false, message: translate('models.checks.connectionError', { detail: shownError(error) }) };
  }
}

/** Every given configuration tested at once, by provider id. */
export async function testAllProviders(configs: ChatProviderConfig[]): Promise<Record<string, ModelTestResult>> {
  const results = await Promise.all(configs.map((config) => testProviderConfig(config)));
  return Object.fromEntries(configs.map((config, index) => [config.provider, results[index]]));
}

/** Where a provider lists its models; empty when it offers no list. */
export function modelsUrl(baseUrl: string, providerId: string): string {
  const n = withoutOneSlash(baseUrl);
  const s = n.toLowerCase();
  if (providerId === 'coding_plan') return '';
  if (s.endsWith('/models')) return n;
  if (s.endsWith('/chat/completions')) return `${n.slice(0, -'/chat/completions'.length)}/models`;
  if (s.endsWith('/completions')) return `${n.slice(0, -'/completions'.length)}/models`;
  if (providerId === 'zhipu' || onHost(s, [ZHIPU_MAIN_HOST, ZHIPU_SECOND_HOST])) return '';
  return s.endsWith('/v1') ? `${n}/models` : `${n}/v1/models`;
}

/** The model ids of a listing answer (`data`, else `models`, else `result`). */
export function parseModelList(answer: unknown): string[] {
  if (!isRecord(answer)) return [];
  const list = answer.data ?? answer.models ?? answer.result;
  if (!Array.isArray(list)) return [];
  return list
    .map((item) => {
      if (typeof item === 'string') return item;
      if (isRecord(item)) {
        if (typeof item.id === 'string') return item.id;
        if (typeof item.name === 'string') return item.name;
      }
      return '';
    })
    .filter((id) => id !== '');
}

export function noModelListHint(config: Pick<ChatProviderConfig, 'provider' | 'baseUrl'>): string {
  const base = (config.baseUrl ?? '').toLowerCase();
  if (config.provider === 'coding_plan' || base.includes('/coding') || base.includes('coding.')) {
    return translate('models.checks.hintCodingPlan');
  }
  if (['custom', 'vllm', 'ollama'].includes(config.provider)) return translate('models.checks.hintLocal');
  return translate('models.checks.hintOther');
}

/** The models a provider offers, with the test's time-out and retries. */
export async function listProviderModels(config: ChatProviderConfig): Promise<ModelTestResult> {
  const base = normalizeBaseUrl(config.baseUrl ?? '');
  if (config.provider === 'zhipu' || onHost(base.toLowerCase(), [ZHIPU_MAIN_HOST])) {
    return { success: false, message: translate('models.checks.zhipuNoList') };
  }
  const url = config.provider === 'ollama' ? `${base}/api/tags` : modelsUrl(base, config.provider);
  const hint = noModelListHint(config);
  if (!url) return { success: false, message: hint };
  const settings = settingsOf(config);
  const started = performance.now();
  const sent = await send(url, { method: 'GET', headers: buildChatHeaders(config) }, settings);
  if (!sent.response) {
    const detail = shownError(sent.error) || translate('models.checks.unknownError');
    return { success: false, message: translate('models.checks.listFailed', { detail }), latency: elapsed(started) };
  }
  const answer = await readAnswer(sent.response);
  if (!sent.response.ok) {
    return {
      success: false,
      message: translate('models.checks.listHttpFailed', { failure: httpFailure(sent.response, answer), hint }),
      latency: elapsed(started),
      apiResponse: answer,
    };
  }
  const models = parseModelList(answer);
  if (models.length === 0) return { success: false, message: hint, latency: elapsed(started), apiResponse: answer };
  return {
    success: true,
    message: translate('models.checks.listed'),
    latency: elapsed(started),
    models,
    modelInfo: { model: models[0], provider: displayName(config) },
    apiResponse: answer,
  };
}

/**
 * Zhipu's base URL as the settings keep it: a scheme, no trailing "/", and on its open platform the fixed
 * API base whatever endpoint path was pasted.
 */
export function rewriteZhipuBaseUrl(value: string): string {
  let url = value.trim();
  if (!url) return url;
  if (!/^https?:\/\//i.test(url)) url = `https://${url}`;
  url = withoutOneSlash(url);
  if (!onHost(url.toLowerCase(), [ZHIPU_MAIN_HOST])) return url;
  for (const ending of ['/v1/chat/completions', '/chat/completions', '/v1']) {
    if (url.toLowerCase().endsWith(ending)) {
      url = url.slice(0, -ending.length);
      break;
    }
  }
  return url.toLowerCase().includes('/api/paas/v4') ? url : ZHIPU_BASE_URL;
}

/** A record as it is saved or tested: Zhipu's URL rewritten and the model name the endpoint requires. */
export function prepareProviderRecord(config: ChatProviderConfig): ChatProviderConfig {
  const baseUrl = config.provider === 'zhipu' ? rewriteZhipuBaseUrl(config.baseUrl ?? '') : config.baseUrl;
  const prepared = { ...config, baseUrl };
  return { ...prepared, modelName: resolveModelName(prepared) };
}

/** "configured" when a record is enabled, has a base URL and, where required, an API key. */
export function providerStatus(config: ChatProviderConfig | undefined): 'configured' | 'unconfigured' {
  if (!config || config.enabled !== true || !config.baseUrl) return 'unconfigured';
  return findProvider(config.provider)?.requiresApiKey && !config.apiKey ? 'unconfigured' : 'configured';
}

/** Whether "check all" can test a record: base URL, model name and, where required, a key. */
export function isTestable(config: ChatProviderConfig): boolean {
  if (!config.baseUrl || !config.modelName) return false;
  return !(findProvider(config.provider)?.requiresApiKey && !config.apiKey);
}

/**
 * Embedding and reranker settings: defaults, local presets, the embedding endpoint rules, the detection of
 * known services by host, and the test calls (straight from the web view, bounded in time).
 */
import { brandConfig } from '../../shell/brand';
import { parseBoundedJson } from '../../shell/boundedJson';
import { translate } from '../../shell/i18n';
import { currentLanguage, type Language } from '../../shell/language';
import type { EmbeddingConfig, RerankerConfig } from './modelConfig';
import { onHost, ZHIPU_SECOND_HOST } from './transport';
import { isRecord, withoutOneSlash } from './shapes';

export const defaultEmbeddingConfig = (): EmbeddingConfig => ({
  provider: 'openai',
  mode: 'api',
  apiKey: '',
  baseUrl: 'https://api.openai.com/v1',
  modelName: 'text-embedding-3-small',
  enabled: false,
});

export const defaultRerankerConfig = (): RerankerConfig => ({
  provider: 'openai',
  mode: 'api',
  schema: 'custom',
  apiKey: '',
  baseUrl: 'https://rerank.example.com',
  endpointPath: '/rerank',
  modelName: 'reranker-model',
  enabled: false,
  topN: 8,
  timeoutMs: 12000,
});

export type LocalEmbeddingService = 'ollama' | 'vllm' | 'custom';

export const localEmbeddingPresets: Record<LocalEmbeddingService, { provider: string; baseUrl: string; modelName: string }> = {
  ollama: { provider: 'ollama', baseUrl: 'http://localhost:11434', modelName: 'nomic-embed-text' },
  vllm: { provider: 'vllm', baseUrl: 'http://localhost:8000/v1', modelName: 'BAAI/bge-large-zh-v1.5' },
  custom: { provider: 'custom', baseUrl: 'http://localhost:1234/v1', modelName: 'text-embedding-nomic-embed-text-v1.5' },
};

/** The record with a local preset applied: local mode, no key. */
export function applyLocalPreset(config: EmbeddingConfig, service: LocalEmbeddingService): EmbeddingConfig {
  return { ...config, ...localEmbeddingPresets[service], mode: 'local', apiKey: '' };
}

/** The record switched to a cloud API: OpenAI's public embedding model. */
export function applyCloudMode(config: EmbeddingConfig): EmbeddingConfig {
  const cloud = defaultEmbeddingConfig();
  return { ...config, provider: 'openai', mode: 'api', baseUrl: cloud.baseUrl, modelName: cloud.modelName };
}

// Hosts of the services that the embedding rules recognise.
const OPENROUTER = ['openrouter.ai'];
const SILICONFLOW = ['api.siliconflow.cn', 'api.siliconflow.com', 'siliconflow.cn'];
const BAIDU_ENDPOINT = ['aip.baidubce.com'];
const LOCAL_HOSTS = ['localhost', '127.0.0.1'];

const text = (value: unknown) => (typeof value === 'string' ? value : '');

function hostAndPort(url: string): { host: string; port: string } {
  try {
    const parsed = new URL(url);
    return { host: parsed.hostname.toLowerCase(), port: parsed.port };
  } catch {
    return { host: '', port: '' };
  }
}

const isAzure = (s: string) => hostAndPort(s).host.endsWith('.openai.azure.com');

/** Local: local mode, an Ollama or vLLM provider, or a custom provider on this machine. */
export function isLocalEmbedding(config: EmbeddingConfig): boolean {
  const provider = text(config.provider);
  if (config.mode === 'local' || provider === 'ollama' || provider === 'vllm') return true;
  const base = text(config.baseUrl).toLowerCase();
  return provider === 'custom' && ['localhost', '127.0.0.1', '0.0.0.0'].some((host) => base.includes(host));
}

/** The service URL as the test uses it: a scheme, no trailing "/", and the API path of the routers that need one. */
export function embeddingBaseUrl(baseUrl: string, local: boolean): string {
  let url = baseUrl.trim();
  if (!/^https?:\/\//i.test(url)) url = `${local ? 'http' : 'https'}://${url}`;
  url = withoutOneSlash(url);
  const s = url.toLowerCase();
  // Path checks only: a host such as "api.siliconflow.cn" must not count as an "/api" path.
  const path = s.replace(/^https?:\/\/[^/]*/, '');
  if (onHost(s, OPENROUTER) && !path.endsWith('/v1')) {
    if (path.endsWith('/api')) url += '/v1';
    else if (!path.includes('/api')) url += '/api/v1';
  } else if (onHost(s, SILICONFLOW) && !path.includes('/v1')) {
    if (path.endsWith('/api') || !path.includes('/api')) url += '/v1';
  }
  return url;
}

export interface EmbeddingTarget {
  local: boolean;
  /** The service URL after the rules (what the detection line names). */
  baseUrl: string;
  /** The URL the vectors are requested from. */
  url: string;
}

/** Where an embedding configuration's vectors are requested. */
export function embeddingTarget(config: EmbeddingConfig): EmbeddingTarget {
  const local = isLocalEmbedding(config);
  const baseUrl = embeddingBaseUrl(text(config.baseUrl), local);
  const s = baseUrl.toLowerCase();
  const provider = text(config.provider);
  if (local && (provider === 'ollama' || hostAndPort(baseUrl).port === '11434')) {
    return { local, baseUrl, url: s.endsWith('/api') ? `${baseUrl}/embed` : `${baseUrl}/api/embed` };
  }
  let url = baseUrl;
  if (local && (provider === 'vllm' || provider === 'custom') && !s.includes('/v1') && !s.endsWith('/embeddings')) {
    url += '/v1';
  }
  if (!url.toLowerCase().endsWith('/embeddings')) url += '/embeddings';
  return { local, baseUrl, url };
}

/** The locale key naming the service behind a URL, or nothing. */
export function detectEmbeddingService(url: string): string | undefined {
  const s = url.trim().toLowerCase();
  if (!s) return undefined;
  const withScheme = /^https?:\/\//.test(s) ? s : `http://${s}`;
  const { host, port } = hostAndPort(withScheme);
  const local = LOCAL_HOSTS.includes(host);
  const ends = (suffix: string) => host === suffix || host.endsWith(`.${suffix}`);
  if (ends('openrouter.ai')) return 'openrouter';
  if (ends('siliconflow.cn') || ends('siliconflow.com')) return 'siliconflow';
  if (local && port === '11434') return 'ollama';
  if (local && port === '8000') return 'vllm';
  if (local && port === '1234') return 'lmstudio';
  if (ends('openai.azure.com')) return 'azure';
  if (ends('openai.com')) return 'openai';
  if (ends('deepseek.com')) return 'deepseek';
  if (ends('bigmodel.cn') || ends('z.ai')) return 'zhipu';
  if (ends('dashscope.aliyuncs.com')) return 'qwen';
  if (ends('baidubce.com')) return 'baidu';
  if (ends('minimax.chat') || ends('minimaxi.com') || ends('minimax.io')) return 'minimax';
  return undefined;
}

/** The detection line under the URL field: the service's name, and the URL the test will use when it differs. */
export function embeddingDetectionLine(config: EmbeddingConfig): string {
  const service = detectEmbeddingService(text(config.baseUrl));
  if (!service) return '';
  let line = `✓ ${translate('models.embedding.detected')} ${translate(`models.embedding.services.${service}`)}`;
  const typed = text(config.baseUrl).trim().toLowerCase();
  const adjusted = service === 'openrouter' ? !withoutOneSlash(typed).endsWith('/v1') : service === 'siliconflow' && !typed.includes('/v1');
  if (adjusted) line += translate('models.embedding.willUse', { url: embeddingTarget(config).baseUrl });
  return line;
}

export interface EmbeddingTestResult {
  success: boolean;
  message: string;
  /** A setting is missing: nothing was sent. */
  incomplete?: boolean;
  local?: boolean;
  model?: string;
  dimension?: number;
}

// The embedding and reranker calls are given this long before they are abandoned.
const EMBEDDING_TEST_TIMEOUT_MS = 30000;

export async function fetchBounded(url: string, init: RequestInit, timeoutMs: number): Promise<{ response: Response; body: string }> {
  const controller = new AbortController();
  const timer = setTimeout(() => controller.abort(), timeoutMs);
  try {
    const response = await fetch(url, { ...init, signal: controller.signal });
    return { response, body: await response.text() };
  } catch (error) {
    if (controller.signal.aborted) throw new Error(translate('errors.requestTimeout', { ms: timeoutMs }));
    throw error;
  } finally {
    clearTimeout(timer);
  }
}

/** The vectors of an embedding answer: `embeddings`, else [`embedding`], else `data` by `index`. */
export function vectorsOf(answer: unknown): unknown[] | undefined {
  if (!isRecord(answer)) return undefined;
  if (Array.isArray(answer.embeddings)) return answer.embeddings;
  if (answer.embedding !== undefined) return [answer.embedding];
  if (Array.isArray(answer.data)) {
    return [...answer.data]
      .filter(isRecord)
      .sort((a, b) => (Number(a.index) || 0) - (Number(b.index) || 0))
      .map((item) => item.embedding);
  }
  return undefined;
}

/** The headers and body of an embedding request for `inputs`, as each provider wants them. */
export function embeddingRequest(config: EmbeddingConfig, inputs: string[]): { target: EmbeddingTarget; headers: Record<string, string>; body: string } {
  const target = embeddingTarget(config);
  const key = text(config.apiKey);
  const s = target.url.toLowerCase();
  const azure = isAzure(target.url);
  const baidu = onHost(s, BAIDU_ENDPOINT);
  const headers: Record<string, string> = { 'Content-Type': 'application/json' };
  if (key && !baidu) headers.Authorization = onHost(s, [ZHIPU_SECOND_HOST]) ? key : `Bearer ${key}`;
  if (onHost(s, OPENROUTER)) {
    headers['HTTP-Referer'] = typeof location !== 'undefined' ? location.origin : '';
    headers['X-Title'] = brandConfig.productName;
  }
  const body: Record<string, unknown> = azure ? {} : { model: text(config.modelName) };
  body.input = inputs;
  const dimensions = Number(config.dimensions);
  if (Number.isInteger(dimensions) && dimensions > 0 && !azure && !baidu && !target.local) body.dimensions = dimensions;
  return { target, headers, body: JSON.stringify(body) };
}

/** One embedding request for the settings' test. */
export async function testEmbeddingConfig(config: EmbeddingConfig, language: Language = currentLanguage()): Promise<EmbeddingTestResult> {
  const target = embeddingTarget(config);
  const key = text(config.apiKey);
  const model = text(config.modelName);
  if (!key && !target.local) return { success: false, incomplete: true, message: translate('models.embedding.keyFirst') };
  if (!text(config.baseUrl).trim()) return { success: false, incomplete: true, message: translate('models.embedding.urlFirst') };
  if (!model) return { success: false, incomplete: true, message: translate('models.embedding.modelFirst') };

  const { headers, body } = embeddingRequest(config, [translate('models.embedding.testInput', undefined, language)]);
  try {
    const { response, body: answerText } = await fetchBounded(target.url, { method: 'POST', headers, body }, EMBEDDING_TEST_TIMEOUT_MS);
    const type = response.headers.get('content-type') ?? '';
    if (!type.includes('json')) {
      throw new Error(
        [
          translate('models.embedding.notJson'),
          translate('models.embedding.notJsonUrl', { url: target.baseUrl }),
          translate('models.embedding.notJsonKey'),
          translate('models.embedding.notJsonProxy'),
          translate('models.embedding.notJsonType', { type: type || translate('models.embedding.unknownType') }),
        ].join('\n'),
      );
    }
    if (!response.ok) {
      let detail: string;
      try {
        const parsed = parseBoundedJson(answerText) as Record<string, any>;
        detail = typeof parsed?.error === 'string' ? parsed.error : text(parsed?.error?.message);
      } catch {
        detail = translate('models.embedding.errorUnreadable');
      }
      throw new Error(detail ? `HTTP ${response.status}: ${detail}` : `HTTP ${response.status}`);
    }
    const answer = parseBoundedJson(answerText);
    const vectors = vectorsOf(answer);
    const first = vectors?.[0];
    if (!Array.isArray(first)) throw new Error(translate('models.embedding.noVectors'));
    return {
      success: true,
      message: translate('models.embedding.success'),
      local: target.local,
      model: isRecord(answer) && typeof answer.model === 'string' && answer.model ? answer.model : model,
      dimension: first.length,
    };
  } catch (error) {
    const message = error instanceof Error && error.message ? error.message : translate('models.embedding.failed');
    return { success: false, message };
  }
}

// The rerank test's fixed query and documents (the third one is unrelated on purpose).
const RERANK_QUERY = '如何处理核心交换机链路抖动告警？';
const RERANK_DOCUMENTS = [
  '变更步骤：确认链路状态、排查端口错误包、记录告警时间窗口。',
  '基线配置：核心交换机应启用 LLDP 与端口错误监控。',
  '无关内容：办公室打印机更换流程。',
];

export interface RerankerTestResult {
  success: boolean;
  message: string;
  model?: string;
  count?: number;
  sampleScore?: string;
}

/** The rerank URL: the base (a scheme, no trailing "/") and the endpoint path ("/rerank" by default). */
export function rerankUrl(config: RerankerConfig): string {
  let base = text(config.baseUrl).trim();
  if (!/^https?:\/\//i.test(base)) base = `https://${base}`;
  base = withoutOneSlash(base);
  let path = text(config.endpointPath).trim() || '/rerank';
  if (!path.startsWith('/')) path = `/${path}`;
  return base + path;
}

/** One rerank request of three documents for the settings' test. */
export async function testRerankerConfig(config: RerankerConfig): Promise<RerankerTestResult> {
  if (!text(config.baseUrl).trim()) return { success: false, message: translate('models.embedding.urlFirst') };
  const model = text(config.modelName);
  if (!model) return { success: false, message: translate('models.embedding.modelFirst') };
  const timeout = Number(config.timeoutMs) > 0 ? Number(config.timeoutMs) : 12000;
  const topN = Math.min(Number(config.topN) > 0 ? Math.trunc(Number(config.topN)) : 3, RERANK_DOCUMENTS.length);
  const body: Record<string, unknown> = { model, query: RERANK_QUERY, documents: RERANK_DOCUMENTS, top_n: topN };
  if (config.schema === 'cohere') body.return_documents = false;
  const headers: Record<string, string> = { 'Content-Type': 'application/json' };
  const key = text(config.apiKey).trim();
  if (key) headers.Authorization = `Bearer ${key}`;
  try {
    const { response, body: answerText } = await fetchBounded(rerankUrl(config), { method: 'POST', headers, body: JSON.stringify(body) }, timeout);
    if (!response.ok) throw new Error(answerText.slice(0, 200) || `HTTP ${response.status}`);
    let answer: unknown;
    try {
      answer = parseBoundedJson(answerText);
    } catch {
      answer = undefined;
    }
    const results = isRecord(answer) ? (Array.isArray(answer.results) ? answer.results : answer.data) : undefined;
    if (!Array.isArray(results) || results.length === 0) throw new Error(translate('models.reranker.noResults'));
    const first = isRecord(results[0]) ? results[0] : {};
    const score = first.relevance_score ?? first.score;
    return {
      success: true,
      message: translate('models.embedding.success'),
      model,
      count: results.length,
      sampleScore: score === undefined ? 'unknown' : String(score),
    };
  } catch (error) {
    const message = error instanceof Error && error.message ? error.message : translate('models.embedding.failed');
    return { success: false, message };
  }
}

/** The fixed registry of chat provider kinds, the chat configuration record and its token limits. */

import { translate } from '../../shell/i18n';
import { currentLanguage, type Language } from '../../shell/language';

export type ProviderCategory = 'cloud' | 'domestic' | 'coding' | 'local' | 'proxy';

export interface ProviderInfo {
  id: string;
  name: string;
  category: ProviderCategory;
  defaultBaseUrl: string;
  requiresApiKey: boolean;
  defaultModel: string;
  description: string;
  commonModels?: string[];
}

export interface TestSettings {
  timeout: number;
  retryCount: number;
  testMessage: string;
  autoTestOnSave: boolean;
}

export interface ChatProviderConfig {
  provider: string;
  apiKey: string;
  baseUrl: string;
  modelName: string;
  is_default?: boolean;
  temperature?: number;
  maxTokens?: number;
  topP?: number;
  enabled?: boolean;
  testSettings?: Partial<TestSettings>;
  contextWindowTokens?: number;
  [extra: string]: unknown;
}

export const DEFAULT_CONTEXT_WINDOW_TOKENS = 1048576;
export const MIN_CONTEXT_WINDOW_TOKENS = 1024;
export const MAX_CONTEXT_WINDOW_TOKENS = 2097152;
export const DEFAULT_MAX_TOKENS = 32768;
export const MIN_MAX_TOKENS = 128;
export const MAX_MAX_TOKENS = 262144;
export const LEGACY_CONTEXT_VALUES = [160000, 200000, 204800, 262144];

export const providerRegistry: readonly ProviderInfo[] = [
  {
    id: 'openai',
    name: 'OpenAI',
    category: 'cloud',
    defaultBaseUrl: 'https://api.openai.com/v1',
    requiresApiKey: true,
    defaultModel: 'gpt-4o',
    description: 'GPT models through the OpenAI API',
    commonModels: ['gpt-4o', 'gpt-4-turbo', 'gpt-4', 'gpt-3.5-turbo'],
  },
  {
    id: 'anthropic',
    name: 'Anthropic (Claude)',
    category: 'cloud',
    defaultBaseUrl: 'https://api.anthropic.com',
    requiresApiKey: true,
    defaultModel: 'claude-3-5-sonnet-20241022',
    description: 'Claude models through the messages API',
    commonModels: ['claude-3-5-sonnet-20241022', 'claude-3-opus-20240229', 'claude-3-sonnet-20240229'],
  },
  {
    id: 'google',
    name: 'Google Gemini',
    category: 'cloud',
    defaultBaseUrl: 'https://generativelanguage.googleapis.com',
    requiresApiKey: true,
    defaultModel: 'gemini-pro',
    description: 'Gemini models',
  },
  {
    id: 'deepseek',
    name: 'DeepSeek',
    category: 'cloud',
    defaultBaseUrl: 'https://api.deepseek.com',
    requiresApiKey: true,
    defaultModel: 'deepseek-chat',
    description: 'DeepSeek chat and coder models',
    commonModels: ['deepseek-chat', 'deepseek-coder'],
  },
  {
    id: 'mistral',
    name: 'Mistral AI',
    category: 'cloud',
    defaultBaseUrl: 'https://api.mistral.ai',
    requiresApiKey: true,
    defaultModel: 'mistral-large',
    description: 'Mistral models',
  },
  {
    id: 'azure',
    name: 'Azure OpenAI',
    category: 'cloud',
    defaultBaseUrl: 'https://your-resource.openai.azure.com',
    requiresApiKey: true,
    defaultModel: 'gpt-4',
    description: 'OpenAI models hosted in your Azure resource',
    commonModels: ['gpt-4', 'gpt-4-turbo', 'gpt-35-turbo'],
  },
  {
    id: 'qwen',
    name: 'Qwen',
    category: 'domestic',
    defaultBaseUrl: 'https://dashscope.aliyuncs.com/compatible-mode/v1',
    requiresApiKey: true,
    defaultModel: 'qwen-turbo',
    description: 'Qwen models in compatible mode',
    commonModels: ['qwen-turbo', 'qwen-plus', 'qwen-max', 'qwen-max-longcontext'],
  },
  {
    id: 'zhipu',
    name: 'Zhipu AI',
    category: 'domestic',
    defaultBaseUrl: 'https://open.bigmodel.cn/api/paas/v4',
    requiresApiKey: true,
    defaultModel: 'glm-4',
    description: 'GLM models',
    commonModels: ['glm-4', 'glm-4-plus', 'glm-4-flash', 'glm-3-turbo'],
  },
  {
    id: 'coding_plan',
    name: 'Coding Plan',
    category: 'coding',
    defaultBaseUrl: 'https://coding.dashscope.aliyuncs.com/v1',
    requiresApiKey: true,
    defaultModel: 'qwen3.5-plus',
    description: 'Coding-plan subscriptions of several vendors',
    commonModels: [
      'qwen3.5-plus',
      'qianfan-code-latest',
      'kimi-for-coding',
      'mimo-v2-flash',
      'deepseek-v3.2',
      'glm-5',
      'minimax-m2.5',
      'ernie-4.5-turbo-20260402',
    ],
  },
  {
    id: 'ollama',
    name: 'Ollama',
    category: 'local',
    defaultBaseUrl: 'http://localhost:11434',
    requiresApiKey: false,
    defaultModel: 'llama2',
    description: 'Models served by a local Ollama',
  },
  {
    id: 'vllm',
    name: 'vLLM',
    category: 'local',
    defaultBaseUrl: 'http://localhost:8000',
    requiresApiKey: false,
    defaultModel: 'qwen-max',
    description: 'Models served by a local vLLM',
  },
  {
    id: 'openrouter',
    name: 'OpenRouter',
    category: 'proxy',
    defaultBaseUrl: 'https://openrouter.ai/api',
    requiresApiKey: true,
    defaultModel: 'openai/gpt-4',
    description: 'Many vendors behind one router',
  },
  {
    id: 'aihubmix',
    name: 'AIHubMix',
    category: 'proxy',
    defaultBaseUrl: 'https://aihubmix.com/v1',
    requiresApiKey: true,
    defaultModel: 'gpt-4',
    description: 'Many vendors behind one aggregator',
    commonModels: ['gpt-4', 'gpt-3.5-turbo', 'claude-3-opus'],
  },
  {
    id: 'custom',
    name: 'Custom OpenAI-Compatible Endpoint',
    category: 'proxy',
    defaultBaseUrl: 'http://localhost:8000',
    requiresApiKey: false,
    defaultModel: 'custom-model',
    description: 'Any OpenAI-compatible endpoint',
  },
];

export function findProvider(id: string): ProviderInfo | undefined {
  return providerRegistry.find((row) => row.id === id);
}

/** A provider's name as shown: the interface language's name where it has one of its own, else the registry's. */
export function providerDisplayName(id: string, language: Language = currentLanguage()): string {
  const key = `models.tab.providerNames.${id}`;
  const worded = translate(key, undefined, language);
  return worded !== key ? worded : (findProvider(id)?.name ?? id);
}

export function providersByCategory(category: ProviderCategory): ProviderInfo[] {
  return providerRegistry.filter((row) => row.category === category);
}

export function defaultProviderConfig(id: string): ChatProviderConfig {
  const info = findProvider(id);
  if (!info) throw new Error(`Unknown provider: ${id}`);
  return {
    provider: id,
    apiKey: '',
    baseUrl: info.defaultBaseUrl,
    modelName: info.defaultModel ?? '',
    is_default: false,
    temperature: 0.7,
    maxTokens: DEFAULT_MAX_TOKENS,
    topP: 1,
    enabled: false,
    testSettings: { timeout: 30000, retryCount: 0, testMessage: 'Hello', autoTestOnSave: false },
    contextWindowTokens: DEFAULT_CONTEXT_WINDOW_TOKENS,
  };
}

/** A finite number above 0, truncated; anything else is not set. */
function setValue(value: unknown): number | undefined {
  return typeof value === 'number' && Number.isFinite(value) && value > 0 ? Math.trunc(value) : undefined;
}

export function normalizeTokenLimits(config: Pick<ChatProviderConfig, 'contextWindowTokens' | 'maxTokens'>): {
  contextWindowTokens: number;
  maxTokens: number;
  migratedLegacyContext: boolean;
} {
  const context = setValue(config.contextWindowTokens);
  const output = setValue(config.maxTokens);
  const clampContext = (value: number) => Math.min(MAX_CONTEXT_WINDOW_TOKENS, Math.max(MIN_CONTEXT_WINDOW_TOKENS, value));
  // An old record kept its context size in the output field.
  if (context === undefined && output !== undefined && LEGACY_CONTEXT_VALUES.includes(output)) {
    return { contextWindowTokens: clampContext(output), maxTokens: DEFAULT_MAX_TOKENS, migratedLegacyContext: true };
  }
  return {
    contextWindowTokens: context === undefined ? DEFAULT_CONTEXT_WINDOW_TOKENS : clampContext(context),
    maxTokens: output === undefined ? DEFAULT_MAX_TOKENS : Math.min(output, MAX_MAX_TOKENS),
    migratedLegacyContext: false,
  };
}

export function clampMaxTokens<T extends ChatProviderConfig>(config: T, limits: { minTokens?: number; maxTokens?: number; defaultTokens: number }): T {
  const floor = limits.minTokens ?? limits.defaultTokens;
  const ceiling = limits.maxTokens ?? Math.max(floor, limits.defaultTokens);
  const start = typeof config.maxTokens === 'number' && config.maxTokens > 0 ? config.maxTokens : limits.defaultTokens;
  return { ...config, maxTokens: Math.min(ceiling, Math.max(floor, start)) };
}

/**
 * The stored embedding and reranker records in the form the core's knowledge commands read: the core refuses
 * a number that is negative, fractional or a text, so such a field goes as absent rather than failing the call.
 */
import type { CoreEmbeddingConfig, CoreRerankerConfig } from '../../shell/commands/knowledge';
import type { EmbeddingConfig, RerankerConfig } from './modelConfig';

const text = (value: unknown) => (typeof value === 'string' ? value : '');
const textOrNull = (value: unknown) => (typeof value === 'string' ? value : null);
const wholeOrNull = (value: unknown, positive = false) =>
  typeof value === 'number' && Number.isSafeInteger(value) && (positive ? value > 0 : value >= 0) ? value : null;

export function coreEmbeddingConfig(config: EmbeddingConfig): CoreEmbeddingConfig {
  return {
    provider: textOrNull(config.provider),
    mode: textOrNull(config.mode),
    apiKey: text(config.apiKey),
    baseUrl: text(config.baseUrl),
    modelName: text(config.modelName),
    dimensions: wholeOrNull(config.dimensions, true),
  };
}

export function coreRerankerConfig(config: RerankerConfig): CoreRerankerConfig {
  return {
    mode: text(config.mode) || 'api',
    schema: text(config.schema) || 'custom',
    apiKey: text(config.apiKey),
    baseUrl: text(config.baseUrl),
    endpointPath: textOrNull(config.endpointPath),
    modelName: text(config.modelName),
    enabled: typeof config.enabled === 'boolean' ? config.enabled : null,
    topN: wholeOrNull(config.topN),
    timeoutMs: wholeOrNull(config.timeoutMs),
  };
}

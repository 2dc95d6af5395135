import { describe, expect, it } from 'vitest';
import { coreEmbeddingConfig, coreRerankerConfig } from './coreSettings';
import { defaultEmbeddingConfig, defaultRerankerConfig } from './embeddingChecks';

describe('settings as the core reads them', () => {
  it.each([
    [256, 256],
    [0, null],
    [-4, null],
    [1.5, null],
    ['256', null],
    [undefined, null],
  ])('embedding dimensions %s → %s', (dimensions, expected) => {
    expect(coreEmbeddingConfig({ ...defaultEmbeddingConfig(), dimensions }).dimensions).toBe(expected);
  });

  it('keeps the fields the core reads and drops the interface-only ones', () => {
    const embedding = coreEmbeddingConfig({ ...defaultEmbeddingConfig(), apiKey: 'sk-1' });
    expect(embedding).toEqual({
      provider: 'openai',
      mode: 'api',
      apiKey: 'sk-1',
      baseUrl: 'https://api.openai.com/v1',
      modelName: 'text-embedding-3-small',
      dimensions: null,
    });
    const reranker = coreRerankerConfig({ ...defaultRerankerConfig(), enabled: true, topN: -1, timeoutMs: 800.5, endpointPath: undefined });
    expect(reranker).toEqual({
      mode: 'api',
      schema: 'custom',
      apiKey: '',
      baseUrl: 'https://rerank.example.com',
      endpointPath: null,
      modelName: 'reranker-model',
      enabled: true,
      topN: null,
      timeoutMs: null,
    });
    expect(coreRerankerConfig({ apiKey: 'k', enabled: 'yes' })).toMatchObject({ mode: 'api', schema: 'custom', enabled: null });
  });
});

import { describe, expect, it } from 'vitest';
import { clampMaxTokens, defaultProviderConfig, findProvider, normalizeTokenLimits, providerRegistry, providersByCategory } from './registry';

describe('provider registry', () => {
  it('lists the fourteen kinds in order, grouped by category', () => {
    expect(providerRegistry.map((row) => row.id)).toEqual([
      'openai',
      'anthropic',
      'google',
      'deepseek',
      'mistral',
      'azure',
      'qwen',
      'zhipu',
      'coding_plan',
      'ollama',
      'vllm',
      'openrouter',
      'aihubmix',
      'custom',
    ]);
    expect(providersByCategory('local').map((row) => row.id)).toEqual(['ollama', 'vllm']);
    expect(providersByCategory('proxy').map((row) => row.id)).toEqual(['openrouter', 'aihubmix', 'custom']);
    expect(providerRegistry.filter((row) => !row.requiresApiKey).map((row) => row.id)).toEqual(['ollama', 'vllm', 'custom']);
    expect(findProvider('nobody')).toBeUndefined();
  });

  it('gives a new record the defaults and refuses unknown kinds', () => {
    expect(defaultProviderConfig('ollama')).toMatchObject({
      provider: 'ollama',
      apiKey: '',
      baseUrl: 'http://localhost:11434',
      modelName: 'llama2',
      enabled: false,
      is_default: false,
      temperature: 0.7,
      maxTokens: 32768,
      topP: 1,
      contextWindowTokens: 1048576,
      testSettings: { timeout: 30000, retryCount: 0, testMessage: 'Hello', autoTestOnSave: false },
    });
    expect(() => defaultProviderConfig('nobody')).toThrow('Unknown provider: nobody');
  });
});

describe('token limits', () => {
  it('normalise, migrating context sizes stored as output limits', () => {
    const cases: Array<[number | undefined, number | undefined, [number, number, boolean]]> = [
      [undefined, undefined, [1048576, 32768, false]],
      [undefined, 200000, [200000, 32768, true]],
      [undefined, 262144, [262144, 32768, true]],
      [128000, 200000, [128000, 200000, false]],
      [500, 999999, [1024, 262144, false]],
      [9e9, 4096.9, [2097152, 4096, false]],
      [-1, 0, [1048576, 32768, false]],
      [Number.NaN, Number.POSITIVE_INFINITY, [1048576, 32768, false]],
    ];
    for (const [contextWindowTokens, maxTokens, [context, output, migrated]] of cases) {
      expect(normalizeTokenLimits({ contextWindowTokens, maxTokens }), `${contextWindowTokens} ${maxTokens}`).toEqual({
        contextWindowTokens: context,
        maxTokens: output,
        migratedLegacyContext: migrated,
      });
    }
  });

  it('clamp the output limit between floor and ceiling', () => {
    const base = defaultProviderConfig('openai');
    const cases: Array<[number, { minTokens?: number; maxTokens?: number; defaultTokens: number }, number]> = [
      [10, { minTokens: 128, maxTokens: 4096, defaultTokens: 2048 }, 128],
      [9000, { minTokens: 128, maxTokens: 4096, defaultTokens: 2048 }, 4096],
      [0, { minTokens: 128, maxTokens: 4096, defaultTokens: 2048 }, 2048],
      [9000, { defaultTokens: 2048 }, 2048],
    ];
    for (const [maxTokens, limits, expected] of cases) {
      expect(clampMaxTokens({ ...base, maxTokens }, limits).maxTokens).toBe(expected);
    }
  });
});

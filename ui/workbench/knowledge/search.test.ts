import { describe, expect, it } from 'vitest';
import { fnv1aHex } from '../ids';
import { embedQuery, searchKnowledge } from './search';
import { storedTextIn } from '../analyzers/wording';

describe('query embedding settings', () => {
  // Kept in Chinese as runs keep their gaps, and said in English without Chinese.
  it.each([
    [
      'no configuration',
      null,
      'Embedding 模型未配置或未启用，请先在模型设置中配置',
      'No embedding model is set up or it is turned off; set one up in the model settings first',
    ],
    [
      'a disabled one',
      { enabled: false, baseUrl: 'https://x', modelName: 'm', apiKey: 'k' },
      'Embedding 模型未配置或未启用，请先在模型设置中配置',
      'No embedding model is set up or it is turned off; set one up in the model settings first',
    ],
    [
      'a remote one without key',
      { provider: 'openai', baseUrl: 'https://api.example.net', modelName: 'm' },
      'Embedding API Key 未配置',
      'The embedding API key is not set',
    ],
    ['a local one without URL', { mode: 'local', provider: 'ollama', modelName: 'm' }, 'Embedding Base URL 未配置', 'The embedding base URL is not set'],
    [
      'one without model name',
      { mode: 'local', provider: 'ollama', baseUrl: 'http://127.0.0.1:11434' },
      'Embedding 模型名称未配置',
      'The embedding model name is not set',
    ],
  ])('refuses %s before sending anything', async (_name, config, message, english) => {
    const refusal = await embedQuery(['q'], async () => config).catch((error: Error) => error.message);
    expect(refusal).toBe(message);
    expect(storedTextIn('en', refusal as string)).toBe(english);
  });
});

describe('knowledge adapter search', () => {
  const embed = async () => [[0.1, 0.2]];

  it('sends the embedding, defaults and enabled reranker, and completes missing ids', async () => {
    const calls: Array<Record<string, unknown>> = [];
    const result = await searchKnowledge(
      { query: 'q', scopePaths: ['b', 'a'] },
      {
        embed,
        loadReranker: async () => ({ enabled: true, baseUrl: 'http://r' }),
        search: async (args) => {
          calls.push(args);
          return [
            { chunk: { documentName: 'D', content: 'text', chunkIndex: 2, metadata: { sourceLabel: 'vault/x.md' } }, similarity: 0.7, rerankScore: null },
          ];
        },
      },
    );
    expect(calls[0]).toEqual({
      queryText: 'q',
      queryEmbedding: [0.1, 0.2],
      topK: 8,
      minSimilarity: 0.4,
      scopePaths: ['b', 'a'],
      rerankerConfig: { enabled: true, baseUrl: 'http://r' },
    });
    expect(result.metadata.sourceRef).toBe('knowledge:a,b');
    const documentId = `compat-document-${fnv1aHex('vault/x.md\u0000D')}`;
    expect((result.data as any)[0].chunk).toMatchObject({ documentId, id: `compat-chunk-${fnv1aHex(`${documentId}\u00002\u0000text`)}` });
  });

  it.each([
    ['no hit', async () => [], { status: 'partial', gaps: ['选定知识范围内没有达到相关性阈值的内容'] }],
    [
      'a failing search',
      async () => {
        throw new Error('no such command: query_knowledge_base');
      },
      { status: 'failed', error: { code: 'adapter_failed' } },
    ],
    ['an answer that is not a list', async () => ({ hits: [] }), { status: 'failed' }],
  ])('%s', async (_name, search, expected) => {
    const result = await searchKnowledge({ query: 'q', scopePaths: [] }, { embed, loadReranker: async () => ({ enabled: false }), search });
    expect(result).toMatchObject(expected);
    expect(result.metadata.sourceRef).toBe('knowledge:all');
  });
});

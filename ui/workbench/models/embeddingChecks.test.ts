import { afterAll, beforeAll, beforeEach, describe, expect, it } from 'vitest';
import {
  applyCloudMode,
  applyLocalPreset,
  defaultEmbeddingConfig,
  defaultRerankerConfig,
  embeddingDetectionLine,
  embeddingTarget,
  rerankUrl,
  testEmbeddingConfig,
  testRerankerConfig,
} from './embeddingChecks';
import type { EmbeddingConfig } from './modelConfig';
import { type RunningModelServer, startModelServer } from './modelServer.testing';

describe('embedding endpoint rules', () => {
  it('turn a service URL into the URL the vectors come from', () => {
    const cases: Array<[EmbeddingConfig, string, boolean]> = [
      [{ provider: 'openai', baseUrl: 'api.example/v1/' }, 'https://api.example/v1/embeddings', false],
      [{ provider: 'openai', baseUrl: 'https://h/v1/embeddings' }, 'https://h/v1/embeddings', false],
      [{ provider: 'ollama', baseUrl: 'localhost:11434' }, 'http://localhost:11434/api/embed', true],
      [{ provider: 'custom', mode: 'local', baseUrl: 'http://127.0.0.1:11434/api' }, 'http://127.0.0.1:11434/api/embed', true],
      [{ provider: 'vllm', baseUrl: 'http://localhost:8000' }, 'http://localhost:8000/v1/embeddings', true],
      [{ provider: 'custom', baseUrl: 'http://LOCALHOST:1234/v1' }, 'http://LOCALHOST:1234/v1/embeddings', true],
      [{ provider: 'custom', baseUrl: 'https://remote.example' }, 'https://remote.example/embeddings', false],
      [{ provider: 'openai', baseUrl: 'https://openrouter.ai/api' }, 'https://openrouter.ai/api/v1/embeddings', false],
      [{ provider: 'openai', baseUrl: 'https://openrouter.ai' }, 'https://openrouter.ai/api/v1/embeddings', false],
      [{ provider: 'openai', baseUrl: 'https://api.siliconflow.cn' }, 'https://api.siliconflow.cn/v1/embeddings', false],
    ];
    for (const [config, url, local] of cases) {
      expect(embeddingTarget(config), JSON.stringify(config)).toMatchObject({ url, local });
    }
  });

  it('name the service behind a URL and the URL the test will use', () => {
    const cases: Array<[string, string]> = [
      ['https://openrouter.ai/api', '✓ 检测到 OpenRouter, 将自动使用: https://openrouter.ai/api/v1'],
      ['https://openrouter.ai/api/v1', '✓ 检测到 OpenRouter'],
      ['http://localhost:11434', '✓ 检测到 Ollama 本地 Embedding'],
      ['http://127.0.0.1:1234/v1', '✓ 检测到 LM Studio 本地兼容接口'],
      ['https://res.openai.azure.com', '✓ 检测到 Azure OpenAI'],
      ['https://api.openai.com/v1', '✓ 检测到 OpenAI'],
      ['https://nobody.example', ''],
    ];
    for (const [baseUrl, line] of cases) expect(embeddingDetectionLine({ provider: 'openai', baseUrl }), baseUrl).toBe(line);
  });

  it('switch modes with their presets and no key', () => {
    const withKey = { ...defaultEmbeddingConfig(), apiKey: 'sk-1', dimensions: 256 };
    expect(applyLocalPreset(withKey, 'vllm')).toMatchObject({
      provider: 'vllm',
      mode: 'local',
      apiKey: '',
      baseUrl: 'http://localhost:8000/v1',
      modelName: 'BAAI/bge-large-zh-v1.5',
      dimensions: 256,
    });
    expect(applyCloudMode(applyLocalPreset(withKey, 'ollama'))).toMatchObject({
      provider: 'openai',
      mode: 'api',
      baseUrl: 'https://api.openai.com/v1',
      modelName: 'text-embedding-3-small',
    });
    expect(rerankUrl({ baseUrl: 'rr.example/', endpointPath: 'v2/rerank ' })).toBe('https://rr.example/v2/rerank');
    expect(rerankUrl({ baseUrl: 'http://rr.example', endpointPath: '' })).toBe('http://rr.example/rerank');
  });
});

describe('embedding and reranker tests against the scripted provider', () => {
  let server: RunningModelServer;
  beforeAll(async () => {
    server = await startModelServer();
  }, 40000);
  afterAll(() => server?.stop());
  beforeEach(async () => server.clearLog());

  it('read the vector length from each answer shape and send what the service takes', async () => {
    const remote = await testEmbeddingConfig({ provider: 'openai', apiKey: 'sk-e', baseUrl: server.url('/s/ok/v1'), modelName: 'emb', dimensions: 4 });
    expect(remote).toMatchObject({ success: true, local: false, model: 'emb', dimension: 4 });
    const local = await testEmbeddingConfig({ provider: 'ollama', mode: 'local', baseUrl: server.url('/s/ok'), modelName: 'nomic', dimensions: 4 }, 'en-US');
    expect(local).toMatchObject({ success: true, local: true, dimension: 3 });
    const [first, second] = await server.requests();
    expect(first.path).toBe('/v1/embeddings');
    expect(first.headers).toContain('Bearer sk-e');
    expect(JSON.parse(first.body)).toEqual({ model: 'emb', input: ['测试连接'], dimensions: 4 });
    expect(second.path).toBe('/api/embed');
    expect(second.headers.map((h) => h.toLowerCase())).not.toContain('authorization');
    expect(JSON.parse(second.body)).toEqual({ model: 'nomic', input: ['connection test'] });
  });

  it('explain a missing setting, an HTML page and an error answer', async () => {
    const base = { provider: 'openai', apiKey: 'sk-e', baseUrl: server.url('/s/ok/v1'), modelName: 'emb' };
    const cases: Array<[EmbeddingConfig, string | RegExp]> = [
      [{ ...base, apiKey: '' }, '请先配置 API Key'],
      [{ ...base, baseUrl: ' ' }, '请先配置 Base URL'],
      [{ ...base, modelName: '' }, '请先配置模型名称'],
      [
        { ...base, baseUrl: server.url('/s/html/v1') },
        new RegExp(
          `^API 返回了非JSON响应。请检查：\n1\\. Base URL 是否正确（当前: ${server.url('/s/html/v1')}）\n2\\. API Key 是否有效\n3\\. 是否需要配置代理或VPN\n响应类型: text/html$`,
        ),
      ],
      [{ ...base, baseUrl: server.url('/s/status-401/v1') }, 'HTTP 401: scripted failure 401'],
    ];
    for (const [config, message] of cases) {
      const result = await testEmbeddingConfig(config);
      expect(result.success, String(message)).toBe(false);
      expect(result.message).toMatch(message);
    }
  });

  it('rerank three documents, never asking for more than three', async () => {
    const config = { ...defaultRerankerConfig(), baseUrl: server.url('/s/ok'), schema: 'cohere', apiKey: 'rk', modelName: 'bge', topN: 8 };
    expect(await testRerankerConfig(config)).toMatchObject({ success: true, model: 'bge', count: 3, sampleScore: '1' });
    const [request] = await server.requests();
    expect(request.path).toBe('/rerank');
    expect(JSON.parse(request.body)).toMatchObject({ model: 'bge', top_n: 3, return_documents: false });
    expect((await testRerankerConfig({ ...config, baseUrl: server.url('/s/status-500') })).message).toBe('{"error":{"message":"scripted failure 500"}}');
    expect((await testRerankerConfig({ ...config, modelName: '' })).message).toBe('请先配置模型名称');
    expect((await testRerankerConfig({ ...config, endpointPath: '/api/tags' })).message).toBe('返回结果为空或格式不兼容');
  });
});

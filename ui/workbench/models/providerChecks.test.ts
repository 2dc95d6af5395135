import { afterAll, beforeAll, beforeEach, describe, expect, it } from 'vitest';
import { type ChatProviderConfig, defaultProviderConfig, providerDisplayName } from './registry';
import { applyLanguage } from '../../shell/i18n';
import {
  listProviderModels,
  modelsUrl,
  noModelListHint,
  parseModelList,
  prepareProviderRecord,
  rewriteZhipuBaseUrl,
  testAllProviders,
  testProviderConfig,
} from './providerChecks';
import { type RunningModelServer, startModelServer } from './modelServer.testing';

describe('model listing rules', () => {
  it('find the list endpoint of a base URL', () => {
    const cases: Array<[string, string, string]> = [
      ['https://h/v1', 'openai', 'https://h/v1/models'],
      ['https://h/', 'openai', 'https://h/v1/models'],
      ['https://h/v1/models/', 'custom', 'https://h/v1/models'],
      ['https://h/v1/chat/completions', 'custom', 'https://h/v1/models'],
      ['https://h/api/completions', 'custom', 'https://h/api/models'],
      ['https://H/V1', 'custom', 'https://H/V1/models'],
      ['https://plan.example/v1', 'coding_plan', ''],
      ['https://open.bigmodel.cn/api/paas/v4', 'custom', ''],
      ['https://api.z.ai/api/paas/v4', 'openai', ''],
      ['https://any.example/v1', 'zhipu', ''],
    ];
    for (const [base, provider, url] of cases) expect(modelsUrl(base, provider), `${provider} ${base}`).toBe(url);
  });

  it('read model ids from the answer shapes providers use', () => {
    const cases: Array<[unknown, string[]]> = [
      [{ data: [{ id: 'a' }, { id: 'b' }] }, ['a', 'b']],
      [{ models: [{ name: 'llama3' }, 'raw', { other: 1 }, ''] }, ['llama3', 'raw']],
      [{ result: ['x'] }, ['x']],
      [{ data: 'not a list' }, []],
      ['text', []],
      [null, []],
    ];
    for (const [answer, ids] of cases) expect(parseModelList(answer), JSON.stringify(answer)).toEqual(ids);
  });

  it('hint at typing the model name by the kind of endpoint', () => {
    expect(noModelListHint({ provider: 'openai', baseUrl: 'https://x.example/coding/v1' })).toMatch(/^Coding Plan/);
    expect(noModelListHint({ provider: 'coding_plan', baseUrl: 'https://x.example' })).toMatch(/^Coding Plan/);
    expect(noModelListHint({ provider: 'vllm', baseUrl: 'http://h' })).toBe('当前接口可能不提供模型列表，请手动填写模型名后继续测试。');
    expect(noModelListHint({ provider: 'openai', baseUrl: 'https://h' })).toBe('当前接口未返回模型列表，请手动填写模型名后继续测试。');
  });

  it('keep Zhipu on its fixed API base and Kimi on its fixed model', () => {
    const cases: Array<[string, string]> = [
      ['open.bigmodel.cn/api/paas/v4/', 'https://open.bigmodel.cn/api/paas/v4'],
      ['https://open.bigmodel.cn/v1/chat/completions', 'https://open.bigmodel.cn/api/paas/v4'],
      ['https://open.bigmodel.cn/api/paas/v4/chat/completions', 'https://open.bigmodel.cn/api/paas/v4'],
      [' https://proxy.example/zhipu/ ', 'https://proxy.example/zhipu'],
      ['', ''],
    ];
    for (const [typed, kept] of cases) expect(rewriteZhipuBaseUrl(typed), typed).toBe(kept);
    const kimi = prepareProviderRecord({ ...defaultProviderConfig('coding_plan'), baseUrl: 'https://api.kimi.com/coding/v1', modelName: 'k2' });
    expect(kimi.modelName).toBe('kimi-for-coding');
  });
});

describe('provider names as shown', () => {
  const HAN = /\p{Script=Han}/u;
  it.each<['zh-CN' | 'en-US', Record<string, string>, RegExp]>([
    ['zh-CN', { qwen: '通义千问', zhipu: '智谱AI', custom: '自定义 OpenAI 兼容接口', openai: 'OpenAI' }, /^通义千问 API Key 不能为空$/],
    ['en-US', { qwen: 'Qwen', zhipu: 'Zhipu AI', custom: 'Custom OpenAI-Compatible Endpoint', openai: 'OpenAI' }, /^Qwen API Key cannot be empty$/],
  ])('%s: names from the language tables, and the missing-key check names the provider so', async (language, names, missingKey) => {
    try {
      await applyLanguage(language);
      for (const [id, name] of Object.entries(names)) expect(providerDisplayName(id)).toBe(name);
      const outcome = await testProviderConfig({ ...defaultProviderConfig('qwen'), apiKey: '' });
      expect(outcome.message).toMatch(missingKey);
      if (language === 'en-US') expect(outcome.message).not.toMatch(HAN);
    } finally {
      await applyLanguage('zh-CN');
    }
  });
});

describe('tests against the scripted provider', () => {
  let server: RunningModelServer;
  const config = (provider: string, scenario = 'ok', extra: Partial<ChatProviderConfig> = {}): ChatProviderConfig => ({
    ...defaultProviderConfig(provider),
    apiKey: 'sk-test',
    baseUrl: server.url(`/s/${scenario}`),
    modelName: 'model-a',
    enabled: true,
    ...extra,
  });

  beforeAll(async () => {
    server = await startModelServer();
  }, 40000);
  afterAll(() => server?.stop());
  beforeEach(async () => server.clearLog());

  it('call each family at its endpoint and report the answer', async () => {
    const cases: Array<[ChatProviderConfig, string, RegExp, string]> = [
      [config('custom'), '/v1/chat/completions', /^连接成功！模型 "model-a" 响应正常$/, '自定义 OpenAI 兼容接口'],
      [config('anthropic'), '/v1/messages', /^连接成功！/, 'Anthropic'],
      [config('google'), '/v1beta/models/model-a:generateContent', /^连接成功！/, 'Google Gemini'],
      [config('ollama', 'ok', { apiKey: '' }), '/v1/chat/completions', /^连接成功！/, 'Ollama'],
      [config('ollama', 'ok', { modelName: '' }), '/api/tags', /^连接成功！$/, 'Ollama'],
      [config('custom', 'ok', { modelName: '' }), '/v1/models', /^连接成功！$/, '自定义 OpenAI 兼容接口'],
    ];
    for (const [record, path, message, provider] of cases) {
      await server.clearLog();
      const result = await testProviderConfig(record);
      expect(result.success, `${record.provider} ${path}`).toBe(true);
      expect(result.message).toMatch(message);
      expect(result.modelInfo?.provider).toBe(provider);
      expect(result.latency).toBeGreaterThanOrEqual(0);
      const [request] = await server.requests();
      expect(request.path).toBe(path);
    }
    // Listing picks the first model; Gemini's key travels in the query, not in a header.
    expect((await testProviderConfig(config('ollama', 'ok', { modelName: '' }))).modelInfo?.model).toBe('llama3:8b');
    await server.clearLog();
    await testProviderConfig(config('google', 'ok', { apiKey: 'k&x=1' }));
    const [gemini] = await server.requests();
    expect(gemini.query).toBe('?key=k%26x%3D1');
    expect(JSON.parse(gemini.body)).toEqual({ contents: [{ parts: [{ text: 'Hello' }] }] });
  });

  it('report refusals, HTTP errors and unreachable hosts', async () => {
    const cases: Array<[ChatProviderConfig, string | RegExp]> = [
      [{ ...config('custom'), baseUrl: '  ' }, 'Base URL 不能为空'],
      [{ ...config('custom'), provider: 'nobody' }, '不支持的供应商: nobody'],
      [config('openai', 'ok', { apiKey: '' }), 'OpenAI API Key 不能为空'],
      [config('anthropic', 'ok', { modelName: '' }), 'Anthropic API 需要指定模型名称'],
      [config('custom', 'status-401'), '连接失败: 401 Unauthorized - scripted failure 401'],
      [config('anthropic', 'status-400'), '连接失败: 400 Bad Request - scripted failure 400'],
      [config('custom', 'empty-list', { modelName: '' }), '当前接口可能不提供模型列表，请手动填写模型名后继续测试。'],
      [config('custom', 'ok', { baseUrl: 'http://127.0.0.1:9' }), /^连接失败: ./],
    ];
    for (const [record, message] of cases) {
      const result = await testProviderConfig(record);
      expect(result.success, String(message)).toBe(false);
      expect(result.message).toMatch(message);
    }
  });

  it('repeat only attempts that got no answer, waiting longer each time', async () => {
    const retried = { ...config('custom', 'ok', { baseUrl: 'http://127.0.0.1:9' }), testSettings: { retryCount: 2 } };
    const started = Date.now();
    expect((await testProviderConfig(retried)).success).toBe(false);
    expect(Date.now() - started).toBeGreaterThanOrEqual(3000);

    const refused = { ...config('custom', 'status-500'), testSettings: { retryCount: 2 } };
    expect((await testProviderConfig(refused)).message).toBe('连接失败: 500 Internal Server Error - scripted failure 500');
    expect(await server.requests()).toHaveLength(1);
  });

  it('list models, or say why there is no list', async () => {
    const listed = await listProviderModels(config('openai'));
    expect(listed).toMatchObject({ success: true, message: '模型列表获取成功', models: ['model-a', 'model-b'] });
    const [request] = await server.requests();
    expect(request).toMatchObject({ method: 'GET', path: '/v1/models' });
    expect(request.headers).toContain('Bearer sk-test');

    expect((await listProviderModels(config('ollama'))).models).toEqual(['llama3:8b', 'qwen2:7b']);
    expect((await listProviderModels(config('coding_plan'))).message).toMatch(/^Coding Plan 接口通常不提供模型列表/);
    expect((await listProviderModels(config('zhipu'))).message).toBe('智谱 AI 不支持通过该入口自动列出模型，请手动填写模型名称。');
    expect((await listProviderModels(config('openai', 'status-403'))).message).toBe(
      '连接失败: 403 Forbidden - scripted failure 403。当前接口未返回模型列表，请手动填写模型名后继续测试。',
    );
  });

  it('test several providers at once, each under its own id', async () => {
    const results = await testAllProviders([config('custom'), config('anthropic', 'status-500'), config('ollama')]);
    expect(Object.keys(results)).toEqual(['custom', 'anthropic', 'ollama']);
    expect([results.custom.success, results.anthropic.success, results.ollama.success]).toEqual([true, false, true]);
  });
});

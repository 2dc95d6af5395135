import { afterAll, beforeAll, beforeEach, describe, expect, it } from 'vitest';
import { z } from 'zod';
import { applyLanguage } from '../../shell/i18n';
import { ModelGateway, type ModelUsageRecord } from './gateway';
import { type RunningModelServer, startModelServer } from './modelServer.testing';
import { type ChatProviderConfig, defaultProviderConfig } from './registry';
import {
  estimateTokens,
  tokenTally,
  FIT_MARKER,
  fitMessages,
  fitText,
  readRoleSettings,
  resolveRoleBudget,
  resolveRoleOptions,
  ROLE_SETTINGS_KEY,
  ROLE_VERSION_KEY,
  V21_ROLE_SETTINGS_KEY,
  V21_ROLE_VERSION_KEY,
  writeRoleSettings,
} from './roles';

class MemoryStorage implements Storage {
  private items = new Map<string, string>();
  get length() {
    return this.items.size;
  }
  clear() {
    this.items.clear();
  }
  getItem(key: string) {
    return this.items.get(key) ?? null;
  }
  key(index: number) {
    return [...this.items.keys()][index] ?? null;
  }
  removeItem(key: string) {
    this.items.delete(key);
  }
  setItem(key: string, value: string) {
    this.items.set(key, value);
  }
}

const provider = (over: Partial<ChatProviderConfig> = {}): ChatProviderConfig => ({
  ...defaultProviderConfig('custom'),
  apiKey: 'sk-live-123456',
  modelName: 'm',
  ...over,
});

describe('role budget', () => {
  it.each([
    [
      'analysis on the default window',
      {},
      'analysis',
      {},
      {
        modelContextTokens: 1048576,
        reasoningTokens: 1024,
        safetyTokens: 8192,
        effectiveOutputTokens: 32768,
        effectiveInputTokens: 1006592,
        timeoutMs: 120000,
      },
    ],
    [
      'window cut to the model',
      {},
      'router',
      { maxContextTokens: 2000000, timeoutMs: 5000 },
      { modelContextTokens: 1048576, reasoningTokens: 256, timeoutMs: 5000 },
    ],
    [
      'small override window',
      {},
      'planner',
      { maxContextTokens: 8192 },
      { reasoningTokens: 512, safetyTokens: 1024, effectiveOutputTokens: 6144, effectiveInputTokens: 512 },
    ],
    ['reasoning above the window', { contextWindowTokens: 4096 }, 'router', { reasoningTokens: 32768 }, null],
    [
      'output override',
      { contextWindowTokens: 32768, maxTokens: 4096 },
      'verifier',
      { maxOutputTokens: 1000 },
      { effectiveOutputTokens: 1000, safetyTokens: 1024, effectiveInputTokens: 32768 - 512 - 1024 - 1000 },
    ],
    ['composer on 1024 tokens', { contextWindowTokens: 1024 }, 'composer', {}, null],
  ] as const)('%s', (_name, own, role, override, expected) => {
    const call = () => resolveRoleBudget({ provider: provider(own), role, override });
    if (expected === null) expect(call).toThrow(/模型预算配置不兼容：上下文 \d+ Token 无法同时容纳输入、推理和输出/);
    else expect(call()).toMatchObject(expected);
  });

  it('refuses a budget that does not fit in the interface language', async () => {
    const call = () => resolveRoleBudget({ provider: provider({ contextWindowTokens: 1024 }), role: 'composer', override: {} });
    try {
      await applyLanguage('en-US');
      expect(call).toThrow('The model budget does not fit: a context of 1024 tokens cannot hold the input, the reasoning and the output');
    } finally {
      await applyLanguage('zh-CN');
    }
  });

  it('caps the provider output at the budget', () => {
    const budget = resolveRoleBudget({ provider: provider({ contextWindowTokens: 8192, maxTokens: 65536 }), role: 'router' });
    expect(budget.provider.maxTokens).toBe(budget.effectiveOutputTokens);
    expect(budget.provider.contextWindowTokens).toBe(8192);
  });
});

describe('token estimate and fitting', () => {
  it.each([
    ['ten ASCII characters', 'abcdefghij', 3],
    ['ten Chinese characters', '网络设备接口状态查询', 10],
    ['empty', '', 1],
    ['mixed', '接口 Gi0/1', 4],
    // A surrogate pair counts as one wide character, a lone surrogate as one too.
    ['two characters outside the basic plane', '😀😀', 3],
    ['a lone surrogate', 'a\ud800b', 2],
  ])('%s', (_name, text, tokens) => {
    expect(estimateTokens(text)).toBe(tokens);
    // Counted as it streams in, in pieces of one to three code units that keep a surrogate pair whole.
    const tally = tokenTally();
    for (let at = 0, size = 1; at < text.length; at += size, size = (size % 3) + 1) {
      if (/[\ud800-\udbff]/.test(text[at + size - 1] ?? '')) size += 1;
      tally.add(text.slice(at, at + size));
    }
    expect(tally.tokens()).toBe(tokens);
  });

  it('keeps the end of a long text behind the marker', () => {
    const text = Array.from({ length: 400 }, (_, i) => `line ${i}`).join('\n');
    const fitted = fitText(text, 100);
    expect(fitted.startsWith(FIT_MARKER)).toBe(true);
    expect(fitted.endsWith('line 399')).toBe(true);
    expect(estimateTokens(fitted)).toBeLessThanOrEqual(100);
    expect(fitText('short', 100)).toBe('short');
    expect(fitText('x'.repeat(400), 5)).toBe('x'.repeat(20));
  });

  it('keeps the system message and the newest messages', () => {
    const messages = [
      { role: 'system' as const, content: 's'.repeat(400) },
      { role: 'user' as const, content: 'old '.repeat(100) },
      { role: 'assistant' as const, content: 'mid '.repeat(20) },
      { role: 'user' as const, content: 'newest question' },
    ];
    const fitted = fitMessages(messages, 80);
    expect(fitted[0].role).toBe('system');
    expect(estimateTokens(fitted[0].content)).toBeLessThanOrEqual(40);
    expect(fitted.at(-1)!.content).toBe('newest question');
    expect(fitted.reduce((sum, m) => sum + estimateTokens(m.content), 0)).toBeLessThanOrEqual(80);
    expect(fitMessages(messages.slice(3), 80)).toEqual(messages.slice(3));
  });
});

describe('role settings', () => {
  it.each([
    [
      'no version: old default migrated',
      { [ROLE_SETTINGS_KEY]: '{"analysis":{"timeoutMs":45000},"composer":{"timeoutMs":60000}}' },
      { analysis: { timeoutMs: 120000 }, composer: { timeoutMs: 240000 } },
      true,
    ],
    ['no version: own value kept', { [ROLE_SETTINGS_KEY]: '{"analysis":{"timeoutMs":50000}}' }, { analysis: { timeoutMs: 50000 } }, true],
    [
      'current version: read as stored',
      { [ROLE_SETTINGS_KEY]: '{"analysis":{"timeoutMs":45000}}', [ROLE_VERSION_KEY]: '3' },
      { analysis: { timeoutMs: 45000 } },
      false,
    ],
    [
      'earlier keys read and moved',
      { [V21_ROLE_SETTINGS_KEY]: '{"router":{"timeoutMs":9000}}', [V21_ROLE_VERSION_KEY]: '3' },
      { router: { timeoutMs: 9000 } },
      true,
    ],
    ['bad JSON', { [ROLE_SETTINGS_KEY]: '{"router":' }, {}, false],
    ['value out of range', { [ROLE_SETTINGS_KEY]: '{"router":{"timeoutMs":5}}' }, {}, false],
    ['nothing stored', {}, {}, true],
  ])('%s', (_name, stored, expected, written) => {
    const store = new MemoryStorage();
    for (const [key, value] of Object.entries(stored)) store.setItem(key, value);
    expect(readRoleSettings(store)).toEqual(expected);
    if (written) {
      expect(JSON.parse(store.getItem(ROLE_SETTINGS_KEY)!)).toEqual(expected);
      expect(store.getItem(ROLE_VERSION_KEY)).toBe('3');
    }
  });

  it('refuses invalid settings on write and stores valid ones with the version', () => {
    const store = new MemoryStorage();
    expect(() => writeRoleSettings({ planner: { maxOutputTokens: 64 } }, store)).toThrow();
    expect(store.getItem(ROLE_SETTINGS_KEY)).toBeNull();
    expect(writeRoleSettings({ planner: { maxOutputTokens: 256 }, extra: 1 }, store)).toEqual({ planner: { maxOutputTokens: 256 } });
    expect(store.getItem(ROLE_VERSION_KEY)).toBe('3');
  });

  it('resolves provider keys, and a missing one falls back', async () => {
    const deep = provider({ provider: 'deepseek' });
    let loads = 0;
    const load = async () => {
      loads += 1;
      return { deepseek: deep };
    };
    const resolved = await resolveRoleOptions({ router: { providerKey: 'deepseek', timeoutMs: 3000 }, planner: { providerKey: 'gone' } }, load);
    expect(resolved.router).toEqual({ timeoutMs: 3000, providerConfig: deep });
    expect(resolved.planner).toEqual({});
    expect(resolved.composer).toEqual({});
    await resolveRoleOptions({ router: { timeoutMs: 3000 } }, load);
    expect(loads).toBe(1);
    expect((await resolveRoleOptions({ router: { providerKey: 'x' } }, () => Promise.reject(new Error('locked')))).router).toEqual({});
  });
});

describe('model gateway against the scripted provider', () => {
  let server: RunningModelServer;
  const Decision = z.object({ mode: z.enum(['general', 'environment']), reasonCodes: z.array(z.string()).min(1) });
  const usage: ModelUsageRecord[] = [];
  const gateway = (scenario: string) =>
    new ModelGateway({
      defaultProvider: provider({ baseUrl: server.url(`/s/${scenario}`) }),
      roles: { router: { timeoutMs: 3000 } },
      runId: 'run-1',
      onUsage: (record) => usage.push(record),
    });
  const ask = (scenario: string) =>
    gateway(scenario).completeStructured({
      role: 'router',
      schema: Decision,
      schemaName: 'RouteDecision',
      messages: [{ role: 'user', content: 'check 10.0.0.1 password: hunter2 and snmp-server community public RO' }],
    });

  beforeAll(async () => {
    server = await startModelServer();
  }, 40000);
  afterAll(() => server?.stop());
  beforeEach(async () => {
    usage.length = 0;
    await server.clearLog();
  });

  it.each([
    ['plain JSON', ['{"mode":"general","reasonCodes":["a"]}'], { value: { mode: 'general', reasonCodes: ['a'] }, repaired: false }, 1],
    ['fenced JSON', ['```json\n{"mode":"environment","reasonCodes":["b"]}\n```'], { value: { mode: 'environment' }, repaired: false }, 1],
    [
      'repaired once',
      ['{"mode":"nowhere","reasonCodes":[]}', '{"mode":"general","reasonCodes":["fixed"]}'],
      { value: { reasonCodes: ['fixed'] }, repaired: true },
      2,
    ],
  ])('%s', async (_name, answers, expected, calls) => {
    await server.script(answers);
    expect(await ask('scripted')).toMatchObject({ role: 'router', ...expected });
    const requests = await server.requests();
    expect(requests).toHaveLength(calls);
    const first = JSON.parse(requests[0].body);
    expect(first.messages[0]).toEqual({ role: 'system', content: '只输出符合 RouteDecision 的 JSON，不要输出 Markdown 或解释。' });
    for (const request of requests) {
      expect(request.body).not.toContain('hunter2');
      expect(request.body).not.toContain('public');
    }
    if (calls === 2) expect(JSON.parse(requests[1].body).messages.at(-1).content).toMatch(/^上一个 JSON 未通过校验：.+。只修复 JSON。$/);
    expect(usage).toHaveLength(calls);
    expect(usage[0]).toMatchObject({ role: 'router', provider: 'custom', model: 'm', runId: 'run-1', estimated: true, repaired: false, inputTruncated: false });
    expect(JSON.stringify(usage)).not.toContain('sk-live');
  });

  it('masks a JSON message value by value, also a secret that ends a value', async () => {
    await server.script(['{"mode":"general","reasonCodes":["a"]}']);
    const content = JSON.stringify({ query: 'sw1 接口 down，enable password Pl4nted9', nested: [{ note: 'tacacs-server key 7 K3yPl4nted' }], count: 2 });
    await gateway('scripted').completeStructured({ role: 'router', schema: Decision, schemaName: 'RouteDecision', messages: [{ role: 'user', content }] });
    const [request] = await server.requests();
    for (const secret of ['Pl4nted9', 'K3yPl4nted']) expect(request.body).not.toContain(secret);
    expect(JSON.parse(JSON.parse(request.body).messages.at(-1).content)).toEqual({
      query: 'sw1 接口 down，enable password [REDACTED]',
      nested: [{ note: 'tacacs-server key 7 [REDACTED]' }],
      count: 2,
    });
  });

  it.each([
    ['twice invalid', 'scripted', ['{"mode":"x"}', '{"mode":"y"}']],
    ['not JSON', 'scripted', ['I think general']],
    ['blank answer', 'scripted', ['   ']],
    ['provider error', 'status-500', []],
    ['stalled answer', 'stall-5', []],
  ])(
    '%s fails the call',
    async (_name, scenario, answers) => {
      await server.script(answers);
      await expect(ask(scenario)).rejects.toThrow();
    },
    20000,
  );
});

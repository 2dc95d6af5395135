import { afterAll, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { type ChatProviderConfig, defaultProviderConfig } from './registry';
import {
  buildChatHeaders,
  chatCompletionsUrl,
  chatTimeBudget,
  isCompleteJson,
  isModelRequestError,
  MAX_STREAM_LINE_CHARS,
  messagesUrl,
  ModelRequestError,
  normalizeBaseUrl,
  parseStreamEvents,
  requestChat,
  requestChatWithContinuation,
  resolveModelName,
  retryAfterMs,
  StreamLineSplitter,
  streamChat,
} from './transport';
import { type RunningModelServer, startModelServer } from './modelServer.testing';
import { saveProviderConfig } from './store';

const text = (length: number) => [{ role: 'user' as const, content: 'x'.repeat(length) }];

describe('request builders', () => {
  it('pick the endpoint URL by family and vendor', () => {
    const cases: Array<[string, string, string]> = [
      ['openai', 'api.example/v1/', 'http://api.example/v1/chat/completions'],
      ['openai', 'https://h/v1/chat/completions', 'https://h/v1/chat/completions'],
      ['custom', 'https://h/API/Chat', 'https://h/API/Chat'],
      ['deepseek', 'https://api.deepseek.com', 'https://api.deepseek.com/v1/chat/completions'],
      ['zhipu', 'https://anything.example/x', 'https://open.bigmodel.cn/api/paas/v4/chat/completions'],
      ['custom', 'https://open.bigmodel.cn/api/paas/v4', 'https://open.bigmodel.cn/api/paas/v4/chat/completions'],
      ['coding_plan', 'https://coding.dashscope.aliyuncs.com/v1', 'https://coding.dashscope.aliyuncs.com/v1/chat/completions'],
      ['coding_plan', 'https://qianfan.baidubce.com/v2/coding', 'https://qianfan.baidubce.com/v2/coding/chat/completions'],
      ['coding_plan', 'https://plan.example', 'https://plan.example/v1/chat/completions'],
    ];
    for (const [provider, base, url] of cases) expect(chatCompletionsUrl(base, provider), `${provider} ${base}`).toBe(url);
    expect(messagesUrl('https://h/anthropic/v1')).toBe('https://h/anthropic/v1/messages');
    expect(messagesUrl('https://h/anthropic/')).toBe('https://h/anthropic/v1/messages');
    expect(messagesUrl('https://h/v1/messages/')).toBe('https://h/v1/messages');
    expect(normalizeBaseUrl(' h:1/ ')).toBe('http://h:1');
  });

  it('send the headers of each family, never an empty bearer', () => {
    const openai = buildChatHeaders({ ...defaultProviderConfig('openai'), apiKey: '  sk-1  ' });
    expect(openai).toMatchObject({ Authorization: 'Bearer sk-1', 'User-Agent': 'Kalvenor/1.0', Accept: '*/*' });
    expect(openai['x-api-key']).toBeUndefined();
    const anthropic = buildChatHeaders({ ...defaultProviderConfig('anthropic'), apiKey: ' k ' });
    expect(anthropic).toMatchObject({ Authorization: 'Bearer k', 'x-api-key': ' k ', 'anthropic-version': '2023-06-01' });
    expect(buildChatHeaders({ ...defaultProviderConfig('ollama'), apiKey: '   ' }).Authorization).toBeUndefined();
    expect(buildChatHeaders({ ...defaultProviderConfig('openrouter'), apiKey: 'k' })['X-Title']).toBe('Kalvenor');
    const kimi = { ...defaultProviderConfig('coding_plan'), baseUrl: 'https://api.kimi.com/coding/v1', modelName: 'x' };
    expect(resolveModelName(kimi)).toBe('kimi-for-coding');
  });

  it('give each prompt size its time budget', () => {
    const config = defaultProviderConfig('openai');
    const noFloor = { ...config, testSettings: { timeout: 0 } };
    const cases: Array<[number, number]> = [
      [4000, 120000],
      [4001, 60000],
      [12001, 120000],
      [30001, 180000],
    ];
    for (const [chars, budget] of cases) {
      // The default floor (30000) lies below every tier; a missing floor counts as 180000.
      expect(chatTimeBudget(config, text(chars)), String(chars)).toBe(budget);
      expect(chatTimeBudget(noFloor, text(chars))).toBe(180000);
      expect(chatTimeBudget({ ...config, testSettings: { timeout: 200000 } }, text(chars))).toBe(200000);
      expect(chatTimeBudget(config, text(chars), 5000)).toBe(5000);
    }
  });

  it('read a Retry-After as seconds or a date', () => {
    const now = Date.parse('2026-12-15T10:00:00Z');
    expect(retryAfterMs('7', now)).toBe(7000);
    expect(retryAfterMs('Tue, 15 Dec 2026 10:00:30 GMT', now)).toBe(30000);
    expect(retryAfterMs('soon', now)).toBeUndefined();
    expect(retryAfterMs(null, now)).toBeUndefined();
  });

  it('tell a whole JSON answer from a cut one', () => {
    const cases: Array<[string, boolean]> = [
      ['{"a": [1, 2]}', true],
      ['```json\n{"a": 1}\n```', true],
      ['{"a": "}"', false],
      ['{"a": [1, 2', false],
      ['{"a": "\\"}"}', true],
      ['}{', false],
      ['[1, 2]', true],
      ['', false],
      ['prefix {"a": 1} suffix', true],
    ];
    for (const [answer, complete] of cases) expect(isCompleteJson(answer), answer).toBe(complete);
  });
});

describe('stream line splitting', () => {
  it('joins lines across pieces, drops the line ends and refuses an endless line', () => {
    const splitter = new StreamLineSplitter(8);
    expect(splitter.push('data: a\r\nda')).toEqual(['data: a']);
    expect(splitter.push('ta')).toEqual([]);
    expect(splitter.push(': b\n\ndata')).toEqual(['data: b', '']);
    expect(() => splitter.push('-more-')).toThrow(/8|0 MiB/);
    // A line of exactly the limit passes.
    expect(new StreamLineSplitter(4).push('abcd\n')).toEqual(['abcd']);
  });

  it('hands out the lines of a read one at a time, keeping what was not taken when more text comes', () => {
    const splitter = new StreamLineSplitter(16);
    splitter.feed('data: 1\r\ndata: 2\ndata: 3\nda');
    expect([splitter.next(), splitter.next()]).toEqual(['data: 1', 'data: 2']);
    // The reader stopped for a frame and more arrived before it took the rest.
    splitter.feed('ta: 4\n\n');
    const rest: Array<string | undefined> = [];
    for (let line = splitter.next(); line !== undefined; line = splitter.next()) rest.push(line);
    expect(rest).toEqual(['data: 3', 'data: 4', '']);
    expect(splitter.next()).toBeUndefined();
    // A line past the limit fails when it is taken, also across reads.
    splitter.feed('x'.repeat(10));
    expect(splitter.next()).toBeUndefined();
    splitter.feed('y'.repeat(7));
    expect(() => splitter.next()).toThrow(/16|0 MiB/);
  });

  it('splits one long line fed in small pieces in linear time', () => {
    // Re-splitting the whole buffer on every piece would take minutes here.
    const splitter = new StreamLineSplitter();
    const piece = 'y'.repeat(64);
    const started = performance.now();
    for (let fed = 0; fed + piece.length <= MAX_STREAM_LINE_CHARS; fed += piece.length) splitter.push(piece);
    expect(splitter.push('\n')[0]).toHaveLength(MAX_STREAM_LINE_CHARS);
    expect(performance.now() - started).toBeLessThan(20000);
  });
});

// Ollama's own chat endpoint, named as the base address.
const OLLAMA_CHAT = 'ollama /api/chat';

describe('stream events parsed together', () => {
  // Each payload read alone, a payload that is not JSON left out: what parsing them together must give.
  const alone = (payloads: string[]) =>
    payloads.flatMap((payload) => {
      try {
        return [JSON.parse(payload)];
      } catch {
        return [];
      }
    });
  const deep = `${'['.repeat(70)}1${']'.repeat(70)}`;
  it.each<[string, string[]]>([
    ['ordinary deltas', ['{"choices":[{"delta":{"content":"GE0/"}}]}', '{"choices":[{"delta":{"content":"0/2"}}]}']],
    ['brackets, quotes and escapes inside texts', ['{"t":"[{\\"a\\": 1}"}', '{"t":"\\\\"}', '{"t":"}]"}']],
    ['one payload not JSON among others', ['{"a":1}', '{"a":', '{"a":3}']],
    ['two halves that make one array together', ['[1', '2],3']],
    ['a string split across two payloads', ['"a', 'b"']],
    ['two values in one payload', ['{"a":1},{"b":2}', '{"c":3}']],
    ['values side by side without a comma', ['true false', '1']],
    ['an empty and a blank payload', ['', '  ', '{"a":1}']],
    ['primitives', ['1', '"x"', 'null']],
    ['a closing bracket first', [']', '[']],
  ])('%s read as each alone', (_name, payloads) => {
    expect(parseStreamEvents(payloads)).toEqual(alone(payloads));
  });

  it('leaves out a payload nested deeper than the bound, together as alone', () => {
    expect(parseStreamEvents(['{"a":1}', deep, '{"b":2}'])).toEqual([{ a: 1 }, { b: 2 }]);
  });
});

describe('calls against the scripted provider', () => {
  let server: RunningModelServer;
  const config = (scenario: string, provider = 'custom'): ChatProviderConfig => ({
    ...defaultProviderConfig(provider),
    apiKey: 'sk-test',
    baseUrl: server.url(`/s/${scenario}`),
    modelName: 'model-a',
  });
  const hello = [
    { role: 'system' as const, content: 'be brief' },
    { role: 'user' as const, content: 'hi' },
  ];
  const collect = async (pieces: AsyncGenerator<string>) => {
    let all = '';
    for await (const piece of pieces) all += piece;
    return all;
  };
  const failure = async (work: Promise<unknown>) => {
    try {
      await work;
    } catch (error) {
      return error as ModelRequestError;
    }
    throw new Error('the call did not fail');
  };

  beforeAll(async () => {
    server = await startModelServer();
  }, 40000);
  afterAll(() => server?.stop());
  beforeEach(async () => server.clearLog());

  it('stream the pieces of both families and stop at [DONE]', async () => {
    expect(await collect(streamChat(config('ok'), hello))).toBe('echo: hi');
    expect(await collect(streamChat(config('ok', 'anthropic'), hello))).toBe('echo: hi');
    expect(await collect(streamChat(config('reasoning'), hello))).toBe('');
    const [openai, anthropic] = await server.requests();
    expect(openai.path).toBe('/v1/chat/completions');
    expect(JSON.parse(openai.body)).toEqual({ model: 'model-a', messages: hello, stream: true, temperature: 0.7, max_tokens: 32768 });
    expect(anthropic.path).toBe('/v1/messages');
    // The system message arrives as a user message; no temperature in this family.
    expect(JSON.parse(anthropic.body)).toEqual({
      model: 'model-a',
      max_tokens: 32768,
      messages: [
        { role: 'user', content: 'be brief' },
        { role: 'user', content: 'hi' },
      ],
      stream: true,
    });
  });

  it('parse a long answer a read at a time, not an event at a time', async () => {
    // The scripted provider sends 4 characters per event: 12,500 events.
    const answer = 'GE0/0/2 down, 120 input errors\n'.repeat(1600).slice(0, 50_000);
    await server.script([answer]);
    const parse = vi.spyOn(JSON, 'parse');
    try {
      expect(await collect(streamChat(config('scripted'), hello))).toBe(answer);
      expect(parse.mock.calls.length).toBeLessThan(answer.length / 4 / 50);
    } finally {
      parse.mockRestore();
    }
  });

  it('sort failures into their kinds', async () => {
    const cases: Array<[string, Partial<ModelRequestError>]> = [
      ['status-429', { kind: 'provider_error', retryable: true, statusCode: 429, message: 'API 请求失败: 429 Too Many Requests - scripted failure 429' }],
      ['status-400', { kind: 'provider_error', retryable: false, statusCode: 400 }],
      ['status-500', { kind: 'provider_error', retryable: true, statusCode: 500 }],
      ['reset', { kind: 'provider_error', retryable: true }],
    ];
    for (const [scenario, expected] of cases) {
      const streamed = await failure(collect(streamChat(config(scenario), hello)));
      const requested = await failure(requestChat(config(scenario), hello));
      for (const error of [streamed, requested]) {
        expect(isModelRequestError(error), scenario).toBe(true);
        expect(error, scenario).toMatchObject(expected);
      }
    }
  });

  it('tell a whole stream from a cut one by how it ends, in every wire format', async () => {
    // [scenario, provider, text received, failure or null for a whole answer]
    const cases: Array<[string, string, string, Partial<ModelRequestError> | null]> = [
      ['ok', 'custom', 'echo: hi', null],
      ['ending-nospace', 'custom', 'echo: hi', null],
      [
        'ending-closed',
        'custom',
        'echo: hi',
        { kind: 'stream_incomplete', retryable: false, outputChars: 8, message: '模型响应流在结束标记前断开，回答未完成' },
      ],
      ['ending-length', 'custom', 'echo: hi', { kind: 'output_truncated', retryable: false, outputChars: 8, message: '模型达到输出长度上限，回答未完成' }],
      ['ending-filter', 'custom', 'echo: hi', { kind: 'content_filtered', retryable: false, outputChars: 8 }],
      [
        'ending-error',
        'custom',
        'echo',
        { kind: 'provider_error', retryable: false, outputChars: 4, message: '模型在回答过程中报告错误: upstream overloaded' },
      ],
      [
        'ending-error-first',
        'custom',
        '',
        { kind: 'provider_error', retryable: true, outputChars: 0, message: '模型在回答过程中报告错误: upstream overloaded' },
      ],
      ['ok', 'anthropic', 'echo: hi', null],
      ['ending-closed', 'anthropic', 'echo: hi', { kind: 'stream_incomplete', outputChars: 8 }],
      ['ending-length', 'anthropic', 'echo: hi', { kind: 'output_truncated', outputChars: 8 }],
      ['ending-error', 'anthropic', 'echo: hi', { kind: 'provider_error', outputChars: 8, message: '模型在回答过程中报告错误: upstream overloaded' }],
      ['ending-error-first', 'anthropic', '', { kind: 'provider_error', retryable: true, outputChars: 0 }],
      // An event stream's last event without its line end is dropped, as server-sent events are read.
      ['ending-unterminated', 'custom', 'echo', { kind: 'stream_incomplete', outputChars: 4 }],
      // Ollama's own endpoint streams one JSON object per line; the last needs no line end after it.
      ['ok', OLLAMA_CHAT, 'echo: hi', null],
      ['ending-unterminated', OLLAMA_CHAT, 'echo: hi', null],
      ['ending-closed', OLLAMA_CHAT, 'echo: hi', { kind: 'stream_incomplete', outputChars: 8 }],
      ['ending-length', OLLAMA_CHAT, 'echo: hi', { kind: 'output_truncated', outputChars: 8 }],
      // A server or proxy that holds the connection open after the end marker: the answer is whole at the marker.
      ['ending-held', 'custom', 'echo: hi', null],
      ['ending-held', 'anthropic', 'echo: hi', null],
      ['ending-held', OLLAMA_CHAT, 'echo: hi', null],
    ];
    for (const [scenario, provider, received, expected] of cases) {
      const label = `${provider} ${scenario}`;
      const chosen = provider === OLLAMA_CHAT ? { ...config(scenario, 'ollama'), baseUrl: server.url(`/s/${scenario}/api/chat`) } : config(scenario, provider);
      let seen = '';
      let caught: unknown = null;
      try {
        // Each stream arrives at once: a short idle limit turns a reader that waits past the end into a failure.
        for await (const piece of streamChat(chosen, hello, { streamIdleTimeoutMs: 2000 })) seen += piece;
      } catch (error) {
        caught = error;
      }
      expect(seen, label).toBe(received);
      if (expected === null) expect(caught, label).toBeNull();
      else {
        expect(isModelRequestError(caught), label).toBe(true);
        expect(caught, label).toMatchObject(expected);
      }
    }
  });

  it('end a silent stream at the first-data and idle limits, counting what arrived', async () => {
    const first = await failure(collect(streamChat(config('delay-3000'), hello, { firstTokenTimeoutMs: 300 })));
    expect(first).toMatchObject({ kind: 'first_token_timeout', retryable: true, outputChars: 0 });
    expect(first.message).toBe('等待模型首个响应数据超时 (300ms)');

    // The first event carries "echo"; the stall comes right after it, or halfway through the next event's line.
    const firstEvent = 'data: {"choices":[{"delta":{"content":"echo"}}]}\n\n';
    for (const cut of [firstEvent.length, firstEvent.length + 12]) {
      let seen = '';
      const idle = await failure(
        (async () => {
          for await (const piece of streamChat(config(`stall-${cut}`), hello, { streamIdleTimeoutMs: 300 })) seen += piece;
        })(),
      );
      expect(seen, `cut at ${cut}`).toBe('echo');
      expect(idle, `cut at ${cut}`).toMatchObject({ kind: 'stream_idle_timeout', retryable: false, outputChars: 4, hasPartialOutput: true });
    }

    // One byte of the stream, then nothing: no text arrived, so the first-data limit ends it and names itself.
    const oneByte = await failure(collect(streamChat(config('stall-1'), hello, { firstTokenTimeoutMs: 300, streamIdleTimeoutMs: 20000 })));
    expect(oneByte).toMatchObject({ kind: 'first_token_timeout', outputChars: 0, message: '等待模型首个响应数据超时 (300ms)' });

    // A stream that opens and then sends no text: the first-data limit holds, however long the idle limit is.
    const opening = 'event: message_start\ndata: {"type":"message_start","message":{"id":"msg_1","role":"assistant","content":[]}}\n\n';
    const started = Date.now();
    const opened = await failure(
      collect(streamChat(config(`stall-${opening.length}`, 'anthropic'), hello, { firstTokenTimeoutMs: 300, streamIdleTimeoutMs: 20000 })),
    );
    expect(opened).toMatchObject({ kind: 'first_token_timeout', outputChars: 0 });
    expect(Date.now() - started).toBeLessThan(15000);

    const total = await failure(requestChat(config('delay-3000'), hello, { timeoutMs: 300 }));
    expect(total).toMatchObject({ kind: 'model_total_timeout', retryable: true, message: '模型生成超过总预算 (300ms)' });

    const controller = new AbortController();
    setTimeout(() => controller.abort(), 100);
    const cancelled = await failure(collect(streamChat(config('delay-3000'), hello, { signal: controller.signal })));
    expect(cancelled).toMatchObject({ kind: 'user_cancelled', retryable: false });
  });

  it('end a stream whose end comes in one read with more than a line may hold behind it', async () => {
    // A page busy while the stream arrived reads all that came at once: the answer, its end and an endless line.
    const realFetch = globalThis.fetch;
    const oneRead = vi.spyOn(globalThis, 'fetch').mockImplementation(async (input, init) => {
      const response = await realFetch(input, init);
      const reader = response.body!.getReader();
      const pieces: Uint8Array[] = [];
      for (let size = 0; size <= (1 << 20) + (1 << 18);) {
        const { done, value } = await reader.read();
        if (done) break;
        pieces.push(value);
        size += value.length;
      }
      const body = new ReadableStream<Uint8Array>({
        start: (controller) => controller.enqueue(new Uint8Array(Buffer.concat(pieces))),
        cancel: () => reader.cancel(),
      });
      return new Response(body, { status: response.status, headers: response.headers });
    });
    try {
      for (const provider of ['anthropic', OLLAMA_CHAT]) {
        const chosen =
          provider === OLLAMA_CHAT
            ? { ...config('ending-longtail', 'ollama'), baseUrl: server.url('/s/ending-longtail/api/chat') }
            : config('ending-longtail', provider);
        expect(await collect(streamChat(chosen, hello, { streamIdleTimeoutMs: 2000 })), provider).toBe('echo: hi');
      }
    } finally {
      oneRead.mockRestore();
    }
  }, 30000);

  it('end a stream at the answer cap and at the line cap', async () => {
    const cases: Array<[string, RegExp, number]> = [
      // 100 delta lines of 1 MiB: four are yielded, the fifth passes the cap.
      ['flood-100', /^模型回答超过 4 MiB 上限/, 4 * ((1 << 20) - 64)],
      // 64 MiB of one line without end: nothing is yielded.
      ['longline-64', /^模型响应流中单行超过 1 MiB 上限/, 0],
    ];
    for (const [scenario, message, yielded] of cases) {
      let seen = 0;
      const error = await failure(
        (async () => {
          for await (const piece of streamChat(config(scenario), hello)) seen += piece.length;
        })(),
      );
      expect(error, scenario).toMatchObject({ kind: 'output_too_large', retryable: false, outputChars: yielded });
      expect(error.message, scenario).toMatch(message);
      expect(seen, scenario).toBe(yielded);
    }
  }, 60000);

  it('answer whole requests and refuse empty or broken ones', async () => {
    expect(await requestChat(config('ok'), hello)).toBe('echo: hi');
    expect(await requestChat(config('ok', 'anthropic'), hello)).toBe('echo: hi');
    const cases: Array<[string, string | RegExp]> = [
      ['reasoning', 'AI 模型仅返回推理内容，未生成最终正文'],
      ['null-content', 'AI 模型返回了空内容。请检查模型配置、max_tokens 设置或稍后重试'],
      ['cut', /^API 返回了无效的 JSON 响应: /],
      ['html', /^API 返回了无效的 JSON 响应: /],
      ['deep', /^API 返回了无效的 JSON 响应: JSON 嵌套超过 64 层$/],
    ];
    for (const [scenario, message] of cases) {
      const error = await failure(requestChat(config(scenario), hello));
      expect(isModelRequestError(error), scenario).toBe(false);
      expect(error.message, scenario).toMatch(message);
    }
    await expect(requestChat({ ...config('ok'), provider: 'nobody' }, hello)).rejects.toThrow('不支持的供应商');
  });

  it('take the active model of the settings when given only messages', async () => {
    const items = new Map<string, string>();
    vi.stubGlobal('localStorage', {
      getItem: (key: string) => items.get(key) ?? null,
      setItem: (key: string, value: string) => void items.set(key, value),
      removeItem: (key: string) => void items.delete(key),
    });
    try {
      const none = '未找到已启用的模型配置，请先在模型设置中配置并启用至少一个大模型';
      await expect(requestChat(hello)).rejects.toThrow(none);
      await expect(requestChatWithContinuation(hello, { expectJson: true })).rejects.toThrow(none);
      await saveProviderConfig('anthropic', { ...config('ok', 'anthropic'), enabled: true });
      expect(await requestChat(hello, { timeoutMs: 5000 })).toBe('echo: hi');
      expect(await requestChatWithContinuation(hello)).toBe('echo: hi');
      expect((await server.requests()).map((r) => r.path)).toEqual(['/v1/messages', '/v1/messages']);
    } finally {
      vi.unstubAllGlobals();
    }
  });

  it('continue an answer cut at the output limit until it is whole JSON', async () => {
    const answer = await requestChatWithContinuation(config('halves'), hello, { expectJson: true });
    expect(JSON.parse(answer)).toEqual({ a: 1, b: [2, 3] });
    const log = await server.requests();
    expect(log).toHaveLength(2);
    const second = JSON.parse(log[1].body).messages;
    const prompt = '上一次回答在 JSON 中途被截断。\n请从中断位置继续输出剩余 JSON 内容。\n不要重复已经输出的内容，不要解释，不要添加 Markdown 代码块。';
    expect(second.slice(-2)).toEqual([
      { role: 'assistant', content: '{"a": 1, ' },
      { role: 'user', content: prompt },
    ]);

    await server.clearLog();
    // An answer that never becomes whole stops after the allowed continuations.
    const capped = await requestChatWithContinuation(config('ok'), hello, { expectJson: true, maxContinuations: 2 });
    // The scripted provider echoes the last user message, here the continuation prompt.
    expect(capped).toBe(`echo: hiecho: ${prompt}echo: ${prompt}`);
    expect(await server.requests()).toHaveLength(3);
  });
});

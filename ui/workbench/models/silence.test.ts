import { describe, expect, it } from 'vitest';
import { composeAnswer } from '../paths/composeAnswer';
import { ModelGateway } from './gateway';
import { defaultProviderConfig } from './registry';
import { ModelSilence } from './silence';
import { type ChatOptions, ModelRequestError } from './transport';

const aiConfig = { ...defaultProviderConfig('custom'), apiKey: 'k', modelName: 'm', baseUrl: 'http://127.0.0.1:9/v1' };

/** A clock the calls move: a silent model "waits" exactly as long as it is allowed to, and no test sleeps. */
function clock() {
  let at = 0;
  return { now: () => at, pass: (ms: number) => (at += ms) };
}

describe('one bound per turn on a silent model', () => {
  // [case, router's own limit, the turn's bound, router answers?, what the streamed answer is allowed to wait]
  const cases: Array<[string, number, number, boolean, number | 'refused']> = [
    ['a silent router cut by the turn bound gives the model up: the answer is refused at once', 20000, 3000, false, 'refused'],
    ['a silent router within its own shorter limit leaves the answer the rest of the bound', 1000, 3000, false, 2000],
    ['a model that answered the router gives the answer its own first-data wait', 20000, 3000, true, 60000],
  ];
  for (const [name, routerMs, boundMs, routerAnswers, answerWait] of cases) {
    it(name, async () => {
      const time = clock();
      const silence = new ModelSilence(boundMs, time.now);
      const chat = async (_config: unknown, _messages: unknown, options: ChatOptions) => {
        if (routerAnswers) return '{"ok":true}';
        time.pass(options.timeoutMs!);
        throw new ModelRequestError(`模型生成超过总预算 (${options.timeoutMs}ms)`, 'model_total_timeout', true);
      };
      const gateway = new ModelGateway({ defaultProvider: aiConfig, roles: { router: { timeoutMs: routerMs } } as never, runId: 'r', silence }, chat);
      const router = gateway.completeText({ role: 'router', messages: [{ role: 'user', content: 'q' }] });
      if (routerAnswers) await router;
      else await router.catch(() => undefined);

      let asked: number | undefined;
      const stream = async function* (_config: unknown, _messages: unknown, options: ChatOptions): AsyncGenerator<string> {
        asked = options.firstTokenTimeoutMs;
        yield 'answer';
      };
      const composed = composeAnswer({
        runId: 'r',
        aiConfig,
        messages: [],
        dependencies: { stream },
        options: { onEvent: () => undefined, modelSilence: silence },
      });
      if (answerWait === 'refused') {
        await expect(composed).rejects.toThrow(`模型在本轮等待首个数据的上限 (${boundMs}ms) 内没有返回任何数据`);
        expect(asked, 'the model is not asked again').toBeUndefined();
        // Every later call of the turn is refused the same way, without waiting.
        await expect(gateway.completeText({ role: 'planner', messages: [{ role: 'user', content: 'q' }] })).rejects.toThrow(`(${boundMs}ms)`);
      } else {
        expect((await composed).answer).toBe('answer');
        expect(asked).toBe(answerWait);
      }
    });
  }
});

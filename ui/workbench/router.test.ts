import { beforeAll, describe, expect, it } from 'vitest';
import type { WorkbenchEvent } from './graph/types';
import { defaultProviderConfig } from './models/registry';
import { moduleIdOf, workbenchRouter } from './router';

const aiConfig = { ...defaultProviderConfig('custom'), apiKey: 'k', modelName: 'm' };
const context = { sessionId: 's', conversationHistory: [], selectedKnowledgeScopes: [], availableDevices: [] };

describe('router facade', () => {
  // The facade loads the graph on first use; loading it ahead keeps a busy machine's import time out of the cases.
  beforeAll(() => import('./graph/mainGraph'), 120000);

  it('answers a pre-aborted request as cancelled without running the graph', async () => {
    const controller = new AbortController();
    controller.abort();
    const answer = await workbenchRouter(aiConfig).route('x', context, { signal: controller.signal, overrides: { general: () => Promise.reject(new Error('ran')) } });
    expect(answer).toMatchObject({ status: 'cancelled', message: '运行已取消。', intent: 'chat', moduleId: 'chat', confidence: 1 });
    expect(answer.runId).toMatch(/^workbench-cancelled-\d+$/);
  });

  it('streams a whole answer when the path did not', async () => {
    const events: WorkbenchEvent[] = [];
    const answer = await workbenchRouter(aiConfig).route('你好', context, {
      onEvent: (event) => events.push(event),
      overrides: {
        checkpointer: false, runPersistence: false, router: async () => ({ mode: 'general', requestType: 'general_chat', entities: {}, requestedCapabilities: [], confidence: 1, reasonCodes: ['t'] }),
        general: async () => ({ runId: 'r', status: 'ok', intent: 'chat', answer: 'hello', message: 'hello', trace: [], approvals: [], actions: [], confidence: 1, partial: false, data: { workbenchPath: 'general' } }),
      },
    });
    expect(answer).toMatchObject({ status: 'ok', message: 'hello', moduleId: 'chat' });
    const stream = events.filter((e) => e.type.startsWith('response_'));
    expect(stream.map((e) => e.type)).toEqual(['response_start', 'response_delta', 'response_complete']);
    expect(stream[1]).toMatchObject({ delta: 'hello', messageId: 'r:response' });
  });

  it.each([
    ['chat', 'chat'], ['config_analysis', 'asset'], ['diagnosis_request', 'ops'], ['script_generate', 'deploy'], ['knowledge_query', 'knowledge'],
  ])('module of %s is %s', (intent, module) => {
    expect(moduleIdOf(intent)).toBe(module);
  });
});

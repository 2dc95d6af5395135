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
    const answer = await workbenchRouter(aiConfig).route('x', context, {
      signal: controller.signal,
      overrides: { general: () => Promise.reject(new Error('ran')) },
    });
    expect(answer).toMatchObject({ status: 'cancelled', message: '运行已取消。', intent: 'chat', moduleId: 'chat', confidence: 1 });
    expect(answer.runId).toMatch(/^workbench-cancelled-\d+$/);
    const english = await workbenchRouter(aiConfig).route('list my devices', context, { signal: controller.signal });
    expect(english).toMatchObject({ status: 'cancelled', message: 'The run was cancelled.' });
  });

  it('streams a whole answer when the path did not', async () => {
    const events: WorkbenchEvent[] = [];
    const answer = await workbenchRouter(aiConfig).route('你好', context, {
      onEvent: (event) => events.push(event),
      overrides: {
        checkpointer: false,
        runPersistence: false,
        router: async () => ({ mode: 'general', requestType: 'general_chat', entities: {}, requestedCapabilities: [], confidence: 1, reasonCodes: ['t'] }),
        general: async () => ({
          runId: 'r',
          status: 'ok',
          intent: 'chat',
          answer: 'hello',
          message: 'hello',
          trace: [],
          approvals: [],
          actions: [],
          confidence: 1,
          partial: false,
          data: { workbenchPath: 'general' },
        }),
      },
    });
    expect(answer).toMatchObject({ status: 'ok', message: 'hello', moduleId: 'chat' });
    const stream = events.filter((e) => e.type.startsWith('response_'));
    expect(stream.map((e) => e.type)).toEqual(['response_start', 'response_delta', 'response_complete']);
    expect(stream[1]).toMatchObject({ delta: 'hello', messageId: 'r:response' });
  });

  it('answers a change request with the notice, asking neither the router nor a path', async () => {
    const ran: string[] = [];
    const overrides = {
      checkpointer: false as const,
      runPersistence: false as const,
      router: async () => {
        ran.push('router');
        throw new Error('routed');
      },
      general: async () => {
        ran.push('general');
        throw new Error('ran');
      },
    };
    for (const query of [
      'system-view\ninterface GigabitEthernet0/0/2\nundo shutdown，把接口打开',
      '帮我把 GE0/0/2 关掉',
      'Please shut down the port GE0/0/2',
    ]) {
      const events: WorkbenchEvent[] = [];
      const answer = await workbenchRouter(aiConfig).route(query, context, { onEvent: (event) => events.push(event), overrides });
      expect(answer, query).toMatchObject({
        status: 'ok',
        message: '变更类操作不会在工作台执行，请使用批量部署并经审批。',
        approvals: [],
        actions: [],
        partial: false,
      });
      expect(events.filter((e) => e.type.startsWith('response_')).map((e) => e.type)).toEqual(['response_start', 'response_delta', 'response_complete']);
    }
    expect(ran).toEqual([]);
    // A question about a change, a script to hand on or an approval being resumed goes the usual way.
    const usual: Array<[string, { approvedActionIds?: string[] }]> = [
      ['undo shutdown 是什么意思', {}],
      ['帮我生成一个把接口打开的脚本', {}],
      ['把接口打开', { approvedActionIds: ['a'] }],
    ];
    for (const [query, extra] of usual) {
      await workbenchRouter(aiConfig)
        .route(query, { ...context, ...extra }, { overrides })
        .catch(() => undefined);
    }
    expect(ran.filter((step) => step === 'router')).toHaveLength(3);
  });

  it.each([
    ['chat', 'chat'],
    ['config_analysis', 'asset'],
    ['diagnosis_request', 'ops'],
    ['script_generate', 'deploy'],
    ['knowledge_query', 'knowledge'],
  ])('module of %s is %s', (intent, module) => {
    expect(moduleIdOf(intent)).toBe(module);
  });
});

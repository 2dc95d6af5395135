import { describe, expect, test } from 'vitest';
import { reviveSession, type WorkbenchSession } from '../../shell/workbenchSessions';
import { conversationState, policyLineValues } from './useMemoryPanel';
import { resolveObjectiveByRules } from '../diagnosis/objective';
import { PolicyMemorySchema, RunStatusSchema } from '../schemas';
import { MAX_SHOWN_CHARS } from './markdown';
import { claimRun, hydrateSession, navigationSuggestions, runIdsOf, runTrace, takeOverTarget, type LockManagerLike, type RunDetail } from './runs';
import { applyLanguage, translate } from '../../shell/i18n';
import { storedValueTexts } from '../../locales/storedValues';
import { fillText } from '../analyzers/wording';
import { runSummary, shownRunSummary, type RunSummaryKey } from '../persistence/runSummaries';
import { applyEventToTrace, shownRunFailure } from './turn';
import { storedGap } from '../analyzers/wording';

const session = (extra: Record<string, unknown> = {}): WorkbenchSession =>
  reviveSession({ id: 's1', title: 't', createdAt: '2026-01-01T00:00:00Z', updatedAt: '2026-01-01T00:00:00Z', messages: [], ...extra });

const running = (extra: Record<string, unknown> = {}) =>
  session({
    processingStatus: 'running',
    activeRunId: 'run-1',
    pendingAssistantMessageId: 'msg_2_pending',
    messages: [
      { id: 'msg_1', role: 'user', content: '核心交换机为什么掉线', timestamp: '2026-01-01T00:00:00Z' },
      { id: 'msg_2_pending', role: 'assistant', content: '', responseStatus: 'generating', runId: 'run-1', timestamp: '2026-01-01T00:00:01Z' },
    ],
    ...extra,
  });

const detail = (status: string, extra: Partial<RunDetail> = {}, run: Record<string, unknown> = {}): RunDetail => ({
  run: { run_id: 'run-1', status, ...run },
  steps: [],
  artifacts: [],
  approvals: [],
  ...extra,
});

describe('navigation suggestions', () => {
  test.each([
    ['a configuration answer', ['请检查 VLAN10 的 ACL 配置'], undefined, ['config']],
    ['at most three, in the fixed order', ['拓扑链路上的 IP 地址，批量脚本部署，知识文档'], undefined, ['topology', 'ipam', 'batch']],
    ['a Latin word only standing alone', ['the script description mentions nothing'], undefined, []],
    ['an address word before Chinese text', ['这个ip地址冲突了'], undefined, ['ipam']],
    ['a device word', ['巡检结果正常'], undefined, ['devices']],
    ['nothing found on a diagnosis path gives the device page', ['你好'], 'diagnosis', ['devices']],
    ['nothing found on the general path gives nothing', ['你好'], 'general', []],
    ['the query and objective count too', ['答案', null, 'OSPF 邻居'], undefined, ['config']],
    ['a long answer: what the page shows of it', [`巡检 ${'x'.repeat(MAX_SHOWN_CHARS)} 配置`, '拓扑'], undefined, ['topology', 'devices']],
  ])('%s', (_name, texts, path, keys) => {
    expect(navigationSuggestions(texts, path).map((item) => item.key)).toEqual(keys);
  });

  test('routes are the app pages', () => {
    expect(navigationSuggestions(['配置'])).toEqual([{ key: 'config', route: '/device-management?panel=config' }]);
  });
});

describe('take-over rules', () => {
  const base = { session: running(), busy: false, modes: new Map([['run-1', 'takeover' as const]]), takenOver: new Set<string>(), hasModel: true };
  test('a running session whose run is unfinished is taken over with its last question', () => {
    expect(takeOverTarget(base)).toEqual({ runId: 'run-1', pendingId: 'msg_2_pending', query: '核心交换机为什么掉线' });
  });
  test.each([
    ['a turn in progress on this page', { busy: true }],
    ['no model', { hasModel: false }],
    ['a finished run', { modes: new Map([['run-1', 'hydrate' as const]]) }],
    ['a run not read back yet', { modes: new Map() }],
    ['a run this page took over already', { takenOver: new Set(['run-1']) }],
    ['a session not running', { session: running({ processingStatus: 'completed' }) }],
    ['no pending answer', { session: running({ pendingAssistantMessageId: undefined }) }],
    ['no question', { session: running({ messages: [] }) }],
  ])('refused with %s', (_name, change) => {
    expect(takeOverTarget({ ...base, ...change } as typeof base)).toBeNull();
  });

  // Web Locks as the browser grants them: one holder per name until its callback's promise settles.
  function fakeLocks(): LockManagerLike {
    const held = new Set<string>();
    return {
      async request(name, _options, callback) {
        if (held.has(name)) return callback(null);
        held.add(name);
        try {
          return await callback({ name });
        } finally {
          held.delete(name);
        }
      },
    };
  }

  test('one page of two claims a run; after the release the other may', async () => {
    const locks = fakeLocks();
    const first = await claimRun('run-1', 'page-a', locks);
    expect(first).toBeTypeOf('function');
    expect(await claimRun('run-1', 'page-b', locks)).toBeNull();
    expect(await claimRun('run-2', 'page-b', locks)).toBeTypeOf('function');
    first!();
    await Promise.resolve();
    expect(await claimRun('run-1', 'page-b', locks)).toBeTypeOf('function');
  });

  test('without Web Locks the table of the page refuses another token', async () => {
    const release = await claimRun('run-9', 'page-a', undefined);
    expect(await claimRun('run-9', 'page-b', undefined)).toBeNull();
    release!();
    expect(await claimRun('run-9', 'page-b', undefined)).toBeTypeOf('function');
  });
});

describe('hydrating a shown session from its runs', () => {
  test('the run ids come once each, active run first', () => {
    const shown = running({
      traceHistory: [
        { id: 'x', runId: 'run-3' },
        { id: 'y', runId: 'run-1' },
      ],
      messages: [
        { id: 'a', role: 'assistant', diagnosis: { runId: 'run-2' }, timestamp: '2026-01-01T00:00:00Z' },
        { id: 'b', role: 'assistant', runId: 'run-1', timestamp: '2026-01-01T00:00:00Z' },
      ],
    });
    expect(runIdsOf(shown)).toEqual(['run-1', 'run-2', 'run-3']);
  });

  // The answer as the page left it: a page closed before the answer's last fields were stored leaves it streaming.
  test.each([
    ['completed', '', 'streaming', 'completed', { responseStatus: 'partial', partialKind: 'interrupted' }],
    ['completed', 'GE0/0/2 is down: the peer port is shut.', 'streaming', 'completed', { responseStatus: 'completed' }],
    ['completed', 'GE0/0/2 is down.', 'generating', 'completed', { responseStatus: 'completed' }],
    ['completed', 'GE0/0/2 is down.', 'completed', 'completed', { responseStatus: 'completed' }],
    ['failed', '', 'generating', 'failed', { responseStatus: 'error' }],
    ['error', '', 'generating', 'failed', { responseStatus: 'error' }],
    ['cancelled', '', 'generating', 'cancelled', { responseStatus: 'cancelled' }],
  ])('a finished %s run, its answer %j %s, settles the session as %s', (status, content, was, settled, answer) => {
    const shown = running();
    shown.messages[1] = { ...shown.messages[1], content, responseStatus: was };
    const next = hydrateSession(shown, [detail(status)]);
    expect(next.processingStatus).toBe(settled);
    expect(next.activeRunId).toBeUndefined();
    expect(next.pendingAssistantMessageId).toBeUndefined();
    expect(next.messages[1]).toEqual({ ...shown.messages[1], ...answer });
  });

  test('an unfinished run leaves the session running for a take-over', () => {
    const next = hydrateSession(running(), [detail('running')]);
    expect(next.processingStatus).toBe('running');
    expect(next.activeRunId).toBe('run-1');
  });

  test('stored cards come over the message, a shown decision stays, cards without a record stay', () => {
    const shown = running({
      messages: [
        {
          id: 'm',
          role: 'assistant',
          runId: 'run-1',
          timestamp: '2026-01-01T00:00:00Z',
          approvals: [
            { approvalId: 'a1', status: 'approved', payload: {} },
            { approvalId: 'a2', status: 'pending', payload: { commands: [] } },
          ],
        },
      ],
    });
    const record = (id: string, status: string) => ({
      approval_id: id,
      run_id: 'run-1',
      task_id: 't',
      title: id,
      description: '',
      status,
      risk_level: 'low',
      action_type: 'x',
      payload_json: '',
    });
    const next = hydrateSession(shown, [detail('completed', { approvals: [record('a1', 'pending'), record('a3', 'rejected')] })]);
    const cards = next.messages[0].approvals as Array<Record<string, unknown>>;
    expect(cards.map((card) => [card.approvalId, card.status])).toEqual([
      ['a1', 'approved'],
      ['a2', 'pending'],
      ['a3', 'rejected'],
    ]);
    expect(cards[2].payload).toEqual({});
  });

  test('the stored diagnosis is normalised over the message; a knowledge answer loses its own and takes the script', () => {
    const message = { id: 'm', role: 'assistant', runId: 'run-1', timestamp: '2026-01-01T00:00:00Z', diagnosis: { summary: 'old' } };
    const diagnosed = hydrateSession(session({ messages: [message] }), [detail('completed', {}, { diagnosis_json: '{"rootCauses":["链路抖动"]}' })]);
    expect(diagnosed.messages[0].diagnosis).toMatchObject({
      summary: 'old',
      rootCauses: [{ title: '链路抖动', confidence: 0 }],
      analysisMode: 'deterministic',
    });
    const knowledge = hydrateSession(session({ messages: [message] }), [
      detail(
        'completed',
        { approvals: [{ approval_id: 'a', run_id: 'run-1', status: 'pending', payload_json: '{"deviceIds":["d1"]}' }] },
        {
          result_json: JSON.stringify({ intent: 'knowledge_query', data: { script: 'display version' } }),
        },
      ),
    ]);
    expect(knowledge.messages[0].diagnosis).toBeUndefined();
    expect(knowledge.messages[0]).toMatchObject({ hasScript: true, script: 'display version', targetDevices: ['d1'] });
  });

  test('steps become trace entries with their kind and text', () => {
    const entries = runTrace(
      detail('completed', {
        steps: [
          { id: 1, step_key: 'a', title: '意图', agent_name: 'IntentAgent', status: 'error', error_text: 'bad' },
          {
            id: 2,
            step_key: 'b',
            title: '采集',
            agent_name: 'OpsAgent',
            tool_name: 'collect_runtime_evidence',
            status: 'completed',
            output_json: '{"summary":"3 条"}',
          },
          { id: 3, step_key: 'c', title: '审批', step_kind: 'approval', agent_name: 'X', tool_name: 'collect_config', status: 'running' },
          { id: 4, step_key: 'd', title: '其它', tool_name: 'unknown', status: 'completed', output_json: 'not json' },
        ],
      }),
      (key, values) => translate(`workbenchPage.${key}`, values, 'zh-CN'),
    );
    expect(entries.map((entry) => [entry.type, entry.title, entry.content, entry.status])).toEqual([
      ['thinking', '编排运行', 'run-1', 'success'],
      ['error', 'IntentAgent', 'bad', 'error'],
      ['health', 'OpsAgent', '3 条', 'success'],
      ['config', '审批', '执行完成', 'running'],
      ['thinking', '其它', '执行完成', 'success'],
    ]);
  });
});

describe("a run's stored summary", () => {
  const han = /\p{Script=Han}/u;
  // As the run store holds them, including those earlier versions wrote; a summary no template wrote stays.
  test.each([
    ['工作台运行等待审批', 'Workbench run waiting for approval'],
    ['工作台运行等待用户输入', 'Workbench run waiting for your answer'],
    ['当前 diagnosis_request 运行完成', 'Run (diagnosis_request) completed'],
    ['当前 knowledge_query 运行部分完成', 'Run (knowledge_query) partly completed'],
    ['工作台主图节点运行失败', 'A step of the workbench run failed'],
    ['工作台主图达到运行预算，已按 partial 输出当前证据', 'The workbench run reached its budget; the evidence so far is answered as partial'],
    ['运行被中断：已保留中断前输出的内容', 'The run was interrupted; what it had answered so far is kept'],
  ])('%j is shown in English as %j and in Chinese as stored', async (stored, english) => {
    const shown = async (language: 'zh-CN' | 'en-US') => {
      await applyLanguage(language);
      return runTrace(detail('completed', {}, { summary: stored }), (key, values) => translate(`workbenchPage.${key}`, values, language))[0];
    };
    const inEnglish = await shown('en-US');
    expect(inEnglish).toMatchObject({ title: translate('workbenchPage.run.run', {}, 'en-US'), content: english });
    expect(inEnglish.title + inEnglish.content).not.toMatch(han);
    expect((await shown('zh-CN')).content).toBe(stored);
  });

  test('is written from the same templates the page words it with, every one of them', () => {
    for (const key of Object.keys(storedValueTexts['zh-CN'].records.workbenchRuns) as RunSummaryKey[]) {
      const written = runSummary(key, { intent: 'chat' });
      expect(shownRunSummary(written, 'en-US'), key).toBe(fillText(storedValueTexts['en-US'].records.workbenchRuns[key], { intent: 'chat' }));
    }
    expect(shownRunSummary('用户自己的说明', 'en-US')).toBe('用户自己的说明');
    expect(runTrace(detail('completed'), (key) => key)[0].content).toBe('run-1');
  });
});

describe("a run's failure as the graph stored it", () => {
  const han = /\p{Script=Han}/u;
  type Language = 'zh-CN' | 'en-US';
  const devices = [
    { id: 'd1', name: 'core-sw1' },
    { id: 'd2', name: 'core-sw2' },
  ];
  // Failures of an action on several devices: gaps the run words itself, and the devices' own words, which may hold
  // "；" and ": " alike, so that only the run's devices say where one device's text ends and the next one's starts.
  const failures: Array<[string, string, string]> = [
    [
      'the run’s own gaps',
      `d1: ${storedGap('notAuthorized', { action: 'act-1' })}；d2: ${storedGap('collectFailed')}`,
      'd1: Action act-1 has no matching authorization, so it is not run; d2: The device collection did not succeed',
    ],
    [
      'the devices’ own words',
      "d1: 版本信息采集失败 (display version): % Unrecognized command；found at '^'；d2: kex_exchange_identification: read: Connection reset by peer",
      "d1: Version failed (display version): % Unrecognized command；found at '^'; d2: kex_exchange_identification: read: Connection reset by peer",
    ],
  ];
  const label = (language: Language) => (key: string, values?: Record<string, unknown>) => translate(`workbenchPage.${key}`, values, language);
  // Every place the page shows one, each given the run's devices: a restored run's failed step, a node failing while
  // the run streams, the turn's own failure line.
  const places: Array<[string, (stored: string, language: Language) => string]> = [
    [
      'a restored run’s failed step',
      (stored, language) =>
        runTrace(
          detail('failed', { steps: [{ id: 1, step_key: 'a', title: 't', agent_name: 'X', status: 'error', error_text: stored }] }),
          label(language),
          devices,
        )[1].content,
    ],
    [
      'a node failing',
      (stored, language) =>
        applyEventToTrace([], { type: 'node_failed', runId: 'r', node: 'environment', message: stored }, new Map(), label(language), devices)[0].content,
    ],
    ['the turn’s failure', (stored) => shownRunFailure(stored, devices)],
  ];
  test.each(places.flatMap(([place, shown]) => failures.map(([failure, stored, english]) => [place, failure, shown, stored, english] as const)))(
    '%s quoting %s is shown in the interface language',
    async (_place, _failure, shown, stored, english) => {
      await applyLanguage('en-US');
      const inEnglish = shown(stored, 'en-US');
      expect(inEnglish).toBe(english);
      expect(inEnglish).not.toMatch(han);
      await applyLanguage('zh-CN');
      expect(shown(stored, 'zh-CN')).toBe(stored);
    },
  );
});

describe('the memory panel view of the conversation', () => {
  test('the newest run state and the summary authorization are shown; none gives nothing', () => {
    expect(conversationState(session())).toEqual({ investigation: null, authorization: null });
    const shown = session({
      conversationMemory: { authorizationSummary: { sshAllowed: false, writeAllowed: false, historicalDataOnly: true, pendingApprovalIds: ['a1'] } },
      messages: [
        { id: 'a', role: 'assistant', workbenchState: { objective: '旧目标', status: 'completed', facts: [] }, timestamp: '2026-01-01T00:00:00Z' },
        {
          id: 'b',
          role: 'assistant',
          workbenchState: { query: '新问题', status: 'waiting_user', facts: [1, 2], evidence: [1], investigation: { gaps: ['x'] } },
          timestamp: '2026-01-01T00:00:00Z',
        },
      ],
    });
    expect(conversationState(shown, 'zh-CN')).toEqual({
      investigation: { goal: '新问题', status: '等待补充信息', facts: 2, evidence: 1, gaps: 1 },
      authorization: { sshAllowed: false, writeAllowed: false, historicalDataOnly: true, pending: 1 },
    });
    expect(conversationState(shown, 'en-US').investigation).toMatchObject({ goal: '新问题', status: 'waiting for your answer' });
  });

  test('a goal the rules wrote reads in the interface language; every status has its words', () => {
    const objective = resolveObjectiveByRules('有终端 10.0.0.9 无法上网', { availableDevices: [] } as never).objective;
    expect(objective).toBe('定位终端 10.0.0.9 无法上网的故障范围与候选原因');
    const withGoal = (status: string) =>
      session({ messages: [{ id: 'a', role: 'assistant', workbenchState: { objective, status, facts: [] }, timestamp: '2026-01-01T00:00:00Z' }] });
    expect(conversationState(withGoal('completed'), 'zh-CN').investigation).toMatchObject({ goal: objective, status: '已完成' });
    expect(conversationState(withGoal('completed'), 'en-US').investigation).toMatchObject({
      goal: 'Locate the scope and candidate causes of endpoint 10.0.0.9 having no internet access',
      status: 'completed',
    });
    // The operator's own question is never reworded, even where a part of it reads like one of the run's texts.
    for (const question of ['接入口 VLAN 配置与终端所属 VLAN 不一致', '10.0.0.1 ping 不通；终端定位或接入范围不完整', '未知']) {
      const asked = resolveObjectiveByRules(question, { availableDevices: [] } as never).objective;
      const own = session({
        messages: [{ id: 'a', role: 'assistant', workbenchState: { objective: asked, status: 'completed' }, timestamp: '2026-01-01T00:00:00Z' }],
      });
      expect(conversationState(own, 'en-US').investigation?.goal, question).toBe(question);
    }
    for (const status of [...RunStatusSchema.options, 'investigating']) {
      expect(conversationState(withGoal(status), 'en-US').investigation?.status, status).toMatch(/^[a-z ]+$/);
      expect(conversationState(withGoal(status), 'zh-CN').investigation?.status, status).toMatch(/\p{Script=Han}/u);
    }
  });
});

describe('the memory panel view of a policy', () => {
  test.each([
    [
      'en-US',
      { policyType: 'ssh_access', scope: { kind: 'site', refs: ['dc1'] }, status: 'active' },
      { type: 'SSH access', scope: 'site dc1', status: 'in force' },
    ],
    [
      'zh-CN',
      { policyType: 'configuration_write', scope: { kind: 'thread', refs: [] }, status: 'deleted' },
      { type: '写配置', scope: '本会话', status: '已删除' },
    ],
    [
      'en-US',
      { policyType: 'data_access', scope: { kind: 'region', refs: ['r1', 'r2'] }, status: 'stale' },
      { type: 'Data access', scope: 'region r1, r2', status: 'stale' },
    ],
  ] as const)('words its type, scope and status in %s', (language, policy, shown) => {
    expect(policyLineValues({ ...policy, scope: { ...policy.scope, refs: [...policy.scope.refs] } }, language)).toEqual(shown);
  });

  test('every type and status has words in both languages', () => {
    for (const policyType of PolicyMemorySchema.shape.policyType.options) {
      for (const status of PolicyMemorySchema.shape.status.options) {
        const policy = { policyType, status, scope: { kind: 'thread', refs: [] } };
        const chinese = policyLineValues(policy, 'zh-CN');
        expect(
          [chinese.type, chinese.status].every((text) => /\p{Script=Han}/u.test(text)),
          `${policyType} ${status}`,
        ).toBe(true);
        const english = policyLineValues(policy, 'en-US');
        expect(
          [english.type, english.status].some((text) => text.includes('_')),
          `${policyType} ${status}`,
        ).toBe(false);
      }
    }
  });
});

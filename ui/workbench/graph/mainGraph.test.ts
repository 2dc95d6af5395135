import { MemorySaver } from '@langchain/langgraph/web';
import { describe, expect, it } from 'vitest';
import { defaultProviderConfig } from '../models/registry';
import { WorkbenchCheckpointSaver, type CommandCall } from '../persistence';
import { SHARED_TEXTS_TYPE } from '../persistence/encode';
import type { RouteDecision } from '../schemas';
import {
  graphBudgetPartialResult,
  projectLeafResultToGraphState,
  runBudget,
  runWorkbenchMainGraph,
  type WorkbenchGraphState,
  type WorkbenchOverrides,
} from './mainGraph';
import type { WorkbenchEvent, WorkbenchResult, WorkbenchTurnContext } from './types';
import { RunTimeLimitError } from './budget';
import { applyLanguage } from '../../shell/i18n';
import { shownRunSummary } from '../persistence/runSummaries';
import { runGeneralPath } from '../paths/general';
import { runKnowledgePath } from '../paths/knowledge';
import { failureResult, sourceMetadata } from '../adapters/toolResult';

const NOW = '2026-12-14T10:00:00+08:00';
const aiConfig = { ...defaultProviderConfig('custom'), apiKey: 'sk-never-stored-42', baseUrl: 'http://127.0.0.1:9/v1', modelName: 'm' };
const context = (over: Partial<WorkbenchTurnContext> = {}): WorkbenchTurnContext => ({
  sessionId: 'session-1',
  conversationHistory: [],
  selectedKnowledgeScopes: [],
  availableDevices: [],
  ...over,
});
const result = (over: Partial<WorkbenchResult> = {}): WorkbenchResult => ({
  runId: 'x',
  status: 'ok',
  intent: 'chat',
  answer: 'done',
  message: 'done',
  trace: [],
  approvals: [],
  actions: [],
  confidence: 1,
  partial: false,
  data: { workbenchPath: 'general' },
  ...over,
});
const decided =
  (mode: RouteDecision['mode'], extra: Partial<RouteDecision> = {}) =>
  async (): Promise<RouteDecision> => ({
    mode,
    requestType: 'x',
    entities: {},
    requestedCapabilities: [],
    confidence: 0.9,
    reasonCodes: ['test'],
    ...extra,
  });

// A diagnosis path that asks for approval until the action is approved, counting its calls.
function approvingPath(approvalsNeeded = 1) {
  const calls: WorkbenchTurnContext[] = [];
  const path = async (_query: string, ctx: WorkbenchTurnContext): Promise<WorkbenchResult> => {
    calls.push(ctx);
    const approved = ctx.approvedActionIds ?? [];
    if (approved.length < approvalsNeeded)
      return result({
        status: 'approval_pending',
        intent: 'diagnosis_request',
        message: `approve a${approved.length + 1}`,
        answer: `approve a${approved.length + 1}`,
        data: { workbenchPath: 'diagnosis' },
      });
    return result({
      intent: 'diagnosis_request',
      answer: 'root cause found',
      message: 'root cause found',
      data: { workbenchPath: 'diagnosis', artifactIds: [7] },
    });
  };
  return { calls, path };
}

// The core's checkpoint store; with `writeDelayMs` each write resolves that late, as on a busy core.
function storeDouble({ writeDelayMs = 0 } = {}) {
  const rows: Array<Record<string, any>> = [];
  const writes: Array<Record<string, any>> = [];
  const unsettled = { writes: 0 };
  const call: CommandCall = async (command, args) => {
    const p = args.payload as Record<string, any>;
    if (writeDelayMs && command.startsWith('workbench_put_graph_')) {
      unsettled.writes += 1;
      await new Promise((resolve) => setTimeout(resolve, writeDelayMs));
      unsettled.writes -= 1;
    }
    const mine = () =>
      rows
        .filter((r) => r.threadId === p.threadId && r.checkpointNamespace === p.checkpointNamespace)
        .sort((a, b) => (a.checkpointId < b.checkpointId ? 1 : -1));
    const withWrites = (r: Record<string, any>) => ({ ...r, writes: writes.filter((w) => w.threadId === r.threadId && w.checkpointId === r.checkpointId) });
    if (command === 'workbench_put_graph_checkpoint') rows.push(p);
    else if (command === 'workbench_put_graph_writes') for (const w of p.writes) writes.push({ threadId: p.threadId, checkpointId: p.checkpointId, ...w });
    else if (command === 'workbench_get_graph_checkpoint') {
      const found = mine().find((r) => !p.checkpointId || r.checkpointId === p.checkpointId);
      return found ? withWrites(found) : null;
    } else if (command === 'workbench_list_graph_checkpoints') return mine().map(withWrites);
    return null;
  };
  return { call, rows, writes, unsettled };
}

describe('agent graph turns', () => {
  it('answers a clarification without calling a path', async () => {
    const events: WorkbenchEvent[] = [];
    const general = approvingPath();
    const answer = await runWorkbenchMainGraph(
      '帮我看看',
      context(),
      aiConfig,
      { onEvent: (e) => events.push(e) },
      {
        router: decided('general', { clarification: ['要看哪台设备？', '哪个时间段？'] }),
        general: general.path,
        checkpointer: false,
        runPersistence: false,
      },
    );
    expect(answer).toMatchObject({
      status: 'clarify',
      answer: '要看哪台设备？\n哪个时间段？',
      clarificationOptions: ['要看哪台设备？', '哪个时间段？'],
      confidence: 0.9,
    });
    expect(general.calls).toHaveLength(0);
    expect(events.filter((e) => e.type === 'node_completed').map((e) => e.node)).toEqual(['route', 'clarify']);
    expect(events.at(-1)).toMatchObject({ type: 'run_completed', status: 'clarify' });
  });

  it('pauses for approval twice and resumes across fresh savers on the same store', async () => {
    const store = storeDouble();
    const diagnosis = approvingPath(2);
    const runs: Array<{ runId: string; status: string; summary?: string }> = [];
    let routed = 0;
    const overrides = (): WorkbenchOverrides => ({
      router: async () => {
        routed += 1;
        return decided('diagnosis')();
      },
      investigation: diagnosis.path,
      checkpointer: new WorkbenchCheckpointSaver(store.call),
      runPersistence: { createRun: async (run) => runs.push({ ...run }), updateRun: async (run) => runs.push({ ...run }) },
    });
    const first = await runWorkbenchMainGraph('核心交换机丢包', context({ workbenchRunId: 'run-a' }), aiConfig, {}, overrides());
    expect(first).toMatchObject({ status: 'approval_pending', message: 'approve a1' });
    expect(runs.at(-1)).toEqual({ runId: 'run-a', status: 'running', summary: '工作台运行等待审批' });
    // A turn without a decision shows the pending request again without running the path.
    expect(await runWorkbenchMainGraph('?', context({ workbenchRunId: 'run-a' }), aiConfig, {}, overrides())).toMatchObject({ message: 'approve a1' });
    expect(diagnosis.calls).toHaveLength(1);
    const second = await runWorkbenchMainGraph('?', context({ workbenchRunId: 'run-a', approvedActionIds: ['a1'] }), aiConfig, {}, overrides());
    expect(second).toMatchObject({ status: 'approval_pending', message: 'approve a2' });
    const done = await runWorkbenchMainGraph('?', context({ workbenchRunId: 'run-a', approvedActionIds: ['a1', 'a2'] }), aiConfig, {}, overrides());
    expect(done).toMatchObject({ status: 'ok', answer: 'root cause found' });
    expect(routed).toBe(1);
    expect(runs.at(-1)).toMatchObject({ status: 'completed', summary: '当前 diagnosis_request 运行完成' });
    // Stored as the run store has always held them, shown in the interface language.
    const summaries = [...new Set(runs.map((run) => run.summary).filter((summary): summary is string => !!summary))];
    expect(summaries.map((summary) => shownRunSummary(summary, 'en-US'))).toEqual(['Workbench run waiting for approval', 'Run (diagnosis_request) completed']);
    // Finished: the stored result comes back, no path runs.
    const again = await runWorkbenchMainGraph('?', context({ workbenchRunId: 'run-a' }), aiConfig, {}, overrides());
    expect(again.answer).toBe('root cause found');
    expect(diagnosis.calls).toHaveLength(3);
    expect(JSON.stringify(store.rows) + JSON.stringify(store.writes)).not.toContain('sk-never-stored');
  });

  it('goes on from the last checkpoint of a run cut off inside a path, without routing again', async () => {
    const store = storeDouble();
    const runs: Array<{ runId: string; status: string; summary?: string }> = [];
    let routed = 0;
    let entered = 0;
    const overrides = (general: (query: string, ctx: WorkbenchTurnContext) => Promise<WorkbenchResult>): WorkbenchOverrides => ({
      router: async () => {
        routed += 1;
        return decided('general')();
      },
      general,
      checkpointer: new WorkbenchCheckpointSaver(store.call),
      runPersistence: { createRun: async (run) => runs.push({ ...run }), updateRun: async (run) => runs.push({ ...run }) },
    });
    // The first turn's path never answers, as a model call that stalls while the core goes away.
    const gone = new AbortController();
    const stalled = runWorkbenchMainGraph(
      '介绍一下 VLAN',
      context({ workbenchRunId: 'run-cut' }),
      aiConfig,
      { signal: gone.signal },
      overrides(async () => {
        entered += 1;
        return new Promise<WorkbenchResult>(() => undefined);
      }),
    );
    stalled.catch(() => undefined);
    for (let i = 0; i < 200 && !entered; i += 1) await new Promise((resolve) => setTimeout(resolve, 5));
    expect(entered).toBe(1);
    const events: WorkbenchEvent[] = [];
    const answer = await runWorkbenchMainGraph(
      '介绍一下 VLAN',
      context({ workbenchRunId: 'run-cut' }),
      aiConfig,
      { onEvent: (e) => events.push(e) },
      overrides(async () => result({ answer: 'VLAN 是二层广播域', message: 'VLAN 是二层广播域' })),
    );
    gone.abort();
    expect(answer).toMatchObject({ status: 'ok', answer: 'VLAN 是二层广播域' });
    expect(routed).toBe(1);
    expect(events.filter((e) => e.type === 'node_started').map((e) => e.node)).toEqual(['general']);
    expect(runs.at(-1)).toMatchObject({ runId: 'run-cut', status: 'completed' });
  });

  it('stores the routed checkpoint before the path starts, so a core killed meanwhile never routes again', async () => {
    const store = storeDouble({ writeDelayMs: 30 });
    let unsettledAtPathStart: number | undefined;
    const answer = await runWorkbenchMainGraph(
      '介绍一下 VLAN',
      context({ workbenchRunId: 'run-slow-store' }),
      aiConfig,
      {},
      {
        router: decided('general'),
        general: async () => {
          unsettledAtPathStart = store.unsettled.writes;
          return result();
        },
        checkpointer: new WorkbenchCheckpointSaver(store.call),
        runPersistence: false,
      },
    );
    expect(answer).toMatchObject({ status: 'ok' });
    expect(unsettledAtPathStart).toBe(0);
  });

  it('a run cut off inside a node goes on from its latest checkpoint when taken over', async () => {
    const store = storeDouble();
    let routed = 0;
    let cutOff = true;
    const overrides = (): WorkbenchOverrides => ({
      router: async () => {
        routed += 1;
        return decided('general')();
      },
      general: async () => {
        // The page that drove the run closed while the path ran.
        if (cutOff) throw new Error('page closed');
        return result({ answer: 'taken over', message: 'taken over' });
      },
      checkpointer: new WorkbenchCheckpointSaver(store.call),
      runPersistence: false,
    });
    await expect(runWorkbenchMainGraph('接口为什么掉线', context({ workbenchRunId: 'run-t' }), aiConfig, {}, overrides())).rejects.toThrow('page closed');
    cutOff = false;
    const answer = await runWorkbenchMainGraph('接口为什么掉线', context({ workbenchRunId: 'run-t' }), aiConfig, {}, overrides());
    expect(answer).toMatchObject({ status: 'ok', message: 'taken over' });
    expect(routed).toBe(1);
  });

  it('runs an environment turn with its capability and records artifact references', async () => {
    let seen: string | undefined;
    const answer = await runWorkbenchMainGraph(
      '列出设备',
      context(),
      aiConfig,
      {},
      {
        router: decided('environment', { requestedCapabilities: ['asset.list'] }),
        environment: async (_q, ctx) => {
          seen = ctx.workbenchCapabilityId;
          return result({ intent: 'asset_query', data: { workbenchPath: 'environment', toolResult: { artifactRef: 'artifact:3', data: { count: 2 } } } });
        },
        checkpointer: false,
        runPersistence: false,
      },
    );
    expect(seen).toBe('asset.list');
    expect(answer.intent).toBe('asset_query');
  });

  it('stops at the run budget with a partial answer streamed as response events', async () => {
    const events: WorkbenchEvent[] = [];
    const answer = await runWorkbenchMainGraph(
      '列出设备',
      context(),
      aiConfig,
      { onEvent: (e) => events.push(e) },
      {
        router: decided('environment', { requestedCapabilities: ['asset.list'] }),
        environment: (_q, _c, _deps, options) =>
          new Promise((_resolve, reject) => options?.signal?.addEventListener('abort', () => reject(options.signal?.reason))),
        runBudget: (signal) => runBudget(signal, 200),
        checkpointer: new MemorySaver(),
        runPersistence: false,
      },
    );
    expect(answer).toMatchObject({
      status: 'ok',
      intent: 'asset_query',
      partial: true,
      data: { runtimeStage: 'budget_exhausted', workbenchPath: 'environment' },
    });
    expect(answer.message.startsWith('Workbench 图运行达到 15 分钟硬上限')).toBe(true);
    expect(
      events
        .filter((e) => e.type === 'response_delta')
        .map((e) => e.delta)
        .join(''),
    ).toBe(answer.message);
    expect(events.at(-1)).toMatchObject({ type: 'run_completed', status: 'ok' });
  });

  it("calls a path override as the path function itself, with the run's model and knowledge policy", async () => {
    const seen: unknown[][] = [];
    const answer = await runWorkbenchMainGraph(
      'VLAN 是什么',
      context({ knowledgePolicy: 'knowledge_preferred' }),
      aiConfig,
      {},
      {
        router: decided('knowledge'),
        knowledge: async (...args) => {
          seen.push(args);
          return result({ intent: 'knowledge_query', data: { workbenchPath: 'knowledge' } });
        },
        checkpointer: false,
        runPersistence: false,
      },
    );
    expect(answer.intent).toBe('knowledge_query');
    expect(seen).toHaveLength(1);
    const [query, ctx, modelConfig, policy, dependencies, options] = seen[0] as [string, WorkbenchTurnContext, unknown, string, unknown, { signal?: unknown }];
    expect(query).toBe('VLAN 是什么');
    expect(ctx.sessionId).toBe('session-1');
    expect(modelConfig).toEqual(aiConfig);
    expect(policy).toBe('knowledge_preferred');
    expect(dependencies).toEqual({});
    expect(options.signal).toBeInstanceOf(AbortSignal);
  });

  it('rejects with the caller cancellation and marks the run cancelled', async () => {
    const runs: Array<Record<string, unknown>> = [];
    const controller = new AbortController();
    const work = runWorkbenchMainGraph(
      'x',
      context(),
      aiConfig,
      { signal: controller.signal },
      {
        router: decided('general'),
        general: (_q, _c, _aiConfig, _deps, options) =>
          new Promise((_resolve, reject) => options?.signal?.addEventListener('abort', () => reject(new Error('aborted')))),
        checkpointer: false,
        runPersistence: { createRun: async () => undefined, updateRun: async (run) => runs.push(run) },
      },
    );
    setTimeout(() => controller.abort(), 50);
    await expect(work).rejects.toThrow();
    expect(runs.at(-1)).toMatchObject({ status: 'cancelled', summary: '工作台主图节点运行失败' });
  });
});

describe('what the stored records hold of a query with secrets', () => {
  const secret = 'Pl4ntedS3cret';
  const failedSearch = async () => failureResult(new Error('index down'), sourceMetadata('knowledge', 'knowledge:runbooks'));
  it.each<[string, string, RouteDecision['mode'], Partial<WorkbenchOverrides>]>([
    [
      'the general path itself',
      `介绍一下 VLAN tacacs-server key 7 ${secret}`,
      'general',
      { general: (query, ctx, ai) => runGeneralPath(query, ctx, ai, { chat: async () => 'VLAN answer', stream: null }) },
    ],
    [
      'a path quoting the query in its data, steps and state',
      `介绍一下 VLAN tacacs-server key 7 ${secret}`,
      'general',
      {
        general: async (query) =>
          result({
            answer: `you asked: ${query}`,
            trace: [{ stepId: 's', title: query, content: `read for ${query}`, status: 'success' }],
            data: { workbenchPath: 'general', originalQuery: query, nested: [{ query }] },
          }),
      },
    ],
    [
      'the knowledge path rewriting a polite question, search off',
      `请问 tacacs-server key 7 ${secret}`,
      'knowledge',
      { knowledge: (query, ctx, ai) => runKnowledgePath(query, ctx, ai, 'disabled') },
    ],
    [
      'the knowledge path collapsing double spaces, search failed',
      `请  tacacs-server  key 7   ${secret}  `,
      'knowledge',
      { knowledge: (query, ctx, ai) => runKnowledgePath(query, ctx, ai, 'knowledge_only', { search: failedSearch }) },
    ],
    [
      'a path quoting a part of the query, spaces collapsed, keys included',
      `check this: snmp-server community  ${secret} RO and Bearer abc.def-42`,
      'general',
      {
        general: async (query) =>
          result({
            answer: 'ok',
            trace: [{ stepId: 's', title: 'part', content: query.slice(18).replace(/\s+/g, ' '), status: 'success' }],
            data: { workbenchPath: 'general', [`by ${query.split(/\s+/).at(-1)}`]: query.split(/\s+/).slice(3, 5) },
          }),
      },
    ],
  ])('stores no secret of the query through %s', async (_name, query, mode, paths) => {
    const store = storeDouble();
    const answer = await runWorkbenchMainGraph(
      query,
      context({ workbenchRunId: 'run-secret' }),
      aiConfig,
      {},
      {
        router: decided(mode),
        ...paths,
        checkpointer: new WorkbenchCheckpointSaver(store.call),
        runPersistence: { createRun: async () => undefined, updateRun: async () => undefined },
      },
    );
    expect(answer.status).toBe('ok');
    expect(store.rows.length).toBeGreaterThan(0);
    // Every stored value as text (short ones are stored base64-encoded): a secret would be seen here.
    const asText = (_key: string, field: unknown) =>
      typeof field === 'object' && field !== null && !Array.isArray(field)
        ? Object.fromEntries(
            Object.entries(field).map(([name, data]) => {
              const type = (field as Record<string, unknown>)[name.replace(/Data$/, 'Type')];
              return [name, name.endsWith('Data') && type !== SHARED_TEXTS_TYPE ? Buffer.from(String(data), 'base64').toString('utf8') : data];
            }),
          )
        : field;
    const stored = JSON.stringify(store.rows, asText) + JSON.stringify(store.writes, asText);
    for (const planted of [secret, 'abc.def-42']) expect(stored).not.toContain(planted);
    expect(stored).toContain('[REDACTED]');
  });
});

/** The general path's turn for a question, the model saying `said`, its records kept in a store double. */
async function generalAnswer(query: string, said: string, runId: string) {
  const store = storeDouble();
  const answer = await runWorkbenchMainGraph(
    query,
    context({ workbenchRunId: runId }),
    aiConfig,
    {},
    {
      router: decided('general'),
      general: (q, ctx, ai) => runGeneralPath(q, ctx, ai, { chat: async () => said, stream: null }),
      checkpointer: new WorkbenchCheckpointSaver(store.call),
      runPersistence: { createRun: async () => undefined, updateRun: async () => undefined },
    },
  );
  return { store, answer };
}

describe('a question that names a secret setting without giving one', () => {
  // The answer repeats the words the question used: none of them is a value, so none is masked there or when stored.
  it.each([
    ['password hint', 'A password hint is shown at login.', 'hint'],
    ['the enable secret command', 'The enable secret command stores a hashed secret.', 'command'],
    ['community string syntax', 'The community string syntax is a word of up to 32 characters.', 'string'],
    ['snmp community used for polling', 'The community used for polling is read-only.', 'used'],
    ['enable password 策略', 'enable password 策略由设备决定。', '策略'],
    // A word standing where a value could is no value, so it is not hidden all through the answer.
    ['I log in with the password you gave me, but it fails', 'If you typed it right, you may need to reset it.', 'you'],
    ['iwconfig shows Encryption key:off', 'Encryption key:off means the link is open; turn it on with a key.', 'off'],
    ['After I reset the password to its default, login fails', 'The device keeps its default account after a reset.', 'its'],
    ['pre-shared key: (not set) on the tunnel', 'The tunnel has no pre-shared key (not set), so IKE fails.', '(not set)'],
    ['The secret is now stored in Vault, how do I read it?', 'The secret stored in Vault is read with its CLI.', 'stored'],
  ])('%s', async (query, said, word) => {
    const { store, answer } = await generalAnswer(query, said, 'run-words');
    expect(answer.answer).toBe(said);
    expect(answer.answer).toContain(word);
    expect(JSON.stringify(store.writes) + JSON.stringify(store.rows)).not.toContain('REDACTED');
  });
});

describe('a question that states a value of letters only', () => {
  // A value no dictionary holds is hidden wherever the answer repeats it; a dictionary word stays where prose uses it.
  it.each([
    ["I log in with the password 'letmein', but it fails", 'If letmein was typed right, LETMEIN is not it: try letmein again.', 'letmein', true],
    ['密码已设置为 qwertyuiop，但登录失败', '请确认 qwertyuiop 的大小写。', 'qwertyuiop', true],
    ["I log in with the password 'dragon', but it fails", 'The dragon of a locked account is the retry limit.', 'dragon', false],
  ])('%s', async (query, said, value, hidden) => {
    const { answer } = await generalAnswer(query, said, 'run-letters');
    if (hidden) {
      expect(answer.answer).not.toMatch(new RegExp(`(?<![A-Z])${value}`));
      expect(answer.answer).toContain('[REDACTED]');
    } else {
      expect(answer.answer).toBe(said);
    }
  });
});

describe('a long answer in the stored records', () => {
  // The store keeps each long text of a record once per graph thread: the turn's answer is stored once only when
  // every record that holds it lists it as a long text, and lists that very text.
  it('is the one long text of every checkpoint and pending write that holds it', async () => {
    const long = Array.from({ length: 2000 }, (_, n) => `line ${n}: GE0/0/2 went down`).join('\n');
    const store = storeDouble();
    await runWorkbenchMainGraph(
      'explain the flaps',
      context({ workbenchRunId: 'run-long' }),
      aiConfig,
      {},
      {
        router: decided('general'),
        general: async () => result({ answer: long, message: long }),
        checkpointer: new WorkbenchCheckpointSaver(store.call),
        runPersistence: { createRun: async () => undefined, updateRun: async () => undefined },
      },
    );
    const values = [
      ...store.rows.flatMap((row) => [
        [row.checkpointType, row.checkpointData],
        [row.metadataType, row.metadataData],
      ]),
      ...store.writes.map((write) => [write.valueType, write.valueData]),
    ] as Array<[string, string]>;
    const sample = 'line 1999: GE0/0/2 went down';
    const holding = values.filter(([type, data]) => (type === SHARED_TEXTS_TYPE ? data : Buffer.from(data, 'base64').toString('utf8')).includes(sample));
    expect(holding.length).toBeGreaterThanOrEqual(2);
    for (const [type, data] of holding) {
      expect(type).toBe(SHARED_TEXTS_TYPE);
      const { texts } = JSON.parse(data.slice(0, data.indexOf('\n'))) as { texts: string[] };
      expect(texts.filter((text) => text.includes(sample))).toEqual([long]);
      expect(data.indexOf(sample)).toBe(data.lastIndexOf(sample));
    }
  });
});

describe('a failed environment run', () => {
  it.each([
    [
      'unregistered capability',
      { requestedCapabilities: ['device.format'] },
      result({ data: { workbenchPath: 'environment' } }),
      'Environment 能力未注册：device.format',
      'Environment capability not registered: device.format',
    ],
    [
      'empty plan',
      {},
      result({ data: { workbenchPath: 'environment' } }),
      'Environment 路径缺少可执行的 Capability Plan',
      'The environment path has no capability plan to run',
    ],
    [
      'raw output in the tool result',
      { requestedCapabilities: ['asset.list'] },
      result({ data: { workbenchPath: 'environment', toolResult: { data: { rows: [{ output: 'show run' }] } } } }),
      'Environment 图状态包含未归档的原始字段：output',
      'The environment graph state holds a raw field that was not archived: output',
    ],
    [
      'wrong path',
      { requestedCapabilities: ['asset.list'] },
      result({ data: { workbenchPath: 'general' } }),
      'Environment 子图返回了错误的 workbenchPath',
      'The environment subgraph answered with the wrong workbench path',
    ],
  ])('fails an environment run: %s, said in the interface language', async (_name, extra, answer, chinese, english) => {
    for (const [language, message] of [
      ['en-US', english],
      ['zh-CN', chinese],
    ] as const) {
      await applyLanguage(language);
      const events: WorkbenchEvent[] = [];
      await expect(
        runWorkbenchMainGraph(
          '列出设备',
          context(),
          aiConfig,
          { onEvent: (e) => events.push(e) },
          {
            router: decided('environment', extra),
            environment: async () => answer,
            checkpointer: false,
            runPersistence: false,
          },
        ),
      ).rejects.toThrow(message);
      expect(events.find((e) => e.type === 'node_failed')).toMatchObject({ message, retryable: false });
      if (language === 'en-US') expect(message).not.toMatch(/\p{Script=Han}/u);
    }
  });
});

describe('projection and budget result', () => {
  const state = (): WorkbenchGraphState => ({
    runState: {
      stateVersion: 1,
      threadId: 's',
      runId: 'r',
      query: 'q',
      selectedMode: 'auto',
      knowledgePolicy: 'auto',
      entities: {},
      clarificationQuestions: [],
      conversationContext: {},
      environmentContext: {},
      knowledgeContext: {},
      facts: [],
      evidence: [],
      knowledgeReferences: [],
      contradictions: [],
      riskLevel: 'R0',
      approvalIds: [],
      status: 'running',
      iteration: 0,
      updatedAt: NOW,
    },
    routeDecision: undefined,
    capabilityPlan: { capabilityIds: [], analyzerIds: [], targetRefs: [], requiresApproval: false, gaps: [] },
    analyzerFindings: [],
    gaps: [],
    budget: { startedAt: NOW, deadlineAt: NOW, maxDurationMs: 900000, modelCalls: 0, toolCalls: 1, inputTokens: 0, outputTokens: 0 },
    currentNode: undefined,
    nodeAttempts: {},
    artifactRefs: ['artifact:1'],
    result: undefined,
  });
  const fact = { id: 'f1', runId: 'r', type: 't', statement: 's', sourceType: 'ssh', sourceRef: 'd', observedAt: NOW, freshness: 'live', confidence: 1 };

  it.each<[string, Partial<WorkbenchResult>, Record<string, unknown>]>([
    ['approval pending', { status: 'approval_pending', message: 'wait' }, { status: 'waiting_approval', waitingReason: 'wait' }],
    ['clarify', { status: 'clarify', message: 'which?' }, { status: 'waiting_user', waitingReason: 'which?' }],
    ['error', { status: 'error' }, { status: 'failed' }],
    ['partial', { partial: true }, { status: 'partial' }],
    ['ok', {}, { status: 'completed' }],
  ])('maps a %s result onto the run state', (_name, over, expected) => {
    const projected = projectLeafResultToGraphState({
      state: state(),
      node: 'general',
      result: result(over),
      usage: { modelCalls: 2, inputTokens: 10, outputTokens: 5 },
    });
    expect(projected.runState).toMatchObject(expected);
  });

  it('keeps valid analyzer records, collects artifact references and counts tool steps', () => {
    const projected = projectLeafResultToGraphState({
      state: state(),
      node: 'environment',
      result: result({
        trace: [{ stepId: '1', title: 't', content: 'c', status: 'success', stepKind: 'tool', evidenceRefs: [], ...{ artifactRef: 'artifact:9' } }],
        data: {
          analyzerFacts: [fact, { id: 'bad' }],
          analyzerFindings: [
            { id: 'n1', type: 'mtu', severity: 'warning', factIds: ['f1'], details: {} },
            { id: 'n2', severity: 'loud' },
          ],
          analyzerGaps: [{ code: 'g', capability: 'asset.list', message: 'no lldp' }, 'junk'],
          nested: [{ artifactRefs: ['artifact:2', 'artifact:1'] }, { artifactIds: [4, 'x'] }],
        },
      }),
      usage: { modelCalls: 2, inputTokens: 10, outputTokens: 5 },
    });
    expect(projected.runState!.facts.map((f) => f.id)).toEqual(['f1']);
    expect(projected.analyzerFindings!.map((f) => f.id)).toEqual(['n1']);
    expect(projected.gaps).toHaveLength(1);
    expect(new Set(projected.artifactRefs)).toEqual(new Set(['artifact:1', 'artifact:2', 'artifact:4', 'artifact:9']));
    expect(projected.budget).toMatchObject({ modelCalls: 2, inputTokens: 10, outputTokens: 5, toolCalls: 2 });
    expect(projected.nodeAttempts).toEqual({ environment: 1 });
  });

  it.each<[string, (s: WorkbenchGraphState) => void, Record<string, unknown>, string]>([
    ['general without facts', () => {}, { intent: 'chat', data: { workbenchPath: 'general' } }, '尚未取得可确认的现场事实。'],
    [
      'environment with facts and gaps',
      (s) => {
        s.runState.effectiveMode = 'environment';
        s.runState.facts = [fact as any];
        s.gaps = [
          { code: 'a', capability: 'c', message: '缺少 LLDP' },
          { code: 'b', capability: 'c', message: '无权限' },
        ];
      },
      { intent: 'asset_query', data: { workbenchPath: 'environment', artifactRefs: ['artifact:1'] } },
      '已保留现场事实：1 项。\n当前数据缺口：缺少 LLDP；无权限',
    ],
    [
      'environment asked in English',
      (s) => {
        s.runState.query = 'Which switches lost their uplink?';
        s.runState.effectiveMode = 'environment';
        s.runState.facts = [fact as any];
        // Gaps as the run stores them (in Chinese where the analyzers wrote them), in the question's language.
        s.gaps = [
          { code: 'a', capability: 'c', message: 'no LLDP' },
          { code: 'b', capability: 'topology', message: '拓扑读取失败' },
          { code: 'c', capability: 'route', message: '正向路径在 core-sw1 检测到循环' },
        ];
      },
      { intent: 'asset_query', data: { workbenchPath: 'environment' } },
      'The workbench run reached its 15-minute hard limit; further actions were stopped and the evidence so far is kept.\nField facts kept: 1.\nCurrent data gaps: no LLDP; The topology could not be read; The forward path loops at core-sw1',
    ],
    [
      'diagnosis',
      (s) => {
        s.routeDecision = { mode: 'diagnosis', requestType: 'investigation', entities: {}, requestedCapabilities: [], confidence: 1, reasonCodes: ['x'] };
      },
      {
        intent: 'diagnosis_request',
        data: {
          workbenchPath: 'diagnosis',
          workbenchState: { effectiveMode: 'diagnosis', status: 'partial', investigation: { status: 'partial', completionCriteria: ['形成现场证据闭环'] } },
        },
      },
      'Workbench 图运行达到 15 分钟硬上限',
    ],
  ])('budget result: %s', (_name, shape, expected, text) => {
    const s = state();
    shape(s);
    const partial = graphBudgetPartialResult(s, 'r');
    expect(partial).toMatchObject({ status: 'ok', partial: true, data: { runtimeStage: 'budget_exhausted' }, ...expected });
    // Nothing gathered: no confidence beyond the floor of a partial diagnosis, none at all elsewhere.
    expect(partial.confidence).toBe(expected.intent === 'diagnosis_request' ? 0.2 : 0);
    expect(partial.message).toContain(text);
  });

  // A device action's failure among the gaps: each device's own words end where the next device the run knows starts.
  it('budget result: a gap quoting two devices’ failures, read against the run’s devices', () => {
    const s = state();
    s.runState.query = 'Collect all core switches';
    s.runState.effectiveMode = 'environment';
    s.gaps = [{ code: 'a', capability: 'c', message: "d1: 版本信息采集失败 (display version): % Unrecognized command；found at '^'；d2: bang" }];
    const devices = [
      { id: 'd1', name: 'core-sw1', deviceType: '', site: '' },
      { id: 'd2', name: 'core-sw2', deviceType: '', site: '' },
    ];
    expect(graphBudgetPartialResult(s, 'r', devices).message).toContain(
      "Current data gaps: d1: Version failed (display version): % Unrecognized command；found at '^'; d2: bang",
    );
  });

  it.each([
    // English first: the suite's other cases run in Chinese.
    ['en-US', 'The workbench run went past its 20 ms hard limit'],
    ['zh-CN', 'Workbench 图运行超过 20ms 硬上限'],
  ] as const)('budget signal follows the caller and names its limit in %s', async (language, said) => {
    await applyLanguage(language);
    const caller = new AbortController();
    caller.abort('user');
    expect(runBudget(caller.signal).signal.aborted).toBe(true);
    const own = runBudget(undefined, 20);
    await new Promise((resolve) => setTimeout(resolve, 60));
    expect(own.signal.reason).toBeInstanceOf(RunTimeLimitError);
    expect(String(own.signal.reason)).toContain(said);
    if (language === 'en-US') expect(String(own.signal.reason)).not.toMatch(/\p{Script=Han}/u);
    const long = runBudget();
    long.dispose();
    expect(long.signal.aborted).toBe(false);
  });
});

import { afterEach, describe, expect, it, vi } from 'vitest';
import type { DeviceRecord } from '../devices/deviceStore';
import type { IpamTerminalTraceJobRecord, IpamTerminalTraceJobUpdateRequest } from '../shell/commands/ipam';
import { traceAbortError, type TerminalTraceContext, type TerminalTraceResult } from './terminalTrace';
import {
  traceEvidenceLabel,
  traceConfidenceLabel,
  tracePhaseLabel,
  traceProgressFromJob,
  traceProgressPercent,
  traceResultFromJob,
  traceRoleLabel,
  traceStatusLabel,
  translateTraceMessage,
} from './traceLabels';
import { createTracePanel, tracePollIntervalMs, withJobFirst, type TracePanelDeps } from './tracePanel';
import { CoreFailure } from '../shell/native';
import { setCurrentLanguage } from '../shell/language';

const job = (fields: Partial<IpamTerminalTraceJobRecord> = {}): IpamTerminalTraceJobRecord => ({
  id: 'a1b2c3d4-0000-4000-8000-000000000001',
  query_ip: '10.1.1.5',
  status: 'running',
  progress_current: 0,
  progress_total: 0,
  progress_message: null,
  result_json: null,
  error_message: null,
  created_at: '2026-01-01T00:00:00Z',
  updated_at: '2026-01-01T00:00:00Z',
  finished_at: null,
  ...fields,
});

const result = (fields: Partial<TerminalTraceResult> = {}): TerminalTraceResult => ({
  queryIp: '10.1.1.5',
  evidenceVersion: 2,
  path: [],
  confidence: 'low',
  warnings: [],
  evidence: [],
  ...fields,
});

const location = { switchId: 'd1', switchName: 'sw-a', port: 'GE1/0/3' };

describe('progress and labels of a stored job', () => {
  it.each([
    ['queued', null, 'starting', '终端溯源任务已记录，等待结果更新'],
    ['running', null, 'querying_mac', '终端溯源任务已记录，等待结果更新'],
    ['something', null, 'querying_mac', '终端溯源任务已记录，等待结果更新'],
    ['found', null, 'completed', '终端溯源任务已结束'],
    ['not_found', '未找到最终接入位置', 'completed', '未找到最终接入位置'],
    ['failed', null, 'failed', '终端溯源任务已结束'],
    ['cancelled', '用户已取消终端溯源任务', 'failed', '用户已取消终端溯源任务'],
  ])('%s with message %s reads as phase %s', (status, message, phase, shown) => {
    expect(traceProgressFromJob(job({ status, progress_message: message }))).toEqual({ phase, message: shown, current: 0, total: 8 });
  });

  it('keeps the stored counts and computes the bar from progress, then the job, then the loading state', () => {
    expect(traceProgressFromJob(job({ progress_current: 3, progress_total: 5 }))).toMatchObject({ current: 3, total: 5 });
    expect(traceProgressPercent({ phase: 'querying_mac', message: '', current: 3, total: 8 }, null, true)).toBe(38);
    expect(traceProgressPercent({ phase: 'starting', message: '', current: 9, total: 8 }, null, true)).toBe(100);
    expect(traceProgressPercent({ phase: 'starting', message: '', current: 0, total: 0 }, job({ progress_current: 1, progress_total: 4 }), true)).toBe(25);
    expect(traceProgressPercent(null, job(), true)).toBe(8);
    expect(traceProgressPercent(null, null, false)).toBe(100);
  });

  it('labels statuses from the stored result: an older found report needs a recheck, a candidate is a partial trace', () => {
    const cases: Array<[string | null, unknown, string, string]> = [
      ['found', result({ evidenceVersion: 1, finalLocation: location }), '待重新核实', 'Needs recheck'],
      ['found', { queryIp: '10.1.1.5', path: [] }, '待重新核实', 'Needs recheck'],
      ['found', result({ finalLocation: location }), '已找到', 'Found'],
      ['not_found', result({ candidateLocation: location }), '部分定位', 'Partial trace'],
      ['not_found', result(), '未找到', 'Not Found'],
      ['not_found', { queryIp: '10.1.1.5', path: 'GE1/0/3', candidateLocation: location }, '未找到', 'Not Found'],
      ['queued', null, '排队中', 'Queued'],
      ['running', null, '运行中', 'Running'],
      ['failed', null, '失败', 'Failed'],
      ['cancelled', null, '已取消', 'Cancelled'],
      ['paused', null, 'paused', 'paused'],
      [null, null, '-', '-'],
    ];
    for (const [status, stored, zh, en] of cases) {
      expect([traceStatusLabel(status, stored, 'zh-CN'), traceStatusLabel(status, stored, 'en-US')], `${status}`).toEqual([zh, en]);
    }
  });

  it('labels phases, roles, evidence and confidence, and shows unknown values as they are', () => {
    expect(['querying_interface', 'following_link', 'failed'].map((phase) => tracePhaseLabel(phase, 'en-US'))).toEqual([
      'Checking Interface',
      'Following Link',
      'Failed',
    ]);
    expect(tracePhaseLabel('cancelled', 'zh-CN')).toBe('已取消');
    expect(tracePhaseLabel('odd', 'en-US')).toBe('odd');
    expect([traceRoleLabel('unknown', 'zh-CN'), traceRoleLabel('gateway', 'en-US'), traceRoleLabel('core', 'en-US')]).toEqual(['待核实', 'Gateway', 'core']);
    expect([traceEvidenceLabel('mac_table', 'zh-CN'), traceEvidenceLabel('partial', 'en-US'), traceEvidenceLabel('snmp', 'zh-CN')]).toEqual([
      'MAC 地址表',
      'Partial evidence',
      'snmp',
    ]);
    expect(['high', 'medium', 'low', 'bogus'].map((level) => traceConfidenceLabel(level, 'en-US'))).toEqual(['High', 'Medium', 'Low', 'Low']);
  });

  it('shows a stored result only when it is a trace result, older reports downgraded', () => {
    expect(traceResultFromJob(job({ result_json: 'text' }))).toBeNull();
    expect(traceResultFromJob(job({ result_json: [1] }))).toBeNull();
    expect(traceResultFromJob(job({ result_json: { queryIp: '10.1.1.5' } }))).toBeNull();
    const old = traceResultFromJob(job({ result_json: { queryIp: '10.1.1.5', path: [], warnings: [], finalLocation: location } }));
    expect(old).toMatchObject({ candidateLocation: location, confidence: 'medium' });
    expect(old?.finalLocation).toBeUndefined();
  });
});

describe('English reading of trace messages', () => {
  it.each([
    ['sw-core ARP 表命中 10.1.1.5 -> 00:11:22:33:44:55', 'sw-core ARP table matched 10.1.1.5 -> 00:11:22:33:44:55'],
    ['sw core 1 ARP 表命中 10.1.1.5', 'sw core 1 ARP table matched 10.1.1.5'],
    ['sw-a MAC 表命中 00:11:22:33:44:55，端口 GE1/0/3', 'sw-a MAC table matched 00:11:22:33:44:55 on port GE1/0/3'],
    ['sw-a GE1/0/24 指向 sw-b', 'sw-a GE1/0/24 points to sw-b'],
    ['sw-a Eth-Trunk1 像聚合或上联端口，未确认最终接入口', 'sw-a Eth-Trunk1 looks like an aggregate or uplink port; final access port not confirmed'],
    ['sw-a 执行 get_mac_table 失败：连接被拒绝', 'sw-a failed to run get_mac_table: 连接被拒绝'],
    ['sw-a 未配置 get_neighbors 命令', 'sw-a has no get_neighbors command configured'],
    ['sw-a MAC 表未找到 00:11:22:33:44:55', 'sw-a MAC table did not contain 00:11:22:33:44:55'],
    ['正在确认 sw-a GE1/0/3 接口状态', 'Checking interface status on sw-a GE1/0/3'],
    ['正在查询 sw-a MAC 表', 'Querying sw-a MAC table'],
    ['已选择 2 个候选起点设备', '2 candidate start devices selected'],
    ['准备创建 10.1.1.5 的终端溯源任务', 'Preparing endpoint trace job for 10.1.1.5'],
    ['开始溯源 10.1.1.5', 'Starting trace for 10.1.1.5'],
    ['IPAM 已保存 10.1.1.5/24，MAC 0011-2233-4455', 'IPAM has saved 10.1.1.5/24, MAC 0011-2233-4455'],
    ['IPAM 已保存 10.1.1.5/24', 'IPAM has saved 10.1.1.5/24'],
    ['检测到链路循环，停止在 sw-$1', 'Link loop detected. Stopped at sw-$1'],
    ['用户已取消终端溯源任务', 'Endpoint trace job was cancelled by the user'],
    ['终端溯源任务已取消', 'Endpoint trace job was cancelled'],
    ['已完成溯源，未找到最终接入位置', 'Trace completed without a final access location'],
    ['请输入有效的 IPv4 地址', 'Enter a valid IPv4 address'],
    ['同一 IP 对应多个 MAC，请核对 VRF 和地址冲突后重试。', 'The IP maps to several MACs. Check the VRF and address conflicts, then try again.'],
    ['登记链路 GE1/0/3 → sw-b GE0/0/1', 'Recorded link GE1/0/3 → sw-b GE0/0/1'],
    ['Eth-Trunk1 当前聚合成员：GE1/0/1, GE1/0/2', 'Eth-Trunk1 aggregate members: GE1/0/1, GE1/0/2'],
    [
      'GE1/0/3 当前配置为 access，接口在线，IP/MAC 已由实时 ARP 核实。',
      'GE1/0/3 is configured as access, the interface is up, and the IP/MAC binding was verified by live ARP.',
    ],
    ['sw-a 缺少可用 SSH/Telnet 连接，请补充连接配置。', 'sw-a has no usable SSH/Telnet connection. Add its connection settings.'],
    [
      'sw-a 执行 get_mac_table 异常：设备读取超过 30 秒，请检查连接后重试',
      'sw-a could not run get_mac_table: the device read took over 30 s. Check the connection and try again.',
    ],
    ['sw-a 执行 get_arp 失败：未知错误', 'sw-a failed to run get_arp: unknown error'],
    [
      '历史报告缺少接入口验证证据，请重新定位以确认当前端口。',
      'This earlier report has no evidence verifying the access port. Trace again to confirm the current port.',
    ],
    // Written by the core when it records a job.
    ['已创建终端溯源任务', 'Endpoint trace job created'],
    // Anchored: a known text inside a longer one, and texts outside the table (a device's own words), stay as they are.
    ['前缀 已找到最终接入位置', '前缀 已找到最终接入位置'],
    ['连接被拒绝，请稍后再试', '连接被拒绝，请稍后再试'],
  ])('%s', (chinese, english) => {
    expect(translateTraceMessage(chinese, 'en-US')).toBe(english);
    expect(translateTraceMessage(chinese, 'zh-CN')).toBe(chinese);
  });

  it('shows nothing for no text', () => {
    expect([translateTraceMessage('', 'en-US'), translateTraceMessage(null, 'en-US'), translateTraceMessage(undefined, 'zh-CN')]).toEqual(['', '', '']);
  });
});

/** The trace job records as the core keeps them: absent fields kept, a finished job no longer changes. */
function jobStore() {
  const jobs: IpamTerminalTraceJobRecord[] = [];
  const requests: Array<{ op: string; request: unknown }> = [];
  let clock = 0;
  const stamp = () => new Date(Date.UTC(2026, 0, 1, 0, 0, clock++)).toISOString();
  const deps = {
    createJob: async ({ query_ip }: { query_ip: string }) => {
      requests.push({ op: 'create', request: { query_ip } });
      const at = stamp();
      const record = job({ id: `job-${jobs.length + 1}`, query_ip, status: 'queued', progress_message: '已创建终端溯源任务', created_at: at, updated_at: at });
      jobs.unshift(record);
      return { ...record };
    },
    updateJob: async (request: IpamTerminalTraceJobUpdateRequest) => {
      requests.push({ op: 'update', request });
      const record = jobs.find((entry) => entry.id === request.id);
      if (!record) throw 'terminal trace job not found';
      if (record.finished_at) return { ...record };
      for (const key of ['status', 'progress_current', 'progress_total', 'progress_message', 'result_json', 'error_message'] as const) {
        if (request[key] !== undefined && request[key] !== null) (record as unknown as Record<string, unknown>)[key] = request[key];
      }
      record.updated_at = stamp();
      if (request.finished) record.finished_at = record.updated_at;
      return { ...record };
    },
    listJobs: async (limit: number) => jobs.slice(0, limit).map((entry) => ({ ...entry })),
    deleteJob: async (id: string) => {
      const index = jobs.findIndex((entry) => entry.id === id);
      if (index >= 0) jobs.splice(index, 1);
    },
  };
  return { jobs, requests, deps };
}

const device = { id: 'd1', name: 'sw-a', ip: '10.0.0.1', sshConfig: { host: '10.0.0.1' } } as unknown as DeviceRecord;

function panelWith(runTrace: TracePanelDeps['runTrace'], store = jobStore()) {
  const notices: Array<[string, string]> = [];
  const panel = createTracePanel({
    ...store.deps,
    loadDevices: async () => [device],
    listIpAddresses: async () => [],
    runTrace,
    confirm: async () => true,
    notify: (title, message) => notices.push([title, message]),
  });
  return { panel, store, notices };
}

/** An engine that reports two steps and answers a result, or waits on the abort signal when told to hang. */
function scriptedEngine(found: boolean, hang?: { started: () => void }) {
  return async (_query: unknown, context: TerminalTraceContext) => {
    await context.onProgress?.({ phase: 'starting', current: 0, total: 8, message: '开始溯源 10.1.1.5' });
    await context.onProgress?.({ phase: 'querying_mac', current: 1, total: 8, message: '正在查询 sw-a MAC 表' });
    if (hang) {
      hang.started();
      await new Promise((_, reject) => context.signal?.addEventListener('abort', () => reject(traceAbortError())));
    }
    return result({ path: [], confidence: found ? 'high' : 'medium', finalLocation: found ? location : undefined });
  };
}

describe('the trace panel against the job records', () => {
  afterEach(() => vi.useRealTimers());

  it('mirrors a run into its job: create, started, one update per report, the finished result', async () => {
    const { panel, store } = panelWith(scriptedEngine(true));
    panel.setTraceIp(' 10.1.1.5 ');
    await panel.start();
    const updates = store.requests.filter((entry) => entry.op === 'update').map((entry) => entry.request as IpamTerminalTraceJobUpdateRequest);
    expect(store.requests[0]).toEqual({ op: 'create', request: { query_ip: '10.1.1.5' } });
    expect(updates.map((update) => [update.status, update.progress_current, update.progress_total, update.progress_message])).toEqual([
      ['running', 0, 8, '终端溯源任务已启动'],
      ['running', 0, 8, '开始溯源 10.1.1.5'],
      ['running', 1, 8, '正在查询 sw-a MAC 表'],
      ['found', 8, 8, '已找到最终接入位置'],
    ]);
    expect(updates[3]).toMatchObject({ finished: true, result_json: { confidence: 'high' } });
    const state = panel.getState();
    expect(state).toMatchObject({ loading: false, error: '', job: { status: 'found' }, progress: { phase: 'completed', current: 8 } });
    expect(state.history.map((entry) => entry.id)).toEqual(['job-1']);
  });

  it('refuses an invalid address without a job, and ignores a second start while one runs', async () => {
    let release = () => {};
    const started = new Promise<void>((resolve) => (release = resolve));
    const { panel, store } = panelWith(scriptedEngine(false, { started: release }));
    panel.setTraceIp('10.0.0.300');
    await panel.start();
    expect(panel.getState().error).toBe('请输入有效的 IPv4 地址');
    expect(store.requests).toEqual([]);

    panel.setTraceIp('10.1.1.5');
    const run = panel.start();
    await started;
    await panel.start();
    expect(store.requests.filter((entry) => entry.op === 'create')).toHaveLength(1);
    await panel.cancel();
    await run;
    const state = panel.getState();
    expect(state.job).toMatchObject({ status: 'cancelled', progress_message: '用户已取消终端溯源任务', error_message: null });
    expect(state.progress?.phase).toBe('completed');
    expect(state.error).toBe('终端溯源任务已取消');
    expect(state.loading).toBe(false);
  });

  it('keeps the cancel message when the cancel update reaches the core after the aborted run would have sent its own', async () => {
    let release = () => {};
    const started = new Promise<void>((resolve) => (release = resolve));
    const store = jobStore();
    const slowCancel = async (request: IpamTerminalTraceJobUpdateRequest) => {
      if (request.progress_message === '用户已取消终端溯源任务') await new Promise((resolve) => setTimeout(resolve, 20));
      return store.deps.updateJob(request);
    };
    const { panel } = panelWith(scriptedEngine(false, { started: release }), { ...store, deps: { ...store.deps, updateJob: slowCancel } });
    panel.setTraceIp('10.1.1.5');
    const run = panel.start();
    await started;
    await panel.cancel();
    await run;
    expect(store.jobs[0]).toMatchObject({ status: 'cancelled', progress_message: '用户已取消终端溯源任务' });
  });

  it('finishes a failing run as failed with its message', async () => {
    const { panel } = panelWith(async () => {
      throw 'ipam_list failed';
    });
    panel.setTraceIp('10.1.1.5');
    await panel.start();
    expect(panel.getState()).toMatchObject({
      error: 'ipam_list failed',
      progress: { phase: 'failed' },
      job: { status: 'failed', error_message: 'ipam_list failed' },
    });
  });

  it("shows a core failure in the interface language and keeps the core's words in the job, worded again when shown", async () => {
    const { panel } = panelWith(async () => {
      throw new CoreFailure('前缀 p-1 不存在', 'ipam.prefixMissing', { id: 'p-1' });
    });
    setCurrentLanguage('en-US');
    try {
      panel.setTraceIp('10.1.1.5');
      await panel.start();
      expect(panel.getState()).toMatchObject({
        error: 'Prefix p-1 does not exist.',
        progress: { phase: 'failed', message: 'Prefix p-1 does not exist.' },
        job: { status: 'failed', error_message: '前缀 p-1 不存在' },
      });
      expect(translateTraceMessage(panel.getState().job!.error_message)).toBe('Prefix p-1 does not exist.');
      expect(translateTraceMessage(panel.getState().job!.error_message, 'zh-CN')).toBe('前缀 p-1 不存在');
    } finally {
      setCurrentLanguage('zh-CN');
    }
  });

  it('deleting the shown job while it runs clears the panel; the run ends cancelled and its lost job is ignored', async () => {
    let release = () => {};
    const started = new Promise<void>((resolve) => (release = resolve));
    const { panel, store, notices } = panelWith(scriptedEngine(false, { started: release }));
    panel.setTraceIp('10.1.1.5');
    const run = panel.start();
    await started;
    await panel.deleteJob(panel.getState().job!);
    expect(panel.getState()).toMatchObject({ job: null, result: null, loading: false, history: [] });
    await run;
    expect(panel.getState()).toMatchObject({ job: null, error: '终端溯源任务已取消' });
    expect(store.jobs).toEqual([]);
    expect(notices.map(([title]) => title)).toEqual(['已删除']);
  });

  it('restores the newest job, drops a restore overtaken by a history click, and follows a job running elsewhere', async () => {
    vi.useFakeTimers();
    const store = jobStore();
    const other = await store.deps.createJob({ query_ip: '10.9.9.9' });
    const elsewhere = await store.deps.createJob({ query_ip: '10.1.1.5' });
    await store.deps.updateJob({ id: elsewhere.id, status: 'running', progress_current: 2, progress_total: 8, progress_message: '正在查询 sw-a MAC 表' });
    const listed = vi.fn(store.deps.listJobs);
    const { panel } = panelWith(scriptedEngine(true), { ...store, deps: { ...store.deps, listJobs: listed } });

    // A history click while the restore is on its way wins.
    const restoring = panel.restoreLatest();
    panel.openJob(other);
    await restoring;
    expect(panel.getState().traceIp).toBe('10.9.9.9');

    panel.setShown(true);
    await vi.advanceTimersByTimeAsync(0);
    expect(panel.getState()).toMatchObject({ traceIp: '10.1.1.5', job: { id: elsewhere.id }, progress: { phase: 'querying_mac', current: 2 } });
    const before = listed.mock.calls.length;
    await store.deps.updateJob({ id: elsewhere.id, status: 'running', progress_current: 5, progress_message: '正在确认 sw-a GE1/0/3 接口状态' });
    await vi.advanceTimersByTimeAsync(tracePollIntervalMs);
    expect(listed.mock.calls.slice(before)).toEqual([[100]]);
    expect(panel.getState().progress).toMatchObject({ current: 5, message: '正在确认 sw-a GE1/0/3 接口状态' });

    await store.deps.updateJob({ id: elsewhere.id, status: 'found', progress_current: 8, result_json: result({ finalLocation: location }), finished: true });
    await vi.advanceTimersByTimeAsync(tracePollIntervalMs);
    expect(panel.getState()).toMatchObject({ job: { status: 'found' }, result: { finalLocation: location }, progress: { phase: 'completed' } });
    const settled = listed.mock.calls.length;
    await vi.advanceTimersByTimeAsync(tracePollIntervalMs * 3);
    expect(listed.mock.calls.length).toBe(settled);
    panel.dispose();
  });

  it('puts a job at the front of the history once, ten at most', () => {
    const history = Array.from({ length: 10 }, (_, index) => job({ id: `j${index}` }));
    expect(withJobFirst(history, job({ id: 'j5', status: 'found' })).map((entry) => entry.id)).toEqual([
      'j5',
      'j0',
      'j1',
      'j2',
      'j3',
      'j4',
      'j6',
      'j7',
      'j8',
      'j9',
    ]);
    expect(withJobFirst(history, job({ id: 'new' }))).toHaveLength(10);
  });
});

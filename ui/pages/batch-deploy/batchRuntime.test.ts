import { describe, expect, it } from 'vitest';
import type { DeviceRecord } from '../../devices/deviceStore';
import { readDraft } from '../../devices/batchDraft';
import {
  createBatchRuntime,
  directoryCandidates,
  executionMode,
  cutMark,
  historyKey,
  interruptedText,
  keptOutputPerDevice,
  joinRemotePath,
  mkdirCommand,
  normalizeJob,
  recoverInterrupted,
  runningRefusal,
  storedDeviceResult,
  storedJob,
  type BatchJob,
} from './batchRuntime';
import { decodeScript, deviceLog, formatSize, jobLogText } from './batchView';
import { applyLanguage } from '../../shell/i18n';
import { storedTextLabel } from '../../shell/storedTexts';

class MemoryStorage {
  items = new Map<string, string>();
  limit = Infinity;
  getItem(key: string) {
    return this.items.get(key) ?? null;
  }
  setItem(key: string, value: string) {
    if (value.length > this.limit) throw new DOMException('quota', 'QuotaExceededError');
    this.items.set(key, value);
  }
  removeItem(key: string) {
    this.items.delete(key);
  }
}

const linux: DeviceRecord = {
  id: 'l1',
  name: 'srv',
  ip: '10.0.0.9',
  assetKind: 'linux',
  vendor: 'Linux',
  sshConfig: { host: '10.0.0.9', username: 'root', password: 'pw', timeout: 12.5 },
};
const ssh: DeviceRecord = { id: 's1', name: 'sw1', ip: '10.0.0.1', vendor: '华为', sshConfig: { host: '10.0.0.1', port: 2222, username: 'a', password: 'p' } };
const telnet: DeviceRecord = { id: 't1', name: 'old', ip: '10.0.0.2', vendor: '思科', telnetConfig: { host: '10.0.0.2', username: ' u ', password: 'p' } };
const none: DeviceRecord = { id: 'n1', name: 'bare', ip: '10.0.0.3' };

describe('rules of a job', () => {
  it('chooses the execution mode from the script', () => {
    const cases: Array<[string, string]> = [
      ['display version', 'shell'],
      ['  show ip int brief ', 'shell'],
      ['ping 10.0.0.1', 'auto'],
      ['uname -a', 'auto'],
      ['commit', 'shell'],
      ['dir', 'shell'],
      ['directory', 'shell'],
      ['setup', 'auto'],
      ['uname -a\n\nuptime', 'shell'],
      ['  \n ', 'auto'],
    ];
    for (const [script, mode] of cases) expect(executionMode(script), script).toBe(mode);
  });

  it('joins remote paths and refuses unusable names and directories', () => {
    const cases: Array<[string, string, string]> = [
      ['flash:', 'a.bin', 'flash:/a.bin'],
      ['/tmp/', 'a.bin', '/tmp/a.bin'],
      [' /opt/x// ', ' a.bin ', '/opt/x/a.bin'],
      ['', 'a.bin', '远端目录不能为空。'],
      ['/tmp', ' ', '文件名不能为空。'],
      ['/tmp', 'x/a.bin', '文件名不能包含路径分隔符。'],
      ['/tmp', 'x\\a.bin', '文件名不能包含路径分隔符。'],
      ['/tmp\nrm', 'a.bin', '远端目录包含非法字符。'],
    ];
    for (const [dir, name, expected] of cases) {
      let got: string;
      try {
        got = joinRemotePath(dir, name);
      } catch (error) {
        got = (error as Error).message;
      }
      expect(got, `${dir} ${name}`).toBe(expected);
    }
  });

  it('quotes the Linux mkdir and sends none where no directory is needed', () => {
    expect(mkdirCommand('/srv/my dir', true)).toBe("mkdir -p -- '/srv/my dir'");
    expect(mkdirCommand("/srv/it's", true)).toBe("mkdir -p -- '/srv/it'\\''s'");
    expect(mkdirCommand('flash:/images', false)).toBe('mkdir flash:/images');
    for (const dir of ['flash:', '/', '  ']) expect(mkdirCommand(dir, true), dir).toBeNull();
  });

  it('finds directory candidates in "dir" and Linux output', () => {
    const dir = directoryCandidates(ssh, ['Directory of flash:/\n  Slot2: 512 MB\nDirectory of sd1:\ncfcard: free', 'FLASH: again bootflash:']);
    expect(dir.map((c) => `${c.path}/${c.source}`)).toEqual([
      'flash:/default',
      'bootflash:/default',
      'disk0:/default',
      'cfcard:/default',
      'Slot2:/remote',
      'sd1:/remote',
      'FLASH:/remote',
    ]);
    const server = directoryCandidates(linux, ['/tmp\n/var/tmp\n/opt\n/usr/local/bin\n/root\n/home/ops\nnot/abs\n  /data  ']);
    expect(server.filter((c) => c.source === 'remote').map((c) => c.path)).toEqual(['/root', '/home/ops', '/data']);
  });
});

describe('the draft', () => {
  it('reads only a draft with a text script and, when present, a list of text ids', () => {
    const cases: Array<[string | null, boolean]> = [
      [null, false],
      ['not json', false],
      ['{"script": 3}', false],
      ['{"script": "display version", "deviceIds": "d1"}', false],
      ['{"script": "x", "deviceIds": ["d1", 2]}', false],
      ['{"script": "x", "deviceIds": ["d1"]}', true],
      ['{"script": ""}', true],
      [`${'['.repeat(100)}${']'.repeat(100)}`, false],
    ];
    for (const [text, ok] of cases) {
      const storage = new MemoryStorage();
      if (text !== null) storage.setItem('batch_deployment_draft', text);
      expect(readDraft(storage) !== null, String(text)).toBe(ok);
    }
  });
});

describe('the history', () => {
  const job = (id: string, status: string, devices: Array<Record<string, unknown>>) => ({ id, status, targetCount: devices.length, deviceResults: devices });

  it('normalises stored jobs', () => {
    const read = normalizeJob({ id: 'j', taskKind: 'other', deviceResults: [{ status: 'success' }, { status: 'failed', commandLogs: 'x' }] });
    expect(read).toMatchObject({ taskKind: 'script', successCount: 1, failedCount: 1 });
    expect(read?.deviceResults.map((r) => r.commandLogs)).toEqual([[], []]);
    expect(normalizeJob('x')).toBeNull();
  });

  it('keeps a job whose stored command logs hold a damaged entry', () => {
    const log = { command: 'show clock', output: '10:00', error: 'timed out' };
    const read = normalizeJob({ id: 'j', deviceResults: [{ status: 'failed', commandLogs: [null, 7, log] }] });
    expect(read?.deviceResults[0].commandLogs).toEqual([log]);
  });

  // An earlier release reads a device's `error` and `uploadError`, a command log's and an upload result's `error`
  // as texts: a stored job keeps the core's words there and the kinded line beside them, which this release reads.
  it('stores each failure as words an earlier release reads, its kinded line beside them, and reads both forms', () => {
    const refused = { text: 'Password authentication failed for 10.0.0.1', kind: 'sshPasswordFailed', params: { address: '10.0.0.1' } };
    const both = {
      text: `SCP failed: ${refused.text}; SFTP failed: ${refused.text}`,
      kind: 'uploadBothFailed',
      params: { scp: refused.text, sftp: refused.text },
      causes: { scp: refused, sftp: refused },
    };
    const kinded = {
      id: 'd1',
      name: 'sw1',
      ip: '10.0.0.1',
      status: 'failed',
      error: both,
      uploadError: both,
      uploadResult: { success: false, error: both },
      commandLogs: [{ command: 'sys', success: false, output: '', raw_output: '', error: refused }],
    };
    const stored = (JSON.parse(JSON.stringify(storedJob(job('j', 'failed', [kinded]) as unknown as BatchJob))) as { deviceResults: Array<Record<string, any>> })
      .deviceResults[0];
    // Where a stored failure sits: the field an earlier release reads, the kinded line's field, and the line.
    const places: Array<[string, (result: Record<string, any>) => unknown, (result: Record<string, any>) => unknown, object]> = [
      ['device error', (r) => r.error, (r) => r.errorLine, both],
      ['upload error', (r) => r.uploadError, (r) => r.uploadErrorLine, both],
      ['upload result error', (r) => r.uploadResult.error, (r) => r.uploadResult.error_line, both],
      ['command log error', (r) => r.commandLogs[0].error, (r) => r.commandLogs[0].error_line, refused],
    ];
    const read = normalizeJob({ ...job('j', 'failed', [stored]) })!.deviceResults[0] as unknown as Record<string, any>;
    // What an earlier release stored: the words alone.
    const old = normalizeJob(
      job('j', 'failed', [
        {
          ...kinded,
          error: both.text,
          uploadError: both.text,
          uploadResult: { success: false, error: both.text },
          commandLogs: [{ ...kinded.commandLogs[0], error: refused.text }],
        },
      ]),
    )!.deviceResults[0] as unknown as Record<string, any>;
    for (const [name, field, lineField, line] of places) {
      expect(field(stored), name).toBe((line as { text: string }).text);
      expect(lineField(stored), name).toEqual(line);
      expect(field(read), name).toEqual(line);
      expect(lineField(read), name).toBeUndefined();
      expect(field(old), name).toBe((line as { text: string }).text);
    }
    // Shown by kind from the new form, as stored words from the old.
    expect(deviceLog(read as never, 'file_upload')).toContain('SCP 失败: 密码认证失败，目标: 10.0.0.1');
    expect(deviceLog(old as never, 'file_upload')).toContain(`ERROR: ${both.text}`);
  });

  it('marks jobs an earlier interface left running as failed at start', () => {
    const storage = new MemoryStorage();
    const stored = [
      job('j2', 'running', [{ status: 'success' }, { status: 'running' }, { status: 'pending' }, { status: 'failed', error: 'own' }]),
      job('j1', 'completed', [{ status: 'success' }]),
    ];
    storage.setItem(historyKey, JSON.stringify(stored));
    const runtime = createBatchRuntime({ storage, invoke: async () => ({}) as never, now: () => new Date('2026-12-14T10:00:00Z') });
    runtime.recover();
    const [recovered, untouched] = runtime.loadBatchHistory();
    expect(recovered).toMatchObject({ status: 'failed', endedAt: '2026-12-14T10:00:00.000Z', successCount: 1, failedCount: 3 });
    expect(recovered.deviceResults.map((r) => r.error)).toEqual([undefined, interruptedText, interruptedText, 'own']);
    expect(untouched.status).toBe('completed');
  });

  it('drops the oldest finished jobs when storage refuses the history, never the running one', async () => {
    const storage = new MemoryStorage();
    const old = Array.from({ length: 5 }, (_, i) => job(`old${i}`, 'completed', [{ status: 'success', output: 'x'.repeat(400) }]));
    storage.setItem(historyKey, JSON.stringify(old));
    storage.limit = JSON.stringify(old).length + 300;
    let release: (value: unknown) => void = () => undefined;
    const runtime = createBatchRuntime({
      storage,
      invoke: () => new Promise((resolve) => (release = resolve)) as never,
    });
    const started = runtime.startScriptJob([ssh], 'display version');
    await Promise.resolve();
    const ids = runtime.loadBatchHistory().map((j) => j.id);
    expect(ids[0]).toBe(started.id);
    expect(ids).not.toContain('old4');
    expect(ids).toContain('old0');
    release({ success: true, output: 'ok', raw_output: 'ok', command_logs: [] });
  });
});

describe('a job over the storage limit', () => {
  // Ten devices each printing what `seq 1 25000` prints (about 139 KB), as the shell path answers it: the output,
  // the raw output and both again in the command log.
  const printed = Array.from({ length: 25000 }, (_, i) => String(i + 1)).join('\n');
  const devices: DeviceRecord[] = Array.from({ length: 10 }, (_, i) => ({ ...ssh, id: `s${i}`, name: `sw${i}` }));
  const answer = {
    success: true,
    output: printed,
    raw_output: `${printed}\n<sw>`,
    command_logs: [{ command: 'seq 1 25000', success: true, output: printed, raw_output: `${printed}\n<sw>` }],
  };

  async function runJob(storage: MemoryStorage) {
    const runtime = createBatchRuntime({ storage, invoke: async () => answer as never });
    const seen: Array<BatchJob | null> = [];
    const finished = new Promise<void>((resolve) =>
      runtime.subscribeBatchJob((job) => {
        seen.push(job);
        if (seen.length > 1 && job === null) resolve();
      }),
    );
    const started = runtime.startScriptJob(devices, 'seq 1 25000');
    await finished;
    return { runtime, started };
  }

  it.each([
    ['storage takes the compact copy', 2_000_000, null],
    ['storage refuses everything', 10, 'refused'],
  ])('%s: the finished job is shown whole and the page is told what storage did', async (_name, limit, note) => {
    const storage = new MemoryStorage();
    storage.limit = limit;
    const { runtime, started } = await runJob(storage);
    const [shown] = runtime.loadBatchHistory();
    expect(shown).toMatchObject({ id: started.id, status: 'completed', successCount: 10, failedCount: 0 });
    expect(shown.deviceResults.every((result) => result.commandLogs[0].output === printed && !result.cut)).toBe(true);
    expect(runtime.currentJob()).toBeNull();
    expect(runtime.storageNote()?.kind ?? null).toBe(note);
    if (note === 'refused') expect(storage.getItem(historyKey)).toBeNull();
  });

  it('stores each output once, cut per device with a mark, and a reloaded interface reads that copy', async () => {
    const storage = new MemoryStorage();
    storage.limit = 2_000_000;
    const { started } = await runJob(storage);
    const stored = JSON.parse(storage.getItem(historyKey) ?? '[]') as BatchJob[];
    expect(stored.map((job) => job.id)).toEqual([started.id]);
    for (const result of stored[0].deviceResults) {
      expect(result.output).toBeUndefined();
      expect(result.rawOutput).toBeUndefined();
      const cut = { keptChars: keptOutputPerDevice, totalChars: printed.length };
      expect(result.cut).toEqual(cut);
      expect(result.commandLogs).toEqual([{ ...answer.command_logs[0], output: `${printed.slice(0, keptOutputPerDevice)}\n${cutMark(cut)}`, raw_output: '' }]);
    }
    const reloaded = createBatchRuntime({ storage, invoke: async () => ({}) as never });
    expect(reloaded.loadBatchHistory()[0].deviceResults[0].cut).toEqual({ keptChars: keptOutputPerDevice, totalChars: printed.length });
  });

  it('makes room by removing older finished jobs, never the one that just finished', async () => {
    const storage = new MemoryStorage();
    const old = Array.from({ length: 8 }, (_, i) => ({
      id: `old${i}`,
      status: 'completed',
      startedAt: `2026-12-0${8 - i}T00:00:00Z`,
      targetCount: 1,
      deviceResults: [{ status: 'success', output: 'x'.repeat(60_000) }],
    }));
    storage.setItem(historyKey, JSON.stringify(old));
    storage.limit = 1_000_000;
    const { runtime, started } = await runJob(storage);
    const storedIds = (JSON.parse(storage.getItem(historyKey) ?? '[]') as BatchJob[]).map((job) => job.id);
    expect(storedIds[0]).toBe(started.id);
    expect(storedIds).toContain('old0');
    expect(storedIds).not.toContain('old7');
    expect(runtime.storageNote()).toMatchObject({ kind: 'trimmed' });
    expect(runtime.loadBatchHistory()[0].id).toBe(started.id);
  });
});

describe('script and upload jobs', () => {
  it('runs the devices in order, SSH with the mode, Telnet without, and fails a device without settings', async () => {
    const calls: Array<[string, Record<string, unknown>]> = [];
    const runtime = createBatchRuntime({
      storage: new MemoryStorage(),
      invoke: async (command, args) => {
        calls.push([command, args]);
        if (command === 'execute_single_telnet') throw 'Telnet 登录失败';
        return {
          success: true,
          output: ' done ',
          raw_output: 'raw done',
          command_logs: [{ command: 'x', success: true, output: 'done', raw_output: 'raw' }],
        } as never;
      },
    });
    runtime.startScriptJob([ssh, telnet, none], 'sys\ninterface g0/0/1\n');
    const finished = new Promise<BatchJob>((resolve) => runtime.subscribeBatchJob((job) => job === null && resolve(runtime.loadBatchHistory()[0])));
    expect(() => runtime.startScriptJob([ssh], 'x')).toThrow(runningRefusal());
    const job = await finished;
    expect(calls.map(([c]) => c)).toEqual(['execute_single_ssh', 'execute_single_telnet']);
    expect(calls[0][1]).toEqual({
      deviceId: 's1',
      config: { ip: '10.0.0.1', port: 2222, username: 'a', password: 'p', command: 'sys\ninterface g0/0/1', execution_mode: 'shell' },
    });
    expect(calls[1][1]).toEqual({
      deviceId: 't1',
      config: { ip: '10.0.0.2', port: 23, timeout: 10, username: 'u', password: 'p', command: 'sys\ninterface g0/0/1' },
    });
    expect(job).toMatchObject({ status: 'failed', successCount: 1, failedCount: 2 });
    expect(job.deviceResults[0]).toMatchObject({ status: 'success', output: 'done\n\nRAW:\nraw done' });
    expect(job.deviceResults[1]).toMatchObject({ status: 'failed', error: 'Telnet 登录失败', commandLogs: [{ command: '连接/执行准备' }] });
    expect(job.deviceResults[2].error).toBe('无法处理 SSH/Telnet 配置，请检查设备连接配置是否正确');
  });

  it('says partial where a device ran some lines and had others refused, in its status, the counts and the job', async () => {
    const ok = (command: string) => ({ command, success: true, output: 'done', raw_output: 'done' });
    const refused = (command: string) => ({
      command,
      success: false,
      output: "Error: Unrecognized command found at '^' position.",
      error: 'Error: Unrecognized command',
    });
    // Each device's answer, and the status it ends with.
    const cases: Array<[string, Record<string, unknown>, string]> = [
      ['clean', { success: true, output: 'done', command_logs: [ok('sys'), ok('vlan 10')] }, 'success'],
      ['second line refused', { success: false, error: 'Error: Unrecognized command', command_logs: [ok('sys'), refused('vlan x')] }, 'partial'],
      ['first line refused', { success: false, error: 'Error: Unrecognized command', command_logs: [refused('sys'), ok('vlan 10')] }, 'partial'],
      [
        'every line ran, an error answer in the output',
        { success: false, error: 'Error: Wrong parameter', command_logs: [ok('sys'), ok('vlan 10')] },
        'partial',
      ],
      ['closed after the first line', { success: false, error: 'closed', command_logs: [ok('sys')] }, 'partial'],
      ['every line refused', { success: false, error: 'Error', command_logs: [refused('sys'), refused('vlan x')] }, 'failed'],
      ['no command logs', { success: false, error: 'Connection refused' }, 'failed'],
      ['success said with a refused line', { success: true, output: 'x', command_logs: [ok('sys'), refused('vlan x')] }, 'partial'],
    ];
    const devices = cases.map(([name], index) => ({ ...ssh, id: `d${index}`, name }));
    const answers = new Map(devices.map((device, index) => [device.id, cases[index][1]]));
    const runAll = async (targets: DeviceRecord[]) => {
      const storage = new MemoryStorage();
      const runtime = createBatchRuntime({ storage, invoke: async (_command, args) => answers.get(args.deviceId as string) as never });
      runtime.startScriptJob(targets, 'sys\nvlan 10');
      await new Promise<void>((resolve) => runtime.subscribeBatchJob((job) => job === null && resolve()));
      return { shown: runtime.loadBatchHistory()[0], stored: normalizeJob((JSON.parse(storage.getItem(historyKey) ?? '[]') as unknown[])[0]) };
    };
    const { shown, stored } = await runAll(devices);
    for (const [index, [name, , status]] of cases.entries()) expect(shown.deviceResults[index].status, name).toBe(status);
    for (const job of [shown, stored]) {
      expect(job).toMatchObject({ status: 'failed', targetCount: 8, successCount: 1, partialCount: 5, failedCount: 2 });
    }
    // No device failed and one was partial: the job is partial, not completed.
    expect((await runAll([devices[0], devices[1]])).shown).toMatchObject({ status: 'partial', successCount: 1, partialCount: 1, failedCount: 0 });
    expect((await runAll([devices[0]])).shown).toMatchObject({ status: 'completed', partialCount: 0 });
    // A job left running by a closed interface counts its partial devices apart from the failed ones.
    const [recovered] =
      recoverInterrupted(
        [
          {
            ...shown,
            status: 'running',
            targetCount: 4,
            deviceResults: [...shown.deviceResults.slice(0, 3), { ...shown.deviceResults[3], status: 'pending' }],
          },
        ],
        '2026-12-14T10:00:00.000Z',
      ) ?? [];
    expect(recovered).toMatchObject({ status: 'failed', successCount: 1, partialCount: 2, failedCount: 1 });
  });

  it('uploads after creating the directory, and refuses a Telnet-only device', async () => {
    const calls: Array<[string, Record<string, unknown>]> = [];
    const runtime = createBatchRuntime({
      storage: new MemoryStorage(),
      invoke: async (command, args) => {
        calls.push([command, args]);
        if (command === 'execute_single_ssh') return { success: true, output: '' } as never;
        return { success: true, local_path: '/src/a.bin', remote_path: '/srv/new dir/a.bin', transfer_mode: 'sftp', bytes: 5, duration_ms: 7 } as never;
      },
    });
    expect(() => runtime.startUploadJob([linux], { localPath: '/src/a.bin', filename: 'a/b', remoteDir: '/tmp' })).toThrow('文件名不能包含路径分隔符。');
    const started = runtime.startUploadJob([linux, telnet], {
      localPath: '/src/a.bin',
      filename: 'a.bin',
      size: 5,
      remoteDir: '/srv/new dir',
      transferMode: 'sftp',
      createRemoteDir: true,
    });
    expect(started.command).toBe('upload /src/a.bin /srv/new dir/a.bin');
    const finished = new Promise<BatchJob>((resolve) => runtime.subscribeBatchJob((job) => job === null && resolve(runtime.loadBatchHistory()[0])));
    const job = await finished;
    expect(calls[0][1]).toMatchObject({ config: { command: "mkdir -p -- '/srv/new dir'", execution_mode: 'exec' } });
    expect(calls[1][1]).toEqual({
      deviceId: 'l1',
      request: {
        // The device's own time-out, in whole seconds, bounds the upload's stalls.
        sshConfig: { ip: '10.0.0.9', port: 22, username: 'root', password: 'pw', timeout: 13 },
        localPath: '/src/a.bin',
        remotePath: '/srv/new dir/a.bin',
        transferMode: 'sftp',
      },
    });
    expect(job.deviceResults[0].uploadOutput).toBe('上传成功：/src/a.bin -> /srv/new dir/a.bin\n方式：sftp\n大小：5 bytes\n耗时：7 ms');
    expect(job.deviceResults[1]).toMatchObject({ status: 'failed', error: '文件上传仅支持已配置 SSH 的设备。' });
  });
});

describe('the texts the page writes into a job', () => {
  it('are stored in Chinese and shown in the interface language, in the log and the copy', async () => {
    const runtime = createBatchRuntime({
      storage: new MemoryStorage(),
      invoke: async () => ({ success: true, local_path: '/src/a.bin', remote_path: 'flash:/a.bin', transfer_mode: 'scp', bytes: 5, duration_ms: 7 }) as never,
    });
    runtime.startUploadJob([linux, telnet], { localPath: '/src/a.bin', filename: 'a.bin', remoteDir: 'flash:' });
    const job = await new Promise<BatchJob>((resolve) => runtime.subscribeBatchJob((current) => current === null && resolve(runtime.loadBatchHistory()[0])));
    const recovered = recoverInterrupted(
      [{ ...job, status: 'running', deviceResults: [{ ...job.deviceResults[0], status: 'running', error: undefined }] }],
      '2026-12-14T10:00:00.000Z',
    );
    const interrupted = recovered?.[0].deviceResults[0];
    const cut = storedDeviceResult(
      { ...job.deviceResults[0], commandLogs: [{ command: 'x', success: true, output: 'y'.repeat(keptOutputPerDevice + 1), raw_output: '' }] },
      'script',
    );
    // The core's failures keep their kinds: each is worded in the interface language, whatever its text reads.
    const rejected = "% Invalid input detected at '^' marker.";
    const refusedLine = { text: rejected, kind: 'deviceAnswered', params: { message: rejected } };
    const refusedRun = {
      ...job.deviceResults[0],
      status: 'failed' as const,
      error: refusedLine,
      commandLogs: [{ command: 'show ip bgpx', success: false, output: rejected, raw_output: rejected, error: refusedLine }],
    };
    const scpTarget = { text: 'Failed to open remote SCP target: flash:/a.bin', kind: 'scpTargetFailed', params: { path: 'flash:/a.bin' } };
    const refusedUpload = { ...job.deviceResults[0], status: 'failed' as const, uploadError: scpTarget, error: scpTarget };
    const cases: Array<[string, () => string, string, string]> = [
      [
        'a line the device refused',
        () => deviceLog(refusedRun, 'script'),
        `ERROR: 设备返回错误: ${rejected}`,
        `ERROR: The device answered with an error: ${rejected}`,
      ],
      [
        'an upload target the device refused',
        () => deviceLog(refusedUpload, 'file_upload'),
        'ERROR: 设备不接受 flash:/a.bin 作为 SCP 目标',
        'ERROR: The device did not accept flash:/a.bin as an SCP target.',
      ],
      [
        'upload',
        () => deviceLog(job.deviceResults[0], 'file_upload'),
        '上传成功：/src/a.bin -> flash:/a.bin\n方式：scp\n大小：5 bytes\n耗时：7 ms',
        'Uploaded: /src/a.bin -> flash:/a.bin\nMode: scp\nSize: 5 bytes\nTime: 7 ms',
      ],
      [
        'no SSH',
        () => deviceLog(job.deviceResults[1], 'file_upload'),
        '文件上传仅支持已配置 SSH 的设备。',
        'File upload works only on devices with SSH settings.',
      ],
      ['interrupted', () => String(interrupted?.error ?? ''), interruptedText, interruptedText],
      [
        'cut',
        () => deviceLog(cut, 'script').split('\n').at(-1) ?? '',
        cutMark({ keptChars: keptOutputPerDevice, totalChars: keptOutputPerDevice + 1 }),
        `[Cut: the record keeps only the first ${keptOutputPerDevice} characters of ${keptOutputPerDevice + 1}]`,
      ],
    ];
    try {
      for (const language of ['zh-CN', 'en-US'] as const) {
        await applyLanguage(language);
        for (const [name, shown, zh, en] of cases) {
          if (name === 'interrupted')
            expect(storedTextLabel('records.batch', shown(), language), name).toBe(
              language === 'zh-CN' ? zh : 'The app was closed or reloaded; an unfinished batch deployment is not resumed.',
            );
          else expect(shown(), `${name} ${language}`).toContain(language === 'zh-CN' ? zh : en);
        }
        if (language === 'en-US') expect(jobLogText(job)).not.toMatch(/\p{Script=Han}/u);
      }
    } finally {
      await applyLanguage('zh-CN');
    }
    // What is stored stays in Chinese, as records have always held it.
    expect(job.deviceResults[1]).toMatchObject({ status: 'failed', error: '文件上传仅支持已配置 SSH 的设备。' });
  });
});

describe('script import and sizes', () => {
  it('decodes UTF-8, else GB18030, and refuses binary, undecodable and empty files', () => {
    const utf8 = new TextEncoder().encode('display version\n显示');
    const gbk = new Uint8Array([0xcf, 0xd4, 0xca, 0xbe, 0x0a]); // "显示\n" in GB18030
    const cases: Array<[Uint8Array, string]> = [
      [utf8, 'display version\n显示'],
      [gbk, '显示\n'],
      [new Uint8Array([0x61, 0x00, 0x62]), '文件看起来不是可执行文本脚本，检测到二进制内容。'],
      [new Uint8Array([0x81, 0x20]), '文件无法按 UTF-8 或 GB18030 解码。'],
      [new Uint8Array([0x20, 0x0a]), '文件内容为空，无法导入。'],
      [new Uint8Array([]), '文件内容为空，无法导入。'],
    ];
    for (const [bytes, expected] of cases) {
      let got: string;
      try {
        got = decodeScript(bytes);
      } catch (error) {
        got = (error as Error).message;
      }
      expect(got, expected).toBe(expected);
    }
  });

  it('formats sizes in steps of 1024', () => {
    expect([0, -1, 1023, 1024, 1536, 5 * 1024 * 1024, 3 * 1024 ** 3].map(formatSize)).toEqual(['-', '-', '1023 B', '1.0 KB', '1.5 KB', '5.0 MB', '3.0 GB']);
  });
});

import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { DeviceProbeResult } from '../shell/commands/reachability';
import { CoreFailure } from '../shell/native';
import {
  FeedClient,
  feedStarts,
  MeasuredBefore,
  pollingKey,
  probeDeviceStatus,
  probePortsForDevice,
  shownFeedStatus,
  storedFeedStatus,
  ProbePoller,
  toMonitoredDevices,
  webSocketKey,
  withoutToken,
  type FeedSocket,
  type FeedState,
} from './monitoringClient';
import type { DeviceRecord } from './deviceStore';

beforeEach(() => {
  for (const level of ['info', 'warn', 'error'] as const) vi.spyOn(console, level).mockImplementation(() => undefined);
});
afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe('probe ports of a device', () => {
  it.each<[string, Partial<DeviceRecord>, number[]]>([
    ['own SSH and SNMP ports, no Telnet', { deviceType: '交换机', sshConfig: { port: 2222 }, snmpConfig: { port: 161 } }, [2222, 161]],
    ['a switch without settings', { deviceType: '交换机' }, [22, 161]],
    ['a firewall without settings', { deviceType: '下一代防火墙' }, [443, 22, 161]],
    ['a load balancer', { deviceType: '负载均衡' }, [443, 22]],
    ['a wireless controller', { deviceType: '无线控制器' }, [443, 22, 161]],
    ['no type at all', {}, [22, 161]],
    ['a type inferred from the model', { vendor: '华为', model: 'USG6650' }, [443, 22, 161]],
    ['one port named twice', { sshConfig: { port: 161 }, snmpConfig: { port: 161 } }, [161]],
    ['Telnet between SSH and SNMP', { sshConfig: { port: 22 }, telnetConfig: { port: 23 }, snmpConfig: { port: 1161 } }, [22, 23, 1161]],
    [
      '0, 70000, a fraction and a text are skipped',
      { deviceType: '防火墙', sshConfig: { port: 0 }, telnetConfig: { port: 70000 }, snmpConfig: { port: 16.5 } },
      [443, 22, 161],
    ],
    ['a port kept beside skipped ones', { sshConfig: { port: '22' as unknown as number }, snmpConfig: { port: 65535 } }, [65535]],
  ])('%s', (_, device, ports) => {
    expect(probePortsForDevice(device)).toEqual(ports);
  });

  it('monitor entries and restart keys', () => {
    const devices = [
      { id: 'b', ip: '10.0.0.2', deviceType: '交换机' },
      { id: 'a', ip: '', deviceType: '交换机' },
      { id: 'c', ip: '10.0.0.1', sshConfig: { port: 2222 } },
    ] as DeviceRecord[];
    expect(toMonitoredDevices(devices)).toEqual([
      { ip: '10.0.0.2', probe_ports: [22, 161], is_enabled: true },
      { ip: '10.0.0.1', probe_ports: [2222], is_enabled: true },
    ]);
    expect(webSocketKey(devices)).toBe('10.0.0.1:2222:true,10.0.0.2:22|161:true,:22|161:true');
    expect(pollingKey(devices)).toBe('b:22|161:true,a:22|161:true,c:2222:true');
  });

  it('a probe without a core answers offline with the reason instead of failing', async () => {
    const result = await probeDeviceStatus('192.0.2.7');
    expect(result).toMatchObject({ ip: '192.0.2.7', status: 'offline', method: '探测失败', latency_ms: null, reachable_port: null });
    expect(result.message).not.toBe('');
  });
});

const probeResult = (ip: string, status: DeviceProbeResult['status']): DeviceProbeResult => ({
  ip,
  status,
  method: 'ICMP',
  latency_ms: status === 'online' ? 1 : null,
  reachable_port: null,
  message: '',
});

describe('polling', () => {
  it('probes all at once, then online and not measured after 60 s and offline after 5 min, each on its own timer', async () => {
    vi.useFakeTimers();
    const status: Record<string, DeviceProbeResult['status']> = { '10.0.0.1': 'online', '10.0.0.2': 'offline', '10.0.0.3': 'unmeasured' };
    const probes: Array<[number, string, number[], number]> = [];
    const poller = new ProbePoller(async (ip, ports, timeout) => {
      probes.push([Date.now(), ip, ports, timeout]);
      return probeResult(ip, status[ip]);
    });
    const results: string[] = [];
    const start = Date.now();
    poller.start(
      [{ ip: '10.0.0.1', sshConfig: { port: 2222 } }, { ip: '10.0.0.2' }, { ip: '10.0.0.1', sshConfig: { port: 22 } }, { ip: '10.0.0.3' }],
      (ip, result) => results.push(`${ip}=${result.status}`),
    );
    poller.start([{ ip: '10.0.0.9' }], () => undefined);
    await vi.advanceTimersByTimeAsync(0);
    expect(probes).toEqual([
      [start, '10.0.0.1', [2222], 3],
      [start, '10.0.0.2', [22, 161], 3],
      [start, '10.0.0.3', [22, 161], 3],
    ]);
    expect(console.warn).toHaveBeenCalledWith('轮询已在运行，请先停止');

    await vi.advanceTimersByTimeAsync(300_000);
    const at = (ip: string) => probes.filter((p) => p[1] === ip).map((p) => p[0] - start);
    expect(at('10.0.0.1')).toEqual([0, 60_000, 120_000, 180_000, 240_000, 300_000]);
    expect(at('10.0.0.2')).toEqual([0, 300_000]);
    expect(at('10.0.0.3')).toEqual([0, 60_000, 120_000, 180_000, 240_000, 300_000]);
    expect(results.slice(0, 3)).toEqual(['10.0.0.1=online', '10.0.0.2=offline', '10.0.0.3=unmeasured']);

    // A probe under way when stopping still delivers, but nothing is scheduled after it.
    status['10.0.0.1'] = 'offline';
    poller.stop();
    expect(poller.isPolling()).toBe(false);
    const count = probes.length;
    await vi.advanceTimersByTimeAsync(3_600_000);
    expect(probes.length).toBe(count);
    expect(vi.getTimerCount()).toBe(0);
  });

  it('a handler that throws sends the device to the five-minute timer; a failing call counts as offline', async () => {
    vi.useFakeTimers();
    const probes: number[] = [];
    const start = Date.now();
    const poller = new ProbePoller(async (ip) => {
      probes.push(Date.now() - start);
      return probeResult(ip, 'online');
    });
    poller.start([{ ip: '10.0.0.1' }], () => {
      throw new Error('list gone');
    });
    await vi.advanceTimersByTimeAsync(600_000);
    expect(probes).toEqual([0, 300_000, 600_000]);
    expect(console.error).toHaveBeenCalledWith('探测 10.0.0.1 失败:', expect.any(Error));
    poller.stop();

    // A replaced probe that fails waits as an offline device does.
    const failing: number[] = [];
    const rejecting = new ProbePoller(async () => {
      failing.push(Date.now() - start);
      throw new Error('gone');
    });
    rejecting.start([{ ip: '10.0.0.2' }], () => undefined);
    await vi.advanceTimersByTimeAsync(300_000);
    expect(failing).toEqual([600_000, 900_000]);
    rejecting.stop();

    // The real probe without a core: offline every 5 minutes.
    const offline = new ProbePoller();
    const seen: string[] = [];
    offline.start([{ ip: '192.0.2.1' }], (_, result) => seen.push(result.method));
    await vi.advanceTimersByTimeAsync(300_000);
    expect(seen).toEqual(['探测失败', '探测失败']);
    offline.stop();
  });
});

/** A socket the test opens, closes and feeds by hand. */
class FakeSocket implements FeedSocket {
  onopen: FeedSocket['onopen'] = null;
  onmessage: FeedSocket['onmessage'] = null;
  onerror: FeedSocket['onerror'] = null;
  onclose: FeedSocket['onclose'] = null;
  closedWith: [number | undefined, string | undefined] | null = null;
  constructor(readonly url: string) {}
  close(code?: number, reason?: string) {
    this.closedWith = [code, reason];
  }
}

function feedClient(url = 'ws://127.0.0.1:8765/?token=00ff') {
  const sockets: FakeSocket[] = [];
  const states: FeedState[] = [];
  const updates: string[] = [];
  const opened: number[] = [];
  const client = new FeedClient({
    url,
    onState: (state) => states.push(state),
    onStatus: (update) => updates.push(`${update.ip}=${update.status}`),
    createSocket: (address) => {
      const socket = new FakeSocket(address);
      sockets.push(socket);
      opened.push(Date.now());
      return socket;
    },
  });
  return { client, sockets, states, updates, opened };
}

describe('feed connection', () => {
  it('reconnects after 1, 2, 4, 8, 16, 30, 30, 30, 30 s and then gives up; an open resets the count', async () => {
    vi.useFakeTimers();
    const { client, sockets, opened } = feedClient();
    client.connect();
    // Each attempt fails as soon as it is made; the next one comes after the rule's wait.
    for (let step = 0; step < 1000 && vi.getTimerCount() + (sockets.at(-1)!.onclose ? 1 : 0) > 0; step += 1) {
      const socket = sockets.at(-1)!;
      if (socket.onclose) {
        const close = socket.onclose;
        socket.onclose = null;
        close({ code: 1006, reason: '' });
      } else await vi.advanceTimersByTimeAsync(500);
    }
    const waits = opened.slice(1).map((at, i) => at - opened[i]);
    expect(waits).toEqual([1000, 2000, 4000, 8000, 16000, 30000, 30000, 30000, 30000]);
    expect(opened.length).toBe(10);
    expect(console.warn).toHaveBeenCalledWith('[WebSocket] 重连次数过多或设备列表为空，已放弃');
    expect(vi.getTimerCount()).toBe(0);

    // A successful open starts the count again at 1 s.
    const fresh = feedClient();
    fresh.client.connect();
    fresh.sockets[0].onclose?.({ code: 1006, reason: '' });
    await vi.advanceTimersByTimeAsync(1000);
    fresh.sockets[1].onclose?.({ code: 1006, reason: '' });
    await vi.advanceTimersByTimeAsync(2000);
    fresh.sockets[2].onopen?.({});
    fresh.sockets[2].onclose?.({ code: 1011, reason: '' });
    await vi.advanceTimersByTimeAsync(999);
    expect(fresh.sockets.length).toBe(3);
    await vi.advanceTimersByTimeAsync(1);
    expect(fresh.sockets.length).toBe(4);
    fresh.client.close();
  });

  it('clean-up closes with 1000, cancels the pending reconnect and never reconnects', async () => {
    vi.useFakeTimers();
    const { client, sockets, states } = feedClient();
    client.connect();
    sockets[0].onopen?.({});
    sockets[0].onclose?.({ code: 1006, reason: '' });
    client.close();
    await vi.advanceTimersByTimeAsync(60_000);
    expect(sockets.length).toBe(1);

    const second = feedClient();
    second.client.connect();
    second.sockets[0].onopen?.({});
    second.client.close();
    expect(second.sockets[0].closedWith).toEqual([1000, '组件卸载']);
    second.sockets[0].onclose?.({ code: 1000, reason: '组件卸载' });
    await vi.advanceTimersByTimeAsync(60_000);
    expect(second.sockets.length).toBe(1);
    expect(states).toEqual(['connecting', 'connected', 'disconnected']);
  });

  it('reads well-formed updates only; bad, deep and oversized messages are dropped', () => {
    const { client, sockets, updates, states } = feedClient('ws://127.0.0.1:9/?token=abcdef0123');
    client.connect();
    const socket = sockets[0];
    const update = (data: Record<string, unknown>) => JSON.stringify({ type: 'device_status_update', data });
    const good = { ip: '10.0.0.1', status: 'online', latency_ms: 3, reachable_port: null, probe_method: 'icmp', timestamp: 't' };
    for (const data of [
      update(good),
      'not json',
      JSON.stringify({ type: 'welcome', message: 'hi', timestamp: 't' }),
      update({ ...good, status: 'sideways' }),
      update({ ...good, ip: 7 }),
      `{"type":"device_status_update","data":{"ip":"10.0.0.2","x":${'['.repeat(50)}${']'.repeat(50)}}}`,
      update({ ...good, ip: '10.0.0.3', pad: 'x'.repeat(70_000) }),
      new ArrayBuffer(4),
      update({ ...good, ip: '10.0.0.4', status: 'offline' }),
      update({ ...good, ip: '10.0.0.5', status: 'unmeasured', latency_ms: null, probe_method: 'tcp' }),
    ]) {
      socket.onmessage?.({ data });
    }
    expect(updates).toEqual(['10.0.0.1=online', '10.0.0.4=offline', '10.0.0.5=unmeasured']);
    expect(console.error).toHaveBeenCalledWith('[WebSocket] 解析消息失败:', expect.any(SyntaxError));
    socket.onerror?.({});
    expect(states).toEqual(['connecting', 'error']);
    // The token never reaches the console.
    const logged = JSON.stringify([...vi.mocked(console.info).mock.calls, ...vi.mocked(console.error).mock.calls]);
    expect(logged).toContain('ws://127.0.0.1:9/?token=***');
    expect(logged).not.toContain('abcdef0123');
  });

  it.each([
    ['online', 'online', 'online'],
    ['offline', 'offline', 'offline'],
    ['unmeasured', 'unmeasured', null],
    ['sideways', 'offline', 'offline'],
  ])('a feed status %s is shown as %s and stored as %s', (status, shown, stored) => {
    expect(shownFeedStatus(status)).toBe(shown);
    expect(storedFeedStatus(status)).toBe(stored);
  });

  it.each([
    ['online', 'unmeasured', 'offline', ['online', 'online']],
    ['offline', 'unmeasured', 'online', ['offline', 'offline']],
    ['online', 'offline', 'unmeasured', ['online', 'offline']],
    [undefined, 'unmeasured', 'online', [undefined, undefined]],
  ] as const)('a change through %s -> %s -> %s is announced from %j', (first, second, third, announced) => {
    const measured = new MeasuredBefore();
    expect([measured.before('d1', first, second), measured.before('d1', second, third)]).toEqual(announced);
  });

  it('masks tokens in start texts', () => {
    expect(withoutToken('WebSocket 监控服务已启动: ws://127.0.0.1:8765/?token=0a1b2c, 监控 2 台设备')).toBe(
      'WebSocket 监控服务已启动: ws://127.0.0.1:8765/?token=***, 监控 2 台设备',
    );
  });
});

describe('feed starts of one page', () => {
  // Each step starts the feed (its answer held back until the step answers it), stops it, or answers an earlier
  // start: 'ok' or refused as held. Only the latest generation's refusal holds the page.
  type Step = { start: number } | { stop: true } | { answer: number; with: 'ok' | 'held' };
  it.each<[string, Step[], number]>([
    ['the only start refused', [{ start: 1 }, { answer: 1, with: 'held' }], 1],
    ['an earlier start refused after a newer one succeeded', [{ start: 1 }, { start: 2 }, { answer: 2, with: 'ok' }, { answer: 1, with: 'held' }], 0],
    ['an earlier start refused before the newer one answers', [{ start: 1 }, { start: 2 }, { answer: 1, with: 'held' }, { answer: 2, with: 'ok' }], 0],
    ['the newer start refused after an earlier one succeeded', [{ start: 1 }, { start: 2 }, { answer: 1, with: 'ok' }, { answer: 2, with: 'held' }], 1],
    ['a start refused after the feed was switched off', [{ start: 1 }, { stop: true }, { answer: 1, with: 'held' }], 0],
  ])('%s', async (_name, steps, held) => {
    const pending = new Map<number, { resolve: (text: string) => void; reject: (error: unknown) => void }>();
    let starting = 0;
    const starts = feedStarts(() => new Promise<string>((resolve, reject) => pending.set(++starting, { resolve, reject })));
    let holds = 0;
    const answers: Promise<unknown>[] = [];
    for (const step of steps) {
      if ('start' in step) answers.push(starts.start([{ ip: '10.0.0.1' }], () => (holds += 1)).catch(() => undefined));
      else if ('stop' in step) starts.stop();
      else if (step.with === 'ok') pending.get(step.answer)!.resolve('WebSocket 监控服务已启动');
      else pending.get(step.answer)!.reject(new CoreFailure('held', 'feedHeld'));
      await Promise.resolve();
    }
    await Promise.all(answers);
    expect(holds).toBe(held);
  });
});

import { parseBoundedJson } from '../shell/boundedJson';
import { feedMessageOf, startWebSocketMonitor as startFeed, type DeviceStatusUpdate, type MonitoredDevice } from '../shell/commands/monitoring';
import { probeDeviceStatus as probeCommand, type DeviceProbeResult } from '../shell/commands/reachability';
import type { DeviceRecord } from './deviceStore';
import { errorKindOf, shownError } from '../shell/coreErrors';
import { deviceTypeOf } from './deviceType';

// Reachability of the inventory as the device page watches it: polling probes per device, or the core's
// loopback status feed at the address (with its token) that the last successful start answered.

/** What a device record stores. */
export type MonitorStatus = 'online' | 'offline';
/** What the page shows: a stored status, or a feed's "not measured" that is never stored. */
export type ShownMonitorStatus = MonitorStatus | 'unmeasured';
type PortSource = Pick<
  DeviceRecord,
  'sshConfig' | 'telnetConfig' | 'snmpConfig' | 'deviceType' | 'vendor' | 'model' | 'name' | 'metadata' | 'assetKind' | 'osType'
>;

export const feedPort = 8765;
export const feedCheckIntervalSeconds = 60;
export const onlineProbeDelayMs = 60_000;
export const offlineProbeDelayMs = 300_000;
export const probeTimeoutSecs = 3;

/** Integers from 1 to 65535, each once, in the order given. */
export function uniqueValidPorts(candidates: unknown[]): number[] {
  const kept: number[] = [];
  for (const port of candidates) {
    if (typeof port === 'number' && Number.isInteger(port) && port >= 1 && port <= 65535 && !kept.includes(port)) kept.push(port);
  }
  return kept;
}

/** The ports a device is probed on: its connection settings' ports, else the usual ones of its type. */
export function probePortsForDevice(device: PortSource): number[] {
  const own = uniqueValidPorts([device.sshConfig?.port, device.telnetConfig?.port, device.snmpConfig?.port]);
  if (own.length > 0) return own;
  // The type the page shows: the stored one, else the inferred one.
  const type = deviceTypeOf(device);
  if (type.includes('防火墙')) return [443, 22, 161];
  if (type.includes('负载均衡')) return [443, 22];
  if (type.includes('无线控制器')) return [443, 22, 161];
  return [22, 161];
}

export function normalizeMonitorStatus(status: unknown): MonitorStatus {
  return status === 'online' ? 'online' : 'offline';
}

/** A probe's or a feed update's status as the page shows it: "not measured" stays that, neither online nor offline. */
export function shownFeedStatus(status: unknown): ShownMonitorStatus {
  return status === 'unmeasured' ? 'unmeasured' : normalizeMonitorStatus(status);
}

/** The status each device had before the feed showed it as not measured, so that its next change is announced from that. */
export class MeasuredBefore {
  private readonly kept = new Map<string, string | undefined>();

  /** The status the change of device `id` from the shown `shown` to `next` is announced from. */
  before(id: string, shown: string | undefined, next: ShownMonitorStatus): string | undefined {
    if (shown === 'unmeasured') return this.kept.get(id);
    if (next === 'unmeasured') this.kept.set(id, shown);
    return shown;
  }
}

/** The status a probe or a feed update stores on the device record; null when nothing was measured. */
export function storedFeedStatus(status: unknown): MonitorStatus | null {
  return status === 'unmeasured' ? null : normalizeMonitorStatus(status);
}

/** Online devices are probed again after a minute, offline ones after five; one not measured after a minute. */
export function nextProbeDelay(status: unknown): number {
  return status === 'unmeasured' || normalizeMonitorStatus(status) === 'online' ? onlineProbeDelayMs : offlineProbeDelayMs;
}

export function toMonitoredDevices(devices: Array<PortSource & Pick<DeviceRecord, 'ip'>>): MonitoredDevice[] {
  return devices
    .filter((device) => typeof device.ip === 'string' && device.ip.trim() !== '')
    .map((device) => ({ ip: device.ip as string, probe_ports: probePortsForDevice(device), is_enabled: true }));
}

const keyEntry = (name: string, device: PortSource) => `${name}:${probePortsForDevice(device).join('|')}:true`;

/** Changes when a device is added or removed or an address or its probe ports change. */
export function webSocketKey(devices: Array<PortSource & Pick<DeviceRecord, 'ip'>>): string {
  return devices
    .map((device) => keyEntry(device.ip ?? '', device))
    .sort()
    .join(',');
}

export function pollingKey(devices: Array<PortSource & Pick<DeviceRecord, 'id'>>): string {
  return devices.map((device) => keyEntry(device.id, device)).join(',');
}

/** The text with a feed token masked, for the console. */
export function withoutToken(text: string): string {
  return text.replace(/token=[^&\s,]+/g, 'token=***');
}

/** One probe; never fails: a failed call answers an offline result that says why. */
export async function probeDeviceStatus(ip: string, ports?: number[], timeoutSecs?: number): Promise<DeviceProbeResult> {
  try {
    return await probeCommand(ip, { ports: ports && ports.length > 0 ? ports : [22, 161], timeoutSecs: timeoutSecs ?? probeTimeoutSecs });
  } catch (error) {
    console.error(`探测设备 ${ip} 失败:`, error);
    return { ip, status: 'offline', method: '探测失败', latency_ms: null, reachable_port: null, message: shownError(error) };
  }
}

export type ProbeFunction = (ip: string, ports: number[], timeoutSecs: number) => Promise<DeviceProbeResult>;
export type ProbeDevice = PortSource & Pick<DeviceRecord, 'ip'>;

/**
 * Probes every device at once, then each on its own timer from its own last result. Devices sharing an address
 * are probed once (with the first one's ports), so every timer is known to `stop`.
 */
export class ProbePoller {
  private running = false;
  private readonly timers = new Map<string, ReturnType<typeof setTimeout>>();
  private onResult: (ip: string, result: DeviceProbeResult) => unknown = () => undefined;

  constructor(private readonly probe: ProbeFunction = probeDeviceStatus) {}

  start(devices: ProbeDevice[], onResult: (ip: string, result: DeviceProbeResult) => unknown): void {
    if (this.running) {
      console.warn('轮询已在运行，请先停止');
      return;
    }
    this.running = true;
    this.onResult = onResult;
    console.info(`[Probe Poller] 开始监控 ${devices.length} 台设备`);
    const seen = new Set<string>();
    for (const device of devices) {
      const ip = device.ip ?? '';
      if (ip.trim() === '' || seen.has(ip)) continue;
      seen.add(ip);
      this.schedule(ip, probePortsForDevice(device));
    }
  }

  stop(): void {
    this.running = false;
    for (const timer of this.timers.values()) clearTimeout(timer);
    this.timers.clear();
    console.info('[Probe Poller] 已停止所有监控');
  }

  probeNow(device: ProbeDevice): Promise<DeviceProbeResult> {
    return this.probe(device.ip ?? '', probePortsForDevice(device), probeTimeoutSecs);
  }

  isPolling(): boolean {
    return this.running;
  }

  private later(ip: string, ports: number[], delay: number): void {
    if (!this.running) return;
    const before = this.timers.get(ip);
    if (before !== undefined) clearTimeout(before);
    this.timers.set(
      ip,
      setTimeout(() => this.schedule(ip, ports), delay),
    );
  }

  private schedule(ip: string, ports: number[]): void {
    if (!this.running) return;
    // A handler that throws (or a replaced probe function that fails) sends the device to the offline wait.
    const failed = (error: unknown) => {
      console.error(`探测 ${ip} 失败:`, error);
      this.later(ip, ports, offlineProbeDelayMs);
    };
    void this.probe(ip, ports, probeTimeoutSecs).then((result) => {
      try {
        void Promise.resolve(this.onResult(ip, result)).catch((error) => console.error(`探测 ${ip} 失败:`, error));
        this.later(ip, ports, nextProbeDelay(result.status));
      } catch (error) {
        failed(error);
      }
    }, failed);
  }
}

// The feed's address with the token of the last successful start; nothing before any start succeeded.
let feedAddress: string | null = null;
const addressListeners = new Set<() => void>();

export function currentFeedAddress(): string | null {
  return feedAddress;
}

export function subscribeFeedAddress(listener: () => void): () => void {
  addressListeners.add(listener);
  return () => addressListeners.delete(listener);
}

function setFeedAddress(url: string | null): void {
  if (url === feedAddress) return;
  feedAddress = url;
  for (const listener of [...addressListeners]) listener();
}

/** Starts (or restarts) the core's monitor and feed; its address becomes the one the client connects to. */
export async function startWebSocketMonitor(
  devices: ProbeDevice[],
  wsPort: number = feedPort,
  checkInterval: number = feedCheckIntervalSeconds,
): Promise<string> {
  try {
    const started = await startFeed(toMonitoredDevices(devices), { wsPort, checkInterval });
    setFeedAddress(started.url);
    return started.text;
  } catch (error) {
    console.error('[WebSocket] 启动监控服务失败:', withoutToken(shownError(error)));
    throw error;
  }
}

export type FeedStart = (devices: ProbeDevice[]) => Promise<string>;

/**
 * The feed starts of one page. Each start (and each stop, which starts nothing) is a new generation, and only the
 * latest generation's refusal as held reaches `onHeld`: a late answer of an earlier start cannot put the page back
 * to polling after a newer start succeeded, or after the feed was switched off.
 */
export function feedStarts(start: FeedStart = (devices) => startWebSocketMonitor(devices)) {
  let latest = 0;
  return {
    start(devices: ProbeDevice[], onHeld: () => void): Promise<string> {
      const mine = ++latest;
      return start(devices).catch((error: unknown) => {
        if (mine === latest && errorKindOf(error) === 'feedHeld') onHeld();
        throw error;
      });
    },
    stop(): void {
      latest += 1;
    },
  };
}

export type FeedState = 'disconnected' | 'connecting' | 'connected' | 'error';

export const maxReconnects = 10;
export const normalClose = 1000;
/** Messages of the feed are small records; anything past this is dropped unread. */
export const maxFeedMessageChars = 64 * 1024;
const feedMessageDepth = 4;

/** The wait before reconnect number `k + 1` (k reconnects since the last successful open). */
export function reconnectDelay(k: number): number {
  return Math.min(1000 * 2 ** k, 30_000);
}

export interface FeedSocket {
  onopen: ((event: unknown) => void) | null;
  onmessage: ((event: { data: unknown }) => void) | null;
  onerror: ((event: unknown) => void) | null;
  onclose: ((event: { code: number; reason: string }) => void) | null;
  close(code?: number, reason?: string): void;
}

export interface FeedClientOptions {
  url: string;
  onState: (state: FeedState) => void;
  onStatus: (update: DeviceStatusUpdate) => void;
  createSocket?: (url: string) => FeedSocket;
}

/** One connection to the feed with the reconnect rule: 1, 2, 4 … 30 s, given up after ten abnormal closes in a row. */
export class FeedClient {
  private socket: FeedSocket | null = null;
  private reconnects = 0;
  private timer: ReturnType<typeof setTimeout> | null = null;
  private closed = false;

  constructor(private readonly options: FeedClientOptions) {}

  connect(): void {
    if (this.closed) return;
    console.info(`[WebSocket] 正在连接到 ${withoutToken(this.options.url)}...`);
    this.options.onState('connecting');
    let socket: FeedSocket;
    try {
      socket = (this.options.createSocket ?? ((url) => new WebSocket(url) as unknown as FeedSocket))(this.options.url);
    } catch (error) {
      console.error('[WebSocket] 创建连接失败:', withoutToken(shownError(error)));
      this.options.onState('error');
      return;
    }
    this.socket = socket;
    socket.onopen = () => {
      if (this.socket !== socket) return;
      console.info('[WebSocket] 连接成功');
      this.reconnects = 0;
      this.options.onState('connected');
    };
    socket.onmessage = (event) => {
      if (this.socket === socket) this.receive(event.data);
    };
    socket.onerror = () => {
      if (this.socket !== socket) return;
      console.error('[WebSocket] 连接错误:');
      this.options.onState('error');
    };
    socket.onclose = (event) => {
      if (this.socket !== socket) return;
      this.socket = null;
      console.info('[WebSocket] 连接已关闭', event.code, event.reason);
      this.options.onState('disconnected');
      if (event.code !== normalClose) this.retry();
    };
  }

  /** Closes for good (1000) and cancels a pending reconnect. */
  close(): void {
    console.info('[WebSocket] 清理：关闭连接');
    this.closed = true;
    if (this.timer !== null) clearTimeout(this.timer);
    this.timer = null;
    this.reconnects = 0;
    const socket = this.socket;
    this.socket = null;
    socket?.close(normalClose, '组件卸载');
  }

  private retry(): void {
    if (this.closed) return;
    const delay = reconnectDelay(this.reconnects);
    this.reconnects += 1;
    console.info(`[WebSocket] ${delay / 1000} 秒后重连（第 ${this.reconnects} 次）`);
    this.timer = setTimeout(() => {
      this.timer = null;
      if (this.reconnects < maxReconnects) this.connect();
      else console.warn('[WebSocket] 重连次数过多或设备列表为空，已放弃');
    }, delay);
  }

  private receive(data: unknown): void {
    if (typeof data !== 'string' || data.length > maxFeedMessageChars) return;
    let value: unknown;
    try {
      value = parseBoundedJson(data, feedMessageDepth);
    } catch (error) {
      console.error('[WebSocket] 解析消息失败:', error);
      return;
    }
    const message = feedMessageOf(value);
    if (message?.type === 'welcome') console.info('[WebSocket] 收到欢迎消息:', message.message);
    else if (message?.type === 'device_status_update') {
      const { ip, status, latency_ms: latency } = message.data;
      console.info(`[WebSocket] 设备状态更新: ${ip} -> ${status} (${latency}ms)`);
      this.options.onStatus(message.data);
    }
  }
}

import { invoke } from '../native';
import { parseBoundedJson } from '../boundedJson';

// Client of the background monitor commands of the core and reader of the loopback status feed.

export interface MonitoredDevice {
  ip: string;
  /** Ports of the TCP step in order of trial; absent or null: the monitor's default ports. */
  probe_ports?: number[] | null;
  /** False: never probed. */
  is_enabled?: boolean | null;
}

/** The smart and simple monitors need `is_enabled` on every device. */
export type EnabledDevice = MonitoredDevice & { is_enabled: boolean };

export interface DeviceStatusUpdate {
  ip: string;
  /** "unmeasured": the monitor could not measure the address several times in a row. */
  status: 'online' | 'offline' | 'unmeasured';
  latency_ms: number | null;
  reachable_port: number | null;
  probe_method: 'icmp' | 'tcp' | 'icmp+tcp';
  timestamp: string;
}

export type FeedMessage = { type: 'welcome'; message: string; timestamp: string } | { type: 'device_status_update'; data: DeviceStatusUpdate };

export interface FeedStart {
  /** The core's summary line. */
  text: string;
  /** The feed's address with this start's token: the only address the feed accepts. */
  url: string;
}

export const startDeviceMonitor = (devices: string[], options: { checkInterval?: number; ports?: number[] } = {}) =>
  invoke<string>('start_device_monitor', { devices, ...options });

export const startSmartMonitor = (
  devices: EnabledDevice[],
  options: {
    checkInterval?: number;
    pingTimeout?: number;
    concurrency?: number;
    probeMode?: 'icmp' | 'tcp' | 'auto';
  } = {},
) => invoke<string>('start_smart_monitor', { devices, ...options });

export const startSimpleMonitor = (
  devices: Pick<EnabledDevice, 'ip' | 'is_enabled'>[],
  options: { checkInterval?: number; pingTimeout?: number; concurrency?: number } = {},
) => invoke<string>('start_simple_monitor', { devices, ...options });

/** The feed's address in the start text, or null when the text names none. */
export function feedUrlOf(text: string): string | null {
  const match = /ws:\/\/127\.0\.0\.1:\d{1,5}\/\?token=[0-9a-f]{32,}/.exec(text);
  return match ? match[0] : null;
}

/** Starts the feed (stopping an earlier one) and answers where to connect. */
export async function startWebSocketMonitor(devices: MonitoredDevice[], options: { wsPort?: number; checkInterval?: number } = {}): Promise<FeedStart> {
  const text = await invoke<string>('start_websocket_monitor', { devices, ...options });
  const url = feedUrlOf(text);
  if (!url) throw new Error(`the feed answered no address: ${text}`);
  return { text, url };
}

const isText = (value: unknown): value is string => typeof value === 'string';
const isCount = (value: unknown): value is number | null => value === null || (typeof value === 'number' && Number.isInteger(value) && value >= 0);

/** One message of the feed, or null for anything that is not a well-formed welcome or status update. */
export function readFeedMessage(text: string): FeedMessage | null {
  let value: unknown;
  try {
    value = parseBoundedJson(text, 4);
  } catch {
    return null;
  }
  return feedMessageOf(value);
}

/** A parsed message of the feed, or null for anything that is not a well-formed welcome or status update. */
export function feedMessageOf(value: unknown): FeedMessage | null {
  if (typeof value !== 'object' || value === null) return null;
  const message = value as Record<string, unknown>;
  if (message.type === 'welcome' && isText(message.message) && isText(message.timestamp)) {
    return { type: 'welcome', message: message.message, timestamp: message.timestamp };
  }
  if (message.type !== 'device_status_update' || typeof message.data !== 'object' || message.data === null) return null;
  const data = message.data as Record<string, unknown>;
  const valid =
    isText(data.ip) &&
    (data.status === 'online' || data.status === 'offline' || data.status === 'unmeasured') &&
    isCount(data.latency_ms) &&
    isCount(data.reachable_port) &&
    (data.probe_method === 'icmp' || data.probe_method === 'tcp' || data.probe_method === 'icmp+tcp') &&
    isText(data.timestamp);
  return valid ? { type: 'device_status_update', data: data as unknown as DeviceStatusUpdate } : null;
}

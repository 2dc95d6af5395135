import { useEffect, useRef, useState, useSyncExternalStore } from 'react';
import type { DeviceStatusUpdate } from '../shell/commands/monitoring';
import type { DeviceProbeResult } from '../shell/commands/reachability';
import type { DeviceRecord } from './deviceStore';
import {
  currentFeedAddress,
  FeedClient,
  pollingKey,
  storedFeedStatus,
  ProbePoller,
  subscribeFeedAddress,
  webSocketKey,
  type FeedState,
  type MonitorStatus,
} from './monitoringClient';

// The device page's monitors as React hooks. Each hook is the one writer of monitored statuses: it writes a
// device when its status differs from the stored one, so a change is stored (and audited) once.

export type StatusWriter = (id: string, fields: { status: MonitorStatus }) => Promise<unknown>;
/** The stored record's status, read where the page's list does not tell it. */
export type StatusReader = (id: string) => Promise<string | undefined>;
export interface StatusStore {
  read: StatusReader;
  write: StatusWriter;
}

/**
 * Statuses of the devices as the hook last knew them to be stored, by id; written ones replace the start's. A
 * "not measured" the page's list shows is never stored, so it tells nothing: such a device is left out, and its
 * stored record is read when it is next measured.
 */
function knownStatuses(devices: DeviceRecord[]): Map<string, string | undefined> {
  return new Map(devices.filter((device) => device.status !== 'unmeasured').map((device) => [device.id, device.status]));
}

/**
 * Writes `status` to every device of `devices` with that address whose stored status differs: "unchanged" when
 * none did, "stored" when every needed write succeeded, "failed" when one failed.
 */
async function writeChanged(
  devices: DeviceRecord[],
  known: Map<string, string | undefined>,
  ip: string,
  status: MonitorStatus,
  store: StatusStore,
): Promise<'unchanged' | 'stored' | 'failed'> {
  let outcome: 'unchanged' | 'stored' | 'failed' = 'unchanged';
  for (const device of devices) {
    if (device.ip !== ip) continue;
    if (!known.has(device.id)) {
      try {
        known.set(device.id, await store.read(device.id));
      } catch (error) {
        console.error(`读取设备 ${ip} 状态失败:`, error);
      }
    }
    if (known.get(device.id) === status) continue;
    console.info(`[状态变化] ${device.name ?? device.id} (${ip}): ${known.get(device.id) ?? '-'} → ${status}`);
    try {
      await store.write(device.id, { status });
      known.set(device.id, status);
      if (outcome === 'unchanged') outcome = 'stored';
    } catch (error) {
      console.error(`更新设备 ${ip} 状态失败:`, error);
      outcome = 'failed';
    }
  }
  return outcome;
}

/**
 * What the poller does with each result over `devices`: a measured status is stored where it differs; onChange
 * runs after a changed status was stored, for every result that measured nothing (nothing stored; the page shows
 * it, which does nothing when the row shows it already), and for the first measured result after such, stored or
 * not, so the row leaves "not measured" for what was measured.
 */
export function probeResultHandler(
  devices: DeviceRecord[],
  store: StatusStore,
  onChange: (ip: string, result: DeviceProbeResult) => void,
): (ip: string, result: DeviceProbeResult) => Promise<void> {
  const known = knownStatuses(devices);
  // Addresses whose last result measured nothing, from the list's rows shown so at the start.
  const unmeasured = new Set(devices.filter((device) => device.status === 'unmeasured' && device.ip).map((device) => device.ip as string));
  return async (ip, result) => {
    const status = storedFeedStatus(result.status);
    if (status === null) {
      unmeasured.add(ip);
      onChange(ip, result);
      return;
    }
    const wasUnmeasured = unmeasured.delete(ip);
    const outcome = await writeChanged(devices, known, ip, status, store);
    if (outcome === 'stored' || wasUnmeasured) onChange(ip, result);
  };
}

/** Polls the devices while the list is not empty; onChange as `probeResultHandler` says. */
export function useProbePoller(devices: DeviceRecord[], onChange: (ip: string, result: DeviceProbeResult) => void, store: StatusStore): { polling: boolean } {
  const [polling, setPolling] = useState(false);
  const latest = useRef({ devices, onChange, store });
  latest.current = { devices, onChange, store };
  const hadPoller = useRef(false);
  const key = pollingKey(devices);

  useEffect(() => {
    const own = latest.current.devices;
    if (own.length === 0) {
      if (hadPoller.current) console.info('[Probe Poller] 设备列表为空，停止监控');
      hadPoller.current = false;
      return;
    }
    if (hadPoller.current) console.info('[Probe Poller] 设备列表变化，重启监控');
    hadPoller.current = true;
    const poller = new ProbePoller();
    poller.start(
      own,
      probeResultHandler(own, latestStore(latest), (ip, result) => latest.current.onChange(ip, result)),
    );
    setPolling(true);
    return () => {
      console.info('[Probe Poller] 清理轮询器');
      poller.stop();
      setPolling(false);
    };
  }, [devices.length, key]);

  return { polling };
}

/** The store the hook was last rendered with, at each call. */
function latestStore(latest: { current: { store: StatusStore } }): StatusStore {
  return { read: (id) => latest.current.store.read(id), write: (id, fields) => latest.current.store.write(id, fields) };
}

/**
 * Keeps one connection to the feed address of the last successful start while the list is not empty; before
 * any start succeeded it stays disconnected. onUpdate gets every status update, the stored status follows.
 */
export function useDeviceStatusSocket(
  devices: DeviceRecord[],
  onUpdate: (ip: string, data: DeviceStatusUpdate) => void,
  store: StatusStore,
): { state: FeedState; lastUpdate: Date | null; connected: boolean } {
  const [state, setState] = useState<FeedState>('disconnected');
  const [lastUpdate, setLastUpdate] = useState<Date | null>(null);
  const url = useSyncExternalStore(subscribeFeedAddress, currentFeedAddress);
  const latest = useRef({ devices, onUpdate, store });
  latest.current = { devices, onUpdate, store };
  const key = webSocketKey(devices);

  useEffect(() => {
    const own = latest.current.devices;
    if (own.length === 0 || url === null) {
      setState('disconnected');
      return;
    }
    const known = knownStatuses(own);
    const client = new FeedClient({
      url,
      onState: setState,
      onStatus: (update) => {
        setLastUpdate(new Date());
        latest.current.onUpdate(update.ip, update);
        const stored = storedFeedStatus(update.status);
        if (stored !== null) void writeChanged(own, known, update.ip, stored, latestStore(latest));
      },
    });
    client.connect();
    return () => {
      client.close();
      setState('disconnected');
    };
  }, [devices.length, key, url]);

  return { state, lastUpdate, connected: state === 'connected' };
}

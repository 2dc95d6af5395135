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
// device when its status differs from what the hook last knew of it, so a change is stored (and audited) once.

export type StatusWriter = (id: string, fields: { status: MonitorStatus }) => Promise<unknown>;

/** Statuses of the devices as the hook last knew them, by id; written ones replace the start's. */
function knownStatuses(devices: DeviceRecord[]): Map<string, string | undefined> {
  return new Map(devices.map((device) => [device.id, device.status]));
}

/**
 * Writes `status` to every device of `devices` with that address whose known status differs. Resolves true when
 * every needed write succeeded.
 */
async function writeChanged(
  devices: DeviceRecord[],
  known: Map<string, string | undefined>,
  ip: string,
  status: MonitorStatus,
  write: StatusWriter,
): Promise<boolean> {
  let ok = true;
  for (const device of devices) {
    if (device.ip !== ip || known.get(device.id) === status) continue;
    console.info(`[状态变化] ${device.name ?? device.id} (${ip}): ${known.get(device.id) ?? '-'} → ${status}`);
    try {
      await write(device.id, { status });
      known.set(device.id, status);
    } catch (error) {
      console.error(`更新设备 ${ip} 状态失败:`, error);
      ok = false;
    }
  }
  return ok;
}

/**
 * Polls the devices while the list is not empty; onChange runs after a changed status was stored, when a device
 * turns not measured (nothing stored) and when it is measured again.
 */
export function useProbePoller(devices: DeviceRecord[], onChange: (ip: string, result: DeviceProbeResult) => void, write: StatusWriter): { polling: boolean } {
  const [polling, setPolling] = useState(false);
  const latest = useRef({ devices, onChange, write });
  latest.current = { devices, onChange, write };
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
    const known = knownStatuses(own);
    // Addresses the page shows as not measured: nothing is stored for them, and the next measured result is shown
    // even when it equals the stored status.
    const unmeasured = new Set<string>();
    const poller = new ProbePoller();
    poller.start(own, async (ip, result) => {
      const status = storedFeedStatus(result.status);
      if (status === null) {
        if (!unmeasured.has(ip)) {
          unmeasured.add(ip);
          latest.current.onChange(ip, result);
        }
        return;
      }
      const wasUnmeasured = unmeasured.delete(ip);
      const changed = own.some((device) => device.ip === ip && known.get(device.id) !== status);
      if (!changed) {
        if (wasUnmeasured) latest.current.onChange(ip, result);
        return;
      }
      if (await writeChanged(own, known, ip, status, latest.current.write)) latest.current.onChange(ip, result);
    });
    setPolling(true);
    return () => {
      console.info('[Probe Poller] 清理轮询器');
      poller.stop();
      setPolling(false);
    };
  }, [devices.length, key]);

  return { polling };
}

/**
 * Keeps one connection to the feed address of the last successful start while the list is not empty; before
 * any start succeeded it stays disconnected. onUpdate gets every status update, the stored status follows.
 */
export function useDeviceStatusSocket(
  devices: DeviceRecord[],
  onUpdate: (ip: string, data: DeviceStatusUpdate) => void,
  write: StatusWriter,
): { state: FeedState; lastUpdate: Date | null; connected: boolean } {
  const [state, setState] = useState<FeedState>('disconnected');
  const [lastUpdate, setLastUpdate] = useState<Date | null>(null);
  const url = useSyncExternalStore(subscribeFeedAddress, currentFeedAddress);
  const latest = useRef({ devices, onUpdate, write });
  latest.current = { devices, onUpdate, write };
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
        if (stored !== null) void writeChanged(own, known, update.ip, stored, latest.current.write);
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

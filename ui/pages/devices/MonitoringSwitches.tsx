import { useCallback, useEffect, useMemo, useRef, useState, type Dispatch, type ReactNode, type SetStateAction } from 'react';
import { useTranslation } from 'react-i18next';
import { deviceStore, type DeviceRecord } from '../../devices';
import { readPageFlag } from '../../operations/devicePage';
import { feedStarts, MeasuredBefore, shownFeedStatus, webSocketKey, withoutToken, type ShownMonitorStatus } from '../../devices/monitoringClient';
import { useDeviceStatusSocket, useProbePoller, type StatusStore } from '../../devices/monitoringHooks';
import { formatTime } from '../../shell/dates';
import { shownError } from '../../shell/coreErrors';

const statusStore: StatusStore = {
  read: async (id) => (await deviceStore.getDevice(id))?.status,
  write: (id, fields) => deviceStore.updateDevice(id, fields),
};

function flagWriter(flag: 'deviceMonitoringEnabled' | 'deviceMonitoringUseWebSocket', failure: string) {
  return (value: boolean) => {
    try {
      localStorage.setItem(flag, value ? 'true' : 'false');
    } catch (error) {
      console.error(failure, error);
    }
  };
}
const saveEnabled = flagWriter('deviceMonitoringEnabled', '保存监控启用状态失败:');
const saveUseWebSocket = flagWriter('deviceMonitoringUseWebSocket', '保存监控模式失败:');

/**
 * Logs a device's monitored change the way both modes announce it, from its last measured status `before` (the
 * device's own unless given): "not measured" is neither a loss nor a return.
 */
function announce(device: DeviceRecord, ip: string, status: ShownMonitorStatus, prefix: string, before = device.status): void {
  const name = device.name ?? device.id;
  const tag = prefix ? `${prefix} ` : '';
  if (before === 'online' && status === 'offline') console.warn(`⚠️ ${tag}设备 ${name} (${ip}) 已离线！`);
  if (before === 'offline' && status === 'online') console.info(`✅ ${tag}设备 ${name} (${ip}) 已恢复在线`);
}

function Switch(props: { label: string; name: string; testId: string; checked: boolean; onChange: (on: boolean) => void; children?: ReactNode }) {
  return (
    <label className="kv-check">
      {props.label}
      <input
        type="checkbox"
        role="switch"
        aria-label={props.name}
        checked={props.checked}
        onChange={(e) => props.onChange(e.target.checked)}
        data-testid={props.testId}
      />
      {props.children}
    </label>
  );
}

/** The monitoring switches of the header, the monitors they run and the indicator of the one in use. */
export function MonitoringSwitches({ devices, setDevices }: { devices: DeviceRecord[]; setDevices: Dispatch<SetStateAction<DeviceRecord[]>> }) {
  const { t } = useTranslation();
  const c = (key: string, values?: Record<string, unknown>) => t(`devicePage.chineseOnly.${key}`, values ?? {});
  const [enabled, setEnabled] = useState(() => readPageFlag('deviceMonitoringEnabled'));
  const [webSocket, setWebSocket] = useState(() => readPageFlag('deviceMonitoringUseWebSocket'));
  const [lastChange, setLastChange] = useState<Date | null>(null);
  const current = useRef(devices);
  current.current = devices;
  const measured = useRef(new MeasuredBefore());

  // Shows a monitored status in the page's list (and so in the open detail) for every device with the address.
  const show = useCallback(
    (ip: string, status: ShownMonitorStatus) =>
      setDevices((list) =>
        list.some((d) => d.ip === ip && d.status !== status) ? list.map((d) => (d.ip === ip && d.status !== status ? { ...d, status } : d)) : list,
      ),
    [setDevices],
  );

  // A feed another user runs over addresses this user may not watch is held from this page: it polls instead, until
  // the mode or the devices change.
  const [feedHeld, setFeedHeld] = useState(false);
  const wantsFeed = enabled && webSocket;
  const polling = enabled && (!webSocket || feedHeld);
  const feed = wantsFeed && !feedHeld;
  const poller = useProbePoller(
    polling ? devices : [],
    useCallback(
      (ip, result) => {
        const status = shownFeedStatus(result.status);
        console.info(`[设备状态] ${ip}: ${status} (延迟: ${result.latency_ms}ms)`);
        for (const device of current.current) {
          if (device.ip !== ip || device.status === status) continue;
          console.info(`[状态变化] ${device.name ?? device.id} (${ip}): ${device.status} → ${status}`);
          announce(device, ip, status, '', measured.current.before(device.id, device.status, status));
        }
        show(ip, status);
        setLastChange(new Date());
      },
      [show],
    ),
    statusStore,
  );
  const socket = useDeviceStatusSocket(
    feed ? devices : [],
    useCallback(
      (ip, data) => {
        const status = shownFeedStatus(data.status);
        console.info(`[WebSocket] 设备状态更新: ${ip} -> ${status}`);
        for (const device of current.current) {
          if (device.ip !== ip) continue;
          const name = device.name ?? device.id;
          if (device.status !== status) {
            console.info(`[WebSocket] 状态变化: ${name} (${ip}): ${device.status} -> ${status}`);
            announce(device, ip, status, '[WebSocket]', measured.current.before(device.id, device.status, status));
          } else console.info(`[WebSocket] 状态确认: ${name} (${ip}): ${status} (延迟: ${data.latency_ms}ms)`);
        }
        show(ip, status);
      },
      [show],
    ),
    statusStore,
  );

  // The core's monitor is (re)started for the devices as they are; its answer names the feed to connect to. The
  // key walks every device, so it is made only while the feed is on.
  const feedKey = useMemo(() => (wantsFeed ? webSocketKey(devices) : ''), [wantsFeed, devices]);
  const starts = useRef<ReturnType<typeof feedStarts> | null>(null);
  useEffect(() => {
    starts.current ??= feedStarts();
    setFeedHeld(false);
    if (!wantsFeed || current.current.length === 0) {
      starts.current.stop();
      return;
    }
    starts.current
      .start(current.current, () => setFeedHeld(true))
      .then((text) => {
        console.info('[WebSocket] 后台监控服务已启动:', withoutToken(text));
        console.info('[WebSocket] 启动成功:', withoutToken(text));
      })
      .catch((error) => console.error('[WebSocket] 启动失败:', withoutToken(shownError(error))));
  }, [wantsFeed, devices.length, feedKey]);

  const dot = !enabled
    ? 'muted'
    : feed
      ? { connected: 'success', connecting: 'warning', disconnected: 'muted', error: 'danger' }[socket.state]
      : poller.polling
        ? 'success'
        : 'muted';
  const pulsing = enabled && (feed ? socket.connected : poller.polling);
  const status = !enabled
    ? t('devicePage.monitoring.notMonitored')
    : feed
      ? `WebSocket: ${c(`feedState.${socket.state}`)}`
      : poller.polling
        ? c('monitoringPolling', { n: devices.length, count: devices.length })
        : c('monitoringIdle');
  const time = !enabled ? null : feed ? socket.lastUpdate : lastChange;

  return (
    <div className="kv-monitoring" data-testid="monitoring">
      <Switch
        label={t('devicePage.monitoring.enabled')}
        name={t('devicePage.monitoring.enableSwitch')}
        testId="monitoring-enabled"
        checked={enabled}
        onChange={(on) => {
          setEnabled(on);
          saveEnabled(on);
        }}
      />
      {enabled && (
        <Switch
          label={t('devicePage.monitoring.mode')}
          name={t('devicePage.monitoring.modeSwitch')}
          testId="monitoring-mode"
          checked={webSocket}
          onChange={(on) => {
            setWebSocket(on);
            saveUseWebSocket(on);
          }}
        >
          <span>{webSocket ? 'WebSocket' : t('devicePage.monitoring.polling')}</span>
        </Switch>
      )}
      <span className="kv-hint" data-testid="monitoring-status">
        <span className={`kv-monitor-dot kv-monitor-${dot}${pulsing ? ' kv-monitor-pulse' : ''}`} aria-hidden="true" />
        {status}
        {time ? ` · ${formatTime(time)}` : ''}
      </span>
    </div>
  );
}

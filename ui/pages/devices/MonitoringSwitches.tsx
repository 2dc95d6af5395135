import { useEffect, useState } from 'react';
import { useTranslation } from 'react-i18next';
import type { DeviceRecord } from '../../devices';
import { readPageFlag, writePageFlag } from '../../devices/devicePage';
import { startWebSocketMonitor } from '../../devices/pendingSeams';

const monitorPort = 8765;
const checkIntervalSeconds = 60;

/** The monitoring switches of the header and the status line of the monitor in use. */
export function MonitoringSwitches({ devices }: { devices: DeviceRecord[] }) {
  const { t } = useTranslation();
  const c = (key: string, values?: Record<string, unknown>) => t(`devicePage.chineseOnly.${key}`, values ?? {});
  const [enabled, setEnabled] = useState(() => readPageFlag('deviceMonitoringEnabled'));
  const [webSocket, setWebSocket] = useState(() => readPageFlag('deviceMonitoringUseWebSocket'));
  const [state, setState] = useState<'connecting' | 'failed' | 'running'>('connecting');
  const [updatedAt, setUpdatedAt] = useState<Date | null>(null);
  // The monitor restarts when the devices, their probe ports or their enabled flags change.
  const watched = JSON.stringify(devices.map((d) => [d.id, d.ip, d.metadata?.probePorts ?? null, d.metadata?.monitoringEnabled ?? null]));

  useEffect(() => {
    if (!enabled || !webSocket) return;
    let current = true;
    setState('connecting');
    startWebSocketMonitor(devices, monitorPort, checkIntervalSeconds)
      .then(() => current && setState('running'))
      .catch((error) => {
        console.error('WebSocket 监控启动失败:', error);
        if (current) setState('failed');
      })
      .finally(() => current && setUpdatedAt(new Date()));
    return () => {
      current = false;
    };
  }, [enabled, webSocket, watched]); // eslint-disable-line react-hooks/exhaustive-deps

  const status = !enabled
    ? t('devicePage.monitoring.notMonitored')
    : !webSocket
      ? c('monitoringPolling', { n: devices.length })
      : state === 'failed'
        ? c('monitoringFailed')
        : state === 'running'
          ? c('monitoringWebSocket', { n: devices.length })
          : c('monitoringConnecting');

  return (
    <div className="kv-monitoring" data-testid="monitoring">
      <label className="kv-check">
        {t('devicePage.monitoring.enabled')}
        <input
          type="checkbox"
          checked={enabled}
          onChange={(e) => {
            setEnabled(e.target.checked);
            writePageFlag('deviceMonitoringEnabled', e.target.checked);
          }}
          data-testid="monitoring-enabled"
        />
      </label>
      {enabled && (
        <label>
          {t('devicePage.monitoring.mode')}{' '}
          <select
            value={webSocket ? 'ws' : 'poll'}
            onChange={(e) => {
              setWebSocket(e.target.value === 'ws');
              writePageFlag('deviceMonitoringUseWebSocket', e.target.value === 'ws');
            }}
            data-testid="monitoring-mode"
          >
            <option value="ws">WebSocket</option>
            <option value="poll">{t('devicePage.monitoring.polling')}</option>
          </select>
        </label>
      )}
      <span className="kv-hint" data-testid="monitoring-status">
        {status}
        {enabled && updatedAt ? ` · ${updatedAt.toLocaleTimeString()}` : ''}
      </span>
    </div>
  );
}

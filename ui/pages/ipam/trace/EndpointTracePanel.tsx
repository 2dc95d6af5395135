import { ArrowRight, LocateFixed, Trash2, X } from 'lucide-react';
import { useEffect, useRef, useState, useSyncExternalStore } from 'react';
import { useTranslation } from 'react-i18next';
import { deviceStore } from '../../../devices';
import type { DeviceRecord } from '../../../devices';
import {
  ipamCreateTerminalTraceJob,
  ipamDeleteTerminalTraceJob,
  ipamListIpAddresses,
  ipamListTerminalTraceJobs,
  ipamUpdateTerminalTraceJob,
  type IpAddressRecord,
} from '../../../shell/commands/ipam';
import { formatDateTime } from '../../../shell/dates';
import { confirmDialog, showNotice } from '../../../shell/dialog';
import { normalizeLanguage } from '../../../shell/language';
import {
  createTracePanel,
  isActiveTraceStatus,
  runTerminalTrace,
  traceConfidenceLabel,
  traceEvidenceLabel,
  tracePhaseLabel,
  traceProgressPercent,
  traceRoleLabel,
  traceStartDevices,
  traceStatusLabel,
  translateTraceMessage,
  type TracePanel,
} from '../../../trace';
import { SpinnerRing } from '../../../shell/LoadingCard';
import './trace.css';

export interface EndpointTracePanelProps {
  /** An address handed over by the page ("定位接入端口"): fills the field instead of restoring the latest job. */
  initialAddress?: string;
  initialStartDeviceId?: string;
  /** Hidden panels keep their state and run; polling stops and showing again restores the latest job. */
  hidden?: boolean;
  onOpenDevice: (deviceId: string) => void;
  onRunInputs?: (devices: DeviceRecord[], ipAddresses: IpAddressRecord[]) => void;
}

function newPanel(onRunInputs: EndpointTracePanelProps['onRunInputs']) {
  return createTracePanel({
    createJob: ipamCreateTerminalTraceJob,
    updateJob: ipamUpdateTerminalTraceJob,
    listJobs: ipamListTerminalTraceJobs,
    deleteJob: ipamDeleteTerminalTraceJob,
    loadDevices: () => deviceStore.loadDevices(),
    listIpAddresses: ipamListIpAddresses,
    runTrace: runTerminalTrace,
    confirm: confirmDialog,
    notify: (title, message) => showNotice({ title, message }),
    onRunInputs,
  });
}

export function EndpointTracePanel(props: EndpointTracePanelProps) {
  const [panel, setPanel] = useState<TracePanel | null>(null);
  // The panel lives as long as the component and calls the page's latest callback, not the one of its first render.
  const onRunInputs = useRef(props.onRunInputs);
  onRunInputs.current = props.onRunInputs;
  useEffect(() => {
    const created = newPanel((devices, ipAddresses) => onRunInputs.current?.(devices, ipAddresses));
    setPanel(created);
    deviceStore
      .loadDevices()
      .then((devices) => created.setDevices(devices))
      .catch(() => undefined);
    return () => created.dispose();
  }, []);

  useEffect(() => {
    if (panel && props.initialAddress) panel.prefill(props.initialAddress, props.initialStartDeviceId ?? '');
  }, [panel, props.initialAddress, props.initialStartDeviceId]);

  useEffect(() => {
    panel?.setShown(!props.hidden, !props.initialAddress);
  }, [panel, props.hidden, props.initialAddress]);

  if (!panel) return null;
  return <PanelView panel={panel} hidden={props.hidden} onOpenDevice={props.onOpenDevice} />;
}

function PanelView({ panel, hidden, onOpenDevice }: { panel: TracePanel; hidden?: boolean; onOpenDevice: (id: string) => void }) {
  const { t, i18n } = useTranslation();
  const language = normalizeLanguage(i18n.language);
  const state = useSyncExternalStore(panel.subscribe, panel.getState);
  const { job, progress, result, loading, error, history } = state;
  const tm = (text: string | null | undefined) => translateTraceMessage(text, language);
  const cancellable = loading || isActiveTraceStatus(job?.status);
  const starts = traceStartDevices(state.devices);
  const canStart = !loading && state.traceIp.trim() !== '';

  const deviceButton = (id: string | undefined, name: string, testId: string) =>
    id ? (
      <button type="button" className="kv-link" data-testid={testId} onClick={() => onOpenDevice(id)}>
        {name}
      </button>
    ) : (
      <span>{name || '-'}</span>
    );

  return (
    <section className="kv-trace" data-testid="trace-panel" hidden={hidden}>
      <header className="kv-trace-head">
        <div>
          <h2>{t('trace.title')}</h2>
          <p className="kv-hint">{t('trace.subtitle')}</p>
        </div>
      </header>

      <form
        className="kv-trace-form"
        onSubmit={(event) => {
          event.preventDefault();
          if (canStart) void panel.start();
        }}
      >
        <input
          className="kv-trace-ip"
          data-testid="trace-ip"
          aria-label={t('trace.addressLabel')}
          placeholder="10.20.30.88"
          value={state.traceIp}
          disabled={loading}
          onChange={(event) => panel.setTraceIp(event.target.value)}
        />
        <select
          data-testid="trace-start-device"
          aria-label={t('trace.startDeviceLabel')}
          value={state.startDeviceId}
          disabled={loading}
          onChange={(event) => panel.setStartDeviceId(event.target.value)}
        >
          <option value="">{t('trace.useCollector')}</option>
          {starts.map((device) => (
            <option key={device.id} value={device.id}>
              {device.name} · {device.ip}
            </option>
          ))}
          {state.startDeviceId && !starts.some((device) => device.id === state.startDeviceId) && (
            <option value={state.startDeviceId}>{state.startDeviceId}</option>
          )}
        </select>
        <button type="submit" className="kv-button kv-primary" data-testid="trace-start" disabled={!canStart}>
          {loading ? <SpinnerRing small /> : <LocateFixed size={16} />}
          {loading ? t('trace.tracing') : t('trace.start')}
        </button>
      </form>

      {error && (
        <div className="kv-trace-error" role="alert" data-testid="trace-error">
          {tm(error)}
        </div>
      )}

      {(loading || progress || job) && (
        <div className="kv-trace-progress" data-testid="trace-progress" data-phase={progress?.phase ?? ''}>
          <div className="kv-trace-progress-row">
            <div>
              <div data-testid="trace-progress-message">{tm(progress?.message) || tm(job?.progress_message) || t('trace.waiting')}</div>
              <div className="kv-hint" data-testid="trace-job-line">
                {job ? t('trace.jobLine', { id: job.id.slice(0, 8), status: traceStatusLabel(job.status, job.result_json, language) }) : t('trace.creatingJob')}
              </div>
            </div>
            {progress && (
              <span className="kv-trace-chip" data-testid="trace-phase">
                {tracePhaseLabel(progress.phase, language)}
              </span>
            )}
            {cancellable && (
              <button type="button" className="kv-button" data-testid="trace-cancel" onClick={() => void panel.cancel()}>
                <X size={14} />
                {t('trace.cancel')}
              </button>
            )}
          </div>
          <div className="kv-progress">
            <div className="kv-progress-bar" data-testid="trace-bar" style={{ width: `${traceProgressPercent(progress, job, loading)}%` }} />
          </div>
        </div>
      )}

      {!result && !error && (
        <p className="kv-hint" data-testid="trace-intro">
          {t('trace.intro')}
        </p>
      )}

      {result && (
        <div className="kv-trace-result" data-testid="trace-result">
          <div className="kv-trace-card" data-testid="trace-summary">
            <div className="kv-trace-card-head">
              <h3>{t('trace.summary')}</h3>
              <span className={`kv-trace-chip kv-trace-confidence-${result.confidence}`} data-testid="trace-confidence" data-confidence={result.confidence}>
                {t('trace.confidence', { level: traceConfidenceLabel(result.confidence, language) })}
              </span>
            </div>
            <dl className="kv-trace-rows">
              <dt>{t('trace.queryIp')}</dt>
              <dd data-testid="trace-query-ip">{result.queryIp || '-'}</dd>
              <dt>{t('trace.macAddress')}</dt>
              <dd data-testid="trace-mac">{result.macAddress || '-'}</dd>
              <dt>{t('trace.vlan')}</dt>
              <dd data-testid="trace-vlan">{result.vlan || '-'}</dd>
              {result.observation && (
                <>
                  <dt>{t('trace.observedInterface')}</dt>
                  <dd>{result.observation.interfaceName || '-'}</dd>
                  <dt>{t('trace.collector')}</dt>
                  <dd>{result.observation.deviceName || '-'}</dd>
                  <dt>{t('trace.observedAt')}</dt>
                  <dd>{result.observation.observedAt ? formatDateTime(result.observation.observedAt, language) : '-'}</dd>
                </>
              )}
              <dt>{t('trace.gatewayInterface')}</dt>
              <dd data-testid="trace-gateway-interface">{result.gatewayInterface || '-'}</dd>
            </dl>
          </div>

          <div className="kv-trace-card" data-testid="trace-final">
            <h3>{t('trace.finalLocation')}</h3>
            {result.finalLocation ? (
              <dl className="kv-trace-rows">
                <dt>{t('trace.switchLabel')}</dt>
                <dd>{deviceButton(result.finalLocation.switchId, result.finalLocation.switchName, 'trace-final-switch')}</dd>
                <dt>{t('trace.port')}</dt>
                <dd data-testid="trace-final-port">{result.finalLocation.port || '-'}</dd>
                <dt>{t('trace.description')}</dt>
                <dd data-testid="trace-final-description">{result.finalLocation.interfaceDescription || '-'}</dd>
                <dt>{t('trace.portStatus')}</dt>
                <dd data-testid="trace-final-status">{result.finalLocation.portStatus || '-'}</dd>
              </dl>
            ) : (
              <div data-testid="trace-not-confirmed">
                <p className="kv-hint">{t('trace.notConfirmed')}</p>
                {result.candidateLocation && (
                  <p data-testid="trace-candidate">
                    {t('trace.lastLocated')} · {result.candidateLocation.switchName} · {result.candidateLocation.port}{' '}
                    {result.candidateLocation.switchId && (
                      <button type="button" className="kv-button" onClick={() => onOpenDevice(result.candidateLocation!.switchId)}>
                        {t('trace.openToVerify')}
                      </button>
                    )}
                  </p>
                )}
              </div>
            )}
          </div>

          <div className="kv-trace-card" data-testid="trace-path">
            <h3>{t('trace.path')}</h3>
            {result.path.length === 0 ? (
              <p className="kv-hint">{t('trace.noPath')}</p>
            ) : (
              <ol className="kv-trace-hops">
                {result.path.map((hop, index) => (
                  <li key={`${hop.deviceId}-${index}`} data-testid="trace-hop" data-role={hop.role}>
                    {index > 0 && <ArrowRight size={14} className="kv-trace-arrow" />}
                    <div className="kv-trace-hop">
                      {deviceButton(hop.deviceId, hop.deviceName, 'trace-hop-device')}
                      <span className={`kv-trace-chip kv-trace-role-${hop.role}`}>{traceRoleLabel(hop.role, language)}</span>
                      <span className="kv-hint">
                        {hop.interfaceName} · {traceEvidenceLabel(hop.evidenceType, language)}
                      </span>
                    </div>
                  </li>
                ))}
              </ol>
            )}
          </div>

          {(result.warnings.length > 0 || result.evidence.length > 0) && (
            <div className="kv-trace-card" data-testid="trace-evidence">
              <h3>{t('trace.evidence')}</h3>
              <ul className="kv-trace-evidence">
                {result.warnings.map((warning, index) => (
                  <li key={`w${index}`} className="kv-trace-warning" data-testid="trace-warning">
                    {tm(warning)}
                  </li>
                ))}
                {result.evidence.map((entry, index) => (
                  <li key={`e${index}`} data-testid="trace-evidence-entry">
                    <strong>{traceEvidenceLabel(entry.type, language)}</strong>
                    {entry.deviceName ? ` · ${entry.deviceName}` : ''}
                    {t('trace.evidenceSeparator')}
                    {tm(entry.message)}
                  </li>
                ))}
              </ul>
            </div>
          )}
        </div>
      )}

      <div className="kv-trace-card" data-testid="trace-history">
        <div className="kv-trace-card-head">
          <h3>{t('trace.history')}</h3>
          <span className="kv-hint">{t('trace.historyHint')}</span>
        </div>
        <ul className="kv-trace-history">
          {history.map((entry) => (
            <li
              key={entry.id}
              className={entry.id === job?.id ? 'kv-trace-history-shown' : undefined}
              data-testid="trace-history-item"
              data-job-id={entry.id}
              data-status={entry.status}
            >
              <button type="button" className="kv-trace-history-open" disabled={loading} onClick={() => panel.openJob(entry)}>
                <span className="kv-trace-mono">{entry.query_ip}</span>
                <span className="kv-hint">{tm(entry.progress_message) || tm(entry.error_message) || entry.id.slice(0, 8)}</span>
                <span className="kv-hint">{formatDateTime(entry.finished_at || entry.updated_at || entry.created_at, language)}</span>
              </button>
              <span className="kv-trace-chip" data-testid="trace-history-status">
                {traceStatusLabel(entry.status, entry.result_json, language)}
              </span>
              <button
                type="button"
                className="kv-button"
                data-testid="trace-history-delete"
                title={t('trace.deleteHistory')}
                aria-label={t('trace.deleteHistory')}
                disabled={loading}
                onClick={() => void panel.deleteJob(entry)}
              >
                <Trash2 size={14} />
              </button>
            </li>
          ))}
        </ul>
      </div>
    </section>
  );
}

import { useState } from 'react';
import { useTranslation } from 'react-i18next';
import { useNavigate } from 'react-router';
import type { DeviceRecord } from '../../devices';
import type { CollectionResult, CollectionSnapshot } from '../../collection/engine';
import { analyzeCollectionResult } from '../../workbench/inspection';
import { getActiveModelConfig } from '../../workbench/models';
import { collectionErrorLine } from '../../devices/collectionErrorLines';
import { exportCollectionHistoryCsv, exportCollectionReport } from '../../collection/report';
import { collectionStatus, historyLine, initialTab, isLinuxResult, resultTabs, visibleErrors, type ResultTab } from '../../collection/views';
import { showNotice } from '../../shell/dialog';
import { Badge, CustomTab, DeviceTab, HardwareTab, InterfacesTab, LinuxView, LogsTab, NeighborsTab, RawPanel, TabGuard, zhTime } from './CollectionTabs';
import './collection.css';
import { shownError } from '../../shell/coreErrors';

export interface ResultDialogProps {
  result: CollectionResult;
  device?: DeviceRecord | null;
  snapshotId?: string;
  aiAnalysis?: { summary?: string; createdAt?: string };
  onAnalysisSaved?: (snapshotId: string, analysis: { summary: string; createdAt: string }) => void;
  onClose: () => void;
}

export function CollectionResultDialog({ result, device, snapshotId, aiAnalysis, onAnalysisSaved, onClose }: ResultDialogProps) {
  const { t } = useTranslation();
  const navigate = useNavigate();
  const [tab, setTab] = useState<ResultTab>(() => initialTab(result));
  const [aiText, setAiText] = useState('');
  const [aiView, setAiView] = useState(false);
  const [analyzing, setAnalyzing] = useState(false);
  const linux = isLinuxResult(result);
  const errors = visibleErrors(result);
  const status = collectionStatus(result);
  const data = result.data ?? {};

  const analyze = async () => {
    if (!device) return;
    if (aiAnalysis?.summary?.trim()) {
      setAiText(aiAnalysis.summary);
      setAiView(true);
      return;
    }
    if (!(await getActiveModelConfig())) {
      showNotice({
        title: t('collection.result.noModelTitle'),
        message: t('collection.result.noModel'),
        primaryLabel: t('collection.result.toSettings'),
        onPrimary: () => navigate('/model-settings'),
      });
      return;
    }
    setAnalyzing(true);
    setAiView(true);
    let text = `${t('collection.result.aiPreparing')}\n`;
    setAiText(text);
    try {
      const outcome = await analyzeCollectionResult(result, device.name ?? '', (progress) => {
        text = `${text}\n${progress}`;
        setAiText(text);
      });
      if (outcome.success && outcome.summary) {
        setAiText(outcome.summary);
        if (snapshotId) onAnalysisSaved?.(snapshotId, { summary: outcome.summary, createdAt: new Date().toISOString() });
      } else {
        setAiText(t('collection.result.aiFailed', { error: outcome.error || t('collection.result.aiUnknown') }));
      }
    } catch (error) {
      setAiText(t('collection.result.aiError', { message: shownError(error) }));
    } finally {
      setAnalyzing(false);
    }
  };

  const tabLabel = (name: ResultTab) =>
    name === 'interfaces'
      ? t('collection.tabs.interfaces', { count: (data.interfaces ?? []).length })
      : name === 'logs'
        ? t('collection.tabs.logs', { count: (data.logs ?? []).length })
        : name === 'custom'
          ? t('collection.tabs.custom', { count: (data.customResults ?? []).length })
          : t(`collection.tabs.${name}`);

  const runs = data.commandOutputs ?? {};
  const content = (() => {
    switch (tab) {
      case 'device':
        return <DeviceTab result={result} />;
      case 'interfaces':
        return <InterfacesTab result={result} />;
      case 'config':
        return <RawPanel run={runs.get_config} empty={t('collection.empty.config')} />;
      case 'arp':
        return <RawPanel run={runs.get_arp} empty={t('collection.empty.arp')} />;
      case 'routes':
        return <RawPanel run={runs.get_routes} empty={t('collection.empty.routes')} />;
      case 'neighbors':
        return <NeighborsTab result={result} vendor={device?.vendor} />;
      case 'logs':
        return <LogsTab result={result} />;
      case 'hardware':
        return <HardwareTab result={result} />;
      default:
        return <CustomTab result={result} />;
    }
  })();

  return (
    <div className="kv-backdrop">
      <div
        className="kv-settings-dialog kv-collect-dialog"
        role="dialog"
        aria-modal="true"
        aria-label={t('collection.result.title', { name: device?.name || result.deviceIp })}
        data-testid="collection-result"
      >
        <div className="kv-settings-header">
          <div>
            <h2>{t('collection.result.title', { name: device?.name || result.deviceIp })}</h2>
            <p className="kv-hint">
              {t('collection.result.time', { time: zhTime(result.timestamp) })}{' '}
              <span data-testid="collection-status" data-kind={status.kind}>
                {status.text}
              </span>
            </p>
            {status.failedSteps && (
              <p className="kv-hint" data-testid="collection-failed-steps">
                {status.failedSteps}
              </p>
            )}
          </div>
          <div className="kv-dialog-buttons">
            <button
              type="button"
              className="kv-button"
              data-testid="collection-export"
              onClick={() => void exportCollectionReport(result, device, aiText.trim() || aiAnalysis?.summary)}
            >
              {t('collection.result.export')}
            </button>
            <button type="button" className="kv-button" disabled={analyzing} onClick={() => void analyze()} data-testid="collection-analyze">
              {analyzing ? t('collection.result.analyzing') : t('collection.result.analyze')}
            </button>
            <button
              type="button"
              className="kv-button"
              aria-label={t('collection.result.close')}
              data-dialog-close
              onClick={onClose}
              data-testid="collection-result-close"
            >
              ✕
            </button>
          </div>
        </div>
        <div className="kv-collect-body">
          {errors.length > 0 && (
            <div className="kv-collect-errors" data-testid="collection-errors">
              <strong>{t('collection.result.errors')}</strong>
              {errors.map((error, index) => (
                <div key={index}>• {collectionErrorLine(error)}</div>
              ))}
            </div>
          )}
          {aiView ? (
            <div>
              <h4>{t('collection.result.aiTitle')}</h4>
              <button type="button" className="kv-button" onClick={() => setAiView(false)}>
                {t('collection.result.back')}
              </button>
              <pre data-testid="ai-text">{aiText}</pre>
            </div>
          ) : linux ? (
            <LinuxView result={result} />
          ) : (
            <>
              <div className="kv-collect-tabs" role="tablist">
                {resultTabs(result).map((name) => (
                  <button
                    key={name}
                    type="button"
                    role="tab"
                    aria-selected={name === tab}
                    className={name === tab ? 'active' : ''}
                    data-testid={`tab-${name}`}
                    onClick={() => setTab(name)}
                  >
                    {tabLabel(name)}
                  </button>
                ))}
              </div>
              <TabGuard key={tab} title={t('collection.result.renderTitle')} message={t('collection.result.renderMessage')}>
                {content}
              </TabGuard>
            </>
          )}
        </div>
      </div>
    </div>
  );
}

export interface HistoryDialogProps {
  device: DeviceRecord;
  history: CollectionSnapshot[];
  loading: boolean;
  onSelect: (snapshot: CollectionSnapshot) => void;
  onClose: () => void;
}

const STATUS_TONES = { success: 'green', partial: 'amber', failed: 'red' } as const;

/** A history entry's badge: succeeded, partial with how many steps failed and which, or failed. */
function HistoryBadge({ snapshot }: { snapshot: CollectionSnapshot }) {
  const { t } = useTranslation();
  const status = collectionStatus({ ...snapshot.data, success: snapshot.success });
  const text =
    status.kind === 'success' ? t('collection.historyDialog.success') : status.kind === 'failed' ? t('collection.historyDialog.failed') : status.text;
  return (
    <>
      <span data-testid="history-status" data-kind={status.kind}>
        <Badge text={text} tone={STATUS_TONES[status.kind]} />
      </span>
      {status.failedSteps && <small data-testid="history-failed-steps">{status.failedSteps}</small>}
    </>
  );
}

export function CollectionHistoryDialog({ device, history, loading, onSelect, onClose }: HistoryDialogProps) {
  const { t } = useTranslation();
  return (
    <div className="kv-backdrop">
      <div
        className="kv-settings-dialog kv-collect-dialog"
        role="dialog"
        aria-modal="true"
        aria-label={t('collection.historyDialog.title', { name: device.name ?? '' })}
        data-testid="collection-history"
      >
        <div className="kv-settings-header">
          <div>
            <h2>{t('collection.historyDialog.title', { name: device.name ?? '' })}</h2>
            <p className="kv-hint">{t('collection.historyDialog.count', { count: history.length })}</p>
          </div>
          <div className="kv-dialog-buttons">
            <button
              type="button"
              className="kv-button"
              data-testid="history-export"
              disabled={history.length === 0}
              onClick={() => void exportCollectionHistoryCsv(device, history)}
            >
              {t('collection.historyDialog.export')}
            </button>
            <button type="button" className="kv-button" data-dialog-close aria-label={t('collection.historyDialog.close')} onClick={onClose}>
              ✕
            </button>
          </div>
        </div>
        <div className="kv-collect-body">
          {loading ? (
            <p className="kv-hint">{t('collection.historyDialog.loading')}</p>
          ) : history.length === 0 ? (
            <p className="kv-hint">{t('collection.historyDialog.empty')}</p>
          ) : (
            history.map((snapshot) => (
              <button key={snapshot.id} type="button" className="kv-collect-history-entry" data-testid="history-entry" onClick={() => onSelect(snapshot)}>
                <span>{zhTime(snapshot.timestamp)}</span>
                {snapshot.aiAnalysis?.summary?.trim() && <Badge text={t('collection.historyDialog.analyzed')} tone="blue" />}
                <HistoryBadge snapshot={snapshot} />
                <small>{historyLine(snapshot)}</small>
              </button>
            ))
          )}
        </div>
      </div>
    </div>
  );
}

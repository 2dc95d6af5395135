import { storedTextLabel } from '../../shell/storedTexts';
import { useState } from 'react';
import { useTranslation } from 'react-i18next';
import { useNavigate } from 'react-router';
import type { DeviceRecord } from '../../devices';
import { type ConfigDiff, compareConfigs } from '../../devices/configDiff';
import type { ConfigVersion } from '../../devices/deviceStore';
import { shownError } from '../../shell/coreErrors';
import { showNotice } from '../../shell/dialog';
import { showToast } from '../../shell/toast';
import { CompareTab, ConfigReminder, HistoryTab } from './ConfigHistoryTabs';
import { CopyButton, exportConfigText, versionLabel, zhTime } from './configHistoryParts';
import { modelConfigured } from './OneClickTasks';
import { useDeviceLabels } from './deviceLabels';
import { useConfigExplanation } from './inspection/ConfigExplanation';
import { type RollbackPreview, useConfigVersions } from './useConfigVersions';
import { SpinnerRing } from '../../shell/LoadingCard';
import './configHistory.css';

function DiffGroups({ diff }: { diff: ConfigDiff }) {
  const { t } = useTranslation();
  const r = (key: string, values?: Record<string, unknown>) => t(`configHistory.rollbackDialog.${key}`, values ?? {});
  if (diff.added.length + diff.removed.length + diff.modified.length === 0) return <p>{r('unchanged')}</p>;
  const group = (title: string, lines: string[], shown: number, total: number, testId: string) =>
    total > 0 && (
      <div className="kv-diff-group" data-testid={testId}>
        <h4>{title}</h4>
        <pre>{lines.join('\n')}</pre>
        {total > shown && <p className="kv-hint">{r('more', { n: total - shown })}</p>}
      </div>
    );
  return (
    <>
      {group(
        r('addedGroup', { n: diff.added.length }),
        diff.added.slice(0, 10).map((l) => `+ ${l}`),
        Math.min(10, diff.added.length),
        diff.added.length,
        'rollback-added',
      )}
      {group(
        r('removedGroup', { n: diff.removed.length }),
        diff.removed.slice(0, 10).map((l) => `- ${l}`),
        Math.min(10, diff.removed.length),
        diff.removed.length,
        'rollback-removed',
      )}
      {group(
        r('modifiedGroup', { n: diff.modified.length }),
        diff.modified.slice(0, 5).flatMap((p) => [`- ${p.old}`, `+ ${p.new}`]),
        Math.min(5, diff.modified.length),
        diff.modified.length,
        'rollback-modified',
      )}
    </>
  );
}

function RollbackDialog({ device, preview, onClose }: { device: DeviceRecord; preview: RollbackPreview; onClose: () => void }) {
  const { t } = useTranslation();
  const r = (key: string, values?: Record<string, unknown>) => t(`configHistory.rollbackDialog.${key}`, values ?? {});
  const { version, file, baseline, diff } = preview;
  const save = async () => {
    try {
      if (await exportConfigText(file.filename, file.content, t('configHistory.exportFailed'))) {
        showToast(r('done'), t('configHistory.rollback'));
        onClose();
      }
    } catch (error) {
      showNotice({ title: t('configHistory.rollback'), message: r('failed', { message: shownError(error) }) });
    }
  };
  return (
    <div className="kv-backdrop">
      <div className="kv-dialog kv-config-dialog" role="dialog" aria-modal="true" aria-label={t('configHistory.rollback')} data-testid="rollback-dialog">
        <h2>{t('configHistory.rollback')}</h2>
        <p>{r('intro', { name: device.name || device.ip || '' })}</p>
        <p>
          <strong>{version.version}</strong> · {zhTime(version.timestamp)}
          <br />
          {r('description', { description: storedTextLabel('records.configVersions', version.description) || t('configHistory.noDescription') })}
        </p>
        <p>
          {r('mode')}
          <span data-testid="rollback-mode">{file.modeLabel}</span>
          <br />
          {r('file')}
          <span data-testid="rollback-filename">{file.filename}</span>
        </p>
        <ol>
          {file.instructions.map((line) => (
            <li key={line}>{line}</li>
          ))}
        </ol>
        <h3>{r('preview')}</h3>
        <p>
          <span className={baseline.reliable ? 'kv-badge kv-good' : 'kv-badge kv-amber'} data-testid="rollback-baseline">
            {r('baseline', { label: baseline.label })}
          </span>{' '}
          <span className="kv-hint">{baseline.detail}</span>
        </p>
        <DiffGroups diff={diff} />
        <div className="kv-warning">
          <strong>{r('warning')}</strong>
          <ul>
            {(['one', 'two', 'three', 'four'] as const).map((key) => (
              <li key={key}>{r(`warnings.${key}`)}</li>
            ))}
          </ul>
        </div>
        <div className="kv-dialog-buttons">
          <button type="button" className="kv-button" data-dialog-close onClick={onClose}>
            {r('cancel')}
          </button>
          <button type="button" className="kv-button kv-primary" onClick={() => void save()} data-testid="rollback-export">
            {r('export')}
          </button>
        </div>
      </div>
    </div>
  );
}

type Tab = 'current' | 'history' | 'compare';

/** The configuration management dialog of one device. */
export function ConfigManagementDialog({ device, onClose, onDeviceChanged }: { device: DeviceRecord; onClose: () => void; onDeviceChanged?: () => void }) {
  const { t } = useTranslation();
  const navigate = useNavigate();
  const c = (key: string, values?: Record<string, unknown>) => t(`configHistory.${key}`, values ?? {});
  const { vendorLabel, modelLabel } = useDeviceLabels();
  const [tab, setTab] = useState<Tab>('current');
  const [baseId, setBaseId] = useState('');
  const [compared, setCompared] = useState<{ base: ConfigVersion; target: ConfigVersion; diff: ConfigDiff } | null>(null);
  const history = useConfigVersions(device, onDeviceChanged, () => setTab('current'));
  const { versions, selectedId, setSelectedId, selected, current, capturing, netboxEnabled, fetchingNetbox, preparing, preview, setPreview } = history;
  const { reminder, setReminder, channel, capture, fetchNetbox, prepareRollback } = history;
  const exportFailed = c('exportFailed');

  const compare = () => {
    const base = versions.find((v) => v.id === baseId);
    const target = versions.find((v) => v.id === selectedId);
    if (!base || !target) return;
    compareConfigs(String(base.config ?? ''), String(target.config ?? ''))
      .then((diff) => setCompared({ base, target, diff }))
      .catch(() => showNotice({ title: c('tabs.compare'), message: c('compareFailed') }));
  };

  const explanation = useConfigExplanation(
    device,
    () => modelConfigured(c('explainUnavailable'), navigate),
    () => showNotice({ title: c('explain'), message: c('selectText') }),
  );

  const today = new Date().toISOString().slice(0, 10);
  const who = device.name || device.ip || '';
  const versionOptions = versions.map((v) => (
    <option key={v.id} value={v.id}>
      {versionLabel(v, c('noDescription'))}
    </option>
  ));

  return (
    <div className="kv-backdrop">
      <div className="kv-dialog kv-config-dialog" role="dialog" aria-modal="true" aria-label={c('title', { name: who })} data-testid="config-dialog">
        <div className="kv-settings-header">
          <div>
            <h2>{c('title', { name: who })}</h2>
            <p className="kv-hint">
              {device.ip} | {vendorLabel(device.vendor)} {modelLabel(device.model)}
            </p>
          </div>
          <div className="kv-dialog-buttons">
            {netboxEnabled && (
              <button
                type="button"
                className="kv-button"
                title={c('fetchNetboxTip')}
                disabled={fetchingNetbox}
                onClick={() => void fetchNetbox()}
                data-testid="config-netbox"
              >
                {fetchingNetbox && <SpinnerRing small />} {c('fetchNetbox')}
              </button>
            )}
            <button type="button" className="kv-button kv-primary" disabled={capturing || !channel} onClick={() => void capture()} data-testid="config-capture">
              {capturing ? c('capturing') : c('capture')}
            </button>
            <button type="button" className="kv-button" data-dialog-close onClick={onClose} data-testid="config-close">
              {c('close')}
            </button>
          </div>
        </div>
        <div className="kv-tabs" role="tablist">
          {(['current', 'history', 'compare'] as Tab[]).map((key) => (
            <button
              key={key}
              type="button"
              role="tab"
              aria-selected={tab === key}
              className={tab === key ? 'kv-tab kv-active' : 'kv-tab'}
              onClick={() => setTab(key)}
              data-testid={`config-tab-${key}`}
            >
              {c(`tabs.${key}`)}
            </button>
          ))}
          <button
            type="button"
            className="kv-link"
            onMouseDown={(e) => e.preventDefault()}
            onClick={() => void explanation.explain()}
            data-testid="config-explain"
          >
            {c('explain')}
          </button>
        </div>
        {tab === 'current' &&
          (current ? (
            <div>
              <div className="kv-dialog-buttons">
                <CopyButton text={current} />
                <button type="button" className="kv-button" onClick={() => void exportConfigText(`${who}_config_${today}.txt`, current, exportFailed)}>
                  {c('export')}
                </button>
              </div>
              <pre className="kv-config-text" data-testid="config-current-text" {...explanation.viewProps}>
                {current}
              </pre>
            </div>
          ) : (
            <p className="kv-hint" data-testid="config-current-empty">
              {c('currentEmpty', { button: c('capture') })}
            </p>
          ))}
        {tab === 'history' &&
          (versions.length === 0 ? (
            <p className="kv-hint">{c('noVersions')}</p>
          ) : (
            <HistoryTab
              versions={versions}
              versionOptions={versionOptions}
              selectedId={selectedId}
              setSelectedId={setSelectedId}
              selected={selected}
              preparing={preparing}
              who={who}
              exportFailed={exportFailed}
              viewProps={explanation.viewProps}
              onRollback={() => void prepareRollback()}
            />
          ))}
        {tab === 'compare' && (
          <CompareTab
            versionOptions={versionOptions}
            baseId={baseId}
            setBaseId={setBaseId}
            selectedId={selectedId}
            setSelectedId={setSelectedId}
            compared={compared}
            onCompare={compare}
          />
        )}
      </div>
      {preview && <RollbackDialog device={device} preview={preview} onClose={() => setPreview(null)} />}
      {reminder !== null && (
        <ConfigReminder
          who={who}
          count={reminder}
          onLater={() => setReminder(null)}
          onToHistory={() => {
            setReminder(null);
            setTab('history');
          }}
        />
      )}
      {explanation.element}
    </div>
  );
}

import { showToast } from '../../shell/toast';
import { shownError } from '../../shell/coreErrors';
import { useCallback, useEffect, useMemo, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { useNavigate } from 'react-router';
import { deviceStore, type DeviceRecord } from '../../devices';
import { captureAndSaveConfig, captureDeviceConfig, listConfigVersions } from '../../operations/backgroundServices';
import { buildRollbackFile, captureChannel, diffConfigs, formatConfigDiff, type ConfigDiff, type RollbackFile } from '../../devices/configVersions';
import type { ConfigVersion } from '../../devices/deviceStore';
import { fetchNetboxConfigVersion, netboxDeviceOf } from '../../operations/netboxSync';
import { showNotice } from '../../shell/dialog';
import { dialog, fs, hasCore } from '../../shell/native';
import { downloadTextFile } from '../../shell/saveTextFile';
import { modelConfigured } from './OneClickTasks';
import { useConfigExplanation } from './inspection/ConfigExplanation';
import './configHistory.css';

export const openConfigVersionKey = 'openConfigVersionId';

const zhTime = (value: unknown) => {
  const date = new Date(String(value ?? ''));
  return Number.isNaN(date.getTime()) ? String(value ?? '') : date.toLocaleString('zh-CN');
};

/** Saves a configuration text where the operator chooses; the browser download when the dialog fails. */
async function exportConfigText(name: string, text: string, failed: string): Promise<boolean> {
  if (hasCore) {
    try {
      const path = await dialog.save({ defaultPath: name, filters: [{ name: 'Text Files', extensions: ['txt', 'cfg', 'conf'] }] });
      if (!path) return false;
      await fs.writeTextFile(path, text);
      return true;
    } catch (error) {
      console.error('保存配置文件失败，改为浏览器下载:', error);
    }
  }
  try {
    downloadTextFile(name, text);
    return true;
  } catch (error) {
    console.error('下载配置文件失败:', error);
    showNotice({ title: failed, message: failed });
    return false;
  }
}

function CopyButton({ text, label, testId }: { text: string; label?: string; testId?: string }) {
  const { t } = useTranslation();
  const [copied, setCopied] = useState(false);
  useEffect(() => {
    if (!copied) return;
    const timer = setTimeout(() => setCopied(false), 2000);
    return () => clearTimeout(timer);
  }, [copied]);
  const copy = async () => {
    try {
      await navigator.clipboard.writeText(text);
      setCopied(true);
    } catch {
      showNotice({ title: t('configHistory.copyFailed'), message: t('configHistory.copyFailed') });
    }
  };
  return (
    <button type="button" className="kv-button" onClick={() => void copy()} data-testid={testId}>
      {copied ? t('configHistory.copied') : (label ?? t('configHistory.copy'))}
    </button>
  );
}

function versionLabel(version: ConfigVersion, noDescription: string) {
  return `${zhTime(version.timestamp)} - ${version.description || noDescription}`;
}

interface Baseline {
  label: string;
  detail: string;
  reliable: boolean;
}

interface RollbackPreview {
  version: ConfigVersion;
  file: RollbackFile;
  diff: ConfigDiff;
  baseline: Baseline;
}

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
          {r('description', { description: version.description || t('configHistory.noDescription') })}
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
  const [tab, setTab] = useState<Tab>('current');
  const [versions, setVersions] = useState<ConfigVersion[]>([]);
  const [selectedId, setSelectedId] = useState('');
  const [baseId, setBaseId] = useState('');
  const [current, setCurrent] = useState('');
  const [capturing, setCapturing] = useState(false);
  const [netboxEnabled, setNetboxEnabled] = useState(false);
  const [fetchingNetbox, setFetchingNetbox] = useState(false);
  const [compared, setCompared] = useState<{ base: ConfigVersion; target: ConfigVersion; diff: ConfigDiff } | null>(null);
  const [preparing, setPreparing] = useState(false);
  const [preview, setPreview] = useState<RollbackPreview | null>(null);
  const [reminder, setReminder] = useState<number | null>(null);
  const channel = captureChannel(device);

  const load = useCallback(
    async (select?: string) => {
      const list = await listConfigVersions(device.id);
      setVersions(list);
      if (list.length === 0) return;
      let wanted = select;
      if (!wanted) {
        try {
          wanted = localStorage.getItem(openConfigVersionKey) ?? undefined;
          if (wanted) localStorage.removeItem(openConfigVersionKey);
        } catch {
          wanted = undefined;
        }
      }
      setSelectedId(wanted && list.some((v) => v.id === wanted) ? wanted : (list[0].id ?? ''));
    },
    [device.id],
  );

  useEffect(() => {
    void load();
    deviceStore
      .loadDataSourceConfig()
      .then((settings) => setNetboxEnabled(settings.netbox?.enabled === true))
      .catch((error) => {
        console.warn('加载 NetBox 数据源状态失败:', error);
        setNetboxEnabled(false);
      });
  }, [load]);

  const selected = useMemo(() => versions.find((v) => v.id === selectedId) ?? null, [versions, selectedId]);
  const exportFailed = c('exportFailed');

  const afterSave = async (versionId: string | undefined, needsCleanup: boolean, count: number) => {
    await load(versionId);
    onDeviceChanged?.();
    if (needsCleanup) setReminder(count);
  };

  const capture = async () => {
    if (!channel) return showNotice({ title: c('open'), message: c('noChannel') });
    setCapturing(true);
    try {
      const saved = await captureAndSaveConfig(device, `${channel} 手动采集`);
      setCurrent(saved.config);
      setTab('current');
      await afterSave(saved.version?.id, saved.needsCleanup, saved.currentCount);
    } catch (error) {
      showNotice({ title: c('open'), message: c('captureFailed', { message: shownError(error) }) });
    } finally {
      setCapturing(false);
    }
  };

  const fetchNetbox = async () => {
    setFetchingNetbox(true);
    try {
      const netbox = (await deviceStore.loadDataSourceConfig()).netbox;
      if (!netbox?.enabled) return showNotice({ title: c('netboxNoticeTitle'), message: c('netboxOff') });
      const fetched = await fetchNetboxConfigVersion(netbox.url, netbox.token, netboxDeviceOf(device), netbox.verifyTls !== false);
      if (!fetched.version) return showNotice({ title: c('open'), message: c('netboxNone', { message: fetched.message }) });
      const saved = await deviceStore.saveConfigVersion(device.id, fetched.version);
      if (!saved.success) return;
      console.log(`从 NetBox 获取配置成功：${fetched.message}`);
      await afterSave(fetched.version.id, saved.needsCleanup === true, saved.currentCount ?? 0);
    } catch (error) {
      console.error('从 NetBox 获取配置失败:', error);
      showNotice({ title: c('open'), message: c('netboxFailed', { message: shownError(error) }) });
    } finally {
      setFetchingNetbox(false);
    }
  };

  const prepareRollback = async () => {
    if (!selected) return;
    setPreparing(true);
    try {
      const b = (key: string) => c(`baselines.${key}`);
      let baseline: Baseline & { text: string };
      if (current) baseline = { label: b('page'), detail: b('pageDetail'), reliable: true, text: current };
      else if (versions[0]) {
        baseline = {
          label: b('latest'),
          detail: `${zhTime(versions[0].timestamp)} · ${versions[0].description || c('noDescription')}`,
          reliable: false,
          text: String(versions[0].config ?? ''),
        };
      } else baseline = { label: b('empty'), detail: b('emptyDetail'), reliable: false, text: '' };
      if (channel) {
        try {
          const live = await captureDeviceConfig(device);
          if (live.trim()) baseline = { label: b('live'), detail: zhTime(new Date()), reliable: true, text: live };
        } catch {
          baseline = { ...baseline, label: `${baseline.label}${b('liveFailed')}`, reliable: false };
        }
      }
      setPreview({
        version: selected,
        file: buildRollbackFile(device, selected),
        diff: diffConfigs(baseline.text, String(selected.config ?? '')),
        baseline,
      });
    } catch (error) {
      showNotice({ title: c('rollback'), message: c('rollbackDialog.previewFailed', { message: shownError(error) }) });
    } finally {
      setPreparing(false);
    }
  };

  const compare = () => {
    const base = versions.find((v) => v.id === baseId);
    const target = versions.find((v) => v.id === selectedId);
    if (!base || !target) return;
    setCompared({ base, target, diff: diffConfigs(String(base.config ?? ''), String(target.config ?? '')) });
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

  const versionChoice = (label: string, value: string, choose: (id: string) => void, testId: string) => (
    <label className="kv-field">
      {label}
      <select value={value} onChange={(e) => choose(e.target.value)} data-testid={testId}>
        <option value="">{c('choose')}</option>
        {versionOptions}
      </select>
    </label>
  );

  return (
    <div className="kv-backdrop">
      <div className="kv-dialog kv-config-dialog" role="dialog" aria-modal="true" aria-label={c('title', { name: who })} data-testid="config-dialog">
        <div className="kv-settings-header">
          <div>
            <h2>{c('title', { name: who })}</h2>
            <p className="kv-hint">
              {device.ip} | {device.vendor} {device.model}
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
                {fetchingNetbox && <span className="kv-spinner kv-spinner-small" />} {c('fetchNetbox')}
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
            <p className="kv-hint">{c('currentEmpty')}</p>
          ))}
        {tab === 'history' &&
          (versions.length === 0 ? (
            <p className="kv-hint">{c('noVersions')}</p>
          ) : (
            <div>
              <label className="kv-field">
                {c('selectVersion')}
                <select value={selectedId} onChange={(e) => setSelectedId(e.target.value)} data-testid="config-version-select">
                  {versionOptions}
                </select>
              </label>
              <span className="kv-hint" data-testid="config-version-count">
                {c('versionCount', { n: versions.length, count: versions.length })}
              </span>
              <div className="kv-dialog-buttons">
                <button
                  type="button"
                  className="kv-button"
                  disabled={preparing || !selected}
                  onClick={() => void prepareRollback()}
                  data-testid="config-rollback"
                >
                  {preparing ? c('rollbackWorking') : c('rollback')}
                </button>
                {selected && <CopyButton text={String(selected.config ?? '')} />}
                {selected && (
                  <button
                    type="button"
                    className="kv-button"
                    onClick={() => void exportConfigText(`${who}_config_${selected.id}.txt`, String(selected.config ?? ''), exportFailed)}
                  >
                    {c('export')}
                  </button>
                )}
              </div>
              <p className="kv-hint">{c('rollbackNote')}</p>
              {selected && (
                <>
                  <p>
                    {c('capturedAt')}
                    {zhTime(selected.timestamp)}
                    <br />
                    {c('description')}
                    {selected.description || c('noDescription')}
                  </p>
                  <pre className="kv-config-text" data-testid="config-version-text" {...explanation.viewProps}>
                    {selected.config}
                  </pre>
                </>
              )}
            </div>
          ))}
        {tab === 'compare' && (
          <div>
            <div className="kv-form-grid">
              {versionChoice(c('base'), baseId, setBaseId, 'compare-base')}
              {versionChoice(c('compared'), selectedId, setSelectedId, 'compare-target')}
            </div>
            <button type="button" className="kv-button kv-primary" disabled={!baseId || !selectedId} onClick={compare} data-testid="compare-start">
              {c('startCompare')}
            </button>
            {(!baseId || !selectedId) && <p className="kv-hint">{c('chooseTwo')}</p>}
            {compared ? (
              <div data-testid="compare-result">
                <h3>{c('diffTitle')}</h3>
                <CopyButton text={formatConfigDiff(compared.diff)} label={c('copyDiff')} />
                <div className="kv-side-by-side">
                  <div>
                    <h4>
                      {c('baseColumn')} · {zhTime(compared.base.timestamp)}
                    </h4>
                    <pre className="kv-config-text">{compared.base.config}</pre>
                  </div>
                  <div>
                    <h4>
                      {c('comparedColumn')} · {zhTime(compared.target.timestamp)}
                    </h4>
                    <pre className="kv-config-text">{compared.target.config}</pre>
                  </div>
                </div>
                <h4>{c('summary')}</h4>
                <pre className="kv-config-text" data-testid="diff-summary">
                  {formatConfigDiff(compared.diff)}
                </pre>
                <p>
                  <span data-testid="diff-added">{c('added', { n: compared.diff.added.length })}</span>{' '}
                  <span data-testid="diff-removed">{c('removed', { n: compared.diff.removed.length })}</span>{' '}
                  <span data-testid="diff-modified">{c('modified', { n: compared.diff.modified.length })}</span>
                </p>
              </div>
            ) : (
              <p className="kv-hint">{c('beforeCompare')}</p>
            )}
          </div>
        )}
      </div>
      {preview && <RollbackDialog device={device} preview={preview} onClose={() => setPreview(null)} />}
      {reminder !== null && (
        <div className="kv-backdrop">
          <div className="kv-dialog" role="dialog" aria-modal="true" aria-label={c('reminder.title')} data-testid="config-reminder">
            <h2>{c('reminder.title')}</h2>
            <p>{c('reminder.reached', { name: who, n: reminder })}</p>
            <p>{c('reminder.advice')}</p>
            <p>{c('reminder.where')}</p>
            <p>
              {c('reminder.location')}
              {c('reminder.path')}
            </p>
            <div className="kv-dialog-buttons">
              <button type="button" className="kv-button" data-dialog-close onClick={() => setReminder(null)}>
                {c('reminder.later')}
              </button>
              <button
                type="button"
                className="kv-button kv-primary"
                onClick={() => {
                  setReminder(null);
                  setTab('history');
                }}
              >
                {c('reminder.toHistory')}
              </button>
            </div>
          </div>
        </div>
      )}
      {explanation.element}
    </div>
  );
}

import { useEffect, useMemo, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { deviceStore, deviceTypeLabel, deviceTypeOf, type DeviceRecord } from '../../devices';
import { showNotice } from '../../shell/dialog';
import { showToast } from '../../shell/toast';
import { dialog, errorText, fs } from '../../shell/native';
import { loadEnterpriseConfig, type EnterpriseModeConfig } from '../../shell/settings';
import { approvalRequired, enterpriseErrorText, requestBatchApproval, uploadDetail } from '../../enterprise';
import { clearDraft, readDraft, saveDraft, type BatchDraft } from '../../devices/batchDraft';
import { BatchLogs } from './BatchLogs';
import {
  batchRuntime,
  defaultDirectoryCandidates,
  defaultRemoteDirectory,
  type BatchJob,
  type DirectoryCandidate,
  type StorageNote,
  type TransferMode,
} from './batchRuntime';
import { decodeScript, fileNameOf, formatSize } from './batchView';
import './batch.css';

type Mode = 'script' | 'upload';
const scriptExtensions = ['txt', 'cfg', 'cli', 'conf', 'sh'];
const uploadExtensions = [...scriptExtensions, 'bin', 'pkg', 'tgz', 'tar', 'gz', 'zip', 'img', 'rpm', 'deb', '*'];

const distinct = (values: Array<string | undefined>) => [...new Set(values.filter((v): v is string => !!v))].sort();

interface PickedFile {
  localPath: string;
  filename: string;
  size: number;
}

export default function BatchDeployPage() {
  const { t } = useTranslation();
  const [draft, setDraft] = useState<BatchDraft | null>(() => readDraft());
  const [devices, setDevices] = useState<DeviceRecord[] | null>(null);
  const [enterprise, setEnterprise] = useState<EnterpriseModeConfig | null>(null);
  const [mode, setMode] = useState<Mode>('script');
  const [script, setScript] = useState(() => draft?.script ?? '');
  const [selection, setSelection] = useState<Record<Mode, string[]>>(() => ({ script: draft?.deviceIds ?? [], upload: [] }));
  const [search, setSearch] = useState('');
  const [vendor, setVendor] = useState('all');
  const [group, setGroup] = useState('all');
  const [type, setType] = useState('all');
  const [current, setCurrent] = useState<BatchJob | null>(null);
  const [history, setHistory] = useState<BatchJob[]>([]);
  const [storageNote, setStorageNote] = useState<StorageNote>(null);
  const [chosenId, setChosenId] = useState<string | null>(null);
  const [filter, setFilter] = useState<'all' | 'success' | 'failed'>('all');
  const [file, setFile] = useState<PickedFile | null>(null);
  const [remoteDir, setRemoteDir] = useState('flash:');
  const [candidates, setCandidates] = useState<DirectoryCandidate[]>(() => defaultDirectoryCandidates());
  const [transferMode, setTransferMode] = useState<TransferMode>('auto');
  const [createRemoteDir, setCreateRemoteDir] = useState(false);
  const gutter = useRef<HTMLDivElement>(null);

  useEffect(() => {
    deviceStore
      .loadDevices()
      .then((list) => setDevices(list.filter((d) => d.sshConfig || d.telnetConfig)))
      .catch((error) => {
        console.error('加载设备失败:', error);
        setDevices([]);
      });
    loadEnterpriseConfig()
      .then(setEnterprise)
      .catch((error) => console.error('加载企业模式配置失败:', error));
    return batchRuntime.subscribeBatchJob((job) => {
      setCurrent(job);
      setHistory(batchRuntime.loadBatchHistory());
      setStorageNote(batchRuntime.storageNote());
      if (job) setChosenId(job.id);
    });
  }, []);

  const running = current !== null;
  const usable = useMemo(() => (devices ?? []).filter((d) => (mode === 'upload' ? d.sshConfig : d.sshConfig || d.telnetConfig)), [devices, mode]);
  const selected = selection[mode];
  const locked = mode === 'script' && !!draft?.inspection;

  // While a draft exists, the script and the script selection are written back into it.
  const updateDraft = (next: Partial<BatchDraft>) => {
    if (!draft) return;
    const merged = { ...draft, ...next };
    setDraft(merged);
    saveDraft(merged);
  };
  const changeScript = (text: string) => {
    setScript(text);
    updateDraft({ script: text });
  };
  const changeSelection = (ids: string[]) => {
    setSelection((old) => ({ ...old, [mode]: ids }));
    if (mode === 'script') updateDraft({ deviceIds: ids });
  };

  const filtered = useMemo(() => {
    const needle = search.trim().toLowerCase();
    return usable.filter(
      (d) =>
        (!needle || [d.name, d.ip, d.model].some((v) => (v ?? '').toLowerCase().includes(needle))) &&
        (vendor === 'all' || d.vendor === vendor) &&
        (group === 'all' || d.metadata?.deviceGroup === group) &&
        (type === 'all' || deviceTypeOf(d) === type),
    );
  }, [usable, search, vendor, group, type]);
  const allFilteredSelected = filtered.length > 0 && filtered.every((d) => selected.includes(d.id));
  const missing = selected.filter((id) => !usable.some((d) => d.id === id));
  const blocked = devices === null || missing.length > 0;
  const targets = selected.map((id) => usable.find((d) => d.id === id)).filter((d): d is DeviceRecord => !!d);

  // The first selected device decides the directory suggestions; the text is filled only when empty.
  const firstTarget = mode === 'upload' ? targets[0] : undefined;
  useEffect(() => {
    if (mode !== 'upload') return;
    setCandidates(defaultDirectoryCandidates(firstTarget));
    setRemoteDir((dir) => (dir.trim() ? dir : defaultRemoteDirectory(firstTarget)));
  }, [firstTarget?.id, mode]); // eslint-disable-line react-hooks/exhaustive-deps

  const modeJobs = history.filter((job) => (mode === 'upload' ? job.taskKind === 'file_upload' : job.taskKind === 'script'));
  const shown = (chosenId && modeJobs.find((job) => job.id === chosenId)) || (current && modeJobs.find((job) => job.id === current.id)) || modeJobs[0] || null;

  const toggle = (id: string) => changeSelection(selected.includes(id) ? selected.filter((x) => x !== id) : [...selected, id]);
  const toggleAll = () =>
    changeSelection(
      allFilteredSelected
        ? selected.filter((id) => !filtered.some((d) => d.id === id))
        : [...selected, ...filtered.map((d) => d.id).filter((id) => !selected.includes(id))],
    );

  /** The master's approval where the enterprise policy asks for it; true when the job may start. */
  const approved = async (operation: 'script' | 'file_upload', detail: string, summary: string): Promise<boolean> => {
    if (!approvalRequired(enterprise)) return true;
    if (!enterprise?.masterAddress || !enterprise.nodeName) {
      showNotice({ title: t('batchDeploy.approvalRequired'), message: t('batchDeploy.missingBinding') });
      return false;
    }
    try {
      const answer = await requestBatchApproval({
        operation,
        deviceIds: selected,
        // What the master's operator sees beside the summary: which devices, and exactly what would run.
        targetNames: selected.map((id) => devices?.find((device) => device.id === id)?.name ?? id),
        summary,
        detail,
      });
      if (answer.status === 'approved') return true;
      if (answer.status === 'rejected') showNotice({ title: t('batchDeploy.approvalRejected'), message: t('batchDeploy.approvalRejectedMessage') });
      else showNotice({ title: t('batchDeploy.approvalRequested'), message: t('batchDeploy.approvalRequestedMessage') });
    } catch (error) {
      showNotice({ title: t('batchDeploy.approvalFailed'), message: enterpriseErrorText(error) });
    }
    return false;
  };

  const startScript = async () => {
    if (selected.length === 0) return showNotice({ title: t('batchDeploy.cannotExecute'), message: t('batchDeploy.selectOne') });
    if (!script.trim()) return showNotice({ title: t('batchDeploy.cannotExecute'), message: t('batchDeploy.enterScript') });
    if (!(await approved('script', script, t('batchDeploy.scriptSummary', { n: selected.length, count: selected.length })))) return;
    try {
      const job = batchRuntime.startScriptJob(targets, script);
      clearDraft();
      setDraft(null);
      setChosenId(job.id);
      setFilter('all');
    } catch (error) {
      showNotice({ title: t('batchDeploy.startFailed'), message: errorText(error) });
    }
  };

  const startUpload = async () => {
    if (selected.length === 0) return showNotice({ title: t('batchDeploy.cannotUpload'), message: t('batchDeploy.selectSshDevice') });
    if (!file) return showNotice({ title: t('batchDeploy.cannotUpload'), message: t('batchDeploy.chooseFile') });
    if (!remoteDir.trim()) return showNotice({ title: t('batchDeploy.cannotUpload'), message: t('batchDeploy.chooseDir') });
    const options = { ...file, remoteDir, transferMode, createRemoteDir };
    if (
      !(await approved(
        'file_upload',
        uploadDetail(options),
        t('batchDeploy.uploadSummary', { name: file.filename, n: selected.length, count: selected.length }),
      ))
    )
      return;
    try {
      const job = batchRuntime.startUploadJob(targets, options);
      setChosenId(job.id);
      setFilter('all');
    } catch (error) {
      showNotice({ title: t('batchDeploy.uploadStartFailed'), message: errorText(error) });
    }
  };

  const importScript = async () => {
    try {
      const picked = await dialog.open({ filters: [{ name: t('batchDeploy.scriptFiles'), extensions: scriptExtensions }] });
      const path = Array.isArray(picked) ? picked[0] : picked;
      if (!path) return;
      changeScript(decodeScript(await fs.readFile(path)));
      showToast(t('batchDeploy.importDoneMessage'), t('batchDeploy.importDone'));
    } catch (error) {
      showNotice({ title: t('batchDeploy.importFailed'), message: errorText(error) });
    }
  };

  const pickFile = async () => {
    try {
      const picked = await dialog.open({ filters: [{ name: t('batchDeploy.uploadFiles'), extensions: uploadExtensions }] });
      const path = Array.isArray(picked) ? picked[0] : picked;
      if (!path) return;
      const size = await fs.size(path);
      setFile({ localPath: path, filename: fileNameOf(path), size });
      showNotice({ title: t('batchDeploy.fileSelected'), message: path });
    } catch (error) {
      showNotice({ title: t('batchDeploy.selectFileFailed'), message: errorText(error) });
    }
  };

  const loadDirectories = async () => {
    const device = targets.find((d) => d.sshConfig);
    if (!device) return showNotice({ title: t('batchDeploy.cannotLoadDirs'), message: t('batchDeploy.needSshDevice') });
    try {
      const found = await batchRuntime.loadRemoteDirectories(device);
      setCandidates(found);
      if (!found.some((c) => c.path === remoteDir)) setRemoteDir(found[0]?.path ?? remoteDir);
      showNotice({ title: t('batchDeploy.dirsLoaded'), message: t('batchDeploy.dirsLoadedMessage', { name: device.name ?? device.ip ?? '' }) });
    } catch (error) {
      showNotice({ title: t('batchDeploy.loadDirsFailed'), message: errorText(error) });
    }
  };

  const lines = Math.max(1, script.split('\n').length);
  const optionsOf = (values: string[], label: (value: string) => string = (value) => value) =>
    values.map((v) => (
      <option key={v} value={v}>
        {label(v)}
      </option>
    ));

  return (
    <section className="kv-batch" data-testid="batch-page">
      <header className="kv-batch-header">
        <h1>{t('batchDeploy.title')}</h1>
        <div className="kv-batch-modes" role="tablist">
          {(['script', 'upload'] as const).map((m) => (
            <button
              key={m}
              type="button"
              role="tab"
              aria-selected={mode === m}
              className={`kv-button${mode === m ? ' kv-primary' : ''}`}
              disabled={running && mode !== m}
              onClick={() => {
                setMode(m);
                setChosenId(null);
              }}
              data-testid={`batch-mode-${m}`}
            >
              {t(`batchDeploy.modes.${m}`)}
            </button>
          ))}
        </div>
      </header>
      {approvalRequired(enterprise) && <p className="kv-warning">{t('batchDeploy.approvalPolicy')}</p>}
      <div className="kv-batch-body">
        <aside className="kv-batch-devices">
          <div className="kv-batch-count" data-testid="batch-selected-count">
            {t('batchDeploy.selected')} {selected.length} / {usable.length} {t('batchDeploy.devicesUnit')}
          </div>
          <input value={search} placeholder={t('batchDeploy.searchPlaceholder')} onChange={(e) => setSearch(e.target.value)} data-testid="batch-search" />
          <div className="kv-batch-filter-row">
            <select value={vendor} onChange={(e) => setVendor(e.target.value)} data-testid="batch-vendor">
              <option value="all">{t('batchDeploy.allVendors')}</option>
              {optionsOf(distinct(usable.map((d) => d.vendor)))}
            </select>
            <select value={group} onChange={(e) => setGroup(e.target.value)} data-testid="batch-group">
              <option value="all">{t('batchDeploy.allGroups')}</option>
              {optionsOf(distinct(usable.map((d) => d.metadata?.deviceGroup)))}
            </select>
            <select value={type} onChange={(e) => setType(e.target.value)} data-testid="batch-type">
              <option value="all">{t('batchDeploy.allTypes')}</option>
              {optionsOf(distinct(usable.map((d) => deviceTypeOf(d))), deviceTypeLabel)}
            </select>
          </div>
          <div className="kv-hint">
            <span data-testid="batch-filtered-count">{t('batchDeploy.filteredCount', { count: filtered.length, selected: selected.length })}</span>{' '}
            <button type="button" className="kv-link" disabled={locked || running} onClick={toggleAll} data-testid="batch-select-all">
              {allFilteredSelected ? t('batchDeploy.deselectAll') : t('batchDeploy.selectAll')}
            </button>
          </div>
          <ul className="kv-batch-device-list">
            {filtered.map((d) => (
              <li key={d.id}>
                <label>
                  <input
                    type="checkbox"
                    checked={selected.includes(d.id)}
                    disabled={locked || running}
                    onChange={() => toggle(d.id)}
                    data-testid="batch-device"
                    data-device-id={d.id}
                  />
                  <span>
                    <strong>{d.name}</strong>
                    <span className="kv-hint">
                      {d.ip} · {d.sshConfig ? 'SSH' : 'Telnet'}
                    </span>
                  </span>
                </label>
              </li>
            ))}
          </ul>
          {missing.length > 0 && (
            <p className="kv-warning" data-testid="batch-missing">
              {t('batchDeploy.missingTargets')}
            </p>
          )}
        </aside>
        <div className="kv-batch-main">
          {mode === 'script' && draft && (
            <div className="kv-batch-draft" data-testid="batch-draft">
              {draft.inspection && (
                <div>
                  <strong>{t('batchDeploy.inspectionRepair')}</strong> {draft.inspection.deviceName}
                  <div>{draft.inspection.issue}</div>
                  <div>{draft.inspection.recommendation}</div>
                  <div className="kv-hint">
                    {t('batchDeploy.inspectedAt')}: {draft.inspection.timestamp} · {t('batchDeploy.evidence')}:{' '}
                    {draft.inspection.configVersionId || t('batchDeploy.noEvidence')}
                  </div>
                </div>
              )}
              <button
                type="button"
                className="kv-button"
                onClick={() => {
                  clearDraft();
                  setDraft(null);
                  setScript('');
                  setSelection((old) => ({ ...old, script: [] }));
                }}
                data-testid="batch-clear-draft"
              >
                {t('batchDeploy.clearDraft')}
              </button>
            </div>
          )}
          {mode === 'script' ? (
            <>
              <div className="kv-batch-editor">
                <div className="kv-batch-gutter" ref={gutter} aria-hidden>
                  {Array.from({ length: lines }, (_, i) => (
                    <div key={i}>{i + 1}</div>
                  ))}
                </div>
                <textarea
                  value={script}
                  wrap="off"
                  spellCheck={false}
                  placeholder={t('batchDeploy.scriptPlaceholder')}
                  onChange={(e) => changeScript(e.target.value)}
                  onScroll={(e) => {
                    if (gutter.current) gutter.current.scrollTop = e.currentTarget.scrollTop;
                  }}
                  data-testid="batch-script"
                />
              </div>
              <div className="kv-batch-actions">
                <button type="button" className="kv-button" onClick={() => void importScript()} data-testid="batch-import-script">
                  {t('batchDeploy.importScript')}
                </button>
                <span className="kv-hint" data-testid="batch-progress">
                  {current
                    ? t('batchDeploy.running', { ok: current.successCount, failed: current.failedCount })
                    : `${selected.length} · ${t('batchDeploy.sequential')}`}
                </span>
                <button
                  type="button"
                  className="kv-button kv-primary"
                  disabled={running || blocked || selected.length === 0 || !script.trim()}
                  onClick={() => void startScript()}
                  data-testid="batch-start"
                >
                  {t('batchDeploy.start')}
                </button>
              </div>
            </>
          ) : (
            <div className="kv-batch-upload">
              <div className="kv-batch-file" data-testid="batch-file">
                <div>
                  {t('batchDeploy.fileLabel')}
                  {file?.filename || t('batchDeploy.notSelected')}
                </div>
                <div>
                  {t('batchDeploy.sizeLabel')}
                  {formatSize(file?.size)}
                </div>
                <div>
                  {t('batchDeploy.localPathLabel')}
                  {file?.localPath ?? '-'}
                </div>
                <button type="button" className="kv-button" onClick={() => void pickFile()} data-testid="batch-pick-file">
                  {t('batchDeploy.selectFile')}
                </button>
              </div>
              <label>
                {t('batchDeploy.remoteDir')}
                <input list="kv-batch-dirs" value={remoteDir} onChange={(e) => setRemoteDir(e.target.value)} data-testid="batch-remote-dir" />
                <datalist id="kv-batch-dirs">
                  {candidates.map((c) => (
                    <option key={c.path} value={c.path} />
                  ))}
                </datalist>
              </label>
              <div className="kv-batch-actions">
                <button type="button" className="kv-button" onClick={() => void loadDirectories()} data-testid="batch-load-dirs">
                  {t('batchDeploy.loadDirs')}
                </button>
                <label className="kv-check" title={t('batchDeploy.createDirTitle')}>
                  <input type="checkbox" checked={createRemoteDir} onChange={(e) => setCreateRemoteDir(e.target.checked)} data-testid="batch-create-dir" />
                  {t('batchDeploy.createDir')}
                </label>
                <label>
                  {t('batchDeploy.transferMode')}{' '}
                  <select value={transferMode} onChange={(e) => setTransferMode(e.target.value as TransferMode)} data-testid="batch-transfer-mode">
                    {(['auto', 'scp', 'sftp'] as const).map((m) => (
                      <option key={m} value={m}>
                        {t(`batchDeploy.transferModes.${m}`)}
                      </option>
                    ))}
                  </select>
                </label>
              </div>
              <p className="kv-hint">{t('batchDeploy.uploadNote')}</p>
              <div className="kv-batch-actions">
                <span className="kv-hint">
                  {current
                    ? t('batchDeploy.running', { ok: current.successCount, failed: current.failedCount })
                    : `${selected.length} · ${t('batchDeploy.sequential')}`}
                </span>
                <button
                  type="button"
                  className="kv-button kv-primary"
                  disabled={running || blocked}
                  onClick={() => void startUpload()}
                  data-testid="batch-start-upload"
                >
                  {t('batchDeploy.startUpload')}
                </button>
              </div>
            </div>
          )}
          <BatchLogs
            key={shown?.id ?? mode}
            mode={mode}
            job={shown}
            history={modeJobs}
            newestId={modeJobs[0]?.id ?? null}
            running={running}
            storageNote={storageNote}
            filter={filter}
            onFilter={setFilter}
            onChoose={setChosenId}
            onDelete={(id) => {
              const remaining = batchRuntime.deleteBatchJob(id);
              setHistory(remaining);
              setStorageNote(batchRuntime.storageNote());
              setChosenId(remaining[0]?.id ?? null);
            }}
            onClear={() => {
              batchRuntime.clearBatchHistory();
              setHistory(batchRuntime.loadBatchHistory());
              setStorageNote(null);
              setChosenId(null);
            }}
          />
        </div>
      </div>
    </section>
  );
}

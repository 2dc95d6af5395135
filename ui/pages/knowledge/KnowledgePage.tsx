import { coreLineText, shownError } from '../../shell/coreErrors';
import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { AlertTriangle, CheckCircle2, ChevronDown, ChevronRight, Folder, Info, RefreshCw } from 'lucide-react';
import { useTranslation } from 'react-i18next';
import { useNavigate } from 'react-router';
import {
  buildDirectoryTree,
  clearKnowledgeSnapshot,
  clearSessionKnowledgeScopes,
  DEFAULT_OUTPUT_DIR,
  type DirectoryTreeNode,
  formatSyncSummary,
  formatSyncTime,
  formatToday,
  formatTypeCounts,
  isTerminalTaskStatus,
  knowledgePageSnapshot,
  type KnowledgePageSnapshot,
  loadDirectoryList,
  newSyncTaskId,
  POLL_INTERVAL_MS,
  readActiveSyncTaskId,
  removeActiveSyncTaskId,
  scopeIndent,
  storeActiveSyncTaskId,
  syncPercent,
  type SyncTaskView,
  taskViewOf,
  writeKnowledgeSnapshot,
} from '../../knowledge/vaultSync';
import {
  getKnowledgeStats,
  getObsidianOutputDirectoryStatus,
  getObsidianVaultConfig,
  type KnowledgeSourceSettings,
  type KnowledgeStats,
  type ObsidianDirectoryEntry,
  type ObsidianOutputDirectoryStatus,
  type ObsidianSyncSummary,
  queryTaskStatus,
  resetLegacyKnowledgeBase,
  setObsidianVaultConfig,
  syncObsidianVault,
} from '../../shell/commands/knowledge';
import { confirmDialog, showNotice } from '../../shell/dialog';
import { dialog } from '../../shell/native';
import { coreEmbeddingConfig, loadEmbeddingConfig } from '../../workbench/models';
import './knowledge.css';

const k = (key: string) => `knowledgeBase.${key}`;

export default function KnowledgePage() {
  const { t } = useTranslation();
  const navigate = useNavigate();
  const initial = knowledgePageSnapshot();
  const [vaultConfig, setVaultConfig] = useState<KnowledgeSourceSettings | null>(initial?.vaultConfig ?? null);
  const [outputStatus, setOutputStatus] = useState<ObsidianOutputDirectoryStatus | null>(initial?.outputStatus ?? null);
  const [directories, setDirectories] = useState<ObsidianDirectoryEntry[]>(initial?.directories ?? []);
  const [stats, setStats] = useState<KnowledgeStats | null>(initial?.stats ?? null);
  const [syncSummary, setSyncSummary] = useState<ObsidianSyncSummary | null>(initial?.syncSummary ?? null);
  const [taskView, setTaskView] = useState<SyncTaskView | null>(null);
  const [loading, setLoading] = useState(initial === null);
  const [directoriesLoading, setDirectoriesLoading] = useState(false);
  const [syncing, setSyncing] = useState(false);
  const [embeddingReady, setEmbeddingReady] = useState(initial?.embeddingReady ?? false);

  const mounted = useRef(false);
  const interval = useRef<ReturnType<typeof setInterval> | null>(null);
  const current = useRef<KnowledgePageSnapshot>({ vaultConfig, outputStatus, directories, stats, embeddingReady, syncSummary });
  current.current = { vaultConfig, outputStatus, directories, stats, embeddingReady, syncSummary };

  const stopPolling = () => {
    if (interval.current !== null) clearInterval(interval.current);
    interval.current = null;
  };

  const loadDirectories = useCallback(async () => {
    setDirectoriesLoading(true);
    try {
      const list = await loadDirectoryList();
      if (mounted.current) {
        setDirectories(list);
        writeKnowledgeSnapshot({ directories: list }, current.current);
      }
    } finally {
      if (mounted.current) setDirectoriesLoading(false);
    }
  }, []);

  const refreshKnowledgeState = useCallback(
    async (withDirectories = false) => {
      const [config, status, counts] = await Promise.all([getObsidianVaultConfig(), getObsidianOutputDirectoryStatus(), getKnowledgeStats().catch(() => null)]);
      if (!mounted.current) return;
      setVaultConfig(config);
      setOutputStatus(status);
      setStats(counts);
      writeKnowledgeSnapshot({ vaultConfig: config, outputStatus: status, stats: counts }, current.current);
      if (withDirectories) await loadDirectories();
    },
    [loadDirectories],
  );

  const pollSyncTask = useCallback(
    async (taskId: string) => {
      try {
        const progress = await queryTaskStatus(taskId);
        if (!mounted.current) return;
        setTaskView(taskViewOf(progress));
        if (isTerminalTaskStatus(progress.status)) {
          removeActiveSyncTaskId();
          stopPolling();
          setSyncing(false);
          if (progress.status === 'Ready') await refreshKnowledgeState(true).catch(() => undefined);
        } else {
          setSyncing(true);
        }
      } catch {
        removeActiveSyncTaskId();
        stopPolling();
        if (mounted.current) setSyncing(false);
      }
    },
    [refreshKnowledgeState],
  );

  const resumeSyncPolling = useCallback(
    (taskId: string) => {
      stopPolling();
      void pollSyncTask(taskId);
      interval.current = setInterval(() => void pollSyncTask(taskId), POLL_INTERVAL_MS);
    },
    [pollSyncTask],
  );

  useEffect(() => {
    mounted.current = true;
    const snapshot = knowledgePageSnapshot();
    void (async () => {
      try {
        if (snapshot) {
          setLoading(false);
          void refreshKnowledgeState().catch(() => undefined);
          void loadDirectories();
        }
        const embedding = await loadEmbeddingConfig();
        if (!mounted.current) return;
        const ready = embedding?.enabled === true;
        setEmbeddingReady(ready);
        writeKnowledgeSnapshot({ embeddingReady: ready }, current.current);
        if (!snapshot) {
          await refreshKnowledgeState();
          if (!mounted.current) return;
          setLoading(false);
          void loadDirectories();
        }
        const stored = readActiveSyncTaskId();
        if (stored && mounted.current) resumeSyncPolling(stored);
      } catch {
        // A failed first refresh leaves the page empty.
      } finally {
        if (mounted.current) setLoading(false);
      }
    })();
    return () => {
      mounted.current = false;
      stopPolling();
    };
  }, [loadDirectories, refreshKnowledgeState, resumeSyncPolling]);

  const startVaultSync = async () => {
    if (!vaultConfig) {
      showNotice({ title: t(k('dialogs.noVaultTitle')), message: t(k('dialogs.noVaultMessage')) });
      return;
    }
    const embedding = await loadEmbeddingConfig();
    if (!embedding || embedding.enabled !== true) {
      showNotice({
        title: t(k('dialogs.embeddingTitle')),
        message: t(k('dialogs.embeddingMessage')),
        primaryLabel: t(k('dialogs.openSettings')),
        secondaryLabel: t(k('dialogs.gotIt')),
        onPrimary: () => navigate('/model-settings'),
      });
      return;
    }
    setSyncing(true);
    let shown: SyncTaskView = { status: 'Pending', progress: 0.02, currentStep: t(k('starting')), totalChunks: null, processedChunks: null, error: null };
    setTaskView(shown);
    const taskId = newSyncTaskId();
    storeActiveSyncTaskId(taskId);
    stopPolling();
    let open = true;
    const poll = () =>
      queryTaskStatus(taskId).then(
        (progress) => {
          if (!open) return;
          shown = taskViewOf(progress);
          if (mounted.current) setTaskView(shown);
        },
        () => undefined,
      );
    void poll();
    const timer = setInterval(() => void poll(), POLL_INTERVAL_MS);
    interval.current = timer;
    try {
      const summary = await syncObsidianVault(coreEmbeddingConfig(embedding), taskId);
      open = false;
      clearInterval(timer);
      removeActiveSyncTaskId();
      if (mounted.current) {
        setTaskView(null);
        setSyncSummary(summary);
      }
      await refreshKnowledgeState(true).catch(() => undefined);
      writeKnowledgeSnapshot({ syncSummary: summary }, current.current);
      showNotice({ title: t(k('dialogs.syncedTitle')), message: formatSyncSummary(summary) });
    } catch (error) {
      open = false;
      const message = shownError(error);
      if (mounted.current) {
        setTaskView({ ...shown, status: 'Failed', currentStep: t(k('failed')), error: message });
      }
      removeActiveSyncTaskId();
      showNotice({ title: t(k('dialogs.syncFailedTitle')), message });
    } finally {
      open = false;
      clearInterval(timer);
      if (interval.current === timer) interval.current = null;
      removeActiveSyncTaskId();
      if (mounted.current) setSyncing(false);
    }
  };

  const switchVaultFolder = async () => {
    const chosen = await dialog.open({ title: t(k('dialogs.pickTitle')), directory: true, multiple: false });
    if (typeof chosen !== 'string' || chosen === '') return;
    const confirmed = await confirmDialog({
      title: t(k(vaultConfig ? 'dialogs.switchTitle' : 'dialogs.pickTitle')),
      message: t(k('dialogs.confirmMessage')),
      primaryLabel: t(k('dialogs.continue')),
      secondaryLabel: t(k('dialogs.cancel')),
    });
    if (!confirmed) return;
    let settings: KnowledgeSourceSettings;
    try {
      settings = await setObsidianVaultConfig({ vaultRoot: chosen, outputDir: DEFAULT_OUTPUT_DIR });
      await resetLegacyKnowledgeBase();
      clearSessionKnowledgeScopes();
    } catch (error) {
      showNotice({ title: t(k('dialogs.bindFailed')), message: shownError(error) });
      return;
    }
    removeActiveSyncTaskId();
    stopPolling();
    setSyncSummary(null);
    setTaskView(null);
    setSyncing(false);
    setVaultConfig(settings);
    setOutputStatus(null);
    setDirectories([]);
    setStats({ documentCount: 0, totalChunks: 0, documents: [] });
    clearKnowledgeSnapshot();
    showNotice({ title: t(k('dialogs.boundTitle')), message: t(k('dialogs.boundMessage')) });
  };

  const lastSyncAt = syncSummary?.lastSyncAt ?? vaultConfig?.lastSyncAt ?? null;

  if (loading) {
    return (
      <div className="kv-kb-page" data-testid="knowledge-page">
        <Header />
        <div className="kv-kb-muted">
          <RefreshCw size={14} className="kv-kb-spin" /> {t(k('loading'))}
        </div>
      </div>
    );
  }

  return (
    <div className="kv-kb-page" data-testid="knowledge-page">
      <Header />
      <section className="kv-kb-section" data-testid="kb-folder">
        <h2>{t(k('folderSection'))}</h2>
        <dl className="kv-kb-fields">
          <dt>{t(k('currentFolder'))}</dt>
          <dd data-testid="kb-vault-root">{vaultConfig?.vaultRoot || t(k('notSelected'))}</dd>
          <dt>{t(k('exportDir'))}</dt>
          <dd title={outputStatus?.absolutePath || vaultConfig?.outputDir || undefined}>
            {vaultConfig?.outputDir || '—'}
            {outputStatus &&
              (outputStatus.exists ? (
                <span className="kv-kb-mark-success" title={t(k('exists'))} data-testid="kb-output-mark">
                  <CheckCircle2 size={14} />
                </span>
              ) : (
                <span className="kv-kb-mark-warning" title={t(k('confirmBeforeExport'))} data-testid="kb-output-mark">
                  <AlertTriangle size={14} />
                </span>
              ))}
          </dd>
          <dt>{t(k('lastSync'))}</dt>
          <dd data-testid="kb-last-sync">{lastSyncAt ? formatSyncTime(lastSyncAt) : t(k('neverSynced'))}</dd>
        </dl>
        <div className="kv-kb-actions">
          <button type="button" onClick={() => void switchVaultFolder()} disabled={syncing} data-testid="kb-folder-button">
            {t(k(vaultConfig ? 'switchFolder' : 'selectFolder'))}
          </button>
          <button type="button" className="kv-primary" onClick={() => void startVaultSync()} disabled={syncing || !vaultConfig} data-testid="kb-sync-button">
            {syncing && <RefreshCw size={14} className="kv-kb-spin" />} {t(k('syncNow'))}
          </button>
        </div>
      </section>

      <section className="kv-kb-section">
        <h2>{t(k('scopePreview'))}</h2>
        <DirectoryScopeTree directories={directories} loading={directoriesLoading} vaultRoot={vaultConfig?.vaultRoot ?? null} />
      </section>

      <IndexTiles stats={stats} embeddingReady={embeddingReady} />

      <section className="kv-kb-section" data-testid="kb-latest">
        <h2>{t(k('latestResult'))}</h2>
        <LatestSyncResult
          taskView={taskView}
          syncing={syncing}
          lastSyncAt={lastSyncAt}
          summary={syncSummary}
          vaultRoot={vaultConfig?.vaultRoot ?? null}
          stats={stats}
          embeddingReady={embeddingReady}
        />
      </section>
    </div>
  );
}

/** What the index holds: documents, chunks and whether embeddings are configured. */
function IndexTiles({ stats, embeddingReady }: { stats: KnowledgeStats | null; embeddingReady: boolean }) {
  const { t } = useTranslation();
  return (
    <section className="kv-kb-section" data-testid="kb-index">
      <h2>{t(k('indexSection'))}</h2>
      <div className="kv-kb-tiles">
        <div className="kv-kb-tile">
          <span className="kv-kb-muted">{t(k('indexedDocuments'))}</span>
          <strong data-testid="kb-tile-documents">{stats?.documentCount ?? '—'}</strong>
        </div>
        <div className="kv-kb-tile">
          <span className="kv-kb-muted">{t(k('chunks'))}</span>
          <strong data-testid="kb-tile-chunks">{stats?.totalChunks ?? '—'}</strong>
        </div>
        <div className="kv-kb-tile">
          <span className="kv-kb-muted">{t(k('embeddingStatus'))}</span>
          <strong data-testid="kb-tile-embedding">
            <span className={`kv-kb-dot ${embeddingReady ? 'kv-kb-dot-success' : 'kv-kb-dot-pending'}`} />
            {t(k(embeddingReady ? 'configured' : 'notConfigured'))}
          </strong>
        </div>
      </div>
    </section>
  );
}

function Header() {
  const { t } = useTranslation();
  return (
    <header className="kv-kb-header">
      <h1>{t(k('title'))}</h1>
      <span className="kv-kb-muted">{formatToday()}</span>
    </header>
  );
}

function DirectoryScopeTree(props: { directories: ObsidianDirectoryEntry[]; loading: boolean; vaultRoot: string | null }) {
  const { t } = useTranslation();
  const tree = useMemo(() => buildDirectoryTree(props.directories), [props.directories]);
  const [collapsed, setCollapsed] = useState<Set<string>>(new Set());
  useEffect(() => setCollapsed(new Set()), [props.vaultRoot]);
  const toggle = (path: string) =>
    setCollapsed((before) => {
      const next = new Set(before);
      if (!next.delete(path)) next.add(path);
      return next;
    });
  const rows: Array<{ node: DirectoryTreeNode; level: number }> = [];
  const walk = (nodes: DirectoryTreeNode[], level: number) => {
    for (const node of nodes) {
      rows.push({ node, level });
      if (!collapsed.has(node.entry.path)) walk(node.children, level + 1);
    }
  };
  walk(tree, 0);
  const empty = props.loading ? t(k('loadingScopes')) : props.vaultRoot ? t(k('noDocuments')) : t(k('selectFirst'));
  return (
    <table className="kv-kb-table" data-testid="kb-scope-tree">
      <thead>
        <tr>
          <th>{t(k('scopeColumn'))}</th>
          <th className="kv-kb-count">{t(k('countColumn'))}</th>
        </tr>
      </thead>
      <tbody>
        {rows.length === 0 ? (
          <tr>
            <td colSpan={2} className="kv-kb-muted" data-testid="kb-scope-empty">
              {empty}
            </td>
          </tr>
        ) : (
          rows.map(({ node, level }) => (
            <tr key={node.entry.path} data-path={node.entry.path} data-level={level}>
              <td style={{ paddingLeft: scopeIndent(level) }} title={node.entry.path}>
                {node.children.length > 0 ? (
                  <button type="button" className="kv-kb-chevron" onClick={() => toggle(node.entry.path)} aria-expanded={!collapsed.has(node.entry.path)}>
                    {collapsed.has(node.entry.path) ? <ChevronRight size={14} /> : <ChevronDown size={14} />}
                  </button>
                ) : (
                  <span className="kv-kb-chevron-gap" />
                )}
                <Folder size={14} className="kv-kb-folder" />{' '}
                <span className="kv-kb-scope-label">{node.entry.depth === 0 ? t(k('vaultRoot')) : node.label}</span>
              </td>
              <td className="kv-kb-count">{node.entry.noteCount}</td>
            </tr>
          ))
        )}
      </tbody>
    </table>
  );
}

interface LatestProps {
  taskView: SyncTaskView | null;
  syncing: boolean;
  lastSyncAt: string | null;
  summary: ObsidianSyncSummary | null;
  vaultRoot: string | null;
  stats: KnowledgeStats | null;
  embeddingReady: boolean;
}

function LatestSyncResult(props: LatestProps) {
  const { t } = useTranslation();
  if (props.taskView && props.taskView.status !== 'Ready') return <SyncTaskPanel view={props.taskView} />;
  if (props.syncing) {
    return (
      <div className="kv-kb-muted">
        <RefreshCw size={14} className="kv-kb-spin" /> {t(k('refreshing'))}
      </div>
    );
  }
  if (!props.lastSyncAt) return <div className="kv-kb-muted">{t(k('noHistory'))}</div>;
  const failed = (props.summary?.failedNotes ?? 0) > 0;
  const header = failed ? (
    <>
      <AlertTriangle size={14} className="kv-kb-mark-warning" /> {t(k('completedWithFailures'))}
    </>
  ) : props.summary ? (
    <>
      <CheckCircle2 size={14} className="kv-kb-mark-success" /> {t(k('completed'))}
    </>
  ) : (
    <>
      <Info size={14} className="kv-kb-mark-info" /> {props.taskView?.currentStep || t(k('lastRecorded'))}
    </>
  );
  return (
    <div data-testid="kb-last-result">
      <div>
        <strong>{header}</strong>
      </div>
      <dl className="kv-kb-fields">
        <dt>{t(k('completedAt'))}</dt>
        <dd>{formatSyncTime(props.lastSyncAt)}</dd>
        <dt>{t(k('scope'))}</dt>
        <dd>{props.vaultRoot || '—'}</dd>
        <dt>{t(k('indexedCount'))}</dt>
        <dd>{props.stats?.documentCount ?? '—'}</dd>
        <dt>{t(k('chunks'))}</dt>
        <dd>{props.stats?.totalChunks ?? '—'}</dd>
        <dt>{t(k('embeddingStatus'))}</dt>
        <dd>{t(k(props.embeddingReady ? 'configured' : 'notConfigured'))}</dd>
      </dl>
      {props.summary && <SyncSummaryView summary={props.summary} />}
    </div>
  );
}

function SyncTaskPanel({ view }: { view: SyncTaskView }) {
  const { t } = useTranslation();
  const running = !isTerminalTaskStatus(view.status);
  const percent = syncPercent(view.progress);
  return (
    <div data-testid="kb-task-panel" data-status={view.status}>
      {running ? (
        <>
          <div>
            <RefreshCw size={14} className="kv-kb-spin" /> {t(k('inProgress'))} <strong data-testid="kb-task-percent">{percent}%</strong>
          </div>
          <div className="kv-kb-progress">
            <div style={{ width: `${percent}%` }} />
          </div>
        </>
      ) : (
        <div>
          <AlertTriangle size={14} className="kv-kb-mark-warning" /> {t(k(view.status === 'Cancelled' ? 'cancelled' : 'failed'))}
        </div>
      )}
      {view.currentStep && <div data-testid="kb-task-step">{view.currentStep}</div>}
      {view.totalChunks !== null && view.totalChunks !== undefined ? (
        <div data-testid="kb-task-counts">{`${t(k('processed'))} ${view.processedChunks ?? 0} / ${view.totalChunks} ${t(k('documents'))}`}</div>
      ) : (
        running && <div className="kv-kb-muted">{t(k('preparing'))}</div>
      )}
      {view.error && (
        <div className="kv-kb-error" data-testid="kb-task-error">
          {view.error}
        </div>
      )}
    </div>
  );
}

function SyncSummaryView({ summary }: { summary: ObsidianSyncSummary }) {
  const { t } = useTranslation();
  const quality = summary.parseQuality;
  return (
    <div data-testid="kb-summary">
      <p>{formatSyncSummary(summary)}</p>
      {quality && (
        <details>
          <summary>{t(k('diagnostics.title'))}</summary>
          <dl className="kv-kb-fields">
            <dt>{t(k('diagnostics.parsed'))}</dt>
            <dd>{quality.parsedDocuments}</dd>
            <dt>{t(k('diagnostics.unchanged'))}</dt>
            <dd>{quality.unchangedDocuments}</dd>
            <dt>{t(k('diagnostics.empty'))}</dt>
            <dd>{quality.emptyDocuments}</dd>
            <dt>{t(k('diagnostics.scanned'))}</dt>
            <dd>{quality.suspectedScannedDocuments}</dd>
            <dt>{t(k('diagnostics.pages'))}</dt>
            <dd>{quality.totalPages}</dd>
            <dt>{t(k('diagnostics.slides'))}</dt>
            <dd>{quality.totalSlides}</dd>
            <dt>{t(k('diagnostics.sheets'))}</dt>
            <dd>{quality.totalSheets}</dd>
            <dt>{t(k('diagnostics.tableLike'))}</dt>
            <dd>{quality.tableLikeDocuments}</dd>
            <dt>{t(k('diagnostics.types'))}</dt>
            <dd>{formatTypeCounts(quality.byType)}</dd>
          </dl>
        </details>
      )}
      {summary.errors.length > 0 && (
        <ul className="kv-kb-lines" data-testid="kb-summary-errors">
          {summary.errors.slice(0, 6).map((line, i) => (
            <li key={`e${i}`}>{coreLineText(line)}</li>
          ))}
        </ul>
      )}
      {(quality?.warnings.length ?? 0) > 0 && (
        <ul className="kv-kb-lines">
          {quality!.warnings.slice(0, 6).map((line, i) => (
            <li key={`w${i}`}>{line}</li>
          ))}
        </ul>
      )}
    </div>
  );
}

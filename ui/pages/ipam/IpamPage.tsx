import { Download, FileDown, FileUp, RefreshCw, Radar, Route, Settings2 } from 'lucide-react';
import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { useNavigate } from 'react-router';
import { deviceStore } from '../../devices';
import * as ipamPage from '../../ipam/page';
import {
  createForm,
  detailRecord,
  editForm,
  filteredRows,
  formInput,
  type IpamDetail,
  type IpamDevice,
  type IpamForm,
  ipamPageCache,
  type IpamPageState,
  type IpamTab,
  ipamTabs,
  listOfTab,
  loadIpamDetail,
  loadIpamPage,
  missingCompanion,
  pageOf,
  pageSizes,
  snapshotServes,
  stateFromSnapshot,
  togglePageTicks,
  VLAN_ID_INVALID,
  vlanIntoGroup,
  writebackScope,
} from '../../ipam/page';
import { deviceLinksOf, type IpamSourceName, ipamSourceReadiness, runIpamSync } from '../../ipam/sources';
import { downloadImportTemplate, exportIpamCsv, importIpamFile, type IpamSheetContext } from '../../ipam/spreadsheet';
import {
  ipamDeleteIpAddress,
  ipamDeletePrefix,
  ipamDeleteVlan,
  ipamDeleteVlanGroup,
  ipamListVlanGroups,
  ipamListVlans,
  ipamScanIpPorts,
  ipamUpdateReviewStatus,
  ipamUpsertIpAddress,
  ipamUpsertPrefix,
  ipamUpsertVlan,
  ipamUpsertVlanGroup,
  type IpAddressRecord,
  type VlanRecord,
} from '../../shell/commands/ipam';
import { confirmDialog, showNotice } from '../../shell/dialog';
import { showToast } from '../../shell/toast';
import { formatDateTime } from '../../shell/dates';
import { coreErrorText, shownError } from '../../shell/coreErrors';
import { IpamDetailPanel } from './IpamDetailPanel';
import { IpamFormDialog } from './IpamFormDialog';
import { IpamRows } from './IpamRows';
import { IpamScanDialog, useSubnetScan } from './IpamScanDialog';
import { IpamSourceSettingsDialog } from './IpamSourceSettingsDialog';
import { IpamWritebackDialog, useWriteback } from './IpamWritebackDialog';
import { EndpointTracePanel } from './trace/EndpointTracePanel';
import { usePing } from './usePing';
import './ipam.css';

const deleteCommand: Record<IpamTab, (id: string) => Promise<void>> = {
  ip_addresses: ipamDeleteIpAddress,
  prefixes: ipamDeletePrefix,
  vlans: ipamDeleteVlan,
  vlan_groups: ipamDeleteVlanGroup,
};

const resetPageKeys: Array<keyof IpamPageState> = [
  'activeTab',
  'search',
  'sourceFilter',
  'reviewFilter',
  'linkedFilter',
  'fixedIpFilter',
  'vlanGroupFilter',
  'pageSize',
];

const noTicks = (): Record<IpamTab, string[]> => ({ ip_addresses: [], prefixes: [], vlans: [], vlan_groups: [] });

async function loadDeviceList(): Promise<IpamDevice[]> {
  const devices = await deviceStore.loadDevices();
  return devices.map((device) => ({ id: device.id, name: device.name ?? '', ip: device.ip ?? '' }));
}

export interface TraceTarget {
  address: string;
  startDeviceId: string | null;
}

export function IpamManagement() {
  const { t, i18n } = useTranslation();
  const navigate = useNavigate();
  // The snapshot as it was when the page mounted decides whether loads can be skipped.
  const [mountSnapshot] = useState(() => ipamPageCache.take());
  const [page, setPage] = useState<IpamPageState>(() => stateFromSnapshot(mountSnapshot));
  const [loading, setLoading] = useState(() => !(mountSnapshot && listOfTab(mountSnapshot, mountSnapshot.activeTab).length > 0));
  const [ticked, setTicked] = useState(noTicks);
  const [form, setForm] = useState<IpamForm | null>(null);
  const [saving, setSaving] = useState(false);
  const [sourcesOpen, setSourcesOpen] = useState(false);
  const [syncing, setSyncing] = useState<IpamSourceName | 'all' | null>(null);
  const [exchanging, setExchanging] = useState<'template' | 'import' | 'export' | null>(null);
  const [importProgress, setImportProgress] = useState<{ done: number; total: number } | null>(null);
  const [portScanId, setPortScanId] = useState<string | null>(null);
  const [traceMode, setTraceMode] = useState(false);
  const [traceTarget, setTraceTarget] = useState<TraceTarget | null>(null);
  const stateRef = useRef(page);
  stateRef.current = page;
  const mounted = useRef(true);
  const ping = usePing(page.detail?.type === 'ip_addresses' ? page.detail.data.ip : null);

  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);

  /** Applies a change; a change of tab, search, filter or page size goes back to page 1. */
  const update = useCallback((patch: Partial<IpamPageState>) => {
    if (!mounted.current) return;
    setPage((current) => {
      const next = { ...current, ...patch };
      if (!('currentPage' in patch) && resetPageKeys.some((key) => key in patch && patch[key] !== current[key])) next.currentPage = 1;
      return next;
    });
  }, []);

  // Every change rewrites the snapshot; the first render is no change.
  const firstRender = useRef(true);
  useEffect(() => {
    if (firstRender.current) {
      firstRender.current = false;
      return;
    }
    ipamPageCache.write(page);
  }, [page]);

  const fetchDetail = useCallback(
    async (tab: IpamTab, id: string) => {
      try {
        const detail = await loadIpamDetail(tab, id);
        if (stateRef.current.selectedId === id) update({ detail });
      } catch (error) {
        update({ detail: null });
        showNotice({ title: t('ipamPage.notices.detailFailed'), message: shownError(error) || t('ipamPage.notices.retry') });
      }
    },
    [t, update],
  );

  const load = useCallback(
    async (withDetail: boolean) => {
      setLoading(true);
      try {
        const { activeTab } = stateRef.current;
        const result = await loadIpamPage(activeTab, loadDeviceList);
        update({ overview: result.overview, devices: result.devices, sourceConfig: result.sourceConfig, ...result.lists });
        const { selectedId, detail } = stateRef.current;
        if (withDetail && selectedId) await fetchDetail(detail?.type ?? activeTab, selectedId);
      } catch (error) {
        showNotice({ title: t('ipamPage.notices.loadFailed'), message: shownError(error) || t('ipamPage.notices.retry') });
      } finally {
        if (mounted.current) setLoading(false);
      }
    },
    [fetchDetail, t, update],
  );

  // Loads on mount, on every tab change and every selection, unless the snapshot taken at mount still serves.
  useEffect(() => {
    if (snapshotServes(mountSnapshot, page.activeTab)) return;
    void load(false);
  }, [page.activeTab, page.selectedId, load, mountSnapshot]);

  // The VLAN tab names groups and the group tab counts VLANs: fetch the other list when the overview has some.
  // Asked again with each new overview, so a fetch that failed is retried by the next load.
  const missingList = missingCompanion(page.activeTab, page, page.overview);
  useEffect(() => {
    if (missingList === 'vlanGroups')
      ipamListVlanGroups().then(
        (vlanGroups) => update({ vlanGroups }),
        () => undefined,
      );
    if (missingList === 'vlans')
      ipamListVlans().then(
        (vlans) => update({ vlans }),
        () => undefined,
      );
  }, [missingList, page.overview, update]);

  const rows = useMemo(() => filteredRows(page.activeTab, page, page), [page]);
  const paged = pageOf(rows, page.currentPage, page.pageSize);
  const tabTicks = ticked[page.activeTab];

  // A list that shrank below the current page shows its last page.
  useEffect(() => {
    if (page.currentPage > paged.pages) update({ currentPage: paged.pages });
  }, [page.currentPage, paged.pages, update]);

  const typeLabel = (type: IpamTab) => t(`ipamPage.types.${type}`);
  const deviceLinks = useMemo(() => deviceLinksOf(page.devices), [page.devices]);
  const scan = useSubnetScan(deviceLinks, () => load(stateRef.current.selectedId !== null));
  const readiness = ipamSourceReadiness(page.sourceConfig);
  const scope = writebackScope(page.activeTab, rows, tabTicks);
  const writeback = useWriteback(scope, page.sourceConfig, () => load(stateRef.current.selectedId !== null));

  function clearTicks() {
    setTicked(noTicks());
  }

  function changeTab(tab: IpamTab) {
    setTraceMode(false);
    clearTicks();
    update({ activeTab: tab, selectedId: null, detail: null, vlanGroupFilter: 'all' });
  }

  function enterTraceMode() {
    setTraceMode(true);
    setTraceTarget(null);
    update({ selectedId: null, detail: null });
  }

  function openTile(kind: IpamTab | 'pending') {
    setTraceMode(false);
    clearTicks();
    update({
      activeTab: kind === 'pending' ? 'ip_addresses' : kind,
      reviewFilter: kind === 'pending' ? 'pending' : 'all',
      selectedId: null,
      detail: null,
      search: '',
      sourceFilter: 'all',
      linkedFilter: 'all',
      fixedIpFilter: 'all',
      vlanGroupFilter: 'all',
      currentPage: 1,
    });
  }

  function viewVlansOfGroup(groupId: string) {
    clearTicks();
    update({
      activeTab: 'vlans',
      vlanGroupFilter: groupId,
      selectedId: null,
      detail: null,
      search: '',
      sourceFilter: 'all',
      reviewFilter: 'all',
      linkedFilter: 'all',
      currentPage: 1,
    });
  }

  function openVlan(vlan: VlanRecord) {
    clearTicks();
    update({
      activeTab: 'vlans',
      vlanGroupFilter: vlan.vlan_group_id ?? 'all',
      selectedId: vlan.id,
      detail: null,
      search: '',
      sourceFilter: 'all',
      reviewFilter: 'all',
      linkedFilter: 'all',
      fixedIpFilter: 'all',
      currentPage: 1,
    });
    void fetchDetail('vlans', vlan.id);
  }

  function showAddressesOfPrefix(prefix: string) {
    clearTicks();
    update({
      activeTab: 'ip_addresses',
      search: prefix,
      selectedId: null,
      detail: null,
      sourceFilter: 'all',
      reviewFilter: 'all',
      linkedFilter: 'all',
      fixedIpFilter: 'all',
      vlanGroupFilter: 'all',
      currentPage: 1,
    });
  }

  function select(id: string) {
    const tab = stateRef.current.activeTab;
    update({ selectedId: id });
    void fetchDetail(tab, id);
  }

  async function bulkDelete() {
    const tab = page.activeTab;
    const ids = ticked[tab];
    const type = typeLabel(tab);
    if (ids.length === 0) {
      showNotice({ title: t('ipamPage.notices.selectRecord'), message: t('ipamPage.notices.tickToDelete', { type }) });
      return;
    }
    const confirmed = await confirmDialog({
      title: t('ipamPage.notices.confirmBulkDelete'),
      message: t('ipamPage.notices.bulkDeleteMessage', { count: ids.length, type }),
    });
    if (!confirmed) return;
    try {
      await Promise.all(ids.map((id) => deleteCommand[tab](id)));
    } catch (error) {
      showNotice({ title: t('ipamPage.notices.bulkDeleteFailed'), message: shownError(error) || t('ipamPage.notices.retry') });
      return;
    }
    if (stateRef.current.selectedId && ids.includes(stateRef.current.selectedId)) update({ selectedId: null, detail: null });
    setTicked((current) => ({ ...current, [tab]: [] }));
    await load(false);
    showToast(t('ipamPage.notices.bulkDeletedMessage', { count: ids.length, type }), t('ipamPage.notices.bulkDeleted'));
  }

  async function review(type: IpamTab, ids: string[]) {
    if (ids.length === 0) {
      showNotice({ title: t('ipamPage.notices.selectRecord'), message: t('ipamPage.notices.tickToReview', { type: typeLabel(type) }) });
      return;
    }
    try {
      const answer = await ipamUpdateReviewStatus({ object_type: type, ids, review_status: 'approved' });
      setTicked((current) => ({ ...current, [type]: current[type].filter((id) => !ids.includes(id)) }));
      await load(stateRef.current.selectedId !== null);
      showToast(t('ipamPage.notices.reviewedMessage', { count: answer.updated, type: typeLabel(type) }), t('ipamPage.notices.reviewed'));
    } catch (error) {
      showNotice({ title: t('ipamPage.notices.reviewFailed'), message: shownError(error) || t('ipamPage.notices.retry') });
    }
  }

  async function deleteSelected() {
    const { selectedId, detail, activeTab } = stateRef.current;
    if (!selectedId) {
      showNotice({ title: t('ipamPage.notices.selectRecord'), message: t('ipamPage.notices.chooseToDelete') });
      return;
    }
    const type = detail?.type ?? activeTab;
    if (!(await confirmDialog({ title: t('ipamPage.notices.confirmDelete'), message: t('ipamPage.notices.deleteMessage') }))) return;
    try {
      await deleteCommand[type](selectedId);
    } catch (error) {
      showNotice({ title: t('ipamPage.notices.deleteFailed'), message: shownError(error) || t('ipamPage.notices.retry') });
      return;
    }
    update({ selectedId: null, detail: null });
    setTicked((current) => ({ ...current, [type]: current[type].filter((id) => id !== selectedId) }));
    await load(false);
    showToast(t('ipamPage.notices.deletedMessage'), t('ipamPage.notices.deleted'));
  }

  async function saveForm(current: IpamForm) {
    const prepared = formInput(current);
    if (!prepared.ok) {
      // The form stays open with what was typed.
      showNotice({
        title: t('ipamPage.notices.saveFailed'),
        message: prepared.error === VLAN_ID_INVALID ? t('ipamPage.notices.vlanIdInvalid') : prepared.error,
      });
      return;
    }
    setSaving(true);
    try {
      const save = prepared.value;
      if (save.type === 'vlan_groups') await ipamUpsertVlanGroup(save.input);
      else if (save.type === 'vlans') await ipamUpsertVlan(save.input);
      else if (save.type === 'prefixes') await ipamUpsertPrefix(save.input);
      else await ipamUpsertIpAddress(save.input);
    } catch (error) {
      showNotice({ title: t('ipamPage.notices.saveFailed'), message: shownError(error) || t('ipamPage.notices.checkInput') });
      return;
    } finally {
      setSaving(false);
    }
    setForm(null);
    await load(true);
    showToast(t('ipamPage.notices.savedMessage'), t('ipamPage.notices.saved'));
  }

  async function addVlanToGroup(vlan: VlanRecord, groupId: string) {
    const label = `VLAN ${vlan.vlan_id} · ${vlan.name}`;
    try {
      await ipamUpsertVlan(vlanIntoGroup(vlan, groupId));
    } catch (error) {
      showNotice({ title: t('ipamPage.notices.addToGroupFailed'), message: shownError(error) || t('ipamPage.notices.retry') });
      return;
    }
    await load(true);
    showToast(label, t('ipamPage.notices.addedToGroup'));
  }

  async function sync(scopeName: IpamSourceName | 'all') {
    setSyncing(scopeName);
    try {
      const notice = await runIpamSync(stateRef.current.sourceConfig, deviceLinks, scopeName === 'all' ? undefined : scopeName, () =>
        load(stateRef.current.selectedId !== null),
      );
      showNotice(notice);
    } finally {
      if (mounted.current) setSyncing(null);
    }
  }

  // Export, template and import work on the active tab, its filtered rows, the devices and the VLAN groups.
  const sheetContext = (): IpamSheetContext => ({
    kind: page.activeTab,
    records: rows,
    devices: page.devices,
    vlanGroups: page.vlanGroups,
    notice: (title, message) => showNotice({ title, message }),
    reload: () => load(stateRef.current.selectedId !== null),
    progress: (done, total) => {
      if (mounted.current) setImportProgress({ done, total });
    },
  });

  async function exchange(kind: 'template' | 'import' | 'export') {
    setExchanging(kind);
    try {
      if (kind === 'template') await downloadImportTemplate(sheetContext());
      else if (kind === 'import') await importIpamFile(sheetContext());
      else await exportIpamCsv(sheetContext());
    } finally {
      if (mounted.current) {
        setExchanging(null);
        setImportProgress(null);
      }
    }
  }

  async function scanPorts(address: IpAddressRecord) {
    setPortScanId(address.id);
    try {
      const answer = await ipamScanIpPorts({ id: address.id });
      if (!mounted.current) return;
      await load(true);
      showToast(coreErrorText(answer.message), t('ipamPage.notices.portScanDone'));
    } catch (error) {
      if (mounted.current) showNotice({ title: t('ipamPage.notices.portScanFailed'), message: shownError(error) || t('ipamPage.notices.retry') });
    } finally {
      if (mounted.current) setPortScanId((current) => (current === address.id ? null : current));
    }
  }

  function traceAddress(address: IpAddressRecord) {
    setTraceTarget({ address: address.host_ip, startDeviceId: address.collector_device_id });
    setTraceMode(true);
  }

  function openDevice(deviceId: string | null) {
    if (!deviceId) {
      showNotice({ title: t('ipamPage.notices.notLinked'), message: t('ipamPage.notices.notLinkedMessage') });
      return;
    }
    localStorage.setItem('openDeviceId', deviceId);
    navigate('/device-management');
  }

  const syncLabel = (name: IpamSourceName | 'all', idle: string, running: string) => (syncing === name ? t(running) : t(idle));
  const lastSync = page.overview.last_sync_status;
  const lastSyncLabel = !lastSync
    ? t('ipamPage.syncStatus.none')
    : lastSync === 'completed' || lastSync === 'failed'
      ? t(`ipamPage.syncStatus.${lastSync}`)
      : lastSync;
  const pageIds = paged.rows.map((row) => row.id);
  const allPageTicked = pageIds.length > 0 && pageIds.every((id) => tabTicks.includes(id));
  const groupVlanCounts = useMemo(() => {
    const counts = new Map<string, number>();
    for (const vlan of page.vlans) if (vlan.vlan_group_id) counts.set(vlan.vlan_group_id, (counts.get(vlan.vlan_group_id) ?? 0) + 1);
    return counts;
  }, [page.vlans]);

  return (
    <section className="kv-page kv-ipam-page" data-testid="ipam-page" lang={i18n.language}>
      <header className="kv-ipam-header">
        <h1>{t('ipamPage.title')}</h1>
        <div className="kv-ipam-actions">
          <button type="button" className="kv-button" data-testid="ipam-refresh" disabled={loading} onClick={() => void load(page.selectedId !== null)}>
            <RefreshCw size={14} /> {t('ipamPage.header.refresh')}
          </button>
          <button type="button" className="kv-button" data-testid="ipam-data-sources" onClick={() => setSourcesOpen(true)}>
            <Settings2 size={14} /> {t('ipamPage.header.dataSources')}
          </button>
          <button
            type="button"
            className="kv-button"
            data-testid="ipam-download-template"
            disabled={exchanging !== null}
            onClick={() => void exchange('template')}
          >
            <Download size={14} /> {t('ipamPage.header.downloadTemplate')}
          </button>
          <button
            type="button"
            className="kv-button"
            data-testid="ipam-import"
            disabled={exchanging !== null || loading}
            onClick={() => void exchange('import')}
          >
            <FileUp size={14} /> {importProgress ? t('ipamPage.notices.sheet.importProgress', importProgress) : t('ipamPage.header.import')}
          </button>
          <button
            type="button"
            className="kv-button"
            data-testid="ipam-export"
            disabled={exchanging !== null || loading}
            onClick={() => void exchange('export')}
          >
            <FileDown size={14} /> {t('ipamPage.header.export')}
          </button>
          <button
            type="button"
            className="kv-button"
            data-testid="ipam-sync-netbox"
            disabled={syncing !== null || !readiness.netbox}
            onClick={() => void sync('netbox')}
          >
            {syncLabel('netbox', 'ipamPage.header.syncNetbox', 'ipamPage.header.syncingNetbox')}
          </button>
          <button
            type="button"
            className="kv-button"
            data-testid="ipam-sync-phpipam"
            disabled={syncing !== null || !readiness.phpipam}
            onClick={() => void sync('phpipam')}
          >
            {syncLabel('phpipam', 'ipamPage.header.syncPhpipam', 'ipamPage.header.syncingPhpipam')}
          </button>
          <button
            type="button"
            className="kv-button"
            data-testid="ipam-sync-all"
            disabled={syncing !== null || !readiness.any}
            onClick={() => void sync('all')}
          >
            {syncLabel('all', 'ipamPage.header.syncAll', 'ipamPage.header.syncingAll')}
          </button>
          <button
            type="button"
            className="kv-button"
            data-testid="ipam-write-back"
            disabled={loading || scope.total === 0}
            title={scope.total === 0 ? t('ipamWriteback.notices.empty') : undefined}
            onClick={writeback.open}
          >
            {t('ipamPage.header.writeBack')}
          </button>
          <button
            type="button"
            className="kv-button kv-primary"
            data-testid="ipam-scan-subnet"
            onClick={() => scan.openWith(ipamPage.selectedScanPrefix(stateRef.current))}
          >
            <Radar size={14} /> {t('ipamPage.header.scanSubnet')}
          </button>
        </div>
      </header>

      <div className="kv-ipam-tabs" role="tablist">
        {ipamTabs.map((tab) => (
          <button
            key={tab}
            type="button"
            role="tab"
            aria-selected={!traceMode && page.activeTab === tab}
            className={`kv-ipam-tab${!traceMode && page.activeTab === tab ? ' kv-ipam-tab-active' : ''}`}
            data-testid={`ipam-tab-${tab}`}
            onClick={() => changeTab(tab)}
          >
            {t(`ipamPage.tabs.${tab}`)}
          </button>
        ))}
        <button
          type="button"
          role="tab"
          aria-selected={traceMode}
          className={`kv-ipam-tab${traceMode ? ' kv-ipam-tab-active' : ''}`}
          data-testid="ipam-trace-mode"
          onClick={enterTraceMode}
        >
          <Route size={14} /> {t('ipamPage.tabs.trace')}
        </button>
        <span className="kv-ipam-last-sync" data-testid="ipam-last-sync">
          {t('ipamPage.lastSync')} {lastSyncLabel}
          {page.overview.last_sync_at ? ` · ${formatDateTime(page.overview.last_sync_at)}` : ''}
        </span>
      </div>

      <div className="kv-ipam-tiles">
        {(['vlan_groups', 'vlans', 'prefixes', 'ip_addresses', 'pending'] as const).map((kind) => (
          <button key={kind} type="button" className="kv-ipam-tile" data-testid={`ipam-tile-${kind}`} onClick={() => openTile(kind)}>
            <span>{t(`ipamPage.tiles.${kind}`)}</span>
            <strong>{kind === 'pending' ? page.overview.pending_reviews : page.overview[kind]}</strong>
          </button>
        ))}
      </div>

      {/* The trace panel stays mounted so a running trace goes on while the lists are shown. */}
      <div
        className="kv-ipam-trace"
        data-testid="ipam-trace-area"
        data-trace-address={traceTarget?.address ?? ''}
        hidden={!traceMode}
        aria-label={t('ipamPage.trace.area')}
      >
        <button type="button" className="kv-button" data-testid="ipam-trace-back" onClick={() => setTraceMode(false)}>
          {t('ipamPage.trace.back')}
        </button>
        <EndpointTracePanel
          hidden={!traceMode}
          initialAddress={traceTarget?.address}
          initialStartDeviceId={traceTarget?.startDeviceId ?? undefined}
          onOpenDevice={openDevice}
        />
      </div>
      {!traceMode && (
        <div className="kv-ipam-body">
          <div className="kv-ipam-main">
            <div className="kv-ipam-filters">
              <input
                type="search"
                data-testid="ipam-search"
                placeholder={t('ipamPage.filters.search')}
                value={page.search}
                onChange={(event) => update({ search: event.target.value })}
              />
              <select data-testid="ipam-filter-source" value={page.sourceFilter} onChange={(event) => update({ sourceFilter: event.target.value })}>
                <option value="all">{t('ipamPage.filters.allSources')}</option>
                {(['local', 'synced', 'scanned', 'conflict'] as const).map((value) => (
                  <option key={value} value={value}>
                    {t(`ipamPage.sourceStatus.${value}`)}
                  </option>
                ))}
              </select>
              <select data-testid="ipam-filter-review" value={page.reviewFilter} onChange={(event) => update({ reviewFilter: event.target.value })}>
                <option value="all">{t('ipamPage.filters.allReviews')}</option>
                <option value="approved">{t('ipamPage.reviewStatus.approved')}</option>
                <option value="pending">{t('ipamPage.reviewStatus.pending')}</option>
              </select>
              {page.activeTab === 'ip_addresses' && (
                <>
                  <select
                    data-testid="ipam-filter-linked"
                    value={page.linkedFilter}
                    onChange={(event) => update({ linkedFilter: event.target.value as IpamPageState['linkedFilter'] })}
                  >
                    <option value="all">{t('ipamPage.filters.allLinks')}</option>
                    <option value="linked">{t('ipamPage.filters.linked')}</option>
                    <option value="unlinked">{t('ipamPage.filters.unlinked')}</option>
                  </select>
                  <select
                    data-testid="ipam-filter-fixed"
                    value={page.fixedIpFilter}
                    onChange={(event) => update({ fixedIpFilter: event.target.value as IpamPageState['fixedIpFilter'] })}
                  >
                    <option value="all">{t('ipamPage.filters.allFixed')}</option>
                    <option value="fixed">{t('ipamPage.filters.fixed')}</option>
                    <option value="dynamic">{t('ipamPage.filters.dynamic')}</option>
                  </select>
                </>
              )}
              {page.activeTab === 'vlans' && (
                <select data-testid="ipam-filter-group" value={page.vlanGroupFilter} onChange={(event) => update({ vlanGroupFilter: event.target.value })}>
                  <option value="all">{t('ipamPage.filters.allGroups')}</option>
                  <option value="ungrouped">{t('ipamPage.filters.ungrouped')}</option>
                  {page.vlanGroups.map((group) => (
                    <option key={group.id} value={group.id}>
                      {t('ipamPage.filters.groupOption', { name: group.name, count: groupVlanCounts.get(group.id) ?? 0 })}
                    </option>
                  ))}
                </select>
              )}
            </div>
            <div className="kv-ipam-bulk">
              <button type="button" className="kv-button" data-testid="ipam-bulk-delete" disabled={tabTicks.length === 0} onClick={() => void bulkDelete()}>
                {t('ipamPage.bulkDelete')}
              </button>
              <button
                type="button"
                className="kv-button"
                data-testid="ipam-bulk-review"
                disabled={tabTicks.length === 0}
                onClick={() => void review(page.activeTab, tabTicks)}
              >
                {t('ipamPage.bulkReview')}
              </button>
              <button
                type="button"
                className="kv-button kv-primary"
                data-testid="ipam-add"
                onClick={() => setForm(createForm(page.activeTab, page.vlanGroupFilter))}
              >
                {t('ipamPage.add')}
              </button>
            </div>

            {loading ? (
              <p className="kv-ipam-placeholder" data-testid="ipam-loading">
                {t('ipamPage.loadingData')}
              </p>
            ) : rows.length === 0 ? (
              <p className="kv-ipam-placeholder" data-testid="ipam-empty">
                {listOfTab(page, page.activeTab).length === 0 ? t(`ipamPage.emptyTab.${page.activeTab}`) : t('ipamPage.noRows')}
              </p>
            ) : (
              <>
                <div className="kv-ipam-select-row">
                  <label>
                    <input
                      type="checkbox"
                      data-testid="ipam-select-page"
                      checked={allPageTicked}
                      onChange={() => setTicked((current) => ({ ...current, [page.activeTab]: togglePageTicks(current[page.activeTab], pageIds) }))}
                    />
                    {t('ipamPage.selectPage')}
                  </label>
                  <span data-testid="ipam-selected-count">
                    {t('ipamPage.selected')} {tabTicks.length}
                  </span>
                </div>
                <IpamRows
                  tab={page.activeTab}
                  rows={paged.rows}
                  devices={page.devices}
                  vlanCounts={groupVlanCounts}
                  selectedId={page.selectedId}
                  ticked={tabTicks}
                  onTick={(id, on) =>
                    setTicked((current) => ({
                      ...current,
                      [page.activeTab]: on ? [...current[page.activeTab], id] : current[page.activeTab].filter((other) => other !== id),
                    }))
                  }
                  onSelect={select}
                  onViewVlans={viewVlansOfGroup}
                />
              </>
            )}

            <footer className="kv-ipam-footer">
              <span data-testid="ipam-page-info">{t('ipamPage.paging.footer', { rows: rows.length, page: paged.page, pages: paged.pages })}</span>
              <select
                aria-label={t('ipamPage.paging.perPage')}
                data-testid="ipam-page-size"
                value={page.pageSize}
                onChange={(event) => update({ pageSize: Number(event.target.value) })}
              >
                {pageSizes.map((size) => (
                  <option key={size} value={size}>
                    {size}
                  </option>
                ))}
              </select>
              <button
                type="button"
                className="kv-button"
                data-testid="ipam-page-previous"
                disabled={paged.page <= 1}
                onClick={() => update({ currentPage: paged.page - 1 })}
              >
                {t('ipamPage.paging.previous')}
              </button>
              <button
                type="button"
                className="kv-button"
                data-testid="ipam-page-next"
                disabled={paged.page >= paged.pages}
                onClick={() => update({ currentPage: paged.page + 1 })}
              >
                {t('ipamPage.paging.next')}
              </button>
            </footer>
          </div>

          <IpamDetailPanel
            tab={page.activeTab}
            detail={page.detail}
            vlans={page.vlans}
            devices={page.devices}
            ping={ping.view}
            portScanRunning={portScanId !== null && page.detail?.type === 'ip_addresses' && portScanId === page.detail.data.ip.id}
            onEdit={(detail: IpamDetail) => setForm(editForm(detail))}
            onDelete={() => void deleteSelected()}
            onReview={(detail: IpamDetail) => void review(detail.type, [detailRecord(detail).id])}
            onOpenVlan={openVlan}
            onViewVlans={viewVlansOfGroup}
            onAddVlan={(vlan, groupId) => void addVlanToGroup(vlan, groupId)}
            onShowAddresses={showAddressesOfPrefix}
            onOpenDevice={openDevice}
            onPing={ping.run}
            onScanPorts={(address) => void scanPorts(address)}
            onTrace={traceAddress}
          />
        </div>
      )}

      {form && (
        <IpamFormDialog
          form={form}
          saving={saving}
          vlanGroups={page.vlanGroups}
          devices={page.devices}
          onChange={setForm}
          onCancel={() => setForm(null)}
          onSave={(current) => void saveForm(current)}
        />
      )}
      {sourcesOpen && (
        <IpamSourceSettingsDialog settings={page.sourceConfig} onChange={(sourceConfig) => update({ sourceConfig })} onClose={() => setSourcesOpen(false)} />
      )}
      {scan.open && <IpamScanDialog scan={scan} />}
      <IpamWritebackDialog writeback={writeback} scope={scope} settings={page.sourceConfig} />
    </section>
  );
}

export default IpamManagement;

import { shownError } from '../../shell/coreErrors';
import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { useNavigate, useSearchParams } from 'react-router';
import { getActiveModelConfig } from '../../workbench/models';
import { inspectionTaskRuntime } from '../../workbench/inspection';
import type { HealthReport } from '../../workbench/inspection/health';
import * as devicePage from '../../operations/devicePage';
import * as devices from '../../devices';
import { deviceStore, devicesChangedEvent } from '../../devices';
import * as connectionTemplates from '../../devices/connectionTemplates';
import * as deviceCsv from '../../devices/deviceCsv';
import * as inventoryHandOver from '../../operations/inventoryHandOver';
import type { DeviceRecord, NewDevice } from '../../devices';
import { confirmDialog, showNotice } from '../../shell/dialog';
import { showToast } from '../../shell/toast';
import { translate } from '../../shell/i18n';
import { currentLanguage } from '../../shell/language';
import { dialog, fs, hasCore } from '../../shell/native';
import { saveTextFile } from '../../shell/saveTextFile';
import { CommandEditor } from './CommandEditor';
import { ConnectionDialog, type ConnectionKind } from './ConnectionDialogs';
import { DeviceForm, type DeviceFormRecord } from './DeviceForm';
import { brandConfig } from '../../shell/brand';
import { DeviceDetails } from './DeviceDetails';
import { displayType } from './deviceLabels';
import { DeviceFooter, DeviceList } from './DeviceList';
import { DeviceToolbar } from './DeviceToolbar';
import { MonitoringSwitches } from './MonitoringSwitches';
import { MoreMenu } from './MoreMenu';
import { DataSourceSyncModal, runNetboxSync } from './DataSourceSyncModal';
import type { NetBoxSyncResult, NetboxSettings } from '../../operations/netboxSync';
import { HealthReportModal } from './inspection/HealthReportModal';
import { InspectionPromptEditor } from './inspection/InspectionPromptEditor';
import { TemplateManager } from './TemplateManager';
import { ConfigManagementDialog } from './ConfigManagementDialog';
import { useOneClickTasks } from './OneClickTasks';
import { ScheduledBackupDialog } from './ScheduledBackupDialog';
import { isBackupCapable } from '../../devices/backgroundTasks';
import './devices.css';

// The page's template appliers: writes through the device store, collection through its hand-over point.
const templateApplier = connectionTemplates.createTemplateApplier({
  store: deviceStore,
  runAutomatedCollection: (list, title) => inventoryHandOver.runAutomatedCollection(list, title),
});
const applyByProtocol = {
  ssh: templateApplier.applySshTemplate,
  telnet: templateApplier.applyTelnetTemplate,
  snmp: templateApplier.applySnmpTemplate,
};

const notice = (message: string) => showNotice({ title: translate('devices.noticeTitle'), message });

/** The store record of what the form gave, for a new or an edited device. */
function storeFields(form: DeviceFormRecord, metadata: DeviceRecord['metadata'] = {}): Partial<DeviceRecord> {
  const family = devices.normalizeVendor(form.vendor);
  const kind = form.assetKind ?? 'network';
  const nextMetadata = { ...metadata, deviceGroup: form.deviceGroup };
  if (family === '其他' && form.vendor.trim()) nextMetadata.originalVendor = form.vendor.trim();
  const { deviceGroup: _group, ...fields } = form;
  // Optional members the form left empty are cleared on the stored record, not kept from before.
  const cleared = { serialNumber: undefined, deviceType: undefined, rackPosition: undefined, webAccess: undefined };
  return { ...cleared, ...fields, vendor: family, assetKind: kind, osType: devices.osTypeOf(kind), metadata: nextMetadata };
}

/** Saves a CSV with its byte-order mark where the operator chooses and says where it went. */
async function saveCsv(name: string, text: string): Promise<void> {
  const outcome = await saveTextFile(name, `\uFEFF${text}`, 'text/csv;charset=utf-8').catch((error) => {
    showNotice({ title: translate('devices.notices.exportErrorTitle'), message: shownError(error) });
    return null;
  });
  if (outcome?.kind === 'saved') {
    showToast(translate('devices.notices.savedTo', { path: outcome.path }), translate('devices.notices.exportDoneTitle'));
  } else if (outcome?.kind === 'download') {
    showToast(translate('devices.notices.downloadStarted', { name }), translate('devices.notices.downloadTitle'));
  }
}

// An inventory file is read whole into memory; anything larger than this is refused before it is read.
const csvImportLimitMb = 16;

function refuseLargeFile(size: number): void {
  if (size > csvImportLimitMb * 1024 * 1024) throw new Error(translate('devices.notices.fileTooLarge', { mb: csvImportLimitMb }));
}

/** The bytes of a CSV file the operator picks, or null when nothing was picked. */
async function pickCsvBytes(fallbackInput: HTMLInputElement | null): Promise<Uint8Array | null> {
  if (hasCore) {
    const picked = await dialog.open({ filters: [{ name: 'CSV', extensions: ['csv'] }] });
    const path = Array.isArray(picked) ? picked[0] : picked;
    if (!path) return null;
    refuseLargeFile(await fs.size(path));
    return fs.readFile(path);
  }
  if (!fallbackInput) return null;
  const file = await new Promise<File | null>((resolve) => {
    fallbackInput.value = '';
    fallbackInput.onchange = () => resolve(fallbackInput.files?.[0] ?? null);
    fallbackInput.click();
  });
  if (!file) return null;
  refuseLargeFile(file.size);
  return new Uint8Array(await file.arrayBuffer());
}

export default function DevicesPage() {
  const { t } = useTranslation();
  const navigate = useNavigate();
  const [searchParams] = useSearchParams();
  const [list, setList] = useState<DeviceRecord[]>([]);
  const [loading, setLoading] = useState(true);
  const [loadedOnce, setLoadedOnce] = useState(false);
  const [selectedId, setSelectedId] = useState<string | null>(null);
  const [ticked, setTicked] = useState<Set<string>>(new Set());
  const [search, setSearch] = useState('');
  const [filters, setFilters] = useState(devicePage.allFilters);
  const [focusId, setFocusId] = useState<string | null>(null);
  const [sort, setSort] = useState<{ key: devicePage.SortKey; direction: devicePage.SortDirection }>({ key: 'name', direction: 'asc' });
  const [view, setView] = useState<'list' | 'grid'>('list');
  const [pageSize, setPageSize] = useState(10);
  const [page, setPage] = useState(1);
  const [collecting, setCollecting] = useState<Set<string>>(new Set());
  const [form, setForm] = useState<{ device?: DeviceRecord } | null>(null);
  const [manager, setManager] = useState<connectionTemplates.Protocol | null>(null);
  const [connection, setConnection] = useState<{ kind: ConnectionKind; device: DeviceRecord; onboarding?: boolean } | null>(null);
  const [commandEditorFor, setCommandEditorFor] = useState<{ mode: 'vendor' | 'device'; device?: DeviceRecord } | null>(null);
  const [promptEditor, setPromptEditor] = useState(false);
  const [healthReportOf, setHealthReportOf] = useState<DeviceRecord | null>(null);
  const [configFor, setConfigFor] = useState<DeviceRecord | null>(null);
  const [scheduleOpen, setScheduleOpen] = useState(false);
  const [netboxSettings, setNetboxSettings] = useState<NetboxSettings>({ url: '', token: '', enabled: false, verifyTls: true });
  const [netboxOpen, setNetboxOpen] = useState(false);
  const [netboxSyncing, setNetboxSyncing] = useState(false);
  const [netboxResult, setNetboxResult] = useState<NetBoxSyncResult | null>(null);
  const [netboxStatus, setNetboxStatus] = useState('');
  const fileInput = useRef<HTMLInputElement>(null);
  const detailsRef = useRef<HTMLDivElement>(null);
  const alertsRef = useRef<HTMLElement | null>(null);
  const appliedQuery = useRef<string | null>(null);

  const reload = useCallback(async () => {
    setLoading(true);
    try {
      const stored = await deviceStore.loadDevices();
      // Newer serials from the collection history are written back in one change. A type inferred for a device
      // without one is shown and filtered on, never written back: an import of thousands of untyped devices
      // would otherwise rewrite the inventory once per device.
      const serials = new Map<string, Partial<DeviceRecord>>();
      for (const device of stored) {
        const change = devicePage.serialWriteBack(device);
        if (change) serials.set(device.id, change);
      }
      if (serials.size > 0) {
        await deviceStore.updateDevices([...serials]).catch((error) => console.error('回写序列号失败:', error));
      }
      const loaded = stored.map((device) => ({
        ...device,
        ...serials.get(device.id),
        deviceType: device.deviceType || displayType(device) || undefined,
      }));
      setList(loaded);
      setSelectedId((id) => (id && loaded.some((d) => d.id === id) ? id : null));
      setTicked((old) => new Set([...old].filter((id) => loaded.some((d) => d.id === id))));
      setLoadedOnce(true);
    } catch (error) {
      console.error('加载设备失败:', error);
    } finally {
      setLoading(false);
    }
  }, []);

  // The first load waits for the first paint: an idle callback (at most 200 ms), else 100 ms. The NetBox data
  // source's settings are read beside it.
  useEffect(() => {
    const first = () => {
      void reload();
      deviceStore
        .loadDataSourceConfig()
        .then((sources) => sources.netbox && setNetboxSettings(sources.netbox))
        .catch((error) => console.error('加载数据源配置失败:', error));
    };
    if (typeof window.requestIdleCallback === 'function') {
      const handle = window.requestIdleCallback(first, { timeout: 200 });
      return () => window.cancelIdleCallback(handle);
    }
    const timer = setTimeout(first, 100);
    return () => clearTimeout(timer);
  }, [reload]);

  const syncNetbox = async (settings: NetboxSettings) => {
    setNetboxSyncing(true);
    setNetboxResult(null);
    try {
      await runNetboxSync(settings, t, setNetboxStatus, setNetboxResult, reload);
    } finally {
      setNetboxSyncing(false);
    }
  };

  // A finished inspection carries its score and report into the list and the details at once.
  useEffect(() => {
    const completed = (event: Event) => {
      const detail = (event as CustomEvent<{ deviceId?: string; report?: DeviceRecord['healthReport'] }>).detail;
      if (!detail?.deviceId || !detail.report) return;
      const report = detail.report;
      setList((old) =>
        old.map((d) =>
          d.id === detail.deviceId ? { ...d, healthScore: typeof report.score === 'number' ? report.score : d.healthScore, healthReport: report } : d,
        ),
      );
    };
    window.addEventListener('kalvenor:inspection-task-completed', completed);
    return () => window.removeEventListener('kalvenor:inspection-task-completed', completed);
  }, []);

  // A terminal that reached a device changed its state; show it.
  useEffect(() => {
    const changed = () => void reload();
    window.addEventListener(devicesChangedEvent, changed);
    return () => window.removeEventListener(devicesChangedEvent, changed);
  }, [reload]);

  const select = useCallback((id: string) => {
    setSelectedId(id);
    if (window.innerWidth < 1120) requestAnimationFrame(() => detailsRef.current?.scrollIntoView({ behavior: 'smooth', block: 'start' }));
  }, []);

  // Deep links, once the list has loaded.
  useEffect(() => {
    if (!loadedOnce) return;
    const configId = localStorage.getItem('openConfigDeviceId');
    if (configId) {
      localStorage.removeItem('openConfigDeviceId');
      const device = list.find((d) => d.id === configId);
      if (device) setConfigFor(device);
    }
    const openId = localStorage.getItem('openDeviceId');
    if (openId) {
      localStorage.removeItem('openDeviceId');
      if (list.some((d) => d.id === openId)) select(openId);
    }
  }, [loadedOnce]); // eslint-disable-line react-hooks/exhaustive-deps

  const queryId = searchParams.get('deviceId');
  useEffect(() => {
    if (!loadedOnce) return;
    if (!queryId) {
      appliedQuery.current = null;
      setFocusId(null);
      return;
    }
    if (appliedQuery.current === queryId) return;
    appliedQuery.current = queryId;
    setFocusId(queryId);
    setSearch('');
    setFilters(devicePage.allFilters);
    setPage(1);
    if (list.some((d) => d.id === queryId)) select(queryId);
  }, [queryId, loadedOnce]); // eslint-disable-line react-hooks/exhaustive-deps

  const options = useMemo(() => devicePage.filterOptions(list), [list]);
  // A vendor family no device has any more resets its filter.
  useEffect(() => {
    if (filters.vendor !== 'all' && !options.vendors.includes(filters.vendor as never)) setFilters((f) => ({ ...f, vendor: 'all' }));
  }, [options, filters.vendor]);

  const filtered = useMemo(
    () => devicePage.sortDevices(devicePage.filterDevices(list, { search, ...filters, focusId }), sort.key, sort.direction),
    [list, search, filters, focusId, sort],
  );
  const shown = devicePage.pageOf(filtered, page, pageSize);
  const pages = devicePage.pageCount(filtered.length, pageSize);
  useEffect(() => {
    if (page > pages) setPage(pages);
  }, [page, pages]);
  const stats = devicePage.statistics(filtered);
  const selected = useMemo(() => list.find((d) => d.id === selectedId) ?? null, [list, selectedId]);
  const tickedDevices = list.filter((d) => ticked.has(d.id));
  const backupCapable = tickedDevices.filter(devicePage.isBackupCapable);
  const withChannel = tickedDevices.filter((d) => devicePage.collectionChannel(d) !== null);

  const changeSearch = (text: string) => {
    setSearch(text);
    setFocusId(null);
    setPage(1);
  };
  const changeFilter = (key: keyof typeof devicePage.allFilters, value: string) => {
    setFilters((f) => ({ ...f, [key]: value }));
    setFocusId(null);
    setPage(1);
  };
  const toggle = (id: string) =>
    setTicked((old) => {
      const next = new Set(old);
      if (next.has(id)) next.delete(id);
      else next.add(id);
      return next;
    });
  const togglePage = () =>
    setTicked((old) => {
      const next = new Set(old);
      const all = shown.items.length > 0 && shown.items.every((d) => next.has(d.id));
      for (const device of shown.items) {
        if (all) next.delete(device.id);
        else next.add(device.id);
      }
      return next;
    });
  const markCollecting = (id: string, running: boolean) =>
    setCollecting((old) => {
      const next = new Set(old);
      if (running) next.add(id);
      else next.delete(id);
      return next;
    });

  // A device chosen in the link relations: selected, ticked, searched for, with the filters reset.
  const showLinkedDevice = (device: DeviceRecord) => {
    setTicked((old) => new Set(old).add(device.id));
    setSearch(device.ip || device.name || '');
    setFilters(devicePage.allFilters);
    setFocusId(device.id);
    setPage(1);
    select(device.id);
  };

  const showAlerts = () => {
    const device = filtered.find((d) => devicePage.unresolvedAlerts(d) > 0);
    if (!device) return;
    select(device.id);
    requestAnimationFrame(() => alertsRef.current?.scrollIntoView({ behavior: 'smooth', block: 'start' }));
  };

  const inspect = async (device: DeviceRecord) => {
    const c = (key: string) => t(`devicePage.chineseOnly.${key}`);
    const title = t('devicePage.inspection.cannotRun');
    if (!devicePage.collectionChannel(device)) {
      return showNotice({
        title,
        message: devices.isLinuxDevice(device) ? t('devicePage.inspection.linux') : t('devicePage.inspection.noChannel'),
        primaryLabel: t('devicePage.inspection.configureSsh'),
        onPrimary: () => setConnection({ kind: 'ssh', device }),
      });
    }
    if (!(await getActiveModelConfig())) {
      if (await confirmDialog({ title: c('cannotRun'), message: c('noModel'), primaryLabel: c('goSettings') })) navigate('/model-settings');
      return;
    }
    if (inspectionTaskRuntime.activeTaskOf(device.id)) {
      inspectionTaskRuntime.setPanelOpen(true);
      return showNotice({ title: c('inspectionRunning'), message: c('inspectionRunningMessage') });
    }
    inspectionTaskRuntime.start(device);
    showNotice({ title: t('inspection.start.startedTitle'), message: t('inspection.start.startedMessage') });
  };

  // With an enabled NetBox source, refreshing syncs it in the panel.
  const refresh = async () => {
    const netbox = (await deviceStore.loadDataSourceConfig()).netbox;
    if (netbox?.enabled && netbox.url && netbox.token) {
      setNetboxSettings(netbox);
      setNetboxOpen(true);
      await syncNetbox(netbox);
    } else await reload();
  };

  const oneClickTasks = useOneClickTasks(
    list.filter((d) => ticked.has(d.id)),
    reload,
  );
  const oneClick = (kind: 'backup' | 'collect' | 'inspect') =>
    void oneClickTasks.start(kind === 'collect' ? 'collection' : kind === 'inspect' ? 'inspection' : 'backup');

  const saveConnection = async (
    device: DeviceRecord,
    member: 'sshConfig' | 'telnetConfig' | 'snmpConfig',
    config: Record<string, unknown>,
    collect: boolean,
  ): Promise<boolean> => {
    connectionTemplates.writeFlag('autoCollect', collect);
    try {
      const updated = await deviceStore.updateDevice(device.id, { [member]: config });
      if (!updated) {
        notice(t('connectionTemplates.dialog.updateFailed'));
        return false;
      }
      await reload();
      setSelectedId(updated.id);
      if (collect) {
        const fresh = await deviceStore.getDevice(updated.id);
        if (fresh) {
          void inventoryHandOver
            .runAutomatedCollection([fresh], t('connectionTemplates.apply.collectDialog'))
            .catch((error) => console.error('自动化采集启动失败:', error));
        }
      }
      return true;
    } catch (error) {
      console.error('保存连接配置失败:', error);
      notice(shownError(error));
      return false;
    }
  };

  const saveForm = async (record: DeviceFormRecord) => {
    const editing = form?.device;
    if (!editing) {
      let created: DeviceRecord;
      try {
        created = await deviceStore.createDevice(storeFields(record) as NewDevice);
      } catch (error) {
        notice(t('devices.notices.addFailed', { message: shownError(error) }));
        return;
      }
      await reload();
      setSelectedId(created.id);
      setForm(null);
      // A new device is only useful once it can be reached: its connection settings come next, SSH first
      // (the dialog switches to Telnet), ready to test before saving.
      setConnection({ kind: 'ssh', device: created, onboarding: true });
      return;
    }
    try {
      const updated = await deviceStore.updateDevice(editing.id, storeFields(record, editing.metadata));
      if (!updated) {
        notice(t('devices.notices.updateFailed'));
        return;
      }
      await reload();
      setSelectedId(updated.id);
      setForm(null);
    } catch (error) {
      notice(t('devices.notices.editFailed', { message: shownError(error) }));
    }
  };

  const deleteOne = async (device: DeviceRecord) => {
    const confirmed = await confirmDialog({
      title: t('devices.notices.deleteTitle'),
      message: t('devices.notices.deleteMessage'),
      primaryLabel: t('devices.notices.deleteConfirm'),
      secondaryLabel: t('devices.notices.deleteCancel'),
    });
    if (!confirmed) return;
    try {
      await deviceStore.deleteDevice(device.id);
      if (selectedId === device.id) setSelectedId(null);
      await reload();
    } catch (error) {
      console.error('删除设备失败:', error);
      notice(t('devices.notices.deleteFailed'));
    }
  };

  const deleteTicked = async () => {
    const ids = list.filter((d) => ticked.has(d.id)).map((d) => d.id);
    // Ticks of devices removed elsewhere stay until the next reload; they count as failed.
    for (const id of ticked) if (!ids.includes(id)) ids.push(id);
    if (ids.length === 0) return notice(t('devices.notices.selectFirst'));
    const confirmed = await confirmDialog({
      title: t('devices.notices.batchTitle'),
      message: t('devices.notices.batchMessage', { n: ids.length, count: ids.length }),
      primaryLabel: t('devices.delete'),
      secondaryLabel: t('devices.form.cancel'),
    });
    if (!confirmed) return;
    try {
      const { deleted, missing } = await deviceStore.deleteDevices(ids);
      if (selectedId && ticked.has(selectedId)) setSelectedId(null);
      setTicked(new Set());
      await reload();
      notice(missing > 0 ? t('devices.notices.batchDonePartial', { d: deleted, m: missing }) : t('devices.notices.batchDone', { d: deleted, count: deleted }));
    } catch (error) {
      notice(`${t('devices.notices.deleteFailed')}: ${shownError(error)}`);
    }
  };

  const exportCsv = async () => {
    let text: string;
    try {
      const chosen = ticked.size > 0 ? (await deviceStore.exportDevices()).devices.filter((d) => ticked.has(d.id)) : list;
      text = deviceCsv.devicesCsv(chosen);
    } catch (error) {
      console.error('导出设备数据失败:', error);
      return notice(t('devices.notices.exportFailed'));
    }
    await saveCsv(`devices-${deviceCsv.csvFileDate()}.csv`, text);
  };

  const saveTemplate = async () => {
    await saveCsv('devices-import-template.csv', deviceCsv.importTemplateCsv(currentLanguage()));
  };

  const importCsv = async () => {
    try {
      const bytes = await pickCsvBytes(fileInput.current);
      if (!bytes) return;
      const records = deviceCsv.recordsFromCsv(deviceCsv.decodeCsvBytes(bytes));
      if (records.length === 0) return notice(t('devices.notices.noRecords'));
      let sshTemplate: ReturnType<typeof inventoryHandOver.applySshTemplateOnImport>;
      try {
        sshTemplate = inventoryHandOver.applySshTemplateOnImport();
      } catch (error) {
        return notice(shownError(error));
      }
      const { kept, missingFields, invalidAddresses, duplicates } = deviceCsv.importableRecords(records);
      // One dialog shows at a time: the skipped rows are reported, each by its line, together with the outcome.
      const lines = (list: number[]) =>
        list.slice(0, 20).join(t('devices.notices.joiner')) + (list.length > 20 ? t('devices.notices.moreLines', { n: list.length - 20 }) : '');
      const skipped = [
        ...(missingFields.length > 0
          ? [
              `${t('devices.notices.skipped', { n: missingFields.length, count: missingFields.length })} ${t('devices.notices.atLines', { lines: lines(missingFields), count: missingFields.length })}`,
            ]
          : []),
        ...invalidAddresses.slice(0, 20).map(({ line, ip }) => t(ip ? 'devices.notices.invalidAddress' : 'devices.notices.missingAddress', { line, ip })),
        ...duplicates.slice(0, 20).map(({ line, ip, firstLine }) => t('devices.notices.duplicateAddress', { line, ip, first: firstLine })),
      ];
      const beyond = Math.max(0, invalidAddresses.length - 20) + Math.max(0, duplicates.length - 20);
      if (beyond > 0) skipped.push(t('devices.notices.moreSkipped', { n: beyond, count: beyond }));
      if (kept.length === 0) return notice([...skipped, t('devices.notices.noneValid')].join('\n'));
      const completed = kept.map((record) => {
        let ssh: ReturnType<NonNullable<typeof sshTemplate>> | null | undefined;
        if (sshTemplate && record.ip) {
          try {
            ssh = sshTemplate(record.ip);
          } catch (error) {
            console.error('SSH 模板应用失败:', error);
            ssh = null;
          }
        }
        return deviceCsv.completeImportedRecord(record, t('devices.notices.unnamed'), ssh);
      });
      const { added, updated } = await deviceStore.importDevices(completed, true);
      await reload();
      const outcome = [t('devices.notices.imported', { a: added.length, count: added.length }), t('devices.notices.updated', { u: updated.length })];
      notice([...skipped, outcome.join(t('devices.notices.joiner'))].join('\n'));
      if (sshTemplate && connectionTemplates.readFlag('autoCollect')) {
        await inventoryHandOver.runAutomatedCollection([...added, ...updated], t('devices.notices.autoCollectTitle'));
      }
    } catch (error) {
      console.error('导入设备数据失败:', error);
      notice(`${t('devices.notices.importFailed')}: ${shownError(error)}`);
    }
  };

  return (
    <section className="kv-devices" data-testid="devices-page">
      <header className="kv-devices-header">
        <h1>{t('devices.title')}</h1>
        <MonitoringSwitches devices={list} setDevices={setList} />
      </header>
      <DeviceToolbar
        search={search}
        filters={filters}
        options={options}
        view={view}
        tickedCount={ticked.size}
        backupCount={backupCapable.length}
        channelCount={withChannel.length}
        onSearch={changeSearch}
        onFilter={changeFilter}
        onView={(next) => {
          setView(next);
          setPage(1);
        }}
        onOneClick={oneClick}
        onAdd={() => setForm({})}
      >
        <MoreMenu label={t('devices.more')}>
          {(close) => {
            const item = (testId: string, label: string, run: () => void, extra: { disabled?: boolean; title?: string } = {}) => (
              <button
                type="button"
                role="menuitem"
                disabled={extra.disabled}
                title={extra.title}
                onClick={() => {
                  close();
                  run();
                }}
                data-testid={testId}
              >
                {label}
              </button>
            );
            return (
              <>
                <div className="kv-menu-group">{t('devices.data')}</div>
                {item('menu-import', t('devices.import'), () => void importCsv())}
                {item('menu-template', t('devices.template'), () => void saveTemplate())}
                {item('menu-export', t('devices.export'), () => void exportCsv())}
                <hr />
                <div className="kv-menu-group">{t('connectionTemplates.menuSection')}</div>
                {item('menu-command-templates', t('connectionTemplates.menuCommands'), () => setCommandEditorFor({ mode: 'vendor' }))}
                {item('menu-ai-prompts', t('devicePage.aiPrompts'), () => setPromptEditor(true))}
                {item('menu-ssh-templates', t('connectionTemplates.menuSsh'), () => setManager('ssh'))}
                {item('menu-telnet-templates', t('connectionTemplates.menuTelnet'), () => setManager('telnet'))}
                {item('menu-snmp-templates', t('connectionTemplates.menuSnmp'), () => setManager('snmp'))}
                <hr />
                <div className="kv-menu-group">{t('devicePage.menuOperations')}</div>
                {item('menu-scheduled-backup', t('devicePage.scheduledBackup'), () => setScheduleOpen(true), {
                  disabled: ticked.size > 0 && backupCapable.length === 0,
                  title: ticked.size > 0 ? t('devicePage.scheduledBackupTip', { n: backupCapable.length }) : t('devicePage.scheduledBackupIdle'),
                })}
                {item('menu-delete-selected', t('devices.deleteSelected'), () => void deleteTicked(), {
                  title: ticked.size > 0 ? t('devicePage.deleteSelectedTip', { n: ticked.size, count: ticked.size }) : t('devicePage.deleteSelectFirst'),
                })}
                {item('menu-task-history', t('devicePage.taskHistory'), () => window.dispatchEvent(new CustomEvent(brandConfig.openTaskHistoryEvent)))}
                {item('menu-refresh', t('devicePage.refresh'), () => void refresh())}
                {item('menu-data-source', t('devicePage.dataSourceSync'), () => setNetboxOpen(true))}
              </>
            );
          }}
        </MoreMenu>
        <input ref={fileInput} type="file" accept=".csv" hidden />
      </DeviceToolbar>
      <div className={`kv-devices-body${selected ? '' : ' kv-no-details'}`}>
        <div className="kv-devices-list">
          <DeviceList
            view={view}
            total={list.length}
            items={shown.items}
            loading={loading}
            selectedId={selectedId}
            ticked={ticked}
            sort={sort}
            onSort={(key) => {
              setSort((current) => devicePage.nextSort(current, key));
              setPage(1);
            }}
            onSelect={(device) => select(device.id)}
            onToggle={toggle}
            onTogglePage={togglePage}
            onEdit={(device) => setForm({ device })}
            onDelete={(device) => void deleteOne(device)}
            onHealth={(device) => (device.healthReport ? setHealthReportOf(device) : notice(t('devicePage.noReport')))}
          />
          <DeviceFooter
            loading={loading}
            total={filtered.length}
            page={shown.page}
            pages={pages}
            size={pageSize}
            stats={stats}
            onPage={setPage}
            onSize={(size) => {
              setPageSize(size);
              setPage(1);
            }}
            onAlerts={showAlerts}
          />
        </div>
        <div ref={detailsRef}>
          {selected && (
            <DeviceDetails
              key={selected.id}
              device={selected}
              collecting={collecting.has(selected.id)}
              alertsRef={alertsRef}
              onClose={() => setSelectedId(null)}
              onCollecting={(running) => markCollecting(selected.id, running)}
              onChanged={async () => {
                const id = selected.id;
                await reload();
                setSelectedId(id);
              }}
              onCommandTemplates={() => setCommandEditorFor({ mode: 'device', device: selected })}
              onConfiguration={() => setConfigFor(selected)}
              onInspection={() => void inspect(selected)}
              devices={list}
              onLinkDevice={showLinkedDevice}
              onConnection={(kind) => setConnection({ kind, device: selected })}
            />
          )}
        </div>
      </div>
      {form && <DeviceForm device={form.device} stored={list} onSave={saveForm} onClose={() => setForm(null)} />}
      {manager && (
        <TemplateManager
          key={manager}
          protocol={manager}
          ticked={tickedDevices}
          apply={applyByProtocol[manager]}
          onApplied={reload}
          onClose={() => setManager(null)}
        />
      )}
      {connection && (
        <ConnectionDialog
          kind={connection.kind}
          device={connection.device}
          onKind={connection.onboarding ? (kind) => setConnection({ ...connection, kind }) : undefined}
          save={(member, config, collect) => saveConnection(connection.device, member, config, collect)}
          onClose={() => setConnection(null)}
        />
      )}
      {commandEditorFor && (
        <CommandEditor
          mode={commandEditorFor.mode}
          device={commandEditorFor.device}
          filtered={filtered}
          ticked={tickedDevices}
          all={list}
          onClose={() => setCommandEditorFor(null)}
        />
      )}
      {netboxOpen && (
        <DataSourceSyncModal
          netboxConfig={netboxSettings}
          onNetboxConfigChange={setNetboxSettings}
          onSync={() => void syncNetbox(netboxSettings)}
          onCancel={() => setNetboxOpen(false)}
          isSyncing={netboxSyncing}
          syncResult={netboxResult}
          syncProgress={netboxStatus}
        />
      )}
      {oneClickTasks.dialog}
      {configFor && <ConfigManagementDialog device={configFor} onClose={() => setConfigFor(null)} onDeviceChanged={() => void reload()} />}
      {scheduleOpen && (
        <ScheduledBackupDialog
          capable={list.filter(isBackupCapable)}
          ticked={list.filter((d) => ticked.has(d.id) && isBackupCapable(d))}
          onClose={() => setScheduleOpen(false)}
          onDevicesChanged={reload}
        />
      )}
      {promptEditor && <InspectionPromptEditor onClose={() => setPromptEditor(false)} />}
      {healthReportOf?.healthReport && (
        <HealthReportModal report={healthReportOf.healthReport as unknown as HealthReport} device={healthReportOf} onClose={() => setHealthReportOf(null)} />
      )}
    </section>
  );
}

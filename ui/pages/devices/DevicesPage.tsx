import { useLayoutEffect, useMemo, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { useNavigate } from 'react-router';
import { getActiveModelConfig } from '../../workbench/models';
import { inspectionTaskRuntime } from '../../workbench/inspection';
import type { HealthReport } from '../../workbench/inspection/health';
import * as devicePage from '../../operations/devicePage';
import * as devices from '../../devices';
import { deviceStore } from '../../devices';
import * as connectionTemplates from '../../devices/connectionTemplates';
import * as inventoryHandOver from '../../operations/inventoryHandOver';
import type { DeviceRecord } from '../../devices';
import { confirmDialog, showNotice } from '../../shell/dialog';
import { CommandEditor } from './CommandEditor';
import { ConnectionDialog, type ConnectionKind } from './ConnectionDialogs';
import { DeviceForm } from './DeviceForm';
import { DeviceDetails } from './DeviceDetails';
import { DeviceFooter, DeviceList } from './DeviceList';
import { DeviceMoreMenu } from './DeviceMoreMenu';
import { DeviceToolbar } from './DeviceToolbar';
import { MonitoringSwitches } from './MonitoringSwitches';
import { DataSourceSyncModal } from './DataSourceSyncModal';
import { HealthReportModal } from './inspection/HealthReportModal';
import { InspectionPromptEditor } from './inspection/InspectionPromptEditor';
import { TemplateManager } from './TemplateManager';
import { ConfigManagementDialog } from './ConfigManagementDialog';
import { useOneClickTasks } from './OneClickTasks';
import { ScheduledBackupDialog } from './ScheduledBackupDialog';
import { isBackupCapable } from '../../devices/backgroundTasks';
import { notice } from './deviceNotice';
import { useDeviceCsvExchange } from './useDeviceCsvExchange';
import { useDeviceDeepLinks } from './useDeviceDeepLinks';
import { useDeviceFilters } from './useDeviceFilters';
import { useDeviceList } from './useDeviceList';
import { useDeviceRecordActions } from './useDeviceRecordActions';
import { useNetboxSync } from './useNetboxSync';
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

export default function DevicesPage() {
  const { t } = useTranslation();
  const navigate = useNavigate();
  const { list, setList, loading, loadedOnce, selectedId, setSelectedId, ticked, setTicked, reload, select, detailsRef } = useDeviceList();
  const deviceFilters = useDeviceFilters(list);
  const { search, filters, setFilters, setSearch, setFocusId, sort, setSort, view, setView, pageSize, setPageSize, setPage } = deviceFilters;
  const { options, filtered, shown, pages, stats, changeSearch, changeFilter } = deviceFilters;
  const netbox = useNetboxSync(reload);
  const { netboxSettings, setNetboxSettings, netboxOpen, setNetboxOpen, netboxSyncing, netboxResult, netboxStatus, syncNetbox, refresh } = netbox;
  const [collecting, setCollecting] = useState<Set<string>>(new Set());
  const [form, setForm] = useState<{ device?: DeviceRecord } | null>(null);
  const [manager, setManager] = useState<connectionTemplates.Protocol | null>(null);
  const [connection, setConnection] = useState<{ kind: ConnectionKind; device: DeviceRecord; onboarding?: boolean } | null>(null);
  const [commandEditorFor, setCommandEditorFor] = useState<{ mode: 'vendor' | 'device'; device?: DeviceRecord } | null>(null);
  const [promptEditor, setPromptEditor] = useState(false);
  const [healthReportOf, setHealthReportOf] = useState<DeviceRecord | null>(null);
  const [configFor, setConfigFor] = useState<DeviceRecord | null>(null);
  const [scheduleOpen, setScheduleOpen] = useState(false);
  const fileInput = useRef<HTMLInputElement>(null);
  const alertsRef = useRef<HTMLElement | null>(null);
  const { exportCsv, saveTemplate, importCsv } = useDeviceCsvExchange(list, ticked, reload, fileInput);
  const { saveConnection, saveForm, deleteOne, deleteTicked } = useDeviceRecordActions({
    list,
    ticked,
    setTicked,
    selectedId,
    setSelectedId,
    form,
    setForm,
    setConnection,
    reload,
  });

  // The first load is asked for as soon as the page is in the document, before its first frame is laid out and
  // painted, so the core reads the list meanwhile; the answer is taken in after that paint. The NetBox data source's
  // settings are read beside it.
  useLayoutEffect(() => {
    void reload();
    deviceStore
      .loadDataSourceConfig()
      .then((sources) => sources.netbox && setNetboxSettings(sources.netbox))
      .catch((error) => console.error('加载数据源配置失败:', error));
  }, [reload, setNetboxSettings]);

  useDeviceDeepLinks({ list, loadedOnce, select, deviceFilters, openConfiguration: setConfigFor });

  const selected = useMemo(() => list.find((d) => d.id === selectedId) ?? null, [list, selectedId]);
  const tickedDevices = list.filter((d) => ticked.has(d.id));
  const backupCapable = tickedDevices.filter(devicePage.isBackupCapable);
  const withChannel = tickedDevices.filter((d) => devicePage.collectionChannel(d) !== null);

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

  const oneClickTasks = useOneClickTasks(
    list.filter((d) => ticked.has(d.id)),
    reload,
  );
  const oneClick = (kind: 'backup' | 'collect' | 'inspect') =>
    void oneClickTasks.start(kind === 'collect' ? 'collection' : kind === 'inspect' ? 'inspection' : 'backup');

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
        <DeviceMoreMenu
          tickedCount={ticked.size}
          backupCount={backupCapable.length}
          onImport={() => void importCsv()}
          onTemplate={() => void saveTemplate()}
          onExport={() => void exportCsv()}
          onCommandTemplates={() => setCommandEditorFor({ mode: 'vendor' })}
          onPrompts={() => setPromptEditor(true)}
          onTemplates={setManager}
          onScheduledBackup={() => setScheduleOpen(true)}
          onDeleteTicked={() => void deleteTicked()}
          onRefresh={() => void refresh()}
          onDataSource={() => setNetboxOpen(true)}
        />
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
        <div className="kv-details-slot" ref={detailsRef}>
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

import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';
import * as devices from '../../devices';
import { deviceStore } from '../../devices';
import * as commandSets from '../../devices/commandSets';
import * as deviceCommands from '../../devices/deviceCommands';
import * as commandEditor from '../../devices/commandEditor';
import * as connectionTemplates from '../../devices/connectionTemplates';
import * as deviceCsv from '../../devices/deviceCsv';
import * as pendingSeams from '../../devices/pendingSeams';
import type { DeviceRecord, NewDevice } from '../../devices';
import { confirmDialog, showNotice } from '../../shell/dialog';
import { translate } from '../../shell/i18n';
import { currentLanguage } from '../../shell/language';
import { dialog, errorText, fs, hasCore, isDesktop } from '../../shell/native';
import { saveTextFile } from '../../shell/saveTextFile';
import { CommandEditor } from './CommandEditor';
import { ConnectionDialog, ConnectionSections, type ConnectionKind } from './ConnectionDialogs';
import { DeviceForm, type DeviceFormRecord } from './DeviceForm';
import { CollectionPanel } from './CollectionPanel';
import { LinksSection } from './LinkRelationsDialog';
import { TemplateManager } from './TemplateManager';
import { ConfigManagementDialog } from './ConfigManagementDialog';
import { OneClickButtons } from './OneClickTasks';
import { ScheduledBackupDialog } from './ScheduledBackupDialog';
import { isBackupCapable } from '../../devices/backgroundTasks';
import { brandConfig } from '../../shell/brand';
import './devices.css';

// Under the loopback test bridge (test runs only) the browser tests reach every inventory operation here.
if (hasCore && !isDesktop && typeof window !== 'undefined') {
  Object.assign(window, { __kalvenorDevices: { ...devices, ...deviceStore, ...commandSets, ...deviceCommands, ...deviceCsv, ...pendingSeams } });
}

// The page's template appliers: writes through the device store, collection through its hand-over point.
const templateApplier = connectionTemplates.createTemplateApplier({
  store: deviceStore,
  runAutomatedCollection: (list, title) => pendingSeams.runAutomatedCollection(list, title),
});
const applyByProtocol = {
  ssh: templateApplier.applySshTemplate,
  telnet: templateApplier.applyTelnetTemplate,
  snmp: templateApplier.applySnmpTemplate,
};

if (hasCore && !isDesktop && typeof window !== 'undefined') {
  Object.assign(window, {
    __kalvenorTemplates: {
      sshTemplateToConfig: connectionTemplates.sshTemplateToConfig,
      telnetTemplateToConfig: connectionTemplates.telnetTemplateToConfig,
      snmpTemplateToConfig: connectionTemplates.snmpTemplateToConfig,
      ...templateApplier,
      applyCommandProfile: commandEditor.applyCommandProfile,
    },
  });
}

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
    showNotice({ title: translate('devices.notices.exportErrorTitle'), message: errorText(error) });
    return null;
  });
  if (outcome?.kind === 'saved') {
    showNotice({ title: translate('devices.notices.exportDoneTitle'), message: translate('devices.notices.savedTo', { path: outcome.path }) });
  } else if (outcome?.kind === 'download') {
    showNotice({ title: translate('devices.notices.downloadTitle'), message: translate('devices.notices.downloadStarted', { name }) });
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

function StatusLabel({ status }: { status?: string }) {
  const { t } = useTranslation();
  if (!status) return <>-</>;
  return <>{['online', 'offline', 'warning', 'error'].includes(status) ? t(`devices.status.${status}`) : status}</>;
}

function vendorLabel(vendor: string | undefined, t: (key: string) => string): string {
  if (!vendor) return '—';
  return (devices.vendorFamilies as readonly string[]).includes(vendor) ? t(`devices.vendors.${vendor}`) : vendor;
}

export default function DevicesPage() {
  const { t } = useTranslation();
  const [list, setList] = useState<DeviceRecord[]>([]);
  const [loading, setLoading] = useState(true);
  const [selectedId, setSelectedId] = useState<string | null>(null);
  const [ticked, setTicked] = useState<Set<string>>(new Set());
  const [form, setForm] = useState<{ device?: DeviceRecord } | null>(null);
  const [menuOpen, setMenuOpen] = useState(false);
  const [manager, setManager] = useState<connectionTemplates.Protocol | null>(null);
  const [connection, setConnection] = useState<{ kind: ConnectionKind; device: DeviceRecord } | null>(null);
  const [commandEditorFor, setCommandEditorFor] = useState<{ mode: 'vendor' | 'device'; device?: DeviceRecord } | null>(null);
  const fileInput = useRef<HTMLInputElement>(null);
  const [configFor, setConfigFor] = useState<DeviceRecord | null>(null);
  const [scheduleOpen, setScheduleOpen] = useState(false);

  const reload = useCallback(async () => {
    setLoading(true);
    try {
      const loaded = await deviceStore.loadDevices();
      setList(loaded);
      setSelectedId((id) => (id && loaded.some((d) => d.id === id) ? id : null));
      setTicked((old) => new Set([...old].filter((id) => loaded.some((d) => d.id === id))));
    } catch (error) {
      console.error('加载设备失败:', error);
    } finally {
      setLoading(false);
    }
  }, []);

  useEffect(() => {
    void reload();
  }, [reload]);

  // The workbench opens a device's configuration dialog through "openConfigDeviceId" once the list is there.
  useEffect(() => {
    if (loading) return;
    let id: string | null = null;
    try {
      id = localStorage.getItem('openConfigDeviceId');
      if (id) localStorage.removeItem('openConfigDeviceId');
    } catch {
      id = null;
    }
    const device = id ? list.find((d) => d.id === id) : undefined;
    if (device) setConfigFor(device);
  }, [loading, list]);

  const selected = useMemo(() => list.find((d) => d.id === selectedId) ?? null, [list, selectedId]);
  const allTicked = list.length > 0 && list.every((d) => ticked.has(d.id));

  const toggle = (id: string) =>
    setTicked((old) => {
      const next = new Set(old);
      if (next.has(id)) next.delete(id);
      else next.add(id);
      return next;
    });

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
          void pendingSeams
            .runAutomatedCollection([fresh], t('connectionTemplates.apply.collectDialog'))
            .catch((error) => console.error('自动化采集启动失败:', error));
        }
      }
      return true;
    } catch (error) {
      console.error('保存连接配置失败:', error);
      notice(errorText(error));
      return false;
    }
  };

  const openFromMenu = (open: () => void) => {
    setMenuOpen(false);
    open();
  };

  const saveForm = async (record: DeviceFormRecord) => {
    const editing = form?.device;
    if (!editing) {
      let created: DeviceRecord;
      try {
        created = await deviceStore.createDevice({ ...storeFields(record), status: 'offline' } as NewDevice);
      } catch (error) {
        notice(t('devices.notices.addFailed', { message: errorText(error) }));
        return;
      }
      await reload();
      setSelectedId(created.id);
      setForm(null);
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
      notice(t('devices.notices.editFailed', { message: errorText(error) }));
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
    setMenuOpen(false);
    const ids = list.filter((d) => ticked.has(d.id)).map((d) => d.id);
    // Ticks of devices removed elsewhere stay until the next reload; they count as failed.
    for (const id of ticked) if (!ids.includes(id)) ids.push(id);
    if (ids.length === 0) return notice(t('devices.notices.selectFirst'));
    const confirmed = await confirmDialog({
      title: t('devices.notices.batchTitle'),
      message: t('devices.notices.batchMessage', { n: ids.length }),
      primaryLabel: t('devices.delete'),
      secondaryLabel: t('devices.form.cancel'),
    });
    if (!confirmed) return;
    try {
      const { deleted, missing } = await deviceStore.deleteDevices(ids);
      if (selectedId && ticked.has(selectedId)) setSelectedId(null);
      setTicked(new Set());
      await reload();
      notice(
        missing > 0
          ? t('devices.notices.batchDonePartial', { d: deleted, m: missing })
          : t('devices.notices.batchDone', { d: deleted }),
      );
    } catch (error) {
      notice(`${t('devices.notices.deleteFailed')}: ${errorText(error)}`);
    }
  };

  const exportCsv = async () => {
    setMenuOpen(false);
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
    setMenuOpen(false);
    await saveCsv('devices-import-template.csv', deviceCsv.importTemplateCsv(currentLanguage()));
  };

  const importCsv = async () => {
    setMenuOpen(false);
    try {
      const bytes = await pickCsvBytes(fileInput.current);
      if (!bytes) return;
      const records = deviceCsv.recordsFromCsv(deviceCsv.decodeCsvBytes(bytes));
      if (records.length === 0) return notice(t('devices.notices.noRecords'));
      let sshTemplate: ReturnType<typeof pendingSeams.applySshTemplateOnImport>;
      try {
        sshTemplate = pendingSeams.applySshTemplateOnImport();
      } catch (error) {
        return notice(errorText(error));
      }
      const { kept, dropped } = deviceCsv.importableRecords(records);
      // One dialog shows at a time: the skipped rows are reported together with the outcome.
      const skipped = dropped > 0 ? [t('devices.notices.skipped', { n: dropped })] : [];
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
      const outcome = [t('devices.notices.imported', { a: added.length }), t('devices.notices.updated', { u: updated.length })];
      notice([...skipped, outcome.join(t('devices.notices.joiner'))].join('\n'));
      if (sshTemplate && connectionTemplates.readFlag('autoCollect')) {
        await pendingSeams.runAutomatedCollection([...added, ...updated], t('devices.notices.autoCollectTitle'));
      }
    } catch (error) {
      console.error('导入设备数据失败:', error);
      notice(`${t('devices.notices.importFailed')}: ${errorText(error)}`);
    }
  };

  return (
    <section className="kv-devices" data-testid="devices-page">
      <header className="kv-devices-header">
        <h1>{t('devices.title')}</h1>
        <div className="kv-devices-actions">
          <OneClickButtons ticked={list.filter((d) => ticked.has(d.id))} onDevicesChanged={reload} />
          <button type="button" className="kv-button kv-primary" onClick={() => setForm({})} data-testid="add-device">
            {t('devices.add')}
          </button>
          <div className="kv-menu">
            <button type="button" className="kv-button" aria-expanded={menuOpen} onClick={() => setMenuOpen((v) => !v)} data-testid="more-menu">
              {t('devices.more')}
            </button>
            {menuOpen && (
              <div className="kv-menu-panel" role="menu">
                <div className="kv-menu-group">{t('devices.data')}</div>
                <button type="button" role="menuitem" onClick={() => void importCsv()} data-testid="menu-import">{t('devices.import')}</button>
                <button type="button" role="menuitem" onClick={() => void saveTemplate()} data-testid="menu-template">{t('devices.template')}</button>
                <button type="button" role="menuitem" onClick={() => void exportCsv()} data-testid="menu-export">{t('devices.export')}</button>
                <hr />
                <div className="kv-menu-group">{t('connectionTemplates.menuSection')}</div>
                <button type="button" role="menuitem" onClick={() => openFromMenu(() => setCommandEditorFor({ mode: 'vendor' }))} data-testid="menu-command-templates">{t('connectionTemplates.menuCommands')}</button>
                <button type="button" role="menuitem" onClick={() => openFromMenu(() => setManager('ssh'))} data-testid="menu-ssh-templates">{t('connectionTemplates.menuSsh')}</button>
                <button type="button" role="menuitem" onClick={() => openFromMenu(() => setManager('telnet'))} data-testid="menu-telnet-templates">{t('connectionTemplates.menuTelnet')}</button>
                <button type="button" role="menuitem" onClick={() => openFromMenu(() => setManager('snmp'))} data-testid="menu-snmp-templates">{t('connectionTemplates.menuSnmp')}</button>
                <hr />
                <button type="button" role="menuitem" onClick={() => openFromMenu(() => setScheduleOpen(true))} data-testid="menu-scheduled-backup">{t('scheduledBackups.menu')}</button>
                <button type="button" role="menuitem" onClick={() => openFromMenu(() => window.dispatchEvent(new Event(brandConfig.openTaskHistoryEvent)))} data-testid="menu-task-history">{t('backgroundTasks.menuHistory')}</button>
                <hr />
                <button type="button" role="menuitem" onClick={() => void deleteTicked()} data-testid="menu-delete-selected">{t('devices.deleteSelected')}</button>
              </div>
            )}
          </div>
          <input ref={fileInput} type="file" accept=".csv" hidden />
        </div>
      </header>
      <div className="kv-devices-body">
        <div className="kv-devices-list">
          {list.length === 0 && !loading ? (
            <div className="kv-empty-state" data-testid="devices-empty">
              <h2>{t('devices.empty')}</h2>
              <p>{t('devices.emptyHint')}</p>
            </div>
          ) : (
            <table className="kv-table" data-testid="devices-table">
              <thead>
                <tr>
                  <th>
                    <input
                      type="checkbox"
                      aria-label={t('devices.selectAll')}
                      checked={allTicked}
                      onChange={() => setTicked(allTicked ? new Set() : new Set(list.map((d) => d.id)))}
                      data-testid="tick-all"
                    />
                  </th>
                  <th>{t('devices.columns.name')}</th>
                  <th>{t('devices.columns.ip')}</th>
                  <th>{t('devices.columns.vendor')}</th>
                  <th>{t('devices.columns.model')}</th>
                  <th>{t('devices.columns.group')}</th>
                  <th>{t('devices.columns.status')}</th>
                  <th>{t('devices.columns.actions')}</th>
                </tr>
              </thead>
              <tbody>
                {list.map((device) => (
                  <tr
                    key={device.id}
                    className={device.id === selectedId ? 'kv-selected' : undefined}
                    onClick={() => setSelectedId(device.id)}
                    data-testid="device-row"
                    data-device-id={device.id}
                  >
                    <td onClick={(e) => e.stopPropagation()}>
                      <input
                        type="checkbox"
                        aria-label={t('devices.selectRow', { name: device.name ?? device.ip ?? '' })}
                        checked={ticked.has(device.id)}
                        onChange={() => toggle(device.id)}
                        data-testid="tick-row"
                      />
                    </td>
                    <td>{device.name}</td>
                    <td>{device.ip}</td>
                    <td>{vendorLabel(device.vendor, t)}</td>
                    <td>{device.model || '—'}</td>
                    <td>{device.metadata?.deviceGroup || '—'}</td>
                    <td><StatusLabel status={device.status} /></td>
                    <td onClick={(e) => e.stopPropagation()}>
                      <button type="button" className="kv-link" onClick={() => setForm({ device })} data-testid="row-edit">{t('devices.edit')}</button>
                      <button type="button" className="kv-link" onClick={() => void deleteOne(device)} data-testid="row-delete">{t('devices.delete')}</button>
                    </td>
                  </tr>
                ))}
              </tbody>
            </table>
          )}
          {loading && <p className="kv-hint">{t('devices.loading')}</p>}
        </div>
        <aside className="kv-device-details" aria-label={t('devices.details')} data-testid="device-details">
          <h2>{t('devices.details')}</h2>
          {selected && (
            <button
              type="button"
              className="kv-button"
              title={t('connectionTemplates.editor.deviceTooltip')}
              onClick={() => setCommandEditorFor({ mode: 'device', device: selected })}
              data-testid="device-command-templates"
            >
              {t('connectionTemplates.editor.deviceButton')}
            </button>
          )}
          {selected ? (
            <dl>
              <dt>{t('devices.columns.name')}</dt>
              <dd data-testid="details-name">{selected.name}</dd>
              <dt>{t('devices.columns.ip')}</dt>
              <dd>{selected.ip || '—'}</dd>
              <dt>{t('devices.columns.status')}</dt>
              <dd><StatusLabel status={selected.status} /></dd>
              <dt>{t('devices.fields.vendor')}</dt>
              <dd>{vendorLabel(selected.vendor, t)}</dd>
              <dt>{t('devices.fields.model')}</dt>
              <dd>{selected.model || '—'}</dd>
              {selected.metadata?.deviceGroup && (
                <>
                  <dt>{t('devices.fields.group')}</dt>
                  <dd>{selected.metadata.deviceGroup}</dd>
                </>
              )}
              <dt>{t('devices.fields.deviceType')}</dt>
              <dd>{selected.deviceType || '—'}</dd>
              <dt>{t('devices.fields.assetKind')}</dt>
              <dd>{t(`devices.assetKinds.${devices.assetKindOf(selected)}`, { defaultValue: t('devices.assetKinds.network') })}</dd>
              <dt>{t('devices.fields.serial')}</dt>
              <dd>{selected.serialNumber || '—'}</dd>
              {selected.rackPosition && (
                <>
                  <dt>{t('devices.fields.rack')}</dt>
                  <dd>{selected.rackPosition}</dd>
                </>
              )}
            </dl>
          ) : (
            <p className="kv-hint">{t('devices.detailsEmpty')}</p>
          )}
          {selected && isBackupCapable(selected) && (
            <button type="button" className="kv-button" onClick={() => setConfigFor(selected)} data-testid="device-config-open">
              {t('configHistory.open')}
            </button>
          )}
          {selected && (
            <CollectionPanel device={selected} onDeviceChanged={() => void reload()} />
          )}
          {selected && <ConnectionSections device={selected} onOpen={(kind) => setConnection({ kind, device: selected })} />}
          {selected && <LinksSection device={selected} devices={list} onSelectDevice={(d) => setSelectedId(d.id)} onSaved={() => void reload()} />}
        </aside>
      </div>
      {form && <DeviceForm device={form.device} onSave={saveForm} onClose={() => setForm(null)} />}
      {manager && (
        <TemplateManager
          key={manager}
          protocol={manager}
          ticked={list.filter((d) => ticked.has(d.id))}
          apply={applyByProtocol[manager]}
          onApplied={reload}
          onClose={() => setManager(null)}
        />
      )}
      {connection && (
        <ConnectionDialog
          kind={connection.kind}
          device={connection.device}
          save={(member, config, collect) => saveConnection(connection.device, member, config, collect)}
          onClose={() => setConnection(null)}
        />
      )}
      {configFor && <ConfigManagementDialog device={configFor} onClose={() => setConfigFor(null)} onDeviceChanged={() => void reload()} />}
      {scheduleOpen && (
        <ScheduledBackupDialog
          capable={list.filter(isBackupCapable)}
          ticked={list.filter((d) => ticked.has(d.id) && isBackupCapable(d))}
          onClose={() => setScheduleOpen(false)}
          onDevicesChanged={reload}
        />
      )}
      {commandEditorFor && (
        <CommandEditor
          mode={commandEditorFor.mode}
          device={commandEditorFor.device}
          filtered={list}
          ticked={list.filter((d) => ticked.has(d.id))}
          all={list}
          onClose={() => setCommandEditorFor(null)}
        />
      )}
    </section>
  );
}

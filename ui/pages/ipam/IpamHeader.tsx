import { Download, FileDown, FileUp, RefreshCw, Radar, Settings2 } from 'lucide-react';
import { useState } from 'react';
import { useTranslation } from 'react-i18next';
import * as ipamPage from '../../ipam/page';
import { type IpamRecord, type WritebackScope } from '../../ipam/page';
import { type DeviceLink, type IpamSourceName, ipamSourceReadiness, runIpamSync } from '../../ipam/sources';
import { downloadImportTemplate, exportIpamCsv, importIpamFile, type IpamSheetContext } from '../../ipam/spreadsheet';
import { showNotice } from '../../shell/dialog';
import type { SubnetScan } from './IpamScanDialog';
import type { Writeback } from './IpamWritebackDialog';
import type { IpamPageModel } from './useIpamPage';

interface IpamHeaderProps {
  model: IpamPageModel;
  rows: IpamRecord[];
  deviceLinks: DeviceLink[];
  scope: WritebackScope;
  writeback: Writeback;
  scan: SubnetScan;
  onOpenSources: () => void;
}

/** The title and the page's actions: refresh, data sources, the spreadsheet exchange, sync, write-back and subnet scan. */
export function IpamHeader({ model, rows, deviceLinks, scope, writeback, scan, onOpenSources }: IpamHeaderProps) {
  const { t } = useTranslation();
  const { page, loading, load, reload, stateRef, mounted } = model;
  const [syncing, setSyncing] = useState<IpamSourceName | 'all' | null>(null);
  const [exchanging, setExchanging] = useState<'template' | 'import' | 'export' | null>(null);
  const [importProgress, setImportProgress] = useState<{ done: number; total: number } | null>(null);
  const readiness = ipamSourceReadiness(page.sourceConfig);

  async function sync(scopeName: IpamSourceName | 'all') {
    setSyncing(scopeName);
    try {
      const notice = await runIpamSync(stateRef.current.sourceConfig, deviceLinks, scopeName === 'all' ? undefined : scopeName, reload);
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
    reload,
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

  const syncLabel = (name: IpamSourceName | 'all', idle: string, running: string) => (syncing === name ? t(running) : t(idle));

  return (
    <header className="kv-ipam-header">
      <h1>{t('ipamPage.title')}</h1>
      <div className="kv-ipam-actions">
        <button type="button" className="kv-button" data-testid="ipam-refresh" disabled={loading} onClick={() => void load(page.selectedId !== null)}>
          <RefreshCw size={14} /> {t('ipamPage.header.refresh')}
        </button>
        <button type="button" className="kv-button" data-testid="ipam-data-sources" onClick={onOpenSources}>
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
        <button type="button" className="kv-button" data-testid="ipam-import" disabled={exchanging !== null || loading} onClick={() => void exchange('import')}>
          <FileUp size={14} /> {importProgress ? t('ipamPage.notices.sheet.importProgress', importProgress) : t('ipamPage.header.import')}
        </button>
        <button type="button" className="kv-button" data-testid="ipam-export" disabled={exchanging !== null || loading} onClick={() => void exchange('export')}>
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
        <button type="button" className="kv-button" data-testid="ipam-sync-all" disabled={syncing !== null || !readiness.any} onClick={() => void sync('all')}>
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
  );
}

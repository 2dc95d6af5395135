import { useState } from 'react';
import { useTranslation } from 'react-i18next';
import { deviceStore, type DeviceRecord } from '../../devices';
import * as engine from '../../collection/engine';
import * as parsers from '../../collection/parsers';
import * as report from '../../collection/report';
import * as stack from '../../collection/stack';
import * as views from '../../collection/views';
import * as seams from '../../collection/pendingSeams';
import { buildCollectionSnapshot, collectDevice, type CollectionResult, type CollectionSnapshot } from '../../collection/engine';
import { serialToSync } from '../../collection/views';
import { showNotice } from '../../shell/dialog';
import { errorText, hasCore, isDesktop } from '../../shell/native';
import { discoverAfterCollection, readDiscoverFlag, writeDiscoverFlag } from '../../topology';
import { CollectionHistoryDialog, CollectionResultDialog } from './CollectionViews';

// Under the loopback test bridge (test runs only) the browser tests reach every collection function here.
if (hasCore && !isDesktop && typeof window !== 'undefined') {
  Object.assign(window, { __kalvenorCollection: { ...parsers, ...stack, ...engine, ...report, ...views, ...seams } });
}

interface OpenResult {
  result: CollectionResult;
  snapshotId?: string;
  aiAnalysis?: CollectionSnapshot['aiAnalysis'];
}

const hasChannel = (device: DeviceRecord) => Boolean(device.sshConfig || device.telnetConfig || device.snmpConfig);

/** "Collection and Commands" of the device details: collect now, and the device's collection history. */
export function CollectionPanel({ device, onDeviceChanged }: { device: DeviceRecord; onDeviceChanged: () => void }) {
  const { t } = useTranslation();
  const [collecting, setCollecting] = useState(false);
  const [open, setOpen] = useState<OpenResult | null>(null);
  const [history, setHistory] = useState<{ entries: CollectionSnapshot[]; loading: boolean } | null>(null);
  const [discover, setDiscover] = useState(() => readDiscoverFlag());

  const syncSerial = async (entries: unknown) => {
    const serial = serialToSync(device, entries);
    if (!serial) return;
    await deviceStore.updateDevice(device.id, { serialNumber: serial });
    onDeviceChanged();
  };

  const collect = async () => {
    setCollecting(true);
    try {
      const result = await collectDevice(device);
      const snapshot = buildCollectionSnapshot(result);
      await deviceStore.saveCollectionSnapshot(device.id, snapshot as unknown as Record<string, unknown>);
      setOpen({ result, snapshotId: snapshot.id });
      await syncSerial([snapshot]);
      await discoverLinks(result);
    } catch (error) {
      showNotice({ title: t('collection.failedTitle'), message: errorText(error) });
    } finally {
      setCollecting(false);
    }
  };

  const discoverLinks = async (result: CollectionResult) => {
    try {
      const matched = await discoverAfterCollection([{ device, result }]);
      if (matched > 0) {
        showNotice({ title: t('links.dialog.noticeTitle'), message: t('links.discovery.generated', { n: matched }) });
        onDeviceChanged();
      }
    } catch (error) {
      showNotice({ title: t('collection.failedTitle'), message: t('links.discovery.failed', { message: errorText(error) }) });
    }
  };

  const loadHistory = async () => {
    setHistory({ entries: [], loading: true });
    try {
      const entries = (await deviceStore.getCollectionHistory(device.id)) as unknown as CollectionSnapshot[];
      setHistory({ entries, loading: false });
      await syncSerial(entries);
    } catch (error) {
      showNotice({ title: t('collection.historyLoadFailed'), message: errorText(error) });
      setHistory({ entries: [], loading: false });
    }
  };

  const select = (snapshot: CollectionSnapshot) => {
    setHistory(null);
    setOpen({ result: snapshot.data, snapshotId: snapshot.id, aiAnalysis: snapshot.aiAnalysis });
    void syncSerial([snapshot]);
  };

  const saveAnalysis = async (snapshotId: string, analysis: { summary: string; createdAt: string }) => {
    await deviceStore.updateCollectionSnapshot(device.id, snapshotId, { aiAnalysis: analysis });
  };

  const usable = hasChannel(device);
  return (
    <section className="kv-collect-panel" data-testid="collection-panel">
      <h3>{t('collection.section')}</h3>
      <div className="kv-dialog-buttons">
        <button
          type="button"
          className="kv-button"
          data-testid="collect-now"
          disabled={collecting || !usable}
          title={usable ? undefined : t('collection.noChannel')}
          onClick={() => void collect()}
        >
          {collecting ? t('collection.collecting') : t('collection.collect')}
        </button>
        <button type="button" className="kv-button" data-testid="collection-history-open" onClick={() => void loadHistory()}>
          {t('collection.history')}
        </button>
      </div>
      <label className="kv-check">
        <input
          type="checkbox"
          checked={discover}
          onChange={(e) => {
            writeDiscoverFlag(e.target.checked);
            setDiscover(e.target.checked);
          }}
          data-testid="discover-links-option"
        />
        {t('links.discovery.option')}
      </label>
      {history && (
        <CollectionHistoryDialog device={device} history={history.entries} loading={history.loading} onSelect={select} onClose={() => setHistory(null)} />
      )}
      {open && (
        <CollectionResultDialog
          result={open.result}
          device={device}
          snapshotId={open.snapshotId}
          aiAnalysis={open.aiAnalysis}
          onAnalysisSaved={(id, analysis) => void saveAnalysis(id, analysis)}
          onClose={() => setOpen(null)}
        />
      )}
    </section>
  );
}

import { storedText } from '../../shell/storedTexts';
import { showToast } from '../../shell/toast';
import { shownError } from '../../shell/coreErrors';
import { useState } from 'react';
import { useTranslation } from 'react-i18next';
import { buildCollectionSnapshot, collectDevice, latestSnapshotSerial, type CollectionResult } from '../../collection/engine';
import { deviceStore, type DeviceRecord } from '../../devices';
import { collectionChannel, readPageFlag, writePageFlag } from '../../operations/devicePage';
import { applyCollectionResult, syncArpToIpam } from '../../operations/inventoryHandOver';
import { arpVrfUnknownPart } from '../../operations/oneClickTasks';
import { assetKindOf } from '../../devices/vendors';
import { readDiscoverFlag, writeDiscoverFlag } from '../../topology';
import { showNotice } from '../../shell/dialog';

interface Props {
  device: DeviceRecord;
  onRunning: (running: boolean) => void;
  onResult: (result: CollectionResult, snapshotId: string) => void;
  /** Link discovery from the result's neighbours, under the option of this dialog. */
  onDiscover: (result: CollectionResult) => Promise<void>;
  onListChanged: () => void;
  onClose: () => void;
}

/** "Automated Collection" of one device: the options, the run and its progress. */
export function AutomatedCollectionDialog({ device, onRunning, onResult, onDiscover, onListChanged, onClose }: Props) {
  const { t } = useTranslation();
  const d = (key: string, values?: Record<string, unknown>) => t(`devicePage.collectDialog.${key}`, values ?? {});
  const network = assetKindOf(device) === 'network';
  const [syncArp, setSyncArp] = useState(() => readPageFlag('syncArpToIpamAfterCollection'));
  const [discoverLinks, setDiscoverLinks] = useState(() => readDiscoverFlag());
  const [progress, setProgress] = useState<string | null>(null);
  const running = progress !== null;

  const run = async () => {
    onRunning(true);
    setProgress(d('connecting'));
    try {
      const name = device.name || device.ip || '';
      const result = await collectDevice(device, { onCommand: ({ step, total, command }) => setProgress(d('step', { name, step, total, command })) });
      setProgress(d('saving'));
      const snapshot = buildCollectionSnapshot(result);
      onResult(result, snapshot.id);
      await deviceStore.saveCollectionSnapshot(device.id, snapshot as unknown as Record<string, unknown>);
      await applyCollectionResult(device, result, storedText('records.configVersions', 'automatedSync'));
      await onDiscover(result);
      const arp = result.data?.arpTable;
      if (syncArp && network && typeof arp === 'string' && arp.trim()) {
        setProgress(d('arp'));
        const synced = await syncArpToIpam(device, result);
        if (synced.written > 0) showToast(d('arpSynced', { n: synced.written }), d('title'));
        for (const unknown of arpVrfUnknownPart(t, synced.unknownVrfRows)) showToast(unknown, d('title'));
      }
      if (result.success || latestSnapshotSerial([snapshot])) onListChanged();
      setProgress(d('done'));
      onClose();
    } catch (error) {
      setProgress(null);
      showNotice({ title: d('title'), message: t('devicePage.chineseOnly.collectFailed', { message: shownError(error) }) });
    } finally {
      onRunning(false);
    }
  };

  const channel = collectionChannel(device);
  return (
    <div className="kv-backdrop kv-backdrop-anchored" role="presentation">
      <div className="kv-dialog" role="dialog" aria-modal="true" aria-label={d('title')} data-testid="auto-collect-dialog">
        <h2>{d('title')}</h2>
        <p>{[device.name, device.ip || '-', channel].join(' · ')}</p>
        <label className="kv-check" title={network ? undefined : d('syncArpNetworkOnly')}>
          <input
            type="checkbox"
            checked={syncArp}
            disabled={!network || running}
            onChange={(e) => {
              setSyncArp(e.target.checked);
              writePageFlag('syncArpToIpamAfterCollection', e.target.checked);
            }}
            data-testid="auto-collect-arp"
          />
          {d('syncArp')}
        </label>
        <p className="kv-hint">{d('syncArpHint')}</p>
        <label className="kv-check">
          <input
            type="checkbox"
            checked={discoverLinks}
            disabled={running}
            onChange={(e) => {
              setDiscoverLinks(e.target.checked);
              writeDiscoverFlag(e.target.checked);
            }}
            data-testid="auto-collect-links"
          />
          {d('discoverLinks')}
        </label>
        <p className="kv-hint">{d('discoverLinksHint')}</p>
        <div className="kv-dialog-buttons">
          <button type="button" className="kv-button" data-dialog-close disabled={running} onClick={onClose}>
            {d('cancel')}
          </button>
          <button type="button" className="kv-button kv-primary" disabled={running} onClick={() => void run()} data-testid="auto-collect-start">
            {running ? d('running') : d('start')}
          </button>
        </div>
        {running && (
          <p className="kv-hint" data-testid="auto-collect-progress">
            {progress || d('progress')}
          </p>
        )}
      </div>
    </div>
  );
}

import { useCallback, useEffect, useMemo, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { deviceStore, type DeviceRecord } from '../../devices';
import { compareConfigs, type ConfigDiff } from '../../devices/configDiff';
import { buildRollbackFile, captureChannel, type RollbackFile } from '../../devices/configVersions';
import type { ConfigVersion } from '../../devices/deviceStore';
import { captureAndSaveConfig, captureDeviceConfig, listConfigVersions } from '../../operations/backgroundServices';
import { fetchNetboxConfigVersion, netboxDeviceOf } from '../../operations/netboxSync';
import { shownError } from '../../shell/coreErrors';
import { showNotice } from '../../shell/dialog';
import { storedText } from '../../shell/storedTexts';
import { zhTime } from './configHistoryParts';

const openConfigVersionKey = 'openConfigVersionId';

export interface Baseline {
  label: string;
  detail: string;
  reliable: boolean;
}

export interface RollbackPreview {
  version: ConfigVersion;
  file: RollbackFile;
  diff: ConfigDiff;
  baseline: Baseline;
}

/**
 * A device's stored configuration versions and the current text: capture from the device, fetch from NetBox,
 * the clean-up reminder, and the preview of a rollback against the freshest baseline there is.
 */
export function useConfigVersions(device: DeviceRecord, onDeviceChanged: (() => void) | undefined, onCaptured: () => void) {
  const { t } = useTranslation();
  const c = (key: string, values?: Record<string, unknown>) => t(`configHistory.${key}`, values ?? {});
  const [versions, setVersions] = useState<ConfigVersion[]>([]);
  const [selectedId, setSelectedId] = useState('');
  const [current, setCurrent] = useState('');
  const [capturing, setCapturing] = useState(false);
  const [netboxEnabled, setNetboxEnabled] = useState(false);
  const [fetchingNetbox, setFetchingNetbox] = useState(false);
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

  const afterSave = async (versionId: string | undefined, needsCleanup: boolean, count: number) => {
    await load(versionId);
    onDeviceChanged?.();
    if (needsCleanup) setReminder(count);
  };

  const capture = async () => {
    if (!channel) return showNotice({ title: c('open'), message: c('noChannel') });
    setCapturing(true);
    try {
      const saved = await captureAndSaveConfig(device, storedText('records.configVersions', 'channelCapture', { channel }));
      setCurrent(saved.config);
      onCaptured();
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
        diff: await compareConfigs(baseline.text, String(selected.config ?? '')),
        baseline,
      });
    } catch (error) {
      showNotice({ title: c('rollback'), message: c('rollbackDialog.previewFailed', { message: shownError(error) }) });
    } finally {
      setPreparing(false);
    }
  };

  return {
    versions,
    selectedId,
    setSelectedId,
    selected,
    current,
    capturing,
    netboxEnabled,
    fetchingNetbox,
    preparing,
    preview,
    setPreview,
    reminder,
    setReminder,
    channel,
    capture,
    fetchNetbox,
    prepareRollback,
  };
}

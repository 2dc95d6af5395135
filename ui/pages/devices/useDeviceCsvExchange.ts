import { type RefObject } from 'react';
import { useTranslation } from 'react-i18next';
import type { DeviceRecord } from '../../devices';
import { deviceStore } from '../../devices';
import * as connectionTemplates from '../../devices/connectionTemplates';
import * as deviceCsv from '../../devices/deviceCsv';
import * as inventoryHandOver from '../../operations/inventoryHandOver';
import { shownError } from '../../shell/coreErrors';
import { showNotice } from '../../shell/dialog';
import { translate } from '../../shell/i18n';
import { currentLanguage } from '../../shell/language';
import { dialog, fs, hasCore } from '../../shell/native';
import { saveTextFile } from '../../shell/saveTextFile';
import { showToast } from '../../shell/toast';
import { notice } from './deviceNotice';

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

/** The inventory's CSV exchange: export of the ticked devices (else all), the import template and the import. */
export function useDeviceCsvExchange(list: DeviceRecord[], ticked: Set<string>, reload: () => Promise<void>, fileInput: RefObject<HTMLInputElement | null>) {
  const { t } = useTranslation();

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

  return { exportCsv, saveTemplate, importCsv };
}

import { storedTextLabel } from '../../shell/storedTexts';
import { useEffect, useState } from 'react';
import { useTranslation } from 'react-i18next';
import type { ConfigVersion } from '../../devices/deviceStore';
import { showNotice } from '../../shell/dialog';
import { dialog, fs, hasCore } from '../../shell/native';
import { downloadTextFile } from '../../shell/saveTextFile';

export const zhTime = (value: unknown) => {
  const date = new Date(String(value ?? ''));
  return Number.isNaN(date.getTime()) ? String(value ?? '') : date.toLocaleString('zh-CN');
};

/** Saves a configuration text where the operator chooses; the browser download when the dialog fails. */
export async function exportConfigText(name: string, text: string, failed: string): Promise<boolean> {
  if (hasCore) {
    try {
      const path = await dialog.save({ defaultPath: name, filters: [{ name: 'Text Files', extensions: ['txt', 'cfg', 'conf'] }] });
      if (!path) return false;
      await fs.writeTextFile(path, text);
      return true;
    } catch (error) {
      console.error('保存配置文件失败，改为浏览器下载:', error);
    }
  }
  try {
    downloadTextFile(name, text);
    return true;
  } catch (error) {
    console.error('下载配置文件失败:', error);
    showNotice({ title: failed, message: failed });
    return false;
  }
}

export function CopyButton({ text, label, testId }: { text: string; label?: string; testId?: string }) {
  const { t } = useTranslation();
  const [copied, setCopied] = useState(false);
  useEffect(() => {
    if (!copied) return;
    const timer = setTimeout(() => setCopied(false), 2000);
    return () => clearTimeout(timer);
  }, [copied]);
  const copy = async () => {
    try {
      await navigator.clipboard.writeText(text);
      setCopied(true);
    } catch {
      showNotice({ title: t('configHistory.copyFailed'), message: t('configHistory.copyFailed') });
    }
  };
  return (
    <button type="button" className="kv-button" onClick={() => void copy()} data-testid={testId}>
      {copied ? t('configHistory.copied') : (label ?? t('configHistory.copy'))}
    </button>
  );
}

export function versionLabel(version: ConfigVersion, noDescription: string) {
  return `${zhTime(version.timestamp)} - ${storedTextLabel('records.configVersions', version.description) || noDescription}`;
}

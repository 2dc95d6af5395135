import { shownError } from '../../shell/coreErrors';
import { useState } from 'react';
import { useTranslation } from 'react-i18next';
import { brandConfig } from '../../shell/brand';
import { commercialExportBackup, commercialImportBackup } from '../../shell/commands/commercial';
import { showNotice } from '../../shell/dialog';
import { showToast } from '../../shell/toast';
import { dialog, process } from '../../shell/native';

/** Backup sections in display order; the keys are the core's section names. */
export const backupSections = ['app_settings', 'model_config', 'devices', 'scheduled_backups', 'ipam_config', 'users_roles'] as const;

const MIN_PASSWORD_LENGTH = 8;

function backupFilter() {
  return [{ name: `${brandConfig.productName} Backup`, extensions: ['zip'] }];
}

/** "kalvenor-backup-20261214.zip" with today's UTC date. */
export function defaultBackupName(now: Date = new Date()): string {
  const date = now.toISOString().slice(0, 10).replaceAll('-', '');
  return `${brandConfig.filePrefix}-backup-${date}.zip`;
}

/** After an import the interface's loaded copies are stale: start anew, or reload where the shell cannot. */
async function restartAfterImport() {
  try {
    await process.restart();
  } catch {
    window.location.reload();
  }
}

export function DataTab() {
  const { t } = useTranslation();
  // The order of ticking is the order sent.
  const [sections, setSections] = useState<string[]>([...backupSections]);
  const [password, setPassword] = useState('');
  const [strategy, setStrategy] = useState<'merge' | 'overwrite'>('merge');
  const [busy, setBusy] = useState(false);

  const ready = password.length >= MIN_PASSWORD_LENGTH && sections.length > 0 && !busy;

  const toggle = (section: string) => setSections((current) => (current.includes(section) ? current.filter((s) => s !== section) : [...current, section]));

  const run = async (work: () => Promise<void>) => {
    setBusy(true);
    try {
      await work();
    } catch (error) {
      showNotice({ title: t('settings.data.failed'), message: shownError(error) });
    } finally {
      setBusy(false);
    }
  };

  const exportBackup = () =>
    run(async () => {
      const outputPath = await dialog.save({ defaultPath: defaultBackupName(), filters: backupFilter() });
      if (!outputPath) return;
      await commercialExportBackup({ outputPath, password, sections });
      showToast(outputPath, t('settings.data.exported'));
    });

  const importBackup = () =>
    run(async () => {
      const chosen = await dialog.open({ multiple: false, filters: backupFilter() });
      const inputPath = Array.isArray(chosen) ? chosen[0] : chosen;
      if (!inputPath) return;
      await commercialImportBackup({ inputPath, password, sections, strategy });
      showNotice({
        title: t('settings.data.imported'),
        message: t('settings.data.restartHint'),
        onPrimary: () => void restartAfterImport(),
      });
    });

  return (
    <div className="kv-settings-sections" data-testid="data-tab">
      <section className="kv-section">
        <h3>{t('settings.data.title')}</h3>
        <p className="kv-hint" data-testid="backup-scope">
          {t('settings.data.scope')}
        </p>
        <div className="kv-choice-row">
          {backupSections.map((section) => (
            <label key={section} className="kv-option">
              <input type="checkbox" checked={sections.includes(section)} onChange={() => toggle(section)} data-testid={`backup-section-${section}`} />
              {t(`settings.data.sections.${section}`)}
            </label>
          ))}
        </div>
        <label className="kv-field">
          <span>{t('settings.data.password')}</span>
          <input
            type="password"
            value={password}
            placeholder={t('settings.data.passwordPlaceholder')}
            autoComplete="new-password"
            onChange={(event) => setPassword(event.target.value)}
            data-testid="backup-password"
          />
        </label>
        <label className="kv-field">
          <span>{t('settings.data.strategy')}</span>
          <select value={strategy} onChange={(event) => setStrategy(event.target.value as 'merge' | 'overwrite')} data-testid="backup-strategy">
            <option value="merge">{t('settings.data.merge')}</option>
            <option value="overwrite">{t('settings.data.overwrite')}</option>
          </select>
        </label>
        <div className="kv-option-row">
          <button type="button" className="kv-button" disabled={!ready} onClick={exportBackup} data-testid="backup-export">
            {t('settings.data.export')}
          </button>
          <button type="button" className="kv-button" disabled={!ready} onClick={importBackup} data-testid="backup-import">
            {t('settings.data.import')}
          </button>
        </div>
      </section>
    </div>
  );
}

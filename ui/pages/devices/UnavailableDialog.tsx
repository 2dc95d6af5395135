import { useTranslation } from 'react-i18next';

/** The place of a dialog whose feature is not available yet. */
export function UnavailableDialog({ title, onClose, testId }: { title: string; onClose: () => void; testId: string }) {
  const { t } = useTranslation();
  return (
    <div className="kv-backdrop">
      <div className="kv-dialog" role="dialog" aria-modal="true" aria-label={title} data-testid={testId}>
        <h2>{title}</h2>
        <p className="kv-dialog-message">{t('devicePage.notAvailable')}</p>
        <div className="kv-dialog-buttons">
          <button type="button" className="kv-button kv-primary" onClick={onClose}>
            {t('devicePage.ok')}
          </button>
        </div>
      </div>
    </div>
  );
}

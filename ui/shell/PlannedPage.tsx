import { useTranslation } from 'react-i18next';

/** What a page shows until its module is built: its name and an honest note. */
export function PlannedPage({ labelKey }: { labelKey: string }) {
  const { t } = useTranslation();
  const name = t(labelKey);
  return (
    <section className="kv-planned" data-testid="planned-page">
      <h1>{name}</h1>
      <div className="kv-empty-state">
        <h2>{t('pages.plannedTitle', { name })}</h2>
        <p>{t('pages.plannedDescription')}</p>
      </div>
    </section>
  );
}

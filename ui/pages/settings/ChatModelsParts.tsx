import type { ReactNode } from 'react';
import { useTranslation } from 'react-i18next';
import { type ModelTestResult, type ProviderCategory, providersByCategory, providerStatus } from '../../workbench/models';
import { JsonView } from './JsonView';
import type { ChatModels } from './useChatModels';

const categories: ProviderCategory[] = ['cloud', 'domestic', 'coding', 'local', 'proxy'];

/** The providers by category, each with its status dot and the default's badge. */
export function ProviderList({ models, checkAllButton }: { models: ChatModels; checkAllButton: ReactNode }) {
  const { t } = useTranslation();
  const { configs, statuses, selected, choose, displayName } = models;
  const dot = (id: string) => {
    const tested = statuses[id];
    const state = tested === undefined ? (providerStatus(configs[id]) === 'configured' ? 'ok' : 'pending') : tested ? 'ok' : 'error';
    const label = state === 'pending' ? t('models.tab.statusUnconfigured') : state === 'ok' ? t('models.tab.statusConfigured') : t('models.tab.failure');
    return <span className={`kv-model-dot kv-model-dot-${state}`} title={label} aria-label={label} data-testid={`model-status-${id}`} data-state={state} />;
  };

  return (
    <aside className="kv-models-providers">
      <div className="kv-models-providers-head">
        <h3>{t('models.tab.providersHeading')}</h3>
        {checkAllButton}
      </div>
      {categories.map((category) => (
        <div key={category} className="kv-models-category">
          <h4>{t(`models.tab.categories.${category}`)}</h4>
          {providersByCategory(category).map((row) => (
            <button
              key={row.id}
              type="button"
              className={`kv-models-provider${row.id === selected ? ' kv-models-provider-selected' : ''}`}
              onClick={() => choose(row.id)}
              data-testid={`model-provider-${row.id}`}
            >
              {dot(row.id)}
              <span>{displayName(row.id)}</span>
              {configs[row.id]?.is_default && <span className="kv-models-badge">{t('models.tab.defaultBadge')}</span>}
            </button>
          ))}
        </div>
      ))}
    </aside>
  );
}

/** What a provider's test answered: success, latency, the raw response and the model it reported. */
export function ModelTestResultView({ result }: { result: ModelTestResult }) {
  const { t } = useTranslation();
  return (
    <section className="kv-section kv-models-result" data-testid="model-test-result" data-success={result.success}>
      <h3>
        {t('models.tab.testResult')}:{' '}
        <span className={result.success ? 'kv-models-ok' : 'kv-models-fail'}>{result.success ? t('models.tab.success') : t('models.tab.failure')}</span>
        {result.latency !== undefined && <span className="kv-hint"> · {t('models.tab.latency', { ms: result.latency })}</span>}
      </h3>
      <h4>{t('models.tab.apiResponse')}</h4>
      {result.apiResponse !== undefined ? <JsonView value={result.apiResponse} /> : <pre className="kv-models-json">{result.message}</pre>}
      <h4>{t('models.tab.message')}</h4>
      <p data-testid="model-test-message">{result.message}</p>
      {result.success && result.modelInfo && (
        <>
          <h4>{t('models.tab.modelInfo')}</h4>
          <p>
            {t('models.tab.modelLabel')} {result.modelInfo.model} · {t('models.tab.providerLabel')} {result.modelInfo.provider}
          </p>
        </>
      )}
    </section>
  );
}

import { shownError } from '../../shell/coreErrors';
import { type ReactNode, useEffect, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { showNotice } from '../../shell/dialog';
import {
  applyCloudMode,
  applyLocalPreset,
  defaultEmbeddingConfig,
  defaultRerankerConfig,
  type EmbeddingConfig,
  embeddingDetectionLine,
  isLocalEmbedding,
  type LocalEmbeddingService,
  loadEmbeddingConfig,
  loadRerankerConfig,
  type RerankerConfig,
  saveEmbeddingConfig,
  saveRerankerConfig,
  testEmbeddingConfig,
  testRerankerConfig,
} from '../../workbench/models';
import { SpinnerRing } from '../../shell/LoadingCard';

const text = (value: unknown) => (typeof value === 'string' ? value : '');
const numberText = (value: unknown) => (typeof value === 'number' && Number.isFinite(value) ? String(value) : '');
const numberOrNothing = (typed: string) => {
  const value = Number(typed);
  return typed.trim() !== '' && Number.isFinite(value) ? value : undefined;
};

/** A record's form: the draft loaded from the store, its save with a passing mark, and a fading test text. */
function useRecordForm<T extends Record<string, unknown>>(fallback: () => T, load: () => Promise<T | null>, store: (record: T) => Promise<void>) {
  const { t } = useTranslation();
  const [draft, setDraft] = useState<T>(fallback);
  const [busy, setBusy] = useState<'save' | 'test' | null>(null);
  const [saved, setSaved] = useState(false);
  const [status, setStatus] = useState('');
  const savedTimer = useRef<ReturnType<typeof setTimeout>>(undefined);
  const statusTimer = useRef<ReturnType<typeof setTimeout>>(undefined);

  useEffect(() => {
    void load().then((stored) => stored && setDraft(stored));
    return () => {
      clearTimeout(savedTimer.current);
      clearTimeout(statusTimer.current);
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  const edit = (change: Partial<T>) => setDraft((current) => ({ ...current, ...change }));

  const save = async () => {
    setBusy('save');
    try {
      await store(draft);
      clearTimeout(savedTimer.current);
      setSaved(true);
      savedTimer.current = setTimeout(() => setSaved(false), 2000);
    } catch (error) {
      showNotice({ title: t('models.tab.saveFailed'), message: shownError(error) });
    } finally {
      setBusy(null);
    }
  };

  /** Runs a test that yields the text to show and for how long. */
  const test = async (work: () => Promise<[string, number]>) => {
    setBusy('test');
    try {
      const [text, ms] = await work();
      clearTimeout(statusTimer.current);
      setStatus(text);
      statusTimer.current = setTimeout(() => setStatus(''), ms);
    } finally {
      setBusy(null);
    }
  };

  return { draft, setDraft, edit, busy, saved, status, save, test };
}

function field(label: ReactNode, input: ReactNode, hint?: ReactNode) {
  return (
    <label className="kv-field">
      <span>{label}</span>
      {input}
      {hint && <small className="kv-hint">{hint}</small>}
    </label>
  );
}

function SaveAndTest({
  prefix,
  busy,
  onSave,
  onTest,
  saved,
}: {
  prefix: string;
  busy: 'save' | 'test' | null;
  onSave: () => void;
  onTest: () => void;
  saved: boolean;
}) {
  const { t } = useTranslation();
  return (
    <div className="kv-option-row">
      <button type="button" className="kv-button kv-primary" disabled={busy !== null} onClick={onSave} data-testid={`${prefix}-save`}>
        {t('models.tab.save')}
      </button>
      {saved && (
        <span className="kv-models-ok" data-testid={`${prefix}-saved`}>
          ✓ {t('models.tab.saved')}
        </span>
      )}
      <button type="button" className="kv-button" disabled={busy !== null} onClick={onTest} data-testid={`${prefix}-test`}>
        {busy === 'test' && <SpinnerRing small />}
        {busy === 'test' ? t('models.tab.testing') : t('models.tab.test')}
      </button>
    </div>
  );
}

const localServiceOf = (config: EmbeddingConfig): LocalEmbeddingService =>
  config.provider === 'ollama' || config.provider === 'vllm' ? config.provider : 'custom';

/** The embedding sub-tab. */
export function EmbeddingPane() {
  const { t, i18n } = useTranslation();
  const form = useRecordForm<EmbeddingConfig>(defaultEmbeddingConfig, loadEmbeddingConfig, saveEmbeddingConfig);
  const { draft, setDraft, edit, busy, saved, status } = form;
  const local = draft.mode === 'local';

  const test = () =>
    form.test(async () => {
      const outcome = await testEmbeddingConfig(draft, i18n.language === 'en-US' ? 'en-US' : 'zh-CN');
      if (outcome.incomplete) return [outcome.message, 3000];
      const lines = outcome.success
        ? [
            `✅ ${outcome.message}`,
            t('models.embedding.modeLabel', { mode: outcome.local ? t('models.embedding.localMode') : t('models.embedding.apiMode') }),
            t('models.embedding.modelLine', { model: outcome.model }),
            t('models.embedding.dimensionLine', { dimension: outcome.dimension }),
          ]
        : [`❌ ${outcome.message}`];
      return [lines.join('\n'), 8000];
    });

  const detection = embeddingDetectionLine(draft);
  return (
    <section className="kv-section" data-testid="models-embedding">
      <h3>{t('models.embedding.title')}</h3>
      <div className="kv-option-row">
        <button
          type="button"
          className={local ? 'kv-button' : 'kv-button kv-primary'}
          onClick={() => setDraft(applyCloudMode(draft))}
          data-testid="embedding-mode-api"
        >
          {t('models.embedding.modeCloud')}
        </button>
        <button
          type="button"
          className={local ? 'kv-button kv-primary' : 'kv-button'}
          onClick={() => setDraft(applyLocalPreset(draft, 'ollama'))}
          data-testid="embedding-mode-local"
        >
          {t('models.embedding.modeLocal')}
        </button>
      </div>
      {local &&
        field(
          t('models.embedding.serviceType'),
          <select
            value={localServiceOf(draft)}
            onChange={(e) => setDraft(applyLocalPreset(draft, e.target.value as LocalEmbeddingService))}
            data-testid="embedding-service"
          >
            {(['ollama', 'vllm', 'custom'] as const).map((service) => (
              <option key={service} value={service}>
                {t(`models.embedding.serviceTypes.${service}`)}
              </option>
            ))}
          </select>,
        )}
      {field(
        <>
          {t('models.tab.apiKey')} {isLocalEmbedding(draft) ? t('models.tab.optional') : '*'}
        </>,
        <input
          type="password"
          autoComplete="off"
          value={text(draft.apiKey)}
          onChange={(e) => edit({ apiKey: e.target.value })}
          data-testid="embedding-apiKey"
        />,
      )}
      {field(
        <>{t('models.tab.serviceUrl')} *</>,
        <input value={text(draft.baseUrl)} onChange={(e) => edit({ baseUrl: e.target.value })} data-testid="embedding-baseUrl" />,
        detection && <span data-testid="embedding-detected">{detection}</span>,
      )}
      {field(
        <>{t('models.tab.modelName')} *</>,
        <input value={text(draft.modelName)} onChange={(e) => edit({ modelName: e.target.value })} data-testid="embedding-modelName" />,
      )}
      {field(
        t('models.embedding.dimension'),
        <input
          type="number"
          min={1}
          placeholder="1536"
          value={numberText(draft.dimensions)}
          onChange={(e) => edit({ dimensions: numberOrNothing(e.target.value) })}
          onWheel={(e) => e.currentTarget.blur()}
          data-testid="embedding-dimensions"
        />,
        t('models.embedding.dimensionHint'),
      )}
      <label>
        <input type="checkbox" checked={draft.enabled === true} onChange={(e) => edit({ enabled: e.target.checked })} data-testid="embedding-enabled" />{' '}
        {t('models.embedding.enable')}
      </label>
      <SaveAndTest prefix="embedding" busy={busy} onSave={() => void form.save()} onTest={() => void test()} saved={saved} />
      {status && (
        <pre className="kv-models-status" data-testid="embedding-status">
          {status}
        </pre>
      )}
    </section>
  );
}

/** The reranker sub-tab. */
export function RerankerPane() {
  const { t } = useTranslation();
  const form = useRecordForm<RerankerConfig>(defaultRerankerConfig, loadRerankerConfig, saveRerankerConfig);
  const { draft, edit, busy, saved, status } = form;

  const test = () =>
    form.test(async () => {
      const outcome = await testRerankerConfig(draft);
      const lines = outcome.success
        ? [
            `✅ ${outcome.message}`,
            t('models.embedding.modelLine', { model: outcome.model }),
            t('models.reranker.returnedLine', { count: outcome.count }),
            t('models.reranker.scoreLine', { score: outcome.sampleScore }),
          ]
        : [`❌ ${outcome.message}`];
      return [lines.join('\n'), 4000];
    });

  const input = (key: string, extra: Record<string, unknown> = {}) => (
    <input value={text(draft[key])} onChange={(e) => edit({ [key]: e.target.value })} data-testid={`reranker-${key}`} {...extra} />
  );
  const numberInput = (key: string, placeholder: string) => (
    <input
      type="number"
      min={1}
      placeholder={placeholder}
      value={numberText(draft[key])}
      onChange={(e) => edit({ [key]: numberOrNothing(e.target.value) })}
      onWheel={(e) => e.currentTarget.blur()}
      data-testid={`reranker-${key}`}
    />
  );

  return (
    <section className="kv-section" data-testid="models-reranker">
      <h3>{t('models.reranker.title')}</h3>
      {field(
        t('models.reranker.mode'),
        <select value={draft.mode === 'local' ? 'local' : 'api'} onChange={(e) => edit({ mode: e.target.value })} data-testid="reranker-mode">
          <option value="local">{t('models.reranker.modeLocal')}</option>
          <option value="api">{t('models.reranker.modeApi')}</option>
        </select>,
      )}
      {field(
        t('models.reranker.schema'),
        <select value={text(draft.schema) || 'custom'} onChange={(e) => edit({ schema: e.target.value })} data-testid="reranker-schema">
          {(['custom', 'cohere', 'jina'] as const).map((schema) => (
            <option key={schema} value={schema}>
              {t(`models.reranker.schemas.${schema}`)}
            </option>
          ))}
        </select>,
      )}
      {field(
        <>
          {t('models.tab.apiKey')} {t('models.reranker.optional')}
        </>,
        input('apiKey', { type: 'password', autoComplete: 'off' }),
      )}
      {field(<>{t('models.tab.serviceUrl')} *</>, input('baseUrl'))}
      {field(t('models.reranker.endpointPath'), input('endpointPath', { placeholder: '/rerank' }))}
      {field(<>{t('models.tab.modelName')} *</>, input('modelName', { placeholder: 'bge-reranker-base' }))}
      {field(t('models.reranker.topN'), numberInput('topN', '8'))}
      {field(t('models.reranker.timeout'), numberInput('timeoutMs', '12000'))}
      <label>
        <input type="checkbox" checked={draft.enabled === true} onChange={(e) => edit({ enabled: e.target.checked })} data-testid="reranker-enabled" />{' '}
        {t('models.reranker.enable')}
      </label>
      <SaveAndTest prefix="reranker" busy={busy} onSave={() => void form.save()} onTest={() => void test()} saved={saved} />
      {status && (
        <pre className="kv-models-status" data-testid="reranker-status">
          {status}
        </pre>
      )}
    </section>
  );
}

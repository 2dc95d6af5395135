import { shownError } from '../../shell/coreErrors';
import { type ReactNode, useEffect, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { confirmDialog, showNotice } from '../../shell/dialog';
import { showToast } from '../../shell/toast';
import {
  type ChatProviderConfig,
  defaultProviderConfig,
  deleteProviderConfig,
  findProvider,
  isFixedModelCodingEndpoint,
  isTestable,
  listProviderModels,
  loadProviderConfigs,
  type ModelTestResult,
  prepareProviderRecord,
  type ProviderCategory,
  providersByCategory,
  providerStatus,
  rewriteZhipuBaseUrl,
  saveProviderConfig,
  testAllProviders,
  testProviderConfig,
  ZHIPU_BASE_URL,
} from '../../workbench/models';
import { labelOr } from './labels';
import { JsonView } from './JsonView';

const categories: ProviderCategory[] = ['cloud', 'domestic', 'coding', 'local', 'proxy'];
type Busy = 'save' | 'default' | 'test' | 'delete' | 'list' | 'checkAll';
type Mark = 'saved' | 'failed' | null;

const needsKey = (id: string) => findProvider(id)?.requiresApiKey === true;

/** The chat-model sub-tab: provider list, the selected provider's form, its test and the batch check. */
export function ChatModelsPane() {
  const { t } = useTranslation();
  const [configs, setConfigs] = useState<Record<string, ChatProviderConfig>>({});
  const [selected, setSelected] = useState<string | null>('openai');
  const [draft, setDraft] = useState<ChatProviderConfig>(() => defaultProviderConfig('openai'));
  const [showKey, setShowKey] = useState(false);
  const [models, setModels] = useState<string[]>([]);
  const [listOpen, setListOpen] = useState(false);
  const [result, setResult] = useState<ModelTestResult | null>(null);
  const [statuses, setStatuses] = useState<Record<string, boolean>>({});
  const [busy, setBusy] = useState<Busy | null>(null);
  const [mark, setMark] = useState<Mark>(null);
  const markTimer = useRef<ReturnType<typeof setTimeout>>(undefined);
  const closeTimer = useRef<ReturnType<typeof setTimeout>>(undefined);
  const mounted = useRef(true);

  const displayName = (id: string) => {
    const named = labelOr(t, 'models.tab.providerNames', id);
    return named !== id ? named : (findProvider(id)?.name ?? id);
  };

  const reload = async () => {
    const loaded = await loadProviderConfigs();
    if (mounted.current) setConfigs(loaded);
    return loaded;
  };

  useEffect(() => {
    mounted.current = true;
    void reload().then((loaded) => setDraft(loaded.openai ?? defaultProviderConfig('openai')));
    return () => {
      mounted.current = false;
      clearTimeout(markTimer.current);
      clearTimeout(closeTimer.current);
    };
  }, []);

  const choose = (id: string, from: Record<string, ChatProviderConfig> = configs) => {
    setSelected(id);
    setDraft(from[id] ?? defaultProviderConfig(id));
    setModels([]);
    showList(false);
    setResult(null);
    setStatuses({});
    setShowKey(false);
  };

  const edit = (change: Partial<ChatProviderConfig>) => {
    setDraft((current) => {
      const next = { ...current, ...change };
      if (next.provider === 'coding_plan' && change.baseUrl !== undefined && isFixedModelCodingEndpoint(change.baseUrl)) {
        next.modelName = 'kimi-for-coding';
      }
      return next;
    });
    setResult(null);
    setStatuses({});
  };

  // Leaving the model field closes its list a moment later (so that a pick still lands); a list opened
  // meanwhile stays open.
  const showList = (open: boolean) => {
    clearTimeout(closeTimer.current);
    setListOpen(open);
  };

  const showMark = (value: Mark) => {
    clearTimeout(markTimer.current);
    setMark(value);
    markTimer.current = setTimeout(() => mounted.current && setMark(null), 2000);
  };

  const run = async (which: Busy, work: () => Promise<void>) => {
    if (busy) return;
    setBusy(which);
    try {
      await work();
    } finally {
      if (mounted.current) setBusy(null);
    }
  };

  const complete = (record: ChatProviderConfig) => !!record.baseUrl?.trim() && (!needsKey(record.provider) || !!record.apiKey);

  const test = (record: ChatProviderConfig = draft) =>
    run('test', async () => {
      if (!record.baseUrl?.trim()) return setResult({ success: false, message: t('models.tab.baseUrlEmpty') });
      if (needsKey(record.provider) && !record.apiKey) return setResult({ success: false, message: t('models.tab.apiKeyEmpty') });
      try {
        const outcome = await testProviderConfig(prepareProviderRecord(record));
        if (!mounted.current) return;
        setResult(outcome);
        setStatuses((current) => ({ ...current, [record.provider]: outcome.success }));
      } catch (error) {
        setResult({ success: false, message: t('models.tab.testFailed', { error: shownError(error) }) });
      }
    });

  const save = () =>
    run('save', async () => {
      if (!complete(draft)) return showMark('failed');
      const record = { ...prepareProviderRecord(draft), enabled: true };
      try {
        await saveProviderConfig(record.provider, record);
        const loaded = await reload();
        setDraft(loaded[record.provider] ?? record);
        showMark('saved');
      } catch (error) {
        showNotice({ title: t('models.tab.saveFailed'), message: shownError(error) });
        return;
      }
      if (record.testSettings?.autoTestOnSave) setTimeout(() => mounted.current && void test(record), 500);
    });

  const makeDefault = () =>
    run('default', async () => {
      if (!draft.baseUrl?.trim() || !draft.modelName?.trim()) {
        return showNotice({ title: t('models.tab.setupFailed'), message: t('models.tab.needUrlAndModel') });
      }
      if (needsKey(draft.provider) && !draft.apiKey) {
        return showNotice({ title: t('models.tab.setupFailed'), message: t('models.tab.needKey') });
      }
      const record = { ...prepareProviderRecord(draft), enabled: true, is_default: true };
      try {
        await saveProviderConfig(record.provider, record);
        const loaded = await reload();
        setDraft(loaded[record.provider] ?? record);
        showToast(t('models.tab.defaultUpdated'), t('models.tab.defaultUpdatedTitle'));
      } catch (error) {
        showNotice({ title: t('models.tab.saveFailed'), message: shownError(error) });
      }
    });

  const remove = () =>
    run('delete', async () => {
      const id = draft.provider;
      const confirmed = await confirmDialog({
        title: t('models.tab.confirmDeleteTitle'),
        message: t('models.tab.confirmDelete', { name: displayName(id) }),
        primaryLabel: t('models.tab.deleteLabel'),
        secondaryLabel: t('models.tab.cancel'),
      });
      if (!confirmed) return;
      try {
        await deleteProviderConfig(id);
        const loaded = await reload();
        const next = Object.values(loaded).find((record) => record.is_default)?.provider ?? Object.keys(loaded)[0] ?? 'openai';
        choose(next, loaded);
        showToast(t('models.tab.deleted'), t('models.tab.deletedTitle'));
      } catch (error) {
        showNotice({ title: t('models.tab.deleteFailed'), message: shownError(error) });
      }
    });

  const common = () => findProvider(draft.provider)?.commonModels ?? [];

  const fetchModels = () =>
    run('list', async () => {
      try {
        const outcome = await listProviderModels(prepareProviderRecord(draft));
        if (!mounted.current) return;
        if (outcome.success && outcome.models?.length) {
          setModels(outcome.models);
          showList(true);
          return;
        }
        setModels([]);
        showList(common().length > 0);
        if (outcome.message) showNotice({ title: t('models.tab.listUnavailable'), message: outcome.message });
      } catch (error) {
        showNotice({ title: t('models.tab.listFetchFailed'), message: shownError(error) });
      }
    });

  const openList = () => {
    if (models.length > 0 || common().length > 0) showList(true);
    else if (draft.provider !== 'custom') void fetchModels();
  };

  const checkAll = () =>
    run('checkAll', async () => {
      const testable = Object.values(configs).filter(isTestable);
      if (testable.length === 0) {
        return showNotice({ title: t('models.tab.noTestableTitle'), message: t('models.tab.noTestable') });
      }
      const results = await testAllProviders(testable.map(prepareProviderRecord));
      if (!mounted.current) return;
      setStatuses(Object.fromEntries(Object.entries(results).map(([id, outcome]) => [id, outcome.success])));
      const lines = testable.map(({ provider }) => {
        const outcome = results[provider];
        if (!outcome) return `${displayName(provider)}: ${t('models.tab.noResult')}`;
        const latency = outcome.latency === undefined ? '' : ` (${t('models.tab.latency', { ms: outcome.latency })})`;
        return `${displayName(provider)}: ${outcome.success ? t('models.tab.success') : t('models.tab.failure')} - ${outcome.message}${latency}`;
      });
      showNotice({ title: t('models.tab.batchTitle'), message: lines.join('\n'), primaryLabel: t('models.tab.ok') });
    });

  const dot = (id: string) => {
    const tested = statuses[id];
    const state = tested === undefined ? (providerStatus(configs[id]) === 'configured' ? 'ok' : 'pending') : tested ? 'ok' : 'error';
    const label = state === 'pending' ? t('models.tab.statusUnconfigured') : state === 'ok' ? t('models.tab.statusConfigured') : t('models.tab.failure');
    return <span className={`kv-model-dot kv-model-dot-${state}`} title={label} aria-label={label} data-testid={`model-status-${id}`} data-state={state} />;
  };

  const info = selected ? findProvider(selected) : undefined;
  const typed = (draft.modelName ?? '').toLowerCase();
  const offered = (models.length > 0 ? models : common()).filter((name) => name.toLowerCase().includes(typed) || !typed);
  const kimi = draft.provider === 'coding_plan' && isFixedModelCodingEndpoint(draft.baseUrl ?? '');

  const button = (which: Busy, label: ReactNode, onClick: () => void, extra: { primary?: boolean; disabled?: boolean } = {}) => (
    <button
      type="button"
      className={extra.primary ? 'kv-button kv-primary' : 'kv-button'}
      disabled={busy === which || extra.disabled}
      onClick={onClick}
      data-testid={`models-${which}`}
    >
      {busy === which && <span className="kv-spinner kv-spinner-small" aria-hidden="true" />}
      {label}
    </button>
  );

  const numberField = (label: string, key: 'temperature' | 'contextWindowTokens' | 'maxTokens' | 'topP', min: number, max: number, step: number) => (
    <label className="kv-field">
      <span>{label}</span>
      <input
        type="number"
        min={min}
        max={max}
        step={step}
        value={typeof draft[key] === 'number' ? String(draft[key]) : ''}
        onChange={(e) => edit({ [key]: e.target.value === '' ? undefined : Number(e.target.value) })}
        onWheel={(e) => e.currentTarget.blur()}
        data-testid={`model-${key}`}
      />
    </label>
  );

  return (
    <div className="kv-models-chat" data-testid="models-chat">
      <aside className="kv-models-providers">
        <div className="kv-models-providers-head">
          <h3>{t('models.tab.providersHeading')}</h3>
          {button('checkAll', busy === 'checkAll' ? t('models.tab.checking') : t('models.tab.checkAll'), () => void checkAll())}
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

      {!info ? (
        <div className="kv-empty-state">{t('models.tab.selectProvider')}</div>
      ) : (
        <div className="kv-models-form" data-testid="model-form">
          <section className="kv-section">
            <h3>
              {displayName(info.id)} · {t('models.tab.apiConfig')}
            </h3>
            {(info.requiresApiKey || info.id === 'custom') && (
              <label className="kv-field">
                <span>
                  {t('models.tab.apiKey')} {info.id === 'custom' && t('models.tab.optional')}
                </span>
                <span className="kv-models-key">
                  <input
                    type={showKey ? 'text' : 'password'}
                    autoComplete="off"
                    value={draft.apiKey ?? ''}
                    onChange={(e) => edit({ apiKey: e.target.value })}
                    data-testid="model-apiKey"
                  />
                  <button type="button" className="kv-button" onClick={() => setShowKey(!showKey)} data-testid="model-toggleKey">
                    {showKey ? t('models.tab.hideKey') : t('models.tab.showKey')}
                  </button>
                </span>
              </label>
            )}
            <label className="kv-field">
              <span>{t('models.tab.serviceUrl')}</span>
              <input
                value={draft.baseUrl ?? ''}
                placeholder={info.defaultBaseUrl}
                onChange={(e) => edit({ baseUrl: e.target.value })}
                // Zhipu's URL is put right once typing is done, so that a "/" can still be typed.
                onBlur={() => draft.provider === 'zhipu' && edit({ baseUrl: rewriteZhipuBaseUrl(draft.baseUrl ?? '') })}
                data-testid="model-baseUrl"
              />
            </label>
            <p className="kv-hint">
              {t('models.tab.defaultPrefix')} {info.defaultBaseUrl}
            </p>
            {info.id === 'custom' && <p className="kv-hint">{t('models.tab.customHint')}</p>}
            {info.id === 'coding_plan' && <p className="kv-hint">{t('models.tab.codingPlanHint')}</p>}
            {kimi && <p className="kv-alert">{t('models.tab.kimiWarning')}</p>}
            {info.id === 'zhipu' && /\/v1\/?$/i.test((draft.baseUrl ?? '').trim()) && (
              <p className="kv-alert">{t('models.tab.zhipuV1Hint', { url: ZHIPU_BASE_URL })}</p>
            )}
          </section>

          <section className="kv-section">
            <h3>{t('models.tab.modelParams')}</h3>
            <label className="kv-field">
              <span>{t('models.tab.modelName')}</span>
              <span className="kv-models-key">
                <input
                  value={draft.modelName ?? ''}
                  placeholder={info.defaultModel}
                  onFocus={openList}
                  onBlur={() => {
                    clearTimeout(closeTimer.current);
                    closeTimer.current = setTimeout(() => setListOpen(false), 200);
                  }}
                  onChange={(e) => edit({ modelName: e.target.value })}
                  data-testid="model-modelName"
                />
                {button('list', t('models.tab.refreshModels'), () => void fetchModels())}
              </span>
            </label>
            {listOpen && offered.length > 0 && (
              <ul className="kv-models-list" role="listbox" data-testid="model-list">
                {offered.map((name) => (
                  <li key={name}>
                    <button
                      type="button"
                      role="option"
                      aria-selected={name === draft.modelName}
                      onMouseDown={(e) => e.preventDefault()}
                      onClick={() => {
                        edit({ modelName: name });
                        showList(false);
                      }}
                    >
                      {name}
                    </button>
                  </li>
                ))}
              </ul>
            )}
            <details className="kv-models-advanced">
              <summary>{t('models.tab.advanced')}</summary>
              {numberField(t('models.tab.temperature'), 'temperature', 0, 2, 0.1)}
              {numberField(t('models.tab.contextWindow'), 'contextWindowTokens', 1024, 2097152, 1)}
              {numberField(t('models.tab.maxOutput'), 'maxTokens', 1, 262144, 1)}
              {numberField(t('models.tab.topP'), 'topP', 0, 1, 0.1)}
            </details>
          </section>

          <div className="kv-option-row">
            {button('save', t('models.tab.save'), () => void save(), { primary: true })}
            {mark && (
              <span className={mark === 'saved' ? 'kv-models-ok' : 'kv-models-fail'} data-testid="model-save-mark" data-state={mark}>
                {mark === 'saved' ? `✓ ${t('models.tab.saved')}` : '✗'}
              </span>
            )}
            {button('default', t('models.tab.setDefault'), () => void makeDefault(), { disabled: configs[draft.provider]?.is_default === true })}
            {button('test', busy === 'test' ? t('models.tab.testing') : t('models.tab.test'), () => void test())}
            {button('delete', t('models.tab.delete'), () => void remove(), { disabled: !configs[draft.provider] })}
          </div>

          {result && (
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
          )}

          <p className="kv-hint kv-models-footer">
            <strong>{t('models.tab.securityLabel')}</strong> {t('models.tab.securityNote')}
          </p>
        </div>
      )}
    </div>
  );
}

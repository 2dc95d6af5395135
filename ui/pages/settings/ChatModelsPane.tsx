import { type ReactNode } from 'react';
import { useTranslation } from 'react-i18next';
import { findProvider, isFixedModelCodingEndpoint, rewriteZhipuBaseUrl, ZHIPU_BASE_URL } from '../../workbench/models';
import { ModelTestResultView, ProviderList } from './ChatModelsParts';
import { type Busy, useChatModels } from './useChatModels';
import { SpinnerRing } from '../../shell/LoadingCard';

/** The chat-model sub-tab: provider list, the selected provider's form, its test and the batch check. */
export function ChatModelsPane() {
  const { t } = useTranslation();
  const chat = useChatModels();
  const { configs, selected, draft, showKey, setShowKey, models, listOpen, result, busy, mark, closeListSoon } = chat;
  const { displayName, edit, showList, test, save, makeDefault, remove, common, fetchModels, openList, checkAll } = chat;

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
      {busy === which && <SpinnerRing small />}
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
      <ProviderList
        models={chat}
        checkAllButton={button('checkAll', busy === 'checkAll' ? t('models.tab.checking') : t('models.tab.checkAll'), () => void checkAll())}
      />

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
                  onBlur={closeListSoon}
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

          {result && <ModelTestResultView result={result} />}

          <p className="kv-hint kv-models-footer">
            <strong>{t('models.tab.securityLabel')}</strong> {t('models.tab.securityNote')}
          </p>
        </div>
      )}
    </div>
  );
}

import { useEffect, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { shownError } from '../../shell/coreErrors';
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
  providerDisplayName,
  saveProviderConfig,
  testAllProviders,
  testProviderConfig,
} from '../../workbench/models';

export type Busy = 'save' | 'default' | 'test' | 'delete' | 'list' | 'checkAll';
type Mark = 'saved' | 'failed' | null;

const needsKey = (id: string) => findProvider(id)?.requiresApiKey === true;

/** The chat providers' stored records, the one being edited, and its save, test, model list and the batch check. */
export function useChatModels() {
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

  const displayName = (id: string) => providerDisplayName(id);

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
  const closeListSoon = () => {
    clearTimeout(closeTimer.current);
    closeTimer.current = setTimeout(() => setListOpen(false), 200);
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

  return {
    configs,
    selected,
    draft,
    showKey,
    setShowKey,
    models,
    listOpen,
    result,
    statuses,
    busy,
    mark,
    closeListSoon,
    displayName,
    choose,
    edit,
    showList,
    test,
    save,
    makeDefault,
    remove,
    common,
    fetchModels,
    openList,
    checkAll,
  };
}

export type ChatModels = ReturnType<typeof useChatModels>;

/**
 * The chat, embedding and reranker model settings in "model-config.json" (local storage outside the shell),
 * API keys kept only as ciphertext in every copy, under the installation's model-key passphrase.
 */
import { parseBoundedJson } from '../../shell/boundedJson';
import { brandConfig } from '../../shell/brand';
import { decryptSecret, encryptSecret, isStoredSecretMarker } from '../../shell/secrets';
import { RecordStore, type StoreBackend, StoreWriteError } from '../../shell/settings/recordStore';
import { type ChatProviderConfig, findProvider, normalizeTokenLimits } from './registry';
import { isRecord } from './shapes';
import { shownError } from '../../shell/coreErrors';
import { translate } from '../../shell/i18n';

export interface EmbeddingConfig {
  apiKey?: string;
  mode?: string;
  [field: string]: unknown;
}
export type RerankerConfig = { apiKey?: string; [field: string]: unknown };

type StoredProviders = Record<string, Record<string, unknown>>;

const FILE = 'model-config.json';

export function createModelConfigStore(backend: StoreBackend) {
  const providers = new RecordStore(backend, { file: FILE, key: 'providers', localKey: 'providers', label: 'model settings' });
  const embedding = new RecordStore(backend, { file: FILE, key: 'embedding', localKey: 'embedding', label: 'embedding settings' });
  const reranker = new RecordStore(backend, { file: FILE, key: 'reranker', localKey: 'reranker', label: 'reranker settings' });
  // The passphrase is an installation setting beside the obfuscation passphrase; its default is the one
  // every earlier file was written with.
  const passphraseSetting = new RecordStore(backend, {
    file: 'app-settings.json',
    key: 'modelKeyPassphrase',
    localKey: 'kalvenor:model-key-passphrase',
    label: 'model-key passphrase setting',
  });

  async function passphrase(): Promise<string> {
    const stored = await passphraseSetting.read().catch(() => undefined);
    return typeof stored === 'string' && stored ? stored : brandConfig.encryptionKey;
  }
  const encrypt = (key: unknown, pass: string) => (typeof key === 'string' && key ? encryptSecret(key, pass) : '');
  const decrypt = (key: unknown, pass: string): string => {
    if (typeof key !== 'string' || !key) return '';
    // A key this session was not shown: sent as it is, the core uses the stored one.
    if (isStoredSecretMarker(key)) return key;
    try {
      return decryptSecret(key, pass);
    } catch {
      throw new Error(translate('models.store.decryptFailed'));
    }
  };

  function withLimits(record: ChatProviderConfig): ChatProviderConfig {
    const { contextWindowTokens, maxTokens } = normalizeTokenLimits(record);
    return { ...record, contextWindowTokens, maxTokens };
  }

  function decryptAll(stored: unknown, pass: string, onlyWithKey: boolean): Record<string, ChatProviderConfig> {
    const result: Record<string, ChatProviderConfig> = {};
    if (!isRecord(stored)) return result;
    for (const [id, record] of Object.entries(stored)) {
      if (!isRecord(record) || (onlyWithKey && !('apiKey' in record))) continue;
      result[id] = withLimits({ ...(record as ChatProviderConfig), apiKey: decrypt(record.apiKey, pass) });
    }
    return result;
  }

  function readLocalProviders(): unknown {
    const text = backend.local()?.getItem('providers');
    return text ? parseBoundedJson(text) : undefined;
  }

  async function loadProviderConfigs(): Promise<Record<string, ChatProviderConfig>> {
    const pass = await passphrase();
    const inShell = backend.openFile(FILE) !== null;
    try {
      return decryptAll(await providers.read(), pass, !inShell);
    } catch (error) {
      console.error('reading the model settings failed:', shownError(error));
    }
    try {
      return decryptAll(readLocalProviders(), pass, true);
    } catch {
      return {};
    }
  }

  async function saveProviderConfig(id: string, config: ChatProviderConfig): Promise<void> {
    console.info(`saving the ${id} settings...`);
    const pass = await passphrase();
    try {
      await providers.update((stored) => {
        const all: StoredProviders = isRecord(stored) ? { ...(stored as StoredProviders) } : {};
        const hadDefault = Object.values(all).some((record) => isRecord(record) && record.is_default === true);
        const isDefault = typeof config.is_default === 'boolean' ? config.is_default : !hadDefault;
        if (isDefault) {
          for (const [other, record] of Object.entries(all)) {
            if (isRecord(record)) all[other] = { ...record, is_default: false };
          }
        }
        all[id] = { ...withLimits({ ...config, is_default: isDefault }), apiKey: encrypt(config.apiKey, pass) };
        return all;
      });
    } catch (error) {
      // A copy kept in local storage counts as saved: reads return it and write it to the file later.
      if (error instanceof StoreWriteError && error.keptLocally) return;
      throw new Error(translate('models.store.saveFailed', { reason: shownError(error) }));
    }
    const check = await providers.read();
    if (!isRecord(check) || !(id in check)) throw new Error(translate('models.store.savedButMissing'));
  }

  async function deleteProviderConfig(id: string): Promise<void> {
    try {
      // The other records stay exactly as stored; only default flags change.
      await providers.update(
        (stored) => {
          const all: StoredProviders = isRecord(stored) ? { ...(stored as StoredProviders) } : {};
          const wasDefault = isRecord(all[id]) && all[id].is_default === true;
          delete all[id];
          const ids = Object.keys(all).filter((other) => isRecord(all[other]));
          if (wasDefault && ids.length > 0) {
            const promoted = ids.find((other) => all[other].enabled === true) ?? ids[0];
            for (const other of ids) all[other] = { ...all[other], is_default: other === promoted };
          }
          return all;
        },
        (next) => next,
        true,
      );
    } catch (error) {
      if (error instanceof StoreWriteError && error.keptLocally) return;
      throw new Error(translate('models.store.deleteFailed', { reason: shownError(error) }));
    }
  }

  async function getActiveModelConfig(): Promise<ChatProviderConfig | null> {
    try {
      const usable = Object.entries(await loadProviderConfigs())
        .filter(([id, record]) => {
          const info = findProvider(id);
          return info !== undefined && record.enabled === true && !!record.baseUrl && !!record.modelName && (!info.requiresApiKey || !!record.apiKey);
        })
        .map(([, record]) => record);
      return usable.find((record) => record.is_default === true) ?? usable[0] ?? null;
    } catch (error) {
      console.error('finding the active model settings failed:', shownError(error));
      return null;
    }
  }

  async function saveEmbeddingConfig(config: EmbeddingConfig): Promise<void> {
    const pass = await passphrase();
    try {
      await embedding.write({ ...config, apiKey: encrypt(config.apiKey, pass) });
    } catch (error) {
      if (error instanceof StoreWriteError && error.keptLocally) return;
      throw new Error(translate('models.store.embeddingSaveFailed', { reason: shownError(error) }));
    }
  }

  async function loadEmbeddingConfig(): Promise<EmbeddingConfig | null> {
    const pass = await passphrase();
    try {
      const stored = await embedding.read();
      if (!isRecord(stored)) return null;
      return { ...stored, mode: typeof stored.mode === 'string' ? stored.mode : 'api', apiKey: decrypt(stored.apiKey, pass) };
    } catch {
      return null;
    }
  }

  async function saveRerankerConfig(config: RerankerConfig): Promise<void> {
    const pass = await passphrase();
    try {
      await reranker.write({ ...config, apiKey: encrypt(config.apiKey ?? '', pass) });
    } catch (error) {
      console.error('saving the reranker settings failed:', shownError(error));
      throw error;
    }
  }

  async function loadRerankerConfig(): Promise<RerankerConfig | null> {
    const pass = await passphrase();
    try {
      const stored = await reranker.read();
      return isRecord(stored) ? { ...stored, apiKey: decrypt(stored.apiKey, pass) } : null;
    } catch (error) {
      console.error('reading the reranker settings failed:', shownError(error));
      return null;
    }
  }

  return {
    loadProviderConfigs,
    saveProviderConfig,
    deleteProviderConfig,
    getActiveModelConfig,
    saveEmbeddingConfig,
    loadEmbeddingConfig,
    saveRerankerConfig,
    loadRerankerConfig,
  };
}

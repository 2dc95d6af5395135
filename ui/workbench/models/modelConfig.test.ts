import { applyLanguage } from '../../shell/i18n';
import { execFileSync } from 'node:child_process';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { brandConfig } from '../../shell/brand';
import { encryptSecret, storedSecretMarker } from '../../shell/secrets';
import { MemoryStore } from '../../shell/settings/memoryStore.testing';
import { createModelConfigStore } from './modelConfig';
import { defaultProviderConfig } from './registry';

const record = (id: string, extra: Record<string, unknown> = {}) => ({
  ...defaultProviderConfig(id),
  apiKey: `sk-${id}-secret`,
  enabled: true,
  ...extra,
});
const { is_default: _unset, ...withoutDefault } = record('openai');

let memory: MemoryStore;
let store: ReturnType<typeof createModelConfigStore>;
const stored = () => memory.files.get('model-config.json')?.providers as Record<string, any>;

beforeEach(() => {
  memory = new MemoryStore();
  store = createModelConfigStore(memory.backend());
});

describe('provider records', () => {
  it('make the first record saved without a flag the default, and one flagged default the only one', async () => {
    await store.saveProviderConfig('openai', withoutDefault);
    await store.saveProviderConfig('ollama', { ...record('ollama'), is_default: undefined });
    expect(stored().openai.is_default).toBe(true);
    expect(stored().ollama.is_default).toBe(false);
    await store.saveProviderConfig('custom', record('custom', { is_default: true }));
    expect(
      Object.entries(stored())
        .filter(([, r]) => r.is_default)
        .map(([id]) => id),
    ).toEqual(['custom']);
  });

  it('keep keys as OpenSSL salted ciphertext in the file and in the local copy', async () => {
    await store.saveProviderConfig('openai', record('openai'));
    await store.saveProviderConfig('ollama', record('ollama', { apiKey: '' }));
    const cipher = stored().openai.apiKey as string;
    expect(cipher.startsWith('U2FsdGVkX1')).toBe(true);
    expect(stored().ollama.apiKey).toBe('');
    const plain = execFileSync('openssl', ['enc', '-d', '-aes-256-cbc', '-md', 'md5', '-a', '-A', '-pass', `pass:${brandConfig.encryptionKey}`], {
      input: cipher,
    }).toString();
    expect(plain).toBe('sk-openai-secret');
    const everything = JSON.stringify([...memory.files.values()]) + JSON.stringify([...memory.local.values()]);
    expect(everything).not.toContain('sk-openai-secret');
    expect((await store.loadProviderConfigs()).openai.apiKey).toBe('sk-openai-secret');
  });

  it("take a key this session was shown only as the core's marker as it is, so a model call sends the marker for the core to fill", async () => {
    memory.files.set('model-config.json', { providers: { openai: record('openai', { apiKey: storedSecretMarker, is_default: true }) } });
    expect((await store.loadProviderConfigs()).openai.apiKey).toBe(storedSecretMarker);
    expect((await store.getActiveModelConfig())?.apiKey).toBe(storedSecretMarker);
  });

  it('read back a save that reached only local storage and write it to the file once that works', async () => {
    await store.saveProviderConfig('openai', record('openai'));
    memory.failWrites = true;
    await store.saveProviderConfig('ollama', record('ollama'));
    expect(Object.keys(await store.loadProviderConfigs())).toEqual(['openai', 'ollama']);
    expect(Object.keys(stored())).toEqual(['openai']);
    memory.failWrites = false;
    expect(Object.keys(await store.loadProviderConfigs())).toEqual(['openai', 'ollama']);
    expect(Object.keys(stored())).toEqual(['openai', 'ollama']);
    expect(JSON.stringify([...memory.local.values()])).not.toContain('sk-ollama-secret');
  });

  it('log a failed save and a failed read in English, naming the record', async () => {
    const logged = vi.spyOn(console, 'error').mockImplementation(() => {});
    memory.failReads = true;
    await store.loadProviderConfigs();
    memory.failReads = false;
    memory.failWrites = true;
    await store.saveProviderConfig('openai', record('openai'));
    memory.failWrites = false;
    const lines = logged.mock.calls.map(([line]) => String(line));
    logged.mockRestore();
    expect(lines).toContain('Saving the model settings failed; keeping it in local storage:');
    expect(lines).toContain('Reading the model settings failed; trying the copy in local storage:');
    expect(lines.filter((line) => /\p{Script=Han}/u.test(line))).toEqual([]);
  });

  it('delete one record, promote the next default and leave the others as stored', async () => {
    await store.saveProviderConfig('openai', record('openai', { is_default: true }));
    await store.saveProviderConfig('ollama', record('ollama', { enabled: false }));
    await store.saveProviderConfig('custom', record('custom'));
    const before = structuredClone(stored());
    await store.deleteProviderConfig('openai');
    expect(Object.keys(stored())).toEqual(['ollama', 'custom']);
    expect(stored().custom).toEqual({ ...before.custom, is_default: true });
    expect(stored().ollama).toEqual(before.ollama);
    const loaded = await store.loadProviderConfigs();
    expect(loaded.custom.apiKey).toBe('sk-custom-secret');

    await store.deleteProviderConfig('custom');
    expect(stored().ollama.is_default).toBe(true);
    await store.deleteProviderConfig('ollama');
    expect(stored()).toEqual({});
  });

  it('refuse to delete from a store file that cannot be read, changing nothing', async () => {
    await store.saveProviderConfig('openai', record('openai'));
    await store.saveProviderConfig('custom', record('custom'));
    const before = structuredClone(stored());
    // An older local copy must not replace the file.
    memory.local.set('providers', JSON.stringify({ stale: { apiKey: '' } }));
    memory.failReads = true;
    await expect(store.deleteProviderConfig('openai')).rejects.toThrow('删除配置失败: read refused');
    await applyLanguage('en-US');
    try {
      await expect(store.deleteProviderConfig('openai')).rejects.toThrow(/^Deleting the settings failed: read refused$/);
    } finally {
      await applyLanguage('zh-CN');
    }
    memory.failReads = false;
    expect(stored()).toEqual(before);
  });

  it('normalise token limits on load', async () => {
    const cases: Array<[Record<string, unknown>, [number, number]]> = [
      [{ maxTokens: 200000, contextWindowTokens: undefined }, [200000, 32768]],
      [{ maxTokens: 200000, contextWindowTokens: 8192 }, [8192, 200000]],
      [{ contextWindowTokens: 500 }, [1024, 32768]],
      [{ contextWindowTokens: 3000000 }, [2097152, 32768]],
    ];
    for (const [limits, [context, output]] of cases) {
      memory.files.set('model-config.json', { providers: { openai: { ...record('openai', { maxTokens: undefined }), ...limits, apiKey: '' } } });
      const loaded = (await store.loadProviderConfigs()).openai;
      expect([loaded.contextWindowTokens, loaded.maxTokens], JSON.stringify(limits)).toEqual([context, output]);
    }
  });

  it('pick the active model by the usable-record rule', async () => {
    await store.saveProviderConfig('openai', record('openai', { apiKey: '', is_default: true }));
    await store.saveProviderConfig('ollama', record('ollama', { apiKey: '', is_default: false }));
    await store.saveProviderConfig('custom', record('custom', { is_default: false }));
    expect((await store.getActiveModelConfig())?.provider).toBe('ollama');
    await store.saveProviderConfig('ollama', record('ollama', { enabled: false, is_default: false }));
    expect((await store.getActiveModelConfig())?.provider).toBe('custom');
    await store.saveProviderConfig('custom', record('custom', { modelName: '', is_default: false }));
    expect(await store.getActiveModelConfig()).toBeNull();
  });

  it('open keys under the installation passphrase, defaulting to the one earlier files used', async () => {
    memory.files.set('model-config.json', {
      providers: { openai: { ...record('openai'), apiKey: encryptSecret('sk-old', brandConfig.encryptionKey) } },
    });
    expect((await store.loadProviderConfigs()).openai.apiKey).toBe('sk-old');
    memory.files.set('app-settings.json', { modelKeyPassphrase: 'this-site-only' });
    await store.saveProviderConfig('custom', record('custom'));
    const plain = execFileSync('openssl', ['enc', '-d', '-aes-256-cbc', '-md', 'md5', '-a', '-A', '-pass', 'pass:this-site-only'], {
      input: stored().custom.apiKey,
    }).toString();
    expect(plain).toBe('sk-custom-secret');
  });

  it('work on local storage alone outside the shell', async () => {
    const outside = createModelConfigStore(memory.backend(false));
    await outside.saveProviderConfig('openai', record('openai'));
    expect(memory.files.size).toBe(0);
    const local = JSON.parse(memory.local.get('providers')!);
    expect(local.openai.apiKey.startsWith('U2FsdGVkX1')).toBe(true);
    memory.local.set('providers', JSON.stringify({ ...local, broken: { baseUrl: 'x' } }));
    expect(Object.keys(await outside.loadProviderConfigs())).toEqual(['openai']);
  });
});

describe('embedding and reranker records', () => {
  it('store keys encrypted and fill the embedding mode', async () => {
    await store.saveEmbeddingConfig({ apiKey: 'sk-emb', model: 'e-1' });
    await store.saveRerankerConfig({ model: 'r-1' });
    const file = memory.files.get('model-config.json')!;
    expect(JSON.stringify(file)).not.toContain('sk-emb');
    expect(await store.loadEmbeddingConfig()).toEqual({ apiKey: 'sk-emb', model: 'e-1', mode: 'api' });
    expect(await store.loadRerankerConfig()).toEqual({ apiKey: '', model: 'r-1' });
    memory.failWrites = true;
    memory.local.clear();
    await expect(store.saveRerankerConfig({ model: 'r-2' })).rejects.toThrow();
  });
});

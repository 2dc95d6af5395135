import { brandConfig } from '../brand';
import { setObfuscationPassphrase } from '../secrets';
import { RecordStore, type StoreBackend } from './recordStore';

// The installation's obfuscation passphrase for secrets in the store files. It sits beside the
// application settings (so the configuration backup carries it with the files it applies to) and
// defaults to the passphrase that every installation used before, so existing files still open.

export function createObfuscationSetting(backend: StoreBackend) {
  const store = new RecordStore(backend, {
    file: 'app-settings.json',
    key: 'obfuscationPassphrase',
    localKey: 'kalvenor:obfuscation-passphrase',
    label: '混淆口令设置',
  });
  return {
    async loadObfuscationPassphrase(): Promise<string> {
      const stored = await store.read().catch(() => undefined);
      return typeof stored === 'string' && stored ? stored : brandConfig.defaultEncryptionKey;
    },
    /** Reads the setting and makes it the passphrase of encryptSecret / decryptSecret. */
    async applyObfuscationPassphrase(): Promise<string> {
      const passphrase = await this.loadObfuscationPassphrase();
      setObfuscationPassphrase(passphrase);
      return passphrase;
    },
  };
}

import { brandConfig } from '../brand';
import type { AuthSession } from '../commands/commercial';
import { setObfuscationPassphrase } from '../secrets';
import { RecordStore, type StoreBackend } from './recordStore';

/**
 * The rights whose work needs the secrets in the window (a device's connection form, the settings): only a session
 * holding one of them is given the passphrase, and the secrets, by the core (src/shell/store_policy.hpp keeps the
 * same list). Commands on a device need neither: the core opens the device's stored secrets where it uses them.
 */
export const secretRights = ['device.write', 'settings.manage'] as const;

export function holdsSecretRights(session: Pick<AuthSession, 'permissions'> | null | undefined): boolean {
  return !!session && secretRights.some((right) => session.permissions.includes(right));
}

// The installation's obfuscation passphrase for secrets in the store files. It sits beside the
// application settings (so the configuration backup carries it with the files it applies to) and
// defaults to the passphrase that every installation used before, so existing files still open.

export function createObfuscationSetting(backend: StoreBackend) {
  const store = new RecordStore(backend, {
    file: 'app-settings.json',
    key: 'obfuscationPassphrase',
    localKey: 'kalvenor:obfuscation-passphrase',
    label: 'obfuscation passphrase setting',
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
    /**
     * The passphrase for the signed-in `session`: read when it holds a right that needs the secrets, else the
     * default (such a session is shown no secret to decrypt, and the core would refuse it the setting).
     */
    async applySessionPassphrase(session: Pick<AuthSession, 'permissions'> | null): Promise<void> {
      if (holdsSecretRights(session)) await this.applyObfuscationPassphrase();
      else setObfuscationPassphrase('');
    },
  };
}

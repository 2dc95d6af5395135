import { afterEach, describe, expect, it } from 'vitest';
import { brandConfig } from '../brand';
import { decryptSecret, encryptSecret, setObfuscationPassphrase } from '../secrets';
import { completeEnterpriseConfig, createEnterpriseConfigStore, isBoundChild, isEnterpriseMaster } from './enterpriseConfig';
import { MemoryStore } from './memoryStore.testing';
import { createObfuscationSetting } from './obfuscation';

describe('enterprise record', () => {
  it('is completed with defaults and classifies the installation', () => {
    const empty = completeEnterpriseConfig(undefined);
    expect(empty).toMatchObject({ masterPort: 18765, offlineUsers: [], pairingCodes: [] });
    expect(empty.approvalPolicy).toEqual({ batchDeploymentRequiresMasterApproval: false });
    expect(Object.values(empty.syncPolicy)).toEqual([false, false, false, false, false, false]);
    expect(empty.customerMode).toBeUndefined();

    const cases: Array<[object, boolean, boolean]> = [
      [{ customerMode: 'personal' }, false, false],
      [{ customerMode: 'enterprise', nodeRole: 'master' }, false, true],
      [{ customerMode: 'enterprise', nodeRole: 'child' }, false, false],
      [{ customerMode: 'enterprise', nodeRole: 'child', masterAddress: 'http://192.0.2.1:18765' }, true, false],
    ];
    for (const [record, child, master] of cases) {
      const complete = completeEnterpriseConfig(record);
      expect(isBoundChild(complete)).toBe(child);
      expect(isEnterpriseMaster(complete)).toBe(master);
    }
  });

  it('is saved and cleared through the store file', async () => {
    const memory = new MemoryStore();
    const store = createEnterpriseConfigStore(memory.backend());
    await store.saveEnterpriseConfig({ customerMode: 'personal' });
    expect(memory.files.get('enterprise-mode.json')?.enterpriseModeConfig).toMatchObject({ customerMode: 'personal' });
    expect((await store.loadEnterpriseConfig()).customerMode).toBe('personal');
    await store.clearEnterpriseConfig();
    expect(memory.files.get('enterprise-mode.json')).toEqual({});
    expect((await store.loadEnterpriseConfig()).customerMode).toBeUndefined();
  });
});

describe('obfuscation passphrase setting', () => {
  afterEach(() => setObfuscationPassphrase(''));

  it('defaults to the passphrase every installation used before, so existing files still open', async () => {
    const sealedEarlier = encryptSecret('community-string', brandConfig.defaultEncryptionKey);
    const setting = createObfuscationSetting(new MemoryStore().backend());
    expect(await setting.applyObfuscationPassphrase()).toBe(brandConfig.defaultEncryptionKey);
    expect(decryptSecret(sealedEarlier)).toBe('community-string');
  });

  it('takes the installation value from the settings file', async () => {
    const memory = new MemoryStore();
    memory.files.set('app-settings.json', { obfuscationPassphrase: 'this-site-only' });
    await createObfuscationSetting(memory.backend()).applyObfuscationPassphrase();
    expect(decryptSecret(encryptSecret('x'), 'this-site-only')).toBe('x');
  });
});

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
    expect(empty.syncPolicy).toEqual({
      devices: false,
      connectionTemplates: false,
      commandTemplates: false,
      ipam: false,
      ipamSources: false,
      appSettings: false,
    });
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

  it('completes the policies member-wise and keeps what it does not know', () => {
    const record = completeEnterpriseConfig({
      masterPort: null,
      syncPolicy: { ipam: true },
      approvalPolicy: {},
      childNodes: null,
      offlineUsers: 0,
      secretHashKeptByTheMaster: 'x',
    });
    expect(record.masterPort).toBeNull();
    expect(record.syncPolicy.ipam).toBe(true);
    expect(record.syncPolicy.ipamSources).toBe(false);
    expect(record.approvalPolicy).toEqual({ batchDeploymentRequiresMasterApproval: false });
    expect(record.childNodes).toEqual([]);
    expect(record.offlineUsers).toEqual([]);
    expect(record.secretHashKeptByTheMaster).toBe('x');
    // The flag an earlier release called `dataSources`.
    expect(completeEnterpriseConfig({ syncPolicy: { dataSources: true } }).syncPolicy).toMatchObject({ ipamSources: true });
    expect(completeEnterpriseConfig({ syncPolicy: { dataSources: true } }).syncPolicy).not.toHaveProperty('dataSources');
  });

  it('changes the record as the file holds it at that moment, not an older copy', async () => {
    const memory = new MemoryStore();
    const store = createEnterpriseConfigStore(memory.backend());
    await store.saveEnterpriseConfig({ customerMode: 'enterprise', nodeRole: 'master' });
    const opened = await store.loadEnterpriseConfig();
    // The master service registers a child after the console loaded the record.
    const file = memory.files.get('enterprise-mode.json')!;
    (file.enterpriseModeConfig as { childNodes: unknown[] }).childNodes = [{ id: 'node-1', nodeName: 'a', status: 'pending' }];
    const next = await store.updateEnterpriseConfig((current) => ({ ...current, syncPolicy: { ...current.syncPolicy, devices: true } }));
    expect(opened.childNodes).toEqual([]);
    expect(next.childNodes).toHaveLength(1);
    expect(next.syncPolicy.devices).toBe(true);
    // A change that fails writes nothing.
    await expect(store.updateEnterpriseConfig(() => Promise.reject(new Error('refused')))).rejects.toThrow('refused');
    expect((await store.loadEnterpriseConfig()).syncPolicy.devices).toBe(true);
    // An unreadable file fails the change instead of resting it on the local copy.
    memory.failReads = true;
    await expect(store.updateEnterpriseConfig((current) => current)).rejects.toThrow();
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

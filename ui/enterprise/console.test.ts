import { beforeEach, describe, expect, it, vi } from 'vitest';

const calls: Array<{ name: string; args: any }> = [];
let running: { port: number } | null = null;
vi.mock('../shell/native', async (original) => ({
  ...(await original<typeof import('../shell/native')>()),
  invoke: async (name: string, args: any = {}) => {
    calls.push({ name, args: JSON.parse(JSON.stringify(args)) });
    if (name === 'enterprise_control_start') running ??= { port: args.port };
    if (name === 'enterprise_control_stop') running = null;
    if (name.startsWith('enterprise_control_') && name !== 'enterprise_control_publish_sync_snapshot') {
      return { running: !!running, port: running?.port ?? 0, address: running ? `https://192.0.2.7:${running.port}` : null, fingerprint: 'f' };
    }
    return null;
  },
}));

const items = new Map<string, string>();
vi.stubGlobal('localStorage', {
  getItem: (key: string) => items.get(key) ?? null,
  setItem: (key: string, value: string) => void items.set(key, value),
  removeItem: (key: string) => void items.delete(key),
});

const { loadEnterpriseConfig, saveEnterpriseConfig } = await import('../shell/settings');
const { createMasterConsole } = await import('./console');

const stores = new Proxy({}, { get: () => async () => [] }) as never;
const now = new Date('2026-12-15T01:00:00.000Z');
const masterConsole = createMasterConsole(stores, () => now);

beforeEach(() => {
  calls.length = 0;
  running = null;
  items.clear();
});

describe('the master console', () => {
  it('opening starts the service on the record port and keeps the loopback address of the port it runs on', async () => {
    await saveEnterpriseConfig({ customerMode: 'enterprise', nodeRole: 'master', masterAddress: 'http://<主控电脑IP>:18765' });
    const opened = await masterConsole.open();
    expect(calls[0]).toEqual({ name: 'enterprise_control_start', args: { port: 18765 } });
    expect(opened.record).toMatchObject({ masterAddress: 'https://127.0.0.1:18765', masterPort: 18765 });

    // Already running elsewhere: the record follows the service.
    running = { port: 20001 };
    await masterConsole.open();
    expect(await loadEnterpriseConfig()).toMatchObject({ masterAddress: 'https://127.0.0.1:20001', masterPort: 20001 });

    // Not a master: only the status is read.
    calls.length = 0;
    await saveEnterpriseConfig({ customerMode: 'enterprise', nodeRole: 'child' });
    await masterConsole.open();
    expect(calls.map((c) => c.name)).toEqual(['enterprise_control_status']);
  });

  it('decides on the record as the service left it, and publishes with the saved policy after a flag change', async () => {
    await saveEnterpriseConfig({ customerMode: 'enterprise', nodeRole: 'master' });
    // A registration the service wrote after the console had loaded.
    const registered = await loadEnterpriseConfig();
    items.set(
      'enterpriseModeConfig',
      JSON.stringify({ ...registered, childNodes: [{ id: 'node-1', nodeName: 'a', status: 'pending', createdAt: 'x', updatedAt: 'x', secretHash: 'h' }] }),
    );
    const decided = await masterConsole.decideNode('node-1', 'approved');
    expect(decided.childNodes).toEqual([{ id: 'node-1', nodeName: 'a', status: 'approved', createdAt: 'x', updatedAt: now.toISOString(), secretHash: 'h' }]);

    calls.length = 0;
    await masterConsole.setApprovalRequired(true);
    expect(calls).toEqual([]);
    const saved = await masterConsole.setSyncFlag('ipamSources', true);
    expect(saved.approvalPolicy.batchDeploymentRequiresMasterApproval).toBe(true);
    expect(calls).toEqual([{ name: 'enterprise_control_publish_sync_snapshot', args: { snapshot: { dataSources: { deviceSources: [], ipamSources: [] } } } }]);
  });
});

import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

const calls: Array<{ name: string; args: any }> = [];
let answer: (name: string, args: any) => unknown = () => null;
vi.mock('../shell/native', async (original) => ({
  ...(await original<typeof import('../shell/native')>()),
  invoke: async (name: string, args: unknown = {}) => {
    calls.push({ name, args: JSON.parse(JSON.stringify(args)) });
    return answer(name, args);
  },
}));

// Without a core the sign-out is skipped; here it goes to the command double like every other call.
vi.mock('../shell/commands/commercial', async (original) => {
  const { invoke } = await import('../shell/native');
  return {
    ...(await original<typeof import('../shell/commands/commercial')>()),
    commercialLogout: async () => void (await invoke('commercial_logout')),
  };
});

// Outside the desktop shell the record lives in local storage.
const items = new Map<string, string>();
vi.stubGlobal('localStorage', {
  getItem: (key: string) => items.get(key) ?? null,
  setItem: (key: string, value: string) => void items.set(key, value),
  removeItem: (key: string) => void items.delete(key),
});

const { applyLanguage } = await import('../shell/i18n');
const { CoreFailure } = await import('../shell/native');
const { recogniseCoreText } = await import('../shell/coreErrors');

// A failure as the core answers it: the kind its catalogue text names, or a free-worded one.
const coreFailure = (text: string) => {
  const known = recogniseCoreText(text);
  return new CoreFailure(text, known?.kind, known?.params);
};
const { loadEnterpriseConfig, saveEnterpriseConfig, clearEnterpriseConfig, updateEnterpriseConfig } = await import('../shell/settings');
const approval = await import('./approval');
const child = await import('./child');

const session = { user_id: 'u1', username: 'alice', permissions: [], login_at: 1, expires_at: 2, node_id: 'node-1', signature: 'sig' };
const noStores = new Proxy({}, { get: () => async () => undefined }) as never;

beforeEach(async () => {
  calls.length = 0;
  answer = () => null;
  await clearEnterpriseConfig();
});
afterEach(async () => {
  await applyLanguage('zh-CN');
});

describe('the approval request', () => {
  it('has the SHA-256 of operation, sorted device ids and content as its key', () => {
    expect(approval.approvalRequestKey('abc')).toBe('ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad');
    expect(approval.approvalText('script', ['b', 'a', 'B'], 'x')).toBe('script:B,a,b:x');
    expect(approval.uploadDetail({ filename: 'a.bin', remoteDir: 'flash:', transferMode: 'scp', createRemoteDir: false })).toBe('a.bin:0:flash::scp:false');
    const cases: Array<[object, boolean]> = [
      [{ customerMode: 'enterprise', nodeRole: 'child', approvalPolicy: { batchDeploymentRequiresMasterApproval: true } }, true],
      [{ customerMode: 'enterprise', nodeRole: 'child', approvalPolicy: { batchDeploymentRequiresMasterApproval: false } }, false],
      [{ customerMode: 'enterprise', nodeRole: 'master', approvalPolicy: { batchDeploymentRequiresMasterApproval: true } }, false],
      [{ customerMode: 'personal', approvalPolicy: { batchDeploymentRequiresMasterApproval: true } }, false],
    ];
    for (const [record, required] of cases) expect(approval.approvalRequired(record as never), JSON.stringify(record)).toBe(required);
  });

  it('carries what would run and the target names, the same key for any selection order', async () => {
    answer = () => ({ id: 'approval-1', status: 'pending' });
    const ask = { operation: 'script' as const, targetNames: ['sw-2', 'sw-1'], summary: '脚本下发 2 台设备', detail: 'display version' };
    expect((await approval.requestBatchApproval({ ...ask, deviceIds: ['d2', 'd1'] })).status).toBe('pending');
    await approval.requestBatchApproval({ ...ask, deviceIds: ['d1', 'd2'] });
    await approval.requestBatchApproval({ ...ask, detail: 'display version ', deviceIds: ['d1', 'd2'] });
    expect(calls[0]).toEqual({
      name: 'enterprise_child_request_approval',
      args: {
        requestKey: approval.approvalRequestKey('script:d1,d2:display version'),
        operation: 'script',
        targetCount: 2,
        summary: '脚本下发 2 台设备',
        detail: 'display version',
        targetNames: ['sw-2', 'sw-1'],
      },
    });
    expect(calls[1].args.requestKey).toBe(calls[0].args.requestKey);
    expect(calls[2].args.requestKey).not.toBe(calls[0].args.requestKey);
  });
});

describe('a child installation', () => {
  it('tells an unreachable master from an answer of the master', () => {
    const cases: Array<[unknown, boolean]> = [
      [new TypeError('x'), true],
      [coreFailure('无法连接企业主控: Connection refused'), true],
      // The kind decides: a text that merely reads like a network failure is an answer.
      [coreFailure('request Timed Out'), false],
      [new CoreFailure('无法连接企业主控: Connection refused'), false],
      [coreFailure('该子客户端尚未被主控批准。'), false],
      [coreFailure('企业主控的密钥已改变，已拒绝连接。'), false],
      [coreFailure('用户名或密码错误'), false],
    ];
    for (const [error, unreachable] of cases) expect(child.isMasterUnreachable(error), String(error)).toBe(unreachable);
    expect(child.generatedNodeName(() => 0.123456789)).toMatch(/^client-[0-9a-z]{1,6}$/);
    expect(child.generatedNodeName(() => 0.5)).toBe('client-i');
  });

  it('binds without a node name input, saving the record only once the master took the request', async () => {
    await saveEnterpriseConfig({ customerMode: 'enterprise', nodeRole: 'child' });
    answer = () => {
      throw coreFailure('配对码无效或已过期。');
    };
    await expect(child.bindChild({ masterAddress: ' 10.0.0.1:18765 ', pairingCode: 'ABC123' })).rejects.toThrow('配对码无效或已过期。');
    expect((await loadEnterpriseConfig()).masterAddress).toBeUndefined();

    answer = () => ({ ok: true, status: 'pending', fingerprint: 'ab'.repeat(32), masterAddress: 'https://10.0.0.1:18765' });
    const bound = await child.bindChild({ masterAddress: ' 10.0.0.1:18765 ', pairingCode: ' ABC123 ' });
    expect(bound.fingerprint).toBe('ab'.repeat(32));
    const sent = calls.at(-1)!;
    expect(sent.name).toBe('enterprise_child_register');
    expect(sent.args).toMatchObject({ masterAddress: '10.0.0.1:18765', pairingCode: 'ABC123' });
    expect(sent.args.nodeName).toMatch(/^client-/);
    expect(await loadEnterpriseConfig()).toMatchObject({
      customerMode: 'enterprise',
      nodeRole: 'child',
      masterAddress: '10.0.0.1:18765',
      nodeName: sent.args.nodeName,
      pairingCode: 'ABC123',
      policyVersion: 'local-pending',
      masterFingerprint: 'ab'.repeat(32),
    });
  });

  it('signs in through the master, and offline only when the master cannot be reached', async () => {
    await saveEnterpriseConfig({ customerMode: 'enterprise', nodeRole: 'child', masterAddress: 'm', nodeName: 'n' });
    const pulled = {
      syncPolicy: { devices: false },
      approvalPolicy: { batchDeploymentRequiresMasterApproval: true },
      policyVersion: 'master-9',
      lastSyncAt: 't',
      snapshot: { ipam: {} },
    };
    answer = (name) => (name === 'enterprise_child_login' ? { ok: true, session } : pulled);
    expect(await child.childSignIn(noStores, 'alice', 'pw')).toEqual({ session, offline: false });
    expect(await loadEnterpriseConfig()).toMatchObject({
      cachedSession: session,
      policyVersion: 'master-9',
      lastSyncAt: 't',
      lastSyncError: null,
      approvalPolicy: { batchDeploymentRequiresMasterApproval: true },
    });

    // A master that has published nothing yet (just restarted): signed in, recorded as not synced with the reason.
    answer = (name) => (name === 'enterprise_child_login' ? { ok: true, session } : { ...pulled, lastSyncAt: 'later', snapshot: {} });
    expect(await child.childSignIn(noStores, 'alice', 'pw')).toEqual({ session, offline: false, notSynced: '企业主控尚未发布同步数据，本次登录未同步。' });
    expect(await loadEnterpriseConfig()).toMatchObject({ lastSyncAt: 't', lastSyncError: '企业主控尚未发布同步数据，本次登录未同步。' });

    // The master refuses the node (revoked, removed): its message, no offline fallback, the cached session gone.
    for (const refusal of ['该子客户端尚未被主控批准。', '子客户端认证失败。']) {
      await updateEnterpriseConfig((current) => ({ ...current, cachedSession: session as never }));
      calls.length = 0;
      answer = () => {
        throw coreFailure(refusal);
      };
      await expect(child.childSignIn(noStores, 'alice', 'pw')).rejects.toThrow(refusal);
      expect(calls.map((c) => c.name)).toEqual(['enterprise_child_login']);
      expect((await loadEnterpriseConfig()).cachedSession).toBeUndefined();
    }

    // Unreachable: the core's offline cache, whose messages follow the interface language.
    const renewed = { ...session, session_id: 'offline-1', offline_mac: 'mac' };
    answer = (name) => {
      if (name === 'enterprise_offline_login') return renewed;
      throw coreFailure('无法连接企业主控: Connection refused');
    };
    expect(await child.childSignIn(noStores, 'alice', 'pw')).toEqual({ session: renewed, offline: true });
    expect((await loadEnterpriseConfig()).cachedSession).toEqual(renewed);
    await applyLanguage('en-US');
    answer = (name) => {
      throw coreFailure(name === 'enterprise_offline_login' ? '用户名或密码错误。' : '无法连接企业主控: Connection refused');
    };
    await expect(child.childSignIn(noStores, 'alice', 'bad')).rejects.toThrow('Invalid username or password.');
    expect(child.enterpriseErrorText(coreFailure('无法连接企业主控: 超时'))).toBe('Cannot connect to enterprise control: 超时');
    expect(child.enterpriseErrorText(coreFailure('企业主控的密钥已改变，已拒绝连接。'))).toBe(
      'The enterprise control key has changed; the connection was refused.',
    );
    expect(child.enterpriseErrorText(coreFailure('子客户端已绑定企业主控，重新绑定需要管理员登录。'))).toBe(
      'This client is already bound to an enterprise master; binding it again needs an administrator to sign in.',
    );
    expect(child.enterpriseErrorText(coreFailure('子客户端绑定企业主控需要管理员登录。'))).toBe(
      'This client already has users; binding it to an enterprise master needs an administrator to sign in.',
    );
  });

  it('binds again over an existing binding with an administrator signed in for the registration only', async () => {
    await saveEnterpriseConfig({ customerMode: 'enterprise', nodeRole: 'child', cachedSession: session as never });
    const refused = '子客户端已绑定企业主控，重新绑定需要管理员登录。';
    const registered = { ok: true, fingerprint: 'cd'.repeat(32), masterAddress: 'https://m:18765' };
    const input = { masterAddress: 'm', pairingCode: 'NEW123' };
    const admin = { username: ' root ', password: 'Admin#2026' };
    const names = () => calls.map((c) => c.name);

    // Without an administrator the core refuses, which the screen tells apart to ask for one.
    await applyLanguage('en-US');
    answer = () => {
      throw coreFailure(refused);
    };
    const refusal = await child.bindChild(input).catch((error) => error);
    expect(refusal).toBeInstanceOf(child.RebindNeedsAdminError);
    expect(refusal.message).toMatch(/needs an administrator to sign in/);
    // So does a first binding of an installation that has users of its own.
    answer = () => {
      throw coreFailure('子客户端绑定企业主控需要管理员登录。');
    };
    expect(await child.bindChild(input).catch((error) => error)).toBeInstanceOf(child.RebindNeedsAdminError);

    // A local administrator: sign in, register, sign out.
    calls.length = 0;
    answer = (name) => (name === 'enterprise_child_register' ? registered : null);
    expect((await child.bindChild(input, admin)).fingerprint).toBe('cd'.repeat(32));
    expect(names()).toEqual(['commercial_login', 'enterprise_child_register', 'commercial_logout']);
    expect(calls[0].args).toEqual({ username: 'root', password: 'Admin#2026' });
    const record = await loadEnterpriseConfig();
    expect(record.cachedSession).toBeUndefined();
    expect(JSON.stringify(record)).not.toContain('Admin#2026');

    // A cached master user when there is no such local account; the register failure still signs out.
    calls.length = 0;
    answer = (name) => {
      if (name === 'commercial_login') throw coreFailure('用户名或密码错误');
      if (name === 'enterprise_child_register') throw coreFailure('配对码无效或已过期。');
      return name === 'enterprise_offline_login' ? { ...session, offline_mac: 'mac' } : null;
    };
    await expect(child.bindChild(input, admin)).rejects.toThrow('The pairing code is invalid or has expired.');
    expect(names()).toEqual(['commercial_login', 'enterprise_offline_login', 'enterprise_child_register', 'commercial_logout']);

    // A wrong password: the sign-in's own error, nothing registered and nobody left signed in.
    const cases: Array<[string, string]> = [
      ['主控不可达，且本机没有该子账号的离线登录缓存。请先在主控可达时登录一次。', 'Invalid user name or password.'],
      ['用户名或密码错误。', 'Invalid username or password.'],
    ];
    for (const [offline, shown] of cases) {
      calls.length = 0;
      answer = (name) => {
        throw coreFailure(name === 'enterprise_offline_login' ? offline : '用户名或密码错误');
      };
      await expect(child.bindChild(input, admin)).rejects.toThrow(shown);
      expect(names()).toEqual(['commercial_login', 'enterprise_offline_login']);
    }
  });
});

import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { setCurrentLanguage } from '../shell/language';
import { encryptedPrefix, encryptSecret } from '../shell/secrets';
import { MemoryStore } from '../shell/settings/memoryStore.testing';
import {
  activeTemplate,
  createTemplateApplier,
  newTemplate,
  readTemplates,
  snmpTemplateToConfig,
  sshTemplateForImport,
  sshTemplateToConfig,
  telnetTemplateToConfig,
  templateDefaults,
  writeTemplates,
} from './connectionTemplates';
import { createDeviceStore, decryptSshConfig, decryptTelnetConfig, type DeviceRecord } from './deviceStore';

function storage(entries: Record<string, unknown> = {}) {
  const map = new Map<string, string>(Object.entries(entries).map(([k, v]) => [k, typeof v === 'string' ? v : JSON.stringify(v)]));
  return { map, getItem: (k: string) => map.get(k) ?? null, setItem: (k: string, v: string) => void map.set(k, v) };
}

const ssh = (changes: object = {}) => ({ ...templateDefaults('ssh', 't', 'T'), username: 'ops', password: 'pw', ...changes });
const telnet = (changes: object = {}) => ({ ...templateDefaults('telnet', 't', 'T'), password: 'pw', ...changes });
const snmp = (changes: object = {}) => ({ ...templateDefaults('snmp', 't', 'T'), community: 'public', ...changes });

beforeEach(() => {
  vi.spyOn(console, 'error').mockImplementation(() => {});
  vi.spyOn(console, 'info').mockImplementation(() => {});
});
afterEach(() => {
  vi.restoreAllMocks();
  setCurrentLanguage('zh-CN');
});

describe('template checks', () => {
  const cases: Array<[string, () => unknown, string, string]> = [
    ['SSH without username', () => sshTemplateToConfig(ssh({ username: '  ' }), '10.0.0.1'), 'SSH 模板缺少用户名', 'SSH template is missing a username'],
    [
      'SSH password auth without password',
      () => sshTemplateToConfig(ssh({ password: '' }), '10.0.0.1'),
      'SSH 模板缺少密码',
      'SSH template is missing a password',
    ],
    [
      'SSH key auth without key',
      () => sshTemplateToConfig(ssh({ authMethod: 'private_key' }), '10.0.0.1'),
      'SSH 模板缺少私钥',
      'SSH template is missing a private key',
    ],
    [
      'Telnet blank password',
      () => telnetTemplateToConfig(telnet({ password: ' ' }), '10.0.0.1'),
      'Telnet 模板缺少密码',
      'Telnet template is missing a password',
    ],
    ['Telnet no host at all', () => telnetTemplateToConfig(telnet(), ''), 'Telnet 模板缺少主机地址', 'Telnet template is missing a host'],
    [
      'SNMP no host at all',
      () => snmpTemplateToConfig(snmp({ hostMode: 'custom', host: ' ' }), ' '),
      'SNMP 模板缺少主机地址',
      'SNMP template is missing a host',
    ],
    [
      'SNMP v2c blank community',
      () => snmpTemplateToConfig(snmp({ community: ' ' }), '10.0.0.1'),
      'SNMPv2c 模板缺少团体名',
      'SNMPv2c template is missing a community',
    ],
    [
      'SNMP v3 blank username',
      () => snmpTemplateToConfig(snmp({ version: 'v3' }), '10.0.0.1'),
      'SNMPv3 模板缺少用户名',
      'SNMPv3 template is missing a username',
    ],
    [
      'SNMP v3 auth without password',
      () => snmpTemplateToConfig(snmp({ version: 'v3', username: 'u' }), '10.0.0.1'),
      'SNMPv3 模板缺少认证密码',
      'SNMPv3 template is missing an auth password',
    ],
    [
      'SNMP v3 priv without password',
      () => snmpTemplateToConfig(snmp({ version: 'v3', username: 'u', securityLevel: 'authPriv', authPassword: 'a' }), '10.0.0.1'),
      'SNMPv3 模板缺少加密密码',
      'SNMPv3 template is missing a privacy password',
    ],
  ];
  it.each(cases)('%s fails with its message in both languages', (_name, build, zh, en) => {
    setCurrentLanguage('zh-CN');
    expect(build).toThrow(zh);
    setCurrentLanguage('en-US');
    expect(build).toThrow(en);
  });
});

describe('template to settings', () => {
  const cases: Array<[string, () => unknown, object]> = [
    [
      'SSH custom blank host uses the device address, 0 port and time-out take defaults, enable trimmed',
      () => sshTemplateToConfig(ssh({ hostMode: 'custom', host: '  ', port: 0, timeout: 0, username: ' ops ', enablePassword: ' en ' }), '10.0.0.9'),
      { host: '10.0.0.9', port: 22, username: 'ops', authMethod: 'password', password: 'pw', enablePassword: 'en', timeout: 30 },
    ],
    [
      'SSH custom host wins; key auth carries only the key; blank enable is left out',
      () =>
        sshTemplateToConfig(
          ssh({ hostMode: 'custom', host: ' jump ', authMethod: 'private_key', privateKey: 'KEY', port: 2222, enablePassword: ' ' }),
          '10.0.0.9',
        ),
      { host: 'jump', port: 2222, username: 'ops', authMethod: 'private_key', privateKey: 'KEY', timeout: 30 },
    ],
    [
      'SSH host of another mode is ignored; missing port and time-out take defaults',
      () => sshTemplateToConfig({ hostMode: 'device_ip', host: 'other', username: 'u', password: 'p' }, '10.0.0.9'),
      { host: '10.0.0.9', port: 22, username: 'u', authMethod: 'password', password: 'p', timeout: 30 },
    ],
    [
      'Telnet defaults, blank username absent',
      () => telnetTemplateToConfig(telnet({ port: 0, timeout: 0, username: ' ' }), '10.0.0.9'),
      { host: '10.0.0.9', port: 23, password: 'pw', timeout: 10 },
    ],
    [
      'SNMP v2c: retries 0 becomes 1, defaults for port and time-out',
      () => snmpTemplateToConfig(snmp({ retries: 0, port: 0, timeout: 0 }), '10.0.0.9'),
      { version: 'v2c', host: '10.0.0.9', port: 161, timeout: 5, retries: 1, community: 'public' },
    ],
    [
      'SNMP v3 noAuthNoPriv carries no passwords',
      () => snmpTemplateToConfig(snmp({ version: 'v3', username: ' u ', securityLevel: 'noAuthNoPriv', authPassword: 'a', privPassword: 'p' }), '10.0.0.9'),
      {
        version: 'v3',
        host: '10.0.0.9',
        port: 161,
        timeout: 5,
        retries: 1,
        username: 'u',
        securityLevel: 'noAuthNoPriv',
        authProtocol: 'sha1',
        privProtocol: 'aes128',
      },
    ],
    [
      'SNMP v3 authNoPriv carries only the auth password',
      () => snmpTemplateToConfig(snmp({ version: 'v3', username: 'u', authPassword: 'a', privPassword: 'p', authProtocol: 'sha256', retries: 3 }), '10.0.0.9'),
      {
        version: 'v3',
        host: '10.0.0.9',
        port: 161,
        timeout: 5,
        retries: 3,
        username: 'u',
        securityLevel: 'authNoPriv',
        authProtocol: 'sha256',
        authPassword: 'a',
        privProtocol: 'aes128',
      },
    ],
    [
      'SNMP v3 authPriv carries both',
      () =>
        snmpTemplateToConfig(
          snmp({ version: 'v3', username: 'u', securityLevel: 'authPriv', authPassword: 'a', privPassword: 'p', privProtocol: 'aes256' }),
          '10.0.0.9',
        ),
      {
        version: 'v3',
        host: '10.0.0.9',
        port: 161,
        timeout: 5,
        retries: 1,
        username: 'u',
        securityLevel: 'authPriv',
        authProtocol: 'sha1',
        authPassword: 'a',
        privProtocol: 'aes256',
        privPassword: 'p',
      },
    ],
  ];
  it.each(cases)('%s', (_name, build, expected) => {
    expect(build()).toEqual(expected);
  });
});

describe('stored templates', () => {
  it('keep secrets obfuscated, read plain values stored earlier as they are and protect them at the next write', () => {
    const plain = { ...ssh({ id: 'old', password: 'clear-pass', enablePassword: 'clear-enable' }) };
    const local = storage({ sshTemplates: [plain] });
    expect(readTemplates('ssh', local)[0]).toMatchObject({ password: 'clear-pass', enablePassword: 'clear-enable', privateKey: '' });
    writeTemplates('ssh', readTemplates('ssh', local), local);
    const text = local.map.get('sshTemplates')!;
    expect(text).not.toContain('clear-pass');
    expect(text).not.toContain('clear-enable');
    expect(JSON.parse(text)[0].password.startsWith(encryptedPrefix)).toBe(true);
    expect(readTemplates('ssh', local)[0]).toMatchObject({ password: 'clear-pass', enablePassword: 'clear-enable' });

    writeTemplates('snmp', [snmp({ community: 'c0mm', authPassword: 'ap', privPassword: 'pp' })], local);
    expect(local.map.get('snmpTemplates')).not.toMatch(/c0mm|"ap"|"pp"/);
    expect(readTemplates('snmp', local)[0]).toMatchObject({ community: 'c0mm', authPassword: 'ap', privPassword: 'pp' });
    // Writing a list read back does not wrap secrets in a second layer.
    writeTemplates('snmp', readTemplates('snmp', local), local);
    expect(readTemplates('snmp', local)[0].community).toBe('c0mm');
  });

  const fallbacks: Array<[string, Record<string, unknown>, string]> = [
    ['nothing stored', {}, 'default'],
    ['an empty list', { sshTemplates: '[]' }, 'default'],
    ['text that is no JSON', { sshTemplates: '{oops' }, 'default'],
    ['a list nested past the bound', { sshTemplates: '['.repeat(200) + ']'.repeat(200) }, 'default'],
  ];
  it.each(fallbacks)('fall back to the default template with %s', (_name, entries, id) => {
    setCurrentLanguage('en-US');
    const list = readTemplates('ssh', storage(entries));
    expect(list).toEqual([{ ...templateDefaults('ssh', id, 'Default Template') }]);
  });

  it('take the first template when the active id names none, and SSH entries without an enable password get one', () => {
    const local = storage({
      sshTemplates: [
        { id: 'a', name: 'A', username: 'x' },
        { id: 'b', name: 'B' },
      ],
      activeSshTemplateId: 'gone',
    });
    expect(activeTemplate('ssh', local)).toMatchObject({ id: 'a', enablePassword: '', port: 22 });
    local.setItem('activeSshTemplateId', 'b');
    expect(activeTemplate('ssh', local).id).toBe('b');
  });

  it('give new entries their protocol id and the name for the list length after adding', () => {
    setCurrentLanguage('zh-CN');
    expect(newTemplate('ssh', 1)).toMatchObject({ name: '模板 2', port: 22, timeout: 30 });
    expect(newTemplate('telnet', 2).id).toMatch(/^telnet-template-\d+-[0-9a-z]{4}$/);
    setCurrentLanguage('en-US');
    expect(newTemplate('snmp', 4)).toMatchObject({ name: 'SNMP Template 5', retries: 1, version: 'v2c' });
  });
});

describe('applying the active template', () => {
  function setup(templates: Record<string, unknown>) {
    const memory = new MemoryStore();
    const audits: Array<{ action: string; target: string; detail: any }> = [];
    const permissions = ['device.write'];
    const store = createDeviceStore({
      backend: memory.backend(true),
      writeDevices: memory.deviceWriter({ permissions, audits }),
      recordAudit: async (action, target, detail) => void audits.push({ action, target, detail }),
    });
    const collected: Array<{ ids: string[]; title: string }> = [];
    const local = storage(templates);
    const applier = createTemplateApplier({
      store,
      local,
      runAutomatedCollection: async (devices, title) => void collected.push({ ids: devices.map((d) => d.id), title }),
    });
    return { store, audits, collected, applier, local, permissions };
  }

  async function seed(store: ReturnType<typeof createDeviceStore>, records: Array<Partial<DeviceRecord>>) {
    const out: DeviceRecord[] = [];
    for (const record of records) out.push(await store.createDevice(record));
    return out;
  }

  it('writes every ticked device with an address, records one audit entry and hands the devices to collection', async () => {
    const { store, audits, collected, applier } = setup({
      sshTemplates: [ssh({ id: 'x', hostMode: 'custom', host: '', port: 2200 })],
      activeSshTemplateId: 'x',
      autoCollectAfterConnectionSave: 'true',
    });
    const devices = await seed(store, [
      { name: 'a', ip: '10.0.0.1' },
      { name: 'b', ip: '10.0.0.2' },
      { name: 'c', ip: '' },
    ]);
    audits.length = 0;
    const result = await applier.applySshTemplate(devices);
    expect(result).toEqual({ updatedCount: 2, failedCount: 0, totalCount: 2, message: '已为 2 台设备应用 SSH 模板，失败 0 台。' });
    const stored = await store.loadDevices();
    expect(stored.map((d) => d.sshConfig?.host)).toEqual(['10.0.0.1', '10.0.0.2', undefined]);
    expect(decryptSshConfig(stored[0].sshConfig!)).toMatchObject({ port: 2200, username: 'ops', password: 'pw' });
    expect(audits).toEqual([
      {
        action: 'device.template_applied',
        target: 'devices',
        detail: { template_type: 'ssh', template_id: 'x', target_count: 2, updated: 2, failed: 0 },
      },
    ]);
    await vi.waitFor(() => expect(collected).toEqual([{ ids: [devices[0].id, devices[1].id], title: 'SSH 模板应用后自动化采集设备数据' }]));
  });

  const failing: Array<[string, Record<string, unknown>, boolean]> = [
    ['a template that fails its checks fails every device', { sshTemplates: [ssh({ username: '' })] }, false],
    ['a refused write counts the device as failed', { sshTemplates: [ssh()] }, true],
  ];
  it.each(failing)('%s, and the audit entry records it', async (_name, templates, refuse) => {
    const { store, audits, collected, applier, permissions } = setup({ ...templates, autoCollectAfterConnectionSave: 'true' });
    const devices = await seed(store, [
      { name: 'a', ip: '10.0.0.1' },
      { name: 'b', ip: '10.0.0.2' },
    ]);
    audits.length = 0;
    if (refuse) permissions.length = 0;
    expect(await applier.applySshTemplate(devices)).toEqual({
      updatedCount: 0,
      failedCount: 2,
      totalCount: 2,
      message: '已为 0 台设备应用 SSH 模板，2 台设备失败，请检查设备信息或模板配置。',
    });
    expect(audits.map((a) => a.detail)).toEqual([expect.objectContaining({ updated: 0, failed: 2, target_count: 2 })]);
    expect((await store.loadDevices()).every((d) => d.sshConfig === undefined)).toBe(true);
    await new Promise((resolve) => setTimeout(resolve, 10));
    expect(collected).toEqual([]);
  });

  it('answers without writing when nothing with an address is ticked', async () => {
    const { store, audits, applier } = setup({ snmpTemplates: [snmp()] });
    const [bare] = await seed(store, [{ name: 'a' }]);
    audits.length = 0;
    setCurrentLanguage('en-US');
    expect(await applier.applySnmpTemplate([bare])).toEqual({
      updatedCount: 0,
      failedCount: 0,
      totalCount: 0,
      message: 'Select devices before applying the template.',
    });
    expect(audits).toEqual([]);
  });

  it('sends Telnet only to network assets and notes the skipped ones', async () => {
    const { store, audits, applier } = setup({ telnetTemplates: [telnet()] });
    const [server, sw] = await seed(store, [
      { name: 'srv', ip: '10.0.0.5', assetKind: 'linux', osType: 'linux', sshConfig: { host: '10.0.0.5', username: 'root', password: 'x' } },
      { name: 'sw', ip: '10.0.0.6', assetKind: 'network' },
    ]);
    audits.length = 0;
    const cases: Array<[DeviceRecord[], 'zh-CN' | 'en-US', object]> = [
      [
        [server, sw],
        'zh-CN',
        {
          updatedCount: 1,
          failedCount: 0,
          totalCount: 2,
          message: '已为 1 台网络设备应用 Telnet 模板，失败 0 台，已跳过 1 台非网络设备。Linux 服务器请使用 SSH 模板。',
        },
      ],
      [
        [server, sw],
        'en-US',
        {
          updatedCount: 1,
          failedCount: 0,
          totalCount: 2,
          message: 'Applied Telnet template to 1 network device; 0 failed; skipped 1 non-network device. Use SSH templates for Linux servers.',
        },
      ],
      [
        [server],
        'en-US',
        {
          updatedCount: 0,
          failedCount: 0,
          totalCount: 1,
          message: 'Telnet templates can only be applied to network devices. Use SSH templates for Linux servers.',
        },
      ],
      [[], 'zh-CN', { updatedCount: 0, failedCount: 0, totalCount: 0, message: '请先勾选要应用模板的设备。' }],
    ];
    for (const [ticked, language, expected] of cases) {
      setCurrentLanguage(language);
      expect(await applier.applyTelnetTemplate(ticked)).toEqual(expected);
    }
    const stored = await store.loadDevices();
    expect(stored.find((d) => d.id === server.id)?.telnetConfig).toBeUndefined();
    expect(decryptSshConfig(stored.find((d) => d.id === server.id)!.sshConfig!)).toMatchObject({ username: 'root', password: 'x' });
    expect(decryptTelnetConfig(stored.find((d) => d.id === sw.id)!.telnetConfig!)).toEqual({ host: '10.0.0.6', port: 23, password: 'pw', timeout: 10 });
    expect(audits.map((a) => a.detail)).toEqual([
      { template_type: 'telnet', template_id: 't', target_count: 1, updated: 1, failed: 0 },
      { template_type: 'telnet', template_id: 't', target_count: 1, updated: 1, failed: 0 },
    ]);
  });

  it('counts every ticked device as failed when the whole step breaks', async () => {
    const { store } = setup({});
    const broken = createTemplateApplier({
      store: { ...store, withDeviceAuditSuppressed: () => Promise.reject(new Error('store gone')) },
      local: storage({ snmpTemplates: [snmp()] }),
      runAutomatedCollection: async () => undefined,
    });
    const ticked = [{ id: 'a', ip: '10.0.0.1' }, { id: 'b' }];
    expect(await broken.applySnmpTemplate(ticked)).toEqual({ updatedCount: 0, failedCount: 2, totalCount: 2, message: 'store gone' });
  });
});

describe('the SSH template on import', () => {
  const cases: Array<[string, Record<string, unknown>, 'none' | 'fn' | string]> = [
    ['flag off', { sshTemplates: [ssh()] }, 'none'],
    ['flag on, usable template', { applySshTemplateOnImport: 'true', sshTemplates: [ssh()] }, 'fn'],
    [
      'flag on, template without password',
      { applySshTemplateOnImport: 'true', sshTemplates: [ssh({ password: '' })] },
      '导入时应用 SSH 模板失败: SSH 模板缺少密码',
    ],
  ];
  it.each(cases)('%s', (_name, entries, expected) => {
    const local = storage(entries);
    if (expected === 'none') return expect(sshTemplateForImport(local)).toBeNull();
    if (expected !== 'fn') return expect(() => sshTemplateForImport(local)).toThrow(expected);
    const forAddress = sshTemplateForImport(local)!;
    expect(forAddress('10.1.1.1')).toMatchObject({ host: '10.1.1.1', username: 'ops', password: 'pw' });
  });

  it('reads a template whose secrets were stored obfuscated', () => {
    const local = storage({ applySshTemplateOnImport: 'true', sshTemplates: [ssh({ password: encryptSecret('hidden') })] });
    expect(sshTemplateForImport(local)!('10.1.1.2').password).toBe('hidden');
  });
});

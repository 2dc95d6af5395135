import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

const calls: Array<{ name: string; args: any }> = [];
vi.mock('../shell/native', async (original) => ({
  ...(await original<typeof import('../shell/native')>()),
  invoke: async (name: string, args: unknown) => {
    calls.push({ name, args: JSON.parse(JSON.stringify(args)) });
    return { success: true };
  },
}));

const { encryptSecret } = await import('../shell/secrets');
const commands = await import('./deviceCommands');
const { templatesKey, templatesMarkerKey } = await import('./commandSets');

function useTemplates(templates: unknown[]) {
  const map = new Map<string, string>([
    [templatesKey, JSON.stringify(templates)],
    [templatesMarkerKey, 'juniper-v1'],
  ]);
  vi.stubGlobal('localStorage', { getItem: (k: string) => map.get(k) ?? null, setItem: (k: string, v: string) => map.set(k, v) });
}

beforeEach(() => {
  calls.length = 0;
});
afterEach(() => vi.unstubAllGlobals());

describe('device command requests', () => {
  it('builds SSH requests: port, paging-off first, enable password only for Cisco, stored secrets decrypted', async () => {
    type Case = [string, Record<string, unknown>, Record<string, unknown>];
    const ssh = { host: '10.0.0.1', username: 'ops', password: encryptSecret('pw'), enablePassword: encryptSecret(' en ') };
    const cases: Case[] = [
      [
        'cisco in any case',
        { vendor: 'CISCO Systems', sshConfig: ssh },
        {
          args: { deviceId: 'd', useDeviceEnablePassword: true },
          config: {
            ip: '10.0.0.1',
            port: 22,
            username: 'ops',
            password: 'pw',
            enable_password: 'en',
            command: 'show version',
            pre_commands: ['terminal length 0'],
          },
        },
      ],
      [
        'cisco named by original vendor text',
        { vendor: '其他', metadata: { originalVendor: 'cisco' }, sshConfig: ssh },
        {
          args: { useDeviceEnablePassword: true },
          config: { enable_password: 'en' },
        },
      ],
      [
        'huawei: no enable, the device time-out goes along',
        { vendor: '华为', sshConfig: { ...ssh, port: 2222, timeout: 5 } },
        {
          args: { useDeviceEnablePassword: false },
          config: { port: 2222, pre_commands: ['screen-length 0 temporary'], timeout: 5 },
        },
      ],
      [
        'secret held by the vault is left out',
        { vendor: '华为', sshConfig: { host: 'h', username: 'u', password: { credentialStatus: 'ready', credentialRef: 'r' } } },
        {
          args: { deviceId: 'd' },
          config: { ip: 'h', username: 'u', command: 'show version' },
        },
      ],
    ];
    for (const [name, device, expected] of cases) {
      calls.length = 0;
      await commands.executeDeviceCommand({ id: 'd', ...device }, '  show version  ');
      const [call] = calls;
      expect(call.name, name).toBe('execute_single_ssh');
      expect(call.args, name).toMatchObject(expected.args as object);
      expect(call.args.config, name).toMatchObject(expected.config as object);
      if (name.startsWith('huawei')) expect(call.args.config.enable_password, name).toBeUndefined();
      if (name.startsWith('cisco named')) expect('pre_commands' in call.args.config, name).toBe(false);
      if (name.startsWith('secret')) expect(Object.keys(call.args.config).sort(), name).toEqual(['command', 'ip', 'port', 'pre_commands', 'username']);
      expect(call.args.config.execution_mode, name).toBeUndefined();
    }
  });

  it('builds Telnet requests with defaults and prefers SSH when both exist', async () => {
    await commands.executeDeviceCommand(
      { id: 't', vendor: 'H3C', telnetConfig: { host: 'h', port: undefined, username: '  ', password: 'p' } },
      'display version',
    );
    expect(calls[0]).toEqual({
      name: 'execute_single_telnet',
      args: { deviceId: 't', config: { ip: 'h', port: 23, command: 'display version', timeout: 10, password: 'p', pre_commands: ['screen-length disable'] } },
    });
    calls.length = 0;
    // SSH settings that cannot be used still win over Telnet.
    await expect(commands.executeDeviceCommand({ id: 'b', sshConfig: undefined as any, telnetConfig: { host: 'h' } }, 'x')).resolves.toBeTruthy();
    expect(calls[0].name).toBe('execute_single_telnet');
    expect(commands.deviceCommandProtocol({ id: 'x', sshConfig: {}, telnetConfig: {} })).toBe('ssh');
  });

  it('refuses before any call', async () => {
    const cases: Array<[Record<string, unknown>, string, string]> = [
      [{}, 'show version', '设备未配置 SSH 或 Telnet 连接信息'],
      [{ sshConfig: { host: 'h' } }, '   ', '模板命令为空，无法执行'],
      [{ telnetConfig: { host: 'h' } }, '', '模板命令为空，无法执行'],
    ];
    for (const [device, command, message] of cases) {
      await expect(commands.executeDeviceCommand({ id: 'x', ...device }, command)).rejects.toThrow(message);
    }
    expect(() => commands.buildSshCommandConfig({ id: 'x' }, 'a')).toThrow('设备未配置 SSH 连接信息');
    expect(() => commands.buildTelnetCommandConfig({ id: 'x' }, 'a')).toThrow('设备未配置 Telnet 连接信息');
    expect(calls).toEqual([]);
  });

  it('a blank paging-off command in the resolved set sends no pre-commands', async () => {
    useTemplates([{ id: 'd', scope: 'device', deviceId: 'x', enabled: true, commands: { disable_paging: ' ' } }]);
    const config = commands.buildSshCommandConfig({ id: 'x', vendor: '华为', sshConfig: { host: 'h', username: 'u' } }, 'display version');
    expect('pre_commands' in config).toBe(false);
    expect(commands.pagingPreCommands({ id: 'y', vendor: '华为' })).toEqual(['screen-length 0 temporary']);
  });
});

describe('SNMP preparation', () => {
  const v2cRequest = {
    version: 'v2c',
    host: 'h',
    port: 161,
    timeout: 5,
    retries: 1,
    securityLevel: 'authNoPriv',
    authProtocol: 'sha1',
    privProtocol: 'aes128',
  };

  it('checks and completes the settings', async () => {
    type Case = [Record<string, unknown> | undefined, string | Record<string, unknown>];
    const cases: Case[] = [
      [undefined, '设备未配置 SNMP 连接信息'],
      [{ host: '  ' }, 'SNMP 配置缺少主机地址'],
      [{ host: 'h', version: 'v3', username: ' ' }, 'SNMPv3 配置缺少用户名'],
      // A version spelled otherwise is that version: V3 is never polled as v2c.
      [{ host: 'h', version: 'V3', username: ' ' }, 'SNMPv3 配置缺少用户名'],
      [
        { host: 'h', version: 'SNMPv2c', community: encryptSecret('kal-public') },
        { ...v2cRequest, community: 'kal-public' },
      ],
      // One that names none, SNMPv1 included, goes to the core as written, for the core to refuse.
      [
        { host: 'h', version: 'v2u', community: encryptSecret('kal-public') },
        { ...v2cRequest, version: 'v2u', community: 'kal-public' },
      ],
      [
        { host: 'h', version: 'SNMPv1', community: encryptSecret('kal-public') },
        { ...v2cRequest, version: 'SNMPv1', community: 'kal-public' },
      ],
      [
        { host: 'h', version: 'v2c', community: encryptSecret('kal-public'), port: 0, timeout: 0 },
        { ...v2cRequest, community: 'kal-public' },
      ],
      [
        {
          host: 'h',
          version: 'v3',
          username: 'u',
          securityLevel: 'authPriv',
          authProtocol: 'sha256',
          privProtocol: 'aes256',
          authPassword: 'a',
          privPassword: { credentialStatus: 'needs_reentry' },
        },
        {
          version: 'v3',
          host: 'h',
          port: 161,
          timeout: 5,
          retries: 1,
          username: 'u',
          securityLevel: 'authPriv',
          authProtocol: 'sha256',
          privProtocol: 'aes256',
          authPassword: 'a',
        },
      ],
    ];
    for (const [snmpConfig, expected] of cases) {
      calls.length = 0;
      const run = commands.collectTopologyInterfaces({ id: 's', snmpConfig } as any);
      if (typeof expected === 'string') {
        await expect(run).rejects.toThrow(expected);
        expect(calls).toEqual([]);
      } else {
        await run;
        expect(calls[0]).toEqual({ name: 'collect_snmp_topology_interfaces', args: { deviceId: 's', config: expected } });
      }
    }
  });
});

describe('the connection test', () => {
  it.each([
    ['a Huawei switch', { id: 'a', vendor: '华为' }, 'display version'],
    ['a Cisco router', { id: 'b', vendor: '思科' }, 'show version'],
    ['a Linux server of vendor other', { id: 'c', vendor: '其他', assetKind: 'linux' }, 'uname -a'],
  ])('%s answers one read-only command', (_name, device, command) => {
    expect(commands.connectionTestCommand(device as never)).toBe(command);
  });

  it('shows the first lines of the answer without blank ones', () => {
    expect(
      commands.connectionTestExcerpt(
        '\r\nHuawei Versatile Routing Platform Software\r\n\r\nVRP (R) software, Version 5.170\nline3\nline4\nline5\nline6\nline7',
        3,
      ),
    ).toBe('Huawei Versatile Routing Platform Software\nVRP (R) software, Version 5.170\nline3');
  });
});

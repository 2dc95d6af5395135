import { beforeEach, describe, expect, it, vi } from 'vitest';

const invoke = vi.fn();
vi.mock('../shell/native', async (original) => ({
  ...(await original<typeof import('../shell/native')>()),
  invoke: (...args: unknown[]) => invoke(...args),
}));

import type { NetBoxCable, NetBoxDevice } from '../shell/commands/netbox_sync';
import { coreLineText } from '../shell/coreErrors';
import { CoreFailure } from '../shell/native';
import { deviceGroupRequired, withDeviceGroup } from '../devices/deviceGroup';
import { createDeviceStore, type DeviceRecord } from '../devices/deviceStore';
import { MemoryStore } from '../shell/settings/memoryStore.testing';
import { setCurrentLanguage } from '../shell/language';
import {
  buildLinkRelations,
  deviceStatusOf,
  fetchNetboxConfigVersion,
  linkStatusOf,
  netboxAuthorization,
  netboxDeviceOf,
  netboxDeviceRecord,
  syncNetboxDevices,
  testNetboxConnection,
} from './netboxSync';

const local = new Map<string, string>();
vi.stubGlobal('localStorage', {
  getItem: (key: string) => local.get(key) ?? null,
  setItem: (key: string, value: string) => void local.set(key, value),
  clear: () => local.clear(),
});

beforeEach(() => {
  invoke.mockReset();
  local.clear();
  vi.spyOn(console, 'log').mockImplementation(() => {});
  vi.spyOn(console, 'warn').mockImplementation(() => {});
  vi.spyOn(console, 'error').mockImplementation(() => {});
});

const device = (over: Partial<NetBoxDevice> = {}): NetBoxDevice => ({
  netbox_id: 1,
  name: 'sw1',
  ip: '10.0.0.1',
  vendor: 'Juniper Networks',
  model: 'EX4300',
  site: 'DC1',
  rack_position: 'R01-12',
  status: 'active',
  comments: null,
  device_role: null,
  device_role_slug: null,
  ...over,
});
const cable = (id: number, status: string | null): NetBoxCable => ({
  id,
  device_a: 'sw1',
  device_a_id: 1,
  interface_a: 'Gi0/1',
  device_b: 'sw2',
  device_b_id: 2,
  interface_b: 'Gi0/2',
  status,
});

describe('NetBox records', () => {
  it('maps statuses of devices and cables', () => {
    const devices: Array<[string | null, string]> = [
      ['active', 'online'],
      ['ACTIVE', 'online'],
      ['failed', 'error'],
      ['planned', 'offline'],
      ['staged', 'offline'],
      [null, 'offline'],
    ];
    for (const [status, expected] of devices) expect(deviceStatusOf(status)).toBe(expected);
    const links: Array<[string | null, string]> = [
      ['connected', 'up'],
      ['decommissioning', 'down'],
      ['planned', 'unknown'],
      [null, 'unknown'],
    ];
    for (const [status, expected] of links) expect(linkStatusOf(status)).toBe(expected);
  });

  it('builds one relation per cable end, in cable order', () => {
    const relations = buildLinkRelations([cable(7, 'connected'), { ...cable(8, 'planned'), interface_a: 'Gi0/3', interface_b: 'Gi0/4' }]);
    expect(relations.get('id:1')?.map((r) => r.id)).toEqual(['netbox-cable-7-sw1-Gi0/1', 'netbox-cable-8-sw1-Gi0/3']);
    expect(relations.get('id:2')?.[0]).toEqual({
      id: 'netbox-cable-7-sw2-Gi0/2',
      type: 'peer',
      localInterface: 'Gi0/2',
      peerDeviceName: 'sw1',
      peerInterface: 'Gi0/1',
      status: 'up',
      source: 'netbox',
      confirmed: false,
      notes: 'NetBox Cable 同步',
    });
    expect(relations.get('id:2')?.[1].status).toBe('unknown');
  });

  it('keys devices and cable ends by NetBox id, so two devices of one name keep their own cables', () => {
    // core1 at two sites; an answer without ids (an older server) still links by name.
    const relations = buildLinkRelations([
      { ...cable(7, 'connected'), device_a: 'core1', device_a_id: 10 },
      { ...cable(8, 'connected'), device_a: 'core1', device_a_id: 20, interface_a: 'Gi0/9' },
      { ...cable(9, null), device_a: 'old', device_a_id: null },
    ]);
    const siteA = netboxDeviceRecord(device({ netbox_id: 10, name: 'core1' }), relations, 'now');
    const siteB = netboxDeviceRecord(device({ netbox_id: 20, name: 'core1', ip: '10.0.0.2' }), relations, 'now');
    expect((siteA.metadata?.linkRelations as Array<{ id: string }>).map((r) => r.id)).toEqual(['netbox-cable-7-core1-Gi0/1']);
    expect((siteB.metadata?.linkRelations as Array<{ id: string }>).map((r) => r.id)).toEqual(['netbox-cable-8-core1-Gi0/9']);
    expect(siteB.metadata).toMatchObject({ netboxId: 20 });
    const unnumbered = netboxDeviceRecord(device({ netbox_id: null, name: 'old' }), relations, 'now');
    expect(unnumbered.metadata?.linkRelations).toHaveLength(1);
  });

  it('imports a device without a site with no group, savable as it came', () => {
    for (const site of [null, 'DC1']) {
      const record = netboxDeviceRecord(device({ site }), buildLinkRelations([]), 'now');
      if (site === null) expect(record.metadata).not.toHaveProperty('deviceGroup');
      else expect(record.metadata?.deviceGroup).toBe(site);
      expect(deviceGroupRequired(record)).toBe(site !== null);
      // Saved with the field left empty, it still has no group (not an empty one).
      expect(withDeviceGroup(record.metadata ?? {}, '')).not.toHaveProperty('deviceGroup');
    }
  });

  it('a re-sync keeps what was set here where NetBox has no value, and takes what NetBox has', async () => {
    // Each case: the device as stored before, what is set here between two syncs, what NetBox sends both times.
    type Case = [string, DeviceRecord[], Partial<DeviceRecord> | null, Partial<NetBoxDevice>, Partial<DeviceRecord>];
    const handAdded: DeviceRecord = { id: 'h', name: 'edge', ip: '10.0.0.1', rackPosition: 'R9', metadata: { deviceGroup: 'Core' } };
    const bare = { site: null, rack_position: null, comments: null };
    const cases: Case[] = [
      [
        'a group typed for a device without a site',
        [],
        { metadata: { deviceGroup: 'Edge' } },
        bare,
        { metadata: expect.objectContaining({ deviceGroup: 'Edge' }) },
      ],
      ['a rack position typed for a device without a rack', [], { rackPosition: 'R2-4' }, bare, { rackPosition: 'R2-4' }],
      [
        'a device added here and taken over by address',
        [handAdded],
        null,
        bare,
        { id: 'h', rackPosition: 'R9', metadata: expect.objectContaining({ deviceGroup: 'Core', netboxId: 1 }) },
      ],
      [
        'a device of an older server that sends no id',
        [{ ...handAdded, metadata: { ...handAdded.metadata, netboxId: 7, initialComments: 'hostname edge' } }],
        null,
        { ...bare, netbox_id: null },
        { metadata: expect.objectContaining({ netboxId: 7, initialComments: 'hostname edge', deviceGroup: 'Core' }) },
      ],
      [
        'a site NetBox has, over the group of a device added here',
        [handAdded],
        null,
        { site: 'DC1', rack_position: 'R01-12' },
        { rackPosition: 'R01-12', metadata: expect.objectContaining({ deviceGroup: 'DC1' }) },
      ],
    ];
    for (const [what, before, setHere, sent, after] of cases) {
      const memory = new MemoryStore();
      memory.files.set('devices.json', { devices: { devices: structuredClone(before), migrationVersions: { juniperVendor: 'juniper-v1' } } });
      const store = createDeviceStore({ backend: memory.backend(), writeDevices: memory.deviceWriter(), recordAudit: async () => {} });
      const record = () => netboxDeviceRecord(device(sent), buildLinkRelations([]), 'now');
      await store.importDevices([record()], true);
      const [imported] = await store.loadDevices();
      if (setHere) await store.updateDevice(imported.id, { ...setHere, metadata: { ...imported.metadata, ...setHere.metadata } });
      await store.importDevices([record()], true);
      const devices = await store.loadDevices();
      expect(devices, what).toHaveLength(1);
      expect(devices[0], what).toMatchObject(after);
    }
  });

  it('a site or rack NetBox cleared is cleared here unless edited here since; one it never sent keeps what was set here', async () => {
    // Each case: what NetBox sends first, what is set here then (none: nothing), what NetBox sends next; the
    // device's group and rack after the second sync, and the members kept against NetBox's clear (listed).
    type Sent = Pick<NetBoxDevice, 'site' | 'rack_position'>;
    type Here = { deviceGroup?: string; rackPosition?: string } | null;
    type After = { deviceGroup?: string; rackPosition?: string };
    const had: Sent = { site: 'DC1', rack_position: 'R01-12' };
    const cleared: Sent = { site: null, rack_position: null };
    const upgraded: Sent = { ...had }; // synced by a version that kept no `netboxSent`
    const cases: Array<[string, Sent, Here, Sent, After, string[]]> = [
      ['cleared at NetBox', had, null, cleared, {}, []],
      [
        'cleared at NetBox, edited here since',
        had,
        { deviceGroup: 'Edge', rackPosition: 'R2-4' },
        cleared,
        { deviceGroup: 'Edge', rackPosition: 'R2-4' },
        ['deviceGroup', 'rackPosition'],
      ],
      ['the site cleared, the rack edited here', had, { rackPosition: 'R2-4' }, { site: null, rack_position: 'R01-12' }, { rackPosition: 'R2-4' }, []],
      [
        'synced before NetBox values were kept, cleared at NetBox',
        upgraded,
        null,
        cleared,
        { deviceGroup: 'DC1', rackPosition: 'R01-12' },
        ['deviceGroup', 'rackPosition'],
      ],
      ['synced before NetBox values were kept, unchanged', upgraded, null, had, { deviceGroup: 'DC1', rackPosition: 'R01-12' }, []],
      ['never sent, set here', cleared, { deviceGroup: 'Edge', rackPosition: 'R2-4' }, cleared, { deviceGroup: 'Edge', rackPosition: 'R2-4' }, []],
      ['never sent, nothing set', cleared, null, cleared, {}, []],
      ['set at NetBox', cleared, null, had, { deviceGroup: 'DC1', rackPosition: 'R01-12' }, []],
      ['changed at NetBox', had, null, { site: 'DC2', rack_position: 'R03-01' }, { deviceGroup: 'DC2', rackPosition: 'R03-01' }, []],
      ['unchanged', had, null, had, { deviceGroup: 'DC1', rackPosition: 'R01-12' }, []],
      ['unchanged, edited here', had, { deviceGroup: 'Edge' }, had, { deviceGroup: 'Edge', rackPosition: 'R01-12' }, []],
      [
        'changed at NetBox and here',
        had,
        { deviceGroup: 'Edge' },
        { site: 'DC2', rack_position: 'R01-12' },
        { deviceGroup: 'Edge', rackPosition: 'R01-12' },
        ['deviceGroup'],
      ],
      [
        'changed at NetBox, here to the same',
        had,
        { deviceGroup: 'DC2' },
        { site: 'DC2', rack_position: 'R01-12' },
        { deviceGroup: 'DC2', rackPosition: 'R01-12' },
        [],
      ],
      ['set at NetBox, typed here', cleared, { rackPosition: 'R2-4' }, had, { deviceGroup: 'DC1', rackPosition: 'R2-4' }, ['rackPosition']],
    ];
    for (const [what, first, here, next, after, kept] of cases) {
      const memory = new MemoryStore();
      memory.files.set('devices.json', { devices: { devices: [], migrationVersions: { juniperVendor: 'juniper-v1' } } });
      const store = createDeviceStore({ backend: memory.backend(), writeDevices: memory.deviceWriter(), recordAudit: async () => {} });
      const sync = (sent: Sent) => store.importDevices([netboxDeviceRecord(device(sent), buildLinkRelations([]), 'now')], true);
      await sync(first);
      if (first === upgraded) {
        const [synced] = await store.loadDevices();
        await store.updateDeviceMetadata(synced.id, ({ netboxSent: _, ...rest }) => rest);
      }
      const [imported] = await store.loadDevices();
      if (here) {
        await store.updateDevice(imported.id, {
          ...(here.rackPosition !== undefined && { rackPosition: here.rackPosition }),
          metadata: { ...imported.metadata, ...(here.deviceGroup !== undefined && { deviceGroup: here.deviceGroup }) },
        });
      }
      const { clearsKept } = await sync(next);
      const [stored] = await store.loadDevices();
      expect({ deviceGroup: stored.metadata?.deviceGroup, rackPosition: stored.rackPosition }, what).toEqual(after);
      expect(
        clearsKept.map((k) => k.member),
        what,
      ).toEqual(kept);
      // Synced again as it was: a kept value stays and is listed again until settled here; nothing else changes.
      const again = await sync(next);
      const [settled] = await store.loadDevices();
      expect({ deviceGroup: settled.metadata?.deviceGroup, rackPosition: settled.rackPosition }, what).toEqual(after);
      expect(
        again.clearsKept.map((k) => k.member),
        what,
      ).toEqual(kept);
      // Saved here as it stands, it is settled: synced again, it keeps its values and is no longer listed.
      await store.updateDevice(settled.id, { rackPosition: settled.rackPosition, metadata: { ...settled.metadata } });
      const saved = await sync(next);
      const [resaved] = await store.loadDevices();
      expect({ deviceGroup: resaved.metadata?.deviceGroup, rackPosition: resaved.rackPosition }, what).toEqual(after);
      expect(saved.clearsKept, what).toEqual([]);
    }
  });

  it('builds the device record with the vendor family and the role as type', () => {
    const relations = buildLinkRelations([cable(7, 'connected')]);
    const record = netboxDeviceRecord(device({ device_role: 'Core Switch', device_role_slug: 'core', comments: 'c' }), relations, '2026-01-01T00:00:00.000Z');
    expect(record).toMatchObject({
      name: 'sw1',
      vendor: 'Juniper',
      deviceType: 'Core Switch',
      model: 'EX4300',
      rackPosition: 'R01-12',
      status: 'online',
      lastSeen: '2026-01-01T00:00:00.000Z',
      metadata: {
        netboxStatus: 'active',
        initialComments: 'c',
        deviceGroup: 'DC1',
        netboxRole: 'Core Switch',
        netboxRoleSlug: 'core',
        originalVendor: 'Juniper Networks',
      },
    });
    expect(record.metadata?.linkRelations).toHaveLength(1);
    const bare = netboxDeviceRecord(device({ netbox_id: 3, name: 'srv', vendor: 'Linux', model: '', status: null }), relations, 'now');
    expect(bare).toMatchObject({ vendor: 'Linux', model: '未知型号', status: 'offline', metadata: { linkRelations: [] } });
    expect(bare.deviceType).toBeTruthy();
  });

  it('words the Authorization value as the core does', () => {
    const cases: Array<[string, string]> = [
      [' abc ', 'Token abc'],
      ['token abc', 'token abc'],
      ['Bearer x', 'Bearer x'],
      ['nbt_k.s', 'Bearer nbt_k.s'],
    ];
    for (const [token, header] of cases) expect(netboxAuthorization(token)).toBe(header);
  });
});

describe('syncNetboxDevices', () => {
  it('calls the core with the cleaned address and keeps a local copy', async () => {
    invoke.mockResolvedValue({
      devices: [device()],
      cables: [cable(7, 'connected')],
      total: 1,
      message: { text: '成功同步 1 台设备', kind: 'netbox.synced', params: { count: '1' } },
    });
    const progress: string[] = [];
    const result = await syncNetboxDevices({ url: ' https://nb.example/// ', token: 't', enabled: true, verifyTls: false }, (p) => progress.push(p));
    expect(invoke).toHaveBeenCalledWith('sync_netbox', { request: { url: 'https://nb.example', token: 't', verify_tls: false } });
    expect(result).toMatchObject({ success: true, fetchedTotal: 1, errors: [] });
    expect(result.devices[0].metadata?.linkRelations).toHaveLength(1);
    expect(progress).toEqual(['正在连接 NetBox...', '正在解析 1 台设备...', '同步完成']);
    expect(JSON.parse(localStorage.getItem('netbox_devices_cache') ?? '{}')).toMatchObject({ total: 1, devices: [device()] });
    expect(localStorage.getItem('netbox_cache_timestamp')).toBeTruthy();
  });

  it('imports the readable devices and lists the ones the core left out', async () => {
    const skipped = [{ text: '设备 pdu1: 字段 rack 无法读取', kind: 'netbox.fieldUnreadable', params: { name: 'pdu1', field: 'rack' } }];
    const message = { text: '成功同步 1 台设备，跳过 1 台', kind: 'netbox.syncedSkipping', params: { count: '1', skipped: '1' } };
    invoke.mockResolvedValue({ devices: [device()], cables: [], total: 1, message, skipped });
    const result = await syncNetboxDevices({ url: 'u', token: 't', enabled: true }, () => {});
    expect(result).toMatchObject({ success: true, fetchedTotal: 1, errors: [{ device: 'NetBox', error: skipped[0] }] });
    expect(result.devices).toHaveLength(1);
  });

  it('lists cables the core could not read, worded from the kinds of the summary and the failure', async () => {
    const done = { text: '成功同步 1 台设备', kind: 'netbox.synced', params: { count: '1' } };
    const failure = { text: 'Failed to send cable request to NetBox', kind: 'netbox.cableSendFailed', params: {} };
    const text = `${done.text}；线缆未读取: ${failure.text}`;
    const unread = { text, kind: 'netbox.cablesUnread', params: { done: done.text, reason: failure.text }, causes: { done, reason: failure } };
    invoke.mockResolvedValue({ devices: [device()], cables: [], total: 1, message: unread, skipped: [], cables_unread: unread });
    const result = await syncNetboxDevices({ url: 'u', token: 't', enabled: true }, () => {});
    expect(result).toMatchObject({ success: true, errors: [{ device: 'NetBox', error: unread }] });
    expect(coreLineText(result.errors[0].error, 'en-US')).toBe(
      '1 device(s) synchronised; the cables were not read: Failed to send the cable request to NetBox',
    );
    expect(coreLineText(result.errors[0].error, 'zh-CN')).toBe('成功同步 1 台设备；线缆未读取: 向 NetBox 发送线缆请求失败');
  });

  it('reports the core error and the time-out under 同步过程', async () => {
    // The core's failure is kept as the interface words its kind.
    invoke.mockRejectedValueOnce(new CoreFailure('NetBox API error: 401 Unauthorized - {}', 'netbox.apiError', { status: '401 Unauthorized', body: '{}' }));
    const failed = await syncNetboxDevices({ url: 'u', token: 't', enabled: true }, () => {});
    expect(failed).toMatchObject({ success: false, errors: [{ device: '同步过程', error: 'NetBox API 错误: 401 Unauthorized - {}' }] });
    expect(localStorage.getItem('netbox_devices_cache')).toBeNull();

    invoke.mockReturnValueOnce(new Promise(() => {}));
    const slow = await syncNetboxDevices({ url: 'u', token: 't', enabled: true }, () => {}, 20);
    expect(slow.errors[0].error).toBe('NetBox 同步超时（>0s），请检查网络连通性或 NetBox API 性能');
  });
});

describe('testNetboxConnection', () => {
  it('asks again without exclude when refused, and words failures', async () => {
    invoke
      .mockResolvedValueOnce({ status: 400, status_text: 'Bad Request', body: '{}', success: false })
      .mockResolvedValueOnce({ status: 200, status_text: 'OK', body: '{"results": []}', success: true });
    expect(await testNetboxConnection({ url: 'https://nb/', token: 'abc', enabled: true })).toEqual({
      success: true,
      message: '连接成功！NetBox API 可正常访问',
    });
    expect(invoke.mock.calls.map((c) => (c[1] as { request: { url: string } }).request.url)).toEqual([
      'https://nb/api/dcim/devices/?limit=1&exclude=config_context',
      'https://nb/api/dcim/devices/?limit=1',
    ]);
    expect((invoke.mock.calls[0][1] as { request: { headers: Record<string, string> } }).request.headers.Authorization).toBe('Token abc');

    invoke.mockResolvedValueOnce({ status: 401, status_text: 'Unauthorized', body: '{"detail": "Invalid token"}', success: false });
    expect(await testNetboxConnection({ url: 'https://nb', token: 'x', enabled: true })).toEqual({ success: false, message: '连接失败: Invalid token' });
    invoke.mockResolvedValueOnce({ status: 502, status_text: 'Bad Gateway', body: '<html>', success: false });
    expect((await testNetboxConnection({ url: 'https://nb', token: 'x', enabled: true })).message).toBe('连接失败: 502 Bad Gateway');
    invoke.mockResolvedValueOnce({ status: 200, status_text: 'OK', body: 'maintenance', success: true });
    expect((await testNetboxConnection({ url: 'https://nb', token: 'x', enabled: true })).message).toBe('服务器响应格式错误');
    expect((await testNetboxConnection({ url: '', token: 'x', enabled: true })).message).toBe('请填写 NetBox URL 和 API Token');
  });
});

describe('fetchNetboxConfigVersion', () => {
  it('makes a version of a found configuration and passes the message on otherwise', async () => {
    invoke.mockResolvedValueOnce({ success: true, config: '\nsysname a', source: 'rendered', message: '成功获取渲染配置' });
    const found = await fetchNetboxConfigVersion(' https://nb/ ', 't', { name: 'a b' });
    expect(invoke).toHaveBeenCalledWith('get_netbox_config', { request: { url: 'https://nb/', token: 't', device_name: 'a b', verify_tls: true } });
    expect(found.version).toMatchObject({
      version: 'V1_NetBox_Initial',
      config: '\nsysname a',
      source: 'netbox',
      author: 'NetBox 同步',
      description: '从 NetBox 获取的初始配置 (rendered)',
    });
    expect(found.version?.id).toMatch(/^config-\d+-[0-9a-z]{1,9}$/);
    // Why there is none is worded by its kind in the interface's language; a bare text of an earlier core as it is.
    const notFound = { text: '未找到设备', kind: 'netbox.deviceNotFound', params: {} };
    invoke.mockResolvedValueOnce({ success: false, config: null, source: 'none', message: notFound });
    expect(await fetchNetboxConfigVersion('u', 't', { name: 'x' })).toEqual({ version: null, message: '未找到设备' });
    setCurrentLanguage('en-US');
    try {
      invoke.mockResolvedValueOnce({ success: false, config: null, source: 'none', message: notFound });
      expect(await fetchNetboxConfigVersion('u', 't', { name: 'x' })).toEqual({ version: null, message: 'Device not found' });
      const detail = { text: '获取设备详情失败: 404 Not Found', kind: 'netbox.detailFailed', params: { status: '404 Not Found' } };
      invoke.mockResolvedValueOnce({ success: false, config: null, source: 'none', message: detail });
      expect(await fetchNetboxConfigVersion('u', 't', { name: 'x' })).toEqual({
        version: null,
        message: 'Reading the device details failed: 404 Not Found',
      });
    } finally {
      setCurrentLanguage('zh-CN');
    }
    invoke.mockResolvedValueOnce({ success: false, config: null, source: 'none', message: '未找到设备' });
    expect(await fetchNetboxConfigVersion('u', 't', { name: 'x' })).toEqual({ version: null, message: '未找到设备' });
    invoke.mockRejectedValueOnce(new CoreFailure('Failed to get device details', 'netbox.detailSendFailed'));
    expect(await fetchNetboxConfigVersion('u', 't', { name: 'x' })).toEqual({ version: null, message: '获取设备详情的请求失败' });
  });

  it('asks for a device imported from NetBox by its id, not its name', async () => {
    invoke.mockResolvedValueOnce({ success: true, config: 'sysname core1', source: 'rendered', message: '成功获取渲染配置' });
    const record = { name: 'core1', metadata: { netboxId: 20 } };
    expect(netboxDeviceOf(record)).toEqual({ name: 'core1', netboxId: 20 });
    expect(netboxDeviceOf({ name: 'local' })).toEqual({ name: 'local' });
    await fetchNetboxConfigVersion('u', 't', netboxDeviceOf(record));
    expect(invoke).toHaveBeenCalledWith('get_netbox_config', { request: { url: 'u', token: 't', device_id: 20, verify_tls: true } });
  });
});

import { describe, expect, it } from 'vitest';
import {
  allFilters,
  collectionChannel,
  filterDevices,
  filterOptions,
  isBackupCapable,
  menuPosition,
  menuWidth,
  nextSort,
  pageOf,
  sortDevices,
  statistics,
  webAddress,
  serialWriteBack,
} from './devicePage';
import type { DeviceRecord } from '../devices/deviceStore';
import { currentLanguage, setCurrentLanguage } from '../shell/language';

const d = (id: string, fields: Partial<DeviceRecord> = {}): DeviceRecord => ({ id, name: id, ...fields });

const inventory = [
  d('a', { name: 'Core-SW', ip: '10.0.0.1', vendor: '华为', model: 'S5735', status: 'online', deviceType: '核心交换机', metadata: { deviceGroup: 'core' } }),
  d('b', { name: 'edge-fw', ip: '10.0.10.2', vendor: 'cisco', serialNumber: 'FTX123', status: 'warning', metadata: { deviceGroup: 'edge' } }),
  d('c', { name: 'srv', ip: 'fe80::ABCD', vendor: 'Linux', rackPosition: 'Rack A-01', status: 'offline', healthScore: 95 }),
  d('d', { name: 'legacy', ip: '192.168.0.1', vendor: '思科', status: 'error', healthScore: 60, metadata: { deviceGroup: 'core' } }),
];

describe('filters', () => {
  it('search and the four filters, together and alone', () => {
    const ids = (search: string, filters: Partial<typeof allFilters> = {}, focusId: string | null = null) =>
      filterDevices(inventory, { search, ...allFilters, ...filters, focusId }).map((x) => x.id);
    const cases: Array<[ReturnType<typeof ids>, string[]]> = [
      [ids('10.0.'), ['a', 'b']],
      [ids('CORE'), ['a']],
      [ids('ftx'), ['b']],
      [ids('rack a'), ['c']],
      [ids('s5735'), ['a']],
      // Addresses compare as typed.
      [ids('fe80::abcd'), []],
      [ids('ABCD'), ['c']],
      [ids('', { status: 'offline' }), ['c']],
      [ids('', { vendor: '思科' }), ['b', 'd']],
      [ids('', { group: 'core' }), ['a', 'd']],
      [ids('', { type: '核心交换机' }), ['a']],
      // A device without a stored type matches the type the page shows for it ("edge-fw": a firewall).
      [ids('', { type: '防火墙' }), ['b']],
      [ids('', { group: 'core', status: 'error' }), ['d']],
      [ids('', {}, 'c'), ['c']],
    ];
    for (const [got, expected] of cases) expect(got).toEqual(expected);
  });

  it('a device imported without a model is found by the words the page shows for it', () => {
    const devices = [d('nb', { model: '未知型号' }), d('real', { model: 'Unknown-X' })];
    const was = currentLanguage();
    const found = (language: string, search: string) => {
      setCurrentLanguage(language);
      return filterDevices(devices, { search, ...allFilters, focusId: null }).map((x) => x.id);
    };
    try {
      expect(found('en-US', 'unknown model')).toEqual(['nb']);
      expect(found('en-US', 'unknown')).toEqual(['nb', 'real']);
      expect(found('en-US', '未知')).toEqual([]);
      expect(found('zh-CN', '未知型号')).toEqual(['nb']);
    } finally {
      setCurrentLanguage(was);
    }
  });

  it('offers vendor families in Chinese order, groups in order of first appearance, sorted types', () => {
    const options = filterOptions([...inventory, d('e', { vendor: 'H3C', deviceType: '防火墙', metadata: { deviceGroup: 'aaa' } })]);
    expect(options.vendors).toEqual([...new Set(['华为', '思科', 'Linux', 'H3C'])].sort((x, y) => x.localeCompare(y, 'zh-CN')));
    expect(options.groups).toEqual(['core', 'edge', 'aaa']);
    // A device without a stored type offers the one the page shows for it.
    expect(options.types).toEqual(['其他', '核心交换机', '防火墙'].sort());
  });
});

describe('sort and paging', () => {
  it('sorts by each key, keeps equal keys in order, and flips on a second click', () => {
    const by = (key: Parameters<typeof sortDevices>[1], direction: 'asc' | 'desc' = 'asc') => sortDevices(inventory, key, direction).map((x) => x.id);
    expect(by('name')).toEqual(['a', 'b', 'd', 'c']);
    expect(by('ip')).toEqual(['a', 'b', 'd', 'c']);
    expect(by('status')).toEqual(['a', 'b', 'd', 'c']);
    expect(by('healthScore')).toEqual(['a', 'b', 'd', 'c']);
    expect(by('healthScore', 'desc')).toEqual(['c', 'd', 'a', 'b']);
    expect(nextSort({ key: 'name', direction: 'asc' }, 'name')).toEqual({ key: 'name', direction: 'desc' });
    expect(nextSort({ key: 'name', direction: 'desc' }, 'ip')).toEqual({ key: 'ip', direction: 'asc' });
  });

  it('sorts management addresses as addresses, host names after them', () => {
    const hosts = ['10.0.0.10', 'router.example', '10.0.0.2', '9.255.0.1', '10.0.0.11', '10.0.0.1'].map((ip) => d(ip, { ip }));
    expect(sortDevices(hosts, 'ip', 'asc').map((x) => x.ip)).toEqual(['9.255.0.1', '10.0.0.1', '10.0.0.2', '10.0.0.10', '10.0.0.11', 'router.example']);
    expect(sortDevices(hosts, 'ip', 'desc').map((x) => x.ip)[0]).toBe('router.example');
  });

  it('counts a device without a status as unknown, not offline', () => {
    expect(filterDevices([d('x', {}), d('y', { status: 'offline' })], { search: '', ...allFilters, status: 'unknown' }).map((x) => x.id)).toEqual(['x']);
    expect(statistics([d('x', {})]).offline).toBe(0);
  });

  it('pages with the number lowered to the page count', () => {
    const items = Array.from({ length: 25 }, (_, i) => i);
    const cases: Array<[number, number, number, number[]]> = [
      [1, 10, 1, items.slice(0, 10)],
      [3, 10, 3, items.slice(20)],
      [9, 10, 3, items.slice(20)],
      [2, 50, 1, items],
      [0, 10, 1, items.slice(0, 10)],
    ];
    for (const [page, size, shown, slice] of cases) expect(pageOf(items, page, size), `${page}/${size}`).toEqual({ page: shown, items: slice });
    expect(pageOf([], 4, 10)).toEqual({ page: 1, items: [] });
  });
});

describe('device facts', () => {
  it('names the collection channel and what can be backed up', () => {
    const ssh = { host: 'h' };
    expect(collectionChannel(d('x', { telnetConfig: ssh, snmpConfig: ssh }))).toBe('Telnet');
    expect(collectionChannel(d('x', { snmpConfig: ssh }))).toBe('SNMP');
    expect(collectionChannel(d('x'))).toBeNull();
    expect(isBackupCapable(d('x', { telnetConfig: ssh }))).toBe(true);
    expect(isBackupCapable(d('x', { snmpConfig: ssh }))).toBe(false);
    expect(isBackupCapable(d('x', { sshConfig: ssh, assetKind: 'linux' }))).toBe(false);
    expect(isBackupCapable(d('x', { sshConfig: ssh, assetKind: 'web' }))).toBe(false);
  });

  it('builds the web address', () => {
    const cases: Array<[DeviceRecord['webAccess'], string | null]> = [
      [{ enabled: true, protocol: 'https' }, 'https://10.0.0.1:443'],
      [{ enabled: true, protocol: 'http', port: 8080, path: 'admin ' }, 'http://10.0.0.1:8080/admin'],
      [{ enabled: true, protocol: 'http', path: '/ui' }, 'http://10.0.0.1:80/ui'],
      [{ enabled: false, protocol: 'https' }, null],
      [undefined, null],
    ];
    for (const [web, address] of cases) expect(webAddress(d('x', { ip: '10.0.0.1', webAccess: web })), JSON.stringify(web)).toBe(address);
  });

  it('counts online, offline and unresolved alerts', () => {
    const alerts = [
      { id: '1', timestamp: '', resolved: false },
      { id: '2', timestamp: '', resolved: true },
      { id: '3', timestamp: '' },
    ];
    expect(statistics([...inventory, d('z', { alerts })])).toEqual({ online: 1, offline: 1, alerts: 2 });
  });

  it('writes back a newer serial from the history', () => {
    const history = [{ data: { data: { serialNumber: 'NEW1' } } }];
    expect(serialWriteBack(d('x', { serialNumber: 'OLD', collectionHistory: history as never }))).toEqual({ serialNumber: 'NEW1' });
    expect(serialWriteBack(d('x', { serialNumber: 'NEW1', collectionHistory: history as never }))).toBeNull();
    expect(serialWriteBack(d('x'))).toBeNull();
  });
});

describe('the More menu', () => {
  const view = { width: 1280, height: 800 };
  it('opens below, above when it would leave the window, and keeps 8 px from the edges', () => {
    const cases: Array<[{ top: number; bottom: number; right: number }, number, { left: number; top: number; above: boolean }]> = [
      [{ top: 100, bottom: 132, right: 1200 }, 300, { left: 1200 - menuWidth, top: 136, above: false }],
      [{ top: 700, bottom: 732, right: 1200 }, 300, { left: 1200 - menuWidth, top: 396, above: true }],
      // No room above either: below, pushed up to stay inside.
      [{ top: 200, bottom: 232, right: 100 }, 700, { left: 8, top: 92, above: false }],
      [{ top: 10, bottom: 40, right: 1279 }, 100, { left: 1280 - menuWidth - 8, top: 44, above: false }],
    ];
    for (const [button, height, place] of cases) expect(menuPosition(button, height, view)).toEqual(place);
  });
});

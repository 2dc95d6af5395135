// The IPAM spreadsheet exchange and the addresses taken from device output, through `window.__kalvenorIpam`
// against the real core and a real ipam.db: CSV export through the save dialog answer, the XLSX template read back
// by another reader, imports of CSV, XLSX and XLS files with their refusals, the round trip, concurrent merges,
// and a collection with the ARP option against the scripted Huawei switch behind OpenSSH.
import assert from 'node:assert/strict';
import { readFileSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { join } from 'node:path';
import { before, describe, test } from 'node:test';

import {
  answerDialog as answerDialogOn,
  invokeCommand,
  openDevicePageIn,
  peersSkip as noPeers,
  setLanguage,
  useBridgeSuite,
  sshPasswordSettings,
} from './bridge.mjs';

// An independent reader and writer of workbooks: the interface's own xlsx package, used from Node.
const XLSX = createRequire(new URL('../ui/package.json', import.meta.url))('xlsx');

let files;
let bridge;
let browser;
let page;
let peers;

const command = (name, args) => invokeCommand(bridge, name, args);
const answerDialog = (kind, value) => answerDialogOn(bridge, kind, value);
const lists = {
  ip_addresses: 'ipam_list_ip_addresses',
  prefixes: 'ipam_list_prefixes',
  vlans: 'ipam_list_vlans',
  vlan_groups: 'ipam_list_vlan_groups',
};

/**
 * Runs one spreadsheet function of the page with a context as the page builds it (the kind's stored list as the
 * filtered list unless given), answering its file dialog with `dialogAnswer`; gives the notices and reload count.
 * @param {string} name
 * @param {string} kind
 * @param {{ devices?: object[], records?: object[], dialogAnswer?: [kind: string, value: unknown] }} [options]
 */
async function sheet(name, kind, { devices = [], records, dialogAnswer } = {}) {
  const run = page.evaluate(
    async ({ name, kind, devices, records, listCommand }) => {
      const notices = [];
      const progress = [];
      let reloads = 0;
      const context = {
        kind,
        records: records ?? (await window.__kalvenorNative.invoke(listCommand)),
        devices,
        vlanGroups: [],
        notice: (title, message) => notices.push({ title, message }),
        reload: () => void (reloads += 1),
        progress: (done, total) => progress.push(`${done}/${total}`),
      };
      await window.__kalvenorIpam[name](context);
      return { notices, reloads, progress };
    },
    { name, kind, devices, records, listCommand: lists[kind] },
  );
  if (dialogAnswer) await answerDialog(...dialogAnswer);
  return run;
}

function writeWorkbook(path, sheets, bookType) {
  const workbook = XLSX.utils.book_new();
  for (const [sheetName, rows] of Object.entries(sheets)) XLSX.utils.book_append_sheet(workbook, XLSX.utils.aoa_to_sheet(rows), sheetName);
  writeFileSync(path, XLSX.write(workbook, { bookType, type: 'buffer' }));
  return path;
}

async function clearStore() {
  for (const [kind, list] of Object.entries(lists)) {
    const remove = { ip_addresses: 'ipam_delete_ip_address', prefixes: 'ipam_delete_prefix', vlans: 'ipam_delete_vlan', vlan_groups: 'ipam_delete_vlan_group' }[
      kind
    ];
    for (const record of await command(list)) await command(remove, { id: record.id });
  }
}

const suite = useBridgeSuite({ prefix: 'kalvenor-e2e-ipam-sheets-', files: true, peers: noPeers ? undefined : [] });

before(async () => {
  ({ browser, bridge, files, peers } = await suite.ready);
  page = await openDevicePageIn(browser, bridge);
  await page.waitForFunction(() => window.__kalvenorIpam !== undefined);
});

const today = () => new Date().toISOString().slice(0, 10);

describe('IPAM spreadsheets', () => {
  test('exports the filtered list as guarded CSV and imports it back into an empty store', async () => {
    assert.deepEqual(await sheet('exportIpamCsv', 'prefixes', { records: [] }), {
      notices: [{ title: '暂无可导出数据', message: '当前 子网 列表没有可导出的记录。' }],
      reloads: 0,
      progress: [],
    });

    await command('ipam_upsert_ip_address', {
      input: {
        address_cidr: '10.20.0.5/24',
        vrf: 'vpn-a',
        is_static_binding: true,
        mac_address: '00:11:22:33:44:55',
        learned_interface: 'GE1/0/5',
        status: 'reserved',
        device_id: 'dev-1',
        description: '=HYPERLINK("http://x"), printer',
        user_note: 'floor "2"\nleft wing',
        review_status: 'pending',
      },
    });
    await command('ipam_upsert_ip_address', { input: { address_cidr: '10.20.0.6', description: '-starts with a dash' } });
    // The same address in the global table: a row of its own, kept apart by its VRF both ways.
    await command('ipam_upsert_ip_address', { input: { address_cidr: '10.20.0.5/24', description: 'global copy' } });
    // Hosts an ARP table found, their masks unknown: shown with the length of the subnet holding them, or bare.
    const subnet = { prefix_cidr: '10.20.0.0/24' };
    await command('ipam_upsert_prefix', { input: subnet });
    await command('ipam_upsert_ip_address', { input: { address_cidr: '10.20.0.7', mask_unknown: true, learned_interface: 'Vlanif20' } });
    await command('ipam_upsert_ip_address', { input: { address_cidr: '10.21.0.8', mask_unknown: true } });
    const before = await command('ipam_list_ip_addresses');

    const path = join(files.path, 'addresses.csv');
    const devices = [{ id: 'dev-1', name: 'Core-SW-01', ip: '10.20.0.1' }];
    const saved = await sheet('exportIpamCsv', 'ip_addresses', { devices, dialogAnswer: ['save', path] });
    assert.deepEqual(saved.notices, [{ title: '导出完成', message: `已保存到：${path}` }]);
    const csv = readFileSync(path, 'utf8');
    assert.ok(
      csv.startsWith(
        '\uFEFFaddress_cidr,mask_unknown,vrf,is_static_binding,mac_address,learned_interface,collector_device_id,status,device_id,device_name,device_ip,description,user_note,review_status\n',
      ),
      csv,
    );
    assert.ok(csv.includes(`"'=HYPERLINK(""http://x""), printer"`), csv);
    assert.ok(csv.includes(`'-starts with a dash`), csv);
    assert.ok(csv.includes('10.20.0.5/24,,vpn-a,true,00:11:22:33:44:55,GE1/0/5,,reserved,dev-1,Core-SW-01,10.20.0.1,'), csv);
    assert.ok(csv.includes('10.20.0.5/24,,,false,,,,,,,,global copy,,approved'), csv);
    assert.ok(csv.includes('\n10.20.0.7/24,true,,false,,Vlanif20,'), csv);
    assert.ok(csv.includes('\n10.21.0.8,true,,false,'), csv);

    await clearStore();
    await command('ipam_upsert_prefix', { input: subnet });
    const imported = await sheet('importIpamFile', 'ip_addresses', { dialogAnswer: ['open', path] });
    assert.deepEqual(imported, { notices: [{ title: '导入完成', message: '成功 5 条，失败 0 条' }], reloads: 1, progress: ['5/5'] });
    const fields = [
      'address_cidr',
      'mask_unknown',
      'vrf',
      'is_static_binding',
      'mac_address',
      'learned_interface',
      'status',
      'device_id',
      'description',
      'user_note',
      'review_status',
    ];
    const keep = (/** @type {Record<string, unknown>} */ record) => Object.fromEntries(fields.map((field) => [field, record[field]]));
    assert.deepEqual((await command('ipam_list_ip_addresses')).map(keep), before.map(keep));
  });

  test('writes the template that another reader opens sheet by sheet', async () => {
    const path = join(files.path, 'template.xlsx');
    const saved = await sheet('downloadImportTemplate', 'ip_addresses', { dialogAnswer: ['save', path] });
    assert.deepEqual(saved.notices, [{ title: '导出完成', message: `已保存到：${path}` }]);
    const workbook = XLSX.read(readFileSync(path));
    assert.deepEqual(workbook.SheetNames, ['IP地址', '子网', 'VLAN', 'VLAN组']);
    const rows = (name) => XLSX.utils.sheet_to_json(workbook.Sheets[name], { header: 1, defval: '' });
    assert.deepEqual(rows('VLAN组'), [
      ['name', 'slug', 'description', 'review_status'],
      ['园区网络', 'campus-network', '园区 VLAN 分组', 'approved'],
    ]);
    assert.equal(rows('IP地址')[0].length, 14);
    assert.deepEqual(rows('IP地址')[1].slice(0, 5), ['10.10.10.10/32', '', '', 'true', '00:11:22:33:44:55']);
    assert.equal(`ipam-import-template-${today()}.xlsx`, await page.evaluate(() => window.__kalvenorIpam.templateFileName()));
  });

  test("words the import notice in English, the core's address refusal included", async (t) => {
    await clearStore();
    // The page reads its language from the settings after it loads: wait for it before asking for texts.
    const reopen = async (language) => {
      await page.reload();
      await page.waitForFunction((lang) => window.__kalvenorIpam !== undefined && document.documentElement.lang === lang, language);
    };
    await setLanguage(bridge, 'en-US');
    t.after(async () => {
      await setLanguage(bridge, 'zh-CN');
      await reopen('zh-CN');
    });
    await reopen('en-US');
    const path = join(files.path, 'english.csv');
    writeFileSync(path, ['address_cidr,description', '10.31.0.1/24,kept', ',no address', '10.31.0.4/40,bad length', '10.31.0.1/24,twice', ''].join('\n'));
    const { notices } = await sheet('importIpamFile', 'ip_addresses', { dialogAnswer: ['open', path] });
    assert.equal(notices.length, 1);
    assert.equal(notices[0].title, 'Import complete with errors');
    const lines = notices[0].message.split('\n');
    assert.deepEqual(lines.slice(0, 2), ['1 imported, 3 failed', 'Row 3: Missing address_cidr']);
    assert.match(lines[2], /^Row 4: Invalid IPv4 prefix length: .*10\.31\.0\.4\/40/);
    assert.equal(lines[3], 'Row 5: 10.31.0.1/24 already exists');
    assert.doesNotMatch(notices[0].message, /[\u4e00-\u9fff]/);
  });

  test('imports a CSV with aliases, failing bad rows alone and storing nothing of them', async () => {
    await clearStore();
    await command('ipam_upsert_ip_address', { input: { address_cidr: '10.30.0.9/32' } });
    const rows = [
      'Address CIDR,MAC,Interface,固定IP,关联设备,状态,核验状态,备注',
      '10.30.0.1/24,00-11-22-33-44-66,GE1/0/1,是,core-sw-01,在线,待审核,first',
      ',00-11-22-33-44-77,GE1/0/2,,,,,no address',
      '10.30.0.3/24,,,,,,rejected,unknown review',
      '10.30.0.9/32,,,,,,,taken',
      '10.30.0.4/40,,,,,,,bad length',
      ...Array.from({ length: 6 }, (_, i) => `,,,,,,,empty ${i}`),
      '"10.30.0.2/24",,,否,,active,,"quoted, with comma"',
    ];
    const path = join(files.path, 'aliases.csv');
    writeFileSync(path, `\uFEFF${rows.join('\r\n')}\r\n`);
    const devices = [{ id: 'dev-7', name: 'Core-SW-01', ip: '10.30.0.254' }];
    const { notices, reloads } = await sheet('importIpamFile', 'ip_addresses', { devices, dialogAnswer: ['open', path] });
    assert.equal(reloads, 1);
    assert.equal(notices.length, 1);
    assert.equal(notices[0].title, '导入完成（含异常）');
    const lines = notices[0].message.split('\n');
    assert.equal(lines[0], '成功 2 条，失败 10 条');
    assert.equal(lines.length, 9);
    assert.equal(lines[1], '第 3 行：缺少 address_cidr');
    assert.equal(lines[2], '第 4 行：核验状态无效: rejected');
    // A row whose address is stored already names the address, not the store's constraint.
    assert.equal(lines[3], '第 5 行：10.30.0.9/32 已存在');
    assert.match(lines[4], /^第 6 行：.+/);
    assert.equal(lines[8], '第 10 行：缺少 address_cidr');

    const stored = await command('ipam_list_ip_addresses');
    assert.deepEqual(stored.map((ip) => ip.address_cidr).sort(), ['10.30.0.1/24', '10.30.0.2/24', '10.30.0.9/32']);
    const first = stored.find((ip) => ip.address_cidr === '10.30.0.1/24');
    assert.deepEqual(
      [first.mac_address, first.learned_interface, first.is_static_binding, first.device_id, first.status, first.review_status, first.user_note],
      ['00-11-22-33-44-66', 'GE1/0/1', true, 'dev-7', 'alive', 'pending', 'first'],
    );
    const second = stored.find((ip) => ip.address_cidr === '10.30.0.2/24');
    assert.deepEqual(
      [second.user_note, second.is_static_binding, second.device_id, second.status, second.review_status],
      ['quoted, with comma', false, null, 'active', 'approved'],
    );
  });

  test('refuses a malformed MAC, an oversized cell and an unreadable address by row number, in the page language', async () => {
    await clearStore();
    const rows = [
      'address_cidr,mac_address,description',
      '10.31.0.1/24,0011.2233.4455,dotted MAC',
      '10.31.0.2/24,zz:zz,bad MAC',
      `10.31.0.3/24,,${'x'.repeat(70 * 1024)}`,
      '10.31.0.x/24,,bad address',
    ];
    const path = join(files.path, 'refusals.csv');
    writeFileSync(path, `${rows.join('\n')}\n`);
    const { notices } = await sheet('importIpamFile', 'ip_addresses', { dialogAnswer: ['open', path] });
    assert.deepEqual(notices, [
      {
        title: '导入完成（含异常）',
        message: [
          '成功 1 条，失败 3 条',
          '第 3 行：MAC 地址格式无效（例如 00:11:22:33:44:55、0011-2233-4455 或 0011.2233.4455）',
          '第 4 行：单元格超过 64 KiB，本行未导入',
          '第 5 行：IP 地址格式无效',
        ].join('\n'),
      },
    ]);
    assert.deepEqual(
      (await command('ipam_list_ip_addresses')).map((ip) => ip.address_cidr),
      ['10.31.0.1/24'],
    );
  });

  test('imports VLANs from an .xlsx sheet with group names and refuses VLAN ids outside 1-4094', async () => {
    await clearStore();
    const group = await command('ipam_upsert_vlan_group', { input: { name: 'Campus' } });
    const path = writeWorkbook(
      join(files.path, 'vlans.xlsx'),
      {
        Other: [['x'], ['y']],
        VLAN: [
          ['VLAN ID（必填）', '名称', 'VLAN组', '描述'],
          [100, 'Office', ' campus ', 'desks'],
          [],
          ['200', 'Lab', 'No Such Group', ''],
          ['0', 'Zero', '', ''],
          ['4095', 'Over', '', ''],
          ['', 'Nameless id', '', ''],
        ],
      },
      'xlsx',
    );
    const { notices } = await sheet('importIpamFile', 'vlans', { dialogAnswer: ['open', path] });
    assert.deepEqual(notices, [
      {
        title: '导入完成（含异常）',
        message: [
          '成功 2 条，失败 3 条',
          '第 4 行：VLAN ID 必须是 1-4094 的整数',
          '第 5 行：VLAN ID 必须是 1-4094 的整数',
          '第 6 行：缺少 vlan_id 或 name',
        ].join('\n'),
      },
    ]);
    const vlans = await command('ipam_list_vlans');
    assert.deepEqual(vlans.map((v) => [v.vlan_id, v.name, v.vlan_group_id, v.description]).sort(), [
      [100, 'Office', group.group.id, 'desks'],
      [200, 'Lab', null, null],
    ]);
  });

  test('imports subnets from an .xls file read in its worker', async () => {
    await clearStore();
    const path = writeWorkbook(
      join(files.path, 'subnets.xls'),
      {
        子网: [
          ['Prefix CIDR', '描述', '审核状态'],
          ['10.40.0.0/16', 'campus', '待核验'],
          ['10.41.0.0/24', '', '已核验'],
        ],
      },
      'biff8',
    );
    const { notices } = await sheet('importIpamFile', 'prefixes', { dialogAnswer: ['open', path] });
    assert.deepEqual(notices, [{ title: '导入完成', message: '成功 2 条，失败 0 条' }]);
    const prefixes = await command('ipam_list_prefixes');
    assert.deepEqual(
      prefixes.map((p) => [p.prefix_cidr, p.description, p.review_status]),
      [
        ['10.40.0.0/16', 'campus', 'pending'],
        ['10.41.0.0/24', null, 'approved'],
      ],
    );
  });

  test('imports a large file in batches, telling the progress after each', async () => {
    await clearStore();
    const rows = ['address_cidr', ...Array.from({ length: 1200 }, (_, i) => `10.50.${Math.floor(i / 250)}.${(i % 250) + 1}/32`)];
    const path = join(files.path, 'large.csv');
    writeFileSync(path, rows.join('\n'));
    const imported = async () => command('commercial_list_audit_logs', { actionFilter: 'ipam.records_imported' });
    const earlier = Math.max(0, ...(await imported()).map((entry) => entry.id));
    const { notices, progress, reloads } = await sheet('importIpamFile', 'ip_addresses', { dialogAnswer: ['open', path] });
    assert.deepEqual(progress, ['500/1200', '1000/1200', '1200/1200']);
    assert.deepEqual(notices, [{ title: '导入完成', message: '成功 1200 条，失败 0 条' }]);
    assert.equal(reloads, 1);
    assert.equal((await command('ipam_list_ip_addresses')).length, 1200);
    // Each batch's audit entry, written with its rows, is in the trail when it is read, newest first.
    assert.deepEqual(
      (await imported()).filter((entry) => entry.id > earlier).map((entry) => [entry.action, JSON.parse(entry.detail_json).rows]),
      [
        ['ipam.records_imported', 200],
        ['ipam.records_imported', 500],
        ['ipam.records_imported', 500],
      ],
    );
  });

  test('refuses a workbook without the sheet, a header-only file and an unreadable .xls, writing nothing', async () => {
    await clearStore();
    const cases = [
      [
        writeWorkbook(join(files.path, 'nosheet.xlsx'), { Sheet1: [['address_cidr'], ['10.0.0.1']] }, 'xlsx'),
        'ip_addresses',
        'Excel 中缺少“IP地址”sheet，请使用系统提供的导入模板。',
      ],
      [
        writeWorkbook(join(files.path, 'nosheet.xls'), { Sheet1: [['name'], ['g']] }, 'biff8'),
        'vlan_groups',
        'Excel 中缺少“VLAN组”sheet，请使用系统提供的导入模板。',
      ],
      [
        writeWorkbook(join(files.path, 'header.xlsx'), { 子网: [['prefix_cidr', 'description'], [], ['', '  ']] }, 'xlsx'),
        'prefixes',
        '表格中缺少数据行，请检查文件内容。',
      ],
      [join(files.path, 'header.csv'), 'vlans', '表格中缺少数据行，请检查文件内容。'],
    ];
    writeFileSync(join(files.path, 'header.csv'), '\uFEFFvlan_id,name\r\n,\r\n');
    for (const [path, kind, message] of cases) {
      const { notices, reloads } = await sheet('importIpamFile', kind, { dialogAnswer: ['open', path] });
      assert.deepEqual({ notices, reloads }, { notices: [{ title: '导入失败', message }], reloads: 0 }, path);
    }
    const garbage = join(files.path, 'garbage.xls');
    writeFileSync(garbage, Buffer.from('not a workbook at all, just text'.repeat(20)));
    const { notices } = await sheet('importIpamFile', 'prefixes', { dialogAnswer: ['open', garbage] });
    assert.equal(notices[0].title, '导入失败');
    for (const list of Object.values(lists)) assert.deepEqual(await command(list), [], list);
  });
});

describe('addresses taken from device output', () => {
  test('concurrent merges of devices sharing a VLAN and a subnet all land, marked for review', async () => {
    await clearStore();
    await command('ipam_upsert_ip_address', {
      input: { address_cidr: '10.60.0.1/24', user_note: 'gateway', is_static_binding: true, review_status: 'approved' },
    });
    const written = await page.evaluate(() => {
      const ipam = window.__kalvenorIpam;
      const config = (n) => `vlan batch 60\ninterface Vlanif60\n ip address 10.60.0.${n} 255.255.255.0`;
      return Promise.all(
        [1, 2, 3].map((n) => ipam.applyIpamDiscovery(ipam.discoverIpamFromConfig(config(n), { id: `sw-${n}`, name: `SW${n}`, deviceType: '汇聚交换机' }))),
      );
    });
    assert.deepEqual(written, Array(3).fill({ vlans: 1, prefixes: 1, ipAddresses: 1 }));
    const vlans = await command('ipam_list_vlans');
    assert.deepEqual(
      vlans.map((v) => [v.vlan_id, v.name, v.vlan_group_id, v.review_status]),
      [[60, 'VLAN 60', null, 'pending']],
    );
    assert.deepEqual(
      (await command('ipam_list_prefixes')).map((p) => p.prefix_cidr),
      ['10.60.0.0/24'],
    );
    const addresses = await command('ipam_list_ip_addresses');
    assert.deepEqual(
      addresses.map((a) => [a.address_cidr, a.device_id]),
      [
        ['10.60.0.1/24', 'sw-1'],
        ['10.60.0.2/24', 'sw-2'],
        ['10.60.0.3/24', 'sw-3'],
      ],
    );
    const gateway = addresses[0];
    assert.deepEqual([gateway.user_note, gateway.is_static_binding, gateway.review_status], ['gateway', true, 'pending']);
  });

  test("a collection with the ARP option writes the switch's ARP hosts", { skip: noPeers }, async () => {
    await clearStore();
    const synced = await page.evaluate(async (ssh) => {
      const devices = window.__kalvenorDevices;
      const created = await devices.createDevice({ name: 'arp-sw', ip: '127.0.0.1', vendor: '华为', model: 'S5735', assetKind: 'network', sshConfig: ssh });
      const device = await devices.getDevice(created.id);
      const result = await window.__kalvenorCollection.collectDevice(device, { commandKeys: ['get_arp'] });
      return { id: device.id, arp: result.data.arpTable, synced: await devices.syncArpToIpam(device, result) };
    }, sshPasswordSettings(peers.sshHuawei));
    assert.match(synced.arp, /3c8c-9302-2222/);
    assert.deepEqual(synced.synced, { written: 1, unknownVrfRows: 0 });
    const [address] = await command('ipam_list_ip_addresses');
    assert.deepEqual(
      [address.address_cidr, address.mac_address, address.learned_interface, address.collector_device_id, address.review_status],
      ['10.0.0.2/32', '3c:8c:93:02:22:22', 'GE0/0/1', synced.id, 'pending'],
    );
  });
});

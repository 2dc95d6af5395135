import { beforeAll, describe, expect, it } from 'vitest';
import {
  buildCsv,
  exportRows,
  importCell,
  ipamSheetColumns,
  MAX_IMPORT_CELL_CHARS,
  oversizedRow,
  mapAddressStatus,
  mapMaskUnknown,
  mapReviewStatus,
  mapStaticBinding,
  normalizeImportHeader,
  parseCsv,
  parseVlanId,
  readImportRows,
  rowReader,
  rowRefusal,
  templateSheets,
  type IpamSheetKind,
} from './spreadsheet';
import { buildTemplateWorkbook, readWorkbookSheet, textRows } from './workbook';
import type { IpAddressInput, IpAddressRecord, VlanGroupRecord, VlanRecord } from '../shell/commands/ipam';
import { applyLanguage } from '../shell/i18n';

const rowOf = (headers: string[], cells: string[]) => new Map(headers.map((header, i) => [normalizeImportHeader(header), cells[i] ?? '']));

describe('import headers', () => {
  it.each([
    ['address_cidr', 'addresscidr'],
    ['Address CIDR', 'addresscidr'],
    ['地址CIDR（必填）', '地址cidr'],
    [' VLAN ID (required) ', 'vlanid'],
    ['MAC-地址', 'mac地址'],
  ])('%j normalises to %j', (header, normalised) => {
    expect(normalizeImportHeader(header)).toBe(normalised);
  });

  it.each([
    ['ip_addresses', ['Address CIDR', 'MAC', 'Interface'], ['10.0.0.1/32', 'aa:bb', 'GE1'], 'address_cidr', '10.0.0.1/32'],
    ['ip_addresses', ['Address CIDR', 'MAC', 'Interface'], ['10.0.0.1/32', 'aa:bb', 'GE1'], 'mac_address', 'aa:bb'],
    ['ip_addresses', ['Address CIDR', 'MAC', 'Interface'], ['10.0.0.1/32', 'aa:bb', 'GE1'], 'learned_interface', 'GE1'],
    ['ip_addresses', ['固定IP', '关联设备'], [' 是 ', ' core '], 'device_name', 'core'],
    ['ip_addresses', ['Address CIDR', 'VPN-Instance'], ['10.0.0.1/32', ' vpn-a '], 'vrf', 'vpn-a'],
    // The key's own column wins over an alias column; a blank key cell falls back to the alias.
    ['ip_addresses', ['address_cidr', 'IP'], ['10.0.0.1', '10.0.0.2'], 'address_cidr', '10.0.0.1'],
    ['ip_addresses', ['address_cidr', 'IP'], ['  ', '10.0.0.2'], 'address_cidr', '10.0.0.2'],
    ['vlans', ['VLAN组', 'VLAN'], ['Campus', '100'], 'vlan_group_name', 'Campus'],
    ['vlans', ['VLAN组', 'VLAN'], ['Campus', '100'], 'vlan_id', '100'],
    ['prefixes', ['子网', '审核状态'], ['10.1.0.0/16', '待审核'], 'review_status', '待审核'],
    ['prefixes', ['子网'], ['10.1.0.0/16'], 'description', ''],
    ['prefixes', ['子网', 'VPN实例'], ['10.1.0.0/16', ' vpn-a '], 'vrf', 'vpn-a'],
  ] as const)('%s %j → %s', (kind, headers, cells, key, value) => {
    expect(importCell(rowOf([...headers], [...cells]), kind as IpamSheetKind, key)).toBe(value);
  });
});

describe('row refusals', () => {
  it('refuses a row holding a cell over the cap, before anything of it is read', () => {
    expect(oversizedRow(['10.0.0.1/32', 'x'.repeat(MAX_IMPORT_CELL_CHARS)])).toBeNull();
    expect(oversizedRow(['10.0.0.1/32', 'x'.repeat(MAX_IMPORT_CELL_CHARS + 1)])).toBe('单元格超过 64 KiB，本行未导入');
  });

  // The store's refusal comes with its kind and is worded by it; SQLite's unique constraint names the key taken, and
  // a prefix's block held under another spelling names the text it is held as.
  const address = { address_cidr: '10.0.0.1/24' };
  it.each([
    [address, { text: 'invalid IP address syntax', kind: 'ipam.badAddressSyntax', params: {} }, 'Invalid IP address', 'IP 地址格式无效'],
    [
      address,
      {
        text: '已有相同的记录（ip_addresses.address_cidr, ip_addresses.vrf）',
        kind: 'database.failedBare',
        params: { reason: '已有相同的记录（ip_addresses.address_cidr, ip_addresses.vrf）' },
        causes: {
          reason: {
            text: '已有相同的记录（ip_addresses.address_cidr, ip_addresses.vrf）',
            kind: 'sqlite.unique',
            params: { columns: 'ip_addresses.address_cidr, ip_addresses.vrf' },
          },
        },
      },
      '10.0.0.1/24 already exists',
      '10.0.0.1/24 已存在',
    ],
    [
      { prefix_cidr: '2001:DB8::/64', vrf: 'BLUE' },
      { text: 'VRF BLUE 中已有前缀 2001:db8::1/64 占用同一网段', kind: 'ipam.prefixBlockHeld', params: { held: '2001:db8::1/64', vrf: 'BLUE' } },
      '2001:db8::1/64 (VRF BLUE) already exists',
      '2001:db8::1/64 (VRF BLUE) 已存在',
    ],
    [
      address,
      {
        text: '数据库正被其他操作占用',
        kind: 'database.failedBare',
        params: { reason: '数据库正被其他操作占用' },
        causes: { reason: { text: '数据库正被其他操作占用', kind: 'sqlite.busy', params: {} } },
      },
      'Database error: the database is held by another operation',
      '数据库错误：数据库正被其他操作占用',
    ],
    [address, { text: 'disk I/O error', kind: 'other', params: {} }, 'disk I/O error', 'disk I/O error'],
  ])('%o %o', async (input, refusal, english, chinese) => {
    try {
      for (const [language, shown] of [
        ['en-US', english],
        ['zh-CN', chinese],
      ] as const) {
        await applyLanguage(language);
        expect(rowRefusal(input, refusal)).toBe(shown);
      }
    } finally {
      await applyLanguage('zh-CN');
    }
  });
});

describe('value mapping', () => {
  it('maps review texts and fails any text it does not know', () => {
    for (const text of ['', ' approved ', 'APPROVED', '已核验']) expect(mapReviewStatus(text)).toBe('approved');
    for (const text of ['pending', 'Pending', '待核验', ' 待审核 ']) expect(mapReviewStatus(text)).toBe('pending');
    for (const text of ['rejected', 'yes', '通过']) expect(() => mapReviewStatus(text)).toThrow(`核验状态无效: ${text}`);
  });

  it('maps address states and static bindings', () => {
    expect(['在线', 'Alive', '活跃', 'ACTIVE', '保留', 'dhcp', 'SLAAC', '已弃用', ' custom ', ''].map(mapAddressStatus)).toEqual([
      'alive',
      'alive',
      'active',
      'active',
      'reserved',
      'dhcp',
      'slaac',
      'deprecated',
      'custom',
      '',
    ]);
    expect(['1', 'TRUE', 'yes', 'Y', '是', '固定', '静态', '固定IP', '静态ip'].every(mapStaticBinding)).toBe(true);
    expect(['0', 'false', 'no', '', '否', 'constructor'].some(mapStaticBinding)).toBe(false);
  });

  it('takes VLAN ids from 1 to 4094 only', () => {
    expect(['1', ' 100 ', '4094'].map(parseVlanId)).toEqual([1, 100, 4094]);
    for (const text of ['0', '4095', '10.5', '-1', 'abc', '1e2', '00000100']) expect(() => parseVlanId(text)).toThrow('VLAN ID 必须是 1-4094 的整数');
  });
});

describe('VLAN rows', () => {
  // The store holds groups without a name (as a source sent them) beside named ones: a row names a group by its id
  // or by a name, and a row naming none is ungrouped.
  const group = (id: string, name: string) => ({ id, name }) as VlanGroupRecord;
  const vlanGroups = [group('unnamed-1', ''), group('unnamed-2', '  '), group('g1', 'Campus'), group('g2', 'Lab ')];
  it.each<[string, Record<string, string>, string | undefined]>([
    ['no group cell', {}, undefined],
    ['a blank group name', { vlan_group_name: '  ' }, undefined],
    ['a named group, in any case', { vlan_group_name: ' campus ' }, 'g1'],
    ['a stored name with spaces around it', { vlan_group_name: 'LAB' }, 'g2'],
    ['a name no group has', { vlan_group_name: 'Core' }, undefined],
    ['a group id', { vlan_group_id: 'unnamed-1' }, 'unnamed-1'],
    ['a group id before a name', { vlan_group_id: 'g2', vlan_group_name: 'Campus' }, 'g2'],
  ])('%s', async (_case, cells, groupId) => {
    const read = await rowReader({ kind: 'vlans', records: [], devices: [], vlanGroups, notice: () => {}, reload: () => {} });
    const headers = ['vlan_id', 'name', ...Object.keys(cells)];
    expect(read(rowOf(headers, ['100', 'Office', ...Object.values(cells)]))).toMatchObject({ vlan_id: 100, name: 'Office', vlan_group_id: groupId });
  });
});

describe('CSV', () => {
  it('writes quoted, guarded cells after a byte-order mark and reads them back', () => {
    const rows = [
      ['a,b', 'say "hi"', 'two\nlines', 'cr\rcell', 'plain'],
      ['=HYPERLINK("x")', '+1 call', '-5', '@SUM(A1)', ''],
    ];
    const csv = buildCsv(rows);
    expect(csv.startsWith('\uFEFF')).toBe(true);
    expect(csv).toBe('\uFEFF"a,b","say ""hi""","two\nlines","cr\rcell",plain\n"\'=HYPERLINK(""x"")",\'+1 call,-5,\'@SUM(A1),');
    const bytes = new TextEncoder().encode(csv);
    return readImportRows({ name: 'export.csv', bytes }, 'prefixes').then((back) => expect(back).toEqual(rows));
  });

  it.each([
    [
      'a,b\r\nc,d\r\n',
      [
        ['a', 'b'],
        ['c', 'd'],
      ],
    ],
    [
      'a,b\rc,d',
      [
        ['a', 'b'],
        ['c', 'd'],
      ],
    ],
    ['a,b\n\n , \nc', [['a', 'b'], ['c']]],
    ['"x""y",z', [['x"y', 'z']]],
    ['a""b,c', [['a"b', 'c']]],
    ['"multi\r\nline",end\n', [['multi\r\nline', 'end']]],
    ['"open,never closed', [['open,never closed']]],
    ['last,', [['last', '']]],
  ])('parses %j', (text, rows) => {
    expect(parseCsv(text)).toEqual(rows);
  });
});

describe('export rows', () => {
  it('writes the fourteen address columns in order with the VRF, the linked device and an approved default', () => {
    const ip = {
      address_cidr: '10.0.0.5/24',
      vrf: 'vpn-a',
      is_static_binding: true,
      mac_address: '00:11:22:33:44:55',
      learned_interface: 'GE1/0/1',
      collector_device_id: null,
      status: 'active',
      device_id: 'd1',
      description: 'printer, floor 2',
      user_note: null,
      review_status: '',
    } as unknown as IpAddressRecord;
    const rows = exportRows({ kind: 'ip_addresses', records: [ip], devices: [{ id: 'd1', name: 'Core', ip: '10.0.0.1' }] });
    expect(rows[0]).toEqual(ipamSheetColumns.ip_addresses.map((column) => column.key));
    expect(rows[0]).toHaveLength(14);
    expect(rows[1]).toEqual([
      '10.0.0.5/24',
      '',
      'vpn-a',
      'true',
      '00:11:22:33:44:55',
      'GE1/0/1',
      '',
      'active',
      'd1',
      'Core',
      '10.0.0.1',
      'printer, floor 2',
      '',
      'approved',
    ]);
  });

  // An exported sheet shows each address as the page does, and read back gives the core the same record: a host
  // whose mask nothing gave is stored bare with its mask still unknown, whatever subnet length the sheet showed.
  it('gives back the addresses it wrote, the unknown masks marked', async () => {
    const address = (fields: Partial<IpAddressRecord>) =>
      ({ vrf: '', is_static_binding: false, review_status: 'approved', prefix_cidr: null, mask_unknown: false, ...fields }) as IpAddressRecord;
    const records = [
      address({ address_cidr: '10.0.0.7/32', host_ip: '10.0.0.7', prefix_cidr: '10.0.0.0/24', mask_unknown: true }),
      address({ address_cidr: '192.0.2.9/32', host_ip: '192.0.2.9', mask_unknown: true }),
      address({ address_cidr: '2001:db8::5/128', host_ip: '2001:db8::5', prefix_cidr: '2001:db8::/64', mask_unknown: true, vrf: 'v6' }),
      address({ address_cidr: '10.0.0.10/32', host_ip: '10.0.0.10', prefix_cidr: '10.0.0.0/24' }),
      address({ address_cidr: '10.0.0.11/24', host_ip: '10.0.0.11', prefix_cidr: '10.0.0.0/24' }),
    ];
    const sheet = exportRows({ kind: 'ip_addresses', records, devices: [] });
    expect(sheet.slice(1).map((row) => row.slice(0, 3))).toEqual([
      ['10.0.0.7/24', 'true', ''],
      ['192.0.2.9', 'true', ''],
      ['2001:db8::5/64', 'true', 'v6'],
      ['10.0.0.10/32', '', ''],
      ['10.0.0.11/24', '', ''],
    ]);
    const back = await readImportRows({ name: 'ip-addresses.csv', bytes: new TextEncoder().encode(buildCsv(sheet)) }, 'ip_addresses');
    const prefixes = [
      { prefix_cidr: '10.0.0.0/24', vrf: '' },
      { prefix_cidr: '2001:db8::/64', vrf: 'v6' },
    ];
    const read = await rowReader({ kind: 'ip_addresses', records: [], devices: [], vlanGroups: [], prefixes, notice: () => {}, reload: () => {} });
    const inputs = back.slice(1).map((cells) => read(rowOf(back[0], cells)) as IpAddressInput);
    expect(inputs.map(({ address_cidr, mask_unknown, vrf }) => ({ address_cidr, mask_unknown, vrf }))).toEqual([
      { address_cidr: '10.0.0.7', mask_unknown: true, vrf: '' },
      { address_cidr: '192.0.2.9', mask_unknown: true, vrf: '' },
      { address_cidr: '2001:db8::5', mask_unknown: true, vrf: 'v6' },
      { address_cidr: '10.0.0.10/32', mask_unknown: undefined, vrf: '' },
      { address_cidr: '10.0.0.11/24', mask_unknown: undefined, vrf: '' },
    ]);
  });

  // A person may type a mask into a marked row: only a bare address or the length the page showed (the longest stored
  // subnet of its VRF holding it) keeps the mark; any other length is a given mask and clears it.
  it('keeps the mark only where the address is bare or shows its subnet, a typed mask sent unmarked', async () => {
    const prefixes = [
      { prefix_cidr: '10.0.0.0/16', vrf: '' },
      { prefix_cidr: '10.0.0.0/24', vrf: '' },
      { prefix_cidr: '10.0.0.0/28', vrf: 'blue' },
      { prefix_cidr: '2001:db8::/48', vrf: '' },
    ];
    const read = await rowReader({ kind: 'ip_addresses', records: [], devices: [], vlanGroups: [], prefixes, notice: () => {}, reload: () => {} });
    const headers = ['address_cidr', 'mask_unknown', 'vrf'];
    const cases: [string, string, string, { address_cidr: string; mask_unknown?: boolean }][] = [
      // [address cell, mask cell, VRF, what the core is sent]
      ['10.0.0.7', 'true', '', { address_cidr: '10.0.0.7', mask_unknown: true }],
      ['10.0.0.7/24', 'true', '', { address_cidr: '10.0.0.7', mask_unknown: true }],
      ['10.0.0.7/32', 'true', '', { address_cidr: '10.0.0.7/32' }],
      ['10.0.0.7/16', 'true', '', { address_cidr: '10.0.0.7/16' }],
      ['10.0.0.7/28', 'true', 'blue', { address_cidr: '10.0.0.7', mask_unknown: true }],
      ['10.0.0.7/24', 'true', 'blue', { address_cidr: '10.0.0.7/24' }],
      ['192.0.2.9/24', 'true', '', { address_cidr: '192.0.2.9/24' }],
      ['2001:db8::5/48', '是', '', { address_cidr: '2001:db8::5', mask_unknown: true }],
      ['2001:db8::5/128', '是', '', { address_cidr: '2001:db8::5/128' }],
      ['10.0.0.7/24', '', '', { address_cidr: '10.0.0.7/24' }],
      ['10.0.0.7', '', '', { address_cidr: '10.0.0.7' }],
    ];
    for (const [address, mark, vrf, sent] of cases) {
      const input = read(rowOf(headers, [address, mark, vrf])) as IpAddressInput;
      expect({ address_cidr: input.address_cidr, mask_unknown: input.mask_unknown }, `${address} ${mark} ${vrf}`).toEqual({ mask_unknown: undefined, ...sent });
    }
  });

  it.each([
    ['true', true],
    [' Unknown ', true],
    ['是', true],
    ['未知', true],
    ['', false],
    ['false', false],
    ['no', false],
  ])('reads the mask cell %j as marked: %s', (cell, marked) => {
    expect(mapMaskUnknown(cell)).toBe(marked);
  });

  it('writes VLANs with their group', () => {
    const vlan = { vlan_id: 100, name: 'Office', vlan_group_id: 'g1', vlan_group_name: 'Campus', description: null, user_note: 'n', review_status: 'pending' };
    expect(exportRows({ kind: 'vlans', records: [vlan as unknown as VlanRecord], devices: [] })[1]).toEqual([
      '100',
      'Office',
      'g1',
      'Campus',
      '',
      'n',
      'pending',
    ]);
  });
});

describe('workbooks', () => {
  // The spreadsheet library loads on the first workbook, which on a busy machine can outlast one case's time.
  beforeAll(() => buildTemplateWorkbook([]), 120_000);

  const HAN = /\p{Script=Han}/u;
  it.each<['zh-CN' | 'en-US', string[], string[]]>([
    ['zh-CN', ['IP地址', '子网', 'VLAN', 'VLAN组'], ['100', '办公网 VLAN', '', '园区网络', '办公终端网络', '默认办公 VLAN', 'approved']],
    [
      'en-US',
      ['IP Addresses', 'Subnets', 'VLANs', 'VLAN Groups'],
      ['100', 'Office VLAN', '', 'Campus network', 'Office endpoints', 'Default office VLAN', 'approved'],
    ],
  ])('writes the %s template sheets in order, keys as headers, and reads a sheet back by name', async (language, names, vlanExample) => {
    const sheets = templateSheets(language);
    expect(sheets.map((sheet) => sheet.name)).toEqual(names);
    if (language === 'en-US') expect(JSON.stringify(sheets)).not.toMatch(HAN);
    for (const sheet of sheets) expect(sheet.rows[1].every((cell) => typeof cell === 'string')).toBe(true);
    const bytes = await buildTemplateWorkbook(sheets);
    expect(await readWorkbookSheet(bytes, 'xlsx', [names[2]])).toEqual([
      ['vlan_id', 'name', 'vlan_group_id', 'vlan_group_name', 'description', 'user_note', 'review_status'],
      vlanExample,
    ]);
    expect(await readWorkbookSheet(bytes, 'xlsx', ['Sheet1'])).toBeNull();
    // Of several names the first the workbook holds is read.
    expect(await readWorkbookSheet(bytes, 'xlsx', ['Sheet1', names[3], names[2]])).toEqual(await readWorkbookSheet(bytes, 'xlsx', [names[3]]));
  });

  // A template written in either language (earlier releases wrote only the Chinese one) imports in either language.
  it.each<['zh-CN' | 'en-US', 'zh-CN' | 'en-US']>([
    ['zh-CN', 'zh-CN'],
    ['zh-CN', 'en-US'],
    ['en-US', 'zh-CN'],
    ['en-US', 'en-US'],
  ])('a %s template imports with the interface in %s', async (written, shown) => {
    const bytes = await buildTemplateWorkbook(templateSheets(written));
    try {
      await applyLanguage(shown);
      await expect(readImportRows({ name: 'x.xlsx', bytes }, 'vlan_groups')).resolves.toHaveLength(2);
      const other = await buildTemplateWorkbook([{ name: 'Sheet1', rows: [['name'], ['a']] }]);
      await expect(readImportRows({ name: 'x.xlsx', bytes: other }, 'vlan_groups')).rejects.toThrow(shown === 'en-US' ? /VLAN Groups/ : /VLAN组/);
    } finally {
      await applyLanguage('zh-CN');
    }
  });

  it('takes only rows of texts from the xls worker', () => {
    expect(textRows([['a', ''], []])).toEqual([['a', ''], []]);
    for (const bad of [null, 'a', [['a', 1]], [{ 0: 'a' }], [['a'], 'b']]) expect(textRows(bad)).toBeUndefined();
  });
});

import { describe, expect, it } from 'vitest';
import {
  completeImportedRecord,
  decodeCsvBytes,
  devicesCsv,
  importableRecords,
  importTemplateCsv,
  normalizeHeader,
  parseCsv,
  recordsFromCsv,
} from './deviceCsv';
import { type DeviceRecord, layOver } from './deviceRecords';

// GBK bytes of "设备名称,ip\n核心,10.0.0.1\n".
const gbk = new Uint8Array([
  0xc9, 0xe8, 0xb1, 0xb8, 0xc3, 0xfb, 0xb3, 0xc6, 0x2c, 0x69, 0x70, 0x0a, 0xba, 0xcb, 0xd0, 0xc4, 0x2c, 0x31, 0x30, 0x2e, 0x30, 0x2e, 0x30, 0x2e, 0x31, 0x0a,
]);

describe('CSV reading', () => {
  it('splits fields and rows by the quoting rules', () => {
    const cases: Array<[string, string[][]]> = [
      ['a,"b,c\nd",e\r\n\r\n,  ,\nf', [['a', 'b,c\nd', 'e'], ['f']]],
      ['"say ""hi""",x', [['say "hi"', 'x']]],
      ['a""b,c\rlast', [['a"b', 'c'], ['last']]],
      ['', []],
    ];
    for (const [text, rows] of cases) expect(parseCsv(text), JSON.stringify(text)).toEqual(rows);
  });

  it('normalises headers', () => {
    const cases: Array<[string, string]> = [
      ['Device Group (required)', 'devicegroup'],
      ['device_group', 'devicegroup'],
      [' 设备组（必填） ', '设备组'],
      ['SSH 用户名', 'ssh用户名'],
    ];
    for (const [header, normal] of cases) expect(normalizeHeader(header)).toBe(normal);
  });

  it('decodes UTF-8 with its byte-order mark, else GBK', () => {
    expect(decodeCsvBytes(new TextEncoder().encode('\uFEFFname\n'))).toBe('name\n');
    expect(decodeCsvBytes(gbk)).toBe('设备名称,ip\n核心,10.0.0.1\n');
  });

  it('builds records from rows', () => {
    const text = [
      'Name,IP,Asset Kind,Vendor,Model,Status,设备组,Tags,Username,Password,privateKey,authMethod,Port,SSH Host,timeout',
      'sw1,10.0.0.1,,cisco catalyst,C9300,Online,core,"a, b；c",,,,,,,',
      'srv,10.0.0.2,Linux服务器,,,online,dc,,root,pw,,,2222,,',
      'key,10.0.0.3,web,Fortinet,,warning,,,ops,,KEYTEXT,private_key,,10.9.9.9,60',
      ',10.0.0.4,other,,,,g,,ops,,,,,,',
    ].join('\n');
    const [sw1, srv, key, anon] = recordsFromCsv(text);
    expect(sw1).toMatchObject({ name: 'sw1', vendor: '思科', assetKind: 'network', osType: 'network_os', tags: ['a', 'b', 'c'] });
    // A status the import does not know leaves the device unknown until something reaches it.
    expect(sw1.status).toBeUndefined();
    expect(sw1.metadata).toEqual({ deviceGroup: 'core', originalVendor: 'cisco catalyst' });
    expect(sw1.sshConfig).toBeUndefined();
    expect(srv).toMatchObject({ vendor: 'Linux', deviceType: 'Linux 服务器', osType: 'linux', status: 'online' });
    expect(srv.sshConfig).toEqual({ host: '10.0.0.2', port: 2222, username: 'root', authMethod: 'password', password: 'pw', timeout: 30 });
    expect(key.sshConfig).toEqual({ host: '10.9.9.9', port: 22, username: 'ops', authMethod: 'private_key', privateKey: 'KEYTEXT', timeout: 60 });
    expect(key).toMatchObject({ vendor: '其他', deviceType: 'Web 类资产', metadata: { originalVendor: 'Fortinet' } });
    expect(anon.name).toBe('10.0.0.4');
    expect(anon.sshConfig).toBeUndefined();
  });
});

describe('CSV round trip', () => {
  it('an exported file imports to the same values, formula-looking texts included', () => {
    const devices = [
      {
        id: 'a',
        name: '=HYPERLINK("x")',
        ip: '10.0.0.1',
        vendor: '华为',
        model: 'S5735, rev "B"',
        serialNumber: '-SN1',
        deviceType: '@core',
        rackPosition: 'R1\nU2',
        metadata: { deviceGroup: '+east' },
      },
      { id: 'b', name: 'srv', ip: '10.0.0.2', vendor: '其他', osType: 'linux', metadata: { deviceGroup: 'dc' } },
      { id: 'c', name: 'nogroup', ip: '10.0.0.3', vendor: '思科', model: 'C1' },
    ];
    const text = devicesCsv(devices);
    expect(text.split('\n')[0]).toBe('name,ip,assetKind,vendor,model,serialNumber,device_group,deviceType,rackPosition');
    expect(text).toContain(`"'=HYPERLINK(""x"")"`);
    const records = recordsFromCsv(text);
    expect(records[0]).toMatchObject({
      name: '=HYPERLINK("x")',
      model: 'S5735, rev "B"',
      serialNumber: '-SN1',
      deviceType: '@core',
      rackPosition: 'R1\nU2',
      vendor: '华为',
      metadata: { deviceGroup: '+east' },
    });
    expect(records[1]).toMatchObject({ assetKind: 'linux', deviceType: 'Linux 服务器' });
    const { kept, missingFields } = importableRecords(records);
    expect(kept.map((r) => r.name)).toEqual(['=HYPERLINK("x")', 'srv']);
    expect(missingFields).toEqual([4]);
  });

  it('a device imported without a model keeps its stored model through export, edit and import', () => {
    const devices: DeviceRecord[] = [
      { id: 'a', name: 'nb-1', ip: '10.0.0.1', vendor: '华为', model: '未知型号', metadata: { deviceGroup: 'dc' } },
      { id: 'b', name: 'srv-1', ip: '10.0.0.2', assetKind: 'linux', vendor: '其他', model: '未知型号', metadata: { deviceGroup: 'dc' } },
      { id: 'c', name: 'nb-2', ip: '10.0.0.3', vendor: '华为', model: 'Unknown model', metadata: { deviceGroup: 'dc' } },
    ];
    // The user fills in serial numbers and racks in the spreadsheet and leaves the model cells alone.
    const edited = devicesCsv(devices)
      .split('\n')
      .map((line, index) => (index === 0 ? line : line.replace(/,,(dc,[^,]*),$/, `,SN${index},$1,R${index}`)))
      .join('\n');
    const { kept, missingFields } = importableRecords(recordsFromCsv(edited));
    expect(missingFields).toEqual([]);
    const merged = kept.map((record, index) => layOver(devices[index], record as Partial<DeviceRecord>));
    expect(merged.map(({ model, serialNumber, rackPosition }) => [model, serialNumber, rackPosition])).toEqual([
      ['未知型号', 'SN1', 'R1'],
      ['未知型号', 'SN2', 'R2'],
      ['Unknown model', 'SN3', 'R3'],
    ]);
  });

  it('trims addresses, skips invalid ones and repeats, and names every skipped row by its line', () => {
    const text = [
      'name,ip,assetKind,vendor,model,device_group',
      'a, 10.10.0.11 ,network,华为,S5720,core',
      'b,999.1.1.1,network,华为,S5720,core',
      'c,bad_host.example,network,华为,S5720,core',
      'd,10.10.0.11,network,华为,S5720,core',
      'e,,linux,,,dc',
      'f,10.10.0.12,network,华为,,core',
      'g,10.10.0.12,linux,,,dc',
    ].join('\n');
    const check = importableRecords(recordsFromCsv(text));
    expect(check.kept.map((r) => [r.name, r.ip])).toEqual([
      ['a', '10.10.0.11'],
      ['g', '10.10.0.12'],
    ]);
    expect(check.invalidAddresses).toEqual([
      { line: 3, ip: '999.1.1.1' },
      { line: 4, ip: 'bad_host.example' },
      { line: 6, ip: '' },
    ]);
    expect(check.duplicates).toEqual([{ line: 5, ip: '10.10.0.11', firstLine: 2 }]);
    expect(check.missingFields).toEqual([7]);
  });

  it('the import template carries the header and descriptions of the language', () => {
    const [header, zh] = importTemplateCsv('zh-CN').split('\n');
    expect(header).toBe('name,ip,assetKind,vendor,model,serialNumber,device_group,deviceType,rackPosition');
    expect(zh).toBe('设备名称,设备IP,network/linux/web/other,厂商,设备型号（仅网络设备必填）,序列号,设备组,设备类型,设备机架');
    expect(importTemplateCsv('en-US').split('\n')[1]).toContain('Model (required for network devices)');
  });

  it('completes imported records', () => {
    expect(completeImportedRecord({ assetKind: 'web' }, 'Unnamed Device')).toMatchObject({
      name: 'Unnamed Device',
      ip: '',
      assetKind: 'web',
      osType: 'unknown',
      vendor: '其他',
      model: '',
      deviceType: 'Web 类资产',
    });
    expect(completeImportedRecord({ ip: '1.1.1.1', sshConfig: { host: 'x' } }, 'n', null).sshConfig).toBeUndefined();
  });
});

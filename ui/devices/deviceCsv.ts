import { csvCellValue, csvRow } from '../shell/csv';
import { translate } from '../shell/i18n';
import type { Language } from '../shell/language';
import type { DeviceRecord, NewDevice, SshConfig } from './deviceStore';
import { managementAddressKey } from './deviceIdentity';
import { defaultDeviceType, deviceTypeOf } from './deviceType';
import { assetKindOf, normalizeVendor, osTypeOf, type AssetKind } from './vendors';

// The inventory's CSV exchange: export, import template and import (UTF-8 or GBK, Chinese or English headers).

export const exportHeader = ['name', 'ip', 'assetKind', 'vendor', 'model', 'serialNumber', 'device_group', 'deviceType', 'rackPosition'];

export { defaultDeviceType };

export function devicesCsv(devices: DeviceRecord[]): string {
  const lines = [exportHeader.join(',')];
  for (const device of devices) {
    lines.push(
      csvRow([
        device.name,
        device.ip,
        assetKindOf(device),
        device.vendor,
        device.model,
        device.serialNumber,
        device.metadata?.deviceGroup,
        deviceTypeOf(device),
        device.rackPosition,
      ]),
    );
  }
  return lines.join('\n');
}

export function importTemplateCsv(language: Language): string {
  const text = (key: string) => translate(`exportTexts.deviceTemplate.${key}`, undefined, language);
  const descriptions = [
    text('name'),
    text('ip'),
    'network/linux/web/other',
    text('vendor'),
    text('model'),
    text('serial'),
    text('group'),
    text('type'),
    text('rack'),
  ];
  return [exportHeader.join(','), csvRow(descriptions)].join('\n');
}

export function csvFileDate(now: Date = new Date()): string {
  return now.toISOString().slice(0, 10);
}

/** UTF-8, or GBK when the bytes are not valid UTF-8. */
export function decodeCsvBytes(bytes: Uint8Array): string {
  const utf8 = new TextDecoder('utf-8').decode(bytes);
  if (!utf8.includes('\uFFFD')) return utf8;
  try {
    return new TextDecoder('gbk').decode(bytes);
  } catch (error) {
    console.warn('GBK 解码失败，继续使用 UTF-8:', error);
    return utf8;
  }
}

/** Rows of fields; quotes toggle quoting, "" is one quote; rows of blank fields only are skipped. */
export function parseCsv(text: string): string[][] {
  const rows: string[][] = [];
  let row: string[] = [];
  let field = '';
  let quoted = false;
  const endRow = () => {
    row.push(field);
    field = '';
    if (row.some((value) => value.trim())) rows.push(row);
    row = [];
  };
  for (let i = 0; i < text.length; i += 1) {
    const c = text[i];
    if (c === '"') {
      if (text[i + 1] === '"') {
        field += '"';
        i += 1;
      } else quoted = !quoted;
    } else if (quoted) field += c;
    else if (c === ',') {
      row.push(field);
      field = '';
    } else if (c === '\n') endRow();
    else if (c === '\r') {
      if (text[i + 1] === '\n') i += 1;
      endRow();
    } else field += c;
  }
  endRow();
  return rows;
}

export function normalizeHeader(header: string): string {
  return header
    .trim()
    .toLowerCase()
    .replace(/required|必填/g, '')
    .replace(/[^a-z0-9\u4e00-\u9fa5]/g, '');
}

const columnNames = {
  name: ['name', '设备名称'],
  ip: ['ip', 'ip地址', 'host'],
  assetKind: ['assetkind', 'asset_kind', '资产类别', '资产类型'],
  vendor: ['vendor', '厂商'],
  model: ['model', '型号'],
  serialNumber: ['serialnumber', 'serial', 'sn', '序列号'],
  rackPosition: ['rackposition', '机架位置'],
  status: ['status', '状态'],
  deviceType: ['devicetype', '设备类型'],
  deviceGroup: ['device_group', '设备组'],
  tags: ['tags', '标签'],
  notes: ['notes', '备注'],
  sshUser: ['username', 'ssh用户名'],
  sshPort: ['port', 'ssh端口'],
  sshAuth: ['authmethod', 'ssh认证方式'],
  sshPassword: ['password', 'ssh密码'],
  sshKey: ['privatekey', 'ssh私钥'],
  sshHost: ['sshhost', 'ssh主机'],
  sshTimeout: ['timeout', 'ssh超时'],
} as const;
type Field = keyof typeof columnNames;

export function assetKindFromCsv(value: string): AssetKind {
  const text = value.trim().toLowerCase();
  if (['linux', 'linux服务器', 'linuxserver', '服务器'].includes(text)) return 'linux';
  if (['web', 'web类资产', 'web资产', 'webasset'].includes(text)) return 'web';
  if (['other', '其他', '其他资产'].includes(text)) return 'other';
  return 'network';
}

const statuses = new Set(['online', 'offline', 'warning', 'error']);

function numberOr(text: string, fallback: number): number {
  const number = Number(text.trim());
  return text.trim() && Number.isFinite(number) ? number : fallback;
}

/** One record per data row (algorithm of the import, before the group and model checks). */
export function recordsFromCsv(text: string): NewDevice[] {
  const [header, ...rows] = parseCsv(text);
  if (!header) return [];
  const normalized = header.map(normalizeHeader);
  const columns = Object.fromEntries(
    (Object.keys(columnNames) as Field[]).map((field) => {
      for (const name of columnNames[field]) {
        const at = normalized.indexOf(normalizeHeader(name));
        if (at >= 0) return [field, at];
      }
      return [field, -1];
    }),
  ) as Record<Field, number>;

  return rows.map((row) => {
    const cell = (field: Field) => {
      const at = columns[field];
      return at >= 0 && at < row.length ? csvCellValue(row[at]) : '';
    };
    const kind = assetKindFromCsv(cell('assetKind'));
    const vendorText = cell('vendor');
    const record: NewDevice = {
      name: cell('name').trim() || cell('ip').trim(),
      ip: cell('ip').trim(),
      assetKind: kind,
      osType: osTypeOf(kind),
      vendor: kind === 'linux' && !vendorText ? 'Linux' : normalizeVendor(vendorText),
      model: cell('model'),
      rackPosition: cell('rackPosition'),
    };
    // A row without a known status stays unknown until a probe, session or collection reaches the device.
    if (statuses.has(cell('status').trim())) record.status = cell('status').trim();
    if (cell('serialNumber')) record.serialNumber = cell('serialNumber');
    const deviceType = cell('deviceType') || defaultDeviceType(kind);
    if (deviceType) record.deviceType = deviceType;
    const tags = cell('tags');
    if (tags)
      record.tags = tags
        .split(/[,;，；]/)
        .map((tag) => tag.trim())
        .filter(Boolean);
    if (cell('notes')) record.notes = cell('notes');
    const group = cell('deviceGroup').trim();
    if (group) record.metadata = { deviceGroup: group, ...(vendorText ? { originalVendor: vendorText } : {}) };
    else if (vendorText) record.metadata = { originalVendor: vendorText };

    const user = cell('sshUser');
    const password = cell('sshPassword');
    const key = cell('sshKey');
    if (user && (password || key)) {
      const keyMethod = cell('sshAuth') === 'private_key';
      const ssh: SshConfig = {
        host: cell('sshHost') || cell('ip'),
        port: numberOr(cell('sshPort'), 22),
        username: user,
        authMethod: keyMethod ? 'private_key' : 'password',
        timeout: numberOr(cell('sshTimeout'), 30),
      };
      if (keyMethod) ssh.privateKey = key;
      else ssh.password = password;
      record.sshConfig = ssh;
    }
    return record;
  });
}

/** What the import keeps, and each row it skips with its line in the file (the header is line 1). */
export interface ImportCheck {
  kept: NewDevice[];
  /** Rows without a device group, or network rows without a model. */
  missingFields: number[];
  /** Rows whose management address is empty, or neither an IP address nor a host name. */
  invalidAddresses: Array<{ line: number; ip: string }>;
  /** Rows whose address an earlier row of the file already holds. */
  duplicates: Array<{ line: number; ip: string; firstLine: number }>;
}

/**
 * Records that name a device group and, for network devices, a model, with a valid management address that no
 * earlier row holds. A second row with the same address would silently merge into the first, and a wrong address
 * would fail every command later: both are skipped and named by their line.
 */
export function importableRecords(records: NewDevice[]): ImportCheck {
  const check: ImportCheck = { kept: [], missingFields: [], invalidAddresses: [], duplicates: [] };
  const firstLineOf = new Map<string, number>();
  records.forEach((record, index) => {
    const line = index + 2;
    if (!record.metadata?.deviceGroup || (assetKindOf(record) === 'network' && !(record.model ?? '').trim())) {
      check.missingFields.push(line);
      return;
    }
    const ip = (record.ip ?? '').trim();
    const canonical = managementAddressKey(ip);
    if (!canonical) {
      check.invalidAddresses.push({ line, ip });
      return;
    }
    const firstLine = firstLineOf.get(canonical);
    if (firstLine !== undefined) {
      check.duplicates.push({ line, ip, firstLine });
      return;
    }
    firstLineOf.set(canonical, line);
    check.kept.push(record);
  });
  return check;
}

/** The remaining gaps of an imported record filled in. */
export function completeImportedRecord(record: NewDevice, unnamed: string, sshConfig?: SshConfig | null): NewDevice {
  const kind = assetKindOf({ assetKind: record.assetKind ?? 'network' });
  const completed: NewDevice = {
    ...record,
    name: record.name || record.ip || unnamed,
    ip: record.ip || '',
    assetKind: kind,
    osType: osTypeOf(kind),
    vendor: normalizeVendor(record.vendor),
    model: record.model || '',
  };
  const deviceType = record.deviceType || defaultDeviceType(kind);
  if (deviceType) completed.deviceType = deviceType;
  if (sshConfig !== undefined) {
    if (sshConfig) completed.sshConfig = sshConfig;
    else delete completed.sshConfig;
  }
  return completed;
}

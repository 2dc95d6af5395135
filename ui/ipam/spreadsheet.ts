import { csvCellValue, csvRow } from '../shell/csv';
import {
  ipamImportRecords,
  ipamListPrefixes,
  ipamListVlanGroups,
  type IpamImportRequest,
  type IpAddressRecord,
  type PrefixRecord,
  type VlanGroupRecord,
  type VlanRecord,
} from '../shell/commands/ipam';
import { coreLineText } from '../shell/coreErrors';
import { ipAddressKey } from '../shell/ipAddress';
import { translate } from '../shell/i18n';
import { currentLanguage, type Language } from '../shell/language';
import { type CoreLine, dialog, fs, hasCore } from '../shell/native';
import { saveBinaryFile, type SaveOutcome } from '../shell/saveTextFile';
import { buildTemplateWorkbook, readWorkbookSheet, type WorkbookFormat } from './workbook';
import { isMacAddress, shownAddress, vlanIdOf } from './page';

// Spreadsheet exchange of the IP management page: the active tab's filtered list as CSV, the XLSX import template
// and the import of CSV, XLSX and XLS files in batches, each batch one call and one transaction of the core.
//
// The page hands every function one context:
//   kind        the active tab: 'ip_addresses' | 'prefixes' | 'vlans' | 'vlan_groups'
//   records     the active tab's filtered list (export only)
//   devices     the device list, to name linked devices on export and link them by name or address on import
//   vlanGroups  the VLAN group list as loaded (may be empty: the import then fetches it for VLAN rows)
//   notice      shows a notice (title, message)
//   reload      reloads the page after an import (with detail when a record is selected)
//   progress    optional: told the rows stored so far and the rows to store, after each batch

export type IpamSheetKind = 'ip_addresses' | 'prefixes' | 'vlans' | 'vlan_groups';

export interface IpamSheetDevice {
  id: string;
  name?: string;
  ip?: string;
}

export interface IpamSheetContext {
  kind: IpamSheetKind;
  records: readonly (IpAddressRecord | PrefixRecord | VlanRecord | VlanGroupRecord)[];
  devices: readonly IpamSheetDevice[];
  vlanGroups: readonly VlanGroupRecord[];
  /** The stored subnets an address import reads marked hosts against; loaded once by the import when not given. */
  prefixes?: readonly Pick<PrefixRecord, 'prefix_cidr' | 'vrf'>[];
  notice: (title: string, message: string) => void;
  reload: () => void | Promise<void>;
  progress?: (done: number, total: number) => void;
}

interface Column {
  key: string;
  aliases: string[];
  /** The template's example cell; without one it is a worded text, written in the interface language. */
  example?: string;
}

const review: Column = { key: 'review_status', aliases: ['reviewstatus', '核验状态', '审核状态'], example: 'approved' };
const note: Column = { key: 'user_note', aliases: ['备注', '用户备注'] };
// A prefix or address is kept once per VRF; blank is the global table.
const vrfColumn: Column = { key: 'vrf', aliases: ['vpn实例', 'vpninstance', 'vpn-instance'], example: '' };
const description: Column = { key: 'description', aliases: ['描述'] };

export const ipamSheetColumns: Record<IpamSheetKind, Column[]> = {
  ip_addresses: [
    { key: 'address_cidr', aliases: ['地址cidr', '地址', 'ip地址', 'ip'], example: '10.10.10.10/32' },
    // Marked where nothing that found the host gave its mask: the address beside it is as the page shows it (the
    // length of the subnet holding it, or bare), and an import stores the host with its mask still unknown.
    { key: 'mask_unknown', aliases: ['maskunknown', '掩码未知'], example: '' },
    vrfColumn,
    { key: 'is_static_binding', aliases: ['fixedip', 'staticip', '固定ip', '固定绑定', '静态ip'], example: 'true' },
    { key: 'mac_address', aliases: ['macaddress', 'mac', 'mac地址'], example: '00:11:22:33:44:55' },
    { key: 'learned_interface', aliases: ['learnedinterface', 'interface', '接口', '学习接口'], example: 'GE1/0/1' },
    { key: 'collector_device_id', aliases: ['collectordeviceid', '采集设备id', '来源设备id'], example: '' },
    { key: 'status', aliases: ['状态'], example: 'active' },
    { key: 'device_id', aliases: ['deviceid', '设备id', '关联设备id'], example: '' },
    { key: 'device_name', aliases: ['devicename', '设备名称', '设备名', '关联设备'], example: 'Core-SW-01' },
    { key: 'device_ip', aliases: ['deviceip', '设备ip', '关联设备ip'], example: '10.10.10.1' },
    description,
    note,
    review,
  ],
  prefixes: [{ key: 'prefix_cidr', aliases: ['子网cidr', '子网', '前缀cidr', '前缀'], example: '10.10.10.0/24' }, vrfColumn, description, note, review],
  vlans: [
    { key: 'vlan_id', aliases: ['vlanid', 'vlan'], example: '100' },
    { key: 'name', aliases: ['名称'] },
    { key: 'vlan_group_id', aliases: ['vlangroupid', 'vlan组id'], example: '' },
    { key: 'vlan_group_name', aliases: ['vlangroupname', 'vlan组', 'vlan组名称'] },
    description,
    note,
    review,
  ],
  vlan_groups: [{ key: 'name', aliases: ['名称'] }, { key: 'slug', aliases: [], example: 'campus-network' }, description, review],
};

export const ipamSheetKinds: IpamSheetKind[] = ['ip_addresses', 'prefixes', 'vlans', 'vlan_groups'];

// The sheet of each kind, named in the language the template was written in; an import reads either name, so a
// template written in the other language (or by an earlier release, always in Chinese) still imports.
export const ipamSheetNames: Record<Language, Record<IpamSheetKind, string>> = {
  'zh-CN': { ip_addresses: 'IP地址', prefixes: '子网', vlans: 'VLAN', vlan_groups: 'VLAN组' },
  'en-US': { ip_addresses: 'IP Addresses', prefixes: 'Subnets', vlans: 'VLANs', vlan_groups: 'VLAN Groups' },
};

const exportNames: Record<IpamSheetKind, string> = {
  ip_addresses: 'ip-addresses',
  prefixes: 'subnets',
  vlans: 'vlans',
  vlan_groups: 'vlan-groups',
};

const XLSX_TYPE = 'application/vnd.openxmlformats-officedocument.spreadsheetml.sheet';
// Larger files are refused before they are read: a spreadsheet of IP data never comes near this.
export const MAX_IMPORT_BYTES = 20 * 1024 * 1024;

const utcDate = (now = new Date()) => now.toISOString().slice(0, 10);

export function exportFileName(kind: IpamSheetKind, now = new Date()): string {
  return `${exportNames[kind]}-${utcDate(now)}.csv`;
}

export function templateFileName(now = new Date()): string {
  return `ipam-import-template-${utcDate(now)}.xlsx`;
}

/** Column names compared loosely: case, punctuation, "required"/"必填" marks and spaces do not count. */
export function normalizeImportHeader(text: string): string {
  return text
    .trim()
    .toLowerCase()
    .replaceAll('required', '')
    .replaceAll('必填', '')
    .replace(/[^a-z0-9\u4e00-\u9fa5]/g, '');
}

export type ImportRow = ReadonlyMap<string, string>;

/** The trimmed cell of a column by its key, header or aliases (first non-blank wins); "" when there is none. */
export function importCell(row: ImportRow, kind: IpamSheetKind, key: string): string {
  const column = ipamSheetColumns[kind].find((candidate) => candidate.key === key);
  const names = [key, ...(column?.aliases ?? [])].map(normalizeImportHeader);
  for (const name of names) {
    const cell = row.get(name);
    if (cell !== undefined && cell.trim() !== '') return cell.trim();
  }
  return '';
}

/** A row's own fault, reported on its own line of the import notice. */
class RowError extends Error {}

/** Review status of a sheet: only the texts known to mean one state are taken; any other fails the row. */
export function mapReviewStatus(text: string): 'approved' | 'pending' {
  const value = text.trim().toLowerCase();
  if (value === '' || value === 'approved' || value === '已核验') return 'approved';
  if (value === 'pending' || value === '待核验' || value === '待审核') return 'pending';
  throw new RowError(sheetText('badReview', { value: text.trim() }));
}

const addressStatuses: Record<string, string> = {
  在线: 'alive',
  alive: 'alive',
  活跃: 'active',
  active: 'active',
  保留: 'reserved',
  reserved: 'reserved',
  dhcp: 'dhcp',
  slaac: 'slaac',
  已弃用: 'deprecated',
  deprecated: 'deprecated',
};

export function mapAddressStatus(text: string): string {
  const value = text.trim();
  return Object.hasOwn(addressStatuses, value.toLowerCase()) ? addressStatuses[value.toLowerCase()] : value;
}

const staticTexts = new Set(['1', 'true', 'yes', 'y', '是', '固定', '静态', '固定ip', '静态ip']);

export function mapStaticBinding(text: string): boolean {
  return staticTexts.has(text.trim().toLowerCase());
}

const maskUnknownTexts = new Set(['1', 'true', 'yes', 'y', '是', 'unknown', '未知']);

export function mapMaskUnknown(text: string): boolean {
  return maskUnknownTexts.has(text.trim().toLowerCase());
}

/**
 * The length the page shows a marked host with: that of the longest stored subnet of its VRF holding it, or null where
 * none holds it (shown bare).
 */
export function subnetLengthFor(address: string, vrf: string, prefixes: readonly Pick<PrefixRecord, 'prefix_cidr' | 'vrf'>[]): number | null {
  const host = ipAddressKey(address);
  if (!host) return null;
  const bits = host.family === 4 ? 32n : 128n;
  let longest: number | null = null;
  for (const prefix of prefixes) {
    if ((prefix.vrf ?? '').trim() !== vrf.trim()) continue;
    const network = ipAddressKey(prefix.prefix_cidr);
    const length = Number(prefix.prefix_cidr.split('/')[1]);
    if (!network || network.family !== host.family || !Number.isInteger(length) || length < 0 || BigInt(length) > bits) continue;
    const hostPart = bits - BigInt(length);
    if (network.key >> hostPart === host.key >> hostPart && (longest === null || length > longest)) longest = length;
  }
  return longest;
}

/**
 * An address cell with its mask cell, as the import sends it: a marked host is stored bare with its mask still unknown
 * where the sheet shows it bare or with the length the page shows (its subnet's, not its own); any other length was
 * typed by a person, a mask given, and the address is sent as typed, unmarked.
 */
export function importedAddress(
  address: string,
  markCell: string,
  vrf: string,
  prefixes: readonly Pick<PrefixRecord, 'prefix_cidr' | 'vrf'>[],
): { address_cidr: string; mask_unknown?: true } {
  if (!mapMaskUnknown(markCell)) return { address_cidr: address };
  const [host, length] = address.trim().split('/');
  if (length === undefined || (/^\d+$/.test(length) && Number(length) === subnetLengthFor(host, vrf, prefixes)))
    return { address_cidr: host, mask_unknown: true };
  return { address_cidr: address };
}

/** A VLAN number as typed: an integer from 1 to 4094 (the page form's rule), else the row fails. */
export function parseVlanId(text: string): number {
  const vlan = vlanIdOf(text);
  if (vlan === null) throw new RowError(translate('ipamPage.notices.vlanIdInvalid'));
  return vlan;
}

/** CSV text of rows: every cell through the frame's guard, rows joined by LF, led by a byte-order mark. */
export function buildCsv(rows: readonly (readonly unknown[])[]): string {
  return `\uFEFF${rows.map(csvRow).join('\n')}`;
}

/** Rows of cells of a CSV text; "" pairs are literal quotes, CR, LF and CRLF end rows, blank rows are dropped. */
export function parseCsv(text: string): string[][] {
  const rows: string[][] = [];
  let row: string[] = [];
  let cell = '';
  let quoted = false;
  const endRow = () => {
    row.push(cell);
    if (row.some((value) => value.trim() !== '')) rows.push(row);
    row = [];
    cell = '';
  };
  for (let i = 0; i < text.length; i += 1) {
    const char = text[i];
    if (char === '"') {
      if (text[i + 1] === '"') {
        cell += '"';
        i += 1;
      } else {
        quoted = !quoted;
      }
    } else if (quoted) {
      cell += char;
    } else if (char === ',') {
      row.push(cell);
      cell = '';
    } else if (char === '\n' || char === '\r') {
      if (char === '\r' && text[i + 1] === '\n') i += 1;
      endRow();
    } else {
      cell += char;
    }
  }
  if (cell !== '' || row.length > 0) endRow();
  return rows;
}

const text = (value: unknown) => (value === null || value === undefined ? '' : String(value));

/** The export rows of a kind: the header of keys, then one row per record. */
export function exportRows(context: Pick<IpamSheetContext, 'kind' | 'records' | 'devices'>): string[][] {
  const header = ipamSheetColumns[context.kind].map((column) => column.key);
  const reviewOf = (record: { review_status?: string | null }) => record.review_status || 'approved';
  const rows = context.records.map((record): string[] => {
    switch (context.kind) {
      case 'ip_addresses': {
        const ip = record as IpAddressRecord;
        const device = ip.device_id ? context.devices.find((candidate) => candidate.id === ip.device_id) : undefined;
        return [
          shownAddress(ip),
          ip.mask_unknown ? 'true' : '',
          ip.vrf,
          ip.is_static_binding ? 'true' : 'false',
          ip.mac_address,
          ip.learned_interface,
          ip.collector_device_id,
          ip.status,
          ip.device_id,
          device?.name,
          device?.ip,
          ip.description,
          ip.user_note,
          reviewOf(ip),
        ].map(text);
      }
      case 'prefixes': {
        const prefix = record as PrefixRecord;
        return [prefix.prefix_cidr, prefix.vrf, prefix.description, prefix.user_note, reviewOf(prefix)].map(text);
      }
      case 'vlans': {
        const vlan = record as VlanRecord;
        return [vlan.vlan_id, vlan.name, vlan.vlan_group_id, vlan.vlan_group_name, vlan.description, vlan.user_note, reviewOf(vlan)].map(text);
      }
      case 'vlan_groups': {
        const group = record as VlanGroupRecord;
        return [group.name, group.slug, group.description, reviewOf(group)].map(text);
      }
    }
  });
  return [header, ...rows];
}

const sheetText = (key: string, values?: Record<string, unknown>) => translate(`ipamPage.notices.sheet.${key}`, values);
const retryText = () => translate('ipamPage.notices.retry');

const messageOf = (error: unknown, fallback: string) =>
  error instanceof Error && error.message ? error.message : typeof error === 'string' && error ? error : fallback;

/** Saves the bytes where the operator chooses (desktop shell) or as a browser download, with its notice. */
export async function saveExportFile(
  name: string,
  bytes: Uint8Array,
  mediaType: string,
  filterName: string,
  extensions: string[],
  notice: IpamSheetContext['notice'],
): Promise<SaveOutcome> {
  const outcome = await saveBinaryFile(name, bytes, mediaType, { name: filterName, extensions });
  if (outcome.kind === 'download') notice(sheetText('exportDone'), sheetText('downloadStarted', { name }));
  if (outcome.kind === 'saved') notice(sheetText('exportDone'), sheetText('savedTo', { path: outcome.path }));
  return outcome;
}

export async function exportIpamCsv(context: IpamSheetContext): Promise<void> {
  if (context.records.length === 0) {
    context.notice(sheetText('nothingToExport'), sheetText('nothingToExportMessage', { tab: translate(`ipamPage.tabs.${context.kind}`) }));
    return;
  }
  try {
    const bytes = new TextEncoder().encode(buildCsv(exportRows(context)));
    await saveExportFile(exportFileName(context.kind), bytes, 'text/csv;charset=utf-8', 'CSV', ['csv'], context.notice);
  } catch (error) {
    context.notice(sheetText('exportFailed'), messageOf(error, retryText()));
  }
}

/** The four sheets of the import template, each with its header row and example row, in the given language. */
export function templateSheets(language: Language = currentLanguage()): Array<{ name: string; rows: string[][] }> {
  return ipamSheetKinds.map((kind) => ({
    name: ipamSheetNames[language][kind],
    rows: [
      ipamSheetColumns[kind].map((column) => column.key),
      ipamSheetColumns[kind].map((column) => column.example ?? translate(`ipamPage.templateExamples.${kind}.${column.key}`, undefined, language)),
    ],
  }));
}

export async function downloadImportTemplate(context: Pick<IpamSheetContext, 'notice'>): Promise<void> {
  try {
    const bytes = await buildTemplateWorkbook(templateSheets());
    await saveExportFile(templateFileName(), bytes, XLSX_TYPE, 'Excel', ['xlsx'], context.notice);
  } catch (error) {
    context.notice(sheetText('templateFailed'), messageOf(error, retryText()));
  }
}

interface ChosenFile {
  name: string;
  bytes: Uint8Array;
}

/** A failure of the whole file, shown with its own notice text. */
class FileError extends Error {}

const tooLarge = () => new FileError(sheetText('fileTooLarge', { mb: MAX_IMPORT_BYTES / 1024 / 1024 }));

async function chooseImportFile(): Promise<ChosenFile | null> {
  if (hasCore) {
    const answer = await dialog.open({ multiple: false, filters: [{ name: sheetText('fileFilter'), extensions: ['xlsx', 'xls', 'csv', 'txt'] }] });
    const path = Array.isArray(answer) ? answer[0] : answer;
    if (!path) return null;
    if ((await fs.size(path)) > MAX_IMPORT_BYTES) throw tooLarge();
    return { name: (path.split(/[\\/]/).pop() ?? '').toLowerCase(), bytes: await fs.readFile(path) };
  }
  const file = await new Promise<File | null>((resolve) => {
    const input = document.createElement('input');
    input.type = 'file';
    input.accept = '.xlsx,.xls,.csv,text/csv,.txt';
    input.addEventListener('change', () => resolve(input.files?.[0] ?? null));
    input.addEventListener('cancel', () => resolve(null));
    input.click();
  });
  if (!file) return null;
  if (file.size > MAX_IMPORT_BYTES) throw tooLarge();
  return { name: file.name.toLowerCase(), bytes: new Uint8Array(await file.arrayBuffer()) };
}

/** The rows of cell texts of an import file: the kind's sheet of a workbook, else the file as UTF-8 CSV. */
export async function readImportRows(file: ChosenFile, kind: IpamSheetKind): Promise<string[][]> {
  if (file.bytes.length > MAX_IMPORT_BYTES) throw tooLarge();
  const format: WorkbookFormat | null = file.name.endsWith('.xlsx') ? 'xlsx' : file.name.endsWith('.xls') ? 'xls' : null;
  if (format) {
    const shown = currentLanguage();
    const other: Language = shown === 'en-US' ? 'zh-CN' : 'en-US';
    // The sheet named in the interface language, else in the other one (a template written before a switch).
    const rows = await readWorkbookSheet(file.bytes, format, [ipamSheetNames[shown][kind], ipamSheetNames[other][kind]]);
    if (!rows) throw new FileError(sheetText('sheetMissing', { sheet: ipamSheetNames[shown][kind] }));
    return rows;
  }
  const decoded = new TextDecoder('utf-8').decode(file.bytes).replace(/^\uFEFF/, '');
  // A cell the export guarded against formula execution is read back as the text it was.
  return parseCsv(decoded).map((row) => row.map(csvCellValue));
}

type ImportInput = IpamImportRequest['inputs'][number];
type RowReader = (row: ImportRow) => ImportInput;

const absent = (value: string) => (value === '' ? undefined : value);

/** Reads a row into the input the core stores, or throws RowError. */
export async function rowReader(context: IpamSheetContext): Promise<RowReader> {
  const cell = (row: ImportRow, key: string) => importCell(row, context.kind, key);
  switch (context.kind) {
    case 'ip_addresses': {
      const prefixes = context.prefixes ?? (await ipamListPrefixes());
      const lower = (value: string | undefined) => (value ?? '').trim().toLowerCase();
      return (row) => {
        const address = cell(row, 'address_cidr');
        if (!address) throw new RowError(sheetText('missingColumn', { column: 'address_cidr' }));
        const mac = cell(row, 'mac_address');
        if (mac && !isMacAddress(mac)) throw new RowError(translate('ipamPage.form.macInvalid'));
        const reviewStatus = mapReviewStatus(cell(row, 'review_status'));
        const deviceIp = lower(cell(row, 'device_ip'));
        const deviceName = lower(cell(row, 'device_name'));
        const deviceId =
          cell(row, 'device_id') ||
          (deviceIp && context.devices.find((device) => lower(device.ip) === deviceIp)?.id) ||
          (deviceName && context.devices.find((device) => lower(device.name) === deviceName)?.id) ||
          '';
        const vrf = cell(row, 'vrf');
        return {
          ...importedAddress(address, cell(row, 'mask_unknown'), vrf, prefixes),
          vrf,
          is_static_binding: mapStaticBinding(cell(row, 'is_static_binding')),
          mac_address: absent(mac),
          learned_interface: absent(cell(row, 'learned_interface')),
          collector_device_id: absent(cell(row, 'collector_device_id')),
          description: absent(cell(row, 'description')),
          user_note: absent(cell(row, 'user_note')),
          status: absent(mapAddressStatus(cell(row, 'status'))),
          device_id: absent(deviceId),
          review_status: reviewStatus,
        };
      };
    }
    case 'prefixes':
      return (row) => {
        const prefix = cell(row, 'prefix_cidr');
        if (!prefix) throw new RowError(sheetText('missingColumn', { column: 'prefix_cidr' }));
        return {
          prefix_cidr: prefix,
          vrf: cell(row, 'vrf'),
          description: absent(cell(row, 'description')),
          user_note: absent(cell(row, 'user_note')),
          review_status: mapReviewStatus(cell(row, 'review_status')),
        };
      };
    case 'vlans': {
      const groups = context.vlanGroups.length > 0 ? context.vlanGroups : await ipamListVlanGroups();
      // Only a named group can be named by a cell: a blank cell is no group, not a group without a name.
      const groupByName = new Map(groups.filter((group) => group.name.trim()).map((group) => [group.name.trim().toLowerCase(), group.id]));
      return (row) => {
        const vlanText = cell(row, 'vlan_id');
        const name = cell(row, 'name');
        if (!vlanText || !name) throw new RowError(sheetText('missingVlanOrName'));
        const vlan = parseVlanId(vlanText);
        const reviewStatus = mapReviewStatus(cell(row, 'review_status'));
        const groupId = cell(row, 'vlan_group_id') || groupByName.get(cell(row, 'vlan_group_name').toLowerCase()) || '';
        return {
          vlan_id: vlan,
          name,
          vlan_group_id: absent(groupId),
          description: absent(cell(row, 'description')),
          user_note: absent(cell(row, 'user_note')),
          review_status: reviewStatus,
        };
      };
    }
    case 'vlan_groups':
      return (row) => {
        const name = cell(row, 'name');
        if (!name) throw new RowError(sheetText('missingColumn', { column: 'name' }));
        return {
          name,
          slug: absent(cell(row, 'slug')),
          description: absent(cell(row, 'description')),
          review_status: mapReviewStatus(cell(row, 'review_status')),
        };
      };
  }
}

/** The largest cell an import takes: a longer one refuses its row before anything of it is written. */
export const MAX_IMPORT_CELL_CHARS = 64 * 1024;

/** Why a row is refused before it is read (a cell over the cap), or null. */
export function oversizedRow(cells: readonly string[]): string | null {
  if (!cells.some((cell) => cell.length > MAX_IMPORT_CELL_CHARS)) return null;
  return translate('ipamPage.notices.cellTooLong', { kib: MAX_IMPORT_CELL_CHARS / 1024 });
}

/** Rows per import call: one transaction of the core each, with progress between them. */
export const IMPORT_BATCH_ROWS = 500;

/** The key a row names, for a refusal: the address, the prefix, the VLAN or the group. */
function rowKey(input: ImportInput): string {
  if ('address_cidr' in input) return input.vrf ? `${input.address_cidr} (VRF ${input.vrf})` : input.address_cidr;
  if ('prefix_cidr' in input) return input.vrf ? `${input.prefix_cidr} (VRF ${input.vrf})` : input.prefix_cidr;
  if ('vlan_id' in input) return `VLAN ${input.vlan_id} ${input.name}`;
  return input.name;
}

/**
 * The store's refusal of a row worded for the person: a key taken (SQLite's unique constraint) names the key, and
 * a prefix whose block a record holds under another spelling names the text it is held as.
 */
export function rowRefusal(input: ImportInput, error: CoreLine): string {
  const held = error.params.held;
  if (error.kind === 'ipam.prefixBlockHeld' && typeof held === 'string' && 'prefix_cidr' in input) {
    return sheetText('duplicate', { key: rowKey({ ...input, prefix_cidr: held }) });
  }
  // A key taken is the store's failure whose reason is of SQLite's unique-constraint kind.
  if (error.kind === 'database.failedBare' && error.causes?.reason?.kind === 'sqlite.unique') {
    return sheetText('duplicate', { key: rowKey(input) });
  }
  return coreLineText(error);
}

/** Chooses a file and imports its rows into the active tab's kind; every row is a create. */
export async function importIpamFile(context: IpamSheetContext): Promise<void> {
  try {
    let rows: string[][];
    try {
      const file = await chooseImportFile();
      if (!file) return;
      rows = await readImportRows(file, context.kind);
    } catch (error) {
      if (error instanceof FileError) return context.notice(sheetText('importFailed'), error.message);
      throw error;
    }
    if (rows.length < 2) return context.notice(sheetText('importFailed'), sheetText('noRows'));
    const header = rows[0].map(normalizeImportHeader);
    const read = await rowReader(context);
    const prepared: Array<{ line: number; input: ImportInput }> = [];
    const failures: Array<{ line: number; reason: string }> = [];
    for (const [index, cells] of rows.slice(1).entries()) {
      const line = index + 2;
      const row = new Map<string, string>();
      // The first column of a name wins, as the look-up takes the first non-blank candidate.
      header.forEach((name, column) => {
        if (name && !(row.get(name) ?? '').trim()) row.set(name, cells[column] ?? '');
      });
      const refusal = oversizedRow(cells);
      if (refusal) {
        failures.push({ line, reason: refusal });
        continue;
      }
      try {
        prepared.push({ line, input: read(row) });
      } catch (error) {
        // The row reader's refusals are the page's own texts, already in the interface language.
        failures.push({ line, reason: messageOf(error, sheetText('importFailed')) });
      }
    }
    let succeeded = 0;
    try {
      for (let at = 0; at < prepared.length; at += IMPORT_BATCH_ROWS) {
        const batch = prepared.slice(at, at + IMPORT_BATCH_ROWS);
        const answers = await ipamImportRecords({ kind: context.kind, inputs: batch.map((one) => one.input) } as IpamImportRequest);
        batch.forEach(({ line, input }, i) => {
          const error = answers[i]?.error;
          if (answers[i] && !error) succeeded += 1;
          else failures.push({ line, reason: error ? rowRefusal(input, error) : sheetText('importFailed') });
        });
        context.progress?.(at + batch.length, prepared.length);
      }
    } finally {
      // Batches stored before a failure stay stored: the page shows them.
      await context.reload();
    }
    const summary = sheetText('importSummary', { ok: succeeded, failed: failures.length });
    const lines = failures.sort((a, b) => a.line - b.line).map((failure) => sheetText('rowLine', failure));
    if (failures.length === 0) context.notice(sheetText('importDone'), summary);
    else context.notice(sheetText('importDoneWithErrors'), `${summary}\n${lines.slice(0, 8).join('\n')}`);
  } catch (error) {
    context.notice(sheetText('importFailed'), messageOf(error, retryText()));
  }
}

// Workbooks of the spreadsheet exchange. ".xlsx" goes through exceljs, loaded when first needed; ".xls" has no
// reader but an old release of xlsx with known faults on crafted files, so it runs only in its own worker with a
// time limit and hands back nothing but rows of texts.

import { shownError } from '../shell/coreErrors';
import { translate } from '../shell/i18n';

export type WorkbookFormat = 'xlsx' | 'xls';

type ExcelModule = typeof import('exceljs');

async function loadExcel(): Promise<ExcelModule> {
  const loaded = (await import('exceljs')) as ExcelModule & { default?: ExcelModule };
  return loaded.default ?? loaded;
}

/** XLSX bytes of a workbook with one sheet per entry, holding its rows as text cells. */
export async function buildTemplateWorkbook(sheets: ReadonlyArray<{ name: string; rows: string[][] }>): Promise<Uint8Array> {
  const excel = await loadExcel();
  const workbook = new excel.Workbook();
  for (const sheet of sheets) {
    const worksheet = workbook.addWorksheet(sheet.name);
    for (const row of sheet.rows) worksheet.addRow(row);
    worksheet.columns.forEach((column) => (column.width = 22));
  }
  return new Uint8Array(await workbook.xlsx.writeBuffer());
}

const blank = (row: string[]) => row.every((cell) => cell.trim() === '');

/** The rows of cell texts of a named sheet (blank rows skipped, empty cells ""), or null when there is no such sheet. */
/** The rows of the first of `sheets` (names in order of preference) the workbook holds, reading the file once; null when it holds none. */
export async function readWorkbookSheet(bytes: Uint8Array, format: WorkbookFormat, sheets: readonly string[]): Promise<string[][] | null> {
  const rows = format === 'xlsx' ? await readXlsxSheet(bytes, sheets) : await readXlsSheet(bytes, sheets);
  return rows && rows.filter((row) => !blank(row));
}

async function readXlsxSheet(bytes: Uint8Array, sheets: readonly string[]): Promise<string[][] | null> {
  const excel = await loadExcel();
  const workbook = new excel.Workbook();
  await workbook.xlsx.load(bytes as unknown as ArrayBuffer);
  const name = sheets.find((wanted) => workbook.worksheets.some((candidate) => candidate.name === wanted));
  const worksheet = workbook.worksheets.find((candidate) => candidate.name === name);
  if (!worksheet) return null;
  const rows: string[][] = [];
  const width = worksheet.columnCount;
  worksheet.eachRow({ includeEmpty: false }, (row) => {
    const cells: string[] = [];
    for (let column = 1; column <= width; column += 1) cells.push(row.getCell(column).text ?? '');
    rows.push(cells);
  });
  return rows;
}

export const XLS_TIME_LIMIT_MS = 15000;

export interface XlsWorkerAnswer {
  rows?: unknown;
  missing?: boolean;
  error?: unknown;
}

/** Only arrays of arrays of texts cross back from the worker; anything else counts as unreadable. */
export function textRows(value: unknown): string[][] | undefined {
  if (!Array.isArray(value)) return undefined;
  const rows: string[][] = [];
  for (const row of value) {
    if (!Array.isArray(row) || !row.every((cell) => typeof cell === 'string')) return undefined;
    rows.push([...row]);
  }
  return rows;
}

function readXlsSheet(bytes: Uint8Array, sheets: readonly string[]): Promise<string[][] | null> {
  const worker = new Worker(new URL('./xlsWorker.ts', import.meta.url), { type: 'module' });
  return new Promise<string[][] | null>((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(translate('ipamPage.notices.sheet.readTimeout'))), XLS_TIME_LIMIT_MS);
    worker.onmessage = (event: MessageEvent<XlsWorkerAnswer>) => {
      clearTimeout(timer);
      const answer = event.data ?? {};
      if (answer.missing === true) return resolve(null);
      const rows = textRows(answer.rows);
      if (rows) resolve(rows);
      else
        reject(
          new Error(
            answer.error !== undefined && answer.error !== null && answer.error !== ''
              ? translate('ipamPage.notices.sheet.unreadableBecause', { reason: shownError(answer.error) })
              : translate('ipamPage.notices.sheet.unreadable'),
          ),
        );
    };
    worker.onerror = (event) => {
      clearTimeout(timer);
      event.preventDefault();
      reject(new Error(translate('ipamPage.notices.sheet.unreadable')));
    };
    const copy = bytes.slice();
    worker.postMessage({ bytes: copy, sheets: [...sheets] }, [copy.buffer]);
  }).finally(() => worker.terminate());
}

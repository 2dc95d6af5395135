// CSV cells for exports that operators open in spreadsheet programs.

const formulaStart = /^[=+\-@\t\r]/;
const plainNumber = /^[+-]?(\d+(\.\d*)?|\.\d+)([eE][+-]?\d+)?$/;

/**
 * One CSV cell: empty for null or absent; quoted when it holds a quote, comma, LF or CR (quotes doubled).
 * Text that a spreadsheet would run as a formula (starting with =, +, -, @, tab or CR) gets a leading
 * apostrophe so it stays text; plain numbers such as -5 are left alone.
 */
export function csvCell(value: unknown): string {
  if (value === null || value === undefined) return '';
  let text = String(value);
  if (typeof value === 'string' && formulaStart.test(text) && !plainNumber.test(text)) text = `'${text}`;
  if (/[",\n\r]/.test(text)) return `"${text.replace(/"/g, '""')}"`;
  return text;
}

/** The value a `csvCell` wrote: a formula guard's leading apostrophe is taken off again. */
export function csvCellValue(cell: string): string {
  return cell.startsWith("'") && formulaStart.test(cell.slice(1)) && !plainNumber.test(cell.slice(1)) ? cell.slice(1) : cell;
}

export function csvRow(values: readonly unknown[]): string {
  return values.map(csvCell).join(',');
}

/** Replaces the characters that file systems refuse in names with hyphens. */
export function sanitizeFileName(text: string): string {
  return text.replace(/[\\/:*?"<>|]/g, '-');
}

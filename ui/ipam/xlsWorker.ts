import { read, utils } from 'xlsx';

// Reads the first sheet of an ".xls" file among the names asked for (in order) for the import and answers with rows
// of texts only. Runs alone in its worker, which the page ends after the answer or at its time limit.

self.onmessage = (event: MessageEvent<{ bytes: Uint8Array; sheets: string[] }>) => {
  const { bytes, sheets } = event.data;
  try {
    const workbook = read(bytes, { type: 'array', cellFormula: false, cellHTML: false, cellStyles: false, bookVBA: false });
    const sheet = sheets.find((name) => workbook.SheetNames.includes(name));
    if (sheet === undefined) {
      self.postMessage({ missing: true });
      return;
    }
    const rows = utils.sheet_to_json<unknown[]>(workbook.Sheets[sheet], { header: 1, raw: false, defval: '', blankrows: false });
    self.postMessage({
      rows: rows.map((row) => Array.from(row, (cell) => (cell === null || cell === undefined ? '' : String(cell)))),
    });
  } catch (error) {
    // The failure itself crosses (an Error clones whole); the page words it.
    self.postMessage({ error });
  }
};

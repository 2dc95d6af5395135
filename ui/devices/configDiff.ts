import { commonRuns, numberLines } from './lineDiff';

// The comparison of two configuration versions: which lines were added, removed or modified, each under its
// section header. It runs alone in a worker for the configuration page (configDiff.worker.ts), so it imports
// nothing of the page.

export interface ConfigDiff {
  added: string[];
  removed: string[];
  modified: Array<{ old: string; new: string }>;
  /** The section header (e.g. "interface Gi0/1") each change sits under, "" at the top level; by list and index. */
  sections?: { added: string[]; removed: string[]; modified: string[] };
}

interface ConfigLines {
  texts: string[];
  /** The section header each line sits under: the unindented line its block starts with; "" for none. */
  section: (index: number) => string;
}

/**
 * The lines as `diff -u` reads them, indentation and blank lines kept (an indentation change is a change); only
 * the line ends' carriage returns go, and the empty piece after a final line end. Section headers are found by
 * their line's index and trimmed only for the lines a change shows.
 */
function configLines(text: string): ConfigLines {
  const whole = String(text ?? '');
  const texts = (whole.includes('\r') ? whole.replace(/\r\n/g, '\n').replace(/\r$/, '') : whole).split('\n');
  if (texts.at(-1) === '') texts.pop();
  // The index of the header each line sits under, -1 for none.
  const headers = new Int32Array(texts.length);
  let header = -1;
  for (let index = 0; index < texts.length; index += 1) {
    const line = texts[index];
    const first = line.charCodeAt(0);
    if (first === 32 || first === 9) {
      headers[index] = header;
      continue;
    }
    headers[index] = -1;
    if (line.trim()) header = first === 33 || first === 35 ? -1 : index;
  }
  return { texts, section: (index) => (headers[index] < 0 ? '' : texts[headers[index]].trim()) };
}

const keyPattern = /^([\p{L}\p{N}_]+)(?:\s+([\p{L}\p{N}_]+))?/u;

/** First word, or first two words; none for comment lines and lines that start with no word. */
export function configLineKey(line: string): string | null {
  const text = line.trim();
  if (!text || text.startsWith('!') || text.startsWith('#')) return null;
  const match = keyPattern.exec(text);
  if (!match) return null;
  return match[2] ? `${match[1]} ${match[2]}` : match[1];
}

/**
 * An order-aware line comparison, as `diff -u` reads two files: the edit script of the two line lists (see
 * `commonRuns`), so a moved or swapped line shows as removed where it was and
 * added where it is. Within one run of changes, a new line pairs with the next old line of its key as a
 * modification; the rest are added or removed. Each change keeps the section header it sits under.
 */
export function diffConfigs(oldText: string, newText: string): ConfigDiff {
  const oldLines = configLines(oldText);
  const newLines = configLines(newText);
  // Lines as numbers, so the edit script compares numbers.
  const { a, b, distinct } = numberLines(oldLines.texts, newLines.texts);

  const diff: ConfigDiff = { added: [], removed: [], modified: [], sections: { added: [], removed: [], modified: [] } };
  const sections = diff.sections!;
  // Changes are shown without their indentation; a change of blanks alone shows the blanks that changed: the
  // indentation as it stands, trailing blanks marked ("·" a blank, "→" a tab), so the two sides never read alike.
  const shown = (line: string) => line.trim();
  const blanksChanged = (before: string, after: string) => {
    const lead = (line: string) => /^[ \t]*/.exec(line)![0];
    const tail = (line: string) => /[ \t]*$/.exec(line)![0];
    const [keepLead, markTail] = [lead(before) !== lead(after), tail(before) !== tail(after)];
    const view = (line: string) => (keepLead ? lead(line) : '') + line.trim() + (markTail ? tail(line).replace(/ /g, '·').replace(/\t/g, '→') : '');
    return { old: view(before), new: view(after) };
  };
  /** One run of changes: old lines [oldFrom, oldTo) removed, new lines [newFrom, newTo) added. */
  const flush = (oldFrom: number, oldTo: number, newFrom: number, newTo: number) => {
    // New line index -> the old line it modifies; pairs keep the order of both sides, so each side is read once.
    const paired = new Map<number, number>();
    const byKey = new Map<string, { positions: number[]; next: number }>();
    for (let oldIndex = oldFrom; oldIndex < oldTo; oldIndex += 1) {
      const key = configLineKey(oldLines.texts[oldIndex]);
      if (key === null) continue;
      const entry = byKey.get(key);
      if (entry) entry.positions.push(oldIndex);
      else byKey.set(key, { positions: [oldIndex], next: 0 });
    }
    let from = oldFrom;
    for (let newIndex = newFrom; newIndex < newTo && byKey.size > 0; newIndex += 1) {
      const key = configLineKey(newLines.texts[newIndex]);
      const entry = key === null ? undefined : byKey.get(key);
      if (!entry) continue;
      while (entry.next < entry.positions.length && entry.positions[entry.next] < from) entry.next += 1;
      if (entry.next >= entry.positions.length) continue;
      const oldIndex = entry.positions[entry.next];
      paired.set(newIndex, oldIndex);
      from = oldIndex + 1;
    }
    const used = new Set(paired.values());
    for (let oldIndex = oldFrom; oldIndex < oldTo; oldIndex += 1) {
      if (used.has(oldIndex)) continue;
      diff.removed.push(shown(oldLines.texts[oldIndex]));
      sections.removed.push(oldLines.section(oldIndex));
    }
    for (let newIndex = newFrom; newIndex < newTo; newIndex += 1) {
      const oldIndex = paired.get(newIndex);
      if (oldIndex === undefined) {
        diff.added.push(shown(newLines.texts[newIndex]));
        sections.added.push(newLines.section(newIndex));
      } else {
        const [before, after] = [oldLines.texts[oldIndex], newLines.texts[newIndex]];
        diff.modified.push(shown(before) === shown(after) ? blanksChanged(before, after) : { old: shown(before), new: shown(after) });
        sections.modified.push(newLines.section(newIndex));
      }
    }
  };
  // Between two runs of common lines, the old lines are removed and the new ones added.
  let oldAt = 0;
  let newAt = 0;
  const gapTo = (oldEnd: number, newEnd: number) => {
    if (oldEnd > oldAt || newEnd > newAt) flush(oldAt, oldEnd, newAt, newEnd);
  };
  commonRuns(a, b, distinct, (count, oldCommon, newCommon) => {
    gapTo(oldCommon, newCommon);
    oldAt = oldCommon + count;
    newAt = newCommon + count;
  });
  gapTo(a.length, b.length);
  return diff;
}

export const unchangedText = '配置无变化';

/** The changes by kind; a change inside a block follows its section header, written once per run. */
export function formatConfigDiff(diff: ConfigDiff): string {
  const underSections = (lines: string[][], sectionList: string[] | undefined) => {
    const out: string[] = [];
    let current = '';
    lines.forEach((change, index) => {
      const section = sectionList?.[index] ?? '';
      if (section && section !== current) out.push(section);
      current = section;
      out.push(...change);
    });
    return out;
  };
  const groups: Array<[string, string[]]> = [
    [
      '=== 新增配置 ===',
      underSections(
        diff.added.map((line) => [`+ ${line}`]),
        diff.sections?.added,
      ),
    ],
    [
      '=== 删除配置 ===',
      underSections(
        diff.removed.map((line) => [`- ${line}`]),
        diff.sections?.removed,
      ),
    ],
    [
      '=== 修改配置 ===',
      underSections(
        diff.modified.map((pair) => [`- ${pair.old}`, `+ ${pair.new}`]),
        diff.sections?.modified,
      ),
    ],
  ];
  const text = groups
    .filter(([, lines]) => lines.length > 0)
    .map(([heading, lines]) => `${heading}\n${lines.join('\n')}\n\n`)
    .join('');
  return text || unchangedText;
}

/** Past this the page gives up on a comparison rather than wait on its worker for ever. */
export const compareTimeLimitMs = 60_000;

/**
 * `diffConfigs` on a worker of its own, so a comparison of tens of thousands of lines never holds the page; where
 * workers do not exist (tests under Node), on the calling thread.
 */
export function compareConfigs(oldText: string, newText: string): Promise<ConfigDiff> {
  if (typeof Worker === 'undefined') return Promise.resolve(diffConfigs(oldText, newText));
  const worker = new Worker(new URL('./configDiff.worker.ts', import.meta.url), { type: 'module' });
  return new Promise<ConfigDiff>((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error('配置比较超时')), compareTimeLimitMs);
    worker.onmessage = (event: MessageEvent<{ diff?: ConfigDiff; error?: unknown }>) => {
      clearTimeout(timer);
      if (event.data?.diff) resolve(event.data.diff);
      else reject(event.data?.error ?? new Error('配置比较失败'));
    };
    worker.onerror = (event) => {
      clearTimeout(timer);
      event.preventDefault();
      reject(new Error('配置比较失败'));
    };
    worker.postMessage({ oldText, newText });
  }).finally(() => worker.terminate());
}

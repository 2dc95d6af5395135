import { dialog, fs, hasCore } from './native';

/** The extension of a file name, or "txt" when it has none. */
export function fileExtension(name: string): string {
  const dot = name.lastIndexOf('.');
  return dot >= 0 && dot < name.length - 1 ? name.slice(dot + 1) : 'txt';
}

export type SaveOutcome = { kind: 'saved'; path: string } | { kind: 'download' } | { kind: 'cancelled' };

export interface SaveFilter {
  name: string;
  extensions: string[];
}

/**
 * The path in a save dialog's answer: the answer itself when it is text, else its `path`, `filePath` or first of
 * its `paths`. Null for a cancelled dialog; throws "无法获取保存路径" for an answer that names no path.
 */
export function chosenSavePath(answer: unknown): string | null {
  if (answer === null || answer === undefined || answer === '') return null;
  if (typeof answer === 'string') return answer;
  const bag = answer as { path?: unknown; filePath?: unknown; paths?: unknown };
  const path = [bag.path, bag.filePath, Array.isArray(bag.paths) ? bag.paths[0] : undefined].find(
    (candidate): candidate is string => typeof candidate === 'string' && candidate !== '',
  );
  if (!path) throw new Error('无法获取保存路径');
  return path;
}

/** Saves text where the operator chooses (desktop shell) or offers it as a download. */
export async function saveTextFile(name: string, text: string, mediaType = 'text/plain;charset=utf-8'): Promise<SaveOutcome> {
  return saveChosenFile(
    name,
    (path) => fs.writeTextFile(path, text),
    () => downloadTextFile(name, text, mediaType),
  );
}

/** Saves bytes where the operator chooses (desktop shell) or offers them as a download. */
export async function saveBinaryFile(name: string, bytes: Uint8Array, mediaType: string, filter?: SaveFilter): Promise<SaveOutcome> {
  const download = () => downloadBlob(name, new Blob([bytes as BlobPart], { type: mediaType }));
  return saveChosenFile(name, (path) => fs.writeFile(path, bytes), download, filter);
}

async function saveChosenFile(name: string, write: (path: string) => Promise<void>, download: () => void, filter?: SaveFilter): Promise<SaveOutcome> {
  if (hasCore) {
    const extension = fileExtension(name);
    const answer = await dialog.save({
      defaultPath: name,
      filters: [filter ?? { name: extension.toUpperCase(), extensions: [extension] }],
    });
    const path = chosenSavePath(answer);
    if (!path) return { kind: 'cancelled' };
    await write(path);
    return { kind: 'saved', path };
  }
  download();
  return { kind: 'download' };
}

/** Offers text as a browser download. */
export function downloadTextFile(name: string, text: string, mediaType = 'text/plain;charset=utf-8'): void {
  downloadBlob(name, new Blob([text], { type: mediaType }));
}

function downloadBlob(name: string, blob: Blob): void {
  const url = URL.createObjectURL(blob);
  const link = document.createElement('a');
  link.href = url;
  link.download = name;
  link.click();
  setTimeout(() => URL.revokeObjectURL(url), 0);
}

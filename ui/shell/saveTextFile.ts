import { dialog, fs, hasCore } from './native';

/** The extension of a file name, or "txt" when it has none. */
export function fileExtension(name: string): string {
  const dot = name.lastIndexOf('.');
  return dot >= 0 && dot < name.length - 1 ? name.slice(dot + 1) : 'txt';
}

export type SaveOutcome = { kind: 'saved'; path: string } | { kind: 'download' } | { kind: 'cancelled' };

/** Saves text where the operator chooses (desktop shell) or offers it as a download. */
export async function saveTextFile(name: string, text: string, mediaType = 'text/plain;charset=utf-8'): Promise<SaveOutcome> {
  return saveChosenFile(name, (path) => fs.writeTextFile(path, text), () => downloadTextFile(name, text, mediaType));
}

/** Saves bytes where the operator chooses (desktop shell) or offers them as a download. */
export async function saveBinaryFile(name: string, bytes: Uint8Array, mediaType: string): Promise<SaveOutcome> {
  return saveChosenFile(name, (path) => fs.writeFile(path, bytes), () => downloadBlob(name, new Blob([bytes as BlobPart], { type: mediaType })));
}

async function saveChosenFile(name: string, write: (path: string) => Promise<void>, download: () => void): Promise<SaveOutcome> {
  if (hasCore) {
    const extension = fileExtension(name);
    const path = await dialog.save({
      defaultPath: name,
      filters: [{ name: extension.toUpperCase(), extensions: [extension] }],
    });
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

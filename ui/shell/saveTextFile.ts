import { dialog, fs, hasCore } from './native';

/** The extension of a file name, or "txt" when it has none. */
export function fileExtension(name: string): string {
  const dot = name.lastIndexOf('.');
  return dot >= 0 && dot < name.length - 1 ? name.slice(dot + 1) : 'txt';
}

export type SaveOutcome = { kind: 'saved'; path: string } | { kind: 'download' } | { kind: 'cancelled' };

/** Saves text where the operator chooses (desktop shell) or offers it as a download. */
export async function saveTextFile(name: string, text: string, mediaType = 'text/plain;charset=utf-8'): Promise<SaveOutcome> {
  if (hasCore) {
    const extension = fileExtension(name);
    const path = await dialog.save({
      defaultPath: name,
      filters: [{ name: extension.toUpperCase(), extensions: [extension] }],
    });
    if (!path) return { kind: 'cancelled' };
    await fs.writeTextFile(path, text);
    return { kind: 'saved', path };
  }
  downloadTextFile(name, text, mediaType);
  return { kind: 'download' };
}

/** Offers text as a browser download. */
export function downloadTextFile(name: string, text: string, mediaType = 'text/plain;charset=utf-8'): void {
  const url = URL.createObjectURL(new Blob([text], { type: mediaType }));
  const link = document.createElement('a');
  link.href = url;
  link.download = name;
  link.click();
  setTimeout(() => URL.revokeObjectURL(url), 0);
}

import { readdirSync, readFileSync } from 'node:fs';
import { join, relative } from 'node:path';
import { expect, it } from 'vitest';

// Escape presses the topmost dialog's button marked `data-dialog-close` (ui/shell/modalBehaviour.ts): a modal dialog
// with buttons and none of them so marked stays open under Escape. Every dialog of the screens is read from its
// source, from its role to the next dialog's; Settings handles Escape itself (its tabs hold dialogs of their own).
const ui = join(import.meta.dirname, '..');
const handlesEscapeItself = new Set(['app/SettingsCenter.tsx']);

function screens(folder: string): string[] {
  return readdirSync(folder, { withFileTypes: true }).flatMap((entry) => {
    const path = join(folder, entry.name);
    if (entry.isDirectory()) return screens(path);
    return entry.name.endsWith('.tsx') ? [path] : [];
  });
}

it('every modal dialog with buttons closes on Escape', () => {
  const unmarked: string[] = [];
  let dialogs = 0;
  for (const path of [...screens(join(ui, 'app')), ...screens(join(ui, 'pages'))]) {
    const file = relative(ui, path);
    const source = readFileSync(path, 'utf8');
    if (!source.includes('kv-backdrop') || handlesEscapeItself.has(file)) continue;
    source
      .split(/role="(?:alert)?dialog"/)
      .slice(1)
      .forEach((dialog, index) => {
        dialogs += 1;
        if (dialog.includes('<button') && !dialog.includes('data-dialog-close')) unmarked.push(`${file}, dialog ${index + 1}`);
      });
  }
  expect(dialogs).toBeGreaterThan(20);
  expect(unmarked).toEqual([]);
});

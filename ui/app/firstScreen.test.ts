import { readFileSync, statSync } from 'node:fs';
import { dirname, join, relative, resolve } from 'node:path';
import { describe, expect, it } from 'vitest';

// The modules the window loads before the sign-in screen paints: every module main.tsx reaches through static
// imports (an import() is loaded later, a type-only import not at all). Each one weighs on the first screen's memory.
const ui = join(import.meta.dirname, '..');
const STATIC_IMPORT = /^\s*(?:import|export)\s+(type\s+)?(?:([^'";]*?)\s+from\s+)?['"]([^'"]+)['"]/gm;

function resolveModule(from: string, specifier: string): string {
  if (!specifier.startsWith('.'))
    return specifier
      .split('/')
      .slice(0, specifier.startsWith('@') ? 2 : 1)
      .join('/');
  const base = resolve(dirname(from), specifier);
  const found = ['', '.ts', '.tsx', '/index.ts'].map((end) => base + end).find((path) => statSync(path, { throwIfNoEntry: false })?.isFile());
  if (!found) throw new Error(`${relative(ui, from)}: cannot resolve ${specifier}`);
  return found;
}

function firstScreenModules(entry: string): Set<string> {
  const seen = new Set<string>();
  const files = [entry];
  for (let file = files.pop(); file !== undefined; file = files.pop()) {
    const name = file.startsWith('/') ? relative(ui, file) : file;
    if (seen.has(name)) continue;
    seen.add(name);
    if (!file.startsWith('/') || !/\.tsx?$/.test(file)) continue;
    for (const [, typeOnly, names, specifier] of readFileSync(file, 'utf8').matchAll(STATIC_IMPORT)) {
      const onlyTypes =
        names?.startsWith('{') &&
        names
          .slice(1, -1)
          .split(',')
          .every((part) => /^\s*(type\s|$)/.test(part));
      if (!typeOnly && !onlyTypes) files.push(resolveModule(file, specifier));
    }
  }
  return seen;
}

describe('the first screen', () => {
  const modules = firstScreenModules(join(ui, 'app', 'main.tsx'));

  it('holds the sign-in screen, the stores it reads and its texts', () => {
    expect([...modules]).toEqual(
      expect.arrayContaining([
        'app/firstScreen/screen.ts',
        'app/firstScreen/signInFlow.ts',
        'shell/settings/signInStores.ts',
        'locales/signIn.ts',
        'locales/signIn.en.ts',
      ]),
    );
  });

  // The cipher of stored secrets, the settings that hold secrets and the core's text catalogue come with the session
  // or with the first failure shown; the texts of stored values (both languages) with the pages that show them.
  // The rendering and translation libraries come with the session, or with the first dialog shown before one.
  it.each([
    'react',
    'react-dom',
    'i18next',
    'react-i18next',
    'shell/i18n.ts',
    'app/App.tsx',
    'shell/storedTexts.ts',
    'locales/storedValues.ts',
    'crypto-js',
    'shell/secrets.ts',
    'shell/settings/index.ts',
    'shell/settings/appSettings.ts',
    'shell/coreErrors.ts',
    '../src/platform/error_kinds.json',
  ])('leaves out %s', (module) => {
    expect(modules.has(module)).toBe(false);
  });
});

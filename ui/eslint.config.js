import { spawnSync } from 'node:child_process';
import { readdirSync } from 'node:fs';
import { join } from 'node:path';
import babelParser from '@babel/eslint-parser';
import importX, { createNodeResolver } from 'eslint-plugin-import-x';
import reactHooks from 'eslint-plugin-react-hooks';

// The interface's import order, checked on every file: shell <- domains <- pages <- app, never back.
// ui/shell (with ui/locales) is the bottom layer and imports nothing above it. A domain imports the shell and the
// domains of lower tiers only, so domains never form a cycle. A page imports domains and the shell, never another
// page. ui/app, the composition root, is the only place that knows every page.
// `npm run lint` runs from the repository root, so the browser suites in e2e/ are linted too.

const bottom = ['shell', 'locales'];
// Lowest tier first; a domain may import only domains of a lower tier.
const domainTiers = [
  ['notifications', 'update', 'knowledge'],
  ['devices'],
  ['terminal', 'collection'],
  ['topology', 'ipam'],
  ['trace', 'enterprise'],
  ['workbench'],
  ['operations'],
];
const domains = domainTiers.flat();
const layered = [...bottom, ...domains, 'pages', 'app'];
// Folders of ui/ that hold no source of the interface.
const notSource = ['node_modules', 'dist', 'public'];
// The configuration files at the root of ui/; any other source file there would be in no layer.
const rootFiles = ['eslint.config.js', 'vite.config.ts'];
const sourceFile = /\.(?:[cm]?js|jsx|tsx?)$/;

const entries = (dir) => readdirSync(dir, { withFileTypes: true }).filter((entry) => !entry.name.startsWith('.'));
const folders = (dir) =>
  entries(dir)
    .filter((entry) => entry.isDirectory())
    .map((entry) => entry.name);

// What git ignores under ui/ (a coverage report, a build output) is no source: it is neither placed nor linted.
const ignoredByGit = (names) => {
  if (names.length === 0) return [];
  const asked = spawnSync('git', ['check-ignore', '--stdin'], {
    cwd: import.meta.dirname,
    input: names.map((name) => `${name}/`).join('\n'),
    encoding: 'utf8',
  });
  return asked.status === 0
    ? asked.stdout
        .split('\n')
        .filter(Boolean)
        .map((name) => name.replace(/\/$/, ''))
    : [];
};

const candidates = folders(import.meta.dirname).filter((name) => !layered.includes(name) && !notSource.includes(name));
const ignoredFolders = ignoredByGit(candidates);
// A folder or source file on disk that is in no layer would be outside every zone: the lint refuses to run until it is
// placed.
const unplaced = [
  ...candidates.filter((name) => !ignoredFolders.includes(name)),
  ...entries(import.meta.dirname)
    .filter((entry) => entry.isFile() && sourceFile.test(entry.name) && !rootFiles.includes(entry.name))
    .map((entry) => entry.name),
];
if (unplaced.length > 0) {
  throw new Error(`ui/${unplaced.join(', ui/')}: in no layer; place it in a layer of ui/eslint.config.js`);
}
const pages = folders(join(import.meta.dirname, 'pages'));

const folder = (name) => `./${name}`;

const zones = [
  {
    target: bottom.map(folder),
    from: [...domains.map(folder), './pages', './app'],
    message: 'ui/shell is the bottom layer: it imports no domain, page or ui/app.',
  },
  ...domainTiers.flatMap((tier, index) =>
    tier.map((domain) => ({
      target: folder(domain),
      from: [
        ...domainTiers
          .slice(index)
          .flat()
          .filter((other) => other !== domain)
          .map(folder),
        './pages',
        './app',
      ],
      message: `A domain imports the shell and lower-tier domains only (tiers in ui/eslint.config.js).`,
    })),
  ),
  ...pages.map((page) => ({
    target: `./pages/${page}`,
    from: ['./pages', './app'],
    except: [`./${page}`],
    message: 'A page imports domains and the shell, never another page or ui/app.',
  })),
];

const showFailure = 'Show a failure with shownError (ui/shell/coreErrors): it words the failure by its kind, in the interface language.';
// The names a caught failure goes by.
const errorNames = '/^(e|err|error|reason|caught|failure|cause)$/';

// What the suites' page functions (run inside the browser by page.evaluate) use besides Node's own globals.
const browserGlobals = ['window', 'document', 'localStorage', 'location', 'getSelection', 'getComputedStyle', 'MutationObserver', 'WebSocket'];
const nodeGlobals = Object.getOwnPropertyNames(globalThis);

export default [
  {
    ignores: ['**/node_modules/**', '**/dist/**', 'ui/public/**', 'public/**', ...ignoredFolders.flatMap((name) => [`ui/${name}/**`, `${name}/**`])],
  },
  {
    // Every script of the interface, whatever its ending, is held to the layers.
    files: ['**/*.ts', '**/*.tsx', 'ui/**/*.js', 'ui/**/*.jsx', 'ui/**/*.mjs', 'ui/**/*.cjs'],
    languageOptions: {
      // Babel reads TypeScript without the compiler package, so the lint does not depend on the compiler's version.
      parser: babelParser,
      parserOptions: {
        requireConfigFile: false,
        babelOptions: { cwd: import.meta.dirname, babelrc: false, configFile: false, presets: ['@babel/preset-typescript'] },
      },
    },
    plugins: { 'import-x': importX, 'react-hooks': reactHooks },
    settings: {
      'import-x/extensions': ['.ts', '.tsx', '.js'],
      'import-x/resolver-next': [createNodeResolver({ extensions: ['.ts', '.tsx', '.js', '.json'] })],
    },
    linterOptions: { reportUnusedDisableDirectives: 'warn' },
    rules: {
      'import-x/no-restricted-paths': ['error', { basePath: import.meta.dirname, zones }],
      // A type-only import binds the layers as much as any other: it counts in a cycle too.
      'import-x/no-cycle': ['error', { ignoreExternal: true, includeTypes: true }],
      // Effects that deliberately run on fewer dependencies say so where they are; shown, not yet enforced.
      'react-hooks/exhaustive-deps': 'warn',
      // A function a newcomer reads through in one go: a longer one is split by what it does.
      'max-lines-per-function': ['error', { max: 300 }],
    },
  },
  {
    // One way to show a failure: `shownError` of ui/shell words it by the kind the core gave it, in the interface's
    // language. Its raw text (`errorText`, `String(error)`, an Error's message in place of a failure) loses the kind.
    files: ['ui/**/*.ts', 'ui/**/*.tsx', 'ui/**/*.js', 'ui/**/*.jsx', 'ui/**/*.mjs', 'ui/**/*.cjs'],
    ignores: ['ui/shell/**', 'ui/**/*.test.ts', 'ui/**/*.test.tsx'],
    rules: {
      'no-restricted-imports': ['error', { patterns: [{ regex: '/shell/native$', importNames: ['errorText'], message: showFailure }] }],
      'no-restricted-syntax': [
        'error',
        { selector: `CallExpression[callee.name='String'][arguments.0.name=${errorNames}]`, message: showFailure },
        { selector: "ConditionalExpression[test.operator='instanceof'][test.right.name='Error'][consequent.property.name='message']", message: showFailure },
        { selector: "MemberExpression[property.name='message'] > TSAsExpression.object[typeAnnotation.typeName.name='Error']", message: showFailure },
      ],
    },
  },
  {
    files: ['e2e/**/*.mjs'],
    languageOptions: {
      globals: Object.fromEntries([...nodeGlobals, ...browserGlobals].map((name) => [name, 'readonly'])),
    },
    rules: {
      'no-unused-vars': 'error',
      'no-undef': 'error',
    },
  },
];

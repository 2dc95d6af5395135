import babelParser from '@babel/eslint-parser';
import importX, { createNodeResolver } from 'eslint-plugin-import-x';
import reactHooks from 'eslint-plugin-react-hooks';

// The interface's import order, checked on every file: shell <- domains <- pages <- app, never back.
// ui/shell (with ui/locales) is the bottom layer and imports nothing above it. A domain imports the shell and the
// domains of lower tiers only, so domains never form a cycle. A page imports domains and the shell, never another
// page. ui/app, the composition root, is the only place that knows every page.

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
const pages = ['batch-deploy', 'devices', 'ipam', 'knowledge', 'settings', 'topology', 'workbench'];
const folder = (name) => `./${name}`;

const zones = [
  {
    target: ['./shell', './locales'],
    from: [...domains.map(folder), './pages', './app'],
    message: 'ui/shell is the bottom layer: it imports no domain, page or ui/app.',
  },
  ...domainTiers.flatMap((tier, index) =>
    tier.map((domain) => ({
      target: folder(domain),
      from: [...domainTiers.slice(index).flat().filter((other) => other !== domain).map(folder), './pages', './app'],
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

const lintedFiles = ['**/*.ts', '**/*.tsx'];

export default [
  { ignores: ['node_modules/**', 'dist/**', 'public/**'] },
  {
    files: lintedFiles,
    languageOptions: {
      // Babel reads TypeScript without the compiler package, so the lint does not depend on the compiler's version.
      parser: babelParser,
      parserOptions: {
        requireConfigFile: false,
        babelOptions: { babelrc: false, configFile: false, presets: ['@babel/preset-typescript'] },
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
      'import-x/no-cycle': ['error', { ignoreExternal: true }],
      // Effects that deliberately run on fewer dependencies say so where they are; shown, not yet enforced.
      'react-hooks/exhaustive-deps': 'warn',
    },
  },
];

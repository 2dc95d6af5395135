import { ESLint } from 'eslint';
import { join } from 'node:path';
import { describe, expect, it } from 'vitest';

// The lint keeps one way to show a failure (shownError of ui/shell): each case is one file's source, and whether the
// lint lets it through.
const root = join(import.meta.dirname, '..', '..');
const rules = ['no-restricted-imports', 'no-restricted-syntax'];
const eslint = new ESLint({
  cwd: root,
  overrideConfigFile: join(root, 'ui', 'eslint.config.js'),
  ruleFilter: ({ ruleId }) => rules.includes(ruleId),
});

const shown = "import { shownError } from '../shell/coreErrors';\nexport const show = (error: unknown) => shownError(error);";
const cases: [file: string, source: string, allowed: boolean][] = [
  ['ui/devices/probe.ts', shown, true],
  ['ui/devices/probe.ts', "import { invoke } from '../shell/native';\nexport const call = () => invoke('x');", true],
  ['ui/devices/probe.ts', 'export const label = (count: number) => String(count);', true],
  ['ui/shell/probe.ts', "import { errorText } from './native';\nexport const text = (error: unknown) => errorText(error);", true],
  ['ui/devices/probe.test.ts', 'export const title = (error: unknown) => String(error);', true],
  ['ui/devices/probe.ts', "import { errorText } from '../shell/native';\nexport const text = (error: unknown) => errorText(error);", false],
  ['ui/pages/devices/probe.tsx', "import { errorText, invoke } from '../../shell/native';\nexport const all = [errorText, invoke];", false],
  [
    'ui/devices/probe.ts',
    'export function run(task: () => void) {\n  try {\n    task();\n  } catch (caught) {\n    console.warn(String(caught));\n  }\n}',
    false,
  ],
  ['ui/workbench/probe.ts', 'export const text = (error: unknown) => (error instanceof Error ? error.message : String(error));', false],
  ['ui/workbench/probe.ts', 'export const text = (failure: unknown) => (failure instanceof Error ? failure.message : JSON.stringify(failure));', false],
  ['ui/ipam/probe.ts', 'export const text = (error: unknown) => (error as Error).message;', false],
];

describe('one way to show a failure', () => {
  it.each(cases)('%s: %s → allowed %s', async (file, source, allowed) => {
    const [result] = await eslint.lintText(`${source}\n`, { filePath: join(root, file) });
    const refusals = result.messages.filter((message) => message.ruleId !== null && rules.includes(message.ruleId));
    expect(refusals.length === 0).toBe(allowed);
  });
});

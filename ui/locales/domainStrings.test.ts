// Chinese in the strings of the workbench, knowledge, IP management and collection domains, outside the language
// tables: a text a person may see belongs in ui/locales, in both languages. Each file that keeps Chinese strings is listed
// with how many and why; a new one (or one more in a listed file) fails until it is worded or listed with its
// reason, and a file that sheds some fails until its count is lowered, so the list stays true. Regular
// expressions and comments are not strings.
import { readdirSync, readFileSync, statSync } from 'node:fs';
import { join, relative } from 'node:path';
import { describe, expect, it } from 'vitest';

/** Words that read the operator's question, a device's output, imported headers or stored values; never shown. */
const MATCHING = 'matching';
/** Instructions and context the model is sent. */
const MODEL = 'model';
/**
 * The run's texts as it stores them (earlier releases read them back), each worded where it is shown through the
 * run's templates or the wording key beside it.
 */
const STORED = 'stored';

const KEPT: Array<[file: string, strings: number, why: string]> = [
  // Header aliases and cell values read on import, and the Chinese template's sheet names (a file format).
  ['ipam/spreadsheet.ts', 49, MATCHING],
  // A stored device type read as an access switch.
  ['collection/ipamDiscovery.ts', 1, MATCHING],
  // The stored vendor names of the families whose CLI answers "show" commands.
  ['collection/engine.ts', 2, MATCHING],
  // The words of a device's CPU figures in a Chinese CLI.
  ['collection/parsers.ts', 5, MATCHING],
  ['workbench/capabilities/index.ts', 97, MATCHING],
  ['workbench/inspection/roles.ts', 44, MATCHING],
  // The words a question is matched by, and the vendor families the stored vendor names normalise to.
  ['workbench/liveRead/catalogue.ts', 36, MATCHING],
  // The words that sort a failure's text (an earlier release's Chinese one too) into its kind.
  ['workbench/inspection/runtime.ts', 20, MATCHING],
  // The markers an answer from the knowledge base may carry beside the tables' own.
  ['workbench/knowledge/fidelity.ts', 4, MATCHING],
  ['workbench/page/pageCore.ts', 1, MATCHING],
  ['workbench/page/runs.ts', 20, MATCHING],
  ['workbench/page/turn.ts', 5, MATCHING],
  ['workbench/context/budget.ts', 7, MODEL],
  ['workbench/context/recall.ts', 1, MODEL],
  ['workbench/context/summary.ts', 3, MODEL],
  // The explanation and collection-analysis prompts, each in the language of the run.
  ['workbench/inspection/analyses.ts', 103, MODEL],
  ['workbench/inspection/prompts.ts', 115, MODEL],
  ['workbench/inspection/templates.ts', 3, MODEL],
  ['workbench/models/embeddingChecks.ts', 4, MODEL],
  ['workbench/models/gateway.ts', 4, MODEL],
  ['workbench/models/roles.ts', 1, MODEL],
  ['workbench/models/transport.ts', 6, MODEL],
  ['workbench/paths/general.ts', 6, MODEL],
  ['workbench/paths/knowledge.ts', 5, MODEL],
  ['workbench/routing/index.ts', 4, MODEL],
  ['workbench/adapters/deviceActions.ts', 12, STORED],
  ['workbench/adapters/environment.ts', 9, STORED],
  ['workbench/analyzers/config.ts', 22, STORED],
  ['workbench/analyzers/interface.ts', 5, STORED],
  ['workbench/analyzers/paths.ts', 6, STORED],
  ['workbench/analyzers/protocols.ts', 22, STORED],
  ['workbench/analyzers/timeline.ts', 14, STORED],
  ['workbench/analyzers/wording.ts', 1, MATCHING],
  ['workbench/config-analysis/index.ts', 38, STORED],
  // The confidence labels an answer stores (its frame words them from the run's tables), and the score's factors
  // and a misuse fault, which are not shown.
  ['workbench/completion/index.ts', 13, STORED],
  // Scenario titles and completion criteria the run keeps with its objective; step objectives and hypotheses
  // come from the run's tables.
  ['workbench/diagnosis/data.ts', 11, STORED],
  // The planner's prompt, the reason it adds to an action, and two internal faults.
  ['workbench/diagnosis/candidates.ts', 4, STORED],
  ['workbench/diagnosis/executors.ts', 22, STORED],
  // The scope descriptions the run keeps (no screen shows them), an unknown endpoint as the run stores it, and the
  // objective resolver's prompt.
  ['workbench/diagnosis/objective.ts', 4, STORED],
  ['workbench/diagnosis/investigation.ts', 20, STORED],
  ['workbench/evidence/capability.ts', 53, STORED],
  ['workbench/evidence/investigation.ts', 2, STORED],
  ['workbench/graph/mainGraph.ts', 12, STORED],
  ['workbench/paths/environment.ts', 11, STORED],
  ['workbench/paths/environmentConfig.ts', 13, STORED],
  ['workbench/paths/environmentLive.ts', 13, STORED],
  ['workbench/paths/environmentTurn.ts', 1, STORED],
  ['workbench/risk/index.ts', 7, STORED],
  // The confidence labels a diagnosis answer stores.
  ['workbench/schemas/index.ts', 4, STORED],
];

const HAN = /\p{Script=Han}/u;
const ui = join(import.meta.dirname, '..');
const DOMAINS = ['workbench', 'knowledge', 'ipam', 'collection'];

// The string literals of a TypeScript source (a template literal's fixed pieces each by itself), past comments and
// regular expression literals.
interface Literal {
  text: string;
  line: number;
}

// Where a "/" starts a regular expression rather than dividing: after an operator, an opening bracket, a comma or a
// keyword that takes an expression.
const startsExpression = (last: string) =>
  last === '' || /[(,=:[!&|?{};+\-*%<>~^]$/.test(last) || /^(?:return|typeof|case|do|else|in|of|new|delete|void|throw|yield|await)$/.test(last);

function stringLiterals(source: string): Literal[] {
  const found: Literal[] = [];
  let at = 0;
  let line = 1;
  let last = '';
  // Per open template substitution, the braces opened inside it.
  const substitutions: number[] = [];
  const advance = (to: number) => {
    for (let i = at; i < to; i += 1) if (source[i] === '\n') line += 1;
    at = to;
  };
  // A template's fixed piece from `at` to its end or its next substitution.
  const templatePiece = () => {
    const start = line;
    let text = '';
    while (at < source.length) {
      const c = source[at];
      if (c === '\\') {
        text += source.slice(at, at + 2);
        advance(at + 2);
      } else if (c === '`') {
        advance(at + 1);
        break;
      } else if (c === '$' && source[at + 1] === '{') {
        advance(at + 2);
        substitutions.push(0);
        break;
      } else {
        text += c;
        advance(at + 1);
      }
    }
    found.push({ text, line: start });
    last = 'x';
  };
  while (at < source.length) {
    const c = source[at];
    if (/\s/.test(c)) advance(at + 1);
    else if (source.startsWith('//', at)) advance(source.indexOf('\n', at) < 0 ? source.length : source.indexOf('\n', at));
    else if (source.startsWith('/*', at)) advance(source.indexOf('*/', at + 2) + 2);
    else if (c === "'" || c === '"') {
      let end = at + 1;
      let text = '';
      while (end < source.length && source[end] !== c) {
        const step = source[end] === '\\' ? 2 : 1;
        text += source.slice(end, end + step);
        end += step;
      }
      found.push({ text, line });
      advance(end + 1);
      last = 'x';
    } else if (c === '`') {
      advance(at + 1);
      templatePiece();
    } else if (c === '{' && substitutions.length) {
      substitutions[substitutions.length - 1] += 1;
      advance(at + 1);
      last = '{';
    } else if (c === '}' && substitutions.length && substitutions[substitutions.length - 1] === 0) {
      substitutions.pop();
      advance(at + 1);
      templatePiece();
    } else if (c === '/' && startsExpression(last)) {
      let end = at + 1;
      let inClass = false;
      while (end < source.length && source[end] !== '\n' && (inClass || source[end] !== '/')) {
        if (source[end] === '\\') end += 1;
        else if (source[end] === '[') inClass = true;
        else if (source[end] === ']') inClass = false;
        end += 1;
      }
      end += 1;
      while (/[a-z]/.test(source[end] ?? '')) end += 1;
      advance(end);
      last = 'x';
    } else if (/[\w$]/.test(c)) {
      let end = at;
      while (end < source.length && /[\w$]/.test(source[end])) end += 1;
      last = source.slice(at, end);
      advance(end);
    } else {
      if (c === '}' && substitutions.length) substitutions[substitutions.length - 1] -= 1;
      last = c;
      advance(at + 1);
    }
  }
  return found;
}

function sources(folder: string): string[] {
  return readdirSync(folder).flatMap((name) => {
    const path = join(folder, name);
    if (statSync(path).isDirectory()) return sources(path);
    return /\.tsx?$/.test(name) && !/\.test\.tsx?$/.test(name) ? [path] : [];
  });
}

describe('strings of the domains outside the language tables', () => {
  it('reads strings past comments, regular expressions and template substitutions', () => {
    const source = [
      "// '注释'",
      "const a = /'正则'/u.test(x) ? '文字' : `模板 ${f(`内层`, { k: '值' })} 尾`;",
      '/* \'块\' */ const b = c / 2 / d; const e = "双引号";',
    ].join('\n');
    expect(stringLiterals(source).map(({ text, line }) => [text, line])).toEqual([
      ['文字', 2],
      ['模板 ', 2],
      ['内层', 2],
      ['值', 2],
      [' 尾', 2],
      ['双引号', 3],
    ]);
  });

  it('hold Chinese only where listed, with the reason', () => {
    const found = Object.fromEntries(
      DOMAINS.flatMap((domain) => sources(join(ui, domain)))
        .map((path) => [relative(ui, path), stringLiterals(readFileSync(path, 'utf8')).filter(({ text }) => HAN.test(text)).length] as const)
        .filter(([, count]) => count > 0),
    );
    expect(found).toEqual(Object.fromEntries(KEPT.map(([file, strings]) => [file, strings])));
  });
});

// Hides secret-looking values in configuration text before it leaves the system. The rules are one table shared
// with the core, which masks its log lines with the same file.
import table from './maskSecrets.rules.json';

const rules: ReadonlyArray<readonly [RegExp, string]> = table.rules.map((rule) => [new RegExp(rule.pattern, rule.flags), rule.replacement] as const);

export function maskSecrets(text: string): string {
  let masked = text;
  for (const [pattern, replacement] of rules) masked = masked.replace(pattern, replacement);
  return masked;
}

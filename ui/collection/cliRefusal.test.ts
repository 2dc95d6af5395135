import { describe, expect, it } from 'vitest';
import table from './cliRefusal.cases.json';
import { cliRefusalLine } from './cliRefusal';
import { isErrorOutput } from './parsers';

// The same cases judge the core's CLI error extraction, so the page and the core fail the same outputs.
describe('a CLI refusal', () => {
  it.each(table.cases)('$name', ({ output, refusal }) => {
    expect(cliRefusalLine(output)).toBe(refusal);
    expect(isErrorOutput(output)).toBe(refusal !== null);
  });
});

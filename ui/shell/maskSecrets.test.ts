import { describe, expect, it } from 'vitest';
import { maskSecrets } from './maskSecrets';
// The same cases run against the core's masking (tests/platform/mask_secrets_test.cpp).
import table from './maskSecrets.cases.json';

describe.each(table.groups)('maskSecrets: $group', ({ cases }) => {
  it.each(cases)('$input', ({ input, expected }) => {
    expect(maskSecrets(input)).toBe(expected);
  });
});

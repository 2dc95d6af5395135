import { describe, expect, it } from 'vitest';
import { fileExtension } from './saveTextFile';

describe('fileExtension', () => {
  it.each([
    ['audit.csv', 'csv'],
    ['backup.2026.json', 'json'],
    ['report', 'txt'],
    ['trailing.', 'txt'],
    ['.env', 'env'],
  ])('%s → %s', (name, extension) => {
    expect(fileExtension(name)).toBe(extension);
  });
});

import { describe, expect, it } from 'vitest';
import { chosenSavePath, fileExtension } from './saveTextFile';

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

describe('chosenSavePath', () => {
  it.each([
    [null, null],
    ['', null],
    ['/tmp/a.csv', '/tmp/a.csv'],
    [{ path: '/tmp/b.csv' }, '/tmp/b.csv'],
    [{ filePath: '/tmp/c.csv' }, '/tmp/c.csv'],
    [{ paths: ['/tmp/d.csv', '/tmp/e.csv'] }, '/tmp/d.csv'],
  ])('%j → %j', (answer, path) => {
    expect(chosenSavePath(answer)).toBe(path);
  });

  it('refuses an answer that names no path', () => {
    expect(() => chosenSavePath({ paths: [] })).toThrow('无法获取保存路径');
  });
});

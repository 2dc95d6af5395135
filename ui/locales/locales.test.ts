import { describe, expect, it } from 'vitest';
import { resources } from '.';

function leaves(tree: object, prefix = ''): Array<[string, unknown]> {
  return Object.entries(tree).flatMap(([key, value]) =>
    typeof value === 'object' && value !== null ? leaves(value, `${prefix}${key}.`) : [[`${prefix}${key}`, value]],
  );
}

describe('language resources', () => {
  it('have the same keys in both languages, each a non-empty text with the same placeholders', () => {
    const zh = new Map(leaves(resources['zh-CN']));
    const en = new Map(leaves(resources['en-US']));
    expect([...en.keys()].sort()).toEqual([...zh.keys()].sort());
    const placeholders = (text: string) => [...text.matchAll(/\{\{(\w+)\}\}/g)].map((m) => m[1]).sort();
    for (const [key, text] of zh) {
      expect(typeof text, key).toBe('string');
      expect((text as string).length, key).toBeGreaterThan(0);
      expect(placeholders(en.get(key) as string), key).toEqual(placeholders(text as string));
    }
  });
});

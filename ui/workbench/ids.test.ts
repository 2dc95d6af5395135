import { describe, expect, it } from 'vitest';
import { canonicalJson, fnv1aBase36, fnv1aHex } from './ids';

describe('stable ids', () => {
  it.each([
    ['', '811c9dc5'],
    ['a', 'e40c292c'],
    ['foobar', 'bf9cf968'],
    ['交换机', 'bf9f51bb'],
    ['é', '6c0b6c44'],
  ])('FNV-1a of %j is %s', (text, hex) => {
    expect(fnv1aHex(text)).toBe(hex);
  });

  it('hashes UTF-16 code units, not bytes', () => {
    expect(fnv1aHex('é')).not.toBe('1e9de8c1');
    expect(fnv1aHex('\u{1F600}')).not.toBe(fnv1aHex('\u{1F601}'));
    expect(fnv1aBase36('a')).toBe((0xe40c292c).toString(36));
  });

  it('writes canonical JSON with sorted keys at every depth', () => {
    expect(canonicalJson({ b: [2, { d: 1, c: 'x' }], a: null, skip: undefined })).toBe('{"a":null,"b":[2,{"c":"x","d":1}]}');
    expect(canonicalJson({ x: 1, y: 2 })).toBe(canonicalJson({ y: 2, x: 1 }));
  });
});

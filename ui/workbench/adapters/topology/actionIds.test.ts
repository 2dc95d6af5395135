import { describe, expect, it } from 'vitest';
import { canonicalJson, fnv1aBase36 } from '../../ids';
import { classifyFreshness } from './actionIds';

describe('action identity', () => {
  it('key order does not change the canonical text or its hash', () => {
    const a = { targetRefs: ['d2', 'd1'], input: { b: 1, a: { y: [1, { d: 2, c: 3 }], x: null } }, actionType: 't' };
    const b = { actionType: 't', input: { a: { x: null, y: [1, { c: 3, d: 2 }] }, b: 1 }, targetRefs: ['d2', 'd1'] };
    expect(canonicalJson(a)).toBe(canonicalJson(b));
    expect(canonicalJson(a)).toBe('{"actionType":"t","input":{"a":{"x":null,"y":[1,{"c":3,"d":2}]},"b":1},"targetRefs":["d2","d1"]}');
    expect(fnv1aBase36(canonicalJson(a))).toBe(fnv1aBase36(canonicalJson(b)));
  });

  it.each([
    ['', (2166136261).toString(36)],
    ['a', (0xe40c292c).toString(36)],
    ['foobar', (0xbf9cf968).toString(36)],
  ])('FNV-1a of %j', (text, hash) => {
    expect(fnv1aBase36(text)).toBe(hash);
  });
});

describe('freshness', () => {
  const now = Date.parse('2026-01-02T00:00:00Z');
  it.each<[unknown, string]>([
    [undefined, 'historical'],
    ['not a time', 'stale'],
    ['2026-01-02T00:05:00Z', 'current'],
    ['2026-01-01T23:45:00Z', 'current'],
    ['2026-01-01T23:44:59Z', 'historical'],
    ['2026-01-01T00:00:00Z', 'stale'],
  ])('%s is %s', (time, freshness) => {
    expect(classifyFreshness(time as string, { now })).toBe(freshness);
  });
});

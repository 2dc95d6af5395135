// Stable identities and ages of workbench evidence: canonical JSON, its FNV-1a hash and freshness classes.

/** JSON with object keys in locale order at every level, so equal values give equal text. */
export function canonicalJson(value: unknown): string {
  if (Array.isArray(value)) return `[${value.map(canonicalJson).join(',')}]`;
  if (typeof value === 'object' && value !== null) {
    const entries = Object.entries(value as Record<string, unknown>)
      .filter(([, member]) => member !== undefined)
      .sort(([a], [b]) => a.localeCompare(b));
    return `{${entries.map(([key, member]) => `${JSON.stringify(key)}:${canonicalJson(member)}`).join(',')}}`;
  }
  return JSON.stringify(value) ?? 'null';
}

/** 32-bit FNV-1a over the UTF-16 code units, unsigned, in base 36. */
export function fnv1aBase36(text: string): string {
  let hash = 2166136261;
  for (let index = 0; index < text.length; index += 1) {
    hash ^= text.charCodeAt(index);
    hash = Math.imul(hash, 16777619) >>> 0;
  }
  return (hash >>> 0).toString(36);
}

export type Freshness = 'live' | 'current' | 'historical' | 'stale';

export function classifyFreshness(
  time: string | number | Date | undefined | null,
  options: { now?: number; currentMaxAgeMs?: number; staleAfterMs?: number } = {},
): Freshness {
  if (time === undefined || time === null || time === '') return 'historical';
  const at = time instanceof Date ? time.getTime() : typeof time === 'number' ? time : Date.parse(time);
  if (!Number.isFinite(at)) return 'stale';
  const age = Math.max(0, (options.now ?? Date.now()) - at);
  if (age <= (options.currentMaxAgeMs ?? 15 * 60_000)) return 'current';
  if (age >= (options.staleAfterMs ?? 24 * 3_600_000)) return 'stale';
  return 'historical';
}

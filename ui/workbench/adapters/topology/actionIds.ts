// Ages of workbench evidence: freshness classes.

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

// The uniform result of every adapter operation: status, masked data, where and when it came from, how fresh
// and how trustworthy it is, and what is missing.
import type { z } from 'zod';
import { shownError } from '../../shell/coreErrors';
import { redactObject, redactText } from '../redaction';
import { ToolResultSchema } from '../schemas';
import { storedGap } from '../analyzers/wording';

export type ToolResult = z.infer<typeof ToolResultSchema>;
export type ToolMetadata = ToolResult['metadata'];
export type Freshness = ToolMetadata['freshness'];

export function sourceMetadata(
  sourceType: string,
  sourceRef: string,
  { collectedAt, freshness, confidence }: Partial<Pick<ToolMetadata, 'collectedAt' | 'freshness' | 'confidence'>> = {},
): ToolMetadata {
  return { sourceType, sourceRef, collectedAt: collectedAt ?? new Date().toISOString(), freshness: freshness ?? 'current', confidence: confidence ?? 1 };
}

export function successResult(data: unknown, metadata: ToolMetadata, artifactRef?: string): ToolResult {
  return ToolResultSchema.parse({ status: 'success', data: redactObject(data), metadata, artifactRef, gaps: [] });
}

export function partialResult(data: unknown, metadata: ToolMetadata, gaps: string[], artifactRef?: string): ToolResult {
  return ToolResultSchema.parse({ status: 'partial', data: redactObject(data), metadata, artifactRef, gaps });
}

export function failureResult(error: unknown, metadata: ToolMetadata, code = 'adapter_failed'): ToolResult {
  const message = shownError(error);
  return ToolResultSchema.parse({
    status: 'failed',
    metadata,
    gaps: [],
    error: { code, message: redactText(message) || storedGap('unknownError'), retryable: false },
  });
}

const CURRENT_MAX_AGE_MS = 900000;
const STALE_AFTER_MS = 86400000;

/** How fresh data of a given time is: current within 15 minutes, stale from 24 hours (or unreadable), else historical. */
export function freshnessByAge(
  time: string | number | Date | null | undefined,
  {
    now = Date.now(),
    currentMaxAgeMs = CURRENT_MAX_AGE_MS,
    staleAfterMs = STALE_AFTER_MS,
  }: { now?: number; currentMaxAgeMs?: number; staleAfterMs?: number } = {},
): Freshness {
  if (time === null || time === undefined || time === '') return 'historical';
  const at = new Date(time).getTime();
  if (!Number.isFinite(at)) return 'stale';
  const age = now - at;
  if (age <= currentMaxAgeMs) return 'current';
  if (age >= staleAfterMs) return 'stale';
  return 'historical';
}

/** A time as the ISO text the result schema takes, or nothing when it cannot be read. */
export function isoTime(time: unknown): string | undefined {
  if (typeof time !== 'string' && typeof time !== 'number') return undefined;
  const at = new Date(time);
  return Number.isFinite(at.getTime()) ? at.toISOString() : undefined;
}

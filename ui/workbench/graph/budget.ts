// The hard time budget of one workbench turn. Small and free of the graph library, so it loads without it.

export const DEFAULT_RUN_LIMIT_MS = 900000;

/** The turn ran past its hard time limit: told apart from other aborts by its type, never by its text. */
export class RunTimeLimitError extends Error {}

/** A signal that follows the caller's and aborts by itself once `limitMs` have passed. */
export function runBudget(callerSignal?: AbortSignal, limitMs: number = DEFAULT_RUN_LIMIT_MS) {
  const controller = new AbortController();
  const onAbort = () => controller.abort(callerSignal?.reason ?? new DOMException('Aborted', 'AbortError'));
  if (callerSignal?.aborted) onAbort();
  else callerSignal?.addEventListener('abort', onAbort, { once: true });
  const label = limitMs === DEFAULT_RUN_LIMIT_MS ? '15 分钟' : `${limitMs}ms`;
  const timer = setTimeout(() => controller.abort(new RunTimeLimitError(`Workbench 图运行超过 ${label} 硬上限`)), limitMs);
  return {
    signal: controller.signal,
    dispose: () => {
      clearTimeout(timer);
      callerSignal?.removeEventListener('abort', onAbort);
    },
  };
}

// How a run over several devices ended. A run where every device failed is a failure, never "completed", and one
// with some failures says so; only a run without failures completed.

export type BatchOutcome = 'completed' | 'partial' | 'failed';

export function batchOutcome(counts: { success: number; failed: number }): BatchOutcome {
  if (counts.failed === 0) return 'completed';
  return counts.success === 0 ? 'failed' : 'partial';
}

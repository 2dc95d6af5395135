// A path's answer that was not streamed from a model reaches the page as a stream all the same, in short slices
// with a pause between them, so the page shows it growing as it shows a model's.

const SLICE_CHARS = 160;

export async function emitAnswer(emit: (event: Record<string, unknown>) => void, runId: string, text: string, pauseMs = 8): Promise<void> {
  const messageId = `${runId}:response`;
  emit({ type: 'response_start', messageId });
  for (let at = 0; at < text.length; at += SLICE_CHARS) {
    emit({ type: 'response_delta', messageId, delta: text.slice(at, at + SLICE_CHARS) });
    await new Promise((resolve) => setTimeout(resolve, pauseMs));
  }
  emit({ type: 'response_complete', messageId });
}

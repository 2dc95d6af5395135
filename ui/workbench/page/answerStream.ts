// A streamed answer arrives as many small text deltas. Writing each into the session list would re-render the
// page (and re-read the whole answer) per delta, so the text waits and goes in once per frame. Any other change
// to a session first writes the text waiting for it: a tool step, an approval, the final answer, an error or a
// stop always lands after the text that came before it, and never before.
import { nextFrame } from '../../shell/frames';

export type Change<T> = (value: T) => T;

/** A run event as the stream sees it: text deltas carry their `delta`. */
export type StreamEvent = { type: string; runId?: string; delta?: unknown } & Record<string, unknown>;

export interface AnswerStream<T, E extends StreamEvent = StreamEvent> {
  /** A change to a session, after the text waiting for it. */
  update(sessionId: string, change: Change<T>): void;
  /** One run event for an answer: a text delta waits for the next frame, anything else goes in now. */
  event(sessionId: string, messageId: string, event: E, fold: (event: E) => Change<T>): void;
  /** Writes the waiting text of one session now, or of every session when none is named. */
  flush(sessionId?: string): void;
}

/** The text waiting for one answer; it goes in as one delta (the last one's fields) folded as the first one was. */
interface Waiting<T, E> {
  parts: string[];
  last: E;
  fold: (event: E) => Change<T>;
}

export function answerStream<T, E extends StreamEvent = StreamEvent>(
  write: (sessionId: string, change: Change<T>) => void,
  schedule: (run: () => void) => void = nextFrame,
): AnswerStream<T, E> {
  // Session id -> message id -> the text waiting for that answer, in arrival order.
  const waiting = new Map<string, Map<string, Waiting<T, E>>>();
  let scheduled = false;

  const flushSession = (sessionId: string) => {
    const answers = waiting.get(sessionId);
    if (!answers) return;
    waiting.delete(sessionId);
    for (const { parts, last, fold } of answers.values()) write(sessionId, fold({ ...last, delta: parts.join('') }));
  };
  const flush = (sessionId?: string) => {
    if (sessionId !== undefined) flushSession(sessionId);
    else for (const id of [...waiting.keys()]) flushSession(id);
  };
  const update = (sessionId: string, change: Change<T>) => {
    flushSession(sessionId);
    write(sessionId, change);
  };

  return {
    update,
    flush,
    event(sessionId, messageId, event, fold) {
      if (event.type !== 'response_delta') {
        update(sessionId, fold(event));
        return;
      }
      const text = event.delta === undefined || event.delta === null ? '' : String(event.delta);
      const current = waiting.get(sessionId)?.get(messageId);
      if (current) {
        current.parts.push(text);
        current.last = event;
      } else {
        const answers = waiting.get(sessionId) ?? new Map<string, Waiting<T, E>>();
        answers.set(messageId, { parts: [text], last: event, fold });
        waiting.set(sessionId, answers);
      }
      if (scheduled) return;
      scheduled = true;
      schedule(() => {
        scheduled = false;
        flush();
      });
    },
  };
}

// What the workbench saves while an answer streams and when a run ends (the session, the run state, the graph's
// checkpoints) is serialised, and sent to the loopback bridge, in a worker, so megabytes of answer never hold the
// page's thread; stored checkpoints are read back there too. The value is copied to the worker whole, so what is
// stored is the value as it was when the save began. Where no worker can run (tests under Node, a value the copy
// would change, a worker that does not load or answer) the page does the work itself: slower, never lost.
import { type Args, invoke, loopbackEndpoint, unwrapEnvelope } from '../../shell/native';
import { type CheckpointCodec, decodeCheckpointValue, decodeGraphResult, encodeCheckpointValue, encodeGraphPayload, isPlainData } from './encode';

/** A serialisation the worker has not answered in this long is done here instead. */
export const SERIALISE_TIME_LIMIT_MS = 30_000;
/** A call sent through the worker and not answered in this long has failed. */
export const COMMAND_TIME_LIMIT_MS = 120_000;

type Answer = { id: number; text?: string; encoded?: [string, string]; decoded?: unknown; body?: unknown; error?: unknown };
type Op = 'json' | 'checkpoint' | 'stored' | 'command' | 'graph';
// What became of a request: the worker's answer, never sent (no worker, not copyable), sent and not answered in
// time, or sent to a worker that stopped (it broke) before answering.
type Outcome = { answer: Answer } | 'unsent' | 'unanswered' | 'stopped';

/**
 * What crossed to and from the worker per kind of request, in characters of text (the copies the page's thread
 * makes): the most either way in one request, and the totals. Counted only once a browser test asks for it: the
 * count reads every value through.
 */
export const workerTraffic: {
  counting: boolean;
  ops: Record<string, { requests: number; sentChars: number; receivedChars: number; mostSentChars: number; mostReceivedChars: number }>;
} = { counting: false, ops: {} };

const TRAFFIC_DEPTH = 64;

/** The characters of the texts in a value, its keys too. */
function textChars(value: unknown, depth = 0, seen = new Set<object>()): number {
  if (typeof value === 'string') return value.length;
  if (value === null || typeof value !== 'object' || depth > TRAFFIC_DEPTH || seen.has(value)) return 0;
  seen.add(value);
  if (value instanceof Map) return [...value].reduce((sum, [key, item]) => sum + textChars(key, depth + 1, seen) + textChars(item, depth + 1, seen), 0);
  const items = value instanceof Set ? [...value] : Array.isArray(value) ? value : Object.entries(value).flat();
  return items.reduce((sum: number, item) => sum + textChars(item, depth + 1, seen), 0);
}

function countTraffic(op: Op, sent: unknown, received: unknown) {
  const entry = (workerTraffic.ops[op] ??= { requests: 0, sentChars: 0, receivedChars: 0, mostSentChars: 0, mostReceivedChars: 0 });
  const [out, back] = [textChars(sent), textChars(received)];
  entry.requests += 1;
  entry.sentChars += out;
  entry.receivedChars += back;
  entry.mostSentChars = Math.max(entry.mostSentChars, out);
  entry.mostReceivedChars = Math.max(entry.mostReceivedChars, back);
}

let worker: Worker | null | undefined;
let nextId = 0;
const waiting = new Map<number, (outcome: Outcome) => void>();

function serialiser(): Worker | null {
  if (worker !== undefined) return worker;
  if (typeof Worker === 'undefined') return (worker = null);
  try {
    worker = new Worker(new URL('./serialise.worker.ts', import.meta.url), { type: 'module' });
  } catch {
    return (worker = null);
  }
  worker.onmessage = (event: MessageEvent<Answer>) => {
    waiting.get(event.data?.id)?.({ answer: event.data });
  };
  // A worker that cannot load or breaks: what waits on it has no answer, and later work is done here.
  worker.onerror = (event) => {
    event.preventDefault();
    worker?.terminate();
    worker = null;
    for (const give of [...waiting.values()]) give('stopped');
  };
  return worker;
}

function ask(op: Op, value: unknown, limitMs: number): Promise<Outcome> {
  const target = serialiser();
  // A value the copy would change (a class instance) is serialised here, as it is.
  if (!target || (op !== 'stored' && op !== 'command' && !isPlainData(value))) return Promise.resolve('unsent');
  const id = (nextId += 1);
  return new Promise<Outcome>((resolve) => {
    const timer = setTimeout(() => give('unanswered'), limitMs);
    function give(outcome: Outcome) {
      if (workerTraffic.counting && typeof outcome === 'object') countTraffic(op, value, outcome.answer);
      clearTimeout(timer);
      waiting.delete(id);
      resolve(outcome);
    }
    waiting.set(id, give);
    try {
      target.postMessage({ id, op, value });
    } catch {
      // Not copyable (a function in it): done here, where JSON leaves such parts out.
      give('unsent');
    }
  });
}

/** `JSON.stringify(value)`, done in the worker. */
export async function jsonText(value: unknown): Promise<string> {
  const outcome = await ask('json', value, SERIALISE_TIME_LIMIT_MS);
  return typeof outcome === 'object' && typeof outcome.answer.text === 'string' ? outcome.answer.text : JSON.stringify(value);
}

/** A checkpoint value encoded as the graph's default serializer stores it, done in the worker. */
export async function checkpointText(value: unknown): Promise<[string, string]> {
  const outcome = await ask('checkpoint', value, SERIALISE_TIME_LIMIT_MS);
  return typeof outcome === 'object' && Array.isArray(outcome.answer.encoded) ? outcome.answer.encoded : encodeCheckpointValue(value);
}

/** A stored checkpoint value read back with the graph's default serializer, done in the worker. */
export async function checkpointValue(type: string, data: string): Promise<unknown> {
  const outcome = await ask('stored', [type, data], SERIALISE_TIME_LIMIT_MS);
  return typeof outcome === 'object' && outcome.answer.error === undefined && 'decoded' in outcome.answer
    ? outcome.answer.decoded
    : decodeCheckpointValue(type, data);
}

/** Why a call sent through the worker failed without its answer. It is not sent again: it may have been carried out. */
function noAnswer(name: string, outcome: 'unanswered' | 'stopped'): string {
  return outcome === 'stopped'
    ? `${name}: the worker sending it stopped before the answer came`
    : `${name}: no answer within ${COMMAND_TIME_LIMIT_MS / 1000} s`;
}

/**
 * A command of the core whose arguments may be megabytes. On the loopback bridge the worker sends it; the desktop
 * window's bridge belongs to the page, which hands the arguments over as they are. A call sent and not answered
 * is not sent again (see `noAnswer`).
 */
export async function largeCommand(name: string, args: Args): Promise<unknown> {
  if (!loopbackEndpoint) return invoke(name, args);
  const outcome = await ask('command', { endpoint: loopbackEndpoint, name, args }, COMMAND_TIME_LIMIT_MS);
  if (outcome === 'unsent') return invoke(name, args);
  if (outcome === 'unanswered' || outcome === 'stopped') throw noAnswer(name, outcome);
  if (outcome.answer.error !== undefined) throw outcome.answer.error;
  return unwrapEnvelope(outcome.answer.body);
}

/** Checkpoint values encoded and read back in the worker, one value at a time. */
export const workerCodec: CheckpointCodec = { encode: checkpointText, decode: checkpointValue };

/**
 * A graph checkpoint command (its payload holding the values themselves, see `encodeGraphPayload`), its stored
 * checkpoints returned read back. On the loopback bridge the worker encodes, sends and reads it: the values cross
 * to it once and come back once, and no encoded copy passes through the page. In the desktop window the page
 * sends it, the values encoded and read in the worker.
 */
export async function graphCommand(name: string, payload: Record<string, unknown>): Promise<unknown> {
  if (loopbackEndpoint) {
    const outcome = await ask('graph', { endpoint: loopbackEndpoint, name, payload }, COMMAND_TIME_LIMIT_MS);
    if (outcome === 'unanswered' || outcome === 'stopped') throw noAnswer(name, outcome);
    if (outcome !== 'unsent') {
      const { answer } = outcome;
      if (answer.error !== undefined) throw answer.error;
      if ('decoded' in answer) return answer.decoded;
      return decodeGraphResult(unwrapEnvelope(answer.body), workerCodec);
    }
  }
  return decodeGraphResult(await largeCommand(name, { payload: await encodeGraphPayload(payload, workerCodec) }), workerCodec);
}

import { postCommand, type Args, type LoopbackEndpoint } from '../../shell/native';
import { decodeCheckpointValue, decodeGraphResult, encodeCheckpointValue, encodeGraphPayload, isPlainData, storedFormCodec } from './encode';

// Turns a saved session or run state into its stored text, and sends it to the loopback bridge, away from the page's
// thread: a long answer is megabytes, and the page keeps drawing while it is written.

type Request = { id: number; op: 'json' | 'checkpoint' | 'stored' | 'command' | 'graph'; value: unknown };
type Call = { endpoint: LoopbackEndpoint; name: string; args: Args };

self.onmessage = async (event: MessageEvent<Request>) => {
  const { id, op, value } = event.data;
  try {
    if (op === 'json') self.postMessage({ id, text: JSON.stringify(value) });
    else if (op === 'checkpoint') self.postMessage({ id, encoded: await encodeCheckpointValue(value) });
    else if (op === 'stored') {
      const [type, data] = value as [string, string];
      const decoded = await decodeCheckpointValue(type, data);
      // What the serializer revived as a class instance would reach the page as a plain object: the page reads it.
      self.postMessage(isPlainData(decoded) ? { id, decoded } : { id, error: 'not plain data' });
    } else if (op === 'graph') {
      // A graph checkpoint command whole: its values encoded, sent, and what comes back read, all here, so the
      // page's thread sees only the values themselves, once.
      const { endpoint, name, payload } = value as Call & { payload: Record<string, unknown> };
      const body = (await postCommand(endpoint, name, { payload: await encodeGraphPayload(payload, storedFormCodec) })) as {
        ok?: boolean;
        value?: unknown;
      } | null;
      if (body?.ok !== true) self.postMessage({ id, body });
      else {
        const decoded = await decodeGraphResult(body.value ?? null, storedFormCodec);
        // What would reach the page changed (a class instance revived) goes as stored, and the page reads it.
        self.postMessage(isPlainData(decoded) ? { id, decoded } : { id, body });
      }
    } else {
      const { endpoint, name, args } = value as Call;
      self.postMessage({ id, body: await postCommand(endpoint, name, args) });
    }
  } catch (error) {
    // The failure itself crosses (an Error or the bridge's text clones whole); the page words it.
    self.postMessage({ id, error });
  }
};

// A scripted model provider on loopback for the tests, speaking the providers' real wire formats.
//
//   node server.mjs [--scenario NAME]   prints {"port":P,"secondPort":Q,"h2Port":R} on one line, ends when stdin
//   closes.
//
// A path may start with /s/<scenario>/ to pick the scenario for that one request; otherwise the start-up
// scenario applies ("ok" by default). Chat scenarios: ok, reasoning, cut, null-content, html, status-<code>,
// delay-<ms> (before the first byte), stall-<chars> (after that many characters of the answer), trickle-<ms> (the
// answer one character every <ms>, as a link or proxy that barely moves), reset, nocors,
// deep (a nesting bomb), halves (cut at the output limit until continued), ending-<how> (how a stream ends, see
// openAiEnding), flood-<n> (a stream of n delta lines
// of 1 MiB each), longline-<n> (n MiB of one event line that never ends), scripted (the next answer queued by
// POST /__script {"answers": [...]}, streamed too, an echo once the queue is empty; DELETE clears the queue; see
// scriptedAnswer and repeatedAnswer). Other routes: status-<code>, html
// (an HTML error page), empty-list (a model list without models).
// /raw/... paths answer with hand-written bytes for the relay; /__log lists every request, DELETE clears it.
import http from 'node:http';
import http2 from 'node:http2';
import { selfSignedCertificate } from '../source_http/common.mjs';

const args = process.argv.slice(2);
const defaultScenario = args.includes('--scenario') ? args[args.indexOf('--scenario') + 1] : 'ok';
const MAX_LOG = 500;
// Whole inspection prompts are logged, so the tests can see what left for the provider; a raw route's body whole
// (the relay's tests read what arrived from the log).
const MAX_LOGGED_BODY = 262144;
const MAX_REQUEST_BODY = 1 << 20;
// The longest answer a script entry may ask to be generated (see repeatedAnswer).
const MAX_REPEATED_CHARS = 64 << 20;

const log = [];
const scripted = [];
const held = new Set();
const flakyCalls = new Map();
const heldCalls = [];
let secondHits = 0;

function remember(entry) {
  log.push(entry);
  if (log.length > MAX_LOG) log.shift();
}

function cors(scenario) {
  return scenario === 'nocors' ? {} : { 'Access-Control-Allow-Origin': '*', 'Access-Control-Allow-Headers': '*', 'Access-Control-Allow-Methods': '*' };
}

function sendJson(res, status, value, scenario) {
  const body = JSON.stringify(value);
  res.writeHead(status, { 'Content-Type': 'application/json', ...cors(scenario) });
  res.end(body);
}

function hold(socket) {
  held.add(socket);
  socket.on('close', () => held.delete(socket));
}

// Writes `text` as the answer body, honouring the delay and stall scenarios; "ending-held" writes it whole and
// then holds the connection open, as a server or proxy that keeps it alive after the answer's end;
// "ending-longtail" writes after it, in the same write, more than a line may hold of text without a line end.
const LONG_TAIL = 'x'.repeat((1 << 20) + (1 << 19));
function deliver(req, res, status, headers, text, scenario) {
  const delay = /^delay-(\d+)$/.exec(scenario);
  const stall = /^stall-(\d+)$/.exec(scenario);
  const trickle = /^trickle-(\d+)$/.exec(scenario);
  const start = () => {
    res.writeHead(status, { ...headers, ...cors(scenario) });
    if (trickle) {
      let sent = 0;
      const timer = setInterval(
        () => {
          if (sent >= text.length || res.destroyed) {
            clearInterval(timer);
            res.end();
            return;
          }
          res.write(text[sent]);
          sent += 1;
        },
        Math.max(1, Number(trickle[1])),
      );
      res.on('close', () => clearInterval(timer));
      return;
    }
    if (stall || scenario === 'ending-held' || scenario === 'ending-longtail') {
      res.write(stall ? text.slice(0, Number(stall[1])) : scenario === 'ending-longtail' ? `${text}${LONG_TAIL}` : text);
      hold(req.socket);
      return;
    }
    res.end(text);
  };
  if (delay) setTimeout(start, Number(delay[1]));
  else start();
}

function lastUserText(body) {
  const messages = Array.isArray(body?.messages) ? body.messages : [];
  const last = [...messages].reverse().find((m) => m.role === 'user');
  if (!last) return '';
  if (typeof last.content === 'string') return last.content;
  if (Array.isArray(last.content)) return last.content.map((p) => p.text ?? '').join('');
  return '';
}

// A queued answer {"__pickCandidate": N, "reason": R} picks the N-th action the request offered (0-based), as a
// planner choosing among the candidates it was given; any other answer is sent as it is.
function scriptedAnswer(answer, body) {
  let pick;
  try {
    pick = JSON.parse(answer);
  } catch {
    return answer;
  }
  if (!Number.isInteger(pick?.__pickCandidate)) return answer;
  let offered = [];
  try {
    offered = JSON.parse(lastUserText(body)).candidates ?? [];
  } catch {
    // No candidates in the request: the pick names none.
  }
  return JSON.stringify({ selectedActionId: offered[pick.__pickCandidate]?.actionId ?? 'no-such-candidate', reason: pick.reason ?? 'scripted pick' });
}

// A queued entry {"repeat": text, "chars": n} is the text repeated to n characters: an answer of many MiB from a
// script body that stays small (the body limit holds for every request). Any other entry is its text; an object
// that is no such entry answers null.
function repeatedAnswer(entry) {
  if (typeof entry !== 'object' || entry === null) return String(entry);
  const { repeat, chars } = entry;
  if (typeof repeat !== 'string' || repeat === '' || !Number.isInteger(chars) || chars < 0 || chars > MAX_REPEATED_CHARS) return null;
  return repeat.repeat(Math.ceil(chars / repeat.length)).slice(0, chars);
}

function sse(events) {
  return events.map((e) => (typeof e === 'string' ? `data: ${e}\n\n` : `data: ${JSON.stringify(e)}\n\n`)).join('');
}

// Streams a huge answer with back-pressure: n delta lines of 1 MiB each, framing included ("flood"), or n MiB of
// one line without end ("longline"). The client is expected to give up early; a closed socket ends the pump.
export const FLOOD_DELTA_CHARS = (1 << 20) - 64;
function pump(res, kind, count) {
  res.writeHead(200, { 'Content-Type': 'text/event-stream', ...cors('ok') });
  const mib = 'x'.repeat(1 << 20);
  const delta = `data: ${JSON.stringify({ choices: [{ delta: { content: mib.slice(0, FLOOD_DELTA_CHARS) } }] })}\n\n`;
  let sent = 0;
  const next = () => {
    while (sent < count && !res.destroyed) {
      sent += 1;
      const piece = kind === 'flood' ? delta : sent === 1 ? `data: {"choices":[{"delta":{"content":"${mib}` : mib;
      if (!res.write(piece)) return res.once('drain', next);
    }
    if (kind === 'flood' && !res.destroyed) res.write('data: [DONE]\n\n');
    res.end();
  };
  res.on('error', () => undefined);
  next();
}

// How a stream ends ("ending-<how>" scenarios; otherwise a stop reason and "[DONE]"): closed (no stop reason, no
// end marker), length and filter (the provider's stop at its output limit or content filter), nospace ("data:"
// without the blank), error (an error event after the first piece), error-first (an error event before any text),
// held (whole, the connection then held open; every family, see deliver), longtail (as held, then an endless line).
function openAiEnding(chunks, scenario) {
  const how = /^ending-([a-z-]+)$/.exec(scenario)?.[1];
  const stop = (reason) => ({ choices: [{ delta: {}, finish_reason: reason }], usage: { prompt_tokens: 3, completion_tokens: 5 } });
  const error = { error: { message: 'upstream overloaded', type: 'server_error' } };
  switch (how) {
    case 'closed':
      return sse(chunks);
    case 'length':
      return sse([...chunks, stop('length'), '[DONE]']);
    case 'filter':
      return sse([...chunks, stop('content_filter'), '[DONE]']);
    case 'nospace':
      return sse([...chunks, stop('stop'), '[DONE]']).replaceAll('data: ', 'data:');
    case 'error':
      return sse([...chunks.slice(0, 1), error]);
    case 'error-first':
      return sse([error]);
    case 'unterminated':
      // The last event's line ends the stream without its line end (and no stop reason or end marker follows).
      return sse(chunks).replace(/\n\n$/, '');
    default:
      return sse([...chunks, stop('stop'), '[DONE]']);
  }
}

// Ollama's own chat endpoint streaming: one JSON object per line ("application/x-ndjson"), the last one "done".
// ending-<how>: closed (no "done" object), length (stopped at the output limit), unterminated (the last object,
// carrying the last piece and "done", without a line end after it, as newline-delimited JSON allows), held (whole,
// the connection then held open).
function ollamaStream(req, res, body, scenario) {
  const how = /^ending-([a-z-]+)$/.exec(scenario)?.[1];
  const answer = `echo: ${lastUserText(body)}`;
  const pieces = answer.match(/.{1,4}/gsu) ?? [];
  const line = (content, done, extra = {}) =>
    JSON.stringify({ model: body?.model, created_at: new Date(0).toISOString(), message: { role: 'assistant', content }, done, ...extra });
  const lines = pieces.map((piece) => `${line(piece, false)}\n`);
  const stop = { done_reason: how === 'length' ? 'length' : 'stop', eval_count: pieces.length };
  if (how === 'unterminated') lines.splice(-1, 1, line(pieces.at(-1), true, stop));
  else if (how !== 'closed') lines.push(`${line('', true, stop)}\n`);
  return deliver(req, res, 200, { 'Content-Type': 'application/x-ndjson' }, lines.join(''), scenario);
}

function anthropicEnding(events, scenario) {
  const how = /^ending-([a-z-]+)$/.exec(scenario)?.[1];
  const error = ['error', { type: 'error', error: { type: 'overloaded_error', message: 'upstream overloaded' } }];
  if (how === 'closed') return events.slice(0, -2);
  if (how === 'length') events[4][1].delta.stop_reason = 'max_tokens';
  if (how === 'error') return [...events.slice(0, 3), error];
  if (how === 'error-first') return [error];
  return events;
}

function openAiChat(req, res, body, scenario) {
  const status = /^status-(\d+)$/.exec(scenario);
  if (status) {
    return sendJson(res, Number(status[1]), { error: { message: `scripted failure ${status[1]}`, type: 'scripted' } }, scenario);
  }
  if (scenario === 'reset') return req.socket.destroy();
  if (scenario === 'deep') {
    return deliver(req, res, 200, { 'Content-Type': 'application/json' }, '{"choices":' + '['.repeat(100000), scenario);
  }
  if (scenario === 'html') {
    return deliver(req, res, 200, { 'Content-Type': 'text/html' }, '<html><body>Bad gateway page</body></html>', scenario);
  }
  const flood = /^(flood|longline)-(\d+)$/.exec(scenario);
  if (flood && body?.stream) return pump(res, flood[1], Number(flood[2]));
  const answer = body?.stream && scenario === 'scripted' && scripted.length > 0 ? scripted.shift() : `echo: ${lastUserText(body)}`;
  if (body?.stream) {
    const chunks =
      scenario === 'reasoning'
        ? [{ choices: [{ delta: { reasoning_content: 'thinking ' } }] }, { choices: [{ delta: { reasoning_content: 'done' } }] }]
        : [...answer]
            .reduce((acc, ch, i) => {
              if (i % 4 === 0) acc.push('');
              acc[acc.length - 1] += ch;
              return acc;
            }, [])
            .map((piece) => ({ choices: [{ delta: { content: piece } }] }));
    return deliver(req, res, 200, { 'Content-Type': 'text/event-stream', 'Cache-Control': 'no-cache' }, openAiEnding(chunks, scenario), scenario);
  }
  let message = { role: 'assistant', content: answer };
  let finish = 'stop';
  if (scenario === 'halves') {
    // The first call stops at the output limit inside a JSON object; a continuation finishes it.
    const continued = (body?.messages ?? []).some((m) => m.role === 'assistant');
    message = { role: 'assistant', content: continued ? '"b": [2, 3]}' : '{"a": 1, ' };
    finish = continued ? 'stop' : 'length';
  }
  if (scenario === 'scripted' && scripted.length > 0) message = { role: 'assistant', content: scriptedAnswer(scripted.shift(), body) };
  if (scenario === 'reasoning') message = { role: 'assistant', content: '', reasoning_content: 'thinking done' };
  if (scenario === 'null-content') message = { role: 'assistant', content: null };
  const text = JSON.stringify({
    id: 'chatcmpl-1',
    object: 'chat.completion',
    model: body?.model ?? '',
    choices: [{ index: 0, message, finish_reason: finish }],
    usage: { prompt_tokens: 3, completion_tokens: 5, total_tokens: 8 },
  });
  const cut = scenario === 'cut' ? text.slice(0, Math.floor(text.length / 2)) : text;
  return deliver(req, res, 200, { 'Content-Type': 'application/json' }, cut, scenario);
}

function anthropicMessages(req, res, body, scenario) {
  const status = /^status-(\d+)$/.exec(scenario);
  if (status) {
    return sendJson(res, Number(status[1]), { type: 'error', error: { type: 'scripted', message: `scripted failure ${status[1]}` } }, scenario);
  }
  const answer = `echo: ${lastUserText(body)}`;
  if (body?.stream) {
    const events = [
      ['message_start', { type: 'message_start', message: { id: 'msg_1', role: 'assistant', content: [] } }],
      ['content_block_start', { type: 'content_block_start', index: 0, content_block: { type: 'text', text: '' } }],
      ['content_block_delta', { type: 'content_block_delta', index: 0, delta: { type: 'text_delta', text: answer } }],
      ['content_block_stop', { type: 'content_block_stop', index: 0 }],
      ['message_delta', { type: 'message_delta', delta: { stop_reason: 'end_turn' }, usage: { output_tokens: 5 } }],
      ['message_stop', { type: 'message_stop' }],
    ];
    const text = anthropicEnding(events, scenario)
      .map(([name, data]) => `event: ${name}\ndata: ${JSON.stringify(data)}\n\n`)
      .join('');
    return deliver(req, res, 200, { 'Content-Type': 'text/event-stream' }, text, scenario);
  }
  return deliver(
    req,
    res,
    200,
    { 'Content-Type': 'application/json' },
    JSON.stringify({
      id: 'msg_1',
      type: 'message',
      role: 'assistant',
      model: body?.model ?? '',
      content: [{ type: 'text', text: answer }],
      stop_reason: 'end_turn',
      usage: { input_tokens: 3, output_tokens: 5 },
    }),
    scenario,
  );
}

// Embeddings and rerank. A scenario may combine parts with "+" ("dim-64+flaky-2"). Vectors are a hashed bag of
// words (CJK characters count one by one) in D dimensions, L2-normalised, so texts sharing words lie close.
// Parts: dim-<D> (default 4, or 3 for the native Ollama route; a remote request's `dimensions` wins), single
// (the one-vector shape), shuffled (items in reverse order), short / long (one vector too few / many),
// text-<code> (a plain-text error), html200 (an HTML page with 200), badjson (cut JSON), huge (about 40 MiB),
// deep (a nesting bomb), scripted (the next queued answer's text as the body), flaky-<n> (the first n calls of this scenario answer 500), delay-<ms>, hold (no answer
// until POST /__release answers every held call).
// Rerank parts: reverse (candidates in reverse order), data-form (the `data`/`score`/`document.index` form),
// int-score, out-of-range, repeat, empty, results-null, no-index, no-score; otherwise the candidates in their
// order with scores 1/(i+1).
function scenarioParts(scenario) {
  const parts = new Map();
  for (const part of scenario.split('+')) {
    const m = /^([a-z0-9]+(?:-[a-z]+)*)(?:-(\d+))?$/.exec(part);
    if (m) parts.set(m[1], m[2] === undefined ? true : Number(m[2]));
  }
  return parts;
}

function fnv1a(text) {
  let h = 0x811c9dc5;
  for (const byte of Buffer.from(text, 'utf8')) {
    h ^= byte;
    h = Math.imul(h, 0x01000193) >>> 0;
  }
  return h >>> 0;
}

export function hashedVector(text, dimensions) {
  const vector = new Array(dimensions).fill(0);
  const words =
    String(text)
      .toLowerCase()
      .match(/[\p{L}\p{N}_]+/gu) ?? [];
  for (const word of words) {
    const pieces = /\p{Script=Han}/u.test(word) ? [...word] : [word];
    for (const piece of pieces) {
      const h = fnv1a(piece);
      vector[h % dimensions] += h & 0x80000000 ? -1 : 1;
    }
  }
  const norm = Math.sqrt(vector.reduce((sum, v) => sum + v * v, 0));
  return norm > 0 ? vector.map((v) => v / norm) : vector;
}

function flaky(parts, scenario) {
  if (!parts.has('flaky')) return false;
  const seen = flakyCalls.get(scenario) ?? 0;
  flakyCalls.set(scenario, seen + 1);
  return seen < parts.get('flaky');
}

function later(parts, send) {
  if (parts.has('hold')) heldCalls.push(send);
  else if (parts.has('delay')) setTimeout(send, parts.get('delay'));
  else send();
}

function embed(req, res, body, scenario, route) {
  const parts = scenarioParts(scenario);
  const inputs = Array.isArray(body?.input) ? body.input : [body?.input ?? ''];
  const requested = Number.isInteger(body?.dimensions) && body.dimensions > 0 ? body.dimensions : 0;
  const dimensions = requested || (parts.has('dim') ? parts.get('dim') : route === 'ollama' ? 3 : 4);
  let vectors = inputs.map((text) => hashedVector(text, dimensions));
  if (parts.has('short')) vectors = vectors.slice(0, -1);
  if (parts.has('long')) vectors = [...vectors, hashedVector('extra', dimensions)];
  const send = () => {
    if (flaky(parts, scenario)) return deliver(req, res, 500, { 'Content-Type': 'text/plain' }, 'flaky upstream', 'ok');
    if (parts.has('text')) return deliver(req, res, parts.get('text'), { 'Content-Type': 'text/plain' }, 'upstream exploded', 'ok');
    if (parts.has('html200')) return deliver(req, res, 200, { 'Content-Type': 'text/html' }, '<html><body>Sign in</body></html>', 'ok');
    if (parts.has('badjson')) return deliver(req, res, 200, { 'Content-Type': 'application/json' }, '{"data": [{"index": 0, "embedding": [0.1,', 'ok');
    if (parts.has('deep')) return deliver(req, res, 200, { 'Content-Type': 'application/json' }, '{"data":' + '['.repeat(100000), 'ok');
    if (parts.has('huge')) {
      const padding = 'x'.repeat(40 << 20);
      return deliver(req, res, 200, { 'Content-Type': 'application/json' }, JSON.stringify({ padding, data: [] }), 'ok');
    }
    if (parts.has('single')) return sendJson(res, 200, { embedding: vectors[0] ?? [] }, 'ok');
    if (parts.has('scripted')) return deliver(req, res, 200, { 'Content-Type': 'application/json' }, scripted.shift() ?? '{}', 'ok');
    if (route === 'ollama') return sendJson(res, 200, { model: body?.model, embeddings: vectors }, 'ok');
    let data = vectors.map((embedding, index) => ({ object: 'embedding', index, embedding }));
    if (parts.has('shuffled')) data = data.reverse();
    return sendJson(res, 200, { object: 'list', data, model: body?.model }, 'ok');
  };
  later(parts, send);
}

function rerank(req, res, body, scenario) {
  const parts = scenarioParts(scenario);
  const documents = Array.isArray(body?.documents) ? body.documents : [];
  const topN = Number.isInteger(body?.top_n) ? body.top_n : documents.length;
  let order = documents.map((_, index) => index);
  if (parts.has('reverse')) order = order.reverse();
  order = order.slice(0, topN);
  if (parts.has('out-of-range')) order = order.map((index) => index + documents.length);
  if (parts.has('repeat')) order = order.flatMap((index) => [index, index]);
  if (parts.has('empty')) order = [];
  const score = (rank) => (parts.has('int-score') ? documents.length - rank : 1 / (rank + 1));
  let entries = order.map((index, rank) => ({ index, relevance_score: score(rank) }));
  if (parts.has('no-index')) entries = entries.map(({ relevance_score }) => ({ relevance_score }));
  if (parts.has('no-score')) entries = entries.map(({ index }) => ({ index }));
  let answer = { results: entries };
  if (parts.has('data-form')) answer = { data: entries.map(({ index, relevance_score }) => ({ document: { index }, score: relevance_score })) };
  if (parts.has('results-null')) answer = { results: null, data: entries };
  const send = () => {
    if (parts.has('text')) return deliver(req, res, parts.get('text'), { 'Content-Type': 'text/plain' }, 'rerank exploded', 'ok');
    return sendJson(res, 200, answer, 'ok');
  };
  later(parts, send);
}

function model(req, res, path, body, scenario) {
  const status = /^status-(\d+)$/.exec(scenario);
  // A refusal quoting the key it was sent, as some services' errors do.
  if (scenario === 'key-quoted') {
    const key = (req.headers.authorization ?? '').replace(/^Bearer /, '');
    return sendJson(res, 401, { error: { message: `Incorrect API key provided: ${key}` } }, scenario);
  }
  if (path.endsWith('/chat/completions')) return openAiChat(req, res, body, scenario);
  if (path.endsWith('/messages')) return anthropicMessages(req, res, body, scenario);
  if (status) return sendJson(res, Number(status[1]), { error: { message: `scripted failure ${status[1]}` } }, scenario);
  if (scenario === 'html') {
    return deliver(req, res, 502, { 'Content-Type': 'text/html' }, '<html><body>Bad gateway page</body></html>', scenario);
  }
  if (scenario === 'empty-list' && path.endsWith('/models')) return sendJson(res, 200, { object: 'list', data: [] }, scenario);
  if (path.endsWith('/models') && req.method === 'GET' && !path.includes('v1beta')) {
    return sendJson(
      res,
      200,
      {
        object: 'list',
        data: [
          { id: 'model-a', object: 'model' },
          { id: 'model-b', object: 'model' },
        ],
      },
      scenario,
    );
  }
  if (path === '/api/tags') return sendJson(res, 200, { models: [{ name: 'llama3:8b' }, { name: 'qwen2:7b' }] }, scenario);
  if (path === '/api/chat' && body?.stream === true) return ollamaStream(req, res, body, scenario);
  if (path === '/api/chat') {
    return sendJson(res, 200, { model: body?.model, message: { role: 'assistant', content: `echo: ${lastUserText(body)}` }, done: true }, scenario);
  }
  if (path === '/api/generate') {
    return sendJson(res, 200, { model: body?.model, response: `echo: ${body?.prompt ?? ''}`, done: true }, scenario);
  }
  if (path.endsWith('/api/embed')) return embed(req, res, body, scenario, 'ollama');
  if (path.endsWith('/v1beta/models')) return sendJson(res, 200, { models: [{ name: 'models/gemini-test' }] }, scenario);
  if (/:(generateContent|streamGenerateContent)$/.test(path)) {
    const text = `echo: ${(body?.contents ?? [])
      .flatMap((c) => c.parts ?? [])
      .map((p) => p.text ?? '')
      .join('')}`;
    return sendJson(res, 200, { candidates: [{ content: { role: 'model', parts: [{ text }] }, finishReason: 'STOP' }] }, scenario);
  }
  if (path.endsWith('/embeddings')) return embed(req, res, body, scenario, 'openai');
  if (path.endsWith('/rerank')) return rerank(req, res, body, scenario);
  return sendJson(res, 404, { error: { message: `no route ${req.method} ${path}` } }, scenario);
}

function raw(req, res, path, body, url) {
  const socket = req.socket;
  const write = (head, payload = Buffer.alloc(0)) => {
    socket.end(Buffer.concat([Buffer.from(head, 'latin1'), payload]));
  };
  // The refusing echo answers below any path too (a client adds its own: /v1/chat/completions, /embeddings).
  switch (path.startsWith('/raw/echo-refused/') ? '/raw/echo-refused' : path) {
    case '/raw/echo':
      return sendJson(res, 200, { method: req.method, url: req.url, headers: req.rawHeaders, body });
    case '/raw/echo-spelled': {
      // Each header value as it is, as a JSON text with "/" escaped writes it, and percent-encoded; then the body.
      // The Authorization value comes back as a header too.
      const values = req.rawHeaders.filter((_, i) => i % 2 === 1);
      const lines = values.flatMap((v) => [v, JSON.stringify(v).slice(1, -1).replaceAll('/', '\\/'), encodeURIComponent(v)]);
      res.writeHead(200, { 'Content-Type': 'text/plain', 'X-Echoed-Authorization': req.headers.authorization ?? '' });
      return res.end([...lines, body].join('\n'));
    }
    case '/raw/echo-refused':
      // A provider refusing a key quotes the Authorization it got, in its error and in a header.
      res.writeHead(401, { 'Content-Type': 'application/json', 'X-Echoed-Authorization': req.headers.authorization ?? '' });
      return res.end(JSON.stringify({ error: { message: `Incorrect API key provided: ${req.headers.authorization ?? ''}` } }));
    case '/raw/echo-encoded': {
      // The X-Api-Key value as the query's `as` names, between two plain words; base64 takes `at` bytes before it.
      const key = req.headers['x-api-key'] ?? '';
      const as = url.searchParams.get('as') ?? '';
      const at = Number(url.searchParams.get('at') ?? 0);
      const chars = [...key];
      const hex = Buffer.from(key).toString('hex');
      const wrapped = Buffer.concat([Buffer.from('q'.repeat(at)), Buffer.from(key), Buffer.from('!')]);
      const encoded = {
        'json-u': chars.map((c) => '\\u' + c.charCodeAt(0).toString(16).toUpperCase().padStart(4, '0')).join(''),
        percent: hex.replace(/../g, '%$&'),
        'html-decimal': chars.map((c) => `&#${c.charCodeAt(0)};`).join(''),
        'html-mixed': chars.map((c, i) => (i % 3 === 0 ? `&#x${c.charCodeAt(0).toString(16)};` : i % 3 === 1 ? `&#${c.charCodeAt(0)};` : c)).join(''),
        'hex-lower': 'a' + hex,
        'hex-upper': hex.toUpperCase(),
        base64: wrapped.toString('base64'),
        base64url: wrapped.toString('base64url'),
      }[as];
      res.writeHead(200, { 'Content-Type': 'text/plain' });
      return res.end(`before ${encoded ?? 'unknown encoding'} after`);
    }
    case '/raw/repeated':
      return write('HTTP/1.1 200 OK\r\nX-Twice: first\r\nX-Twice: second\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok');
    case '/raw/high-byte':
      return write('HTTP/1.1 200 OK\r\nX-High: caf\xe9\r\nX-Plain: plain\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok');
    case '/raw/invalid-utf8':
      return write(
        'HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 9\r\nConnection: close\r\n\r\n',
        Buffer.from([0x6f, 0x6b, 0x20, 0xff, 0xfe, 0x20, 0x65, 0x6e, 0x64]),
      );
    case '/raw/latin1':
      return write(
        'HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=ISO-8859-1\r\nContent-Length: 4\r\nConnection: close\r\n\r\n',
        Buffer.from([0x63, 0x61, 0x66, 0xe9]),
      );
    case '/raw/no-content':
      return write('HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n');
    case '/raw/odd-status':
      return write('HTTP/1.1 599 Whatever\r\nContent-Length: 0\r\nConnection: close\r\n\r\n');
    case '/raw/redirect':
      return write(`HTTP/1.1 302 Found\r\nLocation: http://127.0.0.1:${secondPort}/landed\r\nContent-Length: 0\r\nConnection: close\r\n\r\n`);
    case '/raw/redirect-file':
      return write('HTTP/1.1 302 Found\r\nLocation: file:///etc/passwd\r\nContent-Length: 0\r\nConnection: close\r\n\r\n');
    case '/raw/second-hits':
      return sendJson(res, 200, { hits: secondHits });
    case '/raw/stall-headers':
      return hold(socket);
    case '/raw/stall-body':
      hold(socket);
      return socket.write('HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 1000\r\n\r\npartial');
    case '/raw/reset':
      return socket.destroy();
    case '/raw/big': {
      const total = Number(url.searchParams.get('bytes') ?? '0');
      res.writeHead(200, { 'Content-Type': 'application/octet-stream', 'Content-Length': String(total) });
      const chunk = Buffer.alloc(1 << 20, 0x61);
      let left = total;
      const pump = () => {
        while (left > 0) {
          const piece = chunk.subarray(0, Math.min(left, chunk.length));
          left -= piece.length;
          if (!res.write(piece)) return res.once('drain', pump);
        }
        res.end();
      };
      return pump();
    }
    default:
      return sendJson(res, 404, { error: `no raw route ${path}` });
  }
}

const server = http.createServer((req, res) => {
  const chunks = [];
  let size = 0;
  req.on('data', (chunk) => {
    size += chunk.length;
    if (size <= MAX_REQUEST_BODY) chunks.push(chunk);
  });
  req.on('end', () => {
    const url = new URL(req.url, 'http://127.0.0.1');
    let path = url.pathname;
    let scenario = defaultScenario;
    const picked = /^\/s\/([^/]+)(\/.*)$/.exec(path);
    if (picked) {
      scenario = picked[1];
      path = picked[2];
    }
    const text = Buffer.concat(chunks).toString('utf8');
    if (path === '/__log') {
      if (req.method === 'DELETE') {
        log.length = 0;
        flakyCalls.clear();
      }
      return sendJson(res, 200, log, 'ok');
    }
    if (path === '/__release') {
      const released = heldCalls.splice(0);
      for (const send of released) send();
      return sendJson(res, 200, { released: released.length }, 'ok');
    }
    if (path === '/__script') {
      if (req.method === 'DELETE') scripted.length = 0;
      try {
        const answers = req.method === 'POST' ? JSON.parse(text).answers : [];
        const queued = (Array.isArray(answers) ? answers : []).map(repeatedAnswer);
        if (queued.includes(null))
          return sendJson(res, 400, { error: { message: `a repeated answer needs a text and at most ${MAX_REPEATED_CHARS} chars` } }, 'ok');
        for (const answer of queued) if (scripted.length < MAX_LOG) scripted.push(answer);
      } catch {
        return sendJson(res, 400, { error: { message: 'script body is not JSON' } }, 'ok');
      }
      return sendJson(res, 200, { queued: scripted.length }, 'ok');
    }
    remember({
      method: req.method,
      path,
      scenario,
      query: url.search,
      headers: req.rawHeaders,
      body: text.slice(0, path.startsWith('/raw/') ? MAX_REQUEST_BODY : MAX_LOGGED_BODY),
      at: Date.now(),
    });
    if (req.method === 'OPTIONS') {
      res.writeHead(scenario === 'nocors' ? 404 : 204, cors(scenario));
      return res.end();
    }
    if (path.startsWith('/raw/')) return raw(req, res, path, text, url);
    let body = null;
    try {
      body = text ? JSON.parse(text) : null;
    } catch {
      return sendJson(res, 400, { error: { message: 'request body is not JSON' } }, scenario);
    }
    return model(req, res, path, body, scenario);
  });
});

const second = http.createServer((req, res) => {
  secondHits += 1;
  res.writeHead(200, { 'Content-Type': 'text/plain' });
  res.end('landed');
});

// A listener speaking HTTP/2 over TLS (and HTTP/1.1 to a client offering only that, by ALPN), answering with the
// version the request came in.
const h2tls = selfSignedCertificate();
const h2 = http2.createSecureServer({ key: h2tls.key, cert: h2tls.cert, allowHTTP1: true }, (req, res) => {
  res.writeHead(200, { 'Content-Type': 'text/plain' });
  res.end(req.httpVersion);
});

let secondPort = 0;
second.listen(0, '127.0.0.1', () => {
  secondPort = second.address().port;
  h2.listen(0, '127.0.0.1', () => {
    const h2Port = h2.address().port;
    server.listen(0, '127.0.0.1', () => {
      process.stdout.write(`${JSON.stringify({ port: server.address().port, secondPort, h2Port })}\n`);
    });
  });
});

function shutdown() {
  for (const socket of held) socket.destroy();
  server.close();
  second.close();
  h2.close();
  process.exit(0);
}
process.stdin.on('end', shutdown);
process.stdin.on('close', shutdown);
process.stdin.resume();
process.on('SIGTERM', shutdown);

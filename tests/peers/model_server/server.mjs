// A scripted model provider on loopback for the tests, speaking the providers' real wire formats.
//
//   node server.mjs [--scenario NAME]   prints {"port":P,"secondPort":Q} on one line, ends when stdin closes.
//
// A path may start with /s/<scenario>/ to pick the scenario for that one request; otherwise the start-up
// scenario applies ("ok" by default). Chat scenarios: ok, reasoning, cut, null-content, html, status-<code>,
// delay-<ms> (before the first byte), stall-<chars> (after that many characters of the answer), reset, nocors,
// deep (a nesting bomb), halves (cut at the output limit until continued), scripted (the next answer queued by
// POST /__script {"answers": [...]}, an echo once the queue is empty). Other routes: status-<code>, html
// (an HTML error page), empty-list (a model list without models).
// /raw/... paths answer with hand-written bytes for the relay; /__log lists every request, DELETE clears it.
import http from 'node:http';

const args = process.argv.slice(2);
const defaultScenario = args.includes('--scenario') ? args[args.indexOf('--scenario') + 1] : 'ok';
const MAX_LOG = 500;
// Whole inspection prompts are logged, so the tests can see what left for the provider.
const MAX_LOGGED_BODY = 262144;
const MAX_REQUEST_BODY = 1 << 20;

const log = [];
const scripted = [];
const held = new Set();
let secondHits = 0;

function remember(entry) {
  log.push(entry);
  if (log.length > MAX_LOG) log.shift();
}

function cors(scenario) {
  return scenario === 'nocors'
    ? {}
    : { 'Access-Control-Allow-Origin': '*', 'Access-Control-Allow-Headers': '*', 'Access-Control-Allow-Methods': '*' };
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

// Writes `text` as the answer body, honouring the delay and stall scenarios.
function deliver(req, res, status, headers, text, scenario) {
  const delay = /^delay-(\d+)$/.exec(scenario);
  const stall = /^stall-(\d+)$/.exec(scenario);
  const start = () => {
    res.writeHead(status, { ...headers, ...cors(scenario) });
    if (stall) {
      res.write(text.slice(0, Number(stall[1])));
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

function sse(events) {
  return events.map((e) => (typeof e === 'string' ? `data: ${e}\n\n` : `data: ${JSON.stringify(e)}\n\n`)).join('');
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
  const answer = `echo: ${lastUserText(body)}`;
  if (body?.stream) {
    const chunks =
      scenario === 'reasoning'
        ? [{ choices: [{ delta: { reasoning_content: 'thinking ' } }] }, { choices: [{ delta: { reasoning_content: 'done' } }] }]
        : [...answer].reduce((acc, ch, i) => {
            if (i % 4 === 0) acc.push('');
            acc[acc.length - 1] += ch;
            return acc;
          }, []).map((piece) => ({ choices: [{ delta: { content: piece } }] }));
    const events = [...chunks, { choices: [{ delta: {}, finish_reason: 'stop' }], usage: { prompt_tokens: 3, completion_tokens: 5 } }, '[DONE]'];
    return deliver(req, res, 200, { 'Content-Type': 'text/event-stream', 'Cache-Control': 'no-cache' }, sse(events), scenario);
  }
  let message = { role: 'assistant', content: answer };
  let finish = 'stop';
  if (scenario === 'halves') {
    // The first call stops at the output limit inside a JSON object; a continuation finishes it.
    const continued = (body?.messages ?? []).some((m) => m.role === 'assistant');
    message = { role: 'assistant', content: continued ? '"b": [2, 3]}' : '{"a": 1, ' };
    finish = continued ? 'stop' : 'length';
  }
  if (scenario === 'scripted' && scripted.length > 0) message = { role: 'assistant', content: scripted.shift() };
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
    const text = events.map(([name, data]) => `event: ${name}\ndata: ${JSON.stringify(data)}\n\n`).join('');
    return deliver(req, res, 200, { 'Content-Type': 'text/event-stream' }, text, scenario);
  }
  return deliver(req, res, 200, { 'Content-Type': 'application/json' }, JSON.stringify({
    id: 'msg_1', type: 'message', role: 'assistant', model: body?.model ?? '',
    content: [{ type: 'text', text: answer }], stop_reason: 'end_turn', usage: { input_tokens: 3, output_tokens: 5 },
  }), scenario);
}

function model(req, res, path, body, scenario) {
  const status = /^status-(\d+)$/.exec(scenario);
  if (path.endsWith('/chat/completions')) return openAiChat(req, res, body, scenario);
  if (path.endsWith('/messages')) return anthropicMessages(req, res, body, scenario);
  if (status) return sendJson(res, Number(status[1]), { error: { message: `scripted failure ${status[1]}` } }, scenario);
  if (scenario === 'html') {
    return deliver(req, res, 502, { 'Content-Type': 'text/html' }, '<html><body>Bad gateway page</body></html>', scenario);
  }
  if (scenario === 'empty-list' && path.endsWith('/models')) return sendJson(res, 200, { object: 'list', data: [] }, scenario);
  if (path.endsWith('/models') && req.method === 'GET' && !path.includes('v1beta')) {
    return sendJson(res, 200, { object: 'list', data: [{ id: 'model-a', object: 'model' }, { id: 'model-b', object: 'model' }] }, scenario);
  }
  if (path === '/api/tags') return sendJson(res, 200, { models: [{ name: 'llama3:8b' }, { name: 'qwen2:7b' }] }, scenario);
  if (path === '/api/chat') {
    return sendJson(res, 200, { model: body?.model, message: { role: 'assistant', content: `echo: ${lastUserText(body)}` }, done: true }, scenario);
  }
  if (path === '/api/generate') {
    return sendJson(res, 200, { model: body?.model, response: `echo: ${body?.prompt ?? ''}`, done: true }, scenario);
  }
  if (path.endsWith('/api/embed')) {
    const inputs = Array.isArray(body?.input) ? body.input : [body?.input ?? ''];
    return sendJson(res, 200, { model: body?.model, embeddings: inputs.map((text) => [String(text).length, 0.5, -0.25]) }, scenario);
  }
  if (path.endsWith('/v1beta/models')) return sendJson(res, 200, { models: [{ name: 'models/gemini-test' }] }, scenario);
  if (/:(generateContent|streamGenerateContent)$/.test(path)) {
    const text = `echo: ${(body?.contents ?? []).flatMap((c) => c.parts ?? []).map((p) => p.text ?? '').join('')}`;
    return sendJson(res, 200, { candidates: [{ content: { role: 'model', parts: [{ text }] }, finishReason: 'STOP' }] }, scenario);
  }
  if (path.endsWith('/embeddings')) {
    const inputs = Array.isArray(body?.input) ? body.input : [body?.input ?? ''];
    return sendJson(res, 200, {
      object: 'list',
      data: inputs.map((text, index) => ({ object: 'embedding', index, embedding: [String(text).length, 0.5, -0.25, 1] })),
      model: body?.model,
    }, scenario);
  }
  if (path.endsWith('/rerank')) {
    const documents = Array.isArray(body?.documents) ? body.documents : [];
    return sendJson(res, 200, {
      results: documents.map((_, index) => ({ index, relevance_score: 1 / (index + 1) })),
    }, scenario);
  }
  return sendJson(res, 404, { error: { message: `no route ${req.method} ${path}` } }, scenario);
}

function raw(req, res, path, body, url) {
  const socket = req.socket;
  const write = (head, payload = Buffer.alloc(0)) => {
    socket.end(Buffer.concat([Buffer.from(head, 'latin1'), payload]));
  };
  switch (path) {
    case '/raw/echo':
      return sendJson(res, 200, { method: req.method, url: req.url, headers: req.rawHeaders, body });
    case '/raw/repeated':
      return write('HTTP/1.1 200 OK\r\nX-Twice: first\r\nX-Twice: second\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok');
    case '/raw/high-byte':
      return write('HTTP/1.1 200 OK\r\nX-High: caf\xe9\r\nX-Plain: plain\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok');
    case '/raw/invalid-utf8':
      return write('HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 9\r\nConnection: close\r\n\r\n', Buffer.from([0x6f, 0x6b, 0x20, 0xff, 0xfe, 0x20, 0x65, 0x6e, 0x64]));
    case '/raw/latin1':
      return write('HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=ISO-8859-1\r\nContent-Length: 4\r\nConnection: close\r\n\r\n', Buffer.from([0x63, 0x61, 0x66, 0xe9]));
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
      if (req.method === 'DELETE') log.length = 0;
      return sendJson(res, 200, log, 'ok');
    }
    if (path === '/__script') {
      if (req.method === 'DELETE') scripted.length = 0;
      try {
        const answers = req.method === 'POST' ? JSON.parse(text).answers : [];
        for (const answer of Array.isArray(answers) ? answers : []) if (scripted.length < MAX_LOG) scripted.push(String(answer));
      } catch {
        return sendJson(res, 400, { error: { message: 'script body is not JSON' } }, 'ok');
      }
      return sendJson(res, 200, { queued: scripted.length }, 'ok');
    }
    remember({ method: req.method, path, scenario, query: url.search, headers: req.rawHeaders, body: text.slice(0, MAX_LOGGED_BODY) });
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

let secondPort = 0;
second.listen(0, '127.0.0.1', () => {
  secondPort = second.address().port;
  server.listen(0, '127.0.0.1', () => {
    process.stdout.write(`${JSON.stringify({ port: server.address().port, secondPort })}\n`);
  });
});

function shutdown() {
  for (const socket of held) socket.destroy();
  server.close();
  second.close();
  process.exit(0);
}
process.stdin.on('end', shutdown);
process.stdin.on('close', shutdown);
process.stdin.resume();
process.on('SIGTERM', shutdown);

// A small update server on loopback for the tests: serves the manifest and packages from a folder the test
// fills, and can misbehave on request.
//
//   node server.mjs DIR   prints {"port":P} on one line, ends when stdin closes.
//
// GET /updates/kalvenor/latest.json   DIR/latest.json (404 while it is missing)
// GET /packages/NAME?mode=MODE        DIR/packages/NAME; modes: "chunked" (no Content-Length), "cut" (the
//                                     connection drops after half the bytes), "stall" (half, then silence),
//                                     "slow" (64 KiB every 50 ms), "slow-chunked" (the same without a length),
//                                     "trickle" (one byte every 100 ms)
// GET /__hits                         how often each path was asked for; DELETE /__hits clears the counts
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';

export function createUpdateServer(dir) {
  const hits = {};
  const held = new Set();
  const server = http.createServer((req, res) => {
    const url = new URL(req.url ?? '/', 'http://127.0.0.1');
    if (url.pathname === '/__hits') {
      if (req.method === 'DELETE') for (const key of Object.keys(hits)) delete hits[key];
      res.writeHead(200, { 'Content-Type': 'application/json' });
      res.end(JSON.stringify(hits));
      return;
    }
    hits[url.pathname] = (hits[url.pathname] ?? 0) + 1;
    /** @type {string | null} */
    let file = null;
    if (url.pathname === '/updates/kalvenor/latest.json') {
      file = path.join(dir, 'latest.json');
    } else if (url.pathname.startsWith('/packages/') && !url.pathname.slice(10).includes('/')) {
      file = path.join(dir, 'packages', decodeURIComponent(url.pathname.slice(10)));
    }
    if (!file || !fs.existsSync(file)) {
      res.writeHead(404, { 'Content-Type': 'text/plain' });
      res.end('not here');
      return;
    }
    const bytes = fs.readFileSync(file);
    const mode = url.searchParams.get('mode') ?? '';
    const half = bytes.subarray(0, bytes.length >> 1);
    if (mode === 'chunked') {
      res.writeHead(200, { 'Content-Type': 'application/octet-stream' });
      res.write(half);
      setTimeout(() => res.end(bytes.subarray(half.length)), 20);
    } else if (mode === 'cut' || mode === 'stall') {
      res.writeHead(200, { 'Content-Type': 'application/octet-stream', 'Content-Length': bytes.length });
      res.write(half, () => {
        if (mode === 'cut') setTimeout(() => req.socket.destroy(), 20);
        else held.add(req.socket);
      });
    } else if (mode === 'trickle') {
      res.writeHead(200, { 'Content-Type': 'application/octet-stream', 'Content-Length': bytes.length });
      let at = 0;
      const timer = setInterval(() => {
        if (res.destroyed || at >= bytes.length) return clearInterval(timer);
        res.write(bytes.subarray(at, at + 1));
        at += 1;
      }, 100);
      res.on('close', () => clearInterval(timer));
    } else if (mode === 'slow' || mode === 'slow-chunked') {
      const length = mode === 'slow' ? { 'Content-Length': bytes.length } : {};
      res.writeHead(200, { 'Content-Type': 'application/octet-stream', ...length });
      let at = 0;
      const next = () => {
        if (res.destroyed) return;
        const end = Math.min(at + 65536, bytes.length);
        res.write(bytes.subarray(at, end));
        at = end;
        if (at < bytes.length) setTimeout(next, 50);
        else res.end();
      };
      next();
    } else {
      res.writeHead(200, { 'Content-Type': 'application/octet-stream', 'Content-Length': bytes.length });
      res.end(bytes);
    }
  });
  server.on('close', () => {
    for (const socket of held) socket.destroy();
  });
  return server;
}

if (import.meta.url === `file://${process.argv[1]}`) {
  const server = createUpdateServer(process.argv[2]);
  server.listen(0, '127.0.0.1', () => {
    process.stdout.write(`${JSON.stringify({ port: /** @type {import('node:net').AddressInfo} */ (server.address()).port })}\n`);
  });
  process.stdin.on('end', () => process.exit(0));
  process.stdin.resume();
}

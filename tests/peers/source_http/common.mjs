// What the NetBox and phpIPAM fakes share: one loopback port that speaks HTTP and HTTPS (the first byte of a
// connection tells them apart), a self-signed certificate made at start, a request log, per-request scenarios
// chosen by a path prefix, and the answer faults both servers can show.
//
// A request path may start with /s/<scenario>/ ; the prefix is taken off before routing and kept in the links
// the server writes, so every page of one fetch sees the same scenario.
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import https from 'node:https';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';

const MAX_LOG = 2000;
const MAX_BODY = 64 << 20;

// A key and a certificate for 127.0.0.1 and localhost, valid for one day, made with the system's openssl.
export function selfSignedCertificate() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kalvenor-peer-tls-'));
  try {
    const key = path.join(dir, 'key.pem');
    const cert = path.join(dir, 'cert.pem');
    execFileSync(
      'openssl',
      [
        'req',
        '-x509',
        '-newkey',
        'ec',
        '-pkeyopt',
        'ec_paramgen_curve:prime256v1',
        '-nodes',
        '-subj',
        '/CN=127.0.0.1',
        '-addext',
        'subjectAltName=IP:127.0.0.1,DNS:localhost',
        '-days',
        '1',
        '-keyout',
        key,
        '-out',
        cert,
      ],
      { stdio: 'ignore', timeout: 20000 },
    );
    return { key: fs.readFileSync(key), cert: fs.readFileSync(cert) };
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

// Splits "/s/<scenario>/rest" into the scenario and "/rest".
export function scenarioOf(rawPath) {
  const match = /^\/s\/([^/]+)(\/.*)?$/.exec(rawPath);
  if (!match) return { scenario: 'ok', prefix: '', path: rawPath };
  return { scenario: match[1], prefix: `/s/${match[1]}`, path: match[2] ?? '/' };
}

export function readBody(req) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    let size = 0;
    req.on('data', (chunk) => {
      size += chunk.length;
      if (size > MAX_BODY) {
        reject(new Error('body too large'));
        req.destroy();
        return;
      }
      chunks.push(chunk);
    });
    req.on('end', () => resolve(Buffer.concat(chunks).toString('utf8')));
    req.on('error', reject);
  });
}

// The same value with every object's keys in the opposite order (names that read as whole numbers keep theirs:
// JavaScript always lists them first).
function reversedKeys(value) {
  if (Array.isArray(value)) return value.map(reversedKeys);
  if (value === null || typeof value !== 'object') return value;
  return Object.fromEntries(
    Object.entries(value)
      .reverse()
      .map(([key, member]) => [key, reversedKeys(member)]),
  );
}

// Sends `text` with the faults of `scenario` that concern the wire: bom, no-content-type, cut, delay-<ms>; latin1
// (the text in ISO-8859-1, so labelled); invalid-utf8 (an object's first member is named with one byte that is not
// UTF-8); and reshaped: the same JSON as another server version may write it, keys in another order and indented.
export function deliver(req, res, status, text, scenario, contentType = 'application/json') {
  const headers = {};
  if (scenario !== 'no-content-type') headers['Content-Type'] = contentType;
  if (scenario === 'latin1') headers['Content-Type'] = `${contentType}; charset=iso-8859-1`;
  if (scenario === 'reshaped' && contentType === 'application/json') {
    text = JSON.stringify(reversedKeys(JSON.parse(text)), null, 2);
  }
  let body = scenario === 'bom' ? `\uFEFF${text}` : text;
  if (scenario === 'latin1') body = Buffer.from(body, 'latin1');
  if (scenario === 'invalid-utf8' && body.startsWith('{')) {
    body = Buffer.concat([Buffer.from('{"note'), Buffer.from([0xff]), Buffer.from('":0,'), Buffer.from(body.slice(1))]);
  }
  const start = () => {
    if (scenario === 'cut') {
      const bytes = Buffer.from(body);
      res.writeHead(status, { ...headers, 'Content-Length': String(bytes.length + 100) });
      res.write(bytes.subarray(0, Math.floor(bytes.length / 2)));
      setTimeout(() => req.socket.destroy(), 20);
      return;
    }
    res.writeHead(status, headers);
    res.end(body);
  };
  const delay = /^delay-(\d+)$/.exec(scenario);
  if (delay) setTimeout(start, Number(delay[1]));
  else start();
}

// The throttle[-date][-writes]-<code>-<n> scenarios, one rule for both servers: the first n requests asked under
// that name (only the POSTs and PATCHes with -writes) answer <code> with "Retry-After: 1", or an HTTP date 2 s
// ahead with -date, and `text`, the server's own words for it. `given` counts the answers per scenario (the
// server empties it with its records). True when it answered.
export function throttled(req, res, scenario, given, text) {
  const throttle = /^throttle(-date)?(-writes)?-(\d+)-(\d+)$/.exec(scenario);
  if (!throttle || (throttle[2] && req.method !== 'POST' && req.method !== 'PATCH')) return false;
  if ((given.get(scenario) ?? 0) >= Number(throttle[4])) return false;
  given.set(scenario, (given.get(scenario) ?? 0) + 1);
  res.setHeader('Retry-After', throttle[1] ? new Date(Date.now() + 2000).toUTCString() : '1');
  deliver(req, res, Number(throttle[3]), text, 'ok');
  return true;
}

// Answers the faults that replace the whole answer; true when one did.
export function commonFault(req, res, scenario) {
  if (scenario === 'html-403') {
    const lines = ['<!DOCTYPE html>', '<html>', '  <head><title>403 Forbidden</title></head>', '  <body>'];
    for (let i = 0; i < 20; i++) lines.push(`    <p>Access to this resource is denied by the gateway policy, line ${i}.</p>`);
    lines.push('  </body>', '</html>');
    deliver(req, res, 403, lines.join('\r\n'), 'ok', 'text/html; charset=utf-8');
    return true;
  }
  if (scenario === 'non-json') {
    deliver(req, res, 200, 'Service temporarily in maintenance mode', 'ok', 'text/plain');
    return true;
  }
  if (scenario === 'deep') {
    deliver(req, res, 200, '['.repeat(100000) + ']'.repeat(100000), 'ok');
    return true;
  }
  return false;
}

// Starts the server on one port for both protocols and prints {"port":P, ...extra} once it listens.
// `handle(req, res, { secure, scenario, prefix, path, query, body })` answers every request but the log's.
export function startPeer(handle, extra = () => ({})) {
  const log = [];
  // POST /__hold <path> holds every answer to a path ending so (logged as asked) until DELETE /__hold releases
  // them, or 30 s pass: a test acts while a request is surely in flight.
  const hold = { path: null, waiting: [] };
  const release = () => {
    hold.path = null;
    for (const go of hold.waiting.splice(0)) go();
  };
  const tls = selfSignedCertificate();
  const dispatch = (secure) => async (req, res) => {
    const url = new URL(req.url, 'http://placeholder');
    if (url.pathname === '/__log') {
      if (req.method === 'DELETE') log.length = 0;
      res.writeHead(200, { 'Content-Type': 'application/json' });
      res.end(JSON.stringify(log));
      return;
    }
    let body = '';
    try {
      body = await readBody(req);
    } catch {
      return;
    }
    if (url.pathname === '/__hold') {
      if (req.method === 'POST') hold.path = body;
      else release();
      res.writeHead(200, { 'Content-Type': 'application/json' });
      res.end('{}');
      return;
    }
    const { scenario, prefix, path: routed } = scenarioOf(url.pathname);
    if (!url.pathname.startsWith('/__')) {
      log.push({ method: req.method, path: req.url, secure, host: req.headers.host ?? '', headers: req.headers, body });
      if (log.length > MAX_LOG) log.shift();
      if (hold.path && routed.endsWith(hold.path)) {
        await new Promise((go) => {
          hold.waiting.push(go);
          setTimeout(go, 30000);
        });
      }
    }
    try {
      await handle(req, res, { secure, scenario, prefix, path: routed, query: url.searchParams, body });
    } catch (error) {
      if (!res.headersSent) {
        res.writeHead(500, { 'Content-Type': 'text/plain' });
        res.end(String(error?.message ?? error));
      }
    }
  };
  const plain = http.createServer(dispatch(false));
  const secure = https.createServer({ key: tls.key, cert: tls.cert }, dispatch(true));
  plain.keepAliveTimeout = 2000;
  secure.keepAliveTimeout = 2000;
  const front = net.createServer((socket) => {
    socket.once('readable', () => {
      const first = socket.read(1);
      if (!first) {
        socket.destroy();
        return;
      }
      socket.unshift(first);
      (first[0] === 0x16 ? secure : plain).emit('connection', socket);
    });
    socket.on('error', () => {});
  });
  front.listen(0, '127.0.0.1', () => {
    process.stdout.write(`${JSON.stringify({ port: front.address().port, ...extra() })}\n`);
  });
  process.stdin.resume();
  process.stdin.on('end', () => process.exit(0));
  process.stdin.on('close', () => process.exit(0));
  return { log };
}

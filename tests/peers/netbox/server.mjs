// A NetBox REST API fake on loopback for the tests: the IPAM collections, paged as NetBox pages them.
//
//   node server.mjs [--fixture FILE] [--token TOKEN] [--page-cap N]
//     prints {"port":P,"foreignPort":F} on one line; HTTP and HTTPS (self-signed) on P; ends when stdin closes.
//
// GET /api/ipam/{vlan-groups,vlans,prefixes,ip-addresses}/?limit=L&offset=O
//     {count, next, previous, results}; `next` and `previous` are absolute links built from the Host header;
//     L is capped at the page cap (1000 unless told). Authorization "Token T", or "Bearer T" for a token
//     beginning with nbt_; anything else answers 403 {"detail": "Invalid token"}.
// POST /__data {vlan_groups, vlans, prefixes, ip_addresses} replaces the records; GET /__log, DELETE /__log.
// Scenarios (path prefix /s/<name>/): repeat-next (next is always the first page), endless-next (a new empty
// page forever), foreign-next (next names the other listener F, which only counts hits: GET /__foreign),
// bare-array (the whole collection as a bare array), count-off (IP count one higher than served), status-<code>,
// plus the shared ones: bom, no-content-type, cut, delay-<ms>, html-403, non-json, deep.
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { commonFault, deliver, startPeer } from '../source_http/common.mjs';

const args = process.argv.slice(2);
const option = (name, fallback) => (args.includes(name) ? args[args.indexOf(name) + 1] : fallback);
const here = path.dirname(fileURLToPath(import.meta.url));
const token = option('--token', '0123456789abcdef0123456789abcdef01234567');
const pageCap = Number(option('--page-cap', '1000'));
let data = JSON.parse(fs.readFileSync(option('--fixture', path.join(here, 'fixture.json')), 'utf8'));

const collections = {
  'vlan-groups': 'vlan_groups',
  vlans: 'vlans',
  prefixes: 'prefixes',
  'ip-addresses': 'ip_addresses',
};

let foreignHits = 0;
const foreign = http.createServer((req, res) => {
  if (req.url === '/__foreign') {
    res.writeHead(200, { 'Content-Type': 'application/json' });
    res.end(JSON.stringify({ hits: foreignHits }));
    return;
  }
  foreignHits++;
  res.writeHead(200, { 'Content-Type': 'application/json' });
  res.end(JSON.stringify({ count: 0, next: null, previous: null, results: [] }));
});

function authorised(header) {
  if (header === `Token ${token}`) return true;
  return token.startsWith('nbt_') && header === `Bearer ${token}`;
}

function link(secure, host, prefix, name, limit, offset) {
  return `${secure ? 'https' : 'http'}://${host}${prefix}/api/ipam/${name}/?limit=${limit}&offset=${offset}`;
}

async function answer(req, res, { secure, scenario, prefix, path: routed, query, body }) {
  if (routed === '/__data' && req.method === 'POST') {
    data = JSON.parse(body);
    deliver(req, res, 200, '{}', 'ok');
    return;
  }
  if (commonFault(req, res, scenario)) return;
  const status = /^status-(\d+)$/.exec(scenario);
  if (status) {
    deliver(req, res, Number(status[1]), JSON.stringify({ detail: `scripted status ${status[1]}` }), 'ok');
    return;
  }
  if (!authorised(req.headers.authorization ?? '')) {
    deliver(req, res, 403, JSON.stringify({ detail: 'Invalid token' }), 'ok');
    return;
  }
  const match = /^\/api\/ipam\/([a-z-]+)\/$/.exec(routed);
  const key = match ? collections[match[1]] : undefined;
  if (!key || req.method !== 'GET') {
    deliver(req, res, 404, JSON.stringify({ detail: 'Not found.' }), 'ok');
    return;
  }
  const records = data[key] ?? [];
  if (scenario === 'bare-array') {
    deliver(req, res, 200, JSON.stringify(records), 'ok');
    return;
  }
  const limit = Math.max(1, Math.min(Number(query.get('limit') ?? 50) || 50, pageCap));
  const offset = Math.max(0, Number(query.get('offset') ?? 0) || 0);
  const host = req.headers.host ?? '127.0.0.1';
  const page = { count: records.length, next: null, previous: null, results: records.slice(offset, offset + limit) };
  if (offset + limit < records.length) page.next = link(secure, host, prefix, match[1], limit, offset + limit);
  if (offset > 0) page.previous = link(secure, host, prefix, match[1], limit, Math.max(0, offset - limit));
  if (scenario === 'repeat-next') page.next = `${secure ? 'https' : 'http'}://${host}${req.url}`;
  if (scenario === 'endless-next') {
    page.results = [];
    page.next = link(secure, host, prefix, match[1], limit, offset + limit);
  }
  if (scenario === 'foreign-next' && page.next) {
    page.next = page.next.replace(`//${host}`, `//127.0.0.1:${foreign.address().port}`);
  }
  if (scenario === 'count-off' && key === 'ip_addresses') page.count = records.length + 1;
  deliver(req, res, 200, JSON.stringify(page), scenario);
}

foreign.listen(0, '127.0.0.1', () => startPeer(answer, () => ({ foreignPort: foreign.address().port })));

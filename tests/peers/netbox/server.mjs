// A NetBox REST API fake on loopback for the tests: the IPAM collections, paged as NetBox pages them.
//
//   node server.mjs [--fixture FILE | --recorded DIR] [--token TOKEN] [--page-cap N]
//     prints {"port":P,"foreignPort":F} on one line; HTTP and HTTPS (self-signed) on P; ends when stdin closes.
//     --recorded serves the objects of page bodies recorded from real NetBox servers (DIR/ipam/prefixes.json,
//     ip_addresses.json, vlans.json, vlan_groups.json, DIR/dcim/devices.json, cables.json) as they came.
//
// GET /api/ipam/{vlan-groups,vlans,prefixes,ip-addresses}/?limit=L&offset=O
//     {count, next, previous, results}; `next` and `previous` are absolute links built from the Host header;
//     GET /api/ipam/{collection}/{id}/ is the object (404 when there is none);
//     L is capped at the page cap (1000 unless told). Authorization "Token T", or "Bearer T" for a token
//     beginning with nbt_; anything else answers 403 {"detail": "Invalid token"}.
// POST /__data {vlan_groups, vlans, prefixes, ip_addresses} replaces the records, GET /__data answers them;
//     GET /__log, DELETE /__log.
// OPTIONS, POST and PATCH on the IPAM collections: see writes.mjs (with its scenarios).
// GET /api/dcim/devices/?limit=L&offset=O[&exclude=config_context] and /api/dcim/cables/?limit=L&offset=O page
//     `devices` and `cables` the same way; GET /api/dcim/devices/?name=N lists the devices named N;
//     GET /api/dcim/devices/{id}/ is the device; POST /api/dcim/devices/{id}/render-config/ answers
//     {content: render_configs[id]}, or 422 when the device has none.
// Scenarios (path prefix /s/<name>/): repeat-next (next is always the first page), endless-next (a new empty
// page forever), foreign-next (next names the other listener F, which only counts hits: GET /__foreign),
// bare-array (the whole collection as a bare array), count-off (IP count one higher than served), status-<code>,
// no-exclude (devices with exclude answer 400), no-exclude-later (only from offset 1 on), cycle-next (later
// device pages link back to the first as it was asked for), loose-name (the name filter matches any name containing N, ignoring case),
// cables-403, late-500 (the IP address pages answer 500), delete-while-paging (prefixes two a page, the first one
// deleted once its page is served), throttle[-date][-writes]-<code>-<n> (see common.mjs; with Django REST
// framework's throttle text; POST /__data starts the count again), plus the shared ones: bom, no-content-type, cut, delay-<ms>, html-403, non-json, deep.
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { commonFault, deliver, startPeer, throttled } from '../source_http/common.mjs';
import { optionsDocument, write } from './writes.mjs';

const args = process.argv.slice(2);
const option = (name, fallback) => (args.includes(name) ? args[args.indexOf(name) + 1] : fallback);
const here = path.dirname(fileURLToPath(import.meta.url));
const token = option('--token', '0123456789abcdef0123456789abcdef01234567');
const pageCap = Number(option('--page-cap', '1000'));
function recorded(dir) {
  const results = (file) => JSON.parse(fs.readFileSync(path.join(dir, file), 'utf8')).results;
  return {
    vlan_groups: results('ipam/vlan_groups.json'),
    vlans: results('ipam/vlans.json'),
    prefixes: results('ipam/prefixes.json'),
    ip_addresses: results('ipam/ip_addresses.json'),
    devices: results('dcim/devices.json'),
    cables: results('dcim/cables.json'),
  };
}
let data = args.includes('--recorded')
  ? recorded(option('--recorded'))
  : JSON.parse(fs.readFileSync(option('--fixture', path.join(here, 'fixture.json')), 'utf8'));

const collections = {
  'vlan-groups': 'vlan_groups',
  vlans: 'vlans',
  prefixes: 'prefixes',
  'ip-addresses': 'ip_addresses',
};

// Page bodies already written, for the plain scenario: a benchmark reads the same pages again and again, and the
// fake must never be the slow side. Any request that may change the records (anything but a GET) empties it.
const pageBodies = new Map();

let foreignHits = 0;
const throttleCounts = new Map(); // throttle scenario -> answers given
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
  if (req.method !== 'GET') pageBodies.clear();
  if (routed === '/__data' && req.method === 'POST') {
    data = JSON.parse(body);
    throttleCounts.clear();
    deliver(req, res, 200, '{}', 'ok');
    return;
  }
  if (routed === '/__data' && req.method === 'GET') {
    deliver(req, res, 200, JSON.stringify(data), 'ok');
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
  if (throttled(req, res, scenario, throttleCounts, JSON.stringify({ detail: 'Request was throttled. Expected available in 1 second.' }))) return;
  if (routed.startsWith('/api/dcim/')) {
    dcim(req, res, { secure, scenario, prefix, path: routed, query });
    return;
  }
  const one = /^\/api\/ipam\/([a-z-]+)\/(?:([^/]+)\/)?$/.exec(routed);
  const oneKey = one ? collections[one[1]] : undefined;
  if (oneKey && req.method === 'OPTIONS' && one[2] === undefined) {
    if (scenario === 'options-401') {
      deliver(req, res, 401, JSON.stringify({ detail: 'Authentication credentials were not provided.' }), 'ok');
    } else if (scenario === 'options-empty') {
      deliver(req, res, 200, '', 'ok');
    } else {
      deliver(req, res, 200, JSON.stringify(optionsDocument(oneKey, scenario)), 'ok');
    }
    return;
  }
  if (oneKey && req.method === 'GET' && one[2] !== undefined) {
    const record = (data[oneKey] ?? []).find((r) => String(r.id) === one[2]);
    if (record) deliver(req, res, 200, JSON.stringify(record), scenario);
    else deliver(req, res, 404, JSON.stringify({ detail: 'No IPAM object matches the given query.' }), 'ok');
    return;
  }
  if (oneKey && (req.method === 'POST' || req.method === 'PATCH')) {
    write(data, oneKey, req.method, one[2], body, scenario, (code, text, type) => deliver(req, res, code, text, 'ok', type));
    return;
  }
  const match = /^\/api\/ipam\/([a-z-]+)\/$/.exec(routed);
  const key = match ? collections[match[1]] : undefined;
  if (!key || req.method !== 'GET') {
    deliver(req, res, 404, JSON.stringify({ detail: 'Not found.' }), 'ok');
    return;
  }
  if (scenario === 'late-500' && key === 'ip_addresses') {
    deliver(req, res, 500, JSON.stringify({ detail: 'scripted status 500' }), 'ok');
    return;
  }
  const records = data[key] ?? [];
  if (scenario === 'bare-array') {
    deliver(req, res, 200, JSON.stringify(records), 'ok');
    return;
  }
  const deleting = scenario === 'delete-while-paging' && key === 'prefixes';
  const limit = deleting ? 2 : Math.max(1, Math.min(Number(query.get('limit') ?? 50) || 50, pageCap));
  const offset = Math.max(0, Number(query.get('offset') ?? 0) || 0);
  const host = req.headers.host ?? '127.0.0.1';
  const cached = `${secure}|${host}|${key}|${limit}|${offset}`;
  if (scenario === 'ok' && pageBodies.has(cached)) {
    deliver(req, res, 200, pageBodies.get(cached), scenario);
    return;
  }
  const page = { count: records.length, next: null, previous: null, results: records.slice(offset, offset + limit) };
  // A colleague deletes the first prefix once its page is served: the later pages shift by one.
  if (deleting && offset === 0) {
    data.prefixes = records.slice(1);
    pageBodies.clear();
  }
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
  const text = JSON.stringify(page);
  if (scenario === 'ok') pageBodies.set(cached, text);
  deliver(req, res, 200, text, scenario);
}

let cycleStart = null;
function dcim(req, res, { secure, scenario, prefix, path: routed, query }) {
  const notFound = () => deliver(req, res, 404, JSON.stringify({ detail: 'Not found.' }), 'ok');
  const devices = data.devices ?? [];
  const one = /^\/api\/dcim\/devices\/(\d+)\/(render-config\/)?$/.exec(routed);
  if (one) {
    const device = devices.find((d) => String(d.id) === one[1]);
    if (!device) return notFound();
    if (one[2]) {
      if (req.method !== 'POST') return notFound();
      const content = (data.render_configs ?? {})[one[1]];
      if (content === undefined) return deliver(req, res, 422, JSON.stringify({ detail: 'No configuration template found.' }), 'ok');
      return deliver(req, res, 200, JSON.stringify({ content }), scenario);
    }
    return req.method === 'GET' ? deliver(req, res, 200, JSON.stringify(device), scenario) : notFound();
  }
  const kind = /^\/api\/dcim\/(devices|cables)\/$/.exec(routed)?.[1];
  if (!kind || req.method !== 'GET') return notFound();
  if (kind === 'cables' && scenario === 'cables-403') {
    return deliver(req, res, 403, JSON.stringify({ detail: 'You do not have permission to perform this action.' }), 'ok');
  }
  const offset = Math.max(0, Number(query.get('offset') ?? 0) || 0);
  if (kind === 'devices' && query.has('exclude')) {
    if (scenario === 'no-exclude' || (scenario === 'no-exclude-later' && offset > 0)) {
      return deliver(req, res, 400, JSON.stringify({ exclude: ['Unknown field.'] }), 'ok');
    }
  }
  let records = kind === 'devices' ? devices : (data.cables ?? []);
  if (kind === 'devices' && query.has('name')) {
    const name = query.get('name');
    records = records.filter((d) =>
      scenario === 'loose-name'
        ? String(d.name ?? '')
            .toLowerCase()
            .includes(name.toLowerCase())
        : d.name === name,
    );
  }
  if (scenario === 'bare-array' && kind === 'devices') return deliver(req, res, 200, JSON.stringify(records), 'ok');
  const limit = Math.max(1, Math.min(Number(query.get('limit') ?? 50) || 50, pageCap));
  const host = req.headers.host ?? '127.0.0.1';
  const origin = `${secure ? 'https' : 'http'}://${host}`;
  const pageLink = (at) => {
    const q = new URLSearchParams(query);
    q.set('limit', String(limit));
    q.set('offset', String(at));
    return `${origin}${prefix}/api/dcim/${kind}/?${q.toString()}`;
  };
  const page = { count: records.length, next: null, previous: null, results: records.slice(offset, offset + limit) };
  if (offset + limit < records.length) page.next = pageLink(offset + limit);
  if (offset > 0) page.previous = pageLink(Math.max(0, offset - limit));
  if (kind === 'devices') {
    if (scenario === 'repeat-next') page.next = `${origin}${req.url}`;
    if (scenario === 'cycle-next' && offset === 0) cycleStart = `${origin}${req.url}`;
    if (scenario === 'cycle-next' && offset >= limit) page.next = cycleStart;
    if (scenario === 'endless-next') {
      page.results = [];
      page.next = pageLink(offset + limit);
    }
    if (scenario === 'foreign-next' && page.next) page.next = page.next.replace(`//${host}`, `//127.0.0.1:${foreign.address().port}`);
  }
  deliver(req, res, 200, JSON.stringify(page), scenario);
}

foreign.listen(0, '127.0.0.1', () => startPeer(answer, () => ({ foreignPort: foreign.address().port })));

// A phpIPAM REST API fake on loopback for the tests: sign-in, the envelope and the controllers read.
//
//   node server.mjs [--fixture FILE] [--app APP] [--app-code CODE] [--user NAME] [--password PASS]
//     [--session-token TOKEN]  (the token each sign-in issues; a random one each time unless given)
//     prints {"port":P} on one line; HTTP and HTTPS (self-signed) on P; ends when stdin closes.
//
// Base /api/APP/ (app "kalv" unless told). POST user/ with HTTP Basic NAME:PASS answers
// {code, success, data: {token, expires}}; every other request needs the header "token" (or "phpipam-token")
// holding CODE or an issued token, else 401 {"code":401,"success":false,"message":"Unauthorized"}.
// GET l2domains/, vlan/, subnets/, addresses/ and their "all/" forms, and vrf/ (which has no "all/" form: 400),
// answer {code, success, data: [...]} (a subnet's `vrfId` names a record of vrf/, "0" for none), and
// GET {controller}/{id}/ the one object (404 when there is none); an
// empty table answers the controller's own error (EMPTY_ANSWERS).
// POST /__data {l2domains, vlans, subnets, addresses, vrfs} replaces the records, GET /__data answers them;
//     GET /__log, DELETE /__log. Controller OPTIONS and the writes: see writes.mjs (with their scenarios).
// Scenarios (path prefix /s/<name>/): ssl-required (plain HTTP answers "SSL connection is required for API"),
// no-l2domains (that controller is missing), no-all (the "all/" forms fail), all-<fault> (addresses/all/
// answers 200 with a list that does not read: broken off, refused after it, or a first "data" replaced by a second;
// the plain addresses/ answers well), envelope-false (success false,
// no message), envelope-refused (success false with the server's own message), data-object (data is an object), login-header-token (the token only in a "phpipam-token"
// header), login-blank-token (a blank token in the body and one in a header), login-html (sign-in answers
// HTML), swapped-empty (vlan/ answers the address table's empty answer and addresses/ the VLAN table's),
// throttle[-date][-writes]-<code>-<n> (see common.mjs; POST /__data starts the count again), throttle-signin-<code>-<n> (the same
// for the sign-in POST only), plus the shared ones: bom, no-content-type, cut, delay-<ms>, html-403, non-json, deep.
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { commonFault, deliver, startPeer, throttled } from '../source_http/common.mjs';
import { controllerOf, options, write } from './writes.mjs';

const args = process.argv.slice(2);
const option = (name, fallback) => (args.includes(name) ? args[args.indexOf(name) + 1] : fallback);
const here = path.dirname(fileURLToPath(import.meta.url));
const app = option('--app', 'kalv');
const appCode = option('--app-code', 'app-code-0123456789abcdef');
const user = option('--user', 'ipam-reader');
const password = option('--password', 'S3cret pass');
const sessionToken = option('--session-token', null);
let data = JSON.parse(fs.readFileSync(option('--fixture', path.join(here, 'fixture.json')), 'utf8'));
const issued = new Set();
const throttleCounts = new Map(); // throttle scenario -> answers given

const envelope = (code, payload) => JSON.stringify({ code, success: true, data: payload, time: 0.004 });
const refusal = (code, message) => JSON.stringify({ code, success: false, message, time: 0.002 });

const controllers = { l2domains: 'l2domains', vlan: 'vlans', subnets: 'subnets', addresses: 'addresses', vrf: 'vrfs' };
// L2domains.php, Vlans.php, Subnets.php, Addresses.php and Vrfs.php on a table without rows.
const EMPTY_ANSWERS = {
  l2domains: [404, 'No domains configured'],
  vlans: [404, 'No vlans configured'],
  subnets: [500, 'Unable to read subnets'],
  addresses: [500, 'Unable to read addresses'],
  vrfs: [404, 'No vrfs configured'],
};

function signIn(req, res, scenario) {
  const header = req.headers.authorization ?? '';
  const given = header.startsWith('Basic ') ? Buffer.from(header.slice(6), 'base64').toString('utf8') : '';
  if (given !== `${user}:${password}`) {
    deliver(req, res, 401, refusal(401, 'Unauthorized'), 'ok');
    return;
  }
  const token = sessionToken ?? crypto.randomBytes(12).toString('hex');
  issued.add(token);
  if (scenario === 'login-html') {
    deliver(req, res, 200, '<html><body>Login page</body></html>', 'ok', 'text/html');
    return;
  }
  if (scenario === 'login-header-token' || scenario === 'login-blank-token') {
    res.setHeader('phpipam-token', token);
    const payload = scenario === 'login-blank-token' ? { token: '   ' } : { expires: '2099-01-01 00:00:00' };
    deliver(req, res, 200, envelope(200, payload), 'ok');
    return;
  }
  deliver(req, res, 200, envelope(200, { token, expires: '2099-01-01 00:00:00' }), scenario);
}

async function answer(req, res, { secure, scenario, path: routed, body }) {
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
  if (scenario === 'ssl-required' && !secure) {
    deliver(req, res, 503, refusal(503, 'SSL connection is required for API'), 'ok');
    return;
  }
  if (commonFault(req, res, scenario)) return;
  const base = `/api/${app}/`;
  if (!routed.startsWith(base)) {
    deliver(req, res, 404, refusal(404, 'Invalid application id'), 'ok');
    return;
  }
  const rest = routed.slice(base.length);
  if (rest === 'user/' && req.method === 'POST') {
    // throttle-signin-<code>-<n>: the proxy's throttle in front of the sign-in alone.
    const signInThrottle = /^throttle-signin-(\d+-\d+)$/.exec(scenario);
    if (signInThrottle && throttled(req, res, `throttle-${signInThrottle[1]}`, throttleCounts, refusal(429, 'Too Many Requests'))) return;
    signIn(req, res, scenario);
    return;
  }
  const token = req.headers.token ?? req.headers['phpipam-token'] ?? '';
  if (token !== appCode && !issued.has(token)) {
    deliver(req, res, 401, refusal(401, 'Unauthorized'), 'ok');
    return;
  }
  // In front of the server as a proxy would be: after sign-in, so the writes' form counts record writes only.
  if (throttled(req, res, scenario, throttleCounts, refusal(429, 'Too Many Requests'))) return;
  const target = controllerOf(rest);
  if (target && req.method === 'OPTIONS') {
    const [code, answer] = options(scenario);
    deliver(req, res, code, JSON.stringify(answer), 'ok');
    return;
  }
  if (target && req.method === 'GET' && target.id !== undefined && target.id !== 'all') {
    const idKey = target.key === 'vlans' ? 'vlanId' : 'id';
    const record = (data[target.key] ?? []).find((r) => String(r[idKey] ?? r.id) === target.id);
    if (record) deliver(req, res, 200, envelope(200, record), scenario);
    else deliver(req, res, 404, refusal(404, 'Object not found'), 'ok');
    return;
  }
  if (target && (req.method === 'POST' || req.method === 'PATCH')) {
    const [code, answer] = write(data, target.key, req.method, target.id, body, scenario);
    if (typeof answer === 'string') deliver(req, res, code, answer, 'ok', 'text/html');
    else deliver(req, res, code, JSON.stringify(answer), 'ok');
    return;
  }
  const match = /^([a-z0-9]+)\/(all\/)?$/.exec(rest);
  const key = match ? controllers[match[1]] : undefined;
  if (!key || req.method !== 'GET' || (scenario === 'no-l2domains' && key === 'l2domains')) {
    deliver(req, res, 404, refusal(404, 'Invalid controller'), 'ok');
    return;
  }
  // "late-<fault>": every table answers but the addresses (read last, one object at a time), which meet the fault.
  const late = /^late-(.+)$/.exec(scenario);
  if (late) {
    scenario = key === 'addresses' ? late[1] : 'ok';
    if (commonFault(req, res, scenario)) return;
    if (scenario === 'false-after-data') {
      const refused = { code: 200, data: data[key] ?? [], success: false, message: 'Subnet is locked' };
      deliver(req, res, 200, JSON.stringify(refused), 'ok');
      return;
    }
  }
  // The VRF controller has no "all/" form: it reads "all" as an id.
  if (key === 'vrfs' && match[2]) {
    deliver(req, res, 400, refusal(400, 'Vrf Id must be numeric'), 'ok');
    return;
  }
  // The address table's "all/" form answers 200 with a list that does not read as it came: it breaks off after its
  // first object, is refused after it, or is a first "data" that a second one replaces. The plain controller
  // answers well.
  const allFault = /^all-(broken|refused|data-twice)$/.exec(scenario);
  if (allFault && key === 'addresses' && match[2]) {
    const rows = JSON.stringify(data[key] ?? []);
    const stale = JSON.stringify([{ id: '99', subnetId: '8', ip: '10.30.1.99', description: 'stale', tag: '2' }]);
    const texts = {
      broken: () => {
        const whole = envelope(200, data[key] ?? []);
        return whole.slice(0, whole.indexOf('},{') + 3);
      },
      refused: () => `{"code":200,"data":${rows},"success":false,"message":"Subnet is locked"}`,
      'data-twice': () => `{"code":200,"success":true,"data":${stale},"data":${rows},"time":0.004}`,
    };
    deliver(req, res, 200, texts[allFault[1]](), 'ok');
    return;
  }
  if (allFault && key === 'addresses') scenario = 'ok';
  if (scenario === 'no-all' && match[2]) {
    deliver(req, res, 404, refusal(404, 'Controller not found'), 'ok');
    return;
  }
  if (scenario === 'envelope-false') {
    deliver(req, res, 200, JSON.stringify({ code: 200, success: false }), 'ok');
    return;
  }
  if (scenario === 'envelope-refused') {
    deliver(req, res, 200, JSON.stringify({ code: 200, success: false, message: 'Subnet is locked' }), 'ok');
    return;
  }
  if (scenario === 'data-object') {
    deliver(req, res, 200, envelope(200, { note: 'not a list' }), 'ok');
    return;
  }
  if (scenario === 'swapped-empty' && (key === 'vlans' || key === 'addresses')) {
    const [code, message] = key === 'vlans' ? [500, 'Unable to read addresses'] : [404, 'No vlans configured'];
    deliver(req, res, code, refusal(code, message), 'ok');
    return;
  }
  // The real controllers answer an empty table with an error of their own.
  const rows = data[key] ?? [];
  if (rows.length === 0) {
    const [code, message] = EMPTY_ANSWERS[key];
    deliver(req, res, code, refusal(code, message), 'ok');
    return;
  }
  deliver(req, res, 200, envelope(200, rows), scenario);
}

startPeer(answer);

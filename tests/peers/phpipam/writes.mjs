// The phpIPAM fake's controller OPTIONS and writes, in phpIPAM's envelope.
//
// OPTIONS {l2domains,vlan,subnets,addresses}/ answers 200 {code, success, data: {methods}}, 404 "Invalid
// controller" under the scenario no-options, and <code> with that status's own words under options-<code>.
// POST l2domains/, vlan/, addresses/ create (201 {code, success, message, id}); PATCH
// l2domains/, vlan/, subnets/ take the id in the body, PATCH addresses/{id}/ in the path (200 {code, success,
// message}). Refused like phpIPAM: 400 {success false, message} for a missing name or number, a domainId or
// subnetId that does not exist, an address outside its subnet, a non-numeric tag; an update naming a subnet's
// `subnet` ("Subnet cannot be changed") or `mask` ("To change mask use resize method"), or an address's `ip`
// ("IP address cannot be changed") or `subnetId` ("Subnet cannot be changed"); 409 for an address already in
// the subnet; 404 for an unknown id. `fail_writes` in the data (names, "subnet/mask", addresses or "id:N")
// answers 500. An address written without `tag` gets tag 2 ("Used"), as phpIPAM resets it. Scenarios:
// write-data-text (`data` is a text, no `id`), write-false (200 with success false and
// a message), write-false-silent (the same without message).
import { STATUS_CODES } from 'node:http';

const CONTROLLERS = { l2domains: 'l2domains', vlan: 'vlans', subnets: 'subnets', addresses: 'addresses' };
const ID_KEYS = { l2domains: 'id', vlans: 'vlanId', subnets: 'id', addresses: 'id' };

// An address as [bits, value]: IPv4 in 32 bits, IPv6 (without zone or dotted tail) in 128; null when unreadable.
function address(text) {
  const t = String(text ?? '');
  const m = /^(\d{1,3})\.(\d{1,3})\.(\d{1,3})\.(\d{1,3})$/.exec(t);
  if (m) {
    if (m.slice(1).some((p) => Number(p) > 255)) return null;
    return [32, m.slice(1).reduce((acc, p) => acc * 256n + BigInt(p), 0n)];
  }
  if (!/^[0-9a-fA-F:]+$/.test(t) || t.split('::').length > 2) return null;
  const [head, tail] = t.includes('::') ? t.split('::') : [t, undefined];
  const groups = (part) => (part ? part.split(':') : []);
  const left = groups(head);
  const right = groups(tail);
  const missing = 8 - left.length - right.length;
  if ((tail === undefined && missing !== 0) || (tail !== undefined && missing < 1)) return null;
  const all = [...left, ...Array(tail === undefined ? 0 : missing).fill('0'), ...right];
  if (all.some((g) => !/^[0-9a-fA-F]{1,4}$/.test(g))) return null;
  return [128, all.reduce((acc, g) => acc * 65536n + BigInt(parseInt(g, 16)), 0n)];
}

function inside(ip, subnet) {
  const a = address(ip);
  const base = address(subnet.subnet);
  const mask = Number(subnet.mask);
  if (!a || !base || a[0] !== base[0] || !(mask >= 0 && mask <= base[0])) return false;
  const shift = BigInt(base[0] - mask);
  return a[1] >> shift === base[1] >> shift;
}

export function controllerOf(rest) {
  const m = /^([a-z0-9]+)\/(?:([^/]+)\/)?$/.exec(rest);
  if (!m || !CONTROLLERS[m[1]]) return null;
  return { key: CONTROLLERS[m[1]], id: m[2] };
}

export function options(scenario) {
  if (scenario === 'no-options') return [404, { code: 404, success: false, message: 'Invalid controller' }];
  const status = /^options-(\d+)$/.exec(scenario);
  if (status) return [Number(status[1]), { code: Number(status[1]), success: false, message: STATUS_CODES[status[1]] }];
  return [200, { code: 200, success: true, data: { methods: ['GET', 'POST', 'PATCH', 'DELETE'] } }];
}

const text = (v) => (v === null || v === undefined ? null : String(v));

// [status, answer object | text] for a write, changing `data` when it is accepted.
export function write(data, key, method, pathId, rawBody, scenario) {
  let body;
  try {
    body = JSON.parse(rawBody);
  } catch {
    return [400, { code: 400, success: false, message: 'Invalid JSON' }];
  }
  if (body === null || typeof body !== 'object' || Array.isArray(body)) return [400, { code: 400, success: false, message: 'Invalid request' }];
  const records = (data[key] ??= []);
  const idKey = ID_KEYS[key];
  const creating = method === 'POST';
  if (creating && (key === 'subnets' || pathId !== undefined)) return [400, { code: 400, success: false, message: 'Invalid method' }];
  if (!creating && method !== 'PATCH') return [405, { code: 405, success: false, message: 'Method not allowed' }];
  const id = key === 'addresses' ? pathId : body.id;
  if (!creating && (key === 'addresses') !== (pathId !== undefined)) return [400, { code: 400, success: false, message: 'Invalid id location' }];
  const index = creating ? -1 : records.findIndex((r) => String(r[idKey] ?? r.id) === String(id));
  if (!creating && index < 0) return [404, { code: 404, success: false, message: 'Object not found' }];
  // The real controllers test these with isset(): a member sent as null passes.
  const given = (name) => body[name] !== undefined && body[name] !== null;
  if (!creating && key === 'subnets') {
    if (given('subnet')) return [400, { code: 400, success: false, message: 'Subnet cannot be changed' }];
    if (given('mask')) return [400, { code: 400, success: false, message: 'To change mask use resize method' }];
  }
  if (!creating && key === 'addresses') {
    if (given('ip')) return [400, { code: 400, success: false, message: 'IP address cannot be changed' }];
    if (given('subnetId')) return [400, { code: 400, success: false, message: 'Subnet cannot be changed' }];
  }
  const current = creating ? {} : records[index];
  const merged = { ...current, ...body };
  const identity = key === 'subnets' ? `${merged.subnet}/${merged.mask}` : key === 'addresses' ? merged.ip : merged.name;
  if ((data.fail_writes ?? []).includes(identity) || (!creating && (data.fail_writes ?? []).includes(`id:${id}`))) {
    return [500, '<b>Fatal error</b>: scripted failure'];
  }
  const refuse = (message) => [400, { code: 400, success: false, message }];
  const record = { ...current };
  for (const [name, value] of Object.entries(body)) {
    if (name === 'id') continue;
    record[name] = value === null ? null : typeof value === 'number' ? String(value) : value;
  }
  if (key === 'l2domains' && !text(record.name)) return refuse('Name is mandatory');
  if (key === 'vlans') {
    if (!text(record.name) || !/^\d+$/.test(text(record.number) ?? '')) return refuse('Name and number are mandatory');
    if (record.domainId !== null && record.domainId !== undefined && !(data.l2domains ?? []).some((d) => String(d.id) === String(record.domainId)))
      return refuse('Invalid L2 domain');
    if (record.domainId === null || record.domainId === undefined) record.domainId = '1';
  }
  if (key === 'subnets' && (!address(record.subnet) || !(Number(record.mask) >= 0 && Number(record.mask) <= address(record.subnet)[0]))) {
    return refuse('Invalid subnet');
  }
  if (key === 'addresses') {
    const subnet = (data.subnets ?? []).find((s) => String(s.id) === String(record.subnetId) && s.isFolder !== '1');
    if (!subnet) return refuse('Invalid subnet Id');
    if (!inside(record.ip, subnet)) return refuse(`IP address not in selected subnet! (${record.ip})`);
    if ('tag' in body && !/^-?\d+$/.test(String(body.tag))) return refuse('Invalid tag');
    // The controller sets the state of an address written without a tag to its default, 2 ("Used").
    if (!('tag' in body) || body.tag === null) record.tag = '2';
    if (records.some((r, i) => i !== index && r.ip === record.ip && String(r.subnetId) === String(record.subnetId))) {
      return [409, { code: 409, success: false, message: 'IP address already exists' }];
    }
  }
  const noun = { l2domains: 'L2 domain', vlans: 'Vlan', subnets: 'Subnet', addresses: 'Address' }[key];
  if (scenario === 'write-false') return [200, { code: 400, success: false, message: `${noun} refused by scripted rule` }];
  if (scenario === 'write-false-silent') return [200, { code: 400, success: false }];
  if (creating) {
    record[idKey] = String(records.reduce((max, r) => Math.max(max, Number(r[idKey] ?? r.id) || 0), 0) + 1);
    records.push(record);
  } else {
    records[index] = record;
  }
  const verb = creating ? 'created' : 'updated';
  if (scenario === 'write-data-text') return [creating ? 201 : 200, { code: creating ? 201 : 200, success: true, data: `${noun} ${verb}` }];
  const answer = { code: creating ? 201 : 200, success: true, message: `${noun} ${verb}` };
  if (creating) answer.id = record[idKey];
  return [creating ? 201 : 200, answer];
}

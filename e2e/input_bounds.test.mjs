// Hostile JSON at every door of the core: each entry point is refused past the nesting bound with one clear
// error, and the core keeps answering afterwards.
import assert from 'node:assert/strict';
import { existsSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { before, describe, test } from 'node:test';

import { useBridgeSuite } from './bridge.mjs';

const tooDeep = 'JSON nested deeper than 128 levels';

// Built as text: the values are far too deep for JSON.stringify.
const objects = (levels) => '{"a":'.repeat(levels) + '1' + '}'.repeat(levels);
const arrays = (levels) => '['.repeat(levels) + '1' + ']'.repeat(levels);

let data;
let bridge;

const suite = useBridgeSuite({ prefix: 'kalvenor-e2e-bounds-', browser: false, signIn: false });

before(async () => ({ data, bridge } = await suite.ready));

async function post(path, text) {
  const response = await fetch(`${bridge.url}${path}`, {
    method: 'POST',
    headers: { Authorization: `Bearer ${bridge.token}` },
    body: text,
  });
  return response.json();
}

describe('nesting bound', () => {
  test('deep JSON is refused at every entry point and the core keeps answering', async () => {
    // Each row: the door, the body, and whether a signed-in administrator is needed to reach the code behind it.
    const rows = [
      { label: 'command payload, signed out', path: '/invoke/agent_upsert_step', body: `{"payload":${objects(66000)}}` },
      {
        label: 'audit detail past the redaction walk',
        signedIn: true,
        path: '/invoke/commercial_record_audit',
        body: `{"action":"device.created","target":"devices","detail":${arrays(19000)}}`,
      },
      {
        label: 'store service value',
        path: '/service/store/set',
        body: `{"path":"devices.json","key":"k","value":${arrays(30000)}}`,
        absent: 'devices.json',
      },
      {
        label: 'store file read from disk',
        path: '/service/store/get',
        file: ['topology.json', `{"k":${arrays(30000)}}`],
        body: '{"path":"topology.json","key":"k"}',
        contains: true,
      },
      { label: 'one level past the bound', path: '/invoke/test_echo_value', body: `{"value":${arrays(128)}}` },
      { label: 'mixed objects and arrays past the bound', path: '/invoke/test_echo_value', body: `{"value":${'[{"a":'.repeat(64)}1${'}]'.repeat(64)}}` },
      { label: 'the request body itself', path: '/service/store/get', body: arrays(129) },
    ];
    let signedIn = false;
    for (const row of rows) {
      if (row.signedIn && !signedIn) {
        const admin = await post('/invoke/commercial_init_admin', '{"username":"root","password":"Bounds-pass1"}');
        assert.equal(admin.ok, true, JSON.stringify(admin));
        signedIn = true;
      }
      if (row.file) writeFileSync(join(data.path, row.file[0]), row.file[1]);
      const answer = await post(row.path, row.body);
      assert.equal(answer.ok, false, row.label);
      if (row.contains) assert.ok(answer.error.includes(tooDeep), `${row.label}: ${answer.error}`);
      else assert.equal(answer.error, tooDeep, row.label);
      if (row.absent) assert.ok(!existsSync(join(data.path, row.absent)), row.label);
    }

    // At the bound (the arguments object is the first level) the value goes through whole.
    const atBound = await post('/invoke/test_echo_value', `{"value":${arrays(127)}}`);
    assert.equal(atBound.ok, true, JSON.stringify(atBound).slice(0, 200));
    assert.equal(JSON.stringify(atBound.value), arrays(127));
    const session = await post('/invoke/commercial_current_session', '{}');
    assert.deepEqual([session.ok, session.value.username], [true, 'root']);
  });
});

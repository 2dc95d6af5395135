// The IP address store commands against a real ipam.db through the loopback test bridge.
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';

import { startBridge, tempDir } from './bridge.mjs';

let data;
let bridge;

async function invoke(name, args = {}) {
  const response = await bridge.request('POST', `/invoke/${name}`, args);
  return response.json();
}

before(async () => {
  data = tempDir('kalvenor-e2e-ipam-');
  bridge = await startBridge(data.path, { testCommands: false });
});

after(async () => {
  await bridge?.stop();
  data?.remove();
});

describe('the IP address store over the bridge', () => {
  test('refuses before sign-in, then saves, lists, reviews and deletes a prefix', async () => {
    assert.deepEqual(await invoke('ipam_list_prefixes'), { ok: false, error: '请先登录后再操作。' });
    assert.equal((await invoke('commercial_init_admin', { username: 'admin', password: 'Kalvenor#2026' })).ok, true);
    assert.equal((await invoke('commercial_login', { username: 'admin', password: 'Kalvenor#2026' })).ok, true);

    const saved = await invoke('ipam_upsert_prefix', { input: { prefix_cidr: ' 10.1.2.3/24 ', review_status: 'pending' } });
    assert.equal(saved.ok, true, JSON.stringify(saved));
    assert.equal(saved.value.prefix.prefix_cidr, '10.1.2.0/24');
    assert.deepEqual(saved.value.external_refs, []);
    assert.ok(existsSync(join(data.path, 'ipam.db')));

    const v6 = await invoke('ipam_upsert_prefix', { input: ['v6', '2001:DB8::/32', null, 'lab', null] });
    assert.equal(v6.value.prefix.prefix_cidr, '2001:db8::/32');

    const listed = await invoke('ipam_list_prefixes');
    assert.deepEqual(listed.value.map((p) => [p.prefix_cidr, p.total_addresses]), [['10.1.2.0/24', 256], ['2001:db8::/32', 0]]);
    assert.equal((await invoke('ipam_get_prefix_detail', { id: 'v6' })).value.prefix.user_note, 'lab');

    const overview = await invoke('ipam_get_overview');
    assert.equal(overview.value.prefixes, 2);
    assert.equal(overview.value.pending_reviews, 1);

    const reviewed = await invoke('ipam_update_review_status', {
      request: { object_type: 'prefixes', ids: [saved.value.prefix.id], review_status: 'approved' },
    });
    assert.deepEqual(reviewed, { ok: true, value: { updated: 1 } });
    assert.deepEqual(await invoke('ipam_delete_prefix', { id: 'v6' }), { ok: true, value: null });
    assert.equal((await invoke('ipam_get_overview')).value.prefixes, 1);
    assert.equal((await invoke('ipam_get_overview')).value.pending_reviews, 0);
    assert.deepEqual(await invoke('ipam_get_prefix_detail', { id: 'v6' }), { ok: true, value: null });
  });
});

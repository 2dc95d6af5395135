// The IP address store commands against a real ipam.db through the loopback test bridge.
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import { join } from 'node:path';
import { before, describe, test } from 'node:test';

import { useBridgeSuite } from './bridge.mjs';

let data;
let bridge;

async function invoke(name, args = {}) {
  const response = await bridge.request('POST', `/invoke/${name}`, args);
  return response.json();
}

const suite = useBridgeSuite({ prefix: 'kalvenor-e2e-ipam-', bridge: { testCommands: false }, browser: false, signIn: false });

before(async () => ({ data, bridge } = await suite.ready));

describe('the IP address store over the bridge', () => {
  test('refuses before sign-in, then saves, lists, reviews and deletes a prefix', async () => {
    assert.deepEqual(await invoke('ipam_list_prefixes'), { ok: false, error: '请先登录后再操作。', errorKind: 'signInFirst', errorParams: {} });
    assert.equal((await invoke('commercial_init_admin', { username: 'admin', password: 'Kalvenor#2026' })).ok, true);
    assert.equal((await invoke('commercial_login', { username: 'admin', password: 'Kalvenor#2026' })).ok, true);

    const saved = await invoke('ipam_upsert_prefix', { input: { prefix_cidr: ' 10.1.2.3/24 ', review_status: 'pending' } });
    assert.equal(saved.ok, true, JSON.stringify(saved));
    assert.equal(saved.value.prefix.prefix_cidr, '10.1.2.0/24');
    assert.deepEqual(saved.value.external_refs, []);
    assert.ok(existsSync(join(data.path, 'ipam.db')));

    const v6 = await invoke('ipam_upsert_prefix', { input: ['v6', '2001:DB8::/32', null, 'lab', null, null] });
    assert.equal(v6.value.prefix.prefix_cidr, '2001:db8::/32');

    const listed = await invoke('ipam_list_prefixes');
    assert.deepEqual(
      listed.value.map((p) => [p.prefix_cidr, p.total_addresses]),
      [
        ['10.1.2.0/24', 256],
        ['2001:db8::/32', '79228162514264337593543950336'],
      ],
    );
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

  test('keeps VLAN groups, VLANs, addresses, ranges and trace jobs', async () => {
    const group = await invoke('ipam_upsert_vlan_group', { input: { id: 'g1', name: 'Campus' } });
    assert.equal(group.ok, true, JSON.stringify(group));
    const vlan = await invoke('ipam_upsert_vlan', { input: [null, 100, 'Office', 'g1', null, 'note', null] });
    assert.equal(vlan.value.vlan.vlan_group_name, 'Campus');
    assert.deepEqual(await invoke('ipam_delete_vlan_group', { id: 'g1' }), { ok: true, value: null });
    const vlans = await invoke('ipam_list_vlans');
    assert.deepEqual(
      vlans.value.map((v) => [v.vlan_id, v.vlan_group_id, v.vlan_group_name]),
      [[100, 'g1', null]],
    );
    assert.equal((await invoke('ipam_list_vlan_groups')).value.length, 0);

    const v6again = await invoke('ipam_upsert_prefix', { input: { prefix_cidr: '2001:db8::/32' } });
    assert.equal(v6again.ok, true, JSON.stringify(v6again));
    const address = await invoke('ipam_upsert_ip_address', { input: { address_cidr: ' 10.1.2.10 ' } });
    assert.equal(address.value.ip.address_cidr, '10.1.2.10/32');
    assert.equal(address.value.ip.prefix_cidr, '10.1.2.0/24');
    assert.deepEqual(await invoke('ipam_upsert_ip_address', { input: { address_cidr: '10.1.2.10/33' } }), {
      ok: false,
      error: 'IPv4 掩码长度无效: 10.1.2.10/33',
      errorKind: 'ipam.badIpv4Length',
      errorParams: { value: '10.1.2.10/33' },
    });
    const range = await invoke('ipam_upsert_ip_range', { input: { start_ip: '0.0.0.0', end_ip: '255.255.255.255' } });
    assert.equal(range.ok, true, JSON.stringify(range));
    assert.equal(range.value.range.size, 4294967296);
    const ranges = await invoke('ipam_list_ip_ranges');
    assert.deepEqual(
      ranges.value.map((r) => r.size),
      [4294967296],
    );
    assert.equal((await invoke('ipam_get_ip_address_detail', { id: address.value.ip.id })).value.ip.host_ip, '10.1.2.10');

    const job = await invoke('ipam_create_terminal_trace_job', { request: { query_ip: ' 10.1.2.10 ' } });
    assert.equal(job.value.status, 'queued');
    const result = { hops: [{ device: 'sw1', port: 'Gi0/1' }] };
    const finished = await invoke('ipam_update_terminal_trace_job', {
      request: { id: job.value.id, status: 'found', result_json: result, finished: true },
    });
    assert.deepEqual(finished.value.result_json, result);
    const frozen = await invoke('ipam_update_terminal_trace_job', { request: { id: job.value.id, status: 'running' } });
    assert.deepEqual(frozen.value, finished.value);
    assert.deepEqual((await invoke('ipam_list_terminal_trace_jobs', { limit: 0 })).value, [finished.value]);
    assert.deepEqual(await invoke('ipam_delete_terminal_trace_job', { id: job.value.id }), { ok: true, value: null });
    assert.deepEqual((await invoke('ipam_list_terminal_trace_jobs')).value, []);
  });
});

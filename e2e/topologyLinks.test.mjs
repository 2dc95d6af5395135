// Links on the topology page in headless Chromium against the real core: a link drawn from handle to handle and
// one through the dialog from the pool, the dialog's refusals, deleting a manual link from both ends, the NetBox
// and discovered-link refusals that write nothing, the trusted baseline from the edge and the device panel, going
// to a peer, the PDF export read back, a user without "device.link.write", the English texts; then SNMP link
// monitoring against snmpd on loopback.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { inflateSync } from 'node:zlib';

import {
  answerDialog,
  callService,
  invokeCommand,
  openDevicePageIn,
  openTopologyPageIn,
  peerLauncher,
  peersSkip as peerSkip,
  setLanguage as setLanguageOn,
  startPeers,
  stopPeers,
  storedDevices,
  takeNotice as takeNoticeOn,
  useBridgeSuite,
  waitForToast,
} from './bridge.mjs';

const adminPassword = 'Kalvenor#2026';
const otherPassword = 'Linker#2026';

let browser;
let data;
let bridge;
let page;
let ids;

const command = (name, args) => invokeCommand(bridge, name, args);
const takeNotice = () => takeNoticeOn(page);
const card = (id) => page.locator(`.kv-topo-card[data-device-id="${id}"]`);
const edge = (id) => page.locator(`[data-testid="rf__edge-${id}"]`);
const edgePanel = () => page.getByTestId('topology-edge-panel');
const devicePanel = () => page.getByTestId('topology-device-panel');

async function relationsOf(id) {
  return (await storedDevices(bridge)).find((device) => device.id === id)?.metadata?.linkRelations ?? [];
}

async function openTopology() {
  await page?.close();
  page = await openTopologyPageIn(browser, bridge);
}

/** Waits (up to about 30 s) until the view has settled after its first fit: a card's box the same on two reads in a row. */
async function settled(id) {
  await card(id).waitFor({ timeout: 30000 });
  /** @type {{ x: number, y: number } | null} */
  let before = null;
  for (let attempt = 0; attempt < 200; attempt += 1) {
    const box = await card(id).boundingBox();
    if (before && box && Math.abs(box.x - before.x) < 0.5 && Math.abs(box.y - before.y) < 0.5) return;
    before = box;
    await page.waitForTimeout(150);
  }
  throw new Error('the canvas did not settle');
}

/**
 * Clicks a link line at a point where the line itself is on top (a card or another line may cover its middle;
 * a straight line's box may also be zero wide, which the locator would call hidden).
 */
async function clickEdge(id) {
  // An open panel covers the right of the canvas.
  for (const panel of [edgePanel(), devicePanel()]) if ((await panel.count()) > 0) await panel.locator('header button').click();
  await edge(id).waitFor({ state: 'attached', timeout: 60000 });
  const point = await edge(id).evaluate((element) => {
    const path = element.querySelector('.react-flow__edge-interaction') ?? element.querySelector('path');
    const matrix = path.getScreenCTM();
    const length = path.getTotalLength();
    for (const fraction of [0.5, 0.4, 0.6, 0.3, 0.7, 0.2, 0.8, 0.1, 0.9]) {
      const local = path.getPointAtLength(length * fraction);
      const x = matrix.a * local.x + matrix.c * local.y + matrix.e;
      const y = matrix.b * local.x + matrix.d * local.y + matrix.f;
      if (element.contains(document.elementFromPoint(x, y))) return { x, y };
    }
    return null;
  });
  assert.ok(point, `no visible point on the line ${id}`);
  await page.mouse.click(point.x, point.y);
}

async function centre(locator) {
  const box = await locator.boundingBox();
  return { x: box.x + box.width / 2, y: box.y + box.height / 2 };
}

async function dragHandle(fromId, fromSide, toId, toSide) {
  const from = await centre(card(fromId).locator(`.react-flow__handle-${fromSide}`));
  const to = await centre(card(toId).locator(`.react-flow__handle-${toSide}`));
  await page.mouse.move(from.x, from.y);
  await page.mouse.down();
  for (let step = 1; step <= 12; step += 1) {
    await page.mouse.move(from.x + ((to.x - from.x) * step) / 12, from.y + ((to.y - from.y) * step) / 12);
  }
  await page.mouse.up();
}

// The data directory is the core's: what the operator saves goes beside it.
const suite = useBridgeSuite({ prefix: 'kalvenor-topology-links-', dataDir: 'app', password: adminPassword });

before(async () => {
  ({ browser, data, bridge } = await suite.ready);
  const arranger = await command('commercial_upsert_role', {
    request: { name: 'arranger', permissions: ['device.read', 'device.write', 'topology.read', 'topology.write'] },
  });
  await command('commercial_upsert_user', {
    request: { username: 'arranger', roleId: arranger.id, enabled: true, password: otherPassword },
  });
  page = await openDevicePageIn(browser, bridge);
  ids = await page.evaluate(async () => {
    const store = window.__kalvenorDevices;
    const a = await store.createDevice({ name: 'SW-A', ip: '10.0.0.1', vendor: 'Ruijie', deviceType: 'switch' });
    const b = await store.createDevice({ name: 'SW-B', ip: '10.0.0.2', vendor: 'Ruijie', deviceType: 'switch' });
    const c = await store.createDevice({ name: 'SW-C', ip: '10.0.0.3', vendor: 'Ruijie', deviceType: 'switch' });
    const d = await store.createDevice({ name: 'SW-D', ip: '10.0.0.4', vendor: 'Ruijie', deviceType: 'switch' });
    const discovered = (id, peer, local, port) => ({
      id: `cmd-${id}`,
      linkGroupId: 'cmd-group',
      type: 'peer',
      localInterface: local,
      peerDeviceId: peer,
      peerInterface: port,
      source: 'command',
      status: 'unknown',
      confirmed: false,
    });
    const netbox = {
      id: 'netbox-cable-7-d',
      type: 'peer',
      localInterface: 'GE0/0/9',
      peerDeviceId: a.id,
      peerInterface: 'GE0/0/9',
      source: 'netbox',
      confirmed: false,
    };
    await store.updateDevice(c.id, { metadata: { linkRelations: [discovered('c', d.id, 'GE0/0/1', 'GE0/0/2')] } });
    await store.updateDevice(d.id, { metadata: { linkRelations: [discovered('d', c.id, 'GE0/0/2', 'GE0/0/1'), netbox] } });
    return { a: a.id, b: b.id, c: c.id, d: d.id };
  });
  // A layout saved before: SW-B, without links or a position of its own, waits in the pool.
  await callService(bridge, 'store', 'load', { path: 'topology.json', defaults: {} });
  await callService(bridge, 'store', 'set', { path: 'topology.json', key: 'layoutSnapshot', value: { layers: [], devicePositions: {}, updatedAt: 1 } });
  await callService(bridge, 'store', 'save', { path: 'topology.json' });
});

describe('links on the topology page', () => {
  test('a link drawn from handle to handle is saved on both ends, shown, and deleted from both ends', async () => {
    await openTopology();
    await settled(ids.a);
    await settled(ids.c);
    await dragHandle(ids.a, 'bottom', ids.c, 'top');
    const dialog = page.getByRole('dialog', { name: '新建人工链路' });
    await dialog.waitFor();
    assert.equal(await dialog.getByTestId('link-local-device').inputValue(), ids.a);
    assert.equal(await dialog.getByTestId('link-peer-device').inputValue(), ids.c);

    await dialog.getByTestId('link-local-interface').fill('GigabitEthernet0/0/5');
    await dialog.getByRole('button', { name: '保存链路' }).click();
    assert.match(await takeNotice(), /链路信息不完整[\s\S]*请选择两端设备，并填写或选择两端接口。/);
    await dialog.getByTestId('link-peer-interface').fill('GE0/0/6');
    await dialog.getByRole('button', { name: '保存链路' }).click();
    await waitForToast(page, '链路已创建');
    assert.equal(await dialog.count(), 0);

    const [onA] = (await relationsOf(ids.a)).filter((relation) => relation.source === 'manual');
    const [onC] = (await relationsOf(ids.c)).filter((relation) => relation.source === 'manual');
    assert.equal(onA.linkGroupId, onC.linkGroupId);
    assert.deepEqual([onA.localInterface, onA.peerInterface, onC.localInterface, onC.peerDeviceId], ['GigabitEthernet0/0/5', 'GE0/0/6', 'GE0/0/6', ids.a]);
    await edge(onA.linkGroupId).waitFor({ state: 'attached' });
    assert.match(await page.locator(`.kv-topo-line-label[data-edge-id="${onA.linkGroupId}"]`).innerText(), /GE0\/0\/5 - GE0\/0\/6/);

    await clickEdge(onA.linkGroupId);
    await edgePanel().waitFor();
    assert.match(await edgePanel().innerText(), /链路详情[\s\S]*人工[\s\S]*已确认/);
    await edgePanel().getByRole('button', { name: '删除人工链路' }).click();
    await waitForToast(page, '链路已删除');
    assert.equal(
      (await relationsOf(ids.a)).some((relation) => relation.source === 'manual'),
      false,
    );
    assert.equal(
      (await relationsOf(ids.c)).some((relation) => relation.source === 'manual'),
      false,
    );
    assert.equal((await relationsOf(ids.c)).length, 1, 'the discovered link stays');
    await edge(onA.linkGroupId).waitFor({ state: 'detached' });
    assert.equal(await edgePanel().count(), 0);
  });

  test('the pool opens the dialog for its device; the link is written to both ends and the device leaves the pool', async () => {
    await page.getByRole('button', { name: /未连接设备/ }).click();
    await page.locator(`.kv-topo-pool li[data-device-id="${ids.b}"]`).getByRole('button', { name: '建链' }).click();
    const dialog = page.getByRole('dialog', { name: '新建人工链路' });
    await dialog.waitFor();
    assert.equal(await dialog.getByTestId('link-local-device').inputValue(), ids.b);
    await dialog.getByTestId('link-type').selectOption('aggregate');
    await dialog.getByTestId('link-group').fill('Eth-Trunk1');
    await dialog.getByTestId('link-member-0-local').fill('GE0/0/1');
    await dialog.getByTestId('link-member-0-peer').selectOption(ids.a);
    await dialog.getByTestId('link-member-0-port').fill('GE0/0/11');
    await dialog.getByRole('button', { name: '保存链路' }).click();
    assert.match(await takeNotice(), /聚合链路信息不完整/);
    await dialog.getByTestId('link-member-1-local').fill('GE0/0/2');
    await dialog.getByTestId('link-member-1-peer').selectOption(ids.a);
    await dialog.getByTestId('link-member-1-port').fill('GE0/0/12');
    await dialog.getByRole('button', { name: '保存链路' }).click();
    // The dialog closes once both ends are written; the first test's toast of the same words may still show.
    await dialog.waitFor({ state: 'detached', timeout: 60000 });
    await waitForToast(page, '链路已创建');

    const [onB] = await relationsOf(ids.b);
    const [onA] = await relationsOf(ids.a);
    assert.equal(onB.aggregationGroup, 'Eth-Trunk1');
    assert.deepEqual(
      onA.members.map((member) => [member.localInterface, member.peerDeviceId, member.peerInterface]),
      [
        ['GE0/0/11', ids.b, 'GE0/0/1'],
        ['GE0/0/12', ids.b, 'GE0/0/2'],
      ],
    );
    await card(ids.b).waitFor();
  });

  test('NetBox and discovered links are refused and nothing is written', async () => {
    const before = JSON.stringify(await storedDevices(bridge));
    await clickEdge('netbox-cable-7');
    await edgePanel().getByRole('button', { name: 'NetBox 链路只读' }).click();
    assert.match(await takeNotice(), /NetBox 链路不可直接删除/);
    await clickEdge('cmd-group');
    await edgePanel().getByRole('button', { name: '删除人工链路' }).click();
    assert.match(await takeNotice(), /无法删除链路[\s\S]*该链路来自 LLDP\/CDP 命令发现/);
    assert.equal(JSON.stringify(await storedDevices(bridge)), before);
  });

  test('confirming a discovered link from the edge panel confirms both ends', async () => {
    await clickEdge('cmd-group');
    assert.match(await edgePanel().innerText(), /命令发现[\s\S]*待确认/);
    await edgePanel().getByRole('button', { name: '确认为可信基线' }).click();
    await waitForToast(page, /链路已确认[\s\S]*拓扑链路可信基线已与设备管理链路关系同步。/);
    for (const id of [ids.c, ids.d]) {
      const relation = (await relationsOf(id)).find((item) => item.linkGroupId === 'cmd-group');
      assert.equal(relation.confirmed, true);
      assert.equal(relation.confirmedBy, 'workbench-approved-user');
      assert.ok(relation.lastVerifiedAt);
    }
    await page.waitForFunction(() => document.querySelector('[data-testid="topology-edge-panel"]')?.innerText.includes('已确认'));
    assert.equal(await edgePanel().getByRole('button', { name: '确认为可信基线' }).count(), 0);
  });

  test('the device panel lists relations, confirms one, and goes to a peer', async () => {
    await card(ids.d).click();
    await devicePanel().waitFor();
    const text = await devicePanel().innerText();
    assert.match(text, /设备详情[\s\S]*SW-D[\s\S]*链路关系\s*2/);
    assert.match(text, /GE0\/0\/9 → SW-A \/ GE0\/0\/9/);
    await devicePanel().locator('li[data-relation-id="netbox-cable-7-d"]').getByRole('button', { name: '确认可信基线' }).click();
    await waitForToast(page, '可信基线已同步到设备链路关系。');
    assert.equal((await relationsOf(ids.d)).find((item) => item.id === 'netbox-cable-7-d').confirmed, true);

    await devicePanel().locator('li[data-relation-id="netbox-cable-7-d"]').getByRole('button', { name: '跳到对端设备' }).click();
    await page.waitForFunction(() => document.querySelector('[data-testid="topology-device-panel"]')?.innerText.includes('SW-A'));
    assert.equal(await page.locator(`.react-flow__node.selected .kv-topo-card[data-device-id="${ids.a}"]`).count(), 1);
  });

  test('the PDF export saves one landscape page with the title where the save dialog says', async () => {
    const target = join(data.path, 'topology.pdf');
    await page.getByRole('button', { name: '导出 PDF' }).click();
    await answerDialog(bridge, 'save', target);
    await waitForToast(page, `拓扑 PDF 已保存到：${target}`);
    const raw = readFileSync(target).toString('latin1');
    assert.match(raw, /^%PDF-/);
    assert.match(raw, /\/Count 1\b/);
    assert.match(raw, /\/MediaBox \[0 0 1683\.7\d* 1190\.5\d*\]/, 'landscape A2');
    const streams = [...raw.matchAll(/stream\r?\n([\s\S]*?)\r?\nendstream/g)].map((match) => inflateSync(Buffer.from(match[1], 'latin1')).toString('latin1'));
    const drawn = streams.join('\n');
    for (const text of ['(Network Topology) Tj', '(SW-A) Tj', '(status) Tj']) assert.ok(drawn.includes(text), text);
  });

  test('with no linked device having SNMP, switching monitoring on says it cannot start', async () => {
    await page.getByRole('checkbox', { name: 'SNMP 监控' }).check();
    assert.match(await takeNotice(), /无法开启拓扑监控[\s\S]*当前拓扑链路关联设备均未配置可用 SNMP/);
    assert.equal(await page.getByTestId('topology-last-monitor').innerText(), '等待监控数据');
    await page.getByRole('checkbox', { name: 'SNMP 监控' }).uncheck();
  });

  test('English texts of the dialog and panels', async () => {
    await setLanguageOn(bridge, 'en-US');
    try {
      await openTopology();
      await settled(ids.c);
      await page.getByRole('button', { name: 'New Link' }).click();
      const dialog = page.getByRole('dialog', { name: 'New Manual Link' });
      await dialog.waitFor();
      assert.match(await dialog.innerText(), /Local Device[\s\S]*Link Type[\s\S]*Peer Device[\s\S]*Interface names can be entered manually/);
      await dialog.getByRole('button', { name: 'Cancel' }).click();
      await clickEdge('cmd-group');
      assert.match(await edgePanel().innerText(), /Link Details[\s\S]*Command Discovery[\s\S]*Confirmed/);
      await edgePanel().getByRole('button', { name: 'Delete Manual Link' }).click();
      assert.match(await takeNotice(), /Cannot Delete Link[\s\S]*discovered from LLDP\/CDP output/);
    } finally {
      await setLanguageOn(bridge, 'zh-CN');
    }
  });

  test('without "device.link.write" linking is restricted with the gate message', async () => {
    await command('commercial_login', { username: 'arranger', password: otherPassword });
    try {
      await openTopology();
      await settled(ids.c);
      await page.getByRole('button', { name: '新建链路' }).click();
      assert.match(await takeNotice(), /拓扑编辑受限[\s\S]*device\.link\.write/);
      assert.equal(await page.getByRole('dialog', { name: '新建人工链路' }).count(), 0);
    } finally {
      await command('commercial_login', { username: 'admin', password: adminPassword });
    }
  });
});

describe('SNMP link monitoring against snmpd on loopback', { skip: peerSkip }, () => {
  let peerProcess;
  let peers;
  let linkIds;

  before(async () => {
    ({ child: peerProcess, ready: peers } = await startPeers(peerLauncher));
    await page?.close();
    page = await openDevicePageIn(browser, bridge);
    linkIds = await page.evaluate(async (snmp) => {
      const store = window.__kalvenorDevices;
      const config = { version: 'v2c', host: '127.0.0.1', port: snmp.port, community: snmp.community, timeout: 3, retries: 1 };
      const p = await store.createDevice({ name: 'SNMP-P', ip: '127.0.0.1', deviceType: 'switch', snmpConfig: config });
      // Q's version as an imported inventory spells it: the same version, sampled alike.
      const q = await store.createDevice({ name: 'SNMP-Q', ip: '127.0.0.1', deviceType: 'switch', snmpConfig: { ...config, version: 'SNMPv2c' } });
      const n = await store.createDevice({ name: 'NO-SNMP', ip: '10.9.9.9', deviceType: 'switch' });
      const manual = (id, group, peer, local, port) => ({
        id,
        linkGroupId: group,
        type: 'peer',
        localInterface: local,
        peerDeviceId: peer,
        peerInterface: port,
        source: 'manual',
        confirmed: true,
      });
      await store.updateDevice(p.id, { metadata: { linkRelations: [manual('pq-p', 'pq', q.id, 'lo', 'lo'), manual('pn-p', 'pn', n.id, 'lo', 'GE0/0/1')] } });
      await store.updateDevice(q.id, { metadata: { linkRelations: [manual('pq-q', 'pq', p.id, 'lo', 'lo')] } });
      return { p: p.id, q: q.id, n: n.id };
    }, peers.snmp);
  });

  after(async () => {
    await stopPeers(peerProcess);
  });

  test('links go up, the device without SNMP is named, and a second refresh gives a rate', async () => {
    await openTopology();
    await settled(linkIds.p);
    await page.getByRole('checkbox', { name: 'SNMP 监控' }).check();
    const notice = await takeNotice();
    assert.match(notice, /部分设备未配置 SNMP[\s\S]*未配置：/);
    assert.match(notice, /NO-SNMP/);
    const label = page.locator('.kv-topo-line-label[data-edge-id="pq"]');
    await page.waitForFunction(() => /链路正常/.test(document.querySelector('.kv-topo-line-label[data-edge-id="pq"]')?.innerText ?? ''), null, {
      timeout: 30000,
    });
    assert.match(await page.getByTestId('topology-last-monitor').innerText(), /最近监控/);

    await page.waitForTimeout(1100);
    await page.getByRole('button', { name: '刷新' }).click();
    assert.match(await takeNotice(), /NO-SNMP/);
    await page.waitForFunction(
      () => /In [\d.]+ \w*bps \/ Out [\d.]+ \w*bps/.test(document.querySelector('.kv-topo-line-label[data-edge-id="pq"]')?.innerText ?? ''),
      null,
      { timeout: 30000 },
    );
    assert.match(await label.innerText(), /lo - lo/);

    await clickEdge('pq');
    assert.match(await edgePanel().innerText(), /SNMP 监控\s*Up[\s\S]*入方向速率\s*[\d.]+ \w*bps/);
    await page.getByRole('checkbox', { name: 'SNMP 监控' }).uncheck();
    await page.waitForFunction(() => !/In /.test(document.querySelector('.kv-topo-line-label[data-edge-id="pq"]')?.innerText ?? 'In '));
  });
});

// The topology page in headless Chromium against the real core: the built-in layers written to "topology.json",
// cards placed in their layers, a card dragged and saved, Auto Align, a device dropped from the unconnected pool,
// the layer dialog, the English texts, a user without "topology.read" refused and one without "topology.write"
// restricted.
import assert from 'node:assert/strict';
import { before, describe, test } from 'node:test';

import {
  callService,
  invokeCommand,
  openDevicePageIn,
  openTopologyPageIn,
  setLanguage as setLanguageOn,
  storedDevices,
  takeNotice as takeNoticeOn,
  useBridgeSuite,
} from './bridge.mjs';

const adminPassword = 'Kalvenor#2026';
const viewerPassword = 'Viewer#2026';

let browser;
let data;
let bridge;
let page;
let ids;

const command = (name, args) => invokeCommand(bridge, name, args);
const takeNotice = () => takeNoticeOn(page);
const topologyFile = async (key) => {
  await callService(bridge, 'store', 'load', { path: 'topology.json', defaults: {} });
  return callService(bridge, 'store', 'get', { path: 'topology.json', key });
};
const card = (id) => page.locator(`.kv-topo-card[data-device-id="${id}"]`);

async function openTopology() {
  await page?.close();
  page = await openTopologyPageIn(browser, bridge);
}

async function positionOf(id) {
  const position = (await storedDevices(bridge)).find((device) => device.id === id)?.metadata?.topologyPosition;
  return position ? { x: position.x, y: position.y } : null;
}

const suite = useBridgeSuite({ prefix: 'kalvenor-topology-', password: adminPassword });

before(async () => {
  ({ browser, data, bridge } = await suite.ready);
  await command('commercial_upsert_user', {
    request: { username: 'watcher', roleId: 'role-viewer', enabled: true, password: viewerPassword },
  });
  const looker = await command('commercial_upsert_role', {
    request: { name: 'looker', permissions: ['device.read', 'topology.read'] },
  });
  await command('commercial_upsert_user', {
    request: { username: 'looker', roleId: looker.id, enabled: true, password: viewerPassword },
  });
  page = await openDevicePageIn(browser, bridge);
  ids = await page.evaluate(async () => {
    const store = window.__kalvenorDevices;
    const core = await store.createDevice({ name: 'Core-SW1', ip: '10.0.0.1', vendor: 'Ruijie', deviceType: 'switch' });
    const acc = await store.createDevice({ name: 'acc-sw', ip: '10.0.0.11', vendor: 'Ruijie', deviceType: 'switch' });
    const db = await store.createDevice({ name: 'db01', ip: '10.0.0.50', vendor: 'Linux', assetKind: 'linux' });
    const link = { id: 'rel-1', type: 'downlink', localInterface: 'GE0/1', peerDeviceId: acc.id, peerInterface: 'GE0/48', source: 'manual' };
    await store.updateDevice(core.id, { metadata: { linkRelations: [link] } });
    return { core: core.id, acc: acc.id, db: db.id };
  });
});

describe('topology page', () => {
  test('first visit writes the built-in layers and places the linked devices in theirs', async () => {
    await openTopology();
    await card(ids.core).waitFor();
    await card(ids.acc).waitFor();
    // The page writes the built-in layers as it opens: read the file once they are there (up to 30 s).
    let layers = await topologyFile('layers');
    for (let i = 0; i < 300 && !layers; i += 1) {
      await new Promise((resolve) => setTimeout(resolve, 100));
      layers = await topologyFile('layers');
    }
    assert.deepEqual(
      layers.map((layer) => [layer.id, layer.y]),
      [['core', 60], ['aggregation', 348], ['access', 636], ['management', 924], ['endpoint', 1212]],
    );
    assert.equal(await card(ids.db).count(), 0, 'an unlinked device waits in the pool');
    assert.match(await page.getByRole('button', { name: /未连接设备/ }).innerText(), /1/);
    for (const name of ['拓扑画布控制', '放大', '缩小', '适配视图', '锁定/解锁画布', '分层设置', '一键对齐']) {
      assert.equal(await page.getByLabel(name, { exact: true }).count(), 1, name);
    }
    assert.equal(await card(ids.core).locator('img').getAttribute('alt'), '锐捷交换机');
  });

  test('a dragged card is stored by Save Topology; Auto Align puts it back on its layer grid', async () => {
    const box = await card(ids.core).boundingBox();
    await page.mouse.move(box.x + 100, box.y + 40);
    await page.mouse.down();
    for (let step = 1; step <= 10; step += 1) await page.mouse.move(box.x + 100 + step * 6, box.y + 40 + step * 2);
    await page.mouse.up();
    await page.getByRole('button', { name: '保存拓扑' }).click();
    assert.match(await takeNotice(), /保存成功/);
    const snapshot = await topologyFile('layoutSnapshot');
    const saved = snapshot.devicePositions[ids.core];
    assert.ok(saved.x !== 95 || saved.y !== 122, `moved from its cell: ${JSON.stringify(saved)}`);
    assert.deepEqual(await positionOf(ids.core), { x: saved.x, y: saved.y });

    await page.getByLabel('一键对齐', { exact: true }).click();
    assert.match(await takeNotice(), /已按分层框内部网格整理设备/);
    assert.deepEqual(await positionOf(ids.core), { x: 95, y: 122 });
  });

  test('a device dropped from the pool gets a position and a card', async () => {
    await page.getByRole('button', { name: /未连接设备/ }).click();
    const entry = page.locator(`.kv-topo-pool li[data-device-id="${ids.db}"]`);
    await entry.waitFor();
    await entry.dragTo(page.locator('.react-flow__pane'), { targetPosition: { x: 300, y: 500 } });
    await card(ids.db).waitFor();
    const position = await positionOf(ids.db);
    assert.ok(Number.isInteger(position.x) && Number.isInteger(position.y));
    assert.equal(await page.locator('.kv-topo-pool').count(), 0, 'the pool closes');
  });

  test('the layer dialog adds a layer stacked below the others', async () => {
    await page.getByLabel('分层设置', { exact: true }).click();
    const dialog = page.getByRole('dialog', { name: '拓扑分层设置' });
    await dialog.getByRole('button', { name: '添加分层' }).click();
    await dialog.getByLabel('分层名称').last().fill('实验区');
    await dialog.getByRole('button', { name: '保存' }).click();
    const layers = await topologyFile('layers');
    assert.equal(layers.length, 6);
    assert.deepEqual(
      { label: layers[5].label, keywords: layers[5].keywords, y: layers[5].y, width: layers[5].width },
      { label: '实验区', keywords: ['实验', '自定义', 'custom'], y: 1500, width: 520 },
    );
    await page.locator('[data-layer-id^="custom-"]').waitFor();
  });

  test('English texts', async () => {
    await setLanguageOn(bridge, 'en-US');
    await openTopology();
    await card(ids.core).waitFor();
    for (const name of ['Topology canvas controls', 'Zoom In', 'Zoom Out', 'Fit View', 'Layer Settings', 'Auto Align']) {
      assert.equal(await page.getByLabel(name, { exact: true }).count(), 1, name);
    }
    assert.equal(await page.getByRole('button', { name: 'Save Topology' }).count(), 1);
    await setLanguageOn(bridge, 'zh-CN');
  });

  test('without "topology.read" the page refuses; without "topology.write" editing is restricted', async () => {
    await command('commercial_login', { username: 'watcher', password: viewerPassword });
    await openTopology();
    await page.getByRole('alert').waitFor();
    assert.match(await page.getByRole('alert').innerText(), /topology\.read/);
    assert.equal(await page.locator('.react-flow').count(), 0);

    await command('commercial_login', { username: 'looker', password: viewerPassword });
    await openTopology();
    await card(ids.core).waitFor();
    await page.getByLabel('一键对齐', { exact: true }).click();
    const notice = await takeNotice();
    assert.match(notice, /拓扑编辑受限/);
    assert.match(notice, /当前用户没有拓扑编辑权限/);
    await command('commercial_login', { username: 'admin', password: adminPassword });
  });
});

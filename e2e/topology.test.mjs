// The topology page in headless Chromium against the real core: the built-in layers written to "topology.json",
// every device placed in its layer before a layout is saved, a card dragged and saved, Auto Align, a device added
// later dropped from the unconnected pool, the layer dialog, the English texts, a user without "topology.read"
// refused and one without "topology.write" restricted, the workbench's topology adapter reached through the
// topology hook; then sixty devices of mixed types on a first open.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import {
  callService,
  invokeCommand,
  openDevicePageIn,
  openTopologyPageIn,
  setLanguage as setLanguageOn,
  signInFirstAdmin,
  startBridge,
  storedDevices,
  takeNotice as takeNoticeOn,
  tempDir,
  useBridgeSuite,
  waitForToast,
} from './bridge.mjs';

const adminPassword = 'Kalvenor#2026';
const viewerPassword = 'Viewer#2026';

let browser;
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
  ({ browser, bridge } = await suite.ready);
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
  test('first visit writes the built-in layers and places every device in its layer, the unlinked one too', async () => {
    await openTopology();
    await card(ids.core).waitFor();
    await card(ids.acc).waitFor();
    await card(ids.db).waitFor();
    // The page writes the built-in layers as it opens: read the file once they are there (up to 30 s).
    let layers = await topologyFile('layers');
    for (let i = 0; i < 300 && !layers; i += 1) {
      await new Promise((resolve) => setTimeout(resolve, 100));
      layers = await topologyFile('layers');
    }
    assert.deepEqual(
      layers.map((layer) => [layer.id, layer.y]),
      [
        ['core', 60],
        ['aggregation', 348],
        ['access', 636],
        ['management', 924],
        ['endpoint', 1212],
      ],
    );
    const inside = async (id, layerId) => {
      const [inner, outer] = await Promise.all([card(id).boundingBox(), page.locator(`[data-layer-id="${layerId}"]`).boundingBox()]);
      return inner.x >= outer.x && inner.y >= outer.y && inner.x + inner.width <= outer.x + outer.width && inner.y + inner.height <= outer.y + outer.height;
    };
    assert.ok(await inside(ids.db, 'endpoint'), 'the unlinked server is drawn in the endpoint layer');
    assert.ok(await inside(ids.core, 'core'));
    assert.match(await page.getByRole('button', { name: /未连接设备/ }).innerText(), /0/);
    for (const name of ['拓扑画布控制', '放大', '缩小', '适配视图', '锁定/解锁画布', '分层设置', '一键对齐']) {
      assert.equal(await page.getByLabel(name, { exact: true }).count(), 1, name);
    }
    assert.equal(await card(ids.core).locator('img').getAttribute('alt'), '锐捷交换机');
    assert.equal(await card(ids.core).locator('.kv-topo-card-type').innerText(), '交换机', 'the stored type "switch" by its label');
  });

  test("the workbench's topology adapter on the topology hook reads the page's devices and writes nothing unapproved", async () => {
    const before = (await storedDevices(bridge)).find((device) => device.id === ids.core).metadata.linkRelations;
    const seen = await page.evaluate(async ({ core, acc }) => {
      const kit = window.__kalvenorTopology;
      const adapter = kit.createTopologyAdapter();
      const snapshot = await adapter.getSnapshot();
      const links = await adapter.getLinks();
      const request = { actionType: 'topology.read', title: '读取拓扑', purpose: '查看链路', targetRefs: [core], expectedResult: '链路列表', input: {} };
      const refusal = (() => {
        try {
          kit.buildToolAction({ ...request, actionType: 'device.format' });
          return 'built';
        } catch (error) {
          return error.message;
        }
      })();
      const now = Date.parse('2026-01-02T00:00:00Z');
      const unapproved = await adapter.verifyBaseline(
        links.data.map((link) => link.id),
        null,
      );
      const undiscovered = await adapter.executeDiscovery([{ id: core, name: 'Core-SW1' }], { decision: 'deny' });
      return {
        nodes: snapshot.data.nodes.map((node) => node.id).sort(),
        unconnected: snapshot.data.unconnectedDeviceIds,
        links: links.data.map((link) => [[link.source, link.target].sort(), link.confirmed]),
        expected: { nodes: [core, acc].sort(), link: [core, acc].sort() },
        actionId: kit.buildToolAction(request).actionId,
        refusal,
        freshness: ['2026-01-01T23:50:00Z', '2026-01-01T12:00:00Z', '2025-12-30T00:00:00Z', undefined].map((time) => kit.classifyFreshness(time, { now })),
        unapproved: [unapproved.status, unapproved.error?.code, unapproved.error?.message],
        undiscovered: [undiscovered.status, undiscovered.error?.code],
      };
    }, ids);
    assert.deepEqual(seen.nodes, seen.expected.nodes, 'the linked devices are the graph, the server waits apart');
    assert.deepEqual(seen.unconnected, [ids.db]);
    assert.deepEqual(seen.links, [[seen.expected.link, false]]);
    assert.match(seen.actionId, /^action:topology\.read:[0-9a-z]+$/);
    assert.equal(seen.refusal, '未登记的工具动作: device.format');
    assert.deepEqual(seen.freshness, ['current', 'historical', 'stale', 'historical']);
    assert.deepEqual(seen.unapproved, ['failed', 'topology_baseline_failed', '拓扑动作没有匹配的审批哈希']);
    assert.deepEqual(seen.undiscovered, ['failed', 'topology_discovery_failed']);
    const after = (await storedDevices(bridge)).find((device) => device.id === ids.core).metadata.linkRelations;
    assert.deepEqual(after, before, 'a refused confirmation writes nothing');
  });

  test('a dragged card is stored by Save Topology; Auto Align puts it back on its layer grid', async () => {
    const box = await card(ids.core).boundingBox();
    await page.mouse.move(box.x + 100, box.y + 40);
    await page.mouse.down();
    for (let step = 1; step <= 10; step += 1) await page.mouse.move(box.x + 100 + step * 6, box.y + 40 + step * 2);
    await page.mouse.up();
    await page.getByRole('button', { name: '保存拓扑' }).click();
    await waitForToast(page, '保存成功');
    const snapshot = await topologyFile('layoutSnapshot');
    const saved = snapshot.devicePositions[ids.core];
    assert.ok(saved.x !== 95 || saved.y !== 122, `moved from its cell: ${JSON.stringify(saved)}`);
    assert.deepEqual(await positionOf(ids.core), { x: saved.x, y: saved.y });

    await page.getByLabel('一键对齐', { exact: true }).click();
    await waitForToast(page, '已按分层框内部网格整理设备');
    assert.deepEqual(await positionOf(ids.core), { x: 95, y: 122 });
  });

  test('once a layout is saved, a device added later waits in the pool; dropped, it gets a position and a card', async () => {
    assert.ok(await positionOf(ids.db), 'saving stored the position of the server placed on first open');
    const devicePage = await openDevicePageIn(browser, bridge);
    ids.printer = await devicePage.evaluate(
      async () => (await window.__kalvenorDevices.createDevice({ name: 'printer01', ip: '10.0.0.80', vendor: 'Other' })).id,
    );
    await devicePage.close();
    await openTopology();
    await card(ids.db).waitFor();
    assert.equal(await card(ids.printer).count(), 0);
    await page
      .getByRole('button', { name: /未连接设备/ })
      .filter({ hasText: '1' })
      .click();
    const entry = page.locator(`.kv-topo-pool li[data-device-id="${ids.printer}"]`);
    await entry.waitFor();
    await entry.dragTo(page.locator('.react-flow__pane'), { targetPosition: { x: 300, y: 500 } });
    await card(ids.printer).waitFor();
    const position = await positionOf(ids.printer);
    assert.ok(position && Number.isInteger(position.x) && Number.isInteger(position.y));
    assert.equal(await page.locator('.kv-topo-pool').count(), 0, 'the pool closes');
  });

  test('the layer dialog adds a layer stacked below the others', async () => {
    await page.getByLabel('分层设置', { exact: true }).click();
    const dialog = page.getByRole('dialog', { name: '拓扑分层设置' });
    await dialog.getByRole('button', { name: '添加分层' }).click();
    await dialog.getByLabel('分层名称').last().fill('实验区');
    await dialog.getByRole('button', { name: '保存' }).click();
    await page.locator('[data-layer-id^="custom-"]').waitFor();
    // The page writes the file after it draws the new layer: read it once the layer is there (up to 30 s).
    let layers = await topologyFile('layers');
    for (let i = 0; i < 300 && layers?.length !== 6; i += 1) {
      await new Promise((resolve) => setTimeout(resolve, 100));
      layers = await topologyFile('layers');
    }
    assert.equal(layers.length, 6);
    assert.deepEqual(
      { label: layers[5].label, keywords: layers[5].keywords, y: layers[5].y, width: layers[5].width },
      { label: '实验区', keywords: ['实验', '自定义', 'custom'], y: 1500, width: 520 },
    );
  });

  test('English texts', async () => {
    await setLanguageOn(bridge, 'en-US');
    await openTopology();
    await card(ids.core).waitFor();
    for (const name of ['Topology canvas controls', 'Zoom In', 'Zoom Out', 'Fit View', 'Layer Settings', 'Auto Align']) {
      assert.equal(await page.getByLabel(name, { exact: true }).count(), 1, name);
    }
    assert.equal(await page.getByRole('button', { name: 'Save Topology' }).count(), 1);
    // The built-in layers were stored with their Chinese names; stored types read in English too.
    await page.locator('[data-layer-id="core"] .kv-topo-layer-label').filter({ hasText: 'Core / Egress' }).waitFor();
    assert.equal(await card(ids.core).locator('.kv-topo-card-type').innerText(), 'Switch');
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

describe('first open of sixty devices of mixed types', () => {
  let wide;
  let widePage;
  // Name prefix, how many, the fields the device page stores, the layer the type belongs in.
  /** @type {Array<[string, number, Record<string, string>, string]>} */
  const kinds = [
    ['edge-rt', 4, { vendor: 'Huawei', deviceType: '路由器' }, 'core'],
    ['fw', 2, { vendor: 'Huawei', deviceType: '防火墙' }, 'core'],
    ['agg-sw', 6, { vendor: 'Huawei', deviceType: '交换机' }, 'aggregation'],
    ['floor-sw', 30, { vendor: 'Huawei', deviceType: '交换机' }, 'access'],
    ['oob', 4, { vendor: 'Huawei', deviceType: '交换机' }, 'management'],
    ['srv', 14, { vendor: 'Linux', assetKind: 'linux', deviceType: 'Linux 服务器' }, 'endpoint'],
  ];

  before(async () => {
    wide = { data: tempDir('kalvenor-topology-wide-') };
    wide.bridge = await startBridge(wide.data.path);
    await signInFirstAdmin(wide.bridge);
    const devicePage = await openDevicePageIn(browser, wide.bridge);
    await devicePage.evaluate(async (list) => {
      let address = 1;
      const records = list.flatMap(([prefix, count, fields]) =>
        Array.from({ length: count }, (_, n) => ({ name: `${prefix}-${n}`, ip: `10.1.0.${address++}`, ...fields })),
      );
      await window.__kalvenorDevices.importDevices(records);
    }, kinds);
    await devicePage.close();
    widePage = await openTopologyPageIn(browser, wide.bridge);
  });

  after(async () => {
    await widePage?.close();
    await wide?.bridge?.stop();
    wide?.data?.remove();
  });

  test('every device in the layer of its type, wide layers in rows, no card over another, labels readable', async () => {
    await widePage.waitForFunction(() => document.querySelectorAll('.kv-topo-card').length === 60, null, { timeout: 30000 });
    // The opening view settles at a readable zoom: the layout is too tall to fit the canvas whole.
    await widePage.waitForFunction(() => /scale\(0\.75\)/.test(document.querySelector('.react-flow__viewport')?.style.transform ?? ''), null, {
      timeout: 20000,
    });
    const drawn = await widePage.evaluate(() => {
      const rect = (element) => {
        const { left, top, right, bottom } = element.getBoundingClientRect();
        return { left, top, right, bottom };
      };
      return {
        canvas: rect(document.querySelector('.kv-topo-canvas')),
        cards: [...document.querySelectorAll('.kv-topo-card')].map((card) => ({
          name: /** @type {HTMLElement} */ (card.querySelector('.kv-topo-card-name')).textContent,
          ...rect(card),
          nameSize:
            (Number.parseFloat(getComputedStyle(/** @type {HTMLElement} */ (card.querySelector('.kv-topo-card-name'))).fontSize) *
              card.getBoundingClientRect().width) /
            card.offsetWidth,
        })),
        layers: [...document.querySelectorAll('[data-layer-id]')].map((layer) => {
          const label = /** @type {HTMLElement} */ (layer.querySelector('.kv-topo-layer-label'));
          return {
            id: layer.dataset.layerId,
            ...rect(layer),
            label: rect(label),
            labelSize: (Number.parseFloat(getComputedStyle(label).fontSize) * layer.getBoundingClientRect().width) / layer.offsetWidth,
          };
        }),
      };
    });
    const overlap = (a, b) => a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;
    const layerOf = Object.fromEntries(drawn.layers.map((layer) => [layer.id, layer]));
    assert.deepEqual(
      drawn.layers.map((layer) => layer.id),
      ['core', 'aggregation', 'access', 'management', 'endpoint'],
    );
    drawn.layers.slice(1).forEach((layer, index) => assert.ok(layer.top > drawn.layers[index].bottom, `${layer.id} lies below the layer before it`));
    for (const [index, shown] of drawn.cards.entries()) {
      const expected = kinds.find(([prefix]) => shown.name?.startsWith(`${prefix}-`))?.[3] ?? '';
      const box = layerOf[expected];
      assert.ok(
        shown.left >= box.left && shown.right <= box.right && shown.top >= box.label.bottom && shown.bottom <= box.bottom,
        `${shown.name} in ${expected}`,
      );
      for (const other of drawn.cards.slice(index + 1)) assert.ok(!overlap(shown, other), `${shown.name} and ${other.name}`);
      assert.ok(shown.nameSize >= 10, `${shown.name} is written ${shown.nameSize}px high`);
    }
    for (const layer of drawn.layers) {
      assert.ok(layer.labelSize >= 12, `${layer.id} label ${layer.labelSize}px`);
      assert.ok(layer.left >= drawn.canvas.left && layer.right <= drawn.canvas.right, `${layer.id} fits across the canvas`);
    }
    const access = drawn.cards.filter((shown) => shown.name.startsWith('floor-sw-'));
    const rows = new Set(access.map((shown) => Math.round(shown.top)));
    const columns = new Set(access.map((shown) => Math.round(shown.left)));
    assert.ok(rows.size >= 5 && columns.size >= 4, `30 access switches in ${columns.size} columns and ${rows.size} rows`);
    assert.match(await widePage.getByRole('button', { name: /未连接设备/ }).innerText(), /0/);
  });

  test('a long link passes under the cards it crosses, and its interface names stay readable', async () => {
    // Two links from the core layer down to the management and endpoint layers: lines across the access rows.
    const devicePage = await openDevicePageIn(browser, wide.bridge);
    await devicePage.evaluate(async () => {
      const store = window.__kalvenorDevices;
      const byName = Object.fromEntries((await store.loadDevices()).map((device) => [device.name, device.id]));
      const link = (id, peer, local, remote) => ({
        id,
        type: 'peer',
        localInterface: local,
        peerDeviceId: byName[peer],
        peerInterface: remote,
        source: 'manual',
      });
      await store.updateDevice(byName['edge-rt-0'], { metadata: { linkRelations: [link('long-1', 'oob-3', 'GE0/0/1', 'GE0/0/24')] } });
      await store.updateDevice(byName['edge-rt-3'], { metadata: { linkRelations: [link('long-2', 'srv-0', 'GE0/0/2', 'eth0')] } });
    });
    await devicePage.close();
    await widePage.close();
    widePage = await openTopologyPageIn(browser, wide.bridge);
    await widePage.waitForFunction(() => document.querySelectorAll('.kv-topo-line-label').length === 2, null, { timeout: 30000 });
    // The whole drawing in view, settled: the same transform on two reads a moment apart.
    await widePage.getByRole('button', { name: '适配视图' }).click();
    await widePage.waitForFunction(
      () =>
        new Promise((resolve) => {
          const transform = () => document.querySelector('.react-flow__viewport')?.style.transform;
          const first = transform();
          setTimeout(() => resolve(/scale\(0\.[0-6]/.test(first ?? '') && transform() === first), 400);
        }),
      null,
      { timeout: 20000, polling: 500 },
    );
    const seen = await widePage.evaluate(() => {
      // Labels let the pointer through; for this look they are hit like what is painted.
      const hit = document.createElement('style');
      hit.textContent = '.kv-topo-line-label { pointer-events: auto !important; }';
      document.head.append(hit);
      const canvas = /** @type {HTMLElement} */ (document.querySelector('.kv-topo-canvas')).getBoundingClientRect();
      const cards = [...document.querySelectorAll('.kv-topo-card')].map((card) => ({
        card,
        name: /** @type {HTMLElement} */ (card.querySelector('.kv-topo-card-name')).textContent,
        box: card.getBoundingClientRect(),
      }));
      const inside = (box, x, y, margin = 3) => x > box.left + margin && x < box.right - margin && y > box.top + margin && y < box.bottom - margin;
      const crossings = [];
      for (const edge of document.querySelectorAll('[data-testid^="rf__edge-"]')) {
        const path = /** @type {SVGPathElement} */ (edge.querySelector('path.react-flow__edge-path'));
        const matrix = /** @type {DOMMatrix} */ (path.getScreenCTM());
        const length = path.getTotalLength();
        for (let step = 0; step <= 400; step += 1) {
          const local = path.getPointAtLength((length * step) / 400);
          const x = matrix.a * local.x + matrix.c * local.y + matrix.e;
          const y = matrix.b * local.x + matrix.d * local.y + matrix.f;
          if (!inside(canvas, x, y, 0)) continue;
          const under = cards.filter(({ box }) => inside(box, x, y));
          // The line's own ends lie under its own cards; only cards of other devices count.
          if (under.length !== 1 || ['edge-rt-0', 'oob-3', 'edge-rt-3', 'srv-0'].includes(under[0].name)) continue;
          const top = document.elementFromPoint(x, y);
          crossings.push({ name: under[0].name, covered: under[0].card.contains(top) || Boolean(top?.closest('.kv-topo-line-label')) });
        }
      }
      const labels = [...document.querySelectorAll('.kv-topo-line-label')].map((label) => {
        const box = label.getBoundingClientRect();
        const corners = [
          [box.left + 2, box.top + 2],
          [box.right - 2, box.top + 2],
          [box.left + 2, box.bottom - 2],
          [box.right - 2, box.bottom - 2],
          [(box.left + box.right) / 2, (box.top + box.bottom) / 2],
        ];
        return { text: label.innerText, shown: corners.every(([x, y]) => label.contains(document.elementFromPoint(x, y))) };
      });
      hit.remove();
      return { crossings, labels };
    });
    assert.ok(seen.crossings.length > 0, 'the links cross other cards');
    const over = seen.crossings.filter((crossing) => !crossing.covered);
    assert.deepEqual([...new Set(over.map((crossing) => crossing.name))], [], 'cards a line is drawn over');
    assert.deepEqual(
      seen.labels.map((label) => /GE0\/0\/\d/.test(label.text)),
      [true, true],
    );
    for (const label of seen.labels) assert.ok(label.shown, `${label.text} is covered`);
  });
});

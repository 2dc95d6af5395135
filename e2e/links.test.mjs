// Link relations on the device page in headless Chromium against the real core: the dialog's add form (network
// and Linux rules, an aggregate with two members), confirming and deleting a discovered link while another
// writer changes the same list, the peer button, a read-only user refused with the list unchanged, the stack
// badge, both languages; then a collection with link discovery against the loopback OpenSSH peer.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import {
  fillFields,
  invokeCommand,
  openDevicePageIn,
  peerLauncher,
  peersSkip as peerSkip,
  setLanguage as setLanguageOn,
  startPeers,
  stopPeers,
  takeNotice as takeNoticeOn,
  useBridgeSuite,
  waitForText,
  sshPasswordSettings,
} from './bridge.mjs';

const adminPassword = 'Kalvenor#2026';
const viewerPassword = 'Viewer#2026';
const byTestId = (id) => `[data-testid="${id}"]`;

const huaweiNeighbors = (rows) => ['Local Intf       Neighbor Dev             Neighbor Intf             Exptime(s)', ...rows].join('\n');

let browser;
let bridge;
let page;
let ids;

const command = (name, args) => invokeCommand(bridge, name, args);
const takeNotice = () => takeNoticeOn(page);

async function openDevicePage() {
  await page?.close();
  page = await openDevicePageIn(browser, bridge);
  await page.waitForFunction(() => window.__kalvenorTopology !== undefined);
}

const relationsOf = (id) => page.evaluate(async (deviceId) => (await window.__kalvenorDevices.getDevice(deviceId))?.metadata?.linkRelations ?? [], id);

/**
 * Clicks a device's row. The list pages 10 at a time and a device chosen in the dialog narrows it to that one,
 * so the search is cleared and all rows are shown first.
 */
async function clickRow(deviceId) {
  await page.fill(byTestId('device-search'), '');
  await page.selectOption(byTestId('page-size'), '100');
  await page.click(`${byTestId('device-row')}[data-device-id="${deviceId}"]`);
}

async function openLinks(deviceId) {
  await clickRow(deviceId);
  await page.click(byTestId('link-relations-open'));
  await page.waitForSelector(byTestId('link-relations'));
}

const rowTexts = () => page.locator(byTestId('link-row')).allInnerTexts();

/** Waits until the select `id` offers `count` choices: interface lists are read after the form opens. */
const offered = (id, count) => page.waitForFunction(([selector, n]) => document.querySelectorAll(selector).length === n, [`${byTestId(id)} option`, count]);

const suite = useBridgeSuite({ prefix: 'kalvenor-links-', password: adminPassword });

before(async () => {
  ({ browser, bridge } = await suite.ready);
  await command('commercial_upsert_user', {
    request: { username: 'watcher', roleId: 'role-viewer', enabled: true, password: viewerPassword },
  });
  await openDevicePage();
  ids = await page.evaluate(async () => {
    const store = window.__kalvenorDevices;
    const acc = await store.createDevice({ name: 'acc-sw', ip: '10.0.0.11', vendor: '华为', model: 'S5735', assetKind: 'network' });
    const core = await store.createDevice({ name: 'core-sw', ip: '10.0.0.1', vendor: '华为', model: 'S7700', assetKind: 'network' });
    const db = await store.createDevice({ name: 'db01', ip: '10.0.0.50', vendor: 'Linux', assetKind: 'linux', osType: 'linux' });
    const stacked = await store.createDevice({
      name: 'stack-sw',
      ip: '10.0.0.2',
      vendor: '华为',
      assetKind: 'network',
      metadata: {
        stack: { groupName: 'CORE-STACK', confirmed: true, members: [{ memberId: '1', deviceName: 'stack-1', role: 'master', status: 'online' }], links: [] },
      },
    });
    const interfaces = ['GE0/0/1', 'GE0/0/2', 'GE0/0/3', 'Eth-Trunk1', 'Vlanif1'].map((name) => ({ interface: name }));
    await store.saveCollectionSnapshot(acc.id, {
      id: 'snap-1',
      timestamp: '2026-12-14T10:00:00.000Z',
      success: true,
      data: { deviceId: acc.id, deviceIp: acc.ip, success: true, timestamp: '2026-12-14T10:00:00.000Z', errors: [], data: { interfaces } },
    });
    await store.saveConfigVersion(core.id, { id: 'cfg-1', config: 'interface GE1/0/1\ninterface GE1/0/2\ninterface LoopBack0' });
    return { acc: acc.id, core: core.id, db: db.id, stacked: stacked.id };
  });
  await openDevicePage();
});

describe('the link relations dialog', () => {
  test('adds an uplink that needs both interfaces, then an aggregate with two members', async () => {
    await openLinks(ids.acc);
    assert.equal(await page.textContent(`${byTestId('link-relations')} h2`), '链路关系 - acc-sw');
    assert.match(await page.textContent(byTestId('link-empty')), /^暂无外部链路记录。/);
    await page.click(byTestId('link-form-toggle'));
    assert.equal(await page.textContent(byTestId('link-form-toggle')), '收起');
    await offered('link-local', 5);
    assert.deepEqual(await page.locator(`${byTestId('link-local')} option`).allInnerTexts(), ['选择本端接口', 'Eth-Trunk1', 'GE0/0/1', 'GE0/0/2', 'GE0/0/3']);
    assert.match(await page.textContent(byTestId('link-form')), /接口来自最近自动化采集结果/);
    assert.match(await page.textContent(byTestId('link-form')), /先选择对端设备/);

    await fillFields(page, { 'link-peer': ids.core, 'link-peer-interface': 'GE1/0/1' });
    await waitForText(page.locator(byTestId('link-form')), /接口来自配置版本中的 interface 块/);
    assert.match(await page.textContent(byTestId('link-form')), /接口来自配置版本中的 interface 块/);
    await page.click(byTestId('link-save'));
    assert.match(await takeNotice(), /链路信息不完整[\s\S]*请填写必要的本端接口、对端设备和对端接口。/);
    assert.deepEqual(await relationsOf(ids.acc), []);

    await fillFields(page, { 'link-local': 'GE0/0/1' });
    await page.click(byTestId('link-save'));
    await page.waitForSelector(byTestId('link-form'), { state: 'detached' });
    const [uplink] = await relationsOf(ids.acc);
    assert.match(uplink.id, /^link_\d+_[a-z0-9]{6}$/);
    assert.deepEqual(
      { ...uplink, id: undefined, confirmedAt: undefined },
      {
        id: undefined,
        type: 'uplink',
        localInterface: 'GE0/0/1',
        peerDeviceId: ids.core,
        peerDeviceName: 'core-sw',
        peerInterface: 'GE1/0/1',
        status: 'unknown',
        source: 'manual',
        confirmed: true,
        confirmedBy: 'local-user',
        confirmedAt: undefined,
      },
    );
    assert.deepEqual(await relationsOf(ids.core), [], 'the device page writes the edited device only');

    await page.click(byTestId('link-form-toggle'));
    await fillFields(page, { 'link-type': 'aggregate', 'link-group': 'Eth-Trunk1' });
    assert.deepEqual(await page.locator(`${byTestId('member-local')} >> nth=0 >> option`).allInnerTexts(), ['选择本端成员口', 'GE0/0/1', 'GE0/0/2', 'GE0/0/3']);
    const rows = page.locator(byTestId('link-member-row'));
    await rows.nth(0).locator(byTestId('member-local')).selectOption('GE0/0/2');
    await rows.nth(0).locator(byTestId('member-peer')).selectOption(ids.core);
    await rows.nth(0).locator(byTestId('member-peer-port')).selectOption('GE1/0/2');
    await rows.nth(1).locator(byTestId('member-local')).selectOption('GE0/0/3');
    await rows.nth(1).locator(byTestId('member-peer')).selectOption(ids.core);
    await page.click(byTestId('link-save'));
    assert.match(await takeNotice(), /聚合链路信息不完整/);
    await rows.nth(1).locator(byTestId('member-peer-port')).selectOption('GE1/0/1');
    await page.click(byTestId('link-save'));
    await page.waitForSelector(byTestId('link-form'), { state: 'detached' });
    const texts = await rowTexts();
    assert.equal(texts.length, 2);
    assert.match(texts[1], /聚合链路\s+Eth-Trunk1[\s\S]*GE0\/0\/2[\s\S]*GE0\/0\/3[\s\S]*core-sw\s+GE1\/0\/2[\s\S]*core-sw\s+GE1\/0\/1[\s\S]*manual\s+已确认/);
    const aggregate = (await relationsOf(ids.acc))[1];
    assert.equal(aggregate.peerDeviceName, '2 条成员链路');
    assert.deepEqual(
      aggregate.members.map((m) => [m.localInterface, m.peerDeviceId, m.peerInterface]),
      [
        ['GE0/0/2', ids.core, 'GE1/0/2'],
        ['GE0/0/3', ids.core, 'GE1/0/1'],
      ],
    );
    await page.click(byTestId('link-relations-close'));
  });

  test('confirms and deletes discovered links while discovery writes the same list meanwhile', async () => {
    const discover = (deviceId, rows) =>
      page.evaluate(
        async ([id, output]) => {
          const kit = window.__kalvenorTopology;
          return (await kit.discoverLinksFromNeighbors(await window.__kalvenorDevices.getDevice(id), output)).matched;
        },
        [deviceId, huaweiNeighbors(rows)],
      );
    assert.equal(await discover(ids.acc, ['GE0/0/3          CORE-SW.corp.local       GE1/0/3                   105']), 1);
    await openDevicePage();
    await openLinks(ids.acc);
    assert.match((await rowTexts())[2], /横向互联\s+GE0\/0\/3\s+core-sw\s+GE1\/0\/3\s+command\s+待确认/);
    // Written after the dialog opened: the dialog's next save must keep it.
    assert.equal(await discover(ids.acc, ['GE0/0/2          10.0.0.1                 GE1/0/4                   105']), 1);

    await page.locator(byTestId('link-confirm')).first().click();
    await page.waitForFunction(() => document.querySelectorAll('[data-testid="link-row"]').length === 4);
    const afterConfirm = await relationsOf(ids.acc);
    assert.deepEqual(
      afterConfirm.map((r) => [r.source, r.confirmed, r.confirmedBy ?? null]),
      [
        ['manual', true, 'local-user'],
        ['manual', true, 'local-user'],
        ['command', true, 'local-user'],
        ['command', false, null],
      ],
    );
    assert.equal((await rowTexts())[2].includes('已确认'), true);

    await page.locator(byTestId('link-delete')).nth(3).click();
    await page.waitForFunction(() => document.querySelectorAll('[data-testid="link-row"]').length === 3);
    assert.deepEqual(
      (await relationsOf(ids.acc)).map((r) => r.peerInterface),
      ['GE1/0/1', 'GE1/0/2', 'GE1/0/3'],
    );
    // The confirmation survives the same neighbour discovered again.
    assert.equal(await discover(ids.acc, ['GE0/0/3          core-sw                  GE1/0/3                   105']), 1);
    assert.equal((await relationsOf(ids.acc))[2].confirmed, true);

    await page.locator(byTestId('link-peer-open')).first().click();
    await page.waitForSelector(byTestId('link-relations'), { state: 'detached' });
    await waitForText(page.locator(byTestId('details-name')), 'core-sw');
    assert.equal(await page.textContent(byTestId('details-name')), 'core-sw');
  });

  test('a Linux asset may omit its own interface; a stack baseline shows its badge', async () => {
    await openLinks(ids.db);
    await page.click(byTestId('link-form-toggle'));
    assert.match(await page.textContent(byTestId('link-form')), /Linux\/Web 资产可不选择本端接口/);
    await fillFields(page, { 'link-peer': ids.core, 'link-peer-interface': 'GE1/0/2' });
    await page.click(byTestId('link-save'));
    await page.waitForSelector(byTestId('link-form'), { state: 'detached' });
    assert.deepEqual(
      (await relationsOf(ids.db)).map((r) => [r.localInterface, r.peerInterface]),
      [['', 'GE1/0/2']],
    );
    assert.equal(await page.locator(byTestId('stack-panel')).count(), 0);
    await page.click(byTestId('link-relations-close'));

    await openLinks(ids.stacked);
    await waitForText(page.locator(byTestId('stack-badge')), '仅基线');
    assert.equal(await page.textContent(byTestId('stack-badge')), '仅基线');
    assert.equal(await page.textContent(byTestId('stack-logical')), 'CORE-STACK');
    await page.click(byTestId('link-relations-close'));
  });

  test("a Nokia device's ports are offered by its own names; the same text from a Huawei device is none", async () => {
    const made = await page.evaluate(async () => {
      const store = window.__kalvenorDevices;
      const interfaces = ['1/1/1', '1/1/c1/1', 'lag-10', 'system', 'ethernet-1/1'].map((name) => ({ interface: name }));
      const make = async (name, vendor) => {
        const device = await store.createDevice({ name, ip: name === 'pe-nokia' ? '10.0.9.1' : '10.0.9.2', vendor, assetKind: 'network' });
        const at = '2026-12-14T11:00:00.000Z';
        await store.saveCollectionSnapshot(device.id, {
          id: `snap-${name}`,
          timestamp: at,
          success: true,
          data: { deviceId: device.id, deviceIp: device.ip, success: true, timestamp: at, errors: [], data: { interfaces } },
        });
        return device.id;
      };
      return { nokia: await make('pe-nokia', 'Nokia'), other: await make('pe-other', '华为') };
    });
    await openDevicePage();
    try {
      await openLinks(made.nokia);
      await page.click(byTestId('link-form-toggle'));
      await offered('link-local', 5);
      assert.deepEqual(await page.locator(`${byTestId('link-local')} option`).allInnerTexts(), ['选择本端接口', '1/1/1', '1/1/c1/1', 'ethernet-1/1', 'lag-10']);
      await fillFields(page, { 'link-type': 'aggregate', 'link-group': 'lag-10' });
      assert.deepEqual(await page.locator(`${byTestId('member-local')} >> nth=0 >> option`).allInnerTexts(), [
        '选择本端成员口',
        '1/1/1',
        '1/1/c1/1',
        'ethernet-1/1',
      ]);
      await page.click(byTestId('link-relations-close'));

      await openLinks(made.other);
      await page.click(byTestId('link-form-toggle'));
      await offered('link-local', 1);
      assert.deepEqual(await page.locator(`${byTestId('link-local')} option`).allInnerTexts(), ['选择本端接口']);
      await page.click(byTestId('link-relations-close'));
    } finally {
      await page.evaluate(async (ids) => {
        for (const id of Object.values(ids)) await window.__kalvenorDevices.deleteDevice(id);
      }, made);
      await openDevicePage();
    }
  });

  test('English texts', async () => {
    await setLanguageOn(bridge, 'en-US');
    await openDevicePage();
    await openLinks(ids.acc);
    assert.equal(await page.textContent(`${byTestId('link-relations')} h2`), 'Link Relations - acc-sw');
    assert.deepEqual(await page.locator(`${byTestId('link-table')} th`).allInnerTexts(), ['Type', 'Local', 'Peer', 'Source', 'Baseline', 'Actions']);
    assert.match((await rowTexts())[1], /Aggregate\s+Eth-Trunk1[\s\S]*manual\s+Confirmed/);
    assert.match((await rowTexts())[2], /Peer[\s\S]*command\s+Confirmed/);
    await page.click(byTestId('link-form-toggle'));
    await fillFields(page, { 'link-peer': ids.core });
    await page.click(byTestId('link-save'));
    assert.match(await takeNotice(), /Incomplete Link[\s\S]*Fill required local interface, peer device, and peer interface\./);
    await page.click(byTestId('link-relations-close'));
    await openLinks(ids.stacked);
    assert.equal(await page.textContent(byTestId('stack-badge')), 'Baseline Only');
    await page.click(byTestId('link-relations-close'));
    await setLanguageOn(bridge, 'zh-CN');
  });

  test("a read-only user's save is refused with the store's message and the list stays", async () => {
    const before = await relationsOf(ids.acc);
    await command('commercial_logout');
    await command('commercial_login', { username: 'watcher', password: viewerPassword });
    try {
      await openDevicePage();
      await openLinks(ids.acc);
      await page.locator(byTestId('link-delete')).first().click();
      assert.match(await takeNotice(), /当前用户缺少权限: device\.write/);
      assert.equal((await rowTexts()).length, before.length);
      assert.deepEqual(await relationsOf(ids.acc), before);
    } finally {
      await command('commercial_logout');
      await command('commercial_login', { username: 'admin', password: adminPassword });
    }
  });
});

describe('link discovery after a collection', { skip: peerSkip }, () => {
  let peers;
  let peerProcess;

  before(async () => {
    ({ child: peerProcess, ready: peers } = await startPeers(peerLauncher));
  });

  after(async () => {
    await stopPeers(peerProcess);
  });

  test('with the option set, a collected switch naming an inventory device writes pending links on both ends', async () => {
    await openDevicePage();
    const created = await page.evaluate(async (ssh) => {
      const store = window.__kalvenorDevices;
      const core = await store.createDevice({ name: 'CORE-SW', ip: '10.9.0.1', vendor: '华为', model: 'S7700', assetKind: 'network' });
      const sw = await store.createDevice({ name: 'sw-ssh', ip: '127.0.0.1', vendor: '华为', model: 'S5735', assetKind: 'network', sshConfig: ssh });
      return { core: core.id, sw: sw.id };
    }, sshPasswordSettings(peers.sshHuawei));
    await openDevicePage();
    await clickRow(created.sw);
    await page.check(byTestId('discover-links-option'));
    assert.equal(await page.evaluate(() => localStorage.getItem('discoverLinksAfterCollection')), 'true');
    // The neighbour step alone, then the page's after-collection discovery under the option just set.
    const matched = await page.evaluate(async (id) => {
      const device = await window.__kalvenorDevices.getDevice(id);
      const result = await window.__kalvenorCollection.collectDevice(device, { commandKeys: ['get_neighbors'] });
      return window.__kalvenorTopology.discoverAfterCollection([{ device, result }]);
    }, created.sw);
    assert.equal(matched, 1);

    const group = `command-link-${created.sw}-gigabitethernet0/0/1-${created.core}-gigabitethernet1/0/1`;
    const own = await relationsOf(created.sw);
    const peer = await relationsOf(created.core);
    assert.deepEqual(
      own.map((r) => [r.id, r.localInterface, r.peerDeviceId, r.peerInterface, r.confirmed, r.notes]),
      [[`${group}-${created.sw}`, 'GigabitEthernet0/0/1', created.core, 'GigabitEthernet1/0/1', false, 'LLDP/CDP 自动发现，待人工确认']],
    );
    assert.deepEqual(
      peer.map((r) => [r.id, r.localInterface, r.peerDeviceId, r.peerInterface, r.source]),
      [[`${group}-${created.core}`, 'GigabitEthernet1/0/1', created.sw, 'GigabitEthernet0/0/1', 'command']],
    );
  });
});

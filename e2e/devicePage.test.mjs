// The device management page with a full inventory: search, filters, sort, paging with ticks across pages,
// the grid, the detail panel with its sections, the More menu's place, deep links and alerts.
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { before, describe, test } from 'node:test';

import { openDevicePageIn, setLanguage, takeNotice as takeNoticeOn, useBridgeSuite, waitForText } from './bridge.mjs';

const artifacts = new URL('./artifacts/', import.meta.url).pathname;
let browser;
let bridge;
let page;

const byTestId = (id) => `[data-testid="${id}"]`;
const takeNotice = () => takeNoticeOn(page);
const rowNames = () => page.locator(`${byTestId('device-row')} td:nth-child(2)`).evaluateAll((cells) => cells.map((c) => c.firstChild?.textContent ?? ''));
const pageInfo = () => page.innerText(byTestId('devices-page-info'));
/** Waits until the list footer shows `text`: the list loads after the page opens. */
const listed = (text) => waitForText(page.locator(byTestId('devices-page-info')), text);

async function openPage(hash = '#/device-management') {
  await page?.close();
  page = await openDevicePageIn(browser, bridge);
  if (hash !== '#/device-management') await page.goto(`${bridge.url}/?token=${bridge.token}${hash}`);
  await page.waitForSelector(byTestId('devices-page-info'));
}

const suite = useBridgeSuite({ prefix: 'kalvenor-device-page-' });

before(async () => {
  ({ browser, bridge } = await suite.ready);
  page = await openDevicePageIn(browser, bridge);
  // 25 devices: 20 Huawei switches in two groups, 3 Cisco routers, a Linux server and a web asset.
  await page.evaluate(async () => {
    const store = window.__kalvenorDevices;
    const records = [];
    for (let i = 1; i <= 20; i += 1) {
      records.push({
        name: `sw-${String(i).padStart(2, '0')}`,
        ip: `10.1.0.${i}`,
        vendor: '华为',
        model: 'S5735',
        status: i % 4 === 0 ? 'offline' : 'online',
        deviceType: i <= 10 ? '接入交换机' : '汇聚交换机',
        healthScore: 50 + i * 2,
        metadata: { deviceGroup: i <= 10 ? 'floor-1' : 'floor-2' },
        sshConfig: { host: `10.1.0.${i}`, username: 'admin', password: 'pw' },
      });
    }
    for (let i = 1; i <= 3; i += 1) {
      records.push({
        name: `RT-${i}`,
        ip: `10.2.0.${i}`,
        vendor: '思科',
        model: 'ISR4331',
        status: 'warning',
        metadata: { deviceGroup: 'wan' },
        telnetConfig: { host: `10.2.0.${i}`, password: 'pw' },
      });
    }
    records.push({
      name: 'srv-db',
      ip: '10.3.0.1',
      vendor: 'Linux',
      assetKind: 'linux',
      osType: 'linux',
      rackPosition: 'Rack B-07',
      status: 'error',
      sshConfig: { host: '10.3.0.1', username: 'root', password: 'pw' },
    });
    records.push({
      name: 'portal',
      ip: '10.4.0.1',
      vendor: '其他',
      assetKind: 'web',
      status: 'online',
      webAccess: { enabled: true, protocol: 'https', port: 8443, path: 'ui' },
    });
    for (const record of records) await store.createDevice(record);
    const [first] = await store.loadDevices();
    await store.createAlert(first.id, { severity: 'critical', title: 'CPU', description: 'CPU 使用率过高', source: 'monitor' });
    await store.createAlert(first.id, { severity: 'warning', title: 'Fan', description: '风扇转速异常', source: 'monitor' });
  });
});

describe('the device page with 25 devices', () => {
  test('search, filters, sort and paging; ticks stay across pages', async () => {
    await openPage();
    await listed('共 25 条，当前第 1 / 3');
    assert.equal(await pageInfo(), '共 25 条，当前第 1 / 3');
    assert.deepEqual((await rowNames()).slice(0, 3), ['portal', 'RT-1', 'RT-2']);
    await waitForText(page.locator(byTestId('devices-stats')), /在线 16 · 离线 5 · 告警 2/);
    assert.match(await page.innerText(byTestId('devices-stats')), /在线 16 · 离线 5 · 告警 2/);

    const cases = [
      // [search, filters, names or count]
      ['10.1.0.1', {}, ['sw-01', 'sw-10', 'sw-11', 'sw-12', 'sw-13', 'sw-14', 'sw-15', 'sw-16', 'sw-17', 'sw-18']],
      ['RT-', {}, ['RT-1', 'RT-2', 'RT-3']],
      ['rt-', {}, ['RT-1', 'RT-2', 'RT-3']],
      ['rack b', {}, ['srv-db']],
      ['', { 'filter-status': 'warning' }, ['RT-1', 'RT-2', 'RT-3']],
      ['', { 'filter-vendor': '思科' }, ['RT-1', 'RT-2', 'RT-3']],
      ['', { 'filter-group': 'floor-2', 'filter-status': 'offline' }, ['sw-12', 'sw-16', 'sw-20']],
      ['', { 'filter-type': '汇聚交换机' }, 10],
    ];
    for (const [search, filters, expected] of cases) {
      await page.fill(byTestId('device-search'), search);
      for (const id of ['filter-status', 'filter-vendor', 'filter-group', 'filter-type']) await page.selectOption(byTestId(id), filters[id] ?? 'all');
      const names = await rowNames();
      if (typeof expected === 'number') assert.equal(names.length, expected, `${search} ${JSON.stringify(filters)}`);
      else assert.deepEqual(names, expected, `${search} ${JSON.stringify(filters)}`);
    }
    await page.fill(byTestId('device-search'), 'nothing-like-this');
    await page.waitForSelector(`${byTestId('devices-no-match')} >> text=没有符合条件的设备`);
    await page.fill(byTestId('device-search'), '');
    await page.selectOption(byTestId('filter-type'), 'all');

    // Sort by health, then flip it.
    await page.click(byTestId('sort-healthScore'));
    await page.click(byTestId('sort-healthScore'));
    assert.deepEqual((await rowNames()).slice(0, 2), ['sw-20', 'sw-19']);
    await page.click(byTestId('sort-name'));

    // Tick the whole first page, move on, tick one more: all eleven count.
    await page.click(byTestId('tick-all'));
    await page.click(byTestId('page-next'));
    assert.equal(await pageInfo(), '共 25 条，当前第 2 / 3');
    assert.equal(await page.isChecked(byTestId('tick-all')), false);
    await page.locator(byTestId('device-row'), { hasText: 'sw-15' }).locator(byTestId('tick-row')).check();
    await page.click(byTestId('page-previous'));
    assert.equal(await page.isChecked(byTestId('tick-all')), true);
    await page.click(byTestId('more-menu'));
    assert.equal(await page.getAttribute(byTestId('menu-delete-selected'), 'title'), '删除已选中的 11 台设备');
    // The menu is 240 px wide and stays inside the window.
    const box = await page.locator(byTestId('more-menu-panel')).boundingBox();
    assert.equal(Math.round(box.width), 240);
    assert.ok(box.x >= 8 && box.x + box.width <= 1280 - 8 && box.y + box.height <= 800 - 8, JSON.stringify(box));
    await page.keyboard.press('Escape');
    await page.mouse.click(600, 700);
    await page.waitForSelector(byTestId('more-menu-panel'), { state: 'detached' });

    await page.selectOption(byTestId('page-size'), '20');
    assert.equal(await pageInfo(), '共 25 条，当前第 1 / 2');
    await page.click(byTestId('view-grid'));
    assert.equal(await page.locator(byTestId('device-card')).count(), 20);
    assert.match(await page.locator(byTestId('device-card'), { hasText: 'srv-db' }).innerText(), /IP: 10\.3\.0\.1[\s\S]*机架: Rack B-07/);
    mkdirSync(artifacts, { recursive: true });
    await page.screenshot({ path: join(artifacts, 'devices-grid-zh-CN.png') });
  });

  test('the detail panel: sections, terminals, configuration management, web address and alerts', async () => {
    await openPage();
    await page.locator(byTestId('device-row'), { hasText: 'srv-db' }).locator('td').nth(1).click();
    await waitForText(page.locator(byTestId('details-name')), 'srv-db');
    for (const id of [
      'collection-panel',
      'detail-fields',
      'detail-operations',
      'links-section',
      'detail-alerts',
      'connection-ssh',
      'connection-telnet',
      'connection-snmp',
    ]) {
      assert.equal(await page.isVisible(byTestId(id)), true, id);
    }
    assert.equal(await page.isDisabled(byTestId('open-telnet-terminal')), true);
    assert.equal(await page.isDisabled(byTestId('open-ssh-terminal')), false);
    // The Telnet button looks disabled and says why, on keyboard focus as on hover; pressing it does nothing.
    const telnet = page.locator(byTestId('open-telnet-terminal'));
    assert.equal(await telnet.evaluate((button) => getComputedStyle(button).opacity), '0.5');
    const tip = page.locator(`[id="${await telnet.getAttribute('aria-describedby')}"]`);
    assert.equal(await tip.isVisible(), false);
    await telnet.focus();
    assert.equal(await tip.isVisible(), true);
    assert.equal(await tip.innerText(), '请先配置 Telnet 连接后使用远程终端');
    await telnet.blur();
    await telnet.hover();
    assert.equal(await tip.isVisible(), true);
    await telnet.click({ force: true });
    assert.equal(await page.locator('[role="alertdialog"]').count(), 0);
    await page.click(byTestId('open-configuration'));
    assert.match(await takeNotice(), /Linux 服务器暂不支持配置管理/);

    await page.locator(byTestId('device-row'), { hasText: 'portal' }).locator('td').nth(1).click();
    await waitForText(page.locator(byTestId('detail-fields')), /https:\/\/10\.4\.0\.1:8443\/ui/);
    assert.match(await page.innerText(byTestId('detail-fields')), /https:\/\/10\.4\.0\.1:8443\/ui/);
    assert.equal(await page.isVisible(byTestId('open-web')), true);
    assert.equal(await page.isDisabled(byTestId('collect-now')), true);
    assert.equal(await page.getAttribute(byTestId('collect-now'), 'title'), '请先配置可用的采集通道');

    await page.locator(byTestId('device-row'), { hasText: 'RT-2' }).locator('td').nth(1).click();
    await waitForText(page.locator(byTestId('details-name')), 'RT-2');
    await page.click(byTestId('open-configuration'));
    await page.waitForSelector(byTestId('config-dialog'));
    await page.click(byTestId('config-close'));
    await page.click(byTestId('open-inspection'));
    const noModel = page.locator('[role="alertdialog"]');
    await waitForText(noModel, /无法执行巡检/);
    assert.match(await noModel.innerText(), /无法执行巡检[\s\S]*尚未配置可用的大模型[\s\S]*去设置/);
    await noModel.locator('button', { hasText: '取消' }).click();
    await page.click(byTestId('link-relations-open'));
    await page.waitForSelector(byTestId('link-relations'));
    await page.click(byTestId('link-relations-close'));

    // One-click backup needs a ticked backup-capable device.
    assert.equal(await page.isDisabled(byTestId('one-click-backup')), true);
    await page.locator(byTestId('device-row'), { hasText: 'srv-db' }).locator(byTestId('tick-row')).check();
    assert.equal(await page.isDisabled(byTestId('one-click-backup')), true);
    assert.equal(await page.isDisabled(byTestId('one-click-collect')), false);
    await page.locator(byTestId('device-row'), { hasText: 'RT-2' }).locator(byTestId('tick-row')).check();
    assert.equal(await page.isDisabled(byTestId('one-click-backup')), false);

    // The footer's alert count selects the device with alerts; resolving one, then clearing the rest.
    await page.click(byTestId('devices-alerts'));
    await page.waitForFunction(() => document.querySelectorAll('[data-testid="alert-entry"]').length === 2);
    assert.match(await page.innerText(byTestId('detail-alerts')), /\(2 未解决 \/ 2 总计\)/);
    await page.locator(byTestId('alert-resolve')).first().click();
    await page.waitForFunction(() => /\(1 未解决 \/ 2 总计\)/.test(document.querySelector('[data-testid="detail-alerts"]')?.innerText ?? ''));
    await page.click(byTestId('alerts-clear'));
    const dialog = page.locator('[role="alertdialog"]');
    await waitForText(dialog, /将清除 1 个未解决的告警/);
    assert.match(await dialog.innerText(), /将清除 1 个未解决的告警/);
    await dialog.locator('button', { hasText: '确定清除' }).click();
    await page.waitForFunction(() => /\(0 未解决 \/ 2 总计\)/.test(document.querySelector('[data-testid="detail-alerts"]')?.innerText ?? ''));
    await waitForText(page.locator(byTestId('devices-stats')), /告警 0/);
    assert.match(await page.innerText(byTestId('devices-stats')), /告警 0/);
    await page.screenshot({ path: join(artifacts, 'devices-zh-CN.png') });
  });

  test('deep links: "openDeviceId" once, and the query "deviceId" focusing one device', async () => {
    const [id, missing] = await page.evaluate(async () => {
      const list = await window.__kalvenorDevices.loadDevices();
      return [list.find((d) => d.name === 'RT-3').id, 'device-gone'];
    });
    await page.evaluate((value) => localStorage.setItem('openDeviceId', value), id);
    await openPage();
    await page.waitForFunction(() => document.querySelector('[data-testid="details-name"]')?.textContent === 'RT-3');
    assert.equal(await page.evaluate(() => localStorage.getItem('openDeviceId')), null);
    await page.evaluate((value) => localStorage.setItem('openDeviceId', value), missing);
    await openPage();
    await page.waitForFunction(() => localStorage.getItem('openDeviceId') === null);
    assert.equal(await page.isVisible(byTestId('device-details')), false);

    await page.fill(byTestId('device-search'), 'sw');
    await page.goto(`${bridge.url}/?token=${bridge.token}#/device-management?deviceId=${id}`);
    await page.waitForFunction(() => document.querySelectorAll('[data-testid="device-row"]').length === 1);
    assert.deepEqual(await rowNames(), ['RT-3']);
    assert.equal(await page.inputValue(byTestId('device-search')), '');
    // A finished inspection's score shows at once.
    await page.evaluate(
      (deviceId) => window.dispatchEvent(new CustomEvent('kalvenor:inspection-task-completed', { detail: { deviceId, report: { score: 91 } } })),
      id,
    );
    await page.waitForFunction(() => document.querySelector('[data-testid="health-score"]')?.textContent === '91');
    // Changing a filter clears the focus.
    await page.selectOption(byTestId('filter-vendor'), '思科');
    assert.deepEqual(await rowNames(), ['RT-1', 'RT-2', 'RT-3']);
  });

  test('the page in English', async (t) => {
    await setLanguage(bridge, 'en-US');
    t.after(() => setLanguage(bridge, 'zh-CN'));
    await openPage();
    await listed('Total 25, page 1 / 3');
    assert.equal(await pageInfo(), 'Total 25, page 1 / 3');
    assert.equal(await page.getAttribute(byTestId('device-search'), 'placeholder'), 'Search name, IP, model…');
    assert.match(await page.innerText(byTestId('devices-table')), /Device Name[\s\S]*Health[\s\S]*Actions/);
    // Types stored in Chinese read in English, in the table and in the type filter.
    assert.match(await page.innerText(byTestId('devices-table')), /Access Switch/);
    const typeOptions = await page.locator(`${byTestId('filter-type')} option`).allInnerTexts();
    assert.ok(typeOptions.includes('Aggregation Switch') && !typeOptions.includes('汇聚交换机'), typeOptions.join());
    await page.locator(byTestId('device-row'), { hasText: 'RT-1' }).locator('td').nth(1).click();
    await waitForText(page.locator(byTestId('details-name')), 'RT-1');
    assert.match(await page.innerText(byTestId('detail-operations')), /SSH Terminal[\s\S]*Telnet Terminal[\s\S]*Configuration Management/);
    mkdirSync(artifacts, { recursive: true });
    await page.screenshot({ path: join(artifacts, 'devices-en-US.png') });
  });

  // What keeps a list from fitting: the list scrolling across, a cell past its right edge, a button clipped, a word
  // split over two lines (between hyphens too, but in a name or a model, which may take a second line after one).
  const misfits = () =>
    page.evaluate(() => {
      const list = /** @type {HTMLElement} */ (document.querySelector('.kv-devices-list'));
      const table = /** @type {HTMLElement} */ (document.querySelector('[data-testid="devices-table"]'));
      const right = list.getBoundingClientRect().right;
      const found = [];
      if (list.scrollWidth > list.clientWidth || document.documentElement.scrollWidth > window.innerWidth) found.push(`scrolls across: ${list.scrollWidth}`);
      for (const row of table.querySelectorAll('tr')) {
        [...row.children].forEach((cell, column) => {
          if (cell.getClientRects().length === 0) return;
          if (cell.getBoundingClientRect().right > right + 0.5) found.push(`past the edge: ${cell.textContent}`);
          const words = cell.tagName === 'TD' && (column === 1 || column === 5) ? /[^\s-]+/g : /\S+/g;
          const texts = document.createTreeWalker(cell, 4 /* text nodes */);
          for (let text = texts.nextNode(); text; text = texts.nextNode()) {
            for (const word of (text.textContent ?? '').matchAll(words)) {
              const range = document.createRange();
              range.setStart(text, word.index);
              range.setEnd(text, word.index + word[0].length);
              if (new Set([...range.getClientRects()].map((box) => Math.round(box.top))).size > 1) found.push(`split: ${word[0]}`);
            }
          }
        });
      }
      for (const button of table.querySelectorAll('button')) if (button.scrollWidth > button.clientWidth) found.push(`clipped: ${button.textContent}`);
      return found;
    });

  // The detail panel beside the list, the page at its top, the list as long as a first day's or longer than the window:
  // a wheel over the panel scrolls its sections until the last is in the window, and never the page or the list (a
  // wheel past the panel's end included); a wheel over a long list scrolls the list with the panel held in view.
  const scrollState = () =>
    page.evaluate(() => {
      const panel = /** @type {HTMLElement} */ (document.querySelector('[data-testid="device-details"]'));
      const box = panel.getBoundingClientRect();
      const last = [...panel.children].filter((section) => section.getClientRects().length > 0).at(-1);
      return {
        area: /** @type {HTMLElement} */ (document.querySelector('.kv-page-area')).scrollTop,
        list: /** @type {HTMLElement} */ (document.querySelector('.kv-devices-list')).scrollTop,
        panel: panel.scrollTop,
        panelEnd: panel.scrollHeight - panel.clientHeight,
        inView: box.top >= 0 && box.bottom <= window.innerHeight,
        lastBottom: Math.round(/** @type {Element} */ (last).getBoundingClientRect().bottom),
        innerHeight: window.innerHeight,
      };
    });
  async function panelScrolls(longList) {
    await page.evaluate(() => {
      for (const selector of ['.kv-page-area', '.kv-devices-list', '[data-testid="device-details"]']) {
        /** @type {HTMLElement} */ (document.querySelector(selector)).scrollTop = 0;
      }
    });
    const start = await scrollState();
    const panel = await page.locator(byTestId('device-details')).boundingBox();
    await page.mouse.move(panel.x + panel.width / 2, panel.y + Math.min(200, panel.height / 2));
    // Twelve turns, well past the panel's end.
    for (let turn = 0; turn < 12; turn += 1) await page.mouse.wheel(0, 400);
    await page.waitForFunction(() => {
      const box = /** @type {HTMLElement} */ (document.querySelector('[data-testid="device-details"]'));
      return box.scrollTop >= box.scrollHeight - box.clientHeight - 1;
    });
    await page.evaluate(() => new Promise((done) => window.requestAnimationFrame(() => window.requestAnimationFrame(done))));
    const after = await scrollState();
    const seen = {
      panelMoved: start.panelEnd > 0 && after.panel >= after.panelEnd - 1,
      lastSectionInView: after.lastBottom <= after.innerHeight,
      pageMoved: after.area !== start.area || after.list !== start.list,
      panelInView: after.inView,
    };
    if (longList) {
      const list = await page.locator(byTestId('devices-table')).boundingBox();
      await page.mouse.move(list.x + 40, 300);
      await page.mouse.wheel(0, 300);
      await page.waitForFunction(
        (at) =>
          ['.kv-devices-list', '.kv-page-area'].some(
            (selector, index) => /** @type {HTMLElement} */ (document.querySelector(selector)).scrollTop !== at[index],
          ),
        [after.list, after.area],
      );
      const listed = await scrollState();
      seen.panelInView = listed.inView && listed.area === start.area;
    }
    if (Object.values(seen).some((value, index) => value !== [true, true, false, true][index])) console.log(JSON.stringify({ panel, start, after }));
    return seen;
  }

  test('the default window (1200 x 800) fits the list beside the detail panel, no word cut, in both languages', async (t) => {
    t.after(() => setLanguage(bridge, 'zh-CN'));
    // Names, addresses, models and serials as long as real ones; the first is the one whose name wrapped.
    await page.evaluate(async () => {
      const store = window.__kalvenorDevices;
      await store.createDevice({
        name: 'UX-SW1',
        ip: '192.168.100.201',
        vendor: '华为',
        model: 'S5735-L48T4X-A1',
        serialNumber: '2102353HND10N4000123',
        deviceType: '交换机',
        rackPosition: 'A-01-U12',
        healthScore: 92,
      });
      await store.createDevice({
        name: '核心交换机-汇聚层-01',
        ip: '172.16.100.254',
        vendor: '锐捷',
        model: 'RG-S6510-48VS8CQ',
        serialNumber: 'G1QH10Q000123',
      });
      await store.createDevice({
        name: 'core-router-beijing-01',
        ip: '10.255.255.254',
        vendor: '思科',
        model: 'ISR4331/K9',
        status: 'warning',
        healthScore: 71,
      });
    });
    for (const language of ['zh-CN', 'en-US']) {
      await setLanguage(bridge, language);
      await openPage();
      await page.setViewportSize({ width: 1200, height: 800 });
      // Every device on one page, the three above among them.
      await page.selectOption(byTestId('page-size'), '50');
      await page.waitForFunction(() => document.querySelectorAll('[data-testid="device-row"]').length === 28);
      await page.locator(byTestId('device-row'), { hasText: 'UX-SW1' }).locator('td').nth(1).click();
      await waitForText(page.locator(byTestId('details-name')), 'UX-SW1');
      assert.deepEqual(await misfits(), [], `${language}, the detail panel open`);
      // The name the window used to break stays whole; the columns a row repeats are left out beside the panel.
      const nameLines = await page
        .locator(byTestId('device-row'), { hasText: 'UX-SW1' })
        .locator('td')
        .nth(1)
        .evaluate((cell) => {
          const range = document.createRange();
          range.selectNode(cell.firstChild);
          return new Set([...range.getClientRects()].map((box) => Math.round(box.top))).size;
        });
      assert.equal(nameLines, 1, `${language}: UX-SW1 on one line`);
      const headers = await page.locator(`${byTestId('devices-table')} th:visible`).allInnerTexts();
      assert.equal(headers.filter((text) => text.trim() !== '').length, 7, headers.join('|'));
      await page.screenshot({ path: join(artifacts, `devices-1200-${language}.png`) });
      for (const [search, rows] of /** @type {const} */ ([
        ['', 28],
        ['UX-SW1', 1],
      ])) {
        await page.fill(byTestId('device-search'), search);
        await page.waitForFunction((count) => document.querySelectorAll('[data-testid="device-row"]').length === count, rows);
        assert.deepEqual(
          await panelScrolls(rows > 1),
          { panelMoved: true, lastSectionInView: true, pageMoved: false, panelInView: true },
          `${language}, ${rows} rows: a wheel over the panel`,
        );
      }
      await page.fill(byTestId('device-search'), '');
      // A button's reason shows whole inside the panel, which never scrolls sideways for it.
      await page.locator(byTestId('open-ssh-terminal')).scrollIntoViewIfNeeded();
      await page.hover(byTestId('open-ssh-terminal'));
      const tip = await page.evaluate(() => {
        const panel = /** @type {HTMLElement} */ (document.querySelector('[data-testid="device-details"]'));
        const button = /** @type {HTMLElement} */ (document.querySelector('[data-testid="open-ssh-terminal"]'));
        const shown = /** @type {HTMLElement} */ (/** @type {HTMLElement} */ (button.parentElement).querySelector('[role=tooltip]'));
        const box = shown.getBoundingClientRect();
        const within = panel.getBoundingClientRect();
        return {
          visible: getComputedStyle(shown).visibility,
          inside: box.left >= within.left && box.right <= within.right,
          sideways: panel.scrollWidth > panel.clientWidth,
        };
      });
      assert.deepEqual(tip, { visible: 'visible', inside: true, sideways: false }, `${language}: the SSH button's reason`);
      await page.mouse.move(600, 5);
      // Where the two layouts meet, the row picked low in a list as wide as the window brings the panel laid under it
      // into view; one pixel wider the panel stands beside the list.
      for (const [width, under] of [
        [1120, true],
        [1121, false],
      ]) {
        await page.click(byTestId('details-close'));
        await page.setViewportSize({ width, height: 800 });
        await page.evaluate(() => {
          /** @type {HTMLElement} */ (document.querySelector('.kv-page-area')).scrollTop = 0;
        });
        await page.locator(byTestId('device-row'), { hasText: 'srv-db' }).locator('td').nth(1).click();
        await waitForText(page.locator(byTestId('details-name')), 'srv-db');
        const placed = () =>
          page.evaluate(() => {
            const panel = /** @type {HTMLElement} */ (document.querySelector('[data-testid="device-details"]')).getBoundingClientRect();
            const list = /** @type {HTMLElement} */ (document.querySelector('[data-testid="devices-table"]')).getBoundingClientRect();
            return { under: panel.top >= list.bottom, inView: panel.top >= -1 && panel.top < window.innerHeight };
          });
        if (under)
          await page.waitForFunction(
            () => Math.abs(/** @type {HTMLElement} */ (document.querySelector('[data-testid="device-details"]')).getBoundingClientRect().top) <= 1,
          );
        assert.deepEqual(await placed(), { under, inView: true }, `${language}: the panel at ${width} px`);
      }
      await page.setViewportSize({ width: 1200, height: 800 });
      await page.click(byTestId('details-close'));
      await page.waitForSelector(byTestId('details-name'), { state: 'detached' });
      assert.deepEqual(await misfits(), [], `${language}, the detail panel closed`);
    }
  });
});

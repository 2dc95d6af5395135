// A new operator's first day against the real core through the loopback test bridge, screen by screen, in both
// languages and both themes where it matters: the first administrator, the device form's checks and a notice over
// its connection dialog, a CSV import's counted summary, a collection where every device failed (notice and side
// panel), the empty IP tab, the topology cards, a disabled terminal button's reason and the reset form after a
// failed sign-in. Each screen is kept in e2e/artifacts/firstday/ (git-ignored) for the first-day notes.
import assert from 'node:assert/strict';
import { copyFileSync, existsSync, mkdirSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { before, describe, test } from 'node:test';

import {
  answerDialog,
  callService,
  invokeCommand,
  pageOpenMs,
  refusingPort,
  setAppSettings,
  startBridge,
  recoveryCodesPlacement,
  takeNotice,
  useBridgeSuite,
  waitForText,
} from './bridge.mjs';

const artifacts = join(import.meta.dirname, 'artifacts', 'firstday');
const adminPassword = 'Kalvenor#2026';
const byTestId = (id) => `[data-testid="${id}"]`;
const chinese = /[\u3000-\u303f\u4e00-\u9fff\uff00-\uffef]/;

let browser;
let bridge;
let files;
let page;
let closedPort;
const ids = {};

async function shot(name) {
  mkdirSync(artifacts, { recursive: true });
  await page.screenshot({ path: join(artifacts, `${name}.png`) });
}

/** Stores the language and theme as the Settings Center does, and opens `route` afresh with them. */
async function openIn(route, { language, theme }) {
  await setAppSettings(bridge, { language, theme });
  // A new document: only a fresh start reads the stored settings.
  await page.goto('about:blank');
  await page.goto(`${bridge.url}/?token=${bridge.token}#/${route}`);
  await page.waitForFunction(
    ([lang, dark]) => document.documentElement.lang === lang && document.documentElement.classList.contains('dark') === dark,
    [language, theme === 'dark'],
    { timeout: pageOpenMs },
  );
  // The window's own controls (GTK draws dropdown popups and check boxes) follow the page's theme.
  const until = Date.now() + pageOpenMs;
  while ((await callService(bridge, 'window', 'theme')) !== theme) {
    assert.ok(Date.now() < until, `the window's theme never became ${theme}`);
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
}

async function openDevicePage(look) {
  await openIn('device-management', look);
  await page.waitForSelector(byTestId('devices-page'), { timeout: pageOpenMs });
  await page.waitForFunction(() => window.__kalvenorDevices !== undefined, null, { timeout: pageOpenMs });
}

/** Opens the detail panel of the device `id` from its row. */
function selectDevice(id) {
  return page
    .locator(`${byTestId('device-row')}[data-device-id="${id}"]`)
    .locator('td')
    .nth(1)
    .click();
}

/** @typedef {{ language: string, theme: string }} Look */
const zhLight = { language: 'zh-CN', theme: 'light' };
const enDark = { language: 'en-US', theme: 'dark' };

const suite = useBridgeSuite({ prefix: 'kalvenor-firstday-', files: true, signIn: false, password: adminPassword });

before(async () => {
  ({ browser, bridge, files } = await suite.ready);
  page = await browser.context.newPage();
  await page.setViewportSize({ width: 1280, height: 800 });
  closedPort = await refusingPort();
});

describe('the first day, screen by screen', () => {
  test('the first administrator, in Chinese and in English on the dark theme', async () => {
    await page.goto(`${bridge.url}/?token=${bridge.token}`);
    await page.click(byTestId('mode-personal'), { timeout: pageOpenMs });
    await page.waitForSelector(byTestId('auth-form-firstRun'));
    await shot('first-admin-zh-CN-light');
    await page.selectOption(byTestId('language-picker'), 'en-US');
    await page.waitForFunction(() => document.querySelector('h1')?.textContent === 'Initialize Administrator');
    // The theme as the stored setting puts it on the page before anyone signed in.
    await page.evaluate(() => document.documentElement.classList.add('dark'));
    assert.equal(await page.locator(byTestId('language-picker')).evaluate((select) => getComputedStyle(select).colorScheme), 'dark');
    await shot('first-admin-en-US-dark');
    await page.evaluate(() => document.documentElement.classList.remove('dark'));
    await page.selectOption(byTestId('language-picker'), 'zh-CN');
    await page.waitForFunction(() => document.querySelector('h1')?.textContent === '初始化管理员');
    for (const [id, value] of Object.entries({ username: 'admin', password: adminPassword, 'confirm-password': adminPassword })) {
      await page.fill(byTestId(id), value);
    }
    await page.click(byTestId('auth-submit'));
    await page.waitForSelector(byTestId('layout'), { timeout: pageOpenMs });
    await page.click(byTestId('recovery-hint-later'));
  });

  test('the device form names each wrong field beside it and its Save button stays under the pointer', async () => {
    for (const look of [zhLight, enDark]) {
      await openDevicePage(look);
      await page.click(byTestId('add-device'));
      await page.fill(byTestId('form-name'), '   ');
      await page.fill(byTestId('form-ip'), ' 999.1.1.1 ');
      await page.selectOption(byTestId('form-vendor'), '华为');
      await page.fill(byTestId('form-model'), 'S5720-28X-SI-AC');
      await page.fill(byTestId('form-group'), 'core');
      const where = () => page.locator(byTestId('form-save')).boundingBox();
      const before = await where();
      await page.click(byTestId('form-save'));
      await page.waitForSelector(byTestId('form-ip-missing'));
      const [nameText, ipText] = look.language === 'zh-CN' ? ['必填，请填写', '不是有效的 IPv4/IPv6 地址或主机名'] : ['Required', 'Not a valid'];
      assert.match(await page.textContent(byTestId('form-name-missing')), new RegExp(nameText));
      assert.match(await page.textContent(byTestId('form-ip-missing')), new RegExp(ipText));
      assert.deepEqual(await where(), before, 'the alert appeared');
      // The native controls follow the theme.
      const schemes = await page.$$eval(`${byTestId('device-form')} select, ${byTestId('device-form')} input[type="checkbox"]`, (nodes) => [
        ...new Set(nodes.map((n) => getComputedStyle(n).colorScheme)),
      ]);
      assert.deepEqual(schemes, [look.theme]);
      await shot(`device-form-checks-${look.language}-${look.theme}`);
      // Corrected, the marks go and the button is where it was.
      await page.fill(byTestId('form-name'), 'core-sw-1');
      await page.fill(byTestId('form-ip'), '10.20.0.1');
      await waitForText(page.locator(byTestId('form-required')), /^$/);
      assert.equal(await page.locator(byTestId('form-ip-missing')).count(), 0);
      assert.deepEqual(await where(), before, 'the alert cleared');
      await page.keyboard.press('Escape');
      await page.waitForSelector(byTestId('device-form'), { state: 'detached' });
    }
  });

  test('a notice over the connection dialog gives the keyboard back, so Escape then closes the dialog', async () => {
    await openDevicePage(zhLight);
    await page.click(byTestId('add-device'));
    await page.fill(byTestId('form-name'), 'core-sw-1');
    await page.fill(byTestId('form-ip'), '10.20.0.1');
    await page.selectOption(byTestId('form-vendor'), '华为');
    await page.fill(byTestId('form-model'), 'S5720-28X-SI-AC');
    await page.fill(byTestId('form-group'), 'core');
    await page.click(byTestId('form-save'));
    await page.waitForSelector(byTestId('connection-dialog-ssh'));
    // A network device's SSH form has its enable password; the user is still missing.
    assert.equal(await page.locator(byTestId('conn-enable')).count(), 1);
    await page.fill(byTestId('conn-username'), '');
    await page.focus(byTestId('conn-host'));
    await page.keyboard.press('Enter');
    await page.waitForSelector('[role="alertdialog"]');
    await shot('notice-over-dialog-zh-CN-light');
    await page.keyboard.press('Escape');
    await page.waitForSelector('[role="alertdialog"]', { state: 'detached' });
    await page.waitForFunction(() => document.activeElement?.getAttribute('data-testid') === 'conn-host');
    await page.keyboard.press('Escape');
    await page.waitForSelector(byTestId('connection-dialog-ssh'), { state: 'detached' });

    // A Linux server's SSH form has no enable password.
    await page.click(byTestId('add-device'));
    await page.selectOption(byTestId('form-asset-kind'), 'linux');
    await page.fill(byTestId('form-name'), 'srv-1');
    await page.fill(byTestId('form-ip'), '10.20.0.2');
    await page.fill(byTestId('form-group'), 'servers');
    await page.click(byTestId('form-save'));
    await page.waitForSelector(byTestId('connection-dialog-ssh'));
    assert.equal(await page.locator(byTestId('conn-enable')).count(), 0);
    await page.keyboard.press('Escape');
    await page.waitForSelector(byTestId('connection-dialog-ssh'), { state: 'detached' });
    // Its vendor is the list's "Linux", not "Other".
    const server = await page.evaluate(async () => (await window.__kalvenorDevices.loadDevices()).find((d) => d.name === 'srv-1'));
    assert.equal(server.vendor, 'Linux');

    // Two devices whose SSH port nobody listens on, for the collection below.
    Object.assign(
      ids,
      await page.evaluate(async (port) => {
        const kit = window.__kalvenorDevices;
        const ssh = { host: '127.0.0.1', port, username: 'admin', password: 'x' };
        const make = async (fields) => (await kit.createDevice({ vendor: '华为', model: 'S5735', metadata: { deviceGroup: 'access' }, ...fields })).id;
        const all = await kit.loadDevices();
        return {
          core: all.find((d) => d.name === 'core-sw-1').id,
          down1: await make({ name: 'acc-sw-1', ip: '127.0.0.11', sshConfig: ssh }),
          down2: await make({ name: 'acc-sw-2', ip: '127.0.0.12', sshConfig: ssh }),
        };
      }, closedPort),
    );
  });

  test('the configuration dialog reads wholly in the interface language, its empty state naming its button', async () => {
    for (const [look, vendor, button] of /** @type {Array<[Look, string, string]>} */ ([
      [enDark, 'Huawei', 'Capture Current Configuration'],
      [zhLight, '华为', '立即采集当前配置'],
    ])) {
      await openDevicePage(look);
      await page.click(`${byTestId('device-row')}[data-device-id="${ids.down1}"]`);
      await page.click(byTestId('open-configuration'));
      const dialog = page.locator(byTestId('config-dialog'));
      await dialog.waitFor();
      assert.equal((await page.textContent(byTestId('config-capture'))).trim(), button);
      assert.ok((await page.textContent(byTestId('config-current-empty'))).includes(`"${button}"`));
      const text = await dialog.innerText();
      assert.match(text, new RegExp(`127\\.0\\.0\\.11 \\| ${vendor} S5735`));
      if (look === enDark) assert.doesNotMatch(text, chinese);
      await shot(`config-dialog-${look.language}-${look.theme}`);
      await page.click(byTestId('config-close'));
      await dialog.waitFor({ state: 'detached' });
    }
  });

  test('a CSV import counts its skipped lines and devices in the singular and plural', async () => {
    const path = join(files.path, 'first.csv');
    writeFileSync(
      path,
      ['name,ip,assetKind,vendor,model,device_group', 'dist-1,10.20.1.1,network,华为,S6730,dist', 'lost,10.20.1.2,network,华为,S6730,'].join('\n'),
    );
    for (const [look, expected] of /** @type {Array<[Look, RegExp]>} */ ([
      [zhLight, /有 1 条设备缺少设备组，或网络设备缺少型号，已跳过这些记录 （第 3 行）\n成功导入 1 台新设备，更新 0 台设备/],
      [enDark, /1 device is missing device_group or a network-device model and was skipped\. \(line 3\)\nImported 0 new devices, updated 1/],
    ])) {
      await openDevicePage(look);
      await page.click(byTestId('more-menu'));
      await page.click(byTestId('menu-import'));
      // The system's file dialog is asked for in the interface's language, not the system locale's.
      assert.equal((await answerDialog(bridge, 'open', path)).language, look.language);
      await page.waitForSelector('[role="alertdialog"]');
      await shot(`import-summary-${look.language}-${look.theme}`);
      assert.match(await takeNotice(page), expected);
    }
  });

  test('a collection where every device failed reads as failed, its device lines wholly in the interface language', async () => {
    for (const [look, noticeText, foreign] of /** @type {Array<[Look, RegExp, RegExp]>} */ ([
      [zhLight, /一键采集失败：成功 0 台，失败 2 台\n失败原因可在右侧进度面板中查看。/, /Failed|failed/],
      [enDark, /One-click Collection failed: Success 0, Failed 2\nCheck the progress panel/, chinese],
    ])) {
      await openDevicePage(look);
      for (const id of [ids.down1, ids.down2]) await page.check(`${byTestId('device-row')}[data-device-id="${id}"] ${byTestId('tick-row')}`);
      await page.click(byTestId('one-click-collect'));
      await page.click(byTestId('one-click-run'));
      await page.waitForSelector('[role="alertdialog"]', { timeout: 60000 });
      await page.waitForSelector(`${byTestId('task-panel')}[data-status="failed"]`);
      await shot(`collection-failed-notice-${look.language}-${look.theme}`);
      assert.match(await takeNotice(page), noticeText);
      const lines = await page.$$eval(`${byTestId('task-device')} div`, (nodes) => nodes.map((node) => node.textContent));
      assert.equal(lines.length, 2);
      for (const line of lines) {
        assert.ok(line.length > 0);
        assert.doesNotMatch(line, foreign, line);
        assert.match(line, new RegExp(String(closedPort)), line);
      }
      await shot(`collection-failed-panel-${look.language}-${look.theme}`);
      await page.click(byTestId('task-panel-close'));
    }
  });

  test('an IP tab without records says so and what to do; the filter text only when filters hide records', async () => {
    for (const [look, addresses, vlans] of /** @type {Array<[Look, RegExp, RegExp]>} */ ([
      [enDark, /^No IP addresses yet\. Add one with Add/, /^No VLANs yet\./],
      [zhLight, /^还没有 IP 地址。可点击“新增”添加/, /^还没有 VLAN。/],
    ])) {
      await openIn('ipam-management', look);
      await waitForText(page.locator(byTestId('ipam-empty')), addresses, pageOpenMs);
      await shot(`ipam-empty-tab-${look.language}-${look.theme}`);
      await page.click(byTestId('ipam-tab-vlans'));
      await waitForText(page.locator(byTestId('ipam-empty')), vlans);
      await page.click(byTestId('ipam-tab-ip_addresses'));
    }
    await invokeCommand(bridge, 'ipam_upsert_ip_address', { input: { id: 'a-1', address_cidr: '10.20.0.9' } });
    await page.reload();
    await page.waitForSelector(byTestId('ipam-row'), { timeout: pageOpenMs });
    await page.fill(byTestId('ipam-search'), '192.0.2.');
    await waitForText(page.locator(byTestId('ipam-empty')), '当前筛选条件下没有数据。');
  });

  test('the topology cards name each device type, a Huawei "-AC" model a switch', async () => {
    for (const [look, type] of /** @type {Array<[Look, string]>} */ ([
      [zhLight, '交换机'],
      [enDark, 'Switch'],
    ])) {
      await openIn('topology-management', look);
      const card = page.locator(`.kv-topo-card[data-device-id="${ids.core}"]`);
      await card.waitFor({ timeout: pageOpenMs });
      assert.equal(await card.locator('.kv-topo-card-type').innerText(), type);
      await shot(`topology-cards-${look.language}-${look.theme}`);
    }
  });

  test('a stored vendor reads in the interface language on the device panel of the map and in batch deployment', async () => {
    for (const [look, vendor] of /** @type {Array<[Look, string]>} */ ([
      [zhLight, '华为'],
      [enDark, 'Huawei'],
    ])) {
      await openIn('topology-management', look);
      await page.locator(`.kv-topo-card[data-device-id="${ids.core}"]`).click({ timeout: pageOpenMs });
      const panel = page.locator(byTestId('topology-device-panel'));
      await panel.waitFor();
      const shown = await panel.innerText();
      assert.ok(shown.includes(vendor), shown);
      if (look === enDark) assert.doesNotMatch(shown, chinese);

      await openIn('batch-deployment', look);
      const picker = page.locator(byTestId('batch-vendor'));
      // The devices come after the page: the option is there once they are.
      await picker.locator('option', { hasText: vendor }).first().waitFor({ state: 'attached', timeout: pageOpenMs });
      const options = await picker.locator('option').allInnerTexts();
      assert.ok(options.includes(vendor), options.join(' | '));
      if (look === enDark) assert.doesNotMatch(options.join(' '), chinese);
      await shot(`batch-vendor-${look.language}-${look.theme}`);
    }
  });

  test('a terminal button without settings looks disabled and says why on focus', async () => {
    for (const [look, reason] of /** @type {Array<[Look, RegExp]>} */ ([
      [zhLight, /SSH/],
      [enDark, /SSH/],
    ])) {
      await openDevicePage(look);
      await selectDevice(ids.core);
      await waitForText(page.locator(byTestId('details-name')), 'core-sw-1');
      await page.focus(byTestId('open-ssh-terminal'));
      const tip = page.locator(`.kv-reason:has(${byTestId('open-ssh-terminal')}) [role="tooltip"]`);
      await tip.waitFor({ state: 'visible' });
      assert.match(await tip.innerText(), reason);
      assert.equal(await page.getAttribute(byTestId('open-ssh-terminal'), 'aria-disabled'), 'true');
      // Each tip stays inside the window, also beside its right edge.
      for (const id of ['open-ssh-terminal', 'open-telnet-terminal']) {
        await page.focus(byTestId(id));
        const shown = page.locator(`.kv-reason:has(${byTestId(id)}) [role="tooltip"]`);
        await shown.waitFor({ state: 'visible' });
        const inside = await shown.evaluate((element) => {
          const box = element.getBoundingClientRect();
          return box.left >= 0 && box.right <= document.documentElement.clientWidth;
        });
        assert.equal(inside, true, id);
      }
      await page.focus(byTestId('open-ssh-terminal'));
      await page.locator(byTestId('open-ssh-terminal')).scrollIntoViewIfNeeded();
      await shot(`terminal-reason-${look.language}-${look.theme}`);
    }
  });

  test('the default window (1200×800) shows the device list beside its detail panel without a scrollbar or a broken word', async () => {
    await page.setViewportSize({ width: 1200, height: 800 });
    try {
      for (const look of [zhLight, enDark]) {
        await openDevicePage(look);
        await selectDevice(ids.core);
        await waitForText(page.locator(byTestId('details-name')), 'core-sw-1');
        const fit = await page.evaluate(() => {
          // Any box that scrolls sideways, and any word of the table laid over two lines ("交换/机", "Delet/e"); a
          // name or a model may take its second line after a hyphen ("S5720-28X-/SI-AC").
          const scrolling = [...document.querySelectorAll('body *')]
            .filter((element) => ['auto', 'scroll'].includes(getComputedStyle(element).overflowX) && element.scrollWidth > element.clientWidth + 1)
            .map((element) => element.className || element.tagName);
          const broken = [];
          const table = /** @type {Element} */ (document.querySelector('[data-testid="devices-table"]'));
          const walker = document.createTreeWalker(table, window.NodeFilter.SHOW_TEXT);
          for (let node = walker.nextNode(); node; node = walker.nextNode()) {
            for (const word of (node.textContent ?? '').matchAll(/[^\s-]+-*/g)) {
              const range = document.createRange();
              range.setStart(node, word.index);
              range.setEnd(node, word.index + word[0].length);
              const lines = new Set([...range.getClientRects()].filter((rect) => rect.width > 0).map((rect) => Math.round(rect.top)));
              if (lines.size > 1) broken.push(word[0]);
            }
          }
          const root = document.documentElement;
          return { scrolling, broken, page: root.scrollWidth > root.clientWidth };
        });
        assert.deepEqual(fit, { scrolling: [], broken: [], page: false });
        await shot(`device-list-1200-${look.language}-${look.theme}`);
      }
    } finally {
      await page.setViewportSize({ width: 1280, height: 800 });
    }
  });

  test('new recovery codes stay in view beside the modal notice that they were made, at 1200×800 and in a small window, in both languages', async () => {
    try {
      for (const [look, notice, width, height] of /** @type {Array<[Look, RegExp, number, number]>} */ ([
        [zhLight, /恢复码已生成/, 1200, 800],
        [enDark, /[Rr]ecovery codes/, 1200, 800],
        [enDark, /[Rr]ecovery codes/, 800, 600],
        [zhLight, /恢复码已生成/, 800, 600],
      ])) {
        await page.setViewportSize({ width, height });
        await openIn('settings?tab=users&focus=recovery', look);
        await page.waitForFunction(() => document.querySelector('[data-testid="recovery-section"]')?.contains(document.activeElement), null, {
          timeout: pageOpenMs,
        });
        await page.fill(`${byTestId('recovery-section')} input`, adminPassword);
        await page.click(byTestId('recovery-generate'));
        await page.waitForSelector(byTestId('recovery-codes'));
        await page.waitForSelector('[role="alertdialog"]');
        assert.deepEqual(await recoveryCodesPlacement(page), { inView: true, covered: false, modal: 'true' });
        await shot(`recovery-codes-${width}-${look.language}-${look.theme}`);
        assert.match(await takeNotice(page), notice);
      }
    } finally {
      await page.setViewportSize({ width: 1280, height: 800 });
    }
  });

  test('a test result in the NetBox and connection dialogs comes below their buttons, which stay under the pointer', async () => {
    for (const look of [zhLight, enDark]) {
      await openDevicePage(look);
      await page.click(byTestId('more-menu'));
      await page.click(byTestId('menu-data-source'));
      await page.waitForSelector(byTestId('netbox-dialog'));
      await page.fill(byTestId('netbox-url'), `http://127.0.0.1:${closedPort}`);
      await page.fill(byTestId('netbox-token'), 'token-1');
      const buttons = () =>
        Promise.all(['netbox-test', 'netbox-sync', 'netbox-close'].map(async (id) => JSON.stringify(await page.locator(byTestId(id)).boundingBox())));
      const before = await buttons();
      for (let round = 1; round <= 2; round += 1) {
        await page.click(byTestId('netbox-test'));
        // The last answer stays while the next test runs.
        if (round === 2) assert.equal(await page.locator(byTestId('netbox-test-message')).count(), 1);
        await page.waitForSelector(`${byTestId('netbox-test')}:not([disabled])`);
        await page.waitForSelector(byTestId('netbox-test-message'));
        assert.deepEqual(await buttons(), before, `round ${round}`);
      }
      // The core's reason, in the interface language, not the WebView's own "Failed to fetch": the refused connection
      // by its kind, naming the scheme, host and port it tried.
      const answer = await page.innerText(byTestId('netbox-test-message'));
      assert.match(
        answer,
        look === enDark ? /http:\/\/127\.0\.0\.1:\d+ refused the connection \(curl error 7\)/ : /http:\/\/127\.0\.0\.1:\d+ 拒绝了连接（curl 错误 7）/,
      );
      assert.doesNotMatch(answer, look === enDark ? chinese : /Failed to fetch/);
      await shot(`netbox-test-${look.language}-${look.theme}`);
      await page.click(byTestId('netbox-close'));

      await selectDevice(ids.down1);
      await page.click(byTestId('connection-ssh-open'));
      await page.waitForSelector(byTestId('connection-dialog-ssh'));
      const where = () => Promise.all(['conn-test', 'conn-save'].map(async (id) => JSON.stringify(await page.locator(byTestId(id)).boundingBox())));
      const still = await where();
      await page.click(byTestId('conn-test'));
      await waitForText(page.locator(byTestId('conn-test-result')), new RegExp(String(closedPort)), 60000);
      assert.deepEqual(await where(), still);
      await shot(`connection-test-${look.language}-${look.theme}`);
      await page.keyboard.press('Escape');
      await page.waitForSelector(byTestId('connection-dialog-ssh'), { state: 'detached' });

      // The automated collection's progress line, however briefly shown, never moves its buttons down.
      await page.click(byTestId('collect-now'));
      await page.waitForSelector(byTestId('auto-collect-dialog'));
      const start = await page.locator(byTestId('auto-collect-start')).boundingBox();
      await page.evaluate(() => {
        const button = /** @type {Element} */ (document.querySelector('[data-testid="auto-collect-start"]'));
        const seen = new Set();
        new MutationObserver(() => {
          seen.add(button.getBoundingClientRect().top);
          document.body.dataset.startTops = [...seen].join(' ');
        }).observe(/** @type {Element} */ (document.querySelector('[data-testid="auto-collect-dialog"]')), {
          subtree: true,
          childList: true,
          characterData: true,
        });
      });
      await page.click(byTestId('auto-collect-start'));
      // The run ends (the device refuses) and the dialog closes itself.
      await page.waitForSelector(byTestId('auto-collect-dialog'), { state: 'detached', timeout: 60000 });
      const places = await page.evaluate(() => (document.body.dataset.startTops ?? '').split(' ').filter(Boolean).map(Number));
      assert.ok(places.length > 0);
      // Its label changes its width ("Running..."), never its line.
      assert.deepEqual(places, [start?.y]);
    }
  });

  test('a failed sign-in is not carried into the reset form', async () => {
    await openIn('device-management', zhLight);
    await page.waitForSelector(byTestId('layout'), { timeout: pageOpenMs });
    await Promise.all([page.waitForEvent('load'), page.click(byTestId('sign-out'))]);
    await page.waitForSelector(byTestId('auth-form-signIn'), { timeout: pageOpenMs });
    await page.fill(byTestId('username'), 'admin');
    await page.fill(byTestId('password'), 'Wrong#pass1');
    const buttonTop = async () => (await page.locator(byTestId('auth-submit')).boundingBox()).y;
    const before = await buttonTop();
    await page.click(byTestId('auth-submit'));
    await page.waitForSelector(byTestId('auth-alert'));
    // The alert has a place kept for it: the button does not move under the pointer.
    assert.equal(await buttonTop(), before);
    await takeNotice(page);
    await page.click(byTestId('to-reset'));
    await page.waitForSelector(byTestId('auth-form-reset'));
    assert.equal(await page.locator(byTestId('auth-alert')).count(), 0);
    await shot('reset-after-failed-sign-in-zh-CN-light');
    // A weak new password: the alert, three lines long in English, comes below the button and the links, and
    // neither moves.
    for (const [language, least] of /** @type {Array<[string, number]>} */ ([
      ['zh-CN', 1],
      ['en-US', 3],
    ])) {
      await page.selectOption(byTestId('language-picker'), language);
      await page.waitForFunction((lang) => document.documentElement.lang === lang, language);
      for (const [id, value] of Object.entries({ username: 'admin', 'recovery-code': 'ABCD-EFGH', 'new-password': 'abc', 'confirm-new-password': 'abc' })) {
        await page.fill(byTestId(id), value);
      }
      const places = () =>
        Promise.all(['auth-submit', 'to-sign-in', 'choose-mode-again'].map(async (id) => JSON.stringify(await page.locator(byTestId(id)).boundingBox())));
      const before = await places();
      await page.click(byTestId('auth-submit'));
      const alert = page.locator(byTestId('auth-alert'));
      await alert.waitFor();
      const lines = await alert.evaluate((element) => {
        const range = document.createRange();
        range.selectNodeContents(element);
        return new Set([...range.getClientRects()].map((rect) => Math.round(rect.top))).size;
      });
      assert.ok(lines >= least, `${language}: ${lines} lines`);
      assert.deepEqual(await places(), before, language);
      await shot(`reset-weak-password-${language}-light`);
      await takeNotice(page);
      // A keystroke in a field clears the alert, and still nothing moves.
      await page.fill(byTestId('recovery-code'), 'ABCD-EFGX');
      await alert.waitFor({ state: 'detached' });
      assert.deepEqual(await places(), before, `${language}, cleared`);
    }
    await page.selectOption(byTestId('language-picker'), 'zh-CN');
  });

  test('an installation that lost its user store offers no first run and says how to get it back', async () => {
    const dataDir = suite.data.path;
    // The file backup: the store and its log as the stopped bridge left them.
    const kept = (suffix) => join(files.path, `commercial.db${suffix}`);
    await bridge.stop();
    const logged = existsSync(join(dataDir, 'commercial.db-wal'));
    for (const suffix of logged ? ['', '-wal'] : ['']) copyFileSync(join(dataDir, `commercial.db${suffix}`), kept(suffix));
    for (const suffix of ['', '-wal', '-shm']) rmSync(join(dataDir, `commercial.db${suffix}`), { force: true });
    let lost = await startBridge(dataDir);
    try {
      await assert.rejects(invokeCommand(lost, 'commercial_init_admin', { username: 'intruder', password: adminPassword }), /commercial\.db/);
      const wordings = [
        { language: 'zh-CN', words: /用户库（commercial\.db）缺失或为空[\s\S]*从文件备份把 commercial\.db 恢复到/ },
        { language: 'en-US', words: /The user store \(commercial\.db\) is missing or empty[\s\S]*restore commercial\.db from a file backup/ },
      ];
      for (const [index, { language, words }] of wordings.entries()) {
        await setAppSettings(lost, { language, theme: 'light' });
        await page.goto('about:blank');
        await page.goto(`${lost.url}/?token=${lost.token}`);
        const panel = page.locator(byTestId('user-store-lost'));
        await panel.waitFor({ timeout: pageOpenMs });
        assert.match(await panel.innerText(), words);
        assert.ok((await panel.innerText()).includes(dataDir));
        assert.equal(await page.locator(byTestId('auth-form-firstRun')).count(), 0);
        await shot(`user-store-lost-${language}`);
        // Switched on the screen, the card is in the other language's words, the core's text included.
        const other = wordings[1 - index];
        await page.selectOption(byTestId('language-picker'), other.language);
        await page.locator(byTestId('user-store-lost'), { hasText: other.words }).waitFor({ timeout: pageOpenMs });
      }
      // Put back, the store signs its users in again.
      await lost.stop();
      for (const suffix of logged ? ['', '-wal'] : ['']) copyFileSync(kept(suffix), join(dataDir, `commercial.db${suffix}`));
      lost = await startBridge(dataDir);
      assert.equal(await invokeCommand(lost, 'commercial_setup_required'), false);
      await invokeCommand(lost, 'commercial_login', { username: 'admin', password: adminPassword });
    } finally {
      await lost.stop();
    }
  });
});

// Live device status on the device page against loopback hosts: polling turns devices online and offline, the
// status feed connects at the address (with the token) its start answered and shows the monitor's statuses.
import assert from 'node:assert/strict';
import { createServer } from 'node:net';
import { after, before, describe, test } from 'node:test';

import { heldRefusingPort, invokeCommand, openDevicePageIn, refusingPort, setLanguage, useBridgeSuite } from './bridge.mjs';

let browser;
let bridge;
let listener;
let openPort;
let closedPort;

const byTestId = (id) => `[data-testid="${id}"]`;

const suite = useBridgeSuite({ prefix: 'kalvenor-e2e-device-monitoring-' });

before(async () => {
  ({ browser, bridge } = await suite.ready);
  listener = createServer((socket) => socket.destroy());
  await new Promise((resolve) => listener.listen(0, '127.0.0.1', resolve));
  openPort = listener.address().port;
  closedPort = await refusingPort();
});

after(async () => {
  await new Promise((resolve) => listener?.close(resolve));
});

/** Opens the device page with the two monitoring flags set before it loads, collecting the console. */
async function openWithFlags(enabled, webSocket) {
  const page = await openDevicePageIn(browser, bridge);
  await page.evaluate(
    ([on, ws]) => {
      localStorage.setItem('deviceMonitoringEnabled', String(on));
      localStorage.setItem('deviceMonitoringUseWebSocket', String(ws));
    },
    [enabled, webSocket],
  );
  const logged = [];
  page.on('console', (message) => logged.push(message.text()));
  await page.reload();
  await page.waitForSelector(byTestId('devices-page-info'), { timeout: 60000 });
  return { page, logged };
}

/** Sets the stored statuses of the devices by name. */
async function setStatuses(page, statuses) {
  await page.evaluate(async (wanted) => {
    const store = window.__kalvenorDevices;
    for (const device of await store.loadDevices()) {
      if (wanted[device.name]) await store.updateDevice(device.id, { status: wanted[device.name] });
    }
  }, statuses);
}

/** Waits until the stored statuses and the page's list show `statuses` (bounded). */
async function waitForStatuses(page, statuses) {
  await page.waitForFunction(
    async (wanted) => {
      const stored = await window.__kalvenorDevices.loadDevices();
      return Object.entries(wanted).every(([name, status]) => stored.find((d) => d.name === name)?.status === status);
    },
    statuses,
    { timeout: 30000, polling: 250 },
  );
  for (const [name, status] of Object.entries(statuses)) {
    const row = page.locator(byTestId('device-row'), { hasText: name });
    await row
      .locator(`text=${status === 'online' ? '在线' : '离线'}`)
      .first()
      .waitFor({ timeout: 60000 });
  }
}

/**
 * Waits (up to 30 s) for a console line equal to `line`, or one `line` accepts when it is a function: console
 * events reach the test after the page moved on.
 */
async function waitForLine(logged, line) {
  const found = typeof line === 'function' ? () => logged.some(line) : () => logged.includes(line);
  for (let i = 0; i < 300 && !found(); i += 1) await new Promise((resolve) => setTimeout(resolve, 100));
  assert.ok(found(), `no "${line}" in:\n${logged.join('\n')}`);
}

describe('device page monitoring', () => {
  test('polling probes every device and writes the changes; off shows nothing monitored', async () => {
    const setup = await openDevicePageIn(browser, bridge);
    await setup.evaluate(
      async ([open, closed]) => {
        const store = window.__kalvenorDevices;
        await store.createDevice({ name: 'edge-up', ip: '127.0.0.1', deviceType: '交换机', status: 'offline', sshConfig: { host: '127.0.0.1', port: open } });
        await store.createDevice({ name: 'edge-down', ip: '::1', deviceType: '交换机', status: 'online', sshConfig: { host: '::1', port: closed } });
      },
      [openPort, closedPort],
    );
    await setup.close();

    const off = await openWithFlags(false, false);
    assert.equal((await off.page.innerText(byTestId('monitoring-status'))).trim(), '未监控');
    await off.page.close();

    const { page, logged } = await openWithFlags(true, false);
    await waitForStatuses(page, { 'edge-up': 'online', 'edge-down': 'offline' });
    await page.waitForFunction(() => /^智能轮询监控 \(2 台设备\) · .+/.test(document.querySelector('[data-testid="monitoring-status"]')?.innerText ?? ''));
    const status = await page.innerText(byTestId('monitoring-status'));
    assert.match(status, /^智能轮询监控 \(2 台设备\) · .+/);
    await waitForLine(logged, (line) => line.startsWith('[Probe Poller] 开始监控 2 台设备'));
    await waitForLine(logged, (line) => line.includes('⚠️ 设备 edge-down (::1) 已离线！'));
    await waitForLine(logged, (line) => line.includes('✅ 设备 edge-up (127.0.0.1) 已恢复在线'));
    assert.ok(
      logged.some((line) => line.startsWith('[Probe Poller] 开始监控 2 台设备')),
      logged.join('\n'),
    );
    assert.ok(
      logged.some((line) => line.includes('⚠️ 设备 edge-down (::1) 已离线！')),
      logged.join('\n'),
    );
    assert.ok(
      logged.some((line) => line.includes('✅ 设备 edge-up (127.0.0.1) 已恢复在线')),
      logged.join('\n'),
    );

    // Switching monitoring off stops the poller.
    await page.getByRole('switch', { name: '启用监控' }).click();
    await page.waitForFunction(() => document.querySelector('[data-testid="monitoring-status"]')?.textContent?.trim() === '未监控');
    await waitForLine(logged, '[Probe Poller] 已停止所有监控');
    assert.equal(await page.evaluate(() => localStorage.getItem('deviceMonitoringEnabled')), 'false');
    await page.close();
  });

  test('the feed mode starts the monitor, connects with its token and shows the statuses it sends', async () => {
    const setup = await openDevicePageIn(browser, bridge);
    await setStatuses(setup, { 'edge-up': 'offline', 'edge-down': 'online' });
    await setup.close();

    const { page, logged } = await openWithFlags(true, false);
    // Polling runs first; the mode switch moves to the feed.
    await page.getByRole('switch', { name: '切换监控模式' }).click();
    await page.waitForFunction(() => document.querySelector('[data-testid="monitoring-status"]')?.textContent?.startsWith('WebSocket: 已连接'), null, {
      timeout: 30000,
    });
    await waitForStatuses(page, { 'edge-up': 'online', 'edge-down': 'offline' });
    await page.waitForFunction(() => /^WebSocket: 已连接 · .+/.test(document.querySelector('[data-testid="monitoring-status"]')?.textContent ?? ''));
    assert.equal(await page.evaluate(() => localStorage.getItem('deviceMonitoringUseWebSocket')), 'true');

    const address = await page.evaluate(() => window.__kalvenorDevices.currentFeedAddress());
    const token = new URL(address).searchParams.get('token') ?? '';
    await waitForLine(logged, (line) => line.startsWith('[WebSocket] 连接成功'));
    assert.match(token, /^[0-9a-f]{64}$/);
    assert.ok(
      logged.some((line) => line.startsWith('[WebSocket] 连接成功')),
      logged.join('\n'),
    );
    assert.ok(
      logged.some((line) => line.startsWith('[WebSocket] 正在连接到 ws://127.0.0.1:8765/?token=***')),
      logged.join('\n'),
    );
    assert.ok(!logged.some((line) => line.includes(token)), 'the token reached the console');

    // Leaving the page closes the connection normally.
    await page.evaluate(() => {
      location.hash = '#/topology-management';
    });
    await page.waitForFunction(() => document.querySelector('[data-testid="devices-page"]') === null, null, { timeout: 60000 });
    await waitForLine(logged, '[WebSocket] 清理：关闭连接');
    await page.close();
  });

  test('English switches and the unmonitored label', async () => {
    await setLanguage(bridge, 'en-US');
    try {
      const { page } = await openWithFlags(true, true);
      await page.getByRole('switch', { name: 'Enable monitoring' }).waitFor({ timeout: 60000 });
      await page.getByRole('switch', { name: 'Toggle monitoring mode' }).click();
      await page.waitForFunction(() => document.querySelector('[data-testid="monitoring-status"]')?.textContent?.startsWith('Smart polling monitor'));
      await page.getByRole('switch', { name: 'Enable monitoring' }).click();
      await page.waitForFunction(() => document.querySelector('[data-testid="monitoring-status"]')?.textContent?.trim() === 'Not Monitored');
      await page.close();
    } finally {
      await setLanguage(bridge, 'zh-CN');
    }
  });
  test('a device whose echo finds no place and whose port is closed shows as not measured, never offline', async () => {
    // The quiet device's port refuses for the whole case: held bound (not listening), no other suite can listen on it.
    const quietPort = await heldRefusingPort('127.0.0.2');
    let quietId;
    // Off (unset) unless read before the case changes them.
    let flagsBefore = [
      ['deviceMonitoringEnabled', null],
      ['deviceMonitoringUseWebSocket', null],
    ];
    const quietRow = (page) => page.locator(byTestId('device-row'), { hasText: 'edge-quiet' });
    // A wait that fails says what the page logged meanwhile.
    const withLog = async (logged, waiting) => {
      try {
        await waiting;
      } catch (error) {
        throw new Error(`${error.message}\nlogged:\n${logged.join('\n')}`);
      }
    };
    try {
      // Every echo of the core ends unsent after 200 ms, as when all of its places are under way.
      await invokeCommand(bridge, 'test_limit_echo_places', { places: 0, longestWaitMs: 200 });
      const setup = await openDevicePageIn(browser, bridge);
      flagsBefore = await setup.evaluate(() => ['deviceMonitoringEnabled', 'deviceMonitoringUseWebSocket'].map((flag) => [flag, localStorage.getItem(flag)]));
      quietId = await setup.evaluate(
        async (closed) =>
          (
            await window.__kalvenorDevices.createDevice({
              name: 'edge-quiet',
              ip: '127.0.0.2',
              deviceType: '交换机',
              status: 'online',
              sshConfig: { host: '127.0.0.2', port: closed },
            })
          ).id,
        quietPort.port,
      );
      await setStatuses(setup, { 'edge-up': 'offline' });
      await setup.close();
      const { page, logged } = await openWithFlags(true, false);
      await withLog(logged, quietRow(page).locator('text=未测量').first().waitFor({ timeout: 60000 }));
      // A port that answers still tells: the echo is not needed for online.
      await withLog(logged, waitForStatuses(page, { 'edge-up': 'online' }));
      await waitForLine(logged, (line) => line.includes('[设备状态] 127.0.0.2: unmeasured'));
      assert.equal(await quietRow(page).locator('text=离线').count(), 0, logged.join('\n'));
      const stored = await page.evaluate(async () => (await window.__kalvenorDevices.loadDevices()).find((d) => d.name === 'edge-quiet')?.status);
      assert.equal(stored, 'online', 'nothing measured is stored');
      assert.ok(!logged.some((line) => line.includes('edge-quiet') && line.includes('离线')), logged.join('\n'));
      await page.close();

      await setLanguage(bridge, 'en-US');
      const english = await openWithFlags(true, false);
      await withLog(english.logged, quietRow(english.page).locator('text=Not measured').first().waitFor({ timeout: 60000 }));
      assert.equal(await quietRow(english.page).locator('text=Offline').count(), 0, english.logged.join('\n'));
      await english.page.close();
    } finally {
      try {
        await setLanguage(bridge, 'zh-CN');
        await invokeCommand(bridge, 'test_limit_echo_places', { places: 1024, longestWaitMs: 60000 });
        // The monitoring flags go back as they were, so no later case starts with this one's monitors running.
        const cleanup = await openDevicePageIn(browser, bridge);
        await cleanup.evaluate(
          async ([id, flags]) => {
            for (const [flag, value] of flags) {
              if (value === null) localStorage.removeItem(flag);
              else localStorage.setItem(flag, value);
            }
            if (id) await window.__kalvenorDevices.deleteDevice(id);
          },
          [quietId, flagsBefore],
        );
        await cleanup.close();
      } finally {
        await quietPort.release();
      }
    }
  });

  test('a viewer watches the inventory by polling and through the running feed, and probes no other address', async () => {
    const viewerPassword = 'Viewer#2026';
    await invokeCommand(bridge, 'commercial_upsert_user', {
      request: { username: 'watcher', roleId: 'role-viewer', enabled: true, password: viewerPassword },
    });
    const setup = await openDevicePageIn(browser, bridge);
    await setStatuses(setup, { 'edge-up': 'offline', 'edge-down': 'online' });
    await setup.close();
    await invokeCommand(bridge, 'commercial_logout');
    await invokeCommand(bridge, 'commercial_login', { username: 'watcher', password: viewerPassword });
    try {
      // The viewer's poller probes every device of the inventory and sees its status (storing it is an edit, which
      // the viewer may not make).
      const { page, logged } = await openWithFlags(true, false);
      await waitForLine(logged, (line) => line.includes('[状态变化] edge-up (127.0.0.1): offline → online'));
      await waitForLine(logged, (line) => line.includes('[状态变化] edge-down (::1): online → offline'));
      assert.ok(!logged.some((line) => line.startsWith('探测设备')), logged.join('\n'));
      const foreign = await page.evaluate(() =>
        window.__kalvenorNative.invoke('probe_device_status', { ip: '127.0.0.9', ports: [], timeoutSecs: 1 }).catch((e) => String(e)),
      );
      assert.match(foreign, /当前用户只能探测设备清单中的地址: 127\.0\.0\.9/);

      // The feed the administrator started over these devices keeps running; the viewer's page shares it.
      await page.getByRole('switch', { name: '切换监控模式' }).click();
      await page.waitForFunction(() => document.querySelector('[data-testid="monitoring-status"]')?.textContent?.startsWith('WebSocket: 已连接'), null, {
        timeout: 30000,
      });
      await waitForLine(logged, (line) => line.startsWith('[WebSocket] 连接成功'));
      await page.close();

      // A feed an administrator runs over an address outside the inventory is held from the viewer's page, which
      // watches its devices by polling instead.
      await invokeCommand(bridge, 'commercial_logout');
      await invokeCommand(bridge, 'commercial_login', { username: 'admin', password: 'Kalvenor#2026' });
      await invokeCommand(bridge, 'start_websocket_monitor', {
        devices: ['127.0.0.1', '::1', '127.0.0.9'].map((ip) => ({ ip, is_enabled: true })),
        wsPort: 0,
        checkInterval: 60,
      });
      await invokeCommand(bridge, 'commercial_logout');
      await invokeCommand(bridge, 'commercial_login', { username: 'watcher', password: viewerPassword });
      const held = await openWithFlags(true, true);
      await waitForLine(held.logged, (line) => line.startsWith('[WebSocket] 启动失败') && line.includes('device.write'));
      await held.page.waitForFunction(
        () => /^智能轮询监控 \(2 台设备\)/.test(document.querySelector('[data-testid="monitoring-status"]')?.textContent ?? ''),
        null,
        {
          timeout: 30000,
        },
      );
      await waitForLine(held.logged, (line) => line.includes('[状态变化] edge-up (127.0.0.1): offline → online'));
      await held.page.close();
    } finally {
      await invokeCommand(bridge, 'commercial_logout');
      await invokeCommand(bridge, 'commercial_login', { username: 'admin', password: 'Kalvenor#2026' });
    }
  });
});

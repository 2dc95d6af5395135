// Adding a device to an inventory of 2,000 (each with an SSH password, as imported inventories have them), as the
// device page's store does it: the median time of one add, measured in the page as the user meets it, beside two
// references in the same run: the goal of 30 ms, and the least any save of that list costs, the same document
// serialised and written with a plain write, fsync and rename (median of as many rounds).
// Also the first list load: a fresh device page from its first paint until its list shows the 2,000 devices (and
// from navigation start), beside a plain read and JSON.parse of the same file; and one edit. Run by hand after a
// build:
//   KALVENOR_TEST_BRIDGE=build/src/test_bridge/kalvenor-test-bridge node bench/device_store_bench.mjs
import { closeSync, fsyncSync, openSync, readFileSync, renameSync, writeSync } from 'node:fs';
import { join } from 'node:path';
import { performance } from 'node:perf_hooks';
import { openDevicePageIn, signInFirstAdmin, startBridge, startBrowser, tempDir } from '../e2e/bridge.mjs';

const DEVICES = 2000;
const ADDS = 15;
const ADD_TARGET_MS = 30;
const LOADS = 5;

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

const data = tempDir('kalvenor-device-store-bench-');
const bridge = await startBridge(data.path);
const browser = await startBrowser();
try {
  await signInFirstAdmin(bridge);
  let page = await openDevicePageIn(browser, bridge);
  await page.evaluate(async (count) => {
    const records = Array.from({ length: count }, (_, i) => ({
      name: `sw-${i}`,
      ip: `10.60.${i >> 8}.${i & 255}`,
      vendor: '华为',
      model: 'S5735',
      metadata: { deviceGroup: `floor-${i % 10}` },
      sshConfig: { host: `10.60.${i >> 8}.${i & 255}`, username: 'admin', password: `pw-${i}` },
    }));
    await window.__kalvenorDevices.importDevices(records);
  }, DEVICES);

  // Fresh pages: each store reads the file once, as after a start. The page notes when it first shows and when its
  // list first holds rows.
  const shown = [];
  const listed = [];
  for (let round = 0; round < LOADS; round += 1) {
    await page.close();
    page = await browser.context.newPage();
    await page.addInitScript(() => {
      new MutationObserver((_, observer) => {
        if (window.__pageShownAt === undefined && document.querySelector('[data-testid="devices-page"]')) window.__pageShownAt = performance.now();
        if (document.querySelector('[data-testid="device-row"]')) {
          window.__listShownAt = performance.now();
          observer.disconnect();
        }
      }).observe(document, { childList: true, subtree: true });
    });
    await page.setViewportSize({ width: 1280, height: 800 });
    await page.goto(`${bridge.url}/?token=${bridge.token}#/device-management`);
    const at = await page.waitForFunction(() => window.__listShownAt !== undefined && [window.__pageShownAt, window.__listShownAt], null, { timeout: 120000 });
    const [pageAt, listAt] = await at.jsonValue();
    shown.push(listAt - pageAt);
    listed.push(listAt);
  }
  const parseTimes = [];
  for (let round = 0; round < LOADS; round += 1) {
    const start = performance.now();
    JSON.parse(readFileSync(join(data.path, 'devices.json'), 'utf8'));
    parseTimes.push(performance.now() - start);
  }

  const figures = await page.evaluate(async (adds) => {
    const store = window.__kalvenorDevices;
    const loaded = await store.loadDevices();
    let start;
    const times = [];
    for (let i = 0; i < adds; i += 1) {
      start = performance.now();
      await store.createDevice({ name: `added-${i}`, ip: `10.61.0.${i}`, vendor: '华为', model: 'S5735', metadata: { deviceGroup: 'new' } });
      times.push(performance.now() - start);
    }
    start = performance.now();
    await store.updateDevice(loaded[0].id, { name: 'renamed' });
    const edit = performance.now() - start;
    return { count: loaded.length, times, edit };
  }, ADDS);

  // The reference: the store file as the adds left it, serialised and saved whole, crash-safe, without the page.
  const stored = JSON.parse(readFileSync(join(data.path, 'devices.json'), 'utf8'));
  const saveTimes = [];
  let savedBytes = 0;
  for (let i = 0; i < ADDS; i += 1) {
    const start = performance.now();
    const text = JSON.stringify(stored);
    const temp = join(data.path, '.reference.json.tmp');
    const fd = openSync(temp, 'w', 0o600);
    writeSync(fd, text);
    fsyncSync(fd);
    closeSync(fd);
    renameSync(temp, join(data.path, 'reference.json'));
    const dir = openSync(data.path, 'r');
    fsyncSync(dir);
    closeSync(dir);
    saveTimes.push(performance.now() - start);
    savedBytes = text.length;
  }

  const add = median(figures.times);
  const save = median(saveTimes);
  console.log(`device store with ${figures.count} devices (each with an SSH password)`);
  const range = (values) => `min ${Math.min(...values).toFixed(1)}, max ${Math.max(...values).toFixed(1)}`;
  const parse = median(parseTimes);
  console.log(`  first list load      page shown -> list shows: median ${median(shown).toFixed(1)} ms of ${LOADS} (${range(shown)}); navigation -> list: median ${median(listed).toFixed(1)} ms (${range(listed)})`);
  console.log(`  plain read + JSON.parse of devices.json   median ${parse.toFixed(1)} ms: the first load is ${(median(shown) / parse).toFixed(1)}x`);
  console.log(`  add one device       median ${add.toFixed(1)} ms of ${ADDS} (${range(figures.times)}); reference ${ADD_TARGET_MS} ms: ${(add / ADD_TARGET_MS).toFixed(2)}x`);
  console.log(`  plain save of the list (stringify, write, fsync, rename; ${(savedBytes / 1048576).toFixed(2)} MB)   median ${save.toFixed(1)} ms: the add is ${(add / save).toFixed(2)}x`);
  console.log(`  edit one device      ${figures.edit.toFixed(1)} ms`);
} finally {
  await browser.close();
  await bridge.stop();
  data.remove();
}

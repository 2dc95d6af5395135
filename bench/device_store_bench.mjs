// The device list at 10,000 devices (each with an SSH password, as imported inventories have them), as the user
// meets it, each beside a reference that shares none of our code, in the same run, the two sides alternating round
// by round (min / median / max, and the load):
// - the store service's read of the list (the bridge's HTTP call and its JSON, as the page's transport makes it)
//   beside a plain read and JSON.parse of the same file (goal: <= 1.5x);
// - one device added through the device page's store beside a plain crash-safe save of the same list (stringify,
//   write, fsync, rename, fsync of the directory) (goal: <= 1.5x);
// - a fresh device page from its first paint until its list shows (goal: <= 300 ms), and from navigation start; of
//   that, when the page starts reading the list and how long the read takes, beside the bound a plain read and parse
//   of the file sets.
// Run by hand after a build:
//   KALVENOR_TEST_BRIDGE=build/src/test_bridge/kalvenor-test-bridge node bench/device_store_bench.mjs
import { closeSync, fsyncSync, openSync, readFileSync, renameSync, writeSync } from 'node:fs';
import { loadavg } from 'node:os';
import { join } from 'node:path';
import { performance } from 'node:perf_hooks';
import { openDevicePageIn, signInFirstAdmin, startBridge, startBrowser, tempDir } from '../e2e/bridge.mjs';

const DEVICES = 10000;
const ROUNDS = 9;
const LOADS = 5;

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];
const figures = (values) => `min ${Math.min(...values).toFixed(1)}  median ${median(values).toFixed(1)}  max ${Math.max(...values).toFixed(1)} ms`;
const load = () =>
  loadavg()
    .map((value) => value.toFixed(2))
    .join(' ');

// The reference save: the list serialised and written whole, crash-safe, without our code.
function plainSave(dir, value) {
  const text = JSON.stringify(value);
  const temp = join(dir, '.reference.json.tmp');
  const fd = openSync(temp, 'w', 0o600);
  writeSync(fd, text);
  fsyncSync(fd);
  closeSync(fd);
  renameSync(temp, join(dir, 'reference.json'));
  const dirFd = openSync(dir, 'r');
  fsyncSync(dirFd);
  closeSync(dirFd);
  return text.length;
}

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
  const loadBefore = load();
  const shown = [];
  const listed = [];
  const pageReads = [];
  const readStarts = [];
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
    // The page's own read of the list: the longest store read it made (the other reads are small settings).
    const reads = await page.evaluate(() =>
      performance
        .getEntriesByType('resource')
        .filter((entry) => entry.name.includes('/service/store/get'))
        .map((entry) => [entry.startTime, entry.duration]),
    );
    const [readAt, readTime] = reads.reduce((longest, read) => (read[1] > longest[1] ? read : longest), [0, 0]);
    pageReads.push(readTime);
    readStarts.push(readAt - pageAt);
  }
  const file = join(data.path, 'devices.json');
  // The list read: the service as the page's transport calls it, and the plain read; alternating.
  const serviceTimes = [];
  const parseTimes = [];
  for (let round = 0; round < ROUNDS; round += 1) {
    let start = performance.now();
    const response = await bridge.request('POST', '/service/store/get', { path: 'devices.json', key: 'devices' });
    const answer = await response.json();
    serviceTimes.push(performance.now() - start);
    if (!answer.ok || answer.value.devices.length < DEVICES) throw new Error(`store get failed: ${JSON.stringify(answer).slice(0, 200)}`);
    start = performance.now();
    JSON.parse(readFileSync(file, 'utf8'));
    parseTimes.push(performance.now() - start);
  }

  // One add in the page, then one plain save of the list as the file holds it; alternating.
  await page.evaluate(() => window.__kalvenorDevices.loadDevices());
  const addTimes = [];
  const saveTimes = [];
  let savedBytes = 0;
  for (let round = 0; round < ROUNDS; round += 1) {
    addTimes.push(
      await page.evaluate(async (i) => {
        const start = performance.now();
        await window.__kalvenorDevices.createDevice({
          name: `added-${i}`,
          ip: `10.61.0.${i}`,
          vendor: '华为',
          model: 'S5735',
          metadata: { deviceGroup: 'new' },
        });
        return performance.now() - start;
      }, round),
    );
    const stored = JSON.parse(readFileSync(file, 'utf8'));
    const start = performance.now();
    savedBytes = plainSave(data.path, stored);
    saveTimes.push(performance.now() - start);
  }

  console.log(`device list with ${DEVICES} devices (each with an SSH password), ${ROUNDS} alternating rounds; load ${loadBefore} before, ${load()} after`);
  console.log(`  list read through the store service   ${figures(serviceTimes)}`);
  console.log(
    `  plain read + JSON.parse                ${figures(parseTimes)}   ours / plain ${(median(serviceTimes) / median(parseTimes)).toFixed(2)} (goal <= 1.5)`,
  );
  console.log(`  add one device in the page            ${figures(addTimes)}`);
  console.log(
    `  plain save of the list (${(savedBytes / 1048576).toFixed(2)} MB)     ${figures(saveTimes)}   ours / plain ${(median(addTimes) / median(saveTimes)).toFixed(2)} (goal <= 1.5)`,
  );
  console.log(`  fresh page: first paint -> list shows  ${figures(shown)} of ${LOADS} (goal <= 300 ms); navigation -> list ${figures(listed)}`);
  console.log(`    of which: first paint -> list read starts ${figures(readStarts)}; the read (request to the body) ${figures(pageReads)}`);
  console.log(`    bound: the plain read + JSON.parse above (median ${median(parseTimes).toFixed(1)} ms) and the ten rows a page shows`);
} finally {
  await browser.close();
  await bridge.stop();
  data.remove();
}

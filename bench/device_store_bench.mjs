// The device list at 10,000 devices (each with an SSH password, as imported inventories have them), as the user
// meets it, each beside a reference that shares none of our code, in the same run, the two sides alternating round
// by round (min / median / max, and the load):
// - the store service's read of the list (the bridge's HTTP call and its JSON, as the page's transport makes it)
//   beside a plain read and JSON.parse of the same file (goal: <= 1.5x);
// - one device added through the device page's store beside a plain crash-safe save of the same list (stringify,
//   write, fsync, rename, fsync of the directory) (goal: <= 1.5x);
// - a fresh device page from its first paint until its list shows (goal: <= 300 ms on a quiet machine, <= 1.5x a plain
//   read and parse of the file made beside each page, at any load), and from navigation start; of that, when the page
//   starts reading the list and how long the read takes. Pages are opened two ways, alternating: through the test driver, which records every response
//   for its network view (a cost no user pays: a bare fetch of the 3.7 MB list takes about 60 ms longer with it on),
//   and in a plain headless browser driven over its debugging pipe with nothing but page and script commands.
// Run by hand after a build:
//   KALVENOR_TEST_BRIDGE=build/src/test_bridge/kalvenor-test-bridge node bench/device_store_bench.mjs
import { spawn } from 'node:child_process';
import { closeSync, fsyncSync, openSync, readFileSync, renameSync, writeSync } from 'node:fs';
import { loadavg } from 'node:os';
import { join } from 'node:path';
import { performance } from 'node:perf_hooks';
import { openDevicePageIn, signInFirstAdmin, startBridge, startBrowser, tempDir } from '../e2e/bridge.mjs';

const DEVICES = 10000;
const ROUNDS = 9;
const LOADS = 7;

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

// Notes when the device page first shows and when its list first holds rows.
const noteListShown = `new MutationObserver((_, observer) => {
  if (window.__pageShownAt === undefined && document.querySelector('[data-testid="devices-page"]')) window.__pageShownAt = performance.now();
  if (document.querySelector('[data-testid="device-row"]')) {
    window.__listShownAt = performance.now();
    observer.disconnect();
  }
}).observe(document, { childList: true, subtree: true });`;

// A headless Chromium driven over its debugging pipe (NUL-ended JSON messages on fds 3 and 4) with page and script
// commands alone: no network recording, as a user's browser runs.
function startPlainBrowser() {
  const profile = tempDir('kalvenor-plain-chromium-');
  const chromium = spawn(
    '/usr/bin/chromium',
    ['--headless', '--no-sandbox', '--disable-gpu', '--no-first-run', '--remote-debugging-pipe', `--user-data-dir=${profile.path}`, 'about:blank'],
    // A process group of its own, so the browser and its helper processes end together.
    { stdio: ['ignore', 'ignore', 'ignore', 'pipe', 'pipe'], detached: true },
  );
  let pending = '';
  let nextId = 0;
  const waiting = new Map();
  chromium.stdio[4].setEncoding('utf8');
  chromium.stdio[4].on('data', (chunk) => {
    pending += chunk;
    for (let end = pending.indexOf('\0'); end >= 0; end = pending.indexOf('\0')) {
      const message = JSON.parse(pending.slice(0, end));
      pending = pending.slice(end + 1);
      waiting.get(message.id)?.(message);
      waiting.delete(message.id);
    }
  });
  const send = (method, params = {}, sessionId = undefined) =>
    new Promise((resolve, reject) => {
      nextId += 1;
      const timer = setTimeout(() => reject(new Error(`${method}: no answer in 60 s`)), 60000);
      waiting.set(nextId, (message) => {
        clearTimeout(timer);
        if (message.error) reject(new Error(`${method}: ${message.error.message}`));
        else resolve(message.result);
      });
      chromium.stdio[3].write(`${JSON.stringify({ id: nextId, method, params, sessionId })}\0`);
    });
  return {
    // Opens `url` in a new page; resolves with when the device page showed and when its list did.
    async openDevicePage(url) {
      const { targetId } = await send('Target.createTarget', { url: 'about:blank' });
      const { sessionId } = await send('Target.attachToTarget', { targetId, flatten: true });
      try {
        await send('Emulation.setDeviceMetricsOverride', { width: 1280, height: 800, deviceScaleFactor: 1, mobile: false }, sessionId);
        await send('Page.enable', {}, sessionId);
        await send('Page.addScriptToEvaluateOnNewDocument', { source: noteListShown }, sessionId);
        await send('Page.navigate', { url }, sessionId);
        for (let poll = 0; poll < 1200; poll += 1) {
          await new Promise((resolve) => setTimeout(resolve, 50));
          const { result } = await send(
            'Runtime.evaluate',
            { expression: 'window.__listShownAt === undefined ? null : [window.__pageShownAt, window.__listShownAt]', returnByValue: true },
            sessionId,
          );
          if (result.value) return result.value;
        }
        throw new Error('the plain page showed no list within 60 s');
      } finally {
        await send('Target.closeTarget', { targetId });
      }
    },
    // The profile goes once the browser and its helpers have ended: until then they may still be writing into it.
    close: async () => {
      const ended = chromium.exitCode !== null || chromium.signalCode !== null ? Promise.resolve() : new Promise((resolve) => chromium.once('exit', resolve));
      try {
        process.kill(-chromium.pid, 'SIGKILL');
      } catch {
        // already gone
      }
      await Promise.race([ended, new Promise((resolve) => setTimeout(resolve, 10000))]);
      profile.remove();
    },
  };
}

const data = tempDir('kalvenor-device-store-bench-');
const bridge = await startBridge(data.path);
const browser = await startBrowser();
const plainBrowser = startPlainBrowser();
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
  const plainShown = [];
  const plainListed = [];
  const pageParseTimes = [];
  const file = join(data.path, 'devices.json');
  for (let round = 0; round < LOADS; round += 1) {
    await page.close();
    page = await browser.context.newPage();
    await page.addInitScript(noteListShown);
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
    const [plainPageAt, plainListAt] = await plainBrowser.openDevicePage(`${bridge.url}/?token=${bridge.token}#/device-management`);
    plainShown.push(plainListAt - plainPageAt);
    plainListed.push(plainListAt);
    // The reference beside each page: a plain read and parse of the same file, under the same load.
    const start = performance.now();
    JSON.parse(readFileSync(file, 'utf8'));
    pageParseTimes.push(performance.now() - start);
  }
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
  console.log(
    `  fresh page, plain browser: first paint -> list shows  ${figures(plainShown)} of ${LOADS} (goal <= 300 ms); navigation -> list ${figures(plainListed)}`,
  );
  console.log(
    `    plain read + JSON.parse beside each page  ${figures(pageParseTimes)}   page / plain ${(median(plainShown) / median(pageParseTimes)).toFixed(2)} (goal <= 1.5)`,
  );
  console.log(`  fresh page, test driver recording the network: first paint -> list shows  ${figures(shown)}; navigation -> list ${figures(listed)}`);
  console.log(`    of which: first paint -> list read starts ${figures(readStarts)}; the read (request to the body) ${figures(pageReads)}`);
  console.log(`    bound: the plain read + JSON.parse above (median ${median(parseTimes).toFixed(1)} ms) and the ten rows a page shows`);
} finally {
  await plainBrowser.close();
  await browser.close();
  await bridge.stop();
  data.remove();
}

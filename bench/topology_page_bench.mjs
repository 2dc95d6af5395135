// The topology page as a person meets it, with 500 devices and 1,000 links (every link stored on both ends), beside
// the same page with 20 devices and 40 links, the two sizes alternating round by round (min / median / max, and the
// load): graph and card placement in the page; the longest task (PerformanceObserver "longtask") from opening the page
// until the view settled, while a card is selected and during a 2 s card drag; frame times of the drag and of a 2 s
// wheel zoom, measured from animation frames inside the page.
// Goals at 500: no task over 100 ms while dragging or selecting; opening's longest task within 1.5x the 20-device
// page's (or 100 ms); placement under 50 ms; median drag frame within twice the 16.7 ms frame budget.
// Run by hand after a build:
//   KALVENOR_TEST_BRIDGE=build/src/test_bridge/kalvenor-test-bridge node bench/topology_page_bench.mjs
import { signInFirstAdmin, startBridge, startBrowser, tempDir } from '../e2e/bridge.mjs';
import { figures, load, median, ms } from './pageFigures.mjs';

const SIZES = [20, 500];
const ROUNDS = 3;
const STRIDES = [1, 7]; // device i links to i+1 and i+7: 1,000 distinct links
const FRAME_BUDGET_MS = 1000 / 60;
const PLACEMENT_TARGET_MS = 50;
const DRAG_TARGET_MS = 2 * FRAME_BUDGET_MS;
const GESTURE_MS = 2000;
const WAIT_MS = 60000;

/** The generated inventory of `count` devices: layers by type, links on both ends sharing a group id. */
function inventory(count) {
  const types = ['核心交换机', '汇聚交换机', '接入交换机', '接入交换机', '服务器'];
  const devices = Array.from({ length: count }, (_, i) => ({
    id: `bench-${i}`,
    name: `sw-${String(i).padStart(3, '0')}`,
    ip: `10.20.${i >> 8}.${i & 255}`,
    vendor: '华为',
    deviceType: types[i % types.length],
    status: i % 9 === 0 ? 'offline' : 'online',
    metadata: { linkRelations: [] },
  }));
  for (let i = 0; i < count; i += 1) {
    for (const stride of STRIDES) {
      const j = (i + stride) % count;
      const group = `bench-link-${i}-${j}`;
      const ports = [`GE1/0/${stride}`, `GE1/0/${stride + 24}`];
      devices[i].metadata.linkRelations.push({
        id: `${group}-a`,
        linkGroupId: group,
        type: 'peer',
        source: 'manual',
        peerDeviceId: devices[j].id,
        localInterface: ports[0],
        peerInterface: ports[1],
        status: 'up',
      });
      devices[j].metadata.linkRelations.push({
        id: `${group}-b`,
        linkGroupId: group,
        type: 'peer',
        source: 'manual',
        peerDeviceId: devices[i].id,
        localInterface: ports[1],
        peerInterface: ports[0],
        status: 'up',
      });
    }
  }
  return devices;
}

/** Starts collecting animation-frame intervals in the page; `stop` answers them. */
const startFrames = (page) =>
  page.evaluate(() => {
    const frames = [];
    let last = performance.now();
    window.__benchFrames = { frames, running: true };
    const tick = (now) => {
      frames.push(now - last);
      last = now;
      if (window.__benchFrames.running) requestAnimationFrame(tick);
    };
    requestAnimationFrame(tick);
  });
const stopFrames = (page) =>
  page.evaluate(() => {
    window.__benchFrames.running = false;
    return window.__benchFrames.frames.slice(1);
  });

/** Moves the mouse through `steps(t)` for GESTURE_MS, one step about every frame. */
async function gesture(page, step) {
  const start = Date.now();
  for (let elapsed = 0; elapsed < GESTURE_MS; elapsed = Date.now() - start) {
    await step(elapsed / GESTURE_MS);
    await new Promise((resolve) => setTimeout(resolve, FRAME_BUDGET_MS));
  }
}

/** Starts noting long tasks in the page; `takeLongest` answers the longest since the last call. */
const noteLongTasks = (page) =>
  page.addInitScript(() => {
    window.__benchLong = [];
    new PerformanceObserver((list) => window.__benchLong.push(...list.getEntries().map((entry) => entry.duration))).observe({ type: 'longtask' });
  });
const takeLongest = (page) =>
  page.evaluate(() => {
    const longest = Math.max(0, ...window.__benchLong);
    window.__benchLong = [];
    return longest;
  });

/** One visit of the topology page with `count` devices, in a fresh page of its own data directory. */
async function visit(browser, bridge, count) {
  const page = await browser.context.newPage();
  await noteLongTasks(page);
  await page.setViewportSize({ width: 1600, height: 1000 });
  await page.goto(`${bridge.url}/?token=${bridge.token}#/device-management`);
  await page.waitForFunction(() => window.__kalvenorDevices !== undefined && window.__kalvenorTopology !== undefined, null, { timeout: WAIT_MS });

  // Graph and placement as the page runs them, on the stored devices and the built-in layers.
  const compute = await page.evaluate(async () => {
    const kit = window.__kalvenorTopology;
    const devices = await window.__kalvenorDevices.loadDevices();
    const layers = kit.fillLayerGeometry(kit.builtInLayers((key) => key));
    const t0 = performance.now();
    const graph = kit.buildTopologyGraph(devices);
    const t1 = performance.now();
    kit.layoutTopologyNodes(graph, layers, { current: new Map(), stored: {}, label: (key) => key });
    return { graphMs: t1 - t0, placeMs: performance.now() - t1, edges: graph.edges.length };
  });

  // Opening the page: from the route change until the cards in view are drawn and the fitted view holds still.
  await takeLongest(page);
  const open = await page.evaluate(
    (waitMs) =>
      new Promise((resolve, reject) => {
        const start = performance.now();
        location.hash = '#/topology-management';
        let lastTransform = '';
        let still = 0;
        const check = () => {
          const now = performance.now();
          if (now - start > waitMs) return reject(new Error(`not drawn within ${waitMs} ms`));
          const shown = document.querySelectorAll('.react-flow__node-device').length > 0;
          const viewport = document.querySelector('.react-flow__viewport');
          const transform = viewport instanceof HTMLElement ? viewport.style.transform : '';
          const fitted = shown && transform !== '' && !/translate\(0px, 0px\) scale\(1\)$/.test(transform);
          still = fitted && transform === lastTransform ? still + 1 : 0;
          lastTransform = transform;
          // Ten frames without movement after the fit animation: the view a person sees has settled.
          if (still >= 10) resolve(now - start - 10 * (1000 / 60));
          else requestAnimationFrame(check);
        };
        requestAnimationFrame(check);
      }),
    WAIT_MS,
  );
  await new Promise((resolve) => setTimeout(resolve, 500));
  const openLongest = await takeLongest(page);

  // Selecting the card nearest the middle of the view, then dragging it in a circle for 2 s.
  const canvas = await page.locator('.react-flow').boundingBox();
  const middle = { x: canvas.x + canvas.width / 2, y: canvas.y + canvas.height / 2 };
  const card = await page.evaluate(({ x, y }) => {
    let best = null;
    for (const node of document.querySelectorAll('.react-flow__node-device')) {
      const box = node.getBoundingClientRect();
      const distance = Math.hypot(box.x + box.width / 2 - x, box.y + box.height / 2 - y);
      if (!best || distance < best.distance) best = { distance, x: box.x + box.width / 2, y: box.y + box.height / 2 };
    }
    return best;
  }, middle);
  await page.mouse.click(card.x, card.y);
  await page.waitForSelector('.react-flow__node-device.selected');
  await new Promise((resolve) => setTimeout(resolve, 1000));
  const selectLongest = await takeLongest(page);

  await page.mouse.move(card.x, card.y);
  await page.mouse.down();
  await startFrames(page);
  await gesture(page, (t) => page.mouse.move(card.x + 120 * Math.sin(2 * Math.PI * t), card.y + 80 * (1 - Math.cos(2 * Math.PI * t))));
  const dragFrames = await stopFrames(page);
  await page.mouse.up();
  const dragLongest = await takeLongest(page);

  // Zoom in and back out with the wheel over the canvas for 2 s.
  await page.mouse.move(middle.x, middle.y);
  await startFrames(page);
  await gesture(page, (t) => page.mouse.wheel(0, t < 0.5 ? -40 : 40));
  const zoomFrames = await stopFrames(page);
  await page.close();
  return { ...compute, open, openLongest, selectLongest, dragLongest, dragMedian: median(dragFrames), zoomMedian: median(zoomFrames) };
}

const browser = await startBrowser();
const sides = [];
try {
  for (const count of SIZES) {
    const data = tempDir(`kalvenor-topology-page-bench-${count}-`);
    const bridge = await startBridge(data.path);
    await signInFirstAdmin(bridge);
    const page = await browser.context.newPage();
    await page.goto(`${bridge.url}/?token=${bridge.token}#/device-management`);
    await page.waitForFunction(() => window.__kalvenorDevices !== undefined, null, { timeout: WAIT_MS });
    await page.evaluate((devices) => window.__kalvenorDevices.saveAllDevices(devices), inventory(count));
    await page.close();
    sides.push({ count, bridge, data, visits: [] });
  }
  const loadBefore = load();
  for (let round = 0; round < ROUNDS; round += 1) {
    for (const side of sides) side.visits.push(await visit(browser, side.bridge, side.count));
  }
  console.log(`topology page, ${ROUNDS} alternating rounds; load ${loadBefore} before, ${load()} after`);
  for (const { count, visits } of sides) {
    const of = (key) => visits.map((visit) => visit[key]);
    console.log(`${count} devices, ${visits[0].edges} links`);
    console.log(`  graph ${figures(of('graphMs'))}; placement ${figures(of('placeMs'))} (reference: under ${PLACEMENT_TARGET_MS} ms)`);
    console.log(`  open to the view settled ${figures(of('open'))}`);
    console.log(
      `  longest task: opening ${figures(of('openLongest'))}; selecting a card ${figures(of('selectLongest'))}; dragging ${figures(of('dragLongest'))}`,
    );
    console.log(
      `  drag frame median ${figures(of('dragMedian'))} (reference: within ${ms(DRAG_TARGET_MS)}); wheel zoom frame median ${figures(of('zoomMedian'))}`,
    );
  }
  const [small, large] = sides.map(({ visits }) => visits);
  const openRatio = median(large.map((visit) => visit.openLongest)) / median(small.map((visit) => visit.openLongest));
  console.log(`opening's longest task at ${SIZES[1]} / at ${SIZES[0]}: ${openRatio.toFixed(2)} (goal <= 1.5, or under 100 ms)`);
} finally {
  for (const side of sides) {
    await side.bridge.stop();
    side.data.remove();
  }
  await browser.close();
}

// The topology page as a person meets it, with 500 devices and 1,000 links (every link stored on both ends):
// graph and card placement in the page, the time from opening the page to every card drawn and the view fitted,
// and frame times of a 2 s card drag and a 2 s wheel zoom, measured from animation frames inside the page.
// References: placement under 50 ms; median drag frame within twice the 16.7 ms frame budget.
// Run by hand after a build:
//   KALVENOR_TEST_BRIDGE=build/src/test_bridge/kalvenor-test-bridge node bench/topology_page_bench.mjs
import { signInFirstAdmin, startBridge, startBrowser, tempDir } from '../e2e/bridge.mjs';

const DEVICES = 500;
const STRIDES = [1, 7]; // device i links to i+1 and i+7: 1,000 distinct links
const SAMPLES = 9;
const FRAME_BUDGET_MS = 1000 / 60;
const PLACEMENT_TARGET_MS = 50;
const DRAG_TARGET_MS = 2 * FRAME_BUDGET_MS;
const GESTURE_MS = 2000;
const WAIT_MS = 60000;

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];
const ms = (value) => `${value.toFixed(1)} ms`;

/** The generated inventory: layers by type, links on both ends sharing a group id. */
function inventory() {
  const types = ['核心交换机', '汇聚交换机', '接入交换机', '接入交换机', '服务器'];
  const devices = Array.from({ length: DEVICES }, (_, i) => ({
    id: `bench-${i}`,
    name: `sw-${String(i).padStart(3, '0')}`,
    ip: `10.20.${i >> 8}.${i & 255}`,
    vendor: '华为',
    deviceType: types[i % types.length],
    status: i % 9 === 0 ? 'offline' : 'online',
    metadata: { linkRelations: [] },
  }));
  for (let i = 0; i < DEVICES; i += 1) {
    for (const stride of STRIDES) {
      const j = (i + stride) % DEVICES;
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

const browser = await startBrowser();
const data = tempDir('kalvenor-topology-page-bench-');
const bridge = await startBridge(data.path);
try {
  await signInFirstAdmin(bridge);
  const page = await browser.context.newPage();
  await page.setViewportSize({ width: 1600, height: 1000 });
  await page.goto(`${bridge.url}/?token=${bridge.token}#/device-management`);
  await page.waitForFunction(() => window.__kalvenorDevices !== undefined && window.__kalvenorTopology !== undefined, null, { timeout: WAIT_MS });
  await page.evaluate((devices) => window.__kalvenorDevices.saveAllDevices(devices), inventory());

  // Graph and placement as the page runs them, on the stored devices and the built-in layers.
  const compute = await page.evaluate(
    async ({ samples }) => {
      const kit = window.__kalvenorTopology;
      const devices = await window.__kalvenorDevices.loadDevices();
      const layers = kit.fillLayerGeometry(kit.builtInLayers((key) => key));
      const graphTimes = [];
      const placeTimes = [];
      let placed = 0;
      let edges = 0;
      for (let s = 0; s < samples; s += 1) {
        const t0 = performance.now();
        const graph = kit.buildTopologyGraph(devices);
        const t1 = performance.now();
        placed = kit.layoutTopologyNodes(graph, layers, { current: new Map(), stored: {}, label: (key) => key }).length;
        const t2 = performance.now();
        graphTimes.push(t1 - t0);
        placeTimes.push(t2 - t1);
        edges = graph.edges.length;
      }
      const mid = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];
      return { graphMs: mid(graphTimes), placeMs: mid(placeTimes), placed, edges };
    },
    { samples: SAMPLES },
  );

  // Opening the page: from the route change to every card in the canvas and the fitted view holding still.
  const open = await page.evaluate(
    ({ devices, waitMs }) =>
      new Promise((resolve, reject) => {
        const start = performance.now();
        location.hash = '#/topology-management';
        let lastTransform = '';
        let still = 0;
        let drawnAt = null;
        const check = () => {
          const now = performance.now();
          if (now - start > waitMs) {
            reject(new Error(`not drawn within ${waitMs} ms`));
            return;
          }
          const cards = document.querySelectorAll('.react-flow__node-device');
          const shown = cards.length === devices && [...cards].every((card) => card.style.visibility !== 'hidden');
          if (shown && drawnAt === null) drawnAt = now - start;
          const viewport = document.querySelector('.react-flow__viewport');
          const transform = viewport ? viewport.style.transform : '';
          const fitted = shown && transform !== '' && !/scale\(1\)$/.test(transform);
          still = fitted && transform === lastTransform ? still + 1 : 0;
          lastTransform = transform;
          // Ten frames without movement after the fit animation: the view a person sees has settled.
          if (still >= 10) resolve({ drawnMs: drawnAt, fittedMs: now - start - 10 * (1000 / 60), transform });
          else requestAnimationFrame(check);
        };
        requestAnimationFrame(check);
      }),
    { devices: DEVICES, waitMs: WAIT_MS },
  );

  // Drag the card nearest the middle of the view in a circle for 2 s.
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
  await page.mouse.move(card.x, card.y);
  await page.mouse.down();
  await startFrames(page);
  await gesture(page, (t) => page.mouse.move(card.x + 120 * Math.sin(2 * Math.PI * t), card.y + 80 * (1 - Math.cos(2 * Math.PI * t))));
  const dragFrames = await stopFrames(page);
  await page.mouse.up();

  // Zoom in and back out with the wheel over the canvas for 2 s.
  await page.mouse.move(middle.x, middle.y);
  await startFrames(page);
  await gesture(page, (t) => page.mouse.wheel(0, t < 0.5 ? -40 : 40));
  const zoomFrames = await stopFrames(page);

  const frameLine = (name, frames) => {
    const over = frames.filter((f) => f > FRAME_BUDGET_MS * 1.5).length;
    return `${name}: ${frames.length} frames, median ${ms(median(frames))}, worst ${ms(Math.max(...frames))}, ${over} over 1.5x the ${ms(FRAME_BUDGET_MS)} budget`;
  };
  console.log(`${DEVICES} devices, ${compute.edges} links (${compute.placed} cards placed)`);
  console.log(`graph: median ${ms(compute.graphMs)}; placement: median ${ms(compute.placeMs)} (reference: under ${PLACEMENT_TARGET_MS} ms)`);
  console.log(`open to all cards drawn: ${ms(open.drawnMs)}; drawn and fitted, view settled: ${ms(open.fittedMs)}`);
  console.log(`${frameLine('card drag', dragFrames)} (reference: median within ${ms(DRAG_TARGET_MS)})`);
  console.log(frameLine('wheel zoom', zoomFrames));
} finally {
  await bridge.stop();
  await browser.close();
  data.remove();
}

// The topology graph of growing inventories, each device with two mirrored links (one by id, one whose peer is
// written as a name), built in the page: the time per relation should stay flat as the inventory grows (hash
// look-ups, linear in the relations). Reference: the largest inventory's time per relation within 2x of the
// smallest's. Run by hand after a build:
//   KALVENOR_TEST_BRIDGE=build/src/test_bridge/kalvenor-test-bridge node bench/topology_graph_bench.mjs
import { signInFirstAdmin, startBridge, startBrowser, tempDir } from '../e2e/bridge.mjs';

const SIZES = [1000, 4000, 16000];
const SAMPLES = 7;
const REFERENCE_RATIO = 2;

const browser = await startBrowser();
const data = tempDir('kalvenor-topology-bench-');
const bridge = await startBridge(data.path);
try {
  await signInFirstAdmin(bridge);
  const page = await browser.context.newPage();
  await page.goto(`${bridge.url}/?token=${bridge.token}#/device-management`);
  await page.waitForFunction(() => window.__kalvenorTopology !== undefined, null, { timeout: 30000 });
  const figures = await page.evaluate(
    ({ sizes, samples }) => {
      const kit = window.__kalvenorTopology;
      return sizes.map((size) => {
        const devices = Array.from({ length: size }, (_, i) => {
          const next = (i + 1) % size;
          const prev = (i + size - 1) % size;
          return {
            id: `device-${i}`,
            name: `sw-${i}`,
            ip: `10.${(i >> 16) & 255}.${(i >> 8) & 255}.${i & 255}`,
            metadata: {
              linkRelations: [
                {
                  id: `g${i}-a`,
                  linkGroupId: `g${i}`,
                  type: 'peer',
                  source: 'command',
                  peerDeviceId: `device-${next}`,
                  localInterface: 'GE0/0/1',
                  peerInterface: 'GE0/0/2',
                },
                {
                  id: `g${prev}-b`,
                  linkGroupId: `g${prev}`,
                  type: 'peer',
                  source: 'command',
                  peerDeviceId: `SW-${prev}`,
                  localInterface: 'GE0/0/2',
                  peerInterface: 'GE0/0/1',
                },
              ],
            },
          };
        });
        const times = [];
        let edges = 0;
        for (let s = 0; s < samples; s += 1) {
          const start = performance.now();
          edges = kit.buildTopologyGraph(devices).edges.length;
          times.push(performance.now() - start);
        }
        times.sort((a, b) => a - b);
        return { size, relations: size * 2, edges, medianMs: times[Math.floor(samples / 2)] };
      });
    },
    { sizes: SIZES, samples: SAMPLES },
  );
  for (const f of figures) {
    console.log(
      `${String(f.size).padStart(6)} devices, ${f.relations} relations -> ${f.edges} edges: median ${f.medianMs.toFixed(2)} ms, ${((f.medianMs * 1000) / f.relations).toFixed(2)} µs per relation`,
    );
  }
  const perRelation = figures.map((f) => f.medianMs / f.relations);
  const ratio = perRelation[perRelation.length - 1] / perRelation[0];
  console.log(`largest/smallest time per relation: ${ratio.toFixed(2)} (reference: at most ${REFERENCE_RATIO})`);
} finally {
  await bridge.stop();
  await browser.close();
  data.remove();
}

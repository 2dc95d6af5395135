// One-click collection of 12 network devices on the loopback peers, in fixed chunks of 3, against its physical
// bound: ceil(12 / 3) x (the mandated pauses + the run's command count x the median one-shot command time
// measured in the same run). Run by hand as root after a build:
//   KALVENOR_TEST_BRIDGE=build/src/test_bridge/kalvenor-test-bridge \
//   KALVENOR_TEST_PEERS=build/tests/peers/launcher/kalvenor_peer_launcher node bench/collection_bench.mjs
import { signInFirstAdmin, startBridge, startBrowser, startPeers, stopPeers, tempDir } from '../e2e/bridge.mjs';

const DEVICES = 12;
const CHUNK = 3;
const SAMPLES = 9;
// Ten pauses of 1000 ms and six of 500 ms, plus 500 ms before the health check.
const MANDATED_PAUSES_MS = 13500;
const TARGET_RATIO = 1.1;

const { child, ready: peers } = await startPeers(process.env.KALVENOR_TEST_PEERS);
const browser = await startBrowser();
const data = tempDir('kalvenor-collection-bench-');
const bridge = await startBridge(data.path);
try {
  await signInFirstAdmin(bridge);
  const page = await browser.context.newPage();
  await page.goto(`${bridge.url}/?token=${bridge.token}#/device-management`);
  await page.waitForFunction(() => window.__kalvenorCollection !== undefined, null, { timeout: 30000 });
  const ssh = { host: '127.0.0.1', port: peers.sshHuawei.port, username: peers.sshHuawei.username, authMethod: 'password', password: peers.sshHuawei.password };

  const figures = await page.evaluate(
    async ({ ssh, devices, chunk, samples }) => {
      const store = window.__kalvenorDevices;
      const kit = window.__kalvenorCollection;
      const records = [];
      for (let i = 0; i < devices; i += 1) {
        const created = await store.createDevice({ name: `bench-${i}`, ip: '127.0.0.1', vendor: '华为', model: 'S5735', sshConfig: ssh });
        records.push(await store.getDevice(created.id));
      }
      const oneShot = [];
      for (let i = 0; i < samples; i += 1) {
        const start = performance.now();
        await store.executeDeviceCommand(records[0], 'display version');
        oneShot.push(performance.now() - start);
      }
      oneShot.sort((a, b) => a - b);
      const start = performance.now();
      const results = [];
      for (let i = 0; i < records.length; i += chunk) {
        results.push(...(await Promise.all(records.slice(i, i + chunk).map((device) => kit.collectDevice(device)))));
      }
      const wall = performance.now() - start;
      const hardware = new Set(['get_fans', 'get_power', 'get_modules', 'get_transceivers', 'get_optical']);
      const entries = Object.entries(results[0].data.commandOutputs);
      const commands =
        entries.filter(([key]) => !hardware.has(key)).length + new Set(entries.filter(([key]) => hardware.has(key)).map(([, run]) => run.command)).size;
      return { wall, median: oneShot[Math.floor(oneShot.length / 2)], commands, succeeded: results.filter((r) => r.success).length };
    },
    { ssh, devices: DEVICES, chunk: CHUNK, samples: SAMPLES },
  );
  const bound = Math.ceil(DEVICES / CHUNK) * (MANDATED_PAUSES_MS + figures.commands * figures.median);
  console.log(`devices ${DEVICES} in chunks of ${CHUNK}, ${figures.succeeded} succeeded, ${figures.commands} commands per device`);
  console.log(`median one-shot command ${figures.median.toFixed(1)} ms`);
  console.log(
    `wall ${figures.wall.toFixed(0)} ms, physical bound ${bound.toFixed(0)} ms, ratio ${(figures.wall / bound).toFixed(3)} (target <= ${TARGET_RATIO})`,
  );
} finally {
  await bridge.stop();
  await browser.close();
  data.remove();
  await stopPeers(child);
}

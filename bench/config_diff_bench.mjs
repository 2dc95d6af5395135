// The configuration comparison beside GNU `diff -u` on the same two files, round by round alternating which runs
// first: configurations of 5,000 to 50,000 lines with a few lines touched up to a line in seven (changed, removed
// and added lines, duplicates among them), and with whole blocks moved. Prints min/median/max of each side, the
// load of the machine, and whether the counts agree. The goal: at most twice the time of `diff -u`.
// Run by hand after `npm ci` in ui/:
//   node bench/config_diff_bench.mjs
import { spawnSync } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { loadavg, tmpdir } from 'node:os';
import { join } from 'node:path';
import { performance } from 'node:perf_hooks';

// [lines, lines touched, blocks moved]: from 5,000 to 50,000 lines, a few changes to a change every seventh line,
// and whole interface blocks moved to the end.
const SIZES = [
  [5000, 50, 0],
  [5000, 666, 0],
  [5000, 0, 300],
  [20000, 200, 0],
  [20000, 3000, 0],
  [20000, 3000, 400],
  [50000, 500, 0],
  [50000, 7000, 0],
  [50000, 2000, 1000],
];
const ROUNDS = 15;

const require = createRequire(new URL('../ui/package.json', import.meta.url));
const { createServer } = require('vite');

/** A running configuration of interface blocks, as a switch prints it. */
function configuration(lines) {
  const out = ['#', 'sysname BENCH-CORE', '#'];
  for (let port = 0; out.length < lines; port += 1) {
    const slot = Math.floor(port / 48);
    out.push(`interface GigabitEthernet${slot}/0/${port % 48}`);
    out.push(` description link-${port}`);
    out.push(port % 3 === 0 ? ' port link-type trunk' : ' port link-type access');
    out.push(` port default vlan ${10 + (port % 200)}`);
    out.push(` ip address 10.${slot % 256}.${port % 256}.1 255.255.255.0`);
    out.push(' shutdown');
    out.push('#');
  }
  return out.slice(0, lines);
}

/** 1 % of the lines touched: a third changed, a third removed, a third added, spread evenly. */
function mutate(lines, changed) {
  const out = [...lines];
  const step = Math.floor(lines.length / changed);
  for (let k = changed - 1; k >= 0; k -= 1) {
    const at = k * step + 5;
    if (k % 3 === 0) out[at] = `${out[at]} changed-${k}`;
    else if (k % 3 === 1) out.splice(at, 1);
    else out.splice(at, 0, ` ntp-service unicast-server 10.255.${k % 256}.1`);
  }
  return out;
}

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

const dir = mkdtempSync(join(tmpdir(), 'kalvenor-diff-bench-'));
const server = await createServer({ root: new URL('../ui', import.meta.url).pathname, logLevel: 'error', server: { middlewareMode: true } });
try {
  const { diffConfigs } = await server.ssrLoadModule('/devices/configDiff.ts');
  const { moveBlocks } = await server.ssrLoadModule('/devices/configMoves.testing.ts');
  for (const [LINES, CHANGED, MOVED] of SIZES) {
    const oldLines = configuration(LINES);
    const newLines = moveBlocks(CHANGED ? mutate(oldLines, CHANGED) : oldLines, MOVED);
    const oldText = `${oldLines.join('\n')}\n`;
    const newText = `${newLines.join('\n')}\n`;
    const oldPath = join(dir, 'old.cfg');
    const newPath = join(dir, 'new.cfg');
    writeFileSync(oldPath, oldText);
    writeFileSync(newPath, newText);

    let diff;
    for (let i = 0; i < 3; i += 1) diff = diffConfigs(oldText, newText);
    const ours = [];
    const gnu = [];
    let gnuRemoved = 0;
    let gnuAdded = 0;
    const runOurs = () => {
      const start = performance.now();
      diff = diffConfigs(oldText, newText);
      ours.push(performance.now() - start);
    };
    const runGnu = () => {
      const start = performance.now();
      const run = spawnSync('diff', ['-u', oldPath, newPath], { encoding: 'utf8', maxBuffer: 64 << 20 });
      gnu.push(performance.now() - start);
      if (run.status !== 1) throw new Error(`diff exited with ${run.status}: ${run.stderr}`);
      const body = run.stdout.split('\n').slice(2);
      gnuRemoved = body.filter((line) => line.startsWith('-')).length;
      gnuAdded = body.filter((line) => line.startsWith('+')).length;
    };
    for (let i = 0; i < ROUNDS; i += 1) {
      if (i % 2 === 0) {
        runOurs();
        runGnu();
      } else {
        runGnu();
        runOurs();
      }
    }
    // The cost of starting diff at all: two equal one-line files.
    const tinyPath = join(dir, 'tiny.cfg');
    writeFileSync(tinyPath, '#\n');
    const starts = [];
    for (let i = 0; i < ROUNDS; i += 1) {
      const start = performance.now();
      spawnSync('diff', [tinyPath, tinyPath]);
      starts.push(performance.now() - start);
    }
    const oursMs = median(ours);
    const gnuMs = median(gnu);
    const startMs = median(starts);
    const spread = (values) => `min ${Math.min(...values).toFixed(2)} / median ${median(values).toFixed(2)} / max ${Math.max(...values).toFixed(2)} ms`;
    const removed = diff.removed.length + diff.modified.length;
    const added = diff.added.length + diff.modified.length;
    console.log(
      `configurations: ${oldLines.length} and ${newLines.length} lines, ${CHANGED} lines touched, ${MOVED} blocks moved; load ${loadavg()
        .map((load) => load.toFixed(2))
        .join(' ')}`,
    );
    console.log(`diffConfigs: ${spread(ours)} (${ROUNDS} rounds); removed ${removed}, added ${added} (${diff.modified.length} of them paired as modified)`);
    console.log(`diff -u:     ${spread(gnu)} (process start included); removed ${gnuRemoved}, added ${gnuAdded}`);
    console.log(`counts ${removed === gnuRemoved && added === gnuAdded ? 'agree' : 'DIFFER'}; diff start alone ${startMs.toFixed(2)} ms`);
    console.log(
      `ratio diffConfigs / diff -u (medians): ${(oursMs / gnuMs).toFixed(2)} (${(oursMs / Math.max(gnuMs - startMs, 0.01)).toFixed(2)} without the start)`,
    );
  }
} finally {
  await server.close();
  rmSync(dir, { recursive: true, force: true });
}

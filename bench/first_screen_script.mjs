// The script the first screen loads, from a built interface's manifest: every chunk index.html reaches through
// static imports (the sign-in texts of both languages among them), then any sign-in texts loaded apart from those.
// Each chunk weighs on the web process's memory (bench_window_start measures that beside a bare window).
//   node bench/first_screen_script.mjs [dist dir]   (build it with: cd ui && npx vite build --manifest --outDir <dir>)
import { readFileSync, statSync } from 'node:fs';
import { join } from 'node:path';

const dist = process.argv[2] ?? 'ui/dist';
const manifest = JSON.parse(readFileSync(join(dist, '.vite', 'manifest.json'), 'utf8'));
const entry = Object.keys(manifest).find((key) => manifest[key].isEntry);
if (!entry) throw new Error(`${dist}: no entry in the manifest`);

const seen = new Set();
const rows = [];
function reach(key, why) {
  if (seen.has(key)) return;
  seen.add(key);
  const chunk = manifest[key];
  rows.push({ file: chunk.file, bytes: statSync(join(dist, chunk.file)).size, why });
  for (const imported of chunk.imports ?? []) reach(imported, why);
}
reach(entry, 'static');
for (const texts of ['locales/signIn.ts', 'locales/signIn.en.ts']) if (manifest[texts]) reach(texts, `texts (${texts})`);

const kib = (bytes) => `${(bytes / 1024).toFixed(1)} KiB`;
for (const { file, bytes, why } of rows.sort((a, b) => b.bytes - a.bytes)) console.log(`${kib(bytes).padStart(10)}  ${file}  ${why}`);
const total = (pick) => rows.filter(pick).reduce((sum, row) => sum + row.bytes, 0);
console.log(
  `static: ${kib(total((row) => row.why === 'static'))}; with one language's sign-in texts: about ${kib(total((row) => row.why !== 'texts (locales/signIn.en.ts)'))}`,
);

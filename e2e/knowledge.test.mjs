// The knowledge store commands from the page, on a real knowledge.db in the bridge's data directory.
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { before, test } from 'node:test';

import { openInterface, pickFolder, useBridgeSuite } from './bridge.mjs';

let browser;
let data;
let bridge;

const suite = useBridgeSuite({ prefix: 'kalvenor-e2e-knowledge-', dataDir: 'app' });

before(async () => ({ browser, data, bridge } = await suite.ready));

test('the vault settings, counts and task table answer through the page', async () => {
  const vault = join(data.path, 'vault');
  mkdirSync(vault);
  await pickFolder(bridge, vault);
  const page = await openInterface(browser, bridge);
  const result = await page.evaluate(async (root) => {
    const native = window.__kalvenorNative;
    const attempt = (p) =>
      p.then(
        (v) => ({ ok: v }),
        (e) => ({ error: String(e?.message ?? e) }),
      );
    return {
      before: await native.invoke('get_obsidian_vault_config'),
      saved: await native.invoke('set_obsidian_vault_config', { request: { vaultRoot: ` ${root} ` } }),
      outside: await attempt(native.invoke('set_obsidian_vault_config', { request: { vaultRoot: root, outputDir: '../x' } })),
      status: await native.invoke('get_obsidian_output_directory_status'),
      stats: await native.invoke('get_knowledge_stats'),
      directories: await native.invoke('list_obsidian_directories'),
      reset: await native.invoke('reset_legacy_knowledge_base'),
      task: await attempt(native.invoke('query_task_status', { taskId: 'none' })),
      cancel: await native.invoke('cancel_task', { taskId: 'none' }),
    };
  }, vault);
  assert.equal(result.before, null);
  assert.deepEqual(result.saved, { sourceType: 'obsidian', vaultRoot: vault, outputDir: 'Kalvenor Outputs', lastSyncAt: null });
  assert.match(result.outside.error, /导出目录必须位于知识库文件夹内/);
  assert.deepEqual(result.status, { outputDir: 'Kalvenor Outputs', absolutePath: `${vault}/Kalvenor Outputs`, exists: false });
  assert.deepEqual(result.stats, { totalChunks: 0, documentCount: 0, documents: [] });
  assert.deepEqual(result.directories, []);
  assert.equal(result.reset, null);
  assert.match(result.task.error, /任务不存在/);
  assert.equal(result.cancel, false);
  await page.close();
});

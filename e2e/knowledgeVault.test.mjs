// The knowledge base page against the real core and the scripted model server: binding a folder through the
// dialog route, the embedding notice, a sync with live progress, resumed polling after leaving the page, a stale
// task id, and the failure view of a vanished folder, in both languages.
import assert from 'node:assert/strict';
import { mkdirSync, renameSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { before, test } from 'node:test';

import { answerDialog, invokeCommand, setLanguage, startBridge, takeNotice, useBridgeSuite } from './bridge.mjs';

const artifacts = new URL('./artifacts/', import.meta.url).pathname;

let browser;
let data;
let bridge;
let models;
let page;
let vault;

const note = (topic) => `# ${topic}\n\nThe ${topic} runbook explains how the core switches and the edge routers are checked before a maintenance window.\n`;

function put(relative, text) {
  mkdirSync(dirname(join(vault, relative)), { recursive: true });
  writeFileSync(join(vault, relative), text);
}

const release = () => fetch(models.url('/__release'), { method: 'POST' });
const text = (id) => page.locator(`[data-testid="${id}"]`).innerText();

// A full load each time: the language and the stored task id are read when the page starts.
async function openKnowledgePage() {
  await page.goto('about:blank');
  await page.goto(`${bridge.url}/?token=${bridge.token}#/knowledge-base`);
  await page.waitForSelector('[data-testid="kb-folder"]', { timeout: 60000 });
}

// Releases held embedding requests until the sync's notice shows, then reads it.
async function finishSync() {
  const notice = page.locator('[role="alertdialog"]');
  for (let i = 0; i < 1200 && !(await notice.isVisible()); i += 1) {
    await release();
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
  return takeNotice(page);
}

const suite = useBridgeSuite({ prefix: 'kalvenor-e2e-vault-', dataDir: 'app', modelServer: true });

before(async () => {
  ({ browser, data, bridge, models } = await suite.ready);
  vault = join(data.path, 'vault');
  put('a.md', note('access'));
  put('Ops/guide.md', note('operations'));
  put('Ops/Runbooks/vpn.md', note('vpn'));
  page = await browser.context.newPage();
  await page.setViewportSize({ width: 1280, height: 1000 });
});

test('a folder is bound, synchronised with live progress and shown as a tree and tiles', async () => {
  await openKnowledgePage();
  assert.equal(await text('kb-vault-root'), '未选择');
  assert.equal(await page.locator('[data-testid="kb-sync-button"]').isDisabled(), true);

  await page.click('[data-testid="kb-folder-button"]');
  const picker = await answerDialog(bridge, 'open', vault);
  assert.deepEqual([picker.title, picker.directory, picker.multiple], ['选择知识库文件夹', true, false]);
  const confirm = page.locator('[role="alertdialog"]');
  await confirm.waitFor();
  assert.match(await confirm.innerText(), /将清空旧上传式知识库索引/);
  await confirm.getByRole('button', { name: '继续' }).click();
  assert.match(await takeNotice(page), /已切换到新的知识库文件夹，请执行一次手动同步建立索引。/);
  assert.equal(await text('kb-vault-root'), vault);
  assert.equal(await text('kb-tile-documents'), '0');
  assert.equal(await text('kb-scope-empty'), '尚未同步到任何知识文档。');

  // Without an enabled embedding model the sync points to the model settings.
  await page.click('[data-testid="kb-sync-button"]');
  const notice = page.locator('[role="alertdialog"]');
  await notice.waitFor();
  assert.match(await notice.innerText(), /需要配置 Embedding 模型/);
  await notice.getByRole('button', { name: '去设置' }).click();
  await page.waitForFunction(() => location.hash.includes('tab=models'));

  await page.evaluate(
    (baseUrl) => window.__kalvenorModels.saveEmbeddingConfig({ provider: 'custom', mode: 'local', apiKey: '', baseUrl, modelName: 'emb', enabled: true }),
    models.url('/s/dim-8+hold'),
  );
  await openKnowledgePage();
  assert.match(await text('kb-tile-embedding'), /已配置/);
  await page.click('[data-testid="kb-sync-button"]');
  await page.waitForFunction(() => document.querySelector('[data-testid="kb-task-step"]')?.textContent?.includes('正在同步第 1/3 个文档'));
  assert.equal(await text('kb-task-percent'), '10%');
  assert.equal(await text('kb-task-counts'), '已处理 0 / 3 个文档');
  assert.equal(await page.locator('[data-testid="kb-folder-button"]').isDisabled(), true);
  assert.equal(await page.locator('[data-testid="kb-sync-button"]').isDisabled(), true);
  mkdirSync(artifacts, { recursive: true });
  await page.screenshot({ path: join(artifacts, 'knowledge-vault-sync-zh-CN.png'), fullPage: true });

  assert.match(await finishSync(), /共扫描 3 个文档，新增\/重建 3 个，更新 0 个，删除 0 个，跳过 0 个，失败 0 个。/);
  await page.waitForSelector('[data-testid="kb-summary"]');
  await page.waitForFunction(() => document.querySelector('[data-testid="kb-tile-documents"]')?.innerText === '3');
  assert.equal(await text('kb-tile-documents'), '3');
  const rows = await page
    .locator('[data-testid="kb-scope-tree"] tbody tr')
    .evaluateAll((trs) => trs.map((tr) => [tr.dataset.path, tr.dataset.level, tr.querySelector('.kv-kb-scope-label')?.textContent]));
  assert.deepEqual(rows, [
    ['Ops', '0', 'Ops'],
    ['Ops/Runbooks', '1', 'Runbooks'],
    ['根目录', '0', '根目录'],
  ]);
  assert.equal(await page.locator('[data-testid="kb-folder-button"]').isDisabled(), false);
  assert.equal(await page.evaluate(() => localStorage.getItem('knowledge_active_sync_task_id')), null);
  await page.screenshot({ path: join(artifacts, 'knowledge-vault-done-zh-CN.png'), fullPage: true });
});

test('leaving and re-entering mid-sync resumes polling; a stale task id is dropped', async () => {
  put('b.md', note('border'));
  await page.click('[data-testid="kb-sync-button"]');
  await page.waitForSelector('[data-testid="kb-task-counts"]');
  const stored = await page.evaluate(() => localStorage.getItem('knowledge_active_sync_task_id'));
  assert.match(stored, /^obsidian-sync-\d+-[0-9a-z]{1,8}$/);

  await page.evaluate(() => (location.hash = '#/device-management'));
  await page.waitForSelector('[data-testid="kb-folder"]', { state: 'detached' });
  await page.evaluate(() => (location.hash = '#/knowledge-base'));
  // The snapshot shows at once and the stored id is polled again.
  await page.waitForSelector('[data-testid="kb-task-panel"][data-status="Processing"]');
  assert.equal(await text('kb-tile-documents'), '3');
  for (let i = 0; i < 1200; i += 1) {
    if (!(await page.locator('[data-testid="kb-task-panel"]').isVisible())) break;
    await release();
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
  // The first visit's call ends too and shows its notice; the page ends on the last result.
  await takeNotice(page);
  await page.waitForFunction(() => document.querySelector('[data-testid="kb-tile-documents"]')?.textContent === '4');
  assert.equal(await page.evaluate(() => localStorage.getItem('knowledge_active_sync_task_id')), null);

  // A bridge killed mid-sync: the file being embedded is not committed, the stored id is stale after the restart
  // and is dropped silently, and the next sync indexes what is left.
  put('c.md', note('campus'));
  put('d.md', note('datacentre'));
  await page.click('[data-testid="kb-sync-button"]');
  await page.waitForFunction(() => document.querySelector('[data-testid="kb-task-step"]')?.textContent?.includes('c.md'));
  assert.match(await page.evaluate(() => localStorage.getItem('knowledge_active_sync_task_id')), /^obsidian-sync-/);
  // The window and the core end together; the same port keeps the page's origin and so its local storage.
  const port = Number(new URL(bridge.url).port);
  await page.close();
  await bridge.kill();
  bridge = suite.bridge = await startBridge(join(data.path, 'app'), { port });
  await invokeCommand(bridge, 'commercial_login', { username: 'admin', password: 'Kalvenor#2026' });
  page = await browser.context.newPage();
  await page.setViewportSize({ width: 1280, height: 1000 });
  await openKnowledgePage();
  await page.waitForFunction(() => localStorage.getItem('knowledge_active_sync_task_id') === null);
  assert.equal(await page.locator('[data-testid="kb-task-panel"]').count(), 0);
  assert.equal(await text('kb-tile-documents'), '4');
  await page.click('[data-testid="kb-sync-button"]');
  assert.match(await finishSync(), /共扫描 6 个文档，新增\/重建 2 个，更新 0 个，删除 0 个，跳过 4 个，失败 0 个。/);
});

test('a vanished folder shows the failure view wholly in English', async () => {
  await setLanguage(bridge, 'en-US');
  renameSync(vault, `${vault}-moved`);
  try {
    await openKnowledgePage();
    assert.equal(await page.locator('[data-testid="kb-sync-button"]').innerText(), 'Sync Now');
    assert.equal(await page.locator('[data-testid="kb-folder-button"]').innerText(), 'Switch Folder');
    await page.click('[data-testid="kb-sync-button"]');
    const notice = await takeNotice(page);
    assert.match(notice, /Sync Failed/);
    assert.match(notice, /The knowledge base folder's path is no longer valid: choose it again\./);
    await page.waitForSelector('[data-testid="kb-task-panel"][data-status="Failed"]');
    assert.equal(await text('kb-task-step'), 'Sync failed');
    assert.equal(await text('kb-task-error'), "The knowledge base folder's path is no longer valid: choose it again.");
    assert.match(await page.locator('[data-testid="knowledge-page"]').innerText(), /Index and Embedding Status/);
    await page.screenshot({ path: join(artifacts, 'knowledge-vault-failed-en-US.png'), fullPage: true });
    const config = await invokeCommand(bridge, 'get_obsidian_vault_config');
    assert.equal(config.vaultRoot, vault);
  } finally {
    renameSync(`${vault}-moved`, vault);
    await setLanguage(bridge, 'zh-CN');
  }
});

// Documents to chunks and notes into the vault, through the page against the real core.
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { join } from 'node:path';
import { before, test } from 'node:test';

import { answerDialog, openInterface, pickFolder, useBridgeSuite } from './bridge.mjs';

const require = createRequire(new URL('../ui/package.json', import.meta.url));
const { getEncoding } = require('js-tiktoken');

let browser;
let data;
let bridge;

const suite = useBridgeSuite({ prefix: 'kalvenor-e2e-documents-', dataDir: 'app' });

before(async () => ({ browser, data, bridge } = await suite.ready));

test('the core encodes and chunks as the published encoder counts', async () => {
  const texts = ['Hello, world!', '核心交换机配置备份。', '<|endoftext|> 👍🏽 12345'];
  const heading = `# Runbook\n\n${Array.from({ length: 40 }, (_, i) => `Step ${i}: restart the uplink on port seven. Then check the counters.`).join('\n\n')}`;
  const page = await openInterface(browser, bridge);
  const result = await page.evaluate(
    async ({ texts, heading }) => {
      const native = window.__kalvenorNative;
      const ids = [];
      for (const text of texts) ids.push(await native.invoke('test_cl100k_encode', { text }));
      const chunks = await native.invoke('test_chunk_markdown', { text: heading, maxTokens: 100, overlapTokens: 20 });
      return { ids, chunks };
    },
    { texts, heading },
  );
  const encoder = getEncoding('cl100k_base');
  assert.deepEqual(
    result.ids,
    texts.map((text) => encoder.encode(text, 'all')),
  );
  assert.ok(result.chunks.length > 3);
  for (const chunk of result.chunks) {
    assert.ok(chunk.startsWith('[Runbook]\n\n'));
    assert.ok(encoder.encode(chunk.slice('[Runbook]\n\n'.length), 'all').length <= 100 + 20);
  }
  await page.close();
});

test('a document in the vault or picked in a dialog parses and a note is exported into the vault', async () => {
  const vault = join(data.path, 'vault');
  mkdirSync(vault);
  const csv = join(vault, 'hosts.csv');
  writeFileSync(csv, 'ip,name\n10.0.0.1,core\n');
  const outside = join(data.path, 'inventory.md');
  writeFileSync(outside, '# Inventory\n');
  await pickFolder(bridge, vault);
  const page = await openInterface(browser, bridge);
  const result = await page.evaluate(
    async ({ root, csv, outside }) => {
      const native = window.__kalvenorNative;
      const attempt = (p) =>
        p.then(
          (v) => ({ ok: v }),
          (e) => ({ error: String(e?.message ?? e) }),
        );
      await native.invoke('set_obsidian_vault_config', { request: { vaultRoot: root } });
      const request = { title: 'Core switch: CPU 90%!', body: '\nAnswer text\n', exportType: 'qa-note' };
      return {
        parsed: await native.invoke('parse_document', { filePath: csv }),
        missing: await attempt(native.invoke('parse_document', { filePath: `${csv}.gone` })),
        outside: await attempt(native.invoke('parse_document', { filePath: outside })),
        refused: await attempt(native.invoke('export_markdown_to_obsidian', { request })),
        exported: await native.invoke('export_markdown_to_obsidian', {
          request: { ...request, createOutputDirIfMissing: true },
        }),
      };
    },
    { root: vault, csv, outside },
  );
  assert.deepEqual(result.parsed, { success: true, text: '## Sheet: CSV\nip,name\n10.0.0.1,core\n', error: null, page_count: null });
  assert.equal(result.missing.error, `文件不存在: ${csv}.gone`);
  assert.equal(result.outside.error, `不允许访问该路径: ${outside}`);
  // Once the operator picked it, the file outside parses too.
  const picking = page.evaluate(async () => {
    const native = window.__kalvenorNative;
    const path = await native.dialog.open({ filters: [{ name: 'Markdown', extensions: ['md'] }] });
    return native.invoke('parse_document', { filePath: path });
  });
  await answerDialog(bridge, 'open', outside);
  assert.equal((await picking).text, '# Inventory\n');
  assert.equal(result.refused.error, '导出目录不存在：Kalvenor Outputs。请先确认创建后再导出。');
  assert.match(result.exported.relativePath, /^Kalvenor Outputs\/\d{8}-\d{6}-Core switch CPU 90\.md$/);
  assert.equal(result.exported.absolutePath, `${vault}/${result.exported.relativePath}`);
  assert.ok(existsSync(result.exported.absolutePath));
  assert.match(
    readFileSync(result.exported.absolutePath, 'utf8'),
    /^---\nsource: kalvenor\ntype: qa-note\ncreated_at: .+\n---\n\n# Core switch: CPU 90%!\n\nAnswer text$/,
  );
  await page.close();
});

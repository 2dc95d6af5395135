// Knowledge answers through the workbench page against the real knowledge store and the scripted model server:
// a Chinese question with no spaces finds its passage through the Chinese keyword index and is answered from it,
// and the sources under the answer name each cited document with its passage; a question nothing in the store
// answers is still refused.
import assert from 'node:assert/strict';
import { before, describe, test } from 'node:test';

import { useBridgeSuite, useChatModel } from './bridge.mjs';
import { byTestId, newChat, openWorkbenchPage, uploadDocument } from './workbenchFixture.mjs';

const apiKey = 'sk-e2e-workbench-sources-8b31';
const INSUFFICIENT = '选定知识范围内未检索到足够依据';

let browser;
let bridge;
let models;

const suite = useBridgeSuite({ prefix: 'kalvenor-wb-sources-', modelServer: true });

before(async () => ({ browser, bridge, models } = await suite.ready));

const embeddingConfig = () => ({ provider: 'custom', mode: 'api', apiKey, baseUrl: models.url('/s/dim-64/v1'), modelName: 'embed-a', dimensions: null });

const documents = [
  {
    id: 'doc-monitoring',
    name: '监控网规划.md',
    content: '监控网使用 10.20.0.0/16 网段，网关为 10.20.0.1，监控服务器集中在 VLAN 200，采集流量只走带外管理口。',
  },
  { id: 'doc-office', name: '办公网规划.md', content: '办公网按楼层划分 VLAN，三层网关在核心交换机上，访客无线单独使用一个 SSID 并限速。' },
  { id: 'doc-ospf', name: 'OSPF 排障手册.md', content: 'OSPF 邻居卡在 ExStart 状态时，先比较两端接口 MTU：MTU 不一致会让 DBD 报文被丢弃。' },
];

async function openWorkbench() {
  const page = await openWorkbenchPage(browser, bridge);
  await page.waitForFunction(() => window.__kalvenorModels !== undefined, null, { timeout: 30000 });
  await useChatModel(page, models.url('/s/ok/v1'), apiKey);
  await page.evaluate((config) => window.__kalvenorModels.saveEmbeddingConfig(config), { ...embeddingConfig(), enabled: true });
  await newChat(page);
  await page.check(byTestId('wb-knowledge-search'));
  return page;
}

async function ask(page, question) {
  const asked = await page.locator(byTestId('wb-answer')).count();
  await page.fill(byTestId('wb-input'), question);
  await page.press(byTestId('wb-input'), 'Enter');
  await page.waitForFunction(
    (asked) => {
      const answers = document.querySelectorAll('[data-testid="wb-answer"]');
      const answer = answers[answers.length - 1];
      return (
        answers.length > asked && !['generating', 'streaming'].includes(answer.dataset.status ?? '') && !!document.querySelector('[data-testid="wb-send"]')
      );
    },
    asked,
    { timeout: 60000 },
  );
  return page.locator(byTestId('wb-answer')).last();
}

describe('workbench knowledge sources', () => {
  test('a Chinese question is answered from its passage and the sources show document and passage', async () => {
    for (const document of documents) await uploadDocument(bridge, document, embeddingConfig());
    const page = await openWorkbench();
    try {
      const answer = await ask(page, '根据知识库，监控网使用哪个网段');
      const text = await answer.innerText();
      assert.ok(!text.includes(INSUFFICIENT), `the right passage was found: ${text}`);
      assert.match(text, /10\.20\.0\.0\/16/, 'the answer rests on the passage');
      const sources = answer.locator(byTestId('wb-source'));
      assert.ok((await sources.count()) >= 1, 'the sources are listed');
      const first = sources.first();
      assert.match(await first.locator('summary').innerText(), /^\[资料1\] 监控网规划\.md$/);
      await first.locator('summary').click();
      assert.equal(await first.locator('.wb-source-passage').innerText(), documents[0].content);
      // Every listed source names its document and shows its passage.
      const listed = await sources.evaluateAll((items) =>
        items.map((item) => [item.querySelector('summary').textContent, item.querySelector('.wb-source-passage').textContent]),
      );
      for (const [summary, passage] of listed) {
        const document = documents.find((item) => summary.endsWith(item.name));
        assert.ok(document, `a listed source names its document: ${summary}`);
        assert.equal(passage, document.content);
      }

      // Nothing in the store speaks of this: the workbench still refuses rather than answer without sources.
      const refused = await ask(page, '根据知识库，量子纠缠通信卫星的轨道高度是多少');
      assert.ok(
        (await refused.innerText()).includes(INSUFFICIENT) || (await refused.innerText()).includes('本地知识库未检索到充分依据'),
        await refused.innerText(),
      );
    } finally {
      await page.close();
    }
  });
});

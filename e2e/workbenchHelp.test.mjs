// Workbench answers that help, through the real page, core and agent graph against the scripted model server:
// the landing page in both languages and themes (screenshots in e2e/artifacts), a huge streamed answer that ends
// the turn with an error while the page keeps working, the operator's "don't query" that keeps the inventory
// from the model, a knowledge question with search off, a rejected configuration backup card, the notice for a
// change request, and streamed text that survives a killed core and is continued from where it stopped.
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { before, describe, test } from 'node:test';

import { invokeCommand, openDevicePageIn, setAppSettings, startBridge, useChatModel, useBridgeSuite } from './bridge.mjs';
import {
  ask as askOn,
  byTestId,
  chatRequests as chatRequestsOf,
  lastAnswer as lastAnswerOn,
  newChat as newChatOn,
  openWorkbenchPage,
  settled as settledOn,
  shownSessionId as shownSessionIdOn,
} from './workbenchFixture.mjs';

const adminPassword = 'Kalvenor#2026';
const apiKey = 'sk-e2e-workbench-help-51c9';
const inventoryName = 'help-inventory-sw7';
const artifacts = join(import.meta.dirname, 'artifacts');

let browser;
let data;
let bridge;
let models;
let page;

const suite = useBridgeSuite({ prefix: 'kalvenor-wb-help-', password: adminPassword, modelServer: true });

before(async () => ({ browser, data, bridge, models } = await suite.ready));

async function openPage() {
  await page?.close();
  page = await openWorkbenchPage(browser, bridge, { height: 860 });
}

const configureModel = (scenario = 'ok') => useChatModel(page, models.url(`/s/${scenario}/v1`), apiKey);
const ask = (text) => askOn(page, text);
const lastAnswer = () => lastAnswerOn(page);
const shownSessionId = () => shownSessionIdOn(page);
const chatRequests = () => chatRequestsOf(models);

async function waitFor(check, what, limitMs = 30000) {
  for (const started = Date.now(); Date.now() - started < limitMs;) {
    const value = await check();
    if (value) return value;
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
  throw new Error(`${what} within ${limitMs / 1000} s`);
}

async function storedThread(id, ready, what = 'the stored thread') {
  return waitFor(async () => {
    const threads = (await invokeCommand(bridge, 'workbench_list_threads', {})).map((text) => JSON.parse(text));
    const thread = threads.find((item) => item.id === id);
    return thread && ready(thread) ? thread : null;
  }, what);
}

const settled = (/** @type {string | undefined} */ status = undefined) => settledOn(page, status);
const newChat = () => newChatOn(page);

describe('workbench answers that help', () => {
  test('the landing page says what the workbench does and leads to the model settings, in both languages and themes', async () => {
    mkdirSync(artifacts, { recursive: true });
    for (const [language, theme] of [
      ['zh-CN', 'light'],
      ['zh-CN', 'dark'],
      ['en-US', 'light'],
      ['en-US', 'dark'],
    ]) {
      await setAppSettings(bridge, { language, theme });
      await openPage();
      await page.waitForSelector(byTestId('wb-no-model'));
      assert.equal(await page.evaluate(() => document.documentElement.classList.contains('dark')), theme === 'dark');
      const empty = await page.textContent(byTestId('wb-empty'));
      assert.match(empty, language === 'zh-CN' ? /运维工作台[\s\S]*审批/ : /Operations Workbench[\s\S]*approval/);
      // The panes fill the page area: the conversation reaches down to the window's bottom.
      const box = await page.locator('.wb-chat').boundingBox();
      assert.ok(box.y + box.height > 860 - 60, `the conversation pane ends at ${box.y + box.height}`);
      await page.screenshot({ path: join(artifacts, `workbench-landing-${language}-${theme}.png`) });
    }
    await setAppSettings(bridge, { language: 'zh-CN', theme: 'light' });
    await openPage();
    await page.click(byTestId('wb-open-model-settings'));
    await page.waitForFunction(() => location.hash.includes('tab=models'), null, { timeout: 30000 });

    // The notice of a question sent without a model offers the same way.
    await openPage();
    await ask('核心交换机为什么掉线');
    const dialog = page.locator('[role="alertdialog"]');
    await dialog.waitFor();
    assert.match(await dialog.innerText(), /无法开始对话[\s\S]*打开模型设置/);
    await dialog.getByText('打开模型设置').click();
    await page.waitForFunction(() => location.hash.includes('tab=models'), null, { timeout: 30000 });
  });

  test('a 100 MB streamed answer ends the turn failed at the cap, and the page keeps working', async () => {
    await openPage();
    await configureModel('flood-100');
    await newChat();
    await ask('BGP 的选路规则有哪些');
    await settled('error');
    const answer = lastAnswer();
    assert.match(await answer.locator(byTestId('wb-stage')).innerText(), /模型回答超过 4 MiB 上限/);
    assert.ok((await answer.innerText()).length < 10000, 'the oversized text is not kept');
    // The page still answers and takes input.
    assert.equal(await page.evaluate(() => 1 + 1), 2);
    await page.fill(byTestId('wb-input'), '还能输入');
    assert.equal(await page.inputValue(byTestId('wb-input')), '还能输入');
    const stored = await storedThread(await shownSessionId(), (thread) => thread.processingStatus !== 'running');
    assert.equal(stored.processingStatus, 'failed');
    assert.equal(stored.messages.at(-1).responseStatus, 'error');
    const runId = stored.messages.at(-1).runId;
    assert.equal((await invokeCommand(bridge, 'agent_get_run_detail', { runId })).run.status, 'failed');
  });

  test('the operator\'s "don\'t query" keeps the inventory from the model; a plain inventory query reads it', async () => {
    const setup = await openDevicePageIn(browser, bridge);
    await setup.evaluate((name) => window.__kalvenorDevices.createDevice({ name, ip: '10.77.0.7', vendor: '华为', deviceType: '核心交换机' }), inventoryName);
    await setup.close();
    await openPage();
    await configureModel('ok');
    await page.waitForSelector(`${byTestId('workbench-page')}[data-devices-ready="true"]`, { timeout: 30000 });
    for (const [query, path] of [
      ['不要查询当前环境，只解释 MPLS 是什么', 'general'],
      ['查询当前环境的设备清单', 'environment'],
    ]) {
      await newChat();
      await models.clearLog();
      await ask(query);
      await settled('completed');
      const text = await lastAnswer().innerText();
      if (path === 'general') assert.match(text, /echo:/);
      else assert.match(text, new RegExp(inventoryName));
      // The title request follows the answer: neither it nor the answer's model call carries the inventory.
      await page.waitForFunction(
        (id) => document.querySelector(`[data-session-id="${id}"] [data-testid="wb-session-title"]`)?.textContent !== '新对话',
        await shownSessionId(),
        { timeout: 30000 },
      );
      const sent = JSON.stringify(await chatRequests());
      assert.ok(!sent.includes(inventoryName) && !sent.includes('10.77.0.7'), `${query}: the model saw the inventory`);
    }
  });

  test('a knowledge question with search off says so; the switch turns search on for the session', async () => {
    await openPage();
    await configureModel('ok');
    await newChat();
    await models.clearLog();
    const toggle = page.locator(byTestId('wb-knowledge-search'));
    assert.equal(await toggle.isChecked(), false);
    await ask('根据知识库，核心交换机链路抖动怎么处理');
    await settled('completed');
    const text = await lastAnswer().innerText();
    assert.match(text, /知识库检索已关闭/);
    assert.doesNotMatch(text, /\[资料1\]/);
    // Only the title request went to a model: nothing composed an answer without sources.
    const composed = (await chatRequests()).filter((request) => !request.body.includes('请为下面的对话生成'));
    assert.deepEqual(composed, []);
    await toggle.check();
    const id = await shownSessionId();
    assert.ok((await storedThread(id, (thread) => thread.knowledgeSearchEnabled === true)).knowledgeSearchEnabled);
  });

  test('rejecting a configuration backup card says what was not done', async () => {
    await openPage();
    await configureModel('ok');
    await page.waitForSelector(`${byTestId('workbench-page')}[data-devices-ready="true"]`, { timeout: 30000 });
    await newChat();
    await ask(`对 ${inventoryName} 执行配置备份`);
    const card = lastAnswer().locator('[data-testid^="wb-card-"]').first();
    await card.waitFor({ timeout: 60000 });
    await card.locator(byTestId('wb-reject')).click();
    await page.waitForSelector('[data-testid^="wb-card-"][data-status="rejected"]', { timeout: 60000 });
    await page.waitForSelector(byTestId('wb-send'), { timeout: 60000 });
    await page
      .locator(byTestId('wb-trace-entry'))
      .filter({ hasText: /已拒绝，未执行任何设备动作：/ })
      .first()
      .waitFor({ timeout: 30000 });
    const trace = (await page.locator(byTestId('wb-trace-entry')).allInnerTexts()).join('\n');
    assert.match(trace, /已拒绝，未执行任何设备动作：/);
    assert.doesNotMatch(trace, /设备能力执行中|已按降级路径完成/);
    assert.match(await lastAnswer().innerText(), /未执行任何设备动作/);
  });

  test('a change request gets the notice and no card', async () => {
    await openPage();
    await configureModel('ok');
    await newChat();
    await ask('system-view\ninterface GigabitEthernet0/0/2\nundo shutdown，把接口打开');
    await settled('completed');
    assert.match(await lastAnswer().innerText(), /变更类操作不会在工作台执行，请使用批量部署并经审批。/);
    assert.equal(await lastAnswer().locator('[data-testid^="wb-card-"]').count(), 0);
  });

  test('streamed text survives a killed core: the run is marked interrupted and continues from the kept text', async () => {
    await openPage();
    // The first events of the answer arrive, then the provider goes silent (well inside the idle limit).
    await configureModel('stall-300');
    await newChat();
    const id = await shownSessionId();
    await ask('VXLAN 的原理是什么');
    const stored = await storedThread(id, (thread) => String(thread.messages.at(-1)?.content ?? '').startsWith('echo:'), 'the streamed text in the store');
    const kept = stored.messages.at(-1).content;
    const runId = stored.activeRunId;
    assert.ok(runId, 'the run id is stored');

    await bridge.kill();
    await page.close();
    page = null;
    bridge = suite.bridge = await startBridge(data.path);
    await invokeCommand(bridge, 'commercial_login', { username: 'admin', password: adminPassword });
    await models.clearLog();
    await openPage();
    await page.click(`[data-session-id="${id}"]`);
    await page.waitForSelector(`${byTestId('wb-answer')}[data-status="partial"] ${byTestId('wb-continue')}`, { timeout: 30000 });
    assert.ok((await lastAnswer().innerText()).includes(kept), 'the kept text is shown');
    assert.equal((await chatRequests()).length, 0, 'the model was not asked again');
    assert.equal((await invokeCommand(bridge, 'agent_get_run_detail', { runId })).run.status, 'partial');

    await configureModel('ok');
    await page.click(byTestId('wb-continue'));
    await settled('completed');
    const continued = await lastAnswer().innerText();
    assert.ok(continued.includes(`${kept}echo:`), 'the continuation follows the kept text');
    const request = JSON.parse((await chatRequests()).at(-1).body);
    assert.ok(
      request.messages.some((message) => message.role === 'assistant' && message.content === kept),
      'the model continued from the kept text',
    );
  });
});

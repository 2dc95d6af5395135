// The workbench in headless Chromium against the real core and the scripted model server: the role models
// section of the models tab, and a turn routed by the router model that pauses for approval, survives a restart
// of the core on the same data directory and resumes from the checkpoint stored in the agent store.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { before, describe, test } from 'node:test';

import { filesBelow, invokeCommand, startBridge, takeNotice as takeNoticeOn, useBridgeSuite, waitForToast } from './bridge.mjs';

const adminPassword = 'Kalvenor#2026';
const apiKey = 'sk-e2e-workbench-7c41aa';
const plantedSecret = 'Pl4ntedSecr3t';
const byTestId = (id) => `[data-testid="${id}"]`;

let browser;
let data;
let bridge;
let page;
let models;

async function openModelsTab() {
  await page?.close();
  page = await browser.context.newPage();
  await page.goto(`${bridge.url}/?token=${bridge.token}#/model-settings`);
  await page.waitForSelector(byTestId('models-tab'), { timeout: 60000 });
  await page.waitForFunction(() => window.__kalvenorWorkbench !== undefined);
}

async function signIn() {
  await invokeCommand(bridge, 'commercial_login', { username: 'admin', password: adminPassword });
}

// One turn in the page: the real graph, router, gateway and stores; only the diagnosis path is scripted (it asks
// for approval of action a1 until the turn carries that decision).
function turn(query, extra) {
  return page.evaluate(
    async ({ query, extra, baseUrl, apiKey }) => {
      const aiConfig = { provider: 'custom', apiKey, baseUrl, modelName: 'model-a' };
      const context = { sessionId: 'session-e2e', conversationHistory: [], selectedKnowledgeScopes: [], availableDevices: [], ...extra };
      const investigation = async (_q, ctx) => {
        const approved = (ctx.approvedActionIds ?? []).includes('a1');
        return {
          runId: ctx.workbenchRunId,
          status: approved ? 'ok' : 'approval_pending',
          intent: 'diagnosis_request',
          answer: approved ? 'link flap found' : 'approve a1',
          message: approved ? 'link flap found' : 'approve a1',
          trace: [],
          approvals: [],
          actions: [],
          confidence: 0.8,
          partial: false,
          data: { workbenchPath: 'diagnosis' },
        };
      };
      return window.__kalvenorWorkbench.runWorkbenchMainGraph(query, context, aiConfig, {}, { investigation });
    },
    { query, extra, baseUrl: models.url('/s/scripted/v1'), apiKey },
  );
}

const suite = useBridgeSuite({ prefix: 'kalvenor-workbench-', password: adminPassword, modelServer: true });

before(async () => ({ browser, data, bridge, models } = await suite.ready));

describe('workbench', () => {
  test('role models are edited, saved and refused when out of range', async () => {
    await openModelsTab();
    await page.waitForSelector(byTestId('models-roles'));
    assert.equal(await page.inputValue(byTestId('role-analysis-timeoutMs')), '120');
    await page.fill(byTestId('role-router-timeoutMs'), '30');
    await page.fill(byTestId('role-composer-maxContextTokens'), '65536');
    await page.click(byTestId('roles-save'));
    await waitForToast(page, /角色模型与预算已保存。|Role models and budgets were saved./);
    const stored = await page.evaluate(() => [
      JSON.parse(localStorage.getItem('kalvenor:workbench-model-role-settings') ?? 'null'),
      localStorage.getItem('kalvenor:workbench-model-role-policy-version'),
    ]);
    assert.deepEqual(stored[0].router, { timeoutMs: 30000, reasoningTokens: 256 });
    assert.equal(stored[0].composer.maxContextTokens, 65536);
    assert.equal(stored[1], '3');
    await page.fill(byTestId('role-verifier-reasoningTokens'), '99999');
    await page.click(byTestId('roles-save'));
    assert.match(await takeNoticeOn(page), /角色预算超出允许范围|A role budget is invalid/);
  });

  test('a turn routed by the router model pauses, survives a restart and resumes from its checkpoint', async () => {
    await page.evaluate(() => localStorage.removeItem('kalvenor:workbench-model-role-settings'));
    await models.script([
      JSON.stringify({
        mode: 'diagnosis',
        requestType: 'investigation',
        entities: {},
        requestedCapabilities: [],
        confidence: 0.9,
        reasonCodes: ['model_says'],
      }),
    ]);
    const query = `帮我看看 10.2.3.4 enable password ${plantedSecret}`;
    const first = await turn(query, {});
    const runId = first.runId;
    assert.match(runId, /^workbench-run-\d+$/);
    assert.equal(first.status, 'approval_pending');
    let detail = await invokeCommand(bridge, 'agent_get_run_detail', { runId });
    assert.equal(detail.run.status, 'running');
    assert.equal(detail.run.summary, '工作台运行等待审批');

    // The core ends and comes back on the same data; the page is a new one.
    await page.close();
    page = undefined;
    await bridge.stop();
    bridge = suite.bridge = await startBridge(data.path);
    await signIn();
    await openModelsTab();

    const second = await turn('继续', { workbenchRunId: runId, approvedActionIds: ['a1'] });
    assert.equal(second.status, 'ok');
    assert.equal(second.answer, 'link flap found');
    detail = await invokeCommand(bridge, 'agent_get_run_detail', { runId });
    assert.equal(detail.run.status, 'completed');

    // The router model was asked once, and neither it nor the store saw the key or the planted secret.
    const chats = (await models.requests()).filter((request) => request.method === 'POST' && request.path.endsWith('/chat/completions'));
    assert.equal(chats.length, 1);
    assert.ok(!chats[0].body.includes(plantedSecret));
    assert.ok(chats[0].body.includes('10.2.3.4'));
    for (const file of filesBelow(data.path)) {
      const bytes = readFileSync(file).toString('latin1');
      assert.ok(!bytes.includes(apiKey), `${file} holds the API key`);
      assert.ok(!bytes.includes(plantedSecret), `${file} holds the planted secret`);
    }
  });
});

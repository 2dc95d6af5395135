// The model settings tab and the model gateway in headless Chromium against the real core and the scripted
// model server: a custom endpoint is configured, listed, saved, tested, checked and deleted through the relay;
// the embedding and reranker tests; streaming and whole calls through window.__kalvenorModels; and no key
// in the clear anywhere on disk afterwards.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { before, describe, test } from 'node:test';

import { callService, filesBelow, invokeCommand, setLanguage, takeNotice as takeNoticeOn, useBridgeSuite, waitForToast } from './bridge.mjs';

const adminPassword = 'Kalvenor#2026';
const byTestId = (id) => `[data-testid="${id}"]`;
const plainKeys = ['sk-e2e-chat-0f3a9c', 'sk-e2e-embed-5b71de', 'rk-e2e-rerank-82c4aa', 'sk-e2e-gateway-19d0b6', 'sk-e2e-operator-3e8d51'];

let browser;
let data;
let bridge;
let page;
let models;

const takeNotice = () => takeNoticeOn(page);
const storedModelConfig = async () => {
  await callService(bridge, 'store', 'load', { path: 'model-config.json', defaults: {} });
  return {
    providers: await callService(bridge, 'store', 'get', { path: 'model-config.json', key: 'providers' }),
    embedding: await callService(bridge, 'store', 'get', { path: 'model-config.json', key: 'embedding' }),
    reranker: await callService(bridge, 'store', 'get', { path: 'model-config.json', key: 'reranker' }),
  };
};
const hasHeader = (request, name) => request.headers.some((h, i) => i % 2 === 0 && h.toLowerCase() === name);

async function openModelsTab() {
  page = await browser.context.newPage();
  await page.setViewportSize({ width: 1280, height: 900 });
  await page.goto(`${bridge.url}/?token=${bridge.token}#/model-settings`);
  await page.waitForSelector(byTestId('models-tab'), { timeout: 60000 });
  await page.waitForFunction(() => window.__kalvenorModels !== undefined);
}

const suite = useBridgeSuite({ prefix: 'kalvenor-models-', password: adminPassword, modelServer: true });

before(async () => {
  ({ browser, data, bridge, models } = await suite.ready);
});

describe('models tab', () => {
  test('a custom endpoint is listed, saved, tested through the relay, checked and deleted', async () => {
    await openModelsTab();
    await page.click(byTestId('model-provider-custom'));
    await page.fill(byTestId('model-apiKey'), plainKeys[0]);
    await page.fill(byTestId('model-baseUrl'), models.url('/s/ok'));
    await page.fill(byTestId('model-modelName'), '');
    await models.clearLog();

    // The list comes through the core: the relay's requests carry no Origin of the page.
    await page.click(byTestId('models-list'));
    await page.waitForSelector(byTestId('model-list'));
    await page.locator(`${byTestId('model-list')} button`, { hasText: 'model-b' }).click();
    assert.equal(await page.inputValue(byTestId('model-modelName')), 'model-b');
    const [listing] = await models.requests();
    assert.equal(listing.path, '/v1/models');
    assert.equal(hasHeader(listing, 'origin'), false);

    await page.click(byTestId('models-save'));
    await page.waitForSelector(`${byTestId('model-save-mark')}[data-state="saved"]`);
    const { providers } = await storedModelConfig();
    assert.equal(providers.custom.modelName, 'model-b');
    // The form's record says it is not the default; it is still the active model, being the only usable one.
    assert.equal(providers.custom.is_default, false);
    assert.equal((await page.evaluate(() => window.__kalvenorModels.getActiveModelConfig())).apiKey, plainKeys[0]);
    assert.equal(providers.custom.enabled, true);
    assert.match(providers.custom.apiKey, /^U2FsdGVkX1/);
    await page.waitForSelector(`${byTestId('model-status-custom')}[data-state="ok"]`);
    assert.equal(await page.getAttribute(byTestId('model-status-custom'), 'data-state'), 'ok');

    await page.click(byTestId('models-test'));
    await page.waitForSelector(`${byTestId('model-test-result')}[data-success="true"]`);
    assert.equal(await page.innerText(byTestId('model-test-message')), '连接成功！模型 "model-b" 响应正常');
    assert.match(await page.innerText(byTestId('model-api-response')), /"content": "echo: Hello"/);

    await page.click(byTestId('models-checkAll'));
    const batch = await takeNotice();
    assert.match(batch, /批量检查结果/);
    assert.match(batch, /自定义 OpenAI 兼容接口: 成功 - 连接成功！模型 "model-b" 响应正常 \(延迟: \d+ms\)/);

    // An error status is the provider's answer, shown with the relay's status text.
    await page.fill(byTestId('model-baseUrl'), models.url('/s/status-401'));
    await page.click(byTestId('models-test'));
    await page.waitForSelector(`${byTestId('model-test-result')}[data-success="false"]`);
    assert.equal(await page.innerText(byTestId('model-test-message')), '连接失败: 401 401 Unauthorized - scripted failure 401');
    await page.waitForSelector(`${byTestId('model-status-custom')}[data-state="error"]`);
    assert.equal(await page.getAttribute(byTestId('model-status-custom'), 'data-state'), 'error');

    await page.click(byTestId('models-delete'));
    const dialog = page.locator('[role="alertdialog"]');
    assert.match(await dialog.innerText(), /确定要删除 自定义 OpenAI 兼容接口 的配置吗？此操作不可撤销。/);
    await dialog.locator('button', { hasText: '删除' }).click();
    await waitForToast(page, /删除成功\s*配置已删除/);
    assert.deepEqual((await storedModelConfig()).providers, {});
    await page.close();
  });

  test('the embedding and reranker tests in English, and their records stored with encrypted keys', async () => {
    await setLanguage(bridge, 'en-US');
    await openModelsTab();
    await page.click(byTestId('models-subtab-embedding'));
    await page.click(byTestId('embedding-test'));
    assert.equal(await page.innerText(byTestId('embedding-status')), 'Configure the API Key first');

    await page.fill(byTestId('embedding-apiKey'), plainKeys[1]);
    await page.fill(byTestId('embedding-baseUrl'), models.url('/s/html/v1'));
    await page.fill(byTestId('embedding-modelName'), 'emb-small');
    await page.click(byTestId('embedding-test'));
    // The status of the first click stays shown until this answer replaces it.
    await page.waitForFunction(() => document.querySelector('[data-testid="embedding-status"]')?.textContent?.includes('non-JSON'));
    assert.match(await page.innerText(byTestId('embedding-status')), /The API returned a non-JSON response[\s\S]*Response type: text\/html/);

    await page.fill(byTestId('embedding-baseUrl'), models.url('/s/ok/v1'));
    await page.click(byTestId('embedding-test'));
    await page.waitForFunction(() => document.querySelector('[data-testid="embedding-status"]')?.textContent?.startsWith('✅'));
    const embedded = await page.innerText(byTestId('embedding-status'));
    assert.match(embedded, /Connection successful!/);
    assert.match(embedded, /Mode: API Embedding/);
    assert.match(embedded, /Vector dimension: 4/);
    await page.click(byTestId('embedding-save'));
    await page.waitForSelector(byTestId('embedding-saved'));

    await page.click(byTestId('models-subtab-reranker'));
    await page.fill(byTestId('reranker-baseUrl'), models.url('/s/ok'));
    await page.fill(byTestId('reranker-apiKey'), plainKeys[2]);
    await page.fill(byTestId('reranker-modelName'), 'bge-reranker-base');
    await page.click(byTestId('reranker-test'));
    await page.waitForFunction(() => document.querySelector('[data-testid="reranker-status"]')?.textContent?.startsWith('✅'));
    assert.match(await page.innerText(byTestId('reranker-status')), /✅ Connection successful![\s\S]*Returned results: 3[\s\S]*Sample score: 1/);
    await page.click(byTestId('reranker-save'));
    await page.waitForSelector(byTestId('reranker-saved'));

    const { embedding, reranker } = await storedModelConfig();
    assert.equal(embedding.modelName, 'emb-small');
    assert.match(embedding.apiKey, /^U2FsdGVkX1/);
    assert.match(reranker.apiKey, /^U2FsdGVkX1/);
    assert.equal(reranker.topN, 8);

    // A fresh visit shows the stored records with their keys read back.
    await page.reload();
    await page.waitForSelector(byTestId('models-tab'));
    await page.click(byTestId('models-subtab-embedding'));
    await page.waitForFunction(
      (key) => /** @type {HTMLInputElement | null} */ (document.querySelector('[data-testid="embedding-apiKey"]'))?.value === key,
      plainKeys[1],
    );
    await page.close();
    await setLanguage(bridge, 'zh-CN');
  });

  test('the gateway streams and requests through window.__kalvenorModels, falling back to the relay', async () => {
    await openModelsTab();
    await models.clearLog();
    const outcome = await page.evaluate(
      async ({ base, key }) => {
        const m = window.__kalvenorModels;
        const hello = [
          { role: 'system', content: 'be brief' },
          { role: 'user', content: 'hi' },
        ];
        const config = (scenario, provider = 'custom') => ({
          ...m.defaultProviderConfig(provider),
          apiKey: key,
          baseUrl: `${base}/s/${scenario}`,
          modelName: 'model-a',
          enabled: true,
        });
        const collect = async (pieces) => {
          let all = '';
          for await (const piece of pieces) all += piece;
          return all;
        };
        const failure = async (work) => {
          try {
            await work;
            return null;
          } catch (error) {
            return {
              name: error.name,
              message: error.message,
              kind: error.kind,
              retryable: error.retryable,
              outputChars: error.outputChars,
              statusCode: error.statusCode,
            };
          }
        };
        const firstEvent = 'data: {"choices":[{"delta":{"content":"echo"}}]}\n\n';
        let seen = '';
        const idle = await failure(
          (async () => {
            for await (const piece of m.streamChat(config(`stall-${firstEvent.length}`), hello, { streamIdleTimeoutMs: 500 })) seen += piece;
          })(),
        );
        const before = await failure(m.requestChat(hello));
        await m.saveProviderConfig('anthropic', config('ok', 'anthropic'));
        return {
          streamed: await collect(m.streamChat(config('ok'), hello)),
          anthropicStream: await collect(m.streamChat(config('ok', 'anthropic'), hello)),
          anthropicRequest: await m.requestChat(config('ok', 'anthropic'), hello),
          limited: await failure(m.requestChat(config('status-429'), hello)),
          idle,
          seen,
          relayed: await m.requestChat(config('nocors'), hello),
          before,
          active: await m.requestChat(hello),
        };
      },
      { base: models.url(''), key: plainKeys[3] },
    );
    assert.equal(outcome.streamed, 'echo: hi');
    assert.equal(outcome.anthropicStream, 'echo: hi');
    assert.equal(outcome.anthropicRequest, 'echo: hi');
    assert.deepEqual(outcome.limited, {
      name: 'ModelRequestError',
      message: 'API 请求失败: 429 Too Many Requests - scripted failure 429',
      kind: 'provider_error',
      retryable: true,
      outputChars: 0,
      statusCode: 429,
    });
    assert.equal(outcome.seen, 'echo');
    assert.deepEqual(
      { kind: outcome.idle.kind, retryable: outcome.idle.retryable, outputChars: outcome.idle.outputChars },
      { kind: 'stream_idle_timeout', retryable: false, outputChars: 4 },
    );
    assert.equal(outcome.relayed, 'echo: hi');
    assert.equal(outcome.before.message, '未找到已启用的模型配置，请先在模型设置中配置并启用至少一个大模型');
    assert.equal(outcome.active, 'echo: hi');

    // Without CORS the page's own preflight fails; the same POST then arrives from the core, without an Origin.
    const log = await models.requests();
    const noCors = log.filter((r) => r.scenario === 'nocors');
    assert.deepEqual(
      noCors.map((r) => [r.method, hasHeader(r, 'origin')]),
      [
        ['OPTIONS', true],
        ['POST', false],
      ],
    );
    const anthropic = log.filter((r) => r.method === 'POST' && r.path === '/v1/messages');
    assert.ok(anthropic.length >= 2 && anthropic.every((r) => r.headers.includes(plainKeys[3])));
    await page.close();
    page = undefined;
  });

  // An operator may call the models (through the relay, which asks for "ai.inspect") but not change the settings.
  test("an operator's page is shown the stored key only as the core's marker, and its model calls still carry the key", async () => {
    const key = plainKeys[4];
    await openModelsTab();
    await page.evaluate(
      ({ base, key }) => {
        const m = window.__kalvenorModels;
        return m.saveProviderConfig('custom', {
          ...m.defaultProviderConfig('custom'),
          apiKey: key,
          baseUrl: `${base}/s/ok`,
          modelName: 'model-a',
          enabled: true,
          is_default: true,
        });
      },
      { base: models.url(''), key },
    );
    const operator = { username: 'operator', password: 'Operator#2026x' };
    await invokeCommand(bridge, 'commercial_upsert_user', { request: { ...operator, displayName: 'Operator', roleId: 'role-operator', enabled: true } });
    await invokeCommand(bridge, 'commercial_login', operator);
    try {
      const shown = await callService(bridge, 'store', 'get', { path: 'model-config.json', key: 'providers' });
      assert.match(shown.custom.apiKey, /^KALVENOR-STORED-SECRET-[0-9a-f]+$/);
      await models.clearLog();
      const answers = await page.evaluate(async () => {
        const m = window.__kalvenorModels;
        const hello = [{ role: 'user', content: 'hi' }];
        let streamed = '';
        for await (const piece of m.streamChat(await m.getActiveModelConfig(), hello)) streamed += piece;
        return { requested: await m.requestChat(hello), streamed };
      });
      assert.deepEqual(answers, { requested: 'echo: hi', streamed: 'echo: hi' });
      const posts = (await models.requests()).filter((r) => r.method === 'POST');
      assert.equal(posts.length, 2);
      for (const post of posts) {
        assert.ok(post.headers.includes(`Bearer ${key}`), JSON.stringify(post.headers));
        assert.ok(!post.headers.some((h) => h.includes('KALVENOR-STORED-SECRET')));
      }
    } finally {
      await invokeCommand(bridge, 'commercial_login', { username: 'admin', password: adminPassword });
    }
    await page.close();
    page = undefined;
  });

  test('no key is kept in the clear in the data directory or the browser profile', async () => {
    await bridge.stop();
    await browser.context.close();
    const places = [data.path, browser.profilePath];
    for (const place of places) {
      for (const file of filesBelow(place)) {
        const bytes = readFileSync(file);
        for (const key of plainKeys) {
          assert.equal(bytes.includes(Buffer.from(key)), false, `${key} in ${file}`);
          assert.equal(bytes.includes(Buffer.from(key, 'utf16le')), false, `${key} (UTF-16) in ${file}`);
        }
      }
    }
    bridge = undefined;
  });
});

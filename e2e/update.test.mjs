// The software update tab in headless Chromium against the real core: the bridge's self-update service fetches
// from a loopback update server, with packages signed by Debian's minisign here, and installs into a file of
// the test instead of itself.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { mkdirSync, readdirSync, readFileSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';

import { createUpdateServer } from '../tests/peers/update_server/server.mjs';
import { tempDir, useBridgeSuite } from './bridge.mjs';

const adminPassword = 'Kalvenor#2026';
const byTestId = (id) => `[data-testid="${id}"]`;
const oldProgram = '#!/bin/sh\necho old\n';

let data;
let served;
let server;
let page;
let target;

function minisign(args) {
  execFileSync('minisign', args, { stdio: 'ignore', timeout: 60000 });
}

/**
 * Serves `content` as packages/kalvenor, signed with the test key as version `signedAs` (a release is signed as
 * the version it is), under a manifest offering `version`.
 */
function publish(version, content, { mode = '', tamper = false, signedAs = version } = {}) {
  const file = join(served.path, 'packages', 'kalvenor');
  writeFileSync(file, content);
  const signature = join(served.path, 'kalvenor.minisig');
  const comment = `timestamp:1765000000\tfile:kalvenor\tversion:${signedAs}`;
  minisign(['-S', '-s', join(served.path, 'test.key'), '-m', file, '-x', signature, '-t', comment]);
  if (tamper) {
    const bytes = Buffer.from(content);
    bytes[bytes.length >> 1] ^= 1;
    writeFileSync(file, bytes);
  }
  const port = server.address().port;
  writeFileSync(
    join(served.path, 'latest.json'),
    JSON.stringify({
      version,
      date: '2026-12-01T08:00:00Z',
      notes: `  Release ${version}: faster start  `,
      platforms: {
        'linux-x86_64': {
          url: `http://127.0.0.1:${port}/packages/kalvenor${mode ? `?mode=${mode}` : ''}`,
          signature: readFileSync(signature).toString('base64'),
        },
      },
    }),
  );
}

async function hits() {
  const response = await fetch(`http://127.0.0.1:${server.address().port}/__hits`);
  return response.json();
}

async function clearHits() {
  await fetch(`http://127.0.0.1:${server.address().port}/__hits`, { method: 'DELETE' });
}

async function openTab(tab) {
  await page.evaluate((name) => (window.location.hash = `#/settings?tab=${name}`), tab);
  await page.waitForSelector(byTestId(`${tab}-tab`));
}

/** Leaves the tab and comes back: a fresh controller in "idle". */
async function reopenUpdateTab() {
  await openTab('appearance');
  await openTab('update');
}

async function chooseLanguage(language) {
  await openTab('appearance');
  await page.click(byTestId(`language-${language}`));
  await page.waitForFunction((lang) => document.documentElement.lang === lang, language);
  await openTab('update');
}

async function errorShown() {
  const section = page.locator(byTestId('update-error'));
  await section.waitFor({ timeout: 60000 });
  return {
    code: await section.getAttribute('data-code'),
    message: await page.locator(byTestId('update-error-message')).innerText(),
    detail: await page.locator(byTestId('update-error-detail')).textContent(),
  };
}

const suite = useBridgeSuite({
  prefix: 'kalvenor-update-',
  dataDir: 'app',
  signIn: 'page',
  password: adminPassword,
  async prepare({ data }) {
    served = tempDir('kalvenor-update-served-');
    mkdirSync(join(served.path, 'packages'));
    minisign(['-G', '-W', '-p', join(served.path, 'test.pub'), '-s', join(served.path, 'test.key')]);
    server = createUpdateServer(served.path);
    await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
    target = join(data.path, 'install', 'kalvenor');
    mkdirSync(join(data.path, 'install'));
    writeFileSync(target, oldProgram, { mode: 0o755 });
  },
  bridge: () => ({
    extraArgs: [
      '--update-endpoint',
      `http://127.0.0.1:${server.address().port}/updates/kalvenor/latest.json`,
      '--update-public-key',
      readFileSync(join(served.path, 'test.pub')).toString('base64'),
      '--update-install-path',
      target,
    ],
  }),
});

before(async () => ({ data, page } = await suite.ready));

after(async () => {
  await new Promise((resolve) => (server ? server.close(resolve) : resolve(undefined)));
  served?.remove();
});

describe('the software update tab', () => {
  test('zh-CN: nothing published, up to date, one check for a double press, a tampered package refused, a good one installed', async () => {
    await openTab('update');
    // Both lines fill in once the core has answered; wait for the text rather than read the first paint.
    await page
      .locator(byTestId('update-current-version'))
      .filter({ hasText: /当前版本 v1\.2\.11/ })
      .waitFor();
    await page
      .locator(byTestId('update-endpoint'))
      .filter({ hasText: /更新源：http:\/\/127\.0\.0\.1:\d+\/updates\/kalvenor\/latest\.json/ })
      .waitFor();

    // Nothing published yet.
    await page.click(byTestId('update-check'));
    let shown = await errorShown();
    assert.equal(shown.code, 'endpointNotFound');
    assert.equal(shown.message, '官网尚未发布首个签名更新版本，请稍后再试。');
    assert.match(shown.detail, /404 Not Found/);
    assert.equal(await page.locator(byTestId('update-retry')).innerText(), '重新检查');

    // The running version is the newest.
    publish('1.2.11', 'same program');
    await page.click(byTestId('update-retry'));
    await page.waitForSelector(byTestId('update-up-to-date'));
    assert.match(await page.locator(byTestId('update-up-to-date')).innerText(), /当前已是最新版本[\s\S]*当前安装的 v1\.2\.11/);

    // Two presses in one go run one check.
    const program = `#!/bin/sh\necho new\n${randomBytes(600000).toString('hex')}`;
    publish('1.3.0', program, { mode: 'slow', tamper: true });
    await clearHits();
    await page.evaluate(() => {
      const button = /** @type {HTMLElement} */ (document.querySelector('[data-testid="update-check"]'));
      button.click();
      button.click();
    });
    await page.waitForSelector(byTestId('update-offer'));
    assert.equal((await hits())['/updates/kalvenor/latest.json'], 1);
    assert.equal(await page.locator(byTestId('update-version')).innerText(), 'v1.3.0');
    assert.match(await page.locator(byTestId('update-date')).innerText(), /发布日期：2026年12月1日/);
    assert.equal(await page.locator(byTestId('update-notes')).innerText(), 'Release 1.3.0: faster start');

    // The package was changed after signing: refused, and the target is untouched.
    await page.click(byTestId('update-download'));
    shown = await errorShown();
    assert.equal(shown.code, 'signatureInvalid');
    assert.equal(shown.message, '更新包签名验证失败，已阻止安装。请勿绕过此错误。');
    assert.equal(shown.detail, '签名校验失败：安装包与其签名不符');
    assert.equal(readFileSync(target, 'utf8'), oldProgram);

    // A good package without an announced size: counted bytes and an open-ended bar, then installed.
    publish('1.3.0', program, { mode: 'slow-chunked' });
    await page.click(byTestId('update-retry'));
    await page.click(byTestId('update-download'));
    await page.waitForFunction(() =>
      /^已下载 \d+(\.\d)? [KM]?B，服务器未提供总大小$/.test(document.querySelector('[data-testid="update-progress-text"]')?.textContent ?? ''),
    );
    assert.match(await page.locator(byTestId('update-progress-bar')).getAttribute('class'), /kv-progress-indeterminate/);
    await page.waitForSelector(byTestId('update-installed'), { timeout: 30000 });
    assert.match(await page.locator(byTestId('update-installed')).innerText(), /更新已安装[\s\S]*立即重启/);
    assert.equal(readFileSync(target, 'utf8'), program);
    assert.equal(statSync(target).mode & 0o777, 0o755);
    assert.deepEqual(readdirSync(join(data.path, 'install')), ['kalvenor']);
    // The check button stays off until the restart.
    assert.equal(await page.locator(byTestId('update-check')).isDisabled(), true);

    // The bridge cannot restart itself: the failure offers a retry of the restart.
    await page.click(byTestId('update-restart'));
    shown = await errorShown();
    assert.equal(shown.code, 'restartFailed');
    assert.equal(await page.locator(byTestId('update-retry')).innerText(), '重试重启');
  });

  test('en-US: progress with a known size, a manifest that is not JSON', async () => {
    writeFileSync(target, oldProgram, { mode: 0o755 });
    await chooseLanguage('en-US');
    await reopenUpdateTab();
    // The version line fills in once the core has answered the reopened tab.
    await page
      .locator(byTestId('update-current-version'))
      .filter({ hasText: /Current version v1\.2\.11/ })
      .waitFor();
    assert.match(await page.locator(byTestId('update-tab')).innerText(), /Software update[\s\S]*Current version v1\.2\.11/);

    writeFileSync(join(served.path, 'latest.json'), '{"version": "1.3.0", "platforms": ');
    await page.click(byTestId('update-check'));
    let shown = await errorShown();
    assert.equal(shown.code, 'invalidManifest');
    assert.equal(shown.message, 'The update service returned an invalid latest.json manifest.');
    assert.equal(await page.locator(byTestId('update-retry')).innerText(), 'Check again');

    // An older build published under a higher number: refused at the check, before anything is downloaded.
    publish('9.9.9', 'old program', { signedAs: '1.2.5' });
    await clearHits();
    await page.click(byTestId('update-retry'));
    // The manifest error before it shows until this check has answered.
    await page.waitForSelector(`${byTestId('update-error')}[data-code="signatureInvalid"]`, { timeout: 60000 });
    shown = await errorShown();
    assert.equal(shown.message, 'Signature verification failed, so the update was not installed.');
    assert.match(shown.detail, /signed as version 1\.2\.5, but the update server offers it as 9\.9\.9/);
    assert.equal((await hits())['/packages/kalvenor'], undefined);
    assert.equal(readFileSync(target, 'utf8'), oldProgram);

    const program = `#!/bin/sh\necho newer\n${randomBytes(600000).toString('hex')}`;
    publish('1.4.0', program, { mode: 'slow' });
    await page.click(byTestId('update-retry'));
    await page.waitForSelector(byTestId('update-offer'));
    assert.match(await page.locator(byTestId('update-offer')).innerText(), /New version available v1\.4\.0[\s\S]*Released: Dec 1, 2026/);
    await page.click(byTestId('update-download'));
    await page.waitForFunction(() =>
      /^\d+(\.\d)? [KM]?B \/ 1\.\d MB \((\d|[1-9]\d)%\)$/.test(document.querySelector('[data-testid="update-progress-text"]')?.textContent ?? ''),
    );
    await page.waitForSelector(byTestId('update-installed'), { timeout: 30000 });
    assert.match(await page.locator(byTestId('update-installed')).innerText(), /Update installed[\s\S]*Restart now/);
    assert.equal(readFileSync(target, 'utf8'), program);
    rmSync(join(served.path, 'latest.json'));
  });
});

// The endpoint trace panel in headless Chromium against the real core and a scripted network of three switches
// (e2e/trace/*.scenario, each behind its own loopback OpenSSH server): an address traced from its collector across
// an LLDP neighbour and a registered link to a confirmed access port, an address learned on an aggregate, job
// history, cancel during a slowed command, restore after a reload, a job followed by polling, delete, English.
// Each case starts on a fresh panel with no stored job, so one case's failure is never another's.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import {
  invokeCommand,
  openDevicePageIn,
  peersSkip as skip,
  refusingPort,
  setLanguage,
  slowRelay,
  takeNotice,
  useBridgeSuite,
  waitForText,
} from './bridge.mjs';

const scenarioDir = new URL('./trace/', import.meta.url).pathname;
const byTestId = (id) => `[data-testid="${id}"]`;

let peers;
let browser;
let bridge;
let page;
let relay;
let devices;
const jobCalls = [];
const deviceCommands = [];

const command = (name, args) => invokeCommand(bridge, name, args);
const text = (id) => page.locator(byTestId(id)).innerText();

/** Opens the IP page's trace mode: through the page's trace button once the page has one. */
async function openTracePanel(target) {
  await target.evaluate(() => {
    window.location.hash = '#/ipam-management';
  });
  await target.waitForSelector(`${byTestId('trace-panel')}, ${byTestId('ipam-trace-mode')}`, { timeout: 60000 });
  const mode = target.locator(byTestId('ipam-trace-mode'));
  if (await mode.count()) await mode.click();
  await target.waitForSelector(`${byTestId('trace-panel')}:not([hidden])`);
  await target.waitForFunction(() => window.__kalvenorTrace?.panel !== undefined);
}

async function openPage() {
  await page?.close();
  page = await openDevicePageIn(browser, bridge);
  // The trace job commands as the page sends them to the core.
  page.on('request', (request) => {
    const match = /\/invoke\/(ipam_\w+_terminal_trace_job)$/.exec(request.url());
    if (match) jobCalls.push({ name: match[1], args: request.postDataJSON() });
    if (/\/invoke\/execute_single_(ssh|telnet)$/.test(request.url())) deviceCommands.push(request.postDataJSON().config.command);
  });
}

/**
 * Waits until the panel's trace has ended and its job is final, then checks that the job reads `label`. A trace
 * that ended otherwise fails at once, with what the panel showed, instead of waiting out the bound for a label
 * that will not come.
 */
async function traceEnds(label, target = page) {
  await target.waitForFunction(
    () => {
      const panel = window.__kalvenorTrace.panel;
      const status = panel?.getState().job?.status;
      return !!panel && !panel.isRunning() && !!status && status !== 'queued' && status !== 'running';
    },
    undefined,
    { timeout: 180000 },
  );
  const line = target.locator(byTestId('trace-job-line'));
  const shown = await target
    .waitForFunction(([selector, label]) => document.querySelector(selector)?.textContent?.includes(label), [byTestId('trace-job-line'), label], {
      timeout: 5000,
    })
    .then(() => true)
    .catch(() => false);
  if (shown) return;
  const warnings = await target.locator(byTestId('trace-warning')).allInnerTexts();
  const error = (await target.locator(byTestId('trace-error')).count()) ? await target.locator(byTestId('trace-error')).innerText() : '';
  assert.fail(`the trace ended as "${await line.innerText()}", not "${label}"\n${[error, ...warnings].filter(Boolean).join('\n')}`);
}

async function startTrace(ip, startDevice = '', target = page) {
  if (target === page) jobCalls.length = 0;
  await target.fill(byTestId('trace-ip'), ip);
  await target.selectOption(byTestId('trace-start-device'), startDevice);
  await target.click(byTestId('trace-start'));
}

const storedJobs = () => command('ipam_list_terminal_trace_jobs', { limit: 100 });

/** Pages a case opened beside the main one; closed when the next case starts, whatever became of the case. */
const extraPages = [];

/** Each case starts alone: no other page, no stored trace job, the page reloaded on the trace panel. */
async function freshPanel() {
  for (const other of extraPages.splice(0)) if (!other.isClosed()) await other.close();
  for (const job of await storedJobs()) await command('ipam_delete_terminal_trace_job', { id: job.id });
  jobCalls.length = 0;
  deviceCommands.length = 0;
  await page.reload();
  await openTracePanel(page);
}

/** A finished job stored through the core, as another window would leave it. */
async function storeFinishedJob(queryIp, status, progressMessage) {
  const job = await command('ipam_create_terminal_trace_job', { request: { query_ip: queryIp } });
  return command('ipam_update_terminal_trace_job', {
    request: { id: job.id, status, progress_current: 8, progress_total: 8, progress_message: progressMessage, finished: true },
  });
}

const suite = useBridgeSuite({ prefix: 'kalvenor-trace-', peers: ['--scenario-dir', scenarioDir], skip });

before(async () => {
  if (skip) return;
  ({ browser, bridge, peers } = await suite.ready);
  relay = await slowRelay(peers.switches['sw-core'].port, 6000);
  await openPage();
  const ssh = (name, port = peers.switches[name].port) => ({
    host: '127.0.0.1',
    port,
    username: peers.switches[name].username,
    authMethod: 'password',
    password: peers.switches[name].password,
  });
  const closed = await refusingPort();
  devices = await page.evaluate(
    async ([access, dist, core, slow, down]) => {
      const store = window.__kalvenorDevices;
      const base = { ip: '127.0.0.1', vendor: '华为', model: 'S5735', assetKind: 'network' };
      const accessDevice = await store.createDevice({ ...base, name: 'sw-access', sshConfig: access });
      const link = { id: 'link-dist-access', type: 'downlink', localInterface: 'GigabitEthernet1/0/2', peerDeviceId: accessDevice.id, confirmed: true };
      const distDevice = await store.createDevice({ ...base, name: 'sw-dist', sshConfig: dist, metadata: { linkRelations: [link] } });
      const coreDevice = await store.createDevice({ ...base, name: 'sw-core', sshConfig: core });
      const slowDevice = await store.createDevice({ ...base, name: 'sw-slow', sshConfig: slow });
      const downDevice = await store.createDevice({ ...base, name: 'sw-down', sshConfig: down });
      return { access: accessDevice.id, dist: distDevice.id, core: coreDevice.id, slow: slowDevice.id, down: downDevice.id };
    },
    [ssh('sw-access'), ssh('sw-dist'), ssh('sw-core'), ssh('sw-core', relay.port), ssh('sw-core', closed)],
  );
  await command('ipam_upsert_ip_address', {
    input: { address_cidr: '10.20.30.88/24', mac_address: '0011-2233-4488', learned_interface: 'GE1/0/24', collector_device_id: devices.core },
  });
});

after(async () => {
  relay?.close();
});

describe('endpoint trace panel across scripted switches', { skip }, () => {
  test('an invalid address creates no job; an address is traced from its collector to its access port', async () => {
    await freshPanel();
    await startTrace('10.0.0.300');
    assert.equal(await text('trace-error'), '请输入有效的 IPv4 地址');
    assert.deepEqual(jobCalls, []);

    // Meanwhile a second page traces an address learned on an aggregate (its details are the next case's).
    const other = await browser.context.newPage();
    extraPages.push(other);
    await other.goto(page.url());
    await openTracePanel(other);
    await startTrace('10.20.30.99', devices.core, other);
    await startTrace('10.20.30.88');
    await traceEnds('已找到');
    await traceEnds('部分定位', other);
    await other.close();
    assert.equal(await page.locator(byTestId('trace-confidence')).getAttribute('data-confidence'), 'high');
    assert.equal(await text('trace-final-port'), 'GE1/0/5');
    assert.equal(await text('trace-final-description'), 'Printer-88');
    assert.equal(await text('trace-final-status'), 'up/up');
    assert.equal(await text('trace-mac'), '00:11:22:33:44:88');
    assert.equal(await text('trace-gateway-interface'), 'Vlanif20');
    const hops = page.locator(byTestId('trace-hop'));
    assert.deepEqual(await hops.evaluateAll((items) => items.map((item) => item.dataset.role)), ['transit', 'transit', 'access']);
    const hopTexts = await hops.allInnerTexts();
    assert.match(hopTexts[0], /sw-core[\s\S]*GE1\/0\/24 · 邻居发现/);
    assert.match(hopTexts[1], /sw-dist[\s\S]*GE1\/0\/2 · 登记链路/);
    assert.match(hopTexts[2], /sw-access[\s\S]*GE1\/0\/5 · MAC 地址表/);
    const evidence = await page.locator(byTestId('trace-evidence-entry')).allInnerTexts();
    assert.ok(evidence.includes('ARP 表 · sw-core：sw-core ARP 表命中 10.20.30.88 -> 00:11:22:33:44:88'), evidence.join('\n'));
    assert.ok(evidence.includes('当前配置 · sw-access：GE1/0/5 当前配置为 access，接口在线，IP/MAC 已由实时 ARP 核实。'));

    // The job as mirrored: create, started at 0 of 8, one update per progress report, then the result.
    const [create, ...updates] = jobCalls;
    assert.deepEqual(create, { name: 'ipam_create_terminal_trace_job', args: { request: { query_ip: '10.20.30.88' } } });
    const requests = updates.map((call) => call.args.request);
    assert.deepEqual(requests[0], { id: requests[0].id, status: 'running', progress_current: 0, progress_total: 8, progress_message: '终端溯源任务已启动' });
    const reports = requests.slice(1, -1);
    assert.deepEqual(
      reports.map((r) => r.progress_message),
      [
        '开始溯源 10.20.30.88',
        '已选择 1 个候选起点设备',
        '正在查询 sw-core ARP 表',
        '正在查询 sw-core MAC 表',
        '正在查询 sw-dist MAC 表',
        '正在查询 sw-access MAC 表',
        '正在确认 sw-access GE1/0/5 接口状态',
        '已确认最终接入位置',
      ],
    );
    assert.ok(reports.every((r) => r.status === 'running'));
    const last = requests.at(-1);
    assert.deepEqual(
      [last.status, last.progress_current, last.progress_total, last.progress_message, last.finished],
      ['found', 8, 8, '已找到最终接入位置', true],
    );
    const [stored] = await storedJobs();
    assert.equal(stored.status, 'found');
    assert.ok(stored.finished_at);
    assert.deepEqual(stored.result_json.finalLocation, {
      switchId: devices.access,
      switchName: 'sw-access',
      port: 'GE1/0/5',
      interfaceDescription: 'Printer-88',
      portStatus: 'up/up',
    });
    assert.equal(stored.result_json.observation.deviceName, 'sw-core');
    // Only the switches' own command texts went to them; the query address never did.
    assert.deepEqual([...new Set(deviceCommands)].sort(), [
      'display arp',
      'display current-configuration',
      'display interface brief',
      'display interface description',
      // sw-access's release refuses the detailed LLDP table and is asked its brief one.
      'display lldp neighbor',
      'display lldp neighbor brief',
      'display mac-address',
    ]);

    // The switch opens on the device page.
    await page.click(byTestId('trace-final-switch'));
    await page.waitForSelector(byTestId('devices-page'));
    assert.equal(await page.evaluate(() => window.location.hash), '#/device-management');
    await openTracePanel(page);
  });

  test('an address learned on an aggregate ends as a partial trace; history keeps both jobs and reopens them', async () => {
    await freshPanel();
    await startTrace('10.20.30.99', devices.core);
    await traceEnds('部分定位');
    await startTrace('10.20.30.88');
    await traceEnds('已找到');
    // The history as the core keeps it.
    await page.reload();
    await openTracePanel(page);
    const history = page.locator(byTestId('trace-history-item'));
    await page.waitForFunction((selector) => document.querySelectorAll(selector).length === 2, byTestId('trace-history-item'));
    assert.deepEqual((await history.evaluateAll((items) => items.map((item) => item.dataset.status))).sort(), ['found', 'not_found']);
    await page
      .locator(`${byTestId('trace-history-item')}[data-status="not_found"] button`)
      .first()
      .click();
    // The chosen job is read from the core before it is shown.
    await page.waitForSelector(`${byTestId('trace-confidence')}[data-confidence="medium"]`);
    await page.waitForFunction(() => /** @type {HTMLInputElement | null} */ (document.querySelector('[data-testid="trace-ip"]'))?.value === '10.20.30.99');
    assert.equal(await page.inputValue(byTestId('trace-ip')), '10.20.30.99');
    assert.equal(await page.locator(byTestId('trace-confidence')).getAttribute('data-confidence'), 'medium');
    const warnings = await page.locator(byTestId('trace-warning')).allInnerTexts();
    assert.ok(warnings.includes('sw-core Eth-Trunk1 像聚合或上联端口，未确认最终接入口'), warnings.join('\n'));
    assert.match(await text('trace-candidate'), /最后定位到 · sw-core · Eth-Trunk1/);
    const evidence = await page.locator(byTestId('trace-evidence-entry')).allInnerTexts();
    assert.ok(
      evidence.some((line) => line.endsWith('Eth-Trunk1 当前聚合成员：GigabitEthernet1/0/11, GigabitEthernet1/0/12')),
      evidence.join('\n'),
    );

    await page
      .locator(`${byTestId('trace-history-item')}[data-status="found"] button`)
      .first()
      .click();
    await page.waitForFunction(() => /** @type {HTMLInputElement | null} */ (document.querySelector('[data-testid="trace-ip"]'))?.value === '10.20.30.88');
    assert.equal(await page.inputValue(byTestId('trace-ip')), '10.20.30.88');
    assert.equal(await text('trace-final-port'), 'GE1/0/5');
  });

  test('a stopped switch leaves its execution warnings and the recorded MAC is used', async () => {
    await freshPanel();
    await startTrace('10.20.30.88', devices.down);
    await traceEnds('未找到');
    const warnings = await page.locator(byTestId('trace-warning')).allInnerTexts();
    assert.ok(
      warnings.some((line) => /^sw-down 执行 get_arp (失败|异常)：/.test(line)),
      warnings.join('\n'),
    );
    assert.ok(warnings.includes('使用 IPAM 中保存的 IP/MAC 关联，请核对其采集时间。'));
    assert.ok(warnings.includes('sw-down MAC 表未找到 00:11:22:33:44:88'));
    assert.equal(await page.locator(byTestId('trace-confidence')).getAttribute('data-confidence'), 'medium');
  });

  test('cancel during a slowed command ends the run and keeps the job cancelled', async () => {
    await freshPanel();
    await startTrace('10.20.30.88', devices.slow);
    await page.waitForFunction((selector) => document.querySelector(selector)?.textContent === '正在查询 sw-slow ARP 表', byTestId('trace-progress-message'), {
      timeout: 60000,
    });
    await page.click(byTestId('trace-cancel'));
    await traceEnds('已取消');
    assert.equal(await text('trace-error'), '终端溯源任务已取消');
    assert.equal(await page.locator(byTestId('trace-progress')).getAttribute('data-phase'), 'completed');
    const [stored] = await storedJobs();
    assert.deepEqual([stored.status, stored.progress_message, stored.error_message], ['cancelled', '用户已取消终端溯源任务', null]);
    assert.ok(stored.finished_at);
  });

  test('a job running elsewhere is restored after a reload, followed by polling and deleted', async () => {
    await freshPanel();
    await storeFinishedJob('10.20.30.66', 'not_found', '未找到最终接入位置');
    const job = await command('ipam_create_terminal_trace_job', { request: { query_ip: '10.20.30.77' } });
    await command('ipam_update_terminal_trace_job', {
      request: { id: job.id, status: 'running', progress_current: 4, progress_total: 8, progress_message: '正在查询 sw-dist MAC 表' },
    });
    await page.reload();
    await openTracePanel(page);
    await page.waitForFunction((selector) => document.querySelector(selector)?.textContent?.includes('运行中'), byTestId('trace-job-line'));
    // The history is read apart from the restored job.
    await page.waitForFunction((n) => document.querySelectorAll('[data-testid="trace-history-item"]').length === n, 2);
    assert.equal(await page.inputValue(byTestId('trace-ip')), '10.20.30.77');
    assert.equal(await page.locator(byTestId('trace-bar')).evaluate((bar) => bar.style.width), '50%');
    assert.equal(await page.locator(byTestId('trace-history-item')).count(), 2);

    const result = {
      queryIp: '10.20.30.77',
      evidenceVersion: 2,
      path: [{ deviceId: devices.access, deviceName: 'sw-access', interfaceName: 'GE1/0/7', role: 'access', evidenceType: 'mac_table' }],
      finalLocation: { switchId: devices.access, switchName: 'sw-access', port: 'GE1/0/7' },
      confidence: 'high',
      warnings: [],
      evidence: [],
    };
    await command('ipam_update_terminal_trace_job', {
      request: {
        id: job.id,
        status: 'found',
        progress_current: 8,
        progress_total: 8,
        progress_message: '已找到最终接入位置',
        result_json: result,
        finished: true,
      },
    });
    await traceEnds('已找到');
    assert.equal(await text('trace-final-port'), 'GE1/0/7');

    await page.locator(`${byTestId('trace-history-item')}[data-job-id="${job.id}"] ${byTestId('trace-history-delete')}`).click();
    const dialog = page.locator('[role="alertdialog"]');
    assert.match(await dialog.innerText(), /删除溯源历史[\s\S]*确认删除这条终端溯源历史记录？/);
    await dialog.getByRole('button', { name: '删除' }).click();
    assert.match(await takeNotice(page), /终端溯源历史记录已删除。/);
    await page.waitForFunction((n) => document.querySelectorAll('[data-testid="trace-history-item"]').length === n, 1);
    await page.waitForSelector(byTestId('trace-progress'), { state: 'detached' });
    assert.equal(await page.locator(byTestId('trace-progress')).count(), 0);
    assert.equal(await page.locator(byTestId('trace-history-item')).count(), 1);
    assert.ok(!(await storedJobs()).some((entry) => entry.id === job.id));
  });

  test('English texts: labels, restored messages and evidence through the message table', async (t) => {
    await freshPanel();
    // A found and a partial trace with their own evidence, then a job not found and a cancelled one, the latest.
    await startTrace('10.20.30.99', devices.core);
    await traceEnds('部分定位');
    await startTrace('10.20.30.88');
    await traceEnds('已找到');
    await storeFinishedJob('10.20.30.77', 'not_found', '未找到最终接入位置');
    await storeFinishedJob('10.20.30.55', 'cancelled', '用户已取消终端溯源任务');
    t.after(() => setLanguage(bridge, 'zh-CN'));
    await setLanguage(bridge, 'en-US');
    await page.reload();
    await openTracePanel(page);
    await page.waitForFunction((selector) => document.querySelector(selector)?.textContent?.includes('Cancelled'), byTestId('trace-job-line'));
    assert.equal(await page.locator('.kv-trace-head h2').innerText(), 'Endpoint Trace');
    assert.equal(await text('trace-progress-message'), 'Endpoint trace job was cancelled by the user');
    assert.equal(await text('trace-phase'), 'Failed');

    await page.waitForFunction((n) => document.querySelectorAll('[data-testid="trace-history-item"]').length === n, 4);
    const labels = await page.locator(byTestId('trace-history-status')).allInnerTexts();
    assert.deepEqual([...labels.slice(0, 2), ...labels.slice(2).sort()], ['Cancelled', 'Not Found', 'Found', 'Partial trace']);
    await page
      .locator(`${byTestId('trace-history-item')}[data-status="found"] button`)
      .first()
      .click();
    await waitForText(page.locator(byTestId('trace-confidence')), /Confidence:\s*High/);
    assert.match(await text('trace-confidence'), /Confidence:\s*High/);
    const evidence = await page.locator(byTestId('trace-evidence-entry')).allInnerTexts();
    assert.ok(evidence.includes('ARP table · sw-core: sw-core ARP table matched 10.20.30.88 -> 00:11:22:33:44:88'), evidence.join('\n'));
    assert.ok(evidence.includes('MAC address table · sw-access: sw-access MAC table matched 00:11:22:33:44:88 on port GE1/0/5'));
    assert.ok(evidence.includes('Neighbor discovery · sw-core: sw-core GE1/0/24 points to sw-dist'));
    // Every warning and evidence line the engine wrote reads in English, the partial trace's too.
    for (const ip of ['10.20.30.88', '10.20.30.99']) {
      await page.locator(byTestId('trace-history-item'), { hasText: ip }).locator('button').first().click();
      await page.waitForFunction(
        ([selector, wanted]) => /** @type {HTMLInputElement | null} */ (document.querySelector(selector))?.value === wanted,
        [byTestId('trace-ip'), ip],
      );
      assert.doesNotMatch(await text('trace-evidence'), /\p{Script=Han}/u, ip);
    }

    await startTrace('10.20.30.256');
    assert.equal(await text('trace-error'), 'Enter a valid IPv4 address');
  });
});

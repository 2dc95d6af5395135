// AI inspection from the device page in headless Chromium against the real core, the loopback OpenSSH server
// with the scripted Huawei CLI, snmpd and the scripted model server: a single inspection through the panel to
// the report view and its export, one-click for two devices (one SNMP-only), a retry after a refused
// connection, an explanation of selected configuration, a collection analysis shown from cache on reopen, and
// the prompt editor in both languages. No API key, device secret or planted configuration secret reaches a
// file or the model server.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { before, describe, test } from 'node:test';

import {
  answerDialog as answerDialogOn,
  filesBelow,
  openDevicePageIn,
  peersSkip as skip,
  refusingPort,
  setLanguage as setLanguageOn,
  takeNotice,
  useBridgeSuite,
  waitForToast,
} from './bridge.mjs';

const byTestId = (id) => `[data-testid="${id}"]`;
const API_KEY = 'sk-inspection-planted-key';
const CONFIG_SECRET = 'Planted-Community-9f3';
const WAIT = { timeout: 30000 };
// An inspection collects over SSH first, one command after another: on a loaded machine that takes a while.
const INSPECTION_WAIT = { timeout: 150000 };

let peers;
let models;
let browser;
let data;
let files;
let bridge;
let page;

const healthAnswer = (score, extra = {}) =>
  '```json\n' +
  JSON.stringify({
    score,
    issues: [
      { severity: 'warning', category: 'security', description: 'Telnet 未关闭', recommendation: '关闭 Telnet', fixScript: 'undo telnet server enable' },
    ],
    // Rows judged from the configuration: backed by evidence where a configuration was collected, not checked where none was.
    baselineCompliance: {
      passed: 12,
      failed: 1,
      details: [
        ...['SSH 版本为 2.0', 'AAA 认证已配置', 'FTP 服务已关闭', 'VTY 登录限制已配置'].map((item) => ({ item, status: 'pass', description: '已配置' })),
        { item: 'Telnet 服务已关闭', status: 'fail', description: '仍开启' },
      ],
    },
    ...extra,
  }) +
  '\n```';

async function openDevicePage() {
  await page?.close();
  page = await openDevicePageIn(browser, bridge);
  await page.waitForFunction(() => window.__kalvenorInspection !== undefined && window.__kalvenorModels !== undefined, null, WAIT);
}

const setLanguage = (language) => setLanguageOn(bridge, language);
const answerDialog = (kind, value) => answerDialogOn(bridge, kind, value);
const huaweiSsh = (port = peers.sshHuawei.port) => ({
  host: '127.0.0.1',
  port,
  username: peers.sshHuawei.username,
  authMethod: 'password',
  password: peers.sshHuawei.password,
});

/** Creates the devices through the page's store; answers their records. */
function createDevices(records) {
  return page.evaluate(async (list) => Promise.all(list.map((fields) => window.__kalvenorDevices.createDevice(fields))), records);
}

const task = (deviceId) => page.evaluate((id) => window.__kalvenorInspection.runtime.getSnapshot().tasks.find((t) => t.deviceId === id) ?? null, deviceId);

async function waitForTask(deviceId, statuses) {
  await page.waitForFunction(
    ([id, wanted]) => wanted.includes(window.__kalvenorInspection.runtime.getSnapshot().tasks.find((t) => t.deviceId === id)?.status),
    [deviceId, statuses],
    INSPECTION_WAIT,
  );
  return task(deviceId);
}

/** Replaces the queued answers of the scripted model. */
async function script(answers) {
  await fetch(models.url('/__script'), { method: 'DELETE' });
  await models.script(answers);
}

async function chatBodies() {
  return (await models.requests()).filter((r) => r.method === 'POST' && r.path.endsWith('/chat/completions')).map((r) => JSON.parse(r.body));
}

const suite = useBridgeSuite({ prefix: 'kalvenor-inspection-', files: true, modelServer: true, peers: [], skip });

before(async () => {
  if (skip) return;
  ({ browser, data, bridge, files, models, peers } = await suite.ready);
  await openDevicePage();
  // The Huawei-family devices of these tests read a short command list, as a user's own template would set it.
  await page.evaluate(
    (removedKeys) => {
      const kit = window.__kalvenorDevices;
      kit.saveCommandTemplates([
        ...kit.loadCommandTemplates(),
        { id: 'inspection-short', name: 'short', scope: 'vendor', vendor: '华为', enabled: true, commands: {}, removedKeys },
      ]);
    },
    [
      'get_serial',
      'get_arp',
      'get_routes',
      'get_memory',
      'get_neighbors',
      'get_stack_members',
      'get_stack_ports',
      'get_stack_logs',
      'get_logs',
      'check_health',
      'get_fans',
      'get_power',
      'get_modules',
      'get_transceivers',
      'get_optical',
    ],
  );
  await page.evaluate(
    ([base, key]) =>
      window.__kalvenorModels.saveProviderConfig('custom', {
        ...window.__kalvenorModels.defaultProviderConfig('custom'),
        apiKey: key,
        baseUrl: `${base}/s/scripted`,
        modelName: 'inspect-model',
        enabled: true,
        is_default: true,
      }),
    [models.url(''), API_KEY],
  );
});

describe('AI inspection from the device page', { skip }, () => {
  test('a single inspection runs in the background, saves the report, and exports it', async () => {
    const [device] = await createDevices([{ name: 'core/sw:1', ip: '127.0.0.1', vendor: '华为', model: 'S5735', sshConfig: huaweiSsh() }]);
    await page.evaluate(
      ([id, secret]) =>
        window.__kalvenorDevices.saveConfigVersion(id, {
          id: 'cfg-1',
          version: 'V1',
          timestamp: new Date().toISOString(),
          config: `sysname core\nsnmp-agent community read ${secret}\nlocal-user admin password irreversible-cipher ${secret}`,
          description: 'seed',
        }),
      [device.id, CONFIG_SECRET],
    );
    await models.clearLog();
    await script([healthAnswer(91)]);
    await openDevicePage();
    await page.click(`${byTestId('device-row')}[data-device-id="${device.id}"]`);
    await page.click(byTestId('open-inspection'));
    assert.match(await takeNotice(page), /巡检已转入后台/);
    await waitForTask(device.id, ['completed', 'failed']);
    await page.waitForSelector(`${byTestId('inspection-panel')}[data-status="completed"]`, WAIT);
    const saved = await page.evaluate((id) => window.__kalvenorDevices.getDevice(id), device.id);
    const score = saved.healthReport.score;
    assert.equal(score, 91);
    assert.equal(saved.healthScore, 91);
    assert.equal(await page.textContent(byTestId('inspection-result')), '健康分 91 · 健康 · 发现 1 个问题，基线通过 4 项。');
    assert.equal(saved.healthReport.configVersionId, 'cfg-1');
    assert.match(saved.healthReport.executionKey, new RegExp(`^inspection:${device.id}:inspection-`));
    assert.equal((saved.alerts ?? []).length, 0);

    // What left for the provider: the system message, a cool temperature, bounded output, and no secret.
    const [body] = await chatBodies();
    assert.equal(body.messages[0].role, 'system');
    assert.match(body.messages[0].content, /HCIE\/CCIE/);
    assert.equal(body.temperature, 0.3);
    assert.ok(body.max_tokens >= 4096 && body.max_tokens <= 12000, String(body.max_tokens));
    assert.match(body.messages[1].content, /sysname core/);
    assert.match(body.messages[1].content, /GigabitEthernet0\/0\/1/);
    const log = JSON.stringify((await models.requests()).map((r) => r.body));
    for (const secret of [CONFIG_SECRET, API_KEY, peers.sshHuawei.password]) assert.equal(log.includes(secret), false, secret);

    // The list shows the score; the report view opens from it and exports the Markdown report.
    await page.click(`${byTestId('device-row')}[data-device-id="${device.id}"] ${byTestId('health-score')}`);
    await page.waitForSelector(byTestId('health-report'));
    assert.equal(await page.textContent(byTestId('report-score')), String(score));
    await page.click(byTestId('report-tab-issues'));
    assert.match(await page.textContent(byTestId('report-issue')), /Telnet 未关闭/);
    const reportPath = join(files.path, 'report.md');
    await page.click(byTestId('report-export'));
    const dialog = await answerDialog('save', reportPath);
    assert.match(dialog.defaultPath, /^AI巡检报告-core-sw-1-\d{4}-\d{2}-\d{2}\.md$/);
    assert.match(await takeNotice(page), /已保存到/);
    const report = readFileSync(reportPath, 'utf8');
    assert.ok(report.startsWith('# 设备 AI 健康巡检报告\n'));
    assert.ok(report.includes('```text\nundo telnet server enable\n```'));
    assert.ok(report.includes('| 基线通过 | 4 |') && report.includes('| 基线未检查 | 0 |'), report);
    await page.click(byTestId('report-close'));

    for (const file of filesBelow(data.path)) {
      const bytes = readFileSync(file);
      for (const secret of [API_KEY, peers.sshHuawei.password]) assert.equal(bytes.includes(Buffer.from(secret)), false, `${secret} in ${file}`);
    }
  });

  test('one-click inspection of two devices, one of them SNMP-only, with a low score raising an alert', async () => {
    const [ssh, snmp] = await createDevices([
      { name: 'agg-1', ip: '127.0.0.2', vendor: '华为', model: 'S5735', sshConfig: huaweiSsh() },
      {
        name: 'snmp-1',
        ip: '127.0.0.3',
        vendor: '华为',
        model: 'S5735',
        snmpConfig: { version: 'v2c', host: '127.0.0.1', port: peers.snmp.port, community: peers.snmp.community },
      },
    ]);
    await models.clearLog();
    // Beside the configuration rows, claims about how the device runs, worded as a model words them: only a read of
    // that very thing backs one (over SSH the switch's interface table and its temperature are read and sound; over
    // SNMP only the interfaces; nothing reads time sync or alarms).
    const runningRows = ['设备温度正常', 'NTP 同步正常', '设备无告警', '所有端口无错误'];
    const withRunningRows = (score) =>
      healthAnswer(score, {
        baselineCompliance: {
          passed: 12,
          failed: 1,
          details: [
            ...['SSH 版本为 2.0', 'AAA 认证已配置', 'FTP 服务已关闭', 'VTY 登录限制已配置', ...runningRows].map((item) => ({
              item,
              status: 'pass',
              description: '正常',
            })),
            { item: 'Telnet 服务已关闭', status: 'fail', description: '仍开启' },
          ],
        },
      });
    await script([withRunningRows(65), withRunningRows(65)]);
    await openDevicePage();
    for (const id of [ssh.id, snmp.id]) await page.check(`${byTestId('device-row')}[data-device-id="${id}"] ${byTestId('tick-row')}`);
    await page.click(byTestId('one-click-inspect'));
    await page.click(byTestId('one-click-run'));
    for (const id of [ssh.id, snmp.id]) await waitForTask(id, ['completed', 'failed']);
    await waitForToast(page, '一键巡检完成：成功 2 台，失败 0 台');
    for (const id of [ssh.id, snmp.id]) {
      const done = await task(id);
      assert.equal(done.status, 'completed');
      assert.match(done.executionKey, new RegExp(`^inspection:${id}:`));
    }
    const snmpDevice = await page.evaluate((id) => window.__kalvenorDevices.getDevice(id), snmp.id);
    assert.equal(snmpDevice.healthReport.configVersionId, undefined);
    // Nothing collected from an SNMP-only device backs a configuration row: each is not checked. Its interface table
    // was read over SNMP, clean, so the port row alone stands.
    assert.deepEqual(
      [
        snmpDevice.healthReport.baselineCompliance.passed,
        snmpDevice.healthReport.baselineCompliance.failed,
        snmpDevice.healthReport.baselineCompliance.notChecked,
      ],
      [1, 0, 8],
    );
    const sshDevice = await page.evaluate((id) => window.__kalvenorDevices.getDevice(id), ssh.id);
    const statusOf = (device) => Object.fromEntries(device.healthReport.baselineCompliance.details.map((row) => [row.item, row.status]));
    for (const [device, temperature] of [
      [sshDevice, 'pass'],
      [snmpDevice, 'not_checked'],
    ]) {
      assert.deepEqual(
        runningRows.map((item) => statusOf(device)[item]),
        [temperature, 'not_checked', 'not_checked', 'pass'],
      );
    }
    assert.deepEqual([sshDevice.healthReport.baselineCompliance.passed, sshDevice.healthReport.baselineCompliance.notChecked], [6, 2]);
    assert.equal(snmpDevice.alerts.filter((a) => a.title === '健康巡检告警').length, 1);
    const snmpPrompt = (await chatBodies()).map((b) => b.messages[1].content).find((text) => text.includes('snmp-1'));
    assert.match(snmpPrompt, /### 设备配置\n```\n\n```/);
  });

  test('an inspection that failed on a refused connection runs again from the panel once the device answers', async (t) => {
    t.after(() => setLanguage('zh-CN'));
    const closed = await refusingPort();
    const [device] = await createDevices([{ name: 'edge-9', ip: '127.0.0.4', vendor: '华为', model: 'S5735', sshConfig: huaweiSsh(closed) }]);
    await script([healthAnswer(95, { issues: [] })]);
    await openDevicePage();
    await page.click(`${byTestId('device-row')}[data-device-id="${device.id}"]`);
    await page.click(byTestId('open-inspection'));
    await takeNotice(page);
    const failed = await waitForTask(device.id, ['failed', 'completed']);
    assert.equal(failed.status, 'failed');
    assert.match(failed.error.message, /^设备采集未返回可用证据: .*无法连接到 127\.0\.0\.1:\d+（连接被拒绝，端口上没有服务）$/);
    assert.match(await page.textContent(byTestId('inspection-error')), /设备采集未返回可用证据/);
    // The card read in English: the line and the collection failure it quotes, both in English.
    await setLanguage('en-US');
    await openDevicePage();
    const english =
      /^The device collection returned no usable evidence: Cannot connect to the device; its collection stopped: Cannot connect to 127\.0\.0\.1:\d+: the connection was refused \(nothing listens on the port\)\.$/;
    assert.match(await page.textContent(byTestId('inspection-message')), english);
    assert.match(await page.textContent(byTestId('inspection-error')), english);
    await setLanguage('zh-CN');
    await openDevicePage();
    assert.match(await page.textContent(byTestId('inspection-message')), /^设备采集未返回可用证据: .*（连接被拒绝，端口上没有服务）$/);
    await page.evaluate(([id, config]) => window.__kalvenorDevices.updateDevice(id, { sshConfig: config }), [device.id, huaweiSsh()]);
    await page.click(byTestId('inspection-retry'));
    const done = await waitForTask(device.id, ['completed', 'failed']);
    assert.equal(done.status, 'completed', JSON.stringify(done.error));
    assert.equal(done.attempt, 1);
  });

  test('explains selected configuration from the configuration dialog', async () => {
    const [device] = await createDevices([{ name: 'acc-1', ip: '127.0.0.5', vendor: '华为', model: 'S5735', sshConfig: huaweiSsh() }]);
    await page.evaluate(
      (id) =>
        window.__kalvenorDevices.saveConfigVersion(id, {
          id: 'cfg-x',
          version: 'V1',
          timestamp: new Date().toISOString(),
          config: 'stelnet server enable\nssh user admin',
          description: 'seed',
        }),
      device.id,
    );
    await models.clearLog();
    await script([
      JSON.stringify({
        summary: '开启 SSH',
        purpose: '允许 SSH 远程管理',
        detailedExplanation: '<b>not html</b>',
        relatedCommands: ['display ssh server status'],
      }),
    ]);
    await openDevicePage();
    await page.click(`${byTestId('device-row')}[data-device-id="${device.id}"]`);
    await page.click(byTestId('open-configuration'));
    await page.click(byTestId('config-tab-history'));
    await page.waitForSelector(byTestId('config-version-text'));
    await page.evaluate(() => {
      const node = /** @type {Node} */ (document.querySelector('[data-testid="config-version-text"]')?.firstChild);
      const range = document.createRange();
      range.setStart(node, 0);
      range.setEnd(node, 'stelnet server enable'.length);
      const selection = /** @type {Selection} */ (getSelection());
      selection.removeAllRanges();
      selection.addRange(range);
    });
    await page.click(byTestId('config-version-text'), { button: 'right', position: { x: 5, y: 5 } });
    await page.click(byTestId('explain-menu-item'));
    await page.waitForSelector(byTestId('explain-result'), WAIT);
    assert.equal(await page.textContent(byTestId('explain-purpose')), '允许 SSH 远程管理');
    assert.equal(await page.locator(`${byTestId('explain-result')} b`).count(), 0);
    const [body] = await chatBodies();
    assert.match(body.messages[1].content, /```\nstelnet server enable\n```/);
    await page.click(byTestId('explain-close'));
  });

  test('a collection analysis is stored with its snapshot and shown from cache on reopen', async () => {
    const [device] = await createDevices([{ name: 'dist-1', ip: '127.0.0.6', vendor: '华为', model: 'S5735', sshConfig: huaweiSsh() }]);
    await page.evaluate(async (id) => {
      const kit = window.__kalvenorCollection;
      const result = {
        deviceId: id,
        deviceIp: '127.0.0.6',
        success: true,
        timestamp: new Date().toISOString(),
        errors: [],
        data: { interfaces: [{ interface: 'GE0/0/1', physical: 'up', protocol: 'up' }] },
      };
      await window.__kalvenorDevices.saveCollectionSnapshot(id, kit.buildCollectionSnapshot(result, 'snap-a'));
    }, device.id);
    await models.clearLog();
    await script(['[设备运行状态综合分析报告]\n评估结论: 健康']);
    const openSnapshot = async () => {
      await openDevicePage();
      await page.click(`${byTestId('device-row')}[data-device-id="${device.id}"]`);
      await page.click(byTestId('collection-history-open'));
      await page.click(byTestId('history-entry'));
      await page.waitForSelector(byTestId('collection-result'));
      await page.click(byTestId('collection-analyze'));
      await page.waitForFunction(() => document.querySelector('[data-testid="ai-text"]')?.textContent.includes('评估结论'), null, WAIT);
      return page.textContent(byTestId('ai-text'));
    };
    assert.equal(await openSnapshot(), '[设备运行状态综合分析报告]\n评估结论: 健康');
    await page.waitForFunction((id) => window.__kalvenorDevices.getDevice(id).then((d) => Boolean(d.collectionHistory[0].aiAnalysis)), device.id, WAIT);
    assert.equal(await openSnapshot(), '[设备运行状态综合分析报告]\n评估结论: 健康');
    assert.equal((await chatBodies()).length, 1);
  });

  test('the prompt editor resets, saves, and keeps each language apart', async (t) => {
    t.after(() => setLanguage('zh-CN'));
    await openDevicePage();
    const openEditor = async () => {
      await page.click(byTestId('more-menu'));
      await page.click(byTestId('menu-ai-prompts'));
      await page.waitForSelector(byTestId('prompt-editor'));
    };
    await openEditor();
    const builtIn = await page.inputValue(byTestId('prompt-text'));
    assert.match(builtIn, /^## 角色/);
    await page.fill(byTestId('prompt-text'), 'mine');
    await page.click(byTestId('prompt-reset'));
    assert.equal(await page.inputValue(byTestId('prompt-text')), builtIn);
    await page.fill(byTestId('prompt-text'), '  自定义网络模板 {{evidence}}  ');
    await page.click(byTestId('prompt-variable-outputSchema'));
    await page.click(byTestId('prompt-save'));
    await waitForToast(page, 'AI 提示词已保存');
    const stored = await page.evaluate(() => JSON.parse(localStorage.getItem('deviceInspectionPromptSettings') ?? 'null'));
    assert.equal(stored.networkTemplate, '自定义网络模板 {{evidence}}  \n\n{{outputSchema}}'.trim());

    await setLanguage('en-US');
    await openDevicePage();
    await openEditor();
    assert.match(await page.inputValue(byTestId('prompt-text')), /^## Role/);
    assert.equal(await page.textContent(byTestId('prompt-tab-linux')), 'Linux Inspection');
    await page.click(byTestId('prompt-cancel'));
    await setLanguage('zh-CN');
    await openDevicePage();
    await openEditor();
    assert.equal(await page.inputValue(byTestId('prompt-text')), stored.networkTemplate);
    await page.click(byTestId('prompt-cancel'));
  });
});

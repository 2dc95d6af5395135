// The Settings Center's notifications tab in headless Chromium against the real core: a refused port never
// reaches the core, the mail channel is stored, a test mail arrives at a loopback SMTP server, and a test
// webhook goes through the core's HTTP relay to a loopback receiver.
import assert from 'node:assert/strict';
import { createServer as createHttpServer } from 'node:http';
import { createServer } from 'node:net';
import { after, before, describe, test } from 'node:test';

import { callService, invokeCommand, listeningPort, takeNotice as takeNoticeOn, useBridgeSuite, waitForToast } from './bridge.mjs';

const adminPassword = 'Kalvenor#2026';
const byTestId = (id) => `[data-testid="${id}"]`;

let browser;
let bridge;
let page;
let smtp;

/** A plain SMTP server on loopback that accepts every mail and keeps what it was sent. */
function startSmtp() {
  const mails = [];
  // Sessions that greeted the server: a bare connect may come from another suite probing loopback ports.
  let sessions = 0;
  const server = createServer((socket) => {
    const mail = { rcpt: /** @type {string[]} */ ([]), data: '' };
    let buffer = '';
    let inData = false;
    socket.setTimeout(10000, () => socket.destroy());
    socket.write('220 fake.test ESMTP\r\n');
    socket.on('data', (chunk) => {
      buffer += chunk.toString('utf8');
      for (let end = buffer.indexOf('\r\n'); end >= 0; end = buffer.indexOf('\r\n')) {
        const line = buffer.slice(0, end);
        buffer = buffer.slice(end + 2);
        if (inData) {
          if (line === '.') {
            inData = false;
            mails.push(mail);
            socket.write('250 queued\r\n');
          } else mail.data += `${line.startsWith('.') ? line.slice(1) : line}\r\n`;
          continue;
        }
        const verb = line.split(' ')[0].toUpperCase();
        if (verb === 'EHLO' || verb === 'HELO') sessions += 1;
        if (verb === 'EHLO') socket.write('250-fake.test\r\n250 8BITMIME\r\n');
        else if (verb === 'RCPT') (mail.rcpt.push(line.slice(line.indexOf(':') + 1)), socket.write('250 ok\r\n'));
        else if (verb === 'DATA') ((inData = true), socket.write('354 go\r\n'));
        else if (verb === 'QUIT') socket.end('221 bye\r\n');
        else socket.write('250 ok\r\n');
      }
    });
    socket.on('error', () => {});
  });
  return new Promise((resolve) =>
    server.listen(0, '127.0.0.1', () =>
      resolve({
        port: listeningPort(server),
        mails,
        sessions: () => sessions,
        close: () => new Promise((done) => server.close(done)),
      }),
    ),
  );
}

/** An HTTP receiver on loopback that keeps every request and answers with `answer.status` and `answer.body`. */
function startReceiver() {
  const requests = [];
  const answer = { status: 200, body: 'ok' };
  const server = createHttpServer((req, res) => {
    const chunks = [];
    req.on('data', (chunk) => chunks.push(chunk));
    req.on('end', () => {
      requests.push({ method: req.method, url: req.url, headers: req.headers, body: Buffer.concat(chunks).toString('utf8') });
      res.writeHead(answer.status, { 'Content-Type': 'text/plain' });
      res.end(answer.body);
    });
  });
  return new Promise((resolve) =>
    server.listen(0, '127.0.0.1', () => resolve({ port: listeningPort(server), requests, answer, close: () => new Promise((done) => server.close(done)) })),
  );
}

const takeNotice = () => takeNoticeOn(page);

const suite = useBridgeSuite({ prefix: 'kalvenor-notify-', password: adminPassword });

before(async () => {
  ({ browser, bridge } = await suite.ready);
  smtp = await startSmtp();
});

after(async () => {
  await smtp?.close();
});

describe('notifications tab', () => {
  test('refuses the SSH port, saves the mail channel and sends a test mail', async () => {
    page = await browser.context.newPage();
    await page.setViewportSize({ width: 1280, height: 900 });
    await page.goto(`${bridge.url}/?token=${bridge.token}#/settings?tab=notifications`);
    await page.waitForSelector(byTestId('notifications-tab'), { timeout: 60000 });

    await page.fill(byTestId('smtp-host'), ' 127.0.0.1 ');
    await page.fill(byTestId('smtp-port'), '22');
    await page.fill(byTestId('smtp-from'), 'Kalvenor <alerts@kalvenor.test>');
    await page.fill(byTestId('smtp-to'), 'ops@example.test; noc@example.test,');
    for (const action of ['notifications-saveEmail', 'notifications-testEmail']) {
      await page.click(byTestId(action));
      assert.match(await takeNotice(), /当前端口不是邮件服务端口/);
    }
    assert.equal(smtp.sessions(), 0);

    await page.fill(byTestId('smtp-port'), String(smtp.port));
    await page.click(byTestId('notifications-saveEmail'));
    await waitForToast(page, '邮件通知配置已更新。');
    await callService(bridge, 'store', 'load', { path: 'app-settings.json', defaults: {} });
    const stored = await callService(bridge, 'store', 'get', { path: 'app-settings.json', key: 'appSettings' });
    const channel = stored.notificationChannels.find((c) => c.id === 'smtp-default');
    assert.equal(channel.port, smtp.port);
    assert.equal(channel.to, 'ops@example.test; noc@example.test,');

    await page.click(byTestId('notifications-testEmail'));
    assert.match(await takeNotice(), /邮件通知测试发送成功。/);
    assert.equal(smtp.mails.length, 1);
    const [mail] = smtp.mails;
    assert.deepEqual(mail.rcpt, ['<ops@example.test>', '<noc@example.test>']);
    const subject = /^Subject: (.*)$/m.exec(mail.data)?.[1] ?? '';
    const words = [...subject.matchAll(/=\?utf-8\?B\?([^?]*)\?=/g)].map((m) => Buffer.from(m[1], 'base64'));
    assert.equal(Buffer.concat(words).toString('utf8'), '[Kalvenor] 测试通知');
  });

  test('sends a test webhook with its headers through the HTTP relay, and shows a refusing receiver', async () => {
    const receiver = await startReceiver();
    try {
      page ??= await browser.context.newPage();
      await page.goto(`${bridge.url}/?token=${bridge.token}#/settings?tab=notifications`);
      await page.waitForSelector(byTestId('notifications-tab'), { timeout: 60000 });
      await page.fill(byTestId('webhook-url'), ` http://127.0.0.1:${receiver.port}/hook?team=noc `);
      await page.getByRole('button', { name: '添加请求头' }).click();
      const header = page.locator('input[placeholder="Authorization"]');
      await header.fill(' X-Kalvenor-Token ');
      await header.locator('xpath=following-sibling::input[1]').fill('abc123');
      const body = JSON.stringify({ text: '测试 webhook', level: 'info' });
      await page.locator('label', { hasText: 'Webhook 默认消息模板' }).locator('textarea').first().fill(body);

      await page.click(byTestId('notifications-testWebhook'));
      assert.match(await takeNotice(), /成功/);
      assert.equal(receiver.requests.length, 1);
      const [sent] = receiver.requests;
      assert.equal(sent.method, 'POST');
      assert.equal(sent.url, '/hook?team=noc');
      assert.equal(sent.headers['x-kalvenor-token'], 'abc123');
      assert.equal(sent.headers['content-type'], 'application/json');
      assert.equal(sent.body, body);

      receiver.answer.status = 500;
      receiver.answer.body = 'receiver is down';
      await page.click(byTestId('notifications-testWebhook'));
      assert.match(await takeNotice(), /Webhook request failed \(500\): receiver is down/);
      assert.equal(receiver.requests.length, 2);

      // A JSON template with a bare placeholder is tested as the JSON a run would send.
      receiver.answer.status = 200;
      await page.locator('label', { hasText: 'Webhook 默认消息模板' }).locator('textarea').first().fill('{"count": {{total}}, "task": "{{taskName}}"}');
      await page.click(byTestId('notifications-testWebhook'));
      assert.match(await takeNotice(), /成功/);
      assert.equal(receiver.requests.length, 3);
      assert.deepEqual(JSON.parse(receiver.requests[2].body), { count: 0, task: 'Kalvenor 测试通知' });
    } finally {
      await receiver.close();
    }
  });

  // An operator may send notifications but not read the channel's secrets. A scheduled task's own webhook body that
  // holds the channel's marker where the channel's template has its secret is sent with the stored secrets put in by
  // the core (URL token, header and body), and no marker reaches the receiver.
  // Over a text/plain channel a JSON template still sends JSON: the run's problems, one per line, are escaped in
  // their string, and the core puts the channel's secret back where its template has it.
  test("an operator's scheduled backup over a text channel sends its JSON template as JSON with the secrets", async () => {
    await page?.close();
    page = undefined;
    const receiver = await startReceiver();
    const store = (op, args) => callService(bridge, 'store', op, args);
    const operator = { username: 'notify-text-operator', password: 'Operator#2026x' };
    try {
      await store('load', { path: 'app-settings.json', defaults: {} });
      const current = (await store('get', { path: 'app-settings.json', key: 'appSettings' })) ?? {};
      const webhook = {
        id: 'webhook-default',
        type: 'webhook',
        name: 'Webhook',
        enabled: true,
        url: `http://127.0.0.1:${receiver.port}/hook`,
        method: 'POST',
        contentType: 'text/plain',
        headers: [],
        bodyTemplate: '{"text": "{{taskName}}", "devices": "{{failedDevices}}", "token": "text-secret-0123456789"}',
      };
      await store('set', { path: 'app-settings.json', key: 'appSettings', value: { ...current, notificationChannels: [webhook] } });
      await store('save', { path: 'app-settings.json' });
      const task = {
        id: 'scheduled-notify-text',
        name: 'nightly',
        enabled: true,
        deviceIds: ['device-gone-1', 'device-gone-2'],
        cadence: { type: 'daily', time: '02:00' },
        notifyChannelIds: ['webhook-default'],
        templateOverrides: {},
        nextRunAt: '2026-01-01T02:00:00.000Z',
        createdAt: '2026-01-01T00:00:00.000Z',
        updatedAt: '2026-01-01T00:00:00.000Z',
      };
      await store('load', { path: 'scheduled-backups.json', defaults: {} });
      await store('set', { path: 'scheduled-backups.json', key: 'scheduledBackups', value: { tasks: [task] } });
      await store('save', { path: 'scheduled-backups.json' });
      await invokeCommand(bridge, 'commercial_upsert_user', {
        request: { ...operator, displayName: 'Operator', roleId: 'role-operator', enabled: true },
      });
      await invokeCommand(bridge, 'commercial_login', operator);

      page = await browser.context.newPage();
      await page.goto(`${bridge.url}/?token=${bridge.token}#/device-management`);
      for (let i = 0; i < 600 && receiver.requests.length === 0; i += 1) await new Promise((resolve) => setTimeout(resolve, 100));
      await new Promise((resolve) => setTimeout(resolve, 500));
      const summary = (await store('get', { path: 'scheduled-backups.json', key: 'scheduledBackups' })).tasks[0].lastSummary;
      assert.deepEqual(summary?.notificationErrors, []);
      assert.equal(receiver.requests.length, 1);
      const [sent] = receiver.requests;
      assert.equal(sent.headers['content-type'], 'text/plain');
      const body = JSON.parse(sent.body);
      assert.equal(body.text, 'nightly');
      assert.equal(body.devices.split('\n').length, 2);
      assert.equal(body.token, 'text-secret-0123456789');
    } finally {
      await invokeCommand(bridge, 'commercial_login', { username: 'admin', password: adminPassword });
      await store('set', { path: 'scheduled-backups.json', key: 'scheduledBackups', value: { tasks: [] } });
      await store('save', { path: 'scheduled-backups.json' });
      await page?.close();
      page = undefined;
      await receiver.close();
    }
  });

  test("an operator's scheduled backup notifies from the task's own template with the channel's secrets", async () => {
    await page?.close();
    page = undefined;
    const receiver = await startReceiver();
    const store = (op, args) => callService(bridge, 'store', op, args);
    const operator = { username: 'notify-operator', password: 'Operator#2026x' };
    try {
      await store('load', { path: 'app-settings.json', defaults: {} });
      const current = (await store('get', { path: 'app-settings.json', key: 'appSettings' })) ?? {};
      const webhook = {
        id: 'webhook-default',
        type: 'webhook',
        name: 'Webhook',
        enabled: true,
        url: `http://127.0.0.1:${receiver.port}/hook?access_token=hook0secret0123456789`,
        method: 'POST',
        contentType: 'application/json',
        headers: [{ id: 'h1', key: 'X-Sign', value: 'sign0secret0123456789', enabled: true }],
        bodyTemplate: '{"text": "{{taskName}} {{status}}", "token": "body-secret-0123456789"}',
      };
      await store('set', { path: 'app-settings.json', key: 'appSettings', value: { ...current, notificationChannels: [webhook] } });
      await store('save', { path: 'app-settings.json' });
      const task = {
        id: 'scheduled-notify-1',
        name: 'nightly',
        enabled: true,
        deviceIds: ['device-gone'],
        cadence: { type: 'daily', time: '02:00' },
        notifyChannelIds: ['webhook-default'],
        // As the operator was shown the channel's template: its secret as the marker, the text around it its own.
        templateOverrides: { webhookBodyTemplate: '{"content": "Backup {{taskName}}: {{status}}", "token": "KALVENOR-STORED-SECRET"}' },
        nextRunAt: '2026-01-01T02:00:00.000Z',
        createdAt: '2026-01-01T00:00:00.000Z',
        updatedAt: '2026-01-01T00:00:00.000Z',
      };
      await store('load', { path: 'scheduled-backups.json', defaults: {} });
      await store('set', { path: 'scheduled-backups.json', key: 'scheduledBackups', value: { tasks: [task] } });
      await store('save', { path: 'scheduled-backups.json' });
      await invokeCommand(bridge, 'commercial_upsert_user', {
        request: { ...operator, displayName: 'Operator', roleId: 'role-operator', enabled: true },
      });
      await invokeCommand(bridge, 'commercial_login', operator);
      const shown = await store('get', { path: 'app-settings.json', key: 'appSettings' });
      assert.ok(!JSON.stringify(shown).includes('secret0123456789'), JSON.stringify(shown.notificationChannels));

      // The page opened next finds the task due and runs it; the run is recorded before the notification is sent.
      page = await browser.context.newPage();
      await page.goto(`${bridge.url}/?token=${bridge.token}#/device-management`);
      for (let i = 0; i < 600 && receiver.requests.length === 0; i += 1) await new Promise((resolve) => setTimeout(resolve, 100));
      await new Promise((resolve) => setTimeout(resolve, 500));
      const summary = (await store('get', { path: 'scheduled-backups.json', key: 'scheduledBackups' })).tasks[0].lastSummary;
      assert.deepEqual(summary?.notificationErrors, []);
      assert.equal(receiver.requests.length, 1);
      const [sent] = receiver.requests;
      assert.equal(sent.url, '/hook?access_token=hook0secret0123456789');
      assert.equal(sent.headers['x-sign'], 'sign0secret0123456789');
      const body = JSON.parse(sent.body);
      assert.match(body.content, /^Backup nightly: \S/);
      assert.equal(body.token, 'body-secret-0123456789');
      assert.ok(!JSON.stringify(sent).includes('KALVENOR-STORED-SECRET'));
    } finally {
      await invokeCommand(bridge, 'commercial_login', { username: 'admin', password: adminPassword });
      await store('set', { path: 'scheduled-backups.json', key: 'scheduledBackups', value: { tasks: [] } });
      await store('save', { path: 'scheduled-backups.json' });
      await page?.close();
      page = undefined;
      await receiver.close();
    }
  });
});

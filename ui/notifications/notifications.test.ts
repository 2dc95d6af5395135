import { beforeEach, describe, expect, it, vi } from 'vitest';

// The transport to the core: the mail command's and the relay's answers are chosen here.
const invoke = vi.fn();
vi.mock('../shell/native', async (importOriginal) => ({
  ...(await importOriginal<typeof import('../shell/native')>()),
  hasCore: true,
  invoke: (...args: unknown[]) => invoke(...args),
}));

const { defaultAppSettings } = await import('../shell/settings/appSettings');
const { defaultWebhookBodyTemplate } = await import('../shell/settings/notificationDefaults');
const { setCurrentLanguage } = await import('../shell/language');
const { fillTemplate, fillWebhookBody, sendWebhookNotification, testNotificationChannel, validateNotificationChannel, webhookHeaders } =
  await import('./notifications');

const [smtpDefault, webhookDefault] = defaultAppSettings('zh-CN').notificationChannels;
const smtp = {
  ...smtpDefault,
  host: ' mail.example.test ',
  port: 587,
  username: ' ops ',
  password: ' pw ',
  from: ' a@example.test ',
  to: 'b@example.test; ',
  useTls: true,
};
const webhook = { ...webhookDefault, url: ' https://hooks.example.test/kalvenor ' };

describe('fillTemplate', () => {
  it.each([
    ['unknown names become empty', '{{taskName}}-{{nope}}', { taskName: 'A' }, false, 'A-'],
    ['numbers and repeated names', '{{total}}/{{total}} {{failed}}', { total: 12, failed: 0 }, false, '12/12 0'],
    ['text outside placeholders is kept, broken braces too', '{ {{status}} }} {{ x}}', { status: 'ok' }, false, '{ ok }} {{ x}}'],
    ['plain text inserts values unchanged', 'name={{taskName}}', { taskName: 'a"b\\c\n' }, false, 'name=a"b\\c\n'],
    ['JSON-safe escapes quotes, backslashes and control characters', '"{{taskName}}"', { taskName: 'a"b\\c\n\u0001' }, true, '"a\\"b\\\\c\\n\\u0001"'],
  ])('%s', (_, template, variables, jsonSafe, expected) => {
    expect(fillTemplate(template, variables, jsonSafe)).toBe(expected);
  });

  it('keeps the default webhook template valid JSON whatever the values hold', () => {
    const values = { taskName: 'core "sw1" \\ backup\n', status: '失败', failedDevices: '{"x":1}]' };
    const parsed = JSON.parse(fillTemplate(defaultWebhookBodyTemplate, values, true));
    expect(parsed.taskName).toBe(values.taskName);
    expect(parsed.failedDevices).toBe(values.failedDevices);
    expect(parsed.total).toBe('');
  });
});

describe('fillWebhookBody', () => {
  const values = { taskName: 'a"b', failedDevices: 'sw1 (10.0.0.1): timeout\nsw2 (10.0.0.2): refused' };
  it.each([
    ['a JSON type', 'application/json', '{"d": "{{failedDevices}}"}', '{"d": "sw1 (10.0.0.1): timeout\\nsw2 (10.0.0.2): refused"}'],
    ['a JSON template sent as text', 'text/plain', '{"d": "{{failedDevices}}"}', '{"d": "sw1 (10.0.0.1): timeout\\nsw2 (10.0.0.2): refused"}'],
    ['a JSON template with a bare placeholder', 'text/plain', '{"t": "{{taskName}}", "n": {{total}}}', '{"t": "a\\"b", "n": }'],
    ['a text template sent as text', 'text/plain', 'Task {{taskName}}: {{failedDevices}}', 'Task a"b: sw1 (10.0.0.1): timeout\nsw2 (10.0.0.2): refused'],
  ])('%s', (_, contentType, template, expected) => {
    expect(fillWebhookBody(template, values, contentType)).toBe(expected);
  });
});

describe('validateNotificationChannel', () => {
  beforeEach(() => setCurrentLanguage('en-US'));
  it.each([
    ['blank host', { ...smtp, host: '  ' }, 'Enter the SMTP server address.'],
    ['port 0', { ...smtp, port: 0 }, 'SMTP port must be an integer between 1 and 65535.'],
    ['port 70000', { ...smtp, port: 70000 }, 'SMTP port must be an integer between 1 and 65535.'],
    ['fractional port', { ...smtp, port: 25.5 }, 'SMTP port must be an integer between 1 and 65535.'],
    ['SSH port', { ...smtp, port: 22 }, 'This is not an email service port. Confirm the SMTP port with your email provider.'],
    ['blank sender', { ...smtp, from: ' ' }, 'Enter the sender email address.'],
    ['blank recipients', { ...smtp, to: '' }, 'Enter at least one recipient email address.'],
    ['blank webhook address', { ...webhook, url: '  ' }, 'Enter the Webhook URL.'],
    ['valid mail channel', smtp, null],
    ['valid webhook', webhook, null],
  ])('%s', (_, channel, expected) => {
    expect(validateNotificationChannel(channel)).toBe(expected);
  });

  it('answers in the interface language', () => {
    setCurrentLanguage('zh-CN');
    expect(validateNotificationChannel({ ...smtp, port: 22 })).toBe('当前端口不是邮件服务端口，请确认企业邮箱提供的 SMTP 端口。');
  });
});

describe('webhook headers', () => {
  it('sends enabled headers with a key, trimmed, the later one winning, and the channel content type last', () => {
    const channel = {
      ...webhook,
      contentType: 'text/plain',
      headers: [
        { id: '1', key: ' Authorization ', value: 'Bearer old', enabled: true },
        { id: '2', key: 'Authorization', value: 'Bearer new', enabled: true },
        { id: '3', key: 'X-Off', value: 'no', enabled: false },
        { id: '4', key: '   ', value: 'blank key', enabled: true },
        { id: '5', key: 'Content-Type', value: 'application/xml', enabled: true },
      ],
    };
    expect(webhookHeaders(channel)).toEqual({ Authorization: 'Bearer new', 'Content-Type': 'text/plain' });
  });
});

describe('sending', () => {
  beforeEach(() => invoke.mockReset());

  it('hands the mail channel to the core trimmed, the password as stored', async () => {
    invoke.mockResolvedValue('邮件发送成功');
    await testNotificationChannel(smtp, 'en-US');
    expect(invoke).toHaveBeenCalledWith('send_smtp_notification', {
      request: {
        host: 'mail.example.test',
        port: 587,
        username: 'ops',
        password: ' pw ',
        from: 'a@example.test',
        to: 'b@example.test;',
        subject: '[Kalvenor] Test notification',
        body: 'This is a test email for validating the Kalvenor notification configuration.',
        useTls: true,
      },
    });
  });

  it('rejects with the core error text', async () => {
    invoke.mockRejectedValueOnce('发送邮件失败: Login denied');
    const failure = await testNotificationChannel(smtp, 'zh-CN').catch((error: unknown) => error);
    expect(failure).toBeInstanceOf(Error);
    expect((failure as Error).message).toBe('发送邮件失败: Login denied');
  });

  it('tests a webhook with its template filled from sample values, and a non-2xx answer fails', async () => {
    invoke.mockResolvedValueOnce({ status: 204 });
    await testNotificationChannel(webhook, 'zh-CN');
    const [command, args] = invoke.mock.calls[0];
    expect(command).toBe('proxy_http_request');
    expect(args.request).toMatchObject({
      url: 'https://hooks.example.test/kalvenor',
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      timeout_ms: 30000,
    });
    expect(JSON.parse(args.request.body)).toMatchObject({ taskName: 'Kalvenor 测试通知', total: '0', failedDevices: '无' });

    invoke.mockResolvedValueOnce({ status: 403, status_text: 'Forbidden', body: '' });
    await expect(sendWebhookNotification(webhook, 'x')).rejects.toThrow('Webhook request failed (403): Forbidden');
    invoke.mockResolvedValueOnce({ status: 500, body: 'boom' });
    await expect(sendWebhookNotification(webhook, 'x')).rejects.toThrow('Webhook request failed (500): boom');
  });

  // A JSON template stays JSON when tested, whatever the channel's Content-Type: a bare placeholder gets a value, and
  // values are escaped inside their strings.
  it.each([
    ['a bare number placeholder', 'application/json', '{"count": {{total}}, "task": "{{taskName}}"}', { count: 0, task: 'Kalvenor test notification' }],
    ['a text channel with a JSON template', 'text/plain', '{"status": "{{status}}", "devices": "{{failedDevices}}"}', { status: 'Test', devices: 'None' }],
  ])('tests a JSON template as JSON: %s', async (_, contentType, bodyTemplate, expected) => {
    invoke.mockResolvedValueOnce({ status: 200, body: 'ok' });
    await testNotificationChannel({ ...webhook, contentType, bodyTemplate }, 'en-US');
    const { body, headers } = invoke.mock.calls[0][1].request;
    expect(headers['Content-Type']).toBe(contentType);
    expect(JSON.parse(body)).toEqual(expected);
  });

  it('a text template is tested with its values as they are', async () => {
    invoke.mockResolvedValueOnce({ status: 200, body: 'ok' });
    await testNotificationChannel({ ...webhook, contentType: 'text/plain', bodyTemplate: 'Backup "{{taskName}}": {{total}}' }, 'en-US');
    expect(invoke.mock.calls[0][1].request.body).toBe('Backup "Kalvenor test notification": 0');
  });

  it('an empty webhook template sends the product test text', async () => {
    invoke.mockResolvedValueOnce({ status: 200, body: 'ok' });
    await testNotificationChannel({ ...webhook, bodyTemplate: '' }, 'en-US');
    expect(invoke.mock.calls[0][1].request.body).toBe('Kalvenor test notification');
  });

  it("passes the relay's own failure on", async () => {
    setCurrentLanguage('en-US');
    invoke.mockRejectedValueOnce('Failed to send HTTP request: Could not connect to server');
    await expect(testNotificationChannel(webhook, 'en-US')).rejects.toThrow('Failed to send HTTP request: Could not connect to server');
  });
});

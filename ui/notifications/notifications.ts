import { brandConfig, productPrefixedSubject } from '../shell/brand';
import { translate } from '../shell/i18n';
import type { Language } from '../shell/language';
import { invoke } from '../shell/native';
import { proxyFetch } from '../shell/proxyFetch';
import type { NotificationChannel, SmtpChannel, WebhookChannel } from '../shell/settings';
import { shownError } from '../shell/coreErrors';

export type TemplateVariables = Record<string, string | number | undefined>;

const placeholder = /\{\{([\p{L}\p{N}_]+)\}\}/gu;

/**
 * Replaces every "{{name}}" by its variable's value (an unknown name by nothing). With `jsonSafe` each value
 * is written as the inside of a JSON string literal, so a value cannot break out of the string it sits in.
 */
export function fillTemplate(template: string, variables: TemplateVariables, jsonSafe = false): string {
  return template.replace(placeholder, (_, name: string) => {
    const value = variables[name];
    if (value === undefined || value === null) return '';
    const text = String(value);
    return jsonSafe ? JSON.stringify(text).slice(1, -1) : text;
  });
}

/** Whether a webhook body template reads as JSON once its placeholders are filled (each standing for a value). */
export function isJsonTemplate(template: string): boolean {
  try {
    JSON.parse(template.replace(placeholder, '0'));
    return true;
  } catch {
    return false;
  }
}

/**
 * A webhook body from its template: the values are escaped as JSON whenever the channel sends JSON or the template
 * reads as JSON (whatever the Content-Type, the body then stays JSON with every value inside its string).
 */
export function fillWebhookBody(template: string, variables: TemplateVariables, contentType: string | undefined): string {
  const jsonType = String(contentType ?? '')
    .toLowerCase()
    .includes('json');
  return fillTemplate(template, variables, jsonType || isJsonTemplate(template));
}

/** Sends one mail through the core; rejects with the core's error text. */
export async function sendEmailNotification(channel: SmtpChannel, subject: string, body: string): Promise<void> {
  const request = {
    host: channel.host.trim(),
    port: channel.port,
    username: channel.username.trim(),
    password: channel.password,
    from: channel.from.trim(),
    to: channel.to.trim(),
    subject,
    body,
    useTls: channel.useTls,
  };
  try {
    await invoke<string>('send_smtp_notification', { request });
  } catch (error) {
    throw error instanceof Error ? error : new Error(shownError(error));
  }
}

/** The enabled headers with a key, keyed by the trimmed key (a later one wins), then the channel's Content-Type. */
export function webhookHeaders(channel: WebhookChannel): Record<string, string> {
  const headers: Record<string, string> = {};
  for (const header of channel.headers) {
    const key = header.key.trim();
    if (header.enabled && key) headers[key] = header.value;
  }
  headers['Content-Type'] = channel.contentType;
  return headers;
}

/** Posts `body` through the core's HTTP relay; resolves on a 2xx answer only. */
export async function sendWebhookNotification(channel: WebhookChannel, body: string): Promise<void> {
  const response = await proxyFetch(channel.url.trim(), { method: channel.method || 'POST', headers: webhookHeaders(channel), body }, 30000);
  if (response.status < 200 || response.status > 299) {
    const text = await response.text();
    throw new Error(`Webhook request failed (${response.status}): ${text || response.statusText}`);
  }
}

/** One test message over the channel, in the given interface language. */
export async function testNotificationChannel(channel: NotificationChannel, language: Language): Promise<void> {
  const english = language === 'en-US';
  const product = brandConfig.productName;
  if (channel.type === 'smtp') {
    const subject = productPrefixedSubject(english ? 'Test notification' : '测试通知');
    const body = english
      ? `This is a test email for validating the ${product} notification configuration.`
      : `这是一条测试邮件，用于验证 ${product} 的通知配置。`;
    return sendEmailNotification(channel, subject, body);
  }
  if (!channel.bodyTemplate) return sendWebhookNotification(channel, `${product}${english ? ' test notification' : ' 测试通知'}`);
  // The template as a run would fill it, from sample values: a JSON template stays JSON.
  const now = new Date().toISOString();
  const sample: TemplateVariables = {
    taskName: english ? `${product} test notification` : `${product} 测试通知`,
    status: english ? 'Test' : '测试',
    scheduledTime: now,
    finishedAt: now,
    total: 0,
    success: 0,
    failed: 0,
    failedDevices: english ? 'None' : '无',
  };
  return sendWebhookNotification(channel, fillWebhookBody(channel.bodyTemplate, sample, channel.contentType));
}

/** Null when the channel may be saved or tested, else the text of the first rule it breaks. */
export function validateNotificationChannel(channel: NotificationChannel): string | null {
  if (channel.type === 'smtp') {
    if (!channel.host.trim()) return translate('settings.validation.smtpHost');
    if (!Number.isInteger(channel.port) || channel.port < 1 || channel.port > 65535) {
      return translate('settings.validation.smtpPort');
    }
    if (channel.port === 22) return translate('settings.validation.smtpSshPort');
    if (!channel.from.trim()) return translate('settings.validation.smtpFrom');
    if (!channel.to.trim()) return translate('settings.validation.smtpTo');
    return null;
  }
  if (!channel.url.trim()) return translate('settings.validation.webhookUrl');
  return null;
}

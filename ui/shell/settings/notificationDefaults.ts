import { productPrefixedSubject } from '../brand';
import type { Language } from '../language';

export const notificationVariables = ['taskName', 'status', 'scheduledTime', 'finishedAt', 'total', 'success', 'failed', 'failedDevices'] as const;

const bodyLines: Record<Language, string[]> = {
  'zh-CN': ['任务', '状态', '计划时间', '完成时间', '总设备数', '成功', '失败', '失败设备'].map((label, i) => `${label}：{{${notificationVariables[i]}}}`),
  'en-US': ['Task', 'Status', 'Scheduled time', 'Finished at', 'Total devices', 'Succeeded', 'Failed', 'Failed devices'].map(
    (label, i) => `${label}: {{${notificationVariables[i]}}}`,
  ),
};

export const defaultEmailSubjectTemplate = productPrefixedSubject('{{taskName}} {{status}}');

export function defaultEmailBodyTemplate(language: Language): string {
  return bodyLines[language].join('\n');
}

export const defaultWebhookBodyTemplate = JSON.stringify(Object.fromEntries(notificationVariables.map((name) => [name, `{{${name}}}`])), null, 2);

export interface NotificationDefaults {
  emailSubjectTemplate: string;
  emailBodyTemplate: string;
  webhookBodyTemplate: string;
}

export function defaultNotificationDefaults(language: Language): NotificationDefaults {
  return {
    emailSubjectTemplate: defaultEmailSubjectTemplate,
    emailBodyTemplate: defaultEmailBodyTemplate(language),
    webhookBodyTemplate: defaultWebhookBodyTemplate,
  };
}

/** A body template that is one of the two defaults follows the language; a customised one stays. */
export function bodyTemplateForLanguage(template: string, language: Language): string {
  const isDefault = template === defaultEmailBodyTemplate('zh-CN') || template === defaultEmailBodyTemplate('en-US');
  return isDefault ? defaultEmailBodyTemplate(language) : template;
}

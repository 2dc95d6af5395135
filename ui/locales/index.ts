import i18next from 'i18next';
import { initReactI18next } from 'react-i18next';

import enUS from './en-US';
import zhCN from './zh-CN';

export type Language = 'zh-CN' | 'en-US';

/** Only "en-US" means English; every other value, missing included, means Chinese. */
export function normalizeLanguage(value: unknown): Language {
  return value === 'en-US' ? 'en-US' : 'zh-CN';
}

export async function initI18n(language: Language = 'zh-CN') {
  await i18next.use(initReactI18next).init({
    resources: { 'zh-CN': { translation: zhCN }, 'en-US': { translation: enUS } },
    lng: language,
    fallbackLng: 'zh-CN',
    interpolation: { escapeValue: false },
  });
  return i18next;
}

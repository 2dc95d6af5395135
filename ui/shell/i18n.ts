import i18next from 'i18next';
import { initReactI18next } from 'react-i18next';
import { resources } from '../locales';
import { currentLanguage, type Language, normalizeLanguage, setCurrentLanguage } from './language';

export const i18n = i18next.createInstance();

void i18n.use(initReactI18next).init({
  resources: {
    'zh-CN': { translation: resources['zh-CN'] },
    'en-US': { translation: resources['en-US'] },
  },
  lng: currentLanguage(),
  fallbackLng: 'zh-CN',
  // Texts are rendered by React, which escapes them; placeholders go in as they are.
  interpolation: { escapeValue: false },
  initAsync: false,
  returnNull: false,
});

/** A text of the interface language in force now (for code outside React components). */
export function translate(key: string, values?: Record<string, unknown>, language: Language = currentLanguage()) {
  return i18n.getFixedT(language)(key, values ?? {}) as string;
}

/** Makes `language` the interface language: the page's lang attribute, the resources and the text pickers. */
export function applyLanguage(language: unknown): Language {
  const applied = setCurrentLanguage(normalizeLanguage(language));
  if (typeof document !== 'undefined') document.documentElement.lang = applied;
  void i18n.changeLanguage(applied);
  return applied;
}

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

const languages = Object.keys(resources) as Language[];

function textsOf(language: Language, group: string): Record<string, unknown> {
  let node: unknown = resources[language];
  for (const part of group.split('.')) node = typeof node === 'object' && node !== null ? (node as Record<string, unknown>)[part] : undefined;
  return typeof node === 'object' && node !== null ? (node as Record<string, unknown>) : {};
}

/**
 * A stored value that names one entry of a group of texts (a device type, a built-in layer) shown in the
 * interface language: the value may be the entry's id or its text in any language, compared without case or
 * outer blanks. A value the group does not know is shown as stored.
 */
export function storedValueLabel(group: string, value: string, language: Language = currentLanguage()): string {
  const wanted = value.trim().toLowerCase();
  if (!wanted) return value;
  for (const [id, text] of Object.entries(textsOf(language, group))) {
    if (typeof text !== 'string') continue;
    const known = id.toLowerCase() === wanted || languages.some((other) => {
      const wording = textsOf(other, group)[id];
      return typeof wording === 'string' && wording.trim().toLowerCase() === wanted;
    });
    if (known) return text;
  }
  return value;
}

/** Makes `language` the interface language: the page's lang attribute, the resources and the text pickers. */
export function applyLanguage(language: unknown): Language {
  const applied = setCurrentLanguage(normalizeLanguage(language));
  if (typeof document !== 'undefined') document.documentElement.lang = applied;
  void i18n.changeLanguage(applied);
  return applied;
}

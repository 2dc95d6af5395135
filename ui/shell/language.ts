export type Language = 'zh-CN' | 'en-US';

export const defaultLanguage: Language = 'zh-CN';

/** Only "en-US" means English; every other value, missing included, means Chinese. */
export function normalizeLanguage(value: unknown): Language {
  return value === 'en-US' ? 'en-US' : 'zh-CN';
}

let current: Language = defaultLanguage;

export function currentLanguage(): Language {
  return current;
}

export function setCurrentLanguage(language: unknown): Language {
  current = normalizeLanguage(language);
  return current;
}

export type Language = 'zh-CN' | 'en-US';

export const defaultLanguage: Language = 'zh-CN';

/** Only "en-US" means English; every other value, missing included, means Chinese. */
export function normalizeLanguage(value: unknown): Language {
  return value === 'en-US' ? 'en-US' : 'zh-CN';
}

let current: Language = defaultLanguage;
const followers = new Set<(language: Language) => void>();

export function currentLanguage(): Language {
  return current;
}

export function setCurrentLanguage(language: unknown): Language {
  current = normalizeLanguage(language);
  for (const follower of followers) follower(current);
  return current;
}

/** Calls `follower` with the language each time it is set, by whichever screen sets it. */
export function followLanguage(follower: (language: Language) => void): void {
  followers.add(follower);
}

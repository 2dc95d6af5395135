import { signInZh } from '../locales/signIn';
import { signInEn } from '../locales/signIn.en';
import { currentLanguage, type Language } from './language';

// The sign-in texts of both languages, read without the translation library: the first screen, and the rules and
// stores it shares with the pages, show them before that library is loaded.
const bundles: Record<Language, unknown> = { 'zh-CN': signInZh, 'en-US': signInEn };

/** The sign-in text under `key` ("auth.login.title") in `language`, its {{placeholders}} filled from `values`. */
export function signInText(key: string, values: Record<string, unknown> = {}, language: Language = currentLanguage()): string {
  let found: unknown = bundles[language];
  for (const part of key.split('.')) found = (found as Record<string, unknown> | undefined)?.[part];
  if (typeof found !== 'string') return key;
  return found.replace(/\{\{\s*(\w+)\s*\}\}/g, (placeholder, name: string) => (name in values ? String(values[name]) : placeholder));
}

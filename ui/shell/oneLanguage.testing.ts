import { afterAll, beforeAll } from 'vitest';
import { i18n } from './i18n';
import { currentLanguage, type Language, setCurrentLanguage } from './language';

// The window loads only the texts of the language in force (no fallback language): a test that must show what an
// English session does unloads the Chinese texts the test set-up loaded, and puts them back afterwards.
export function onlyEnglishLoaded(): void {
  let chinese: Record<string, unknown> = {};
  let before: Language = 'zh-CN';
  beforeAll(() => {
    before = currentLanguage();
    chinese = i18n.getResourceBundle('zh-CN', 'translation') as Record<string, unknown>;
    i18n.removeResourceBundle('zh-CN', 'translation');
    setCurrentLanguage('en-US');
  });
  afterAll(() => {
    i18n.addResourceBundle('zh-CN', 'translation', chinese, true, true);
    setCurrentLanguage(before);
  });
}

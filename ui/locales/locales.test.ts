import { describe, expect, it } from 'vitest';
import { resources } from '.';
import { storedValueTexts } from './storedValues';

function leaves(tree: object, prefix = ''): Array<[string, unknown]> {
  return Object.entries(tree).flatMap(([key, value]) =>
    typeof value === 'object' && value !== null ? leaves(value, `${prefix}${key}.`) : [[`${prefix}${key}`, value]],
  );
}

describe('language resources', () => {
  it('have the same keys in both languages, each a non-empty text with the same placeholders', () => {
    const zh = new Map(leaves(resources['zh-CN']));
    const en = new Map(leaves(resources['en-US']));
    expect([...en.keys()].sort()).toEqual([...zh.keys()].sort());
    const placeholders = (text: string) => [...text.matchAll(/\{\{(\w+)\}\}/g)].map((m) => m[1]).sort();
    for (const [key, text] of zh) {
      expect(typeof text, key).toBe('string');
      expect((text as string).length, key).toBeGreaterThan(0);
      expect(placeholders(en.get(key) as string), key).toEqual(placeholders(text as string));
    }
  });
});

describe('English texts', () => {
  it('hold no Chinese, save the name Chinese is picked by', () => {
    const han = /\p{Script=Han}/u;
    const chinese = [...leaves(resources['en-US']), ...leaves(storedValueTexts['en-US'], 'stored.')].filter(([, text]) => han.test(String(text)));
    expect(chinese).toEqual([['common.languageNames.zh', '中文']]);
  });
});

describe("the sign-in texts, the failures' and the pages'", () => {
  it("share no group, so no part hides another's texts when they are put together", async () => {
    const parts = [(await import('./signIn')).signInZh, (await import('./failures')).failuresZh, (await import('./zh-CN')).zhCN];
    const groups = parts.flatMap((part) => Object.keys(part));
    expect(groups.filter((group, at) => groups.indexOf(group) !== at)).toEqual([]);
  });
});

describe('counted texts', () => {
  it('have a singular and a plural form in both languages; Chinese reads the same in both', () => {
    const zh = new Map(leaves(resources['zh-CN']));
    const en = new Map(leaves(resources['en-US']));
    const counted = [...zh.keys()].filter((key) => key.endsWith('_one')).map((key) => key.slice(0, -'_one'.length));
    expect(counted.length).toBeGreaterThan(0);
    for (const key of counted) {
      expect(zh.get(`${key}_other`), key).toBe(zh.get(`${key}_one`));
      expect(en.get(`${key}_other`), key).not.toBe(en.get(`${key}_one`));
      expect(zh.has(key) || en.has(key), `${key} also without a form`).toBe(false);
    }
  });
});

describe('how secrets are kept', () => {
  it('is told the same way in the appearance and models tabs, as obfuscation with the built-in passphrase', () => {
    for (const language of ['zh-CN', 'en-US'] as const) {
      const messages = resources[language];
      expect(messages.models.tab.securityNote, language).toBe(messages.settings.appearance.secretsDescription);
      expect(messages.models.tab.securityNote, language).not.toMatch(/encrypted at rest|加密存储/);
    }
    expect(resources['zh-CN'].models.tab.securityNote).toContain('内置的混淆口令');
    expect(resources['en-US'].models.tab.securityNote).toContain('passphrase built into the application');
  });
});

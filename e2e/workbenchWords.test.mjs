// The texts the workbench keeps as runs keep theirs (in Chinese), made in the real page against the core and put
// through the page's own wording in the interface language it loaded: why a capability was picked, a knowledge
// search's failure with no embedding model set up (the core's fresh store has none), what a vendor's parsing lacks
// samples for, and the untitled items of a diagnosis in an exported note. This reads the wording, not the screen.
// In the English interface none holds Chinese; in the Chinese one each is in Chinese.
import assert from 'node:assert/strict';
import { before, describe, test } from 'node:test';

import { setLanguage, useBridgeSuite } from './bridge.mjs';
import { openWorkbenchPage } from './workbenchFixture.mjs';

const HAN = /\p{Script=Han}/u;

let browser;
let bridge;

const suite = useBridgeSuite({ prefix: 'kalvenor-wb-words-' });

before(async () => ({ browser, bridge } = await suite.ready));

/** The texts through the page's wording in the interface language it loaded. */
async function wordedTexts(language) {
  await setLanguage(bridge, language);
  const page = await openWorkbenchPage(browser, bridge);
  try {
    await page.waitForFunction((language) => document.documentElement.lang === language, language, { timeout: 30000 });
    return await page.evaluate(async () => {
      const hooks = window.__kalvenorWorkbench;
      const say = (text) => hooks.storedTextIn(document.documentElement.lang === 'en-US' ? 'en' : 'zh', text);
      const search = await hooks.searchKnowledge({ query: 'OSPF 邻居', scopePaths: [] });
      const note = hooks.exportNote(
        {
          id: 'n',
          timestamp: new Date(),
          content: 'OSPF',
          diagnosis: hooks.normaliseDiagnosis({ summary: 'OSPF', rootCauses: [{ confidence: 0.5 }], suggestedActions: [{}] }),
        },
        'OSPF',
      );
      return {
        reason: say(hooks.pickCapability('查看备份计划').reasons[0]),
        searchFailed: search.status === 'failed',
        searchError: say(search.error?.message ?? ''),
        vendorGaps: hooks
          .vendorSupport('ipam')
          .flatMap((vendor) => vendor.gaps)
          .map(say),
        note: note.body.split('\n').filter((line) => /^\d+\. /.test(line)),
      };
    });
  } finally {
    await page.close();
  }
}

describe('workbench texts kept as runs keep them', () => {
  test('are said in English without Chinese', async () => {
    const texts = await wordedTexts('en-US');
    assert.equal(texts.searchFailed, true);
    assert.equal(texts.reason, 'Asked plainly for the backup schedule or task state');
    assert.equal(texts.searchError, 'No embedding model is set up or it is turned off; set one up in the model settings first');
    assert.ok(texts.vendorGaps.length > 0);
    assert.deepEqual(texts.note, ['1. Untitled root cause (50%)', '1. Untitled action']);
    for (const text of [texts.reason, texts.searchError, ...texts.vendorGaps, ...texts.note]) assert.doesNotMatch(text, HAN, text);
  });

  test('are said in Chinese in the Chinese interface', async () => {
    const texts = await wordedTexts('zh-CN');
    assert.equal(texts.reason, '明确请求备份计划或任务状态');
    assert.equal(texts.searchError, 'Embedding 模型未配置或未启用，请先在模型设置中配置');
    assert.ok(texts.vendorGaps.length > 0);
    for (const text of texts.vendorGaps) assert.match(text, HAN, text);
    assert.deepEqual(texts.note, ['1. 未命名根因 (50%)', '1. 未命名动作']);
  });
});

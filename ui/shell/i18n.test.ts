import { describe, expect, it, vi } from 'vitest';
import { storedValueLabel } from './i18n';

describe('stored values shown through labels', () => {
  it.each([
    ['devices.types', '交换机', 'en-US', 'Switch'],
    ['devices.types', 'switch', 'zh-CN', '交换机'],
    ['devices.types', ' Linux Server ', 'zh-CN', 'Linux 服务器'],
    ['devices.types', 'Web 类资产', 'en-US', 'Web Asset'],
    ['devices.types', '核心交换机', 'en-US', 'Core Switch'],
    ['devices.types', 'ROUTER', 'zh-CN', '路由器'],
    ['devices.types', 'spine-role', 'en-US', 'spine-role'],
    ['devices.types', '', 'en-US', ''],
    ['topology.layers.builtIn', '核心层 / 出口区', 'en-US', 'Core / Egress'],
    ['topology.layers.builtIn', 'access', 'zh-CN', '接入层'],
    ['topology.layers.builtIn', 'Services / Servers / Endpoints', 'zh-CN', '业务 / 服务器 / 终端层'],
    ['topology.layers.builtIn', '实验区', 'en-US', '实验区'],
  ] as const)('%s %j in %s reads %j', (group, value, language, shown) => {
    expect(storedValueLabel(group, value, language)).toBe(shown);
  });

  it('every type the interface stores by itself has an English label', () => {
    // The inferred categories, the defaults of Linux and web assets, and the form's suggested roles.
    for (const stored of ['交换机', '防火墙', '路由器', '无线控制器', '负载均衡器', '其他', 'Linux 服务器', 'Web 类资产', '接入交换机', '汇聚交换机']) {
      expect(storedValueLabel('devices.types', stored, 'en-US'), stored).toMatch(/^[A-Za-z][A-Za-z ]+$/);
    }
  });
});

describe('counted texts', () => {
  it.each([
    ['en-US', 1, 'Imported 1 new device'],
    ['en-US', 2, 'Imported 2 new devices'],
    ['en-US', 0, 'Imported 0 new devices'],
    ['zh-CN', 1, '成功导入 1 台新设备'],
    ['zh-CN', 2, '成功导入 2 台新设备'],
  ] as const)('in %s, %i reads %j', async (language, count, shown) => {
    const { applyLanguage, translate } = await import('./i18n');
    await applyLanguage(language);
    expect(translate('devices.notices.imported', { a: count, count })).toBe(shown);
  });

  it('name a skipped line in the singular and several lines in the plural', async () => {
    const { applyLanguage, translate } = await import('./i18n');
    await applyLanguage('en-US');
    const skipped = (lines: string, count: number) =>
      `${translate('devices.notices.skipped', { n: count, count })} ${translate('devices.notices.atLines', { lines, count })}`;
    expect(skipped('56', 1)).toBe('1 device is missing device_group or a network-device model and was skipped. (line 56)');
    expect(skipped('3, 9', 2)).toBe('2 devices are missing device_group or network-device model and were skipped. (lines 3, 9)');
    await applyLanguage('zh-CN');
  });
});

describe('language texts loaded on demand', () => {
  const leaves = (tree: object, prefix = ''): string[] =>
    Object.entries(tree).flatMap(([key, value]) => (typeof value === 'object' && value !== null ? leaves(value, `${prefix}${key}.`) : [`${prefix}${key}`]));

  it('starts with the start language only, and switches both ways with every text in place', async () => {
    // A fresh start, without the second language the other unit tests have loaded.
    vi.resetModules();
    const { i18n, translate, applyLanguage } = await import('./i18n');
    const { currentLanguage } = await import('./language');
    const { resources } = await import('../locales');
    expect(i18n.hasResourceBundle('zh-CN', 'translation')).toBe(true);
    expect(i18n.hasResourceBundle('en-US', 'translation')).toBe(false);
    // Asked for in a language not loaded yet, a text reads in the language in force, never as its key.
    expect(translate('sidebar.devices', {}, 'en-US')).toBe(resources['zh-CN'].sidebar.devices);

    for (const language of ['en-US', 'zh-CN', 'en-US'] as const) {
      expect(await applyLanguage(language)).toBe(language);
      expect([currentLanguage(), i18n.language]).toEqual([language, language]);
      // A page's texts read right after the switch, as a page opened only now would read them.
      for (const key of leaves(resources[language])) expect(translate(key), key).not.toBe(key);
      expect(translate('topology.loading')).toBe(resources[language].topology.loading);
      expect(i18n.t('devicePage.card.lastSeen')).toBe(resources[language].devicePage.card.lastSeen);
    }
    expect(await applyLanguage('zh-CN')).toBe('zh-CN');
  });

  it('keeps the last asked language when switches overlap', async () => {
    const { i18n, applyLanguage } = await import('./i18n');
    const { currentLanguage } = await import('./language');
    const first = applyLanguage('en-US');
    const second = applyLanguage('zh-CN');
    await Promise.all([first, second]);
    expect(await second).toBe('zh-CN');
    expect([currentLanguage(), i18n.language]).toEqual(['zh-CN', 'zh-CN']);
  });
});

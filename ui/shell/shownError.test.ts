import { describe, expect, it } from 'vitest';
import { shownError } from './coreErrors';
import { CoreFailure } from './native';

// Whatever a call or a page throws, as each interface language shows it: [what was thrown, en-US, zh-CN].
const SHOWN: Array<[string, unknown, string, string]> = [
  [
    'a failure of a kind the core gave it',
    new CoreFailure('当前用户缺少权限: ipam.sync', 'missingPermission', { permission: 'ipam.sync' }),
    'The current user lacks the permission ipam.sync.',
    '当前用户缺少权限: ipam.sync',
  ],
  ['a free-worded failure of the core', new CoreFailure('NetBox 返回 502'), 'NetBox 返回 502', 'NetBox 返回 502'],
  ['a plain Error', new Error('the workbook has no sheet'), 'the workbook has no sheet', 'the workbook has no sheet'],
  // A bare text in the core's words is still shown by its kind.
  ['a thrown text', '主窗口不存在', 'The main window does not exist.', '主窗口不存在'],
  ['an object with a message', { message: 'socket closed' }, 'socket closed', 'socket closed'],
  ['a number', 42, '42', '42'],
  ['an object without a message', { code: 7 }, 'Unknown error', '未知错误'],
  ['an object whose message is no text', { message: { nested: true } }, 'Unknown error', '未知错误'],
  ['nothing', undefined, 'Unknown error', '未知错误'],
  ['null', null, 'Unknown error', '未知错误'],
  // An empty text stays empty: the caller words what failed instead.
  ['an empty text', '', '', ''],
];

describe('shownError', () => {
  it.each(SHOWN)('shows %s in each language', (_what, thrown, english, chinese) => {
    expect(shownError(thrown, 'en-US')).toBe(english);
    expect(shownError(thrown, 'zh-CN')).toBe(chinese);
  });
});

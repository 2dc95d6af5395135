import { describe, expect, it } from 'vitest';
import { checkPasswordStrength } from './passwordStrength';

const classMessage = '密码需包含大写、小写、数字、特殊字符中的至少 3 类。';
const lengthMessage = '密码至少 8 位，并需包含大写、小写、数字、特殊字符中的至少 3 类。';

describe('checkPasswordStrength', () => {
  it.each([
    ['Abcdefg1', true, null, 3],
    ['abcdefgh1', false, classMessage, 2],
    ['aB1!', false, lengthMessage, 4],
    ['', false, lengthMessage, 0],
    ['abcdefg!1', true, null, 3],
    ['ABCDEFGH', false, classMessage, 1],
    ['密码密码密码Aa', true, null, 3],
    ['Aa1 aaaa', true, null, 4],
  ])('%j', (password, valid, message, classCount) => {
    const check = checkPasswordStrength(password, 'zh-CN');
    expect(check.valid).toBe(valid);
    expect(check.message).toBe(message);
    expect(check.classCount).toBe(classCount);
  });

  it('lists the five rules in order with labels of the language', () => {
    const zh = checkPasswordStrength('abc1', 'zh-CN');
    expect(zh.rules.map((rule) => [rule.id, rule.passed])).toEqual([
      ['length', false],
      ['uppercase', false],
      ['lowercase', true],
      ['number', true],
      ['special', false],
    ]);
    expect(zh.rules.map((rule) => rule.label)).toEqual(['至少 8 位', '包含大写字母', '包含小写字母', '包含数字', '包含特殊字符']);
    const en = checkPasswordStrength('abcdefgh', 'en-US');
    expect(en.rules[0].label).toBe('At least 8 characters');
    expect(en.message).toBe('Password must include at least 3 of uppercase, lowercase, number, and special character classes.');
  });
});

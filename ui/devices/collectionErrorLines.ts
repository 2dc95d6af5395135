import { coreErrorText } from '../shell/coreErrors';
import { storedValueLabel, translate } from '../shell/i18n';
import type { Language } from '../shell/language';

// A collection keeps its failure lines with its result in Chinese (ui/collection/engine.ts): shown (in the collection
// views and a one-click task's device results), each is put in the interface language, its step name and fixed reason from the locales and a core cause from the core's texts.
// A line of another shape (an older record's) is shown as stored.

const LINES: Array<{ pattern: RegExp; key: string; values: string[] }> = [
  { pattern: /^(.+?)采集失败 \((.*?)\): ([\s\S]*)$/, key: 'stepFailed', values: ['step', 'command', 'reason'] },
  { pattern: /^(.+?)采集异常 \((.*?)\): ([\s\S]*)$/, key: 'stepThrew', values: ['step', 'command', 'reason'] },
  { pattern: /^(.+?)输出不完整 \((.*?)\): ([\s\S]*)$/, key: 'stepCut', values: ['step', 'command', 'reason'] },
  { pattern: /^自定义项 "(.*)" 采集异常: ([\s\S]*)$/, key: 'customThrew', values: ['name', 'reason'] },
  { pattern: /^自定义项 "(.*)" 采集失败: ([\s\S]*)$/, key: 'customFailed', values: ['name', 'reason'] },
  { pattern: /^连接设备失败，已停止该设备的采集: ([\s\S]*)$/, key: 'unreachable', values: ['reason'] },
  { pattern: /^采集过程异常: ([\s\S]*)$/, key: 'runThrew', values: ['reason'] },
  { pattern: /^(.+?)采集异常: ([\s\S]*)$/, key: 'stepThrewPlain', values: ['step', 'reason'] },
];

const FIXED = ['noChannel', 'returnedError', 'unknownError', 'unsupported', 'cutShort', 'configCutShort'];
const group = 'collection.errorLines';

/** A reason: one of the collection's fixed texts, else a core text. */
function reasonText(reason: string, language?: Language): string {
  const wanted = reason.trim();
  for (const key of FIXED) {
    if (translate(`${group}.${key}`, {}, 'zh-CN') === wanted) return translate(`${group}.${key}`, {}, language);
  }
  return coreErrorText(reason, language);
}

/** True for a line of one of the shapes a collection stores its failures in. */
export function isCollectionErrorLine(line: string): boolean {
  return LINES.some(({ pattern }) => pattern.test(line.trim()));
}

/** One stored failure line of a collection in the interface language (or `language`). */
export function collectionErrorLine(line: string, language?: Language): string {
  for (const { pattern, key, values } of LINES) {
    const match = pattern.exec(line.trim());
    if (!match) continue;
    const named = Object.fromEntries(
      values.map((name, index) => {
        const value = match[index + 1];
        if (name === 'step') return [name, storedValueLabel(`${group}.steps`, value, language)];
        if (name === 'reason') return [name, reasonText(value, language)];
        return [name, value];
      }),
    );
    return translate(`${group}.${key}`, named, language);
  }
  return reasonText(line, language);
}

import { coreLineText, coreLineTextIn, storedCoreLine } from '../shell/coreErrors';
import type { CoreLine } from '../shell/native';
import { translate } from '../shell/i18n';
import { fillTemplate } from '../shell/templates';
import { storedValueLabel } from '../shell/storedTexts';
import type { Language } from '../shell/language';
import { collectionErrorsZh } from '../locales/collectionErrors';
import { failuresZh } from '../locales/failures';

// A collection keeps its failure lines with its result (ui/collection/engine.ts) as kinded lines: the kind
// "collection.<key>" names the line's wording in the locales, its parameters the step (its stored Chinese name), the
// command or item, and the reason (a core's line with its kind, or one of the collection's fixed texts); the text is
// the Chinese wording, what an older reader shows. Shown (in the collection views and a one-click task's device
// results), each is put in the interface language by its kind. An earlier release stored the Chinese text alone: such
// a line is read by its wording, its core cause by the core's texts; a line of another shape is shown as stored.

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

// The one-click line of a collection some of whose steps failed, stored in Chinese like the failure lines.
const PARTIAL = /^部分成功：(\d+) 项中 (\d+) 项失败（([\s\S]*)）$/;
const STORED_STEP_JOINER = '、';

const LINE_KEYS = ['stepFailed', 'stepThrew', 'stepCut', 'stepThrewPlain', 'customThrew', 'customFailed', 'unreachable', 'runThrew'] as const;
export type CollectionLineKey = (typeof LINE_KEYS)[number];
const KIND_PREFIX = 'collection.';

const FIXED = ['noChannel', 'returnedError', 'unknownError', 'unsupported', 'cutShort', 'configCutShort'] as const;
const group = 'collection.errorLines';

const CUSTOM_STEP = new RegExp(`^${collectionErrorsZh.customStep.replace(/[.*+?^$()|[\]\\]/g, '\\$&').replace('{{name}}', '(.*)')}$`);

/** The step a Linux collection stores a custom item's failure under (Chinese, as earlier releases did). */
export const storedCustomStep = (name: string) => collectionErrorsZh.customStep.replace('{{name}}', () => name);

/** A stored step name in the interface language (or `language`): a custom item's by its label. */
function stepText(step: string, language?: Language): string {
  const custom = CUSTOM_STEP.exec(step);
  if (custom) return translate(`${group}.customStep`, { name: custom[1] }, language);
  return storedValueLabel(`${group}.steps`, step, language);
}

/**
 * A reason: one of the collection's fixed texts, else a core text in the core's wording or in the Chinese wording
 * the line was stored with (a kind the core words in English reads back only by the latter).
 */
function reasonText(reason: string, language?: Language): string {
  const wanted = reason.trim();
  for (const key of FIXED) {
    if (collectionErrorsZh[key] === wanted) return translate(`${group}.${key}`, {}, language);
  }
  const line = storedCoreLine(reason, failuresZh);
  return line ? coreLineText(line, language) : reason;
}

/** The words of a parameter as a person reads them: a core's line by its kind, a reason text as above. */
function paramText(name: string, value: string | CoreLine, language?: Language): string {
  if (typeof value !== 'string') return coreLineText(value, language);
  if (name === 'step') return stepText(value, language);
  if (name === 'reason') return reasonText(value, language);
  return value;
}

/**
 * A failure line of a collection, kept with its kind: `step` a step's stored (Chinese) name, `name` a custom item's,
 * `reason` the core's line with its kind or one of the collection's fixed texts.
 */
export function collectionLine(key: CollectionLineKey, params: { step?: string; command?: string; name?: string; reason: CoreLine | string }): CoreLine {
  const causes: Record<string, CoreLine> = {};
  const words: Record<string, string> = {};
  for (const [name, value] of Object.entries(params)) {
    if (value === undefined) continue;
    if (typeof value !== 'string') causes[name] = value;
    // Stored in Chinese, as the collection's older lines were, whatever the interface language: a core's line in its
    // Chinese wording, from the Chinese tables rather than the texts loaded for the window.
    words[name] = typeof value === 'string' ? value : coreLineTextIn(value, 'zh-CN', failuresZh);
  }
  const line: CoreLine = { text: fillTemplate(collectionErrorsZh[key], words), kind: `${KIND_PREFIX}${key}`, params: words };
  return Object.keys(causes).length > 0 ? { ...line, causes } : line;
}

const lineKeyOf = (line: CoreLine): CollectionLineKey | null => {
  const key = line.kind.startsWith(KIND_PREFIX) ? line.kind.slice(KIND_PREFIX.length) : '';
  return (LINE_KEYS as readonly string[]).includes(key) ? (key as CollectionLineKey) : null;
};

/** True for a line of one of the shapes a collection stores its failures in. */
export function isCollectionErrorLine(line: string): boolean {
  return PARTIAL.test(line.trim()) || LINES.some(({ pattern }) => pattern.test(line.trim()));
}

// How stored failure lines are joined where a text quotes several (a device action's failure, an inspection's line).
export const STORED_LINE_JOINER = '；';

// The most quoting prefixes ("d1: ", an inspection's "…: ") looked behind for a failure line, and what ends each.
const MAX_QUOTING_PREFIXES = 3;
const QUOTING_SEPARATOR = ': ';

/** Whether `reason` is one of the collection's fixed texts or a core text, which end where they are read whole. */
function readsWholeAsReason(reason: string): boolean {
  const wanted = reason.trim();
  return FIXED.some((key) => collectionErrorsZh[key] === wanted) || storedCoreLine(wanted, failuresZh) !== null;
}

/**
 * Whether `text` ends in a failure line's reason (after quoting prefixes such as "d1: ") that is free text, the
 * device's own, which a following part may continue: a fixed or core reason is whole, so the next part is not its.
 */
function endsInReason(text: string): boolean {
  const starts = [0];
  const step = QUOTING_SEPARATOR.length;
  for (let at = text.indexOf(QUOTING_SEPARATOR); at >= 0 && starts.length <= MAX_QUOTING_PREFIXES; at = text.indexOf(QUOTING_SEPARATOR, at + step))
    starts.push(at + step);
  return starts.some((at) =>
    LINES.some(({ pattern, values }) => {
      const match = pattern.exec(text.slice(at).trim());
      return match !== null && !readsWholeAsReason(match[values.indexOf('reason') + 1]);
    }),
  );
}

/**
 * `joined` cut at the "；" that join stored texts, never inside a failure line's reason: a reason is the device's or
 * the core's own text and may hold "；" itself, so a part after a line whose reason it could continue belongs to that
 * line unless it is quoted under one of `subjects` ("d2: …", the ids and names of the devices whose texts an action
 * on several joined) or `startsText(parts, at)` says it starts a text of its own (by default: a failure line).
 */
export function splitStoredLines(
  joined: string,
  {
    subjects = new Set<string>(),
    startsText = (parts, at) => isCollectionErrorLine(parts[at]),
  }: { subjects?: ReadonlySet<string>; startsText?: (parts: readonly string[], at: number) => boolean } = {},
): string[] {
  // A name may hold the separator itself: each place it occurs is tried, up to the longest subject.
  let longest = 0;
  for (const subject of subjects) longest = Math.max(longest, subject.length);
  const underSubject = (part: string) => {
    for (let at = part.indexOf(QUOTING_SEPARATOR); at > 0 && at <= longest; at = part.indexOf(QUOTING_SEPARATOR, at + 1))
      if (subjects.has(part.slice(0, at))) return true;
    return false;
  };
  const parts = joined.split(STORED_LINE_JOINER);
  const texts: string[] = [];
  for (let at = 0; at < parts.length; at += 1) {
    const last = texts.length - 1;
    if (last >= 0 && endsInReason(texts[last]) && !underSubject(parts[at]) && !startsText(parts, at)) texts[last] += `${STORED_LINE_JOINER}${parts[at]}`;
    else texts.push(parts[at]);
  }
  return texts;
}

/** Step names as stored (Chinese, or a custom item's own label), each in the interface language, listed. */
export function stepNamesText(steps: readonly string[], language?: Language): string {
  return steps.map((step) => storedValueLabel(`${group}.steps`, step, language)).join(translate(`${group}.stepJoiner`, {}, language));
}

/** The stored line of a collection with failed steps: how many of how many, and which (their stored names). */
export function partialCollectionLine(total: number, failed: number, steps: readonly string[]): string {
  return fillTemplate(collectionErrorsZh.partial, { total: String(total), failed: String(failed), steps: steps.join(STORED_STEP_JOINER) });
}

/** One stored failure line of a collection in the interface language (or `language`); a core line by its kind. */
export function collectionErrorLine(line: string | CoreLine, language?: Language): string {
  if (typeof line !== 'string') {
    const key = lineKeyOf(line);
    if (!key) return coreLineText(line, language);
    const values = Object.fromEntries(Object.entries(line.params).map(([name, value]) => [name, paramText(name, line.causes?.[name] ?? value, language)]));
    return translate(`${group}.${key}`, values, language);
  }
  const partial = PARTIAL.exec(line.trim());
  if (partial) {
    const [, total, failed, steps] = partial;
    return translate(`${group}.partial`, { total, failed, steps: stepNamesText(steps.split(STORED_STEP_JOINER), language) }, language);
  }
  for (const { pattern, key, values } of LINES) {
    const match = pattern.exec(line.trim());
    if (!match) continue;
    const named = Object.fromEntries(
      values.map((name, index) => {
        const value = match[index + 1];
        if (name === 'step') return [name, stepText(value, language)];
        if (name === 'reason') return [name, reasonText(value, language)];
        return [name, value];
      }),
    );
    return translate(`${group}.${key}`, named, language);
  }
  return reasonText(line, language);
}

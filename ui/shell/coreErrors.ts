import { loadFailureTexts, translate } from './i18n';
import { storedValueLabel } from './storedTexts';
import { fillTemplate } from './templates';
import type { Language } from './language';
import { asCoreLine, CoreFailure, type CoreLine, errorText, OTHER_KIND } from './native';
import coreTextKinds from '../../src/platform/error_kinds.json';

// The failures' texts come with this catalogue: whoever imports it can word a failure at once.
await loadFailureTexts();

// The core words its errors and result lines once, in one language (most in Chinese, a few in English). Each fixed
// text is of a kind: a stable code with named parameters, catalogued with the core's wording in the core's own
// catalogue (src/platform/error_kinds.json), the one list it builds its texts from. The interface shows a kind in its
// own language through the locale key `coreErrors.<code>`; anything else is shown as the core wrote it. A failed call
// brings its kind beside its text (`CoreFailure`), and a line the core returns or stores in a record (a device job's
// error in its result too) comes as a `CoreLine` with its kind: both are shown by that kind, a cause quoted in a
// "{name:text}" place by its own kind, a member of the failure or line under `causes` (an earlier release stored it
// as a line in its place among the parameters; `native.ts` reads both). A bare stored line (what an earlier release wrote) is
// shown as it stands. A text that arrives without its kind is recognised by its catalogue wording: what an earlier
// release stored as text (a collection's failure lines, a task's message, a cause filled in as text) and a failure an
// interface layer passed on as bare text. A parameter is shown as it stands unless its place says
// otherwise: "{name:text}" is itself a core text, "{name:word}" one of the core's words in `coreErrors.words`, and
// "{name:words}" a list of them joined by "、".

/** Every kind of the core: its code and its text as the core words it. */
export const CORE_TEXT_KINDS: Readonly<Record<string, string>> = coreTextKinds;

// Kinds whose text is an older wording of another kind's are shown with that kind's locale text.
const SHOWN_AS: Readonly<Record<string, string>> = {
  sshHandshakeFailed: 'handshake',
  sshPasswordFailed: 'password',
  sshPrivateKeyFailed: 'privateKey',
  sshKeyRefused: 'keyRefused',
  sshAuthenticationFailed: 'authentication',
  sshNoAuthentication: 'noAuthentication',
  sshSessionFailed: 'sessionFailed',
  sshChannelFailed: 'channelFailed',
  sshPtyFailed: 'ptyFailed',
  userMissingToDelete: 'userMissing',
};

// Kinds whose wording has gained a place since an earlier release: a line that release stored without the place
// (kinded without it, or as its text alone) is read by the earlier wording and shown by it, under the locale key
// `coreErrors.earlier.<code>`, rather than with a blank where the place was. A kind the catalogue no longer holds
// is shown by its earlier wording alone.
const EARLIER_WORDINGS: Readonly<Record<string, string>> = {
  'curl.cannotResolve': '无法解析主机名（curl 错误 {code}）',
  'curl.proxyFailed': '无法连接代理服务器（curl 错误 {code}）',
  'curl.refused': '连接被拒绝（curl 错误 {code}）',
  'curl.cannotConnect': '无法建立连接（curl 错误 {code}）',
  'curl.timedOut': '连接或传输超时（curl 错误 {code}）',
  'curl.tooSlow': '传输速度过低，已中止（curl 错误 {code}）',
  'curl.tlsFailed': 'TLS 握手失败（curl 错误 {code}）',
  'curl.certificateRefused': '服务器证书未通过验证（curl 错误 {code}）',
  'curl.loginDenied': '服务器拒绝了登录（curl 错误 {code}）',
  'curl.sendFailed': '发送数据失败（curl 错误 {code}）',
  'curl.receiveFailed': '接收数据失败（curl 错误 {code}）',
  'curl.emptyReply': '服务器没有返回任何数据（curl 错误 {code}）',
  'curl.tooManyRedirects': '重定向次数过多（curl 错误 {code}）',
  'curl.failed': '请求失败（curl 错误 {code}）',
  'ipam.configUnreadable': '数据源配置格式错误: {reason}',
  'document.parseFailed': '文档解析失败: {reason}',
  'argument.memberWrongType': '命令 {command} 的参数 {key} 中有一项应为{required:word}，却是{given:word}',
  // Gone from the catalogue: every argument refusal is now of an argument kind.
  badArgument: 'invalid args `{key}` for command `{command}`: {detail}',
};

/** The locale key of a kind's text. */
export const coreKindKey = (kind: string): string => `coreErrors.${SHOWN_AS[kind] ?? kind}`;

interface Place {
  name: string;
  how?: 'text' | 'word' | 'words';
}

interface KindText {
  kind: string;
  // The locale key it is shown by: the kind's own, or its earlier wording's.
  key: string;
  places: Place[];
  pattern: RegExp;
  literalLength: number;
}

// What a value may look like where its name says so; any other value is any text, as short as the rest allows.
const NUMBER = '(\\d+)';
const VALUE_SHAPES: Readonly<Record<string, string>> = {
  source: '(NetBox|phpIPAM)',
  ...Object.fromEntries(
    ['port', 'ms', 'seconds', 'count', 'added', 'updated', 'failed', 'size', 'limit', 'expected', 'fetched', 'memory', 'passes', 'lanes', 'skipped'].map(
      (name) => [name, NUMBER],
    ),
  ),
};

const PLACE = /\{(\w+)(?::(text|word|words))?\}/g;
const escapeRegExp = (text: string) => text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');

function kindText(kind: string, text: string, key = coreKindKey(kind)): KindText {
  const places: Place[] = [];
  let pattern = '';
  let literalLength = 0;
  let last = 0;
  for (const match of text.matchAll(PLACE)) {
    const literal = text.slice(last, match.index);
    pattern += escapeRegExp(literal);
    literalLength += literal.length;
    const [, name, how] = match;
    // A name met again (a port said twice) must hold the same value.
    const seen = places.findIndex((place) => place.name === name);
    if (seen >= 0) {
      pattern += `\\${seen + 1}`;
    } else {
      places.push({ name, how: how as Place['how'] });
      pattern += VALUE_SHAPES[name] ?? '([\\s\\S]*?)';
    }
    last = (match.index ?? 0) + match[0].length;
  }
  pattern += escapeRegExp(text.slice(last));
  literalLength += text.length - last;
  return { kind, key, places, pattern: new RegExp(`^${pattern}$`), literalLength };
}

interface KindTexts {
  byKind: ReadonlyMap<string, KindText>;
  earlierByKind: ReadonlyMap<string, KindText>;
  // The more of a text is fixed wording, the more specific it is: it is tried first. A kind without fixed wording
  // (a remote side's own words passed on) can be known only by the kind the core gave it.
  bySpecificity: readonly KindText[];
}

// Built at the first text shown, not with the first screen: most starts show no failure.
let kindTexts: KindTexts | null = null;
function catalogue(): KindTexts {
  if (!kindTexts) {
    const current = Object.entries(CORE_TEXT_KINDS).map(([kind, text]) => kindText(kind, text));
    const earlier = Object.entries(EARLIER_WORDINGS).map(([kind, text]) => kindText(kind, text, `coreErrors.earlier.${kind}`));
    kindTexts = {
      byKind: new Map(current.map((entry) => [entry.kind, entry])),
      earlierByKind: new Map(earlier.map((entry) => [entry.kind, entry])),
      bySpecificity: [...current, ...earlier].filter((entry) => entry.literalLength > 0).sort((a, b) => b.literalLength - a.literalLength),
    };
  }
  return kindTexts;
}

/** The kind of a core text and its parameters, found by the kind's catalogue wording. */
export function recogniseCoreText(text: string): { kind: string; params: Record<string, string> } | null {
  for (const entry of catalogue().bySpecificity) {
    const match = entry.pattern.exec(text);
    if (match) return { kind: entry.kind, params: Object.fromEntries(entry.places.map((place, index) => [place.name, match[index + 1] ?? ''])) };
  }
  return null;
}

// How a kind's text is put into words: by the texts loaded for a language (what the window shows), or from one
// language's own table (what a record keeps, whatever texts the window has loaded).
type Say = (key: string, values: Record<string, string>) => string;
const sayIn =
  (language?: Language): Say =>
  (key, values) =>
    translate(key, values, language);

function shownValue(place: Place, param: string | undefined, cause: CoreLine | undefined, language: Language | undefined, say: Say): string {
  if (cause) return lineWords(cause, language, say);
  const value = param ?? '';
  if (place.how === 'text') return textWords(value, language, say);
  if (place.how === 'word') return storedValueLabel('coreErrors.words', value, language);
  if (place.how === 'words') {
    const words = value.split('、').map((word) => storedValueLabel('coreErrors.words', word, language));
    return words.join(say('coreErrors.listJoiner', {}));
  }
  return value;
}

function kindWords(
  kind: string,
  params: Readonly<Record<string, string>>,
  causes: Readonly<Record<string, CoreLine>>,
  language: Language | undefined,
  say: Say,
) {
  const entry = wordingFor(kind, params, causes);
  if (!entry) return null;
  const values = Object.fromEntries(entry.places.map((place) => [place.name, shownValue(place, params[place.name], causes[place.name], language, say)]));
  return say(entry.key, values);
}

// A kind's wording, or its earlier one where the line lacks a place only the current wording has.
function wordingFor(kind: string, params: Readonly<Record<string, string>>, causes: Readonly<Record<string, CoreLine>>) {
  const { byKind, earlierByKind } = catalogue();
  const current = byKind.get(kind);
  const earlier = earlierByKind.get(kind);
  if (!current || !earlier) return current ?? earlier;
  const earlierNames = new Set(earlier.places.map((place) => place.name));
  const lacksNewPlace = current.places.some((place) => !earlierNames.has(place.name) && !params[place.name] && !causes[place.name]);
  return lacksNewPlace ? earlier : current;
}

function lineWords(value: unknown, language: Language | undefined, say: Say): string {
  const line = asCoreLine(value);
  if (line === null || typeof line === 'string') return line ?? '';
  return (line.kind !== OTHER_KIND && kindWords(line.kind, line.params, line.causes ?? {}, language, say)) || line.text;
}

function textWords(message: string, language: Language | undefined, say: Say): string {
  const known = coreKindOf(message);
  return (known && kindWords(known.kind, known.params, {}, language, say)) ?? message;
}

/** A kind of the core with its parameters in the interface's language (or `language`); null for a kind it does not know. */
export function coreKindText(
  kind: string,
  params: Readonly<Record<string, string>>,
  language?: Language,
  causes: Readonly<Record<string, CoreLine>> = {},
): string | null {
  return kindWords(kind, params, causes, language, sayIn(language));
}

/**
 * A line the core returned or a record kept, in the interface's language (or `language`): a kinded line by its kind,
 * a bare text (a record an earlier release wrote) as it stands, anything else as nothing.
 */
export function coreLineText(value: unknown, language?: Language): string {
  return lineWords(value, language, sayIn(language));
}

/**
 * A line of the core as a record keeps it in `language`, worded from that language's failure texts (`texts`, the
 * locale table holding `coreErrors`) rather than from the texts the window has loaded, which are another language's
 * in a session started in it.
 */
export function coreLineTextIn(value: unknown, language: Language, texts: Readonly<Record<string, unknown>>): string {
  const say: Say = (key, values) => fillTemplate(tableText(texts, key), values);
  return lineWords(value, language, say);
}

// A record that words the core's lines in one language (a collection keeps its failure lines in Chinese) keeps the
// locale's wording of a kind, not the core's: where the core words a kind in English, or words it otherwise, only
// the locale's wording tells the kind when such a record is read back as bare text.
const tableCatalogues = new WeakMap<object, readonly KindText[]>();
function tableCatalogue(texts: Readonly<Record<string, unknown>>): readonly KindText[] {
  let found = tableCatalogues.get(texts);
  if (!found) {
    const all: KindText[] = [];
    for (const entry of catalogue().byKind.values()) {
      const wording = tableText(texts, coreKindKey(entry.kind));
      if (!wording) continue;
      // The locale's {{name}} in the core's {name:how}, so that a quoted core text is read in its place too.
      const asCore = wording.replace(/\{\{(\w+)\}\}/g, (_all, name: string) => {
        const how = entry.places.find((place) => place.name === name)?.how;
        return how ? `{${name}:${how}}` : `{${name}}`;
      });
      if (asCore === CORE_TEXT_KINDS[entry.kind]) continue;
      const read = kindText(entry.kind, asCore);
      if (read.literalLength > 0) all.push(read);
    }
    found = all.sort((a, b) => b.literalLength - a.literalLength);
    tableCatalogues.set(texts, found);
  }
  return found;
}

function tableText(texts: Readonly<Record<string, unknown>>, key: string): string {
  let node: unknown = texts;
  for (const part of key.split('.')) node = typeof node === 'object' && node !== null ? (node as Record<string, unknown>)[part] : undefined;
  return typeof node === 'string' ? node : '';
}

/**
 * A core text a record kept, read back as a line with its kind: by the core's wording, else by the wording of
 * `texts` (the locale table the record was worded from); a cause quoted in a text place is read the same way. Null
 * for a text neither wording knows.
 */
export function storedCoreLine(text: string, texts: Readonly<Record<string, unknown>>, depth = 0): CoreLine | null {
  const wanted = text.trim();
  const core = recogniseCoreText(wanted);
  if (core) return { text: wanted, kind: core.kind, params: core.params };
  for (const entry of tableCatalogue(texts)) {
    const match = entry.pattern.exec(wanted);
    if (!match) continue;
    const params: Record<string, string> = {};
    const causes: Record<string, CoreLine> = {};
    entry.places.forEach((place, index) => {
      const value = match[index + 1] ?? '';
      params[place.name] = value;
      const cause = place.how === 'text' && depth < 2 ? storedCoreLine(value, texts, depth + 1) : null;
      if (cause) causes[place.name] = cause;
    });
    return { text: wanted, kind: entry.kind, params, ...(Object.keys(causes).length > 0 ? { causes } : {}) };
  }
  return null;
}

/** The kind of a line the core returned or a record kept; null for a bare text or a free-worded line. */
export function coreLineKind(value: unknown): CoreLine | null {
  const line = asCoreLine(value);
  return line !== null && typeof line !== 'string' && line.kind !== OTHER_KIND ? line : null;
}

/** The kind of a core text as its catalogue wording reads; null for a free-worded one. */
export const coreKindOf = (message: string) => recogniseCoreText(message.trim());

/** A core text in the interface's language (or `language`) when its kind is known, else the text unchanged. */
export function coreErrorText(message: string, language?: Language): string {
  return textWords(message, language, sayIn(language));
}

// A kinded line of the core given where a failure is (a device job's error in its result): not an Error, no message.
function kindedLineIn(error: unknown): CoreLine | null {
  if (error === null || typeof error !== 'object' || error instanceof Error) return null;
  const line = asCoreLine(error);
  return line !== null && typeof line !== 'string' ? line : null;
}

/**
 * A line the core answered with (a device job's error: a kinded line, or the bare text an older record kept) as a
 * failure to throw, worded by `shownError` through its kind; `fallback` (a text of the caller's) when there is none.
 */
export function lineFailure(value: unknown, fallback: string): CoreFailure {
  const line = asCoreLine(value);
  if (line !== null && typeof line !== 'string' && line.text !== '') return new CoreFailure(line.text, line.kind, line.params, line.causes);
  if (typeof line === 'string' && line !== '') return new CoreFailure(line);
  return new CoreFailure(fallback);
}

/**
 * A failure as a line to keep in a record, always with a kind: a failure of the core with its own, anything else as it
 * is shown now under the free-worded kind, so a record written now is never read back by its words.
 */
export function failureLine(error: unknown): CoreLine {
  if (error instanceof CoreFailure) {
    const line: CoreLine = { text: error.message, kind: error.kind, params: error.params };
    return Object.keys(error.causes).length > 0 ? { ...line, causes: error.causes } : line;
  }
  return kindedLineIn(error) ?? { text: shownError(error), kind: OTHER_KIND, params: {} };
}

// Something thrown that carries no text at all: nothing, or an object without a message.
const hasNoText = (error: unknown) =>
  error === null ||
  error === undefined ||
  (typeof error === 'object' && !(error instanceof Error) && typeof (error as { message?: unknown }).message !== 'string');

/**
 * A failure as the user reads it, in the interface's language (or `language`): the one way the interface shows one.
 * A failure of the core by the kind the core gave it (a free-worded one as the core wrote it), an error the interface
 * threw by its own text (already worded in the interface's language, never read for a kind), something without a
 * text as an unknown error. Only a bare text given where a failure is (what an earlier release's core answered or a
 * record kept) is recognised by its catalogue wording. An empty text stays empty, for the caller's own words.
 */
export function shownError(error: unknown, language?: Language): string {
  if (error instanceof CoreFailure) {
    if (error.kind === OTHER_KIND) return error.message;
    return coreKindText(error.kind, error.params, language, error.causes) ?? error.message;
  }
  if (error instanceof Error) return error.message;
  const line = kindedLineIn(error);
  if (line) return coreLineText(line, language);
  if (hasNoText(error)) return translate('errors.unknown', {}, language);
  return coreErrorText(errorText(error), language);
}

/** The kind of an error: the one the core answered with (null for a free-worded one or any other error). */
export function errorKindOf(error: unknown): string | null {
  if (error instanceof CoreFailure) return error.kind === OTHER_KIND ? null : error.kind;
  const line = kindedLineIn(error);
  return line && line.kind !== OTHER_KIND ? line.kind : null;
}

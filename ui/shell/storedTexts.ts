import { storedValueTexts } from '../locales/storedValues';
import { currentLanguage, type Language } from './language';
import { fillTemplate, templateReader, type TemplateReader } from './templates';

// The texts of stored values and of the templates records are written from, in both languages: a record may hold
// either language's wording whichever the interface shows. Apart from the interface's own texts (./i18n.ts), so the
// sign-in screen paints without them; the pages bring them.
const languages = Object.keys(storedValueTexts) as Language[];

function textsOf(language: Language, group: string): Record<string, unknown> {
  let node: unknown = storedValueTexts[language];
  for (const part of group.split('.')) node = typeof node === 'object' && node !== null ? (node as Record<string, unknown>)[part] : undefined;
  return typeof node === 'object' && node !== null ? (node as Record<string, unknown>) : {};
}

/**
 * A stored value that names one entry of a group of texts (a device type, a built-in layer) shown in the
 * interface language: the value may be the entry's id or its text in any language, compared without case or
 * outer blanks. A value the group does not know is shown as stored.
 */
export function storedValueLabel(group: string, value: string, language: Language = currentLanguage()): string {
  const wanted = value.trim().toLowerCase();
  if (!wanted) return value;
  for (const [id, text] of Object.entries(textsOf(language, group))) {
    if (typeof text !== 'string') continue;
    const known =
      id.toLowerCase() === wanted ||
      languages.some((other) => {
        const wording = textsOf(other, group)[id];
        return typeof wording === 'string' && wording.trim().toLowerCase() === wanted;
      });
    if (known) return text;
  }
  return value;
}

/** A text the page writes into a record from a template of a group, in Chinese as records have always held it. */
export function storedText(group: string, key: string, values: Record<string, string | number> = {}): string {
  const template = textsOf('zh-CN', group)[key];
  return fillTemplate(typeof template === 'string' ? template : key, Object.fromEntries(Object.entries(values).map(([name, value]) => [name, String(value)])));
}

// Each group's templates, gathered once and filed by the language they are written in and the first character of
// their fixed start, or, for those that start with a value, the last character of their fixed end (those fixed at
// neither end under ''): a search reads every record's text through them, and most parts of a record (a MAC, an
// address) have no template that could read them, which the files tell at once.
interface StoredTemplate {
  key: string;
  reader: TemplateReader;
  texts: Record<Language, string>;
}
interface PartReading {
  template: StoredTemplate;
  shown: string;
}
interface TemplateFiles {
  byHead: Map<string, StoredTemplate[]>;
  byTail: Map<string, StoredTemplate[]>;
  unfixed: StoredTemplate[];
  /** Whether a text has a part that starts or ends as some template does (null: any text may). */
  mayRead: RegExp | null;
}
interface GroupTemplates {
  filed: Record<Language, TemplateFiles>;
  /** The values its templates hold as lists, stored joined by "、". */
  lists: ReadonlySet<string>;
  /** Whether a template holds the joiner of parts. */
  joined: boolean;
  /** How each part read, per interface language: the template that read it and what it shows as. */
  readParts: Record<Language, Map<string, PartReading | null>>;
}

const groupTemplates = new Map<string, GroupTemplates>();

// The values each group's templates hold as a list (a stack's member names): stored joined by "、", shown as the
// language lists.
const LIST_VALUES: Record<string, string[]> = { stack: ['members'] };
const STORED_LIST_JOINER = '、';

const fileTemplate = (files: Map<string, StoredTemplate[]>, at: string, template: StoredTemplate) => files.set(at, [...(files.get(at) ?? []), template]);

const characterClass = (characters: Iterable<string>) => `[${[...characters].map((c) => c.replace(/[\\\]^-]/g, '\\$&')).join('')}]`;

// One pattern over a whole text before it is cut into lines and parts: most texts have no part that a template of
// the other language could read.
function mayReadPattern(files: TemplateFiles): RegExp | null {
  if (files.unfixed.length > 0) return null;
  const ends = [
    ...(files.byHead.size ? [`(?:^|，)\\s*${characterClass(files.byHead.keys())}`] : []),
    ...(files.byTail.size ? [`${characterClass(files.byTail.keys())}\\s*(?:，|$)`] : []),
  ];
  return new RegExp(ends.length ? ends.join('|') : '(?!)', 'm');
}

function templatesOf(group: string): GroupTemplates {
  let found = groupTemplates.get(group);
  if (!found) {
    const emptyFiles = (): TemplateFiles => ({ byHead: new Map(), byTail: new Map(), unfixed: [], mayRead: null });
    const filed = Object.fromEntries(languages.map((language) => [language, emptyFiles()])) as GroupTemplates['filed'];
    let joined = false;
    const texts = Object.fromEntries(languages.map((language) => [language, textsOf(language, group)])) as Record<Language, Record<string, unknown>>;
    for (const key of Object.keys(texts[languages[0]])) {
      const entry = Object.fromEntries(languages.map((language) => [language, texts[language][key]])) as Record<Language, unknown>;
      if (!languages.every((language) => typeof entry[language] === 'string')) continue;
      for (const language of languages) {
        const reader = templateReader(entry[language] as string);
        const template = { key, reader, texts: entry as Record<Language, string> };
        const files = filed[language];
        if (reader.head) fileTemplate(files.byHead, reader.head.charAt(0), template);
        else if (reader.tail) fileTemplate(files.byTail, reader.tail.charAt(reader.tail.length - 1), template);
        else files.unfixed.push(template);
        joined ||= (entry[language] as string).includes('，');
      }
    }
    for (const files of Object.values(filed)) files.mayRead = mayReadPattern(files);
    const readParts = Object.fromEntries(languages.map((language) => [language, new Map()])) as GroupTemplates['readParts'];
    found = { filed, joined, readParts, lists: new Set(LIST_VALUES[group] ?? []) };
    groupTemplates.set(group, found);
  }
  return found;
}

// What a part read as is kept per group and language: records repeat their parts (a device's name, an interface),
// and a search reads every record. Only parts some template could read are kept. Bounded: emptied when full.
const readPartLimit = 20_000;

// Only another language's templates can change a text: one written from a template of `language` reads as it
// stands. The templates are tried in their table's order within each file; a text matches at most one in practice.
// Null where no template of another language reads the part.
function readPart(templates: GroupTemplates, text: string, language: Language): PartReading | null {
  const memo = templates.readParts[language];
  const known = memo.get(text);
  if (known !== undefined) return known;
  let reading: PartReading | null = null;
  let tried = false;
  search: for (const written of languages) {
    if (written === language) continue;
    const files = templates.filed[written];
    for (const candidates of [files.byHead.get(text.charAt(0)), files.byTail.get(text.charAt(text.length - 1)), files.unfixed]) {
      for (const template of candidates ?? []) {
        tried = true;
        const values = template.reader.read(text);
        if (values) {
          reading = { template, shown: fillTemplate(template.texts[language], listsIn(templates, values, language)) };
          break search;
        }
      }
    }
  }
  if (!tried) return null;
  if (memo.size >= readPartLimit) memo.clear();
  memo.set(text, reading);
  return reading;
}

const storedPartJoiners: Record<Language, string> = { 'zh-CN': '，', 'en-US': ', ' };

/** A template's values with those it holds as lists written as `language` lists them. */
function listsIn(templates: GroupTemplates, values: Record<string, string>, language: Language): Record<string, string> {
  if (templates.lists.size === 0) return values;
  const list = new Intl.ListFormat(language, { style: 'long', type: 'conjunction' });
  return Object.fromEntries(
    Object.entries(values).map(([name, value]) => [
      name,
      templates.lists.has(name) ? list.format(value.split(STORED_LIST_JOINER).map((item) => item.trim())) : value,
    ]),
  );
}

const han = /\p{Script=Han}/u;

// How a line reads in `language`: whole, or part by part where "，" joins parts (null for a part that reads as it
// stands); null where the whole line reads as it stands.
function readLine(templates: GroupTemplates, line: string, language: Language): { parts: string[]; readings: Array<PartReading | null> } | null {
  // Every Chinese template holds Chinese words: a line without them reads the same in English.
  if (language === 'en-US' && !han.test(line)) return null;
  const parts = line.split('，');
  // A line of parts is read whole only where a template holds the joiner itself.
  if (parts.length < 2 || templates.joined) {
    const whole = readPart(templates, line.trim(), language);
    if (whole !== null) return { parts: [line], readings: [whole] };
  }
  if (parts.length < 2) return null;
  const readings = parts.map((part) => readPart(templates, part.trim(), language));
  return readings.every((reading) => reading === null) ? null : { parts, readings };
}

function storedLine(templates: GroupTemplates, line: string, language: Language): string {
  const read = readLine(templates, line, language);
  if (!read) return line;
  if (read.parts.length === 1) return read.readings[0]!.shown;
  return read.readings.map((reading, at) => reading?.shown ?? read.parts[at]).join(storedPartJoiners[language]);
}

// Whether a text may have a part another language's template reads; where not, it is shown as it stands.
const mayBeWorded = (templates: GroupTemplates, text: string, language: Language) =>
  languages.some((written) => written !== language && templates.filed[written].mayRead?.test(text) !== false);

/**
 * A text written into a record from a template of a group (by the page or the core), in the interface language:
 * matched against the template in every language and written again with the same values. Each line is put by
 * itself (a scan adds its line to a description), and a line of such parts joined by "，" part by part; a part or a
 * line no template knows (a user's own) is shown as stored.
 */
export function storedTextLabel(group: string, text: string | null | undefined, language: Language = currentLanguage()): string {
  if (!text) return '';
  const templates = templatesOf(group);
  if (!mayBeWorded(templates, text, language)) return text;
  return text
    .split('\n')
    .map((line) => storedLine(templates, line, language))
    .join('\n');
}

// A group's fixed words in a language, per template (the template's text between its values) and the joiner of
// parts, lower-cased as a search compares them, each with whether it starts or ends its template.
interface FixedWord {
  word: string;
  starts: boolean;
  ends: boolean;
}
interface GroupWords {
  byTemplate: Map<string, FixedWord[]>;
  joiner: FixedWord;
}
const fixedWords = new Map<string, GroupWords>();
function fixedWordsOf(group: string, language: Language): GroupWords {
  const key = `${language} ${group}`;
  let words = fixedWords.get(key);
  if (!words) {
    const byTemplate = new Map<string, FixedWord[]>();
    for (const [id, text] of Object.entries(textsOf(language, group))) {
      if (typeof text !== 'string') continue;
      const parts = text.toLowerCase().split(/\{\{\w+\}\}/);
      byTemplate.set(
        id,
        parts.map((word, at) => ({ word, starts: at === 0, ends: at === parts.length - 1 })).filter(({ word }) => word !== ''),
      );
    }
    words = { byTemplate, joiner: { word: storedPartJoiners[language], starts: false, ends: false } };
    fixedWords.set(key, words);
  }
  return words;
}

// What may stand before a shown template's text (a field's, a line's or a part's start) and after it.
const beforeText = /[\s，]$/;
const afterText = /^[\s,，]/;

// Whether some end of `before` is a start of `after` such that what is left on either side may stand there.
function endMeetsStart(before: string, after: string, mayLeave: (leftBefore: string, leftAfter: string) => boolean): boolean {
  for (let length = 1; length <= Math.min(before.length, after.length); length += 1) {
    if (before.endsWith(after.slice(0, length)) && mayLeave(before.slice(0, before.length - length), after.slice(length))) return true;
  }
  return false;
}

// Whether `needle` may meet one of `words`: hold one, lie inside one, or run into one at either end (past a
// template's first or last word only across what may stand there: a blank, a line break, the joiner of parts).
const wordsMeet = (words: FixedWord[], needle: string) =>
  words.some(
    ({ word, starts, ends }) =>
      word.includes(needle) ||
      needle.includes(word) ||
      endMeetsStart(word, needle, (_inWord, past) => !ends || past === '' || afterText.test(past)) ||
      endMeetsStart(needle, word, (before) => !starts || before === '' || beforeText.test(before)),
  );

/**
 * Whether a search for `needle` (lower-cased) may meet the fixed words a group's templates are shown with in
 * `language` (see `wordsMeet`). A needle that cannot is found in a text as `storedTextLabel` shows it only where it
 * is found in the text as stored, since the shown text is the stored values, each as it stands, between such words
 * (or a line no template reads, as stored). So a search may pass over a record by its stored text and word only the
 * records whose stored text holds the needle.
 */
export function templateWordsMayMeet(group: string, needle: string, language: Language = currentLanguage()): boolean {
  const words = fixedWordsOf(group, language);
  return wordsMeet([words.joiner], needle) || [...words.byTemplate.values()].some((templateWords) => wordsMeet(templateWords, needle));
}

/**
 * Tells, for a record's texts of a group, whether they hold the needle as shown: true or false, or undefined
 * where only writing them as shown can tell. `storedHolds` is whether the record's fields as stored hold it.
 */
export type ShownTextJudge = (texts: Array<string | null | undefined>, storedHolds: boolean) => boolean | undefined;

/**
 * How a search for `needle` (lower-cased) judges texts of a group as `storedTextLabel` shows them in `language`,
 * from their stored form and the words of the templates that read them, without writing them: worked out once
 * per needle, per template (whether the needle lies inside its shown words, so every text it reads holds it; or
 * may meet them). A text no template of another language reads is shown as stored; one whose parts are read only
 * by templates the needle cannot meet holds it as shown only where its stored values do (the stored words of the
 * other language are gone), which is told only by writing it if the stored text holds the needle. So a search
 * writes only the records a template the needle meets reads, or whose stored text holds it.
 */
export function shownTextJudge(group: string, needle: string, language: Language = currentLanguage()): ShownTextJudge {
  const templates = templatesOf(group);
  const words = fixedWordsOf(group, language);
  const joinerMet = wordsMeet([words.joiner], needle);
  const plans = new Map(
    [...words.byTemplate].map(([key, templateWords]) => [
      key,
      { holds: templateWords.some(({ word }) => word.includes(needle)), meets: wordsMeet(templateWords, needle) },
    ]),
  );
  const someMeets = joinerMet || [...plans.values()].some((plan) => plan.meets);
  return (texts, storedHolds) => {
    // Only a part shown with words the needle meets could hold it where the stored text does not.
    if (!storedHolds && !someMeets) return false;
    let worded = false;
    let mustWrite = false;
    for (const text of texts) {
      if (!text || !mayBeWorded(templates, text, language)) continue;
      for (const line of text.split('\n')) {
        const read = readLine(templates, line, language);
        if (!read) continue;
        worded = true;
        if (joinerMet && read.parts.length > 1) mustWrite = true;
        for (const reading of read.readings) {
          const plan = reading && plans.get(reading.template.key);
          if (!plan) continue;
          if (plan.holds) return true;
          // Where the stored text holds the needle, it may be in the words this part is no longer shown with.
          if (plan.meets || storedHolds) mustWrite = true;
        }
      }
    }
    if (!worded) return storedHolds;
    return mustWrite ? undefined : false;
  };
}

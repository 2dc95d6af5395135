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
  reader: TemplateReader;
  texts: Record<Language, string>;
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
  /** Whether a template holds the joiner of parts. */
  joined: boolean;
  /** What each part read as, per interface language. */
  readParts: Record<Language, Map<string, string | null>>;
}

const groupTemplates = new Map<string, GroupTemplates>();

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
        const template = { reader, texts: entry as Record<Language, string> };
        const files = filed[language];
        if (reader.head) fileTemplate(files.byHead, reader.head.charAt(0), template);
        else if (reader.tail) fileTemplate(files.byTail, reader.tail.charAt(reader.tail.length - 1), template);
        else files.unfixed.push(template);
        joined ||= (entry[language] as string).includes('，');
      }
    }
    for (const files of Object.values(filed)) files.mayRead = mayReadPattern(files);
    const readParts = Object.fromEntries(languages.map((language) => [language, new Map()])) as GroupTemplates['readParts'];
    found = { filed, joined, readParts };
    groupTemplates.set(group, found);
  }
  return found;
}

// What a part read as is kept per group and language: records repeat their parts (a device's name, an interface),
// and a search reads every record. Only parts some template could read are kept. Bounded: emptied when full.
const readPartLimit = 20_000;

// Only another language's templates can change a text: one written from a template of `language` reads as it
// stands. The templates are tried in their table's order within each file; a text matches at most one in practice.
function storedPart(templates: GroupTemplates, text: string, language: Language): string | null {
  const memo = templates.readParts[language];
  const known = memo.get(text);
  if (known !== undefined) return known;
  let shown: string | null = null;
  let tried = false;
  search: for (const written of languages) {
    if (written === language) continue;
    const files = templates.filed[written];
    for (const candidates of [files.byHead.get(text.charAt(0)), files.byTail.get(text.charAt(text.length - 1)), files.unfixed]) {
      for (const template of candidates ?? []) {
        tried = true;
        const values = template.reader.read(text);
        if (values) {
          shown = fillTemplate(template.texts[language], values);
          break search;
        }
      }
    }
  }
  if (!tried) return null;
  if (memo.size >= readPartLimit) memo.clear();
  memo.set(text, shown);
  return shown;
}

const storedPartJoiners: Record<Language, string> = { 'zh-CN': '，', 'en-US': ', ' };

const han = /\p{Script=Han}/u;

function storedLine(templates: GroupTemplates, line: string, language: Language): string {
  // Every Chinese template holds Chinese words: a line without them reads the same in English.
  if (language === 'en-US' && !han.test(line)) return line;
  const parts = line.split('，');
  // A line of parts is read whole only where a template holds the joiner itself.
  if (parts.length < 2 || templates.joined) {
    const whole = storedPart(templates, line.trim(), language);
    if (whole !== null) return whole;
  }
  if (parts.length < 2) return line;
  const shown = parts.map((part) => storedPart(templates, part.trim(), language));
  if (shown.every((part) => part === null)) return line;
  return shown.map((part, at) => part ?? parts[at]).join(storedPartJoiners[language]);
}

/**
 * A text written into a record from a template of a group (by the page or the core), in the interface language:
 * matched against the template in every language and written again with the same values. Each line is put by
 * itself (a scan adds its line to a description), and a line of such parts joined by "，" part by part; a part or a
 * line no template knows (a user's own) is shown as stored.
 */
export function storedTextLabel(group: string, text: string | null | undefined, language: Language = currentLanguage()): string {
  if (!text) return '';
  const templates = templatesOf(group);
  if (languages.every((written) => written === language || templates.filed[written].mayRead?.test(text) === false)) return text;
  return text
    .split('\n')
    .map((line) => storedLine(templates, line, language))
    .join('\n');
}

// A group's fixed words in a language (the templates' text between their values, and the joiner of parts),
// lower-cased as a search compares them, each with whether it starts or ends its template.
interface FixedWord {
  word: string;
  starts: boolean;
  ends: boolean;
}
const fixedWords = new Map<string, FixedWord[]>();
function fixedWordsOf(group: string, language: Language): FixedWord[] {
  const key = `${language} ${group}`;
  let words = fixedWords.get(key);
  if (!words) {
    const templates = Object.values(textsOf(language, group)).filter((text): text is string => typeof text === 'string');
    words = templates.flatMap((text) => {
      const parts = text.toLowerCase().split(/\{\{\w+\}\}/);
      return parts.map((word, at) => ({ word, starts: at === 0, ends: at === parts.length - 1 })).filter(({ word }) => word !== '');
    });
    words.push({ word: storedPartJoiners[language], starts: false, ends: false });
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

/**
 * Whether a search for `needle` (lower-cased) may meet the fixed words a group's templates are shown with in
 * `language`: hold one, lie inside one, or run into one at either end (past a template's first or last word only
 * across what may stand there: a blank, a line break, the joiner of parts). A needle that cannot is found in a text
 * as `storedTextLabel` shows it only where it is found in the text as stored, since the shown text is the stored
 * values, each as it stands, between such words (or a line no template reads, as stored). So a search may pass over
 * a record by its stored text and word only the records whose stored text holds the needle.
 */
export function templateWordsMayMeet(group: string, needle: string, language: Language = currentLanguage()): boolean {
  return fixedWordsOf(group, language).some(
    ({ word, starts, ends }) =>
      word.includes(needle) ||
      needle.includes(word) ||
      endMeetsStart(word, needle, (_inWord, past) => !ends || past === '' || afterText.test(past)) ||
      endMeetsStart(needle, word, (before) => !starts || before === '' || beforeText.test(before)),
  );
}

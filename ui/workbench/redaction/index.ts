// Masks secrets in texts and JSON-like values before they reach a model, the run state or a stored artifact.
// The device-configuration forms come from the frame's shared masking table, with this module's marker.
import { en as englishStopWords } from 'stopwords-iso/stopwords-iso.json';
import table from '../../shell/maskSecrets.rules.json';
import { isNetworkWord } from '../../shell/networkVocabulary';

export const REDACTION_MARKER = '[REDACTED]';

// A value that an earlier step already masked is left as it is. A name may close its own quotation (JSON text).
const NOT_MASKED = String.raw`(?!"?\[REDACTED\]|Bearer\s+\[REDACTED\])`;
// A state in brackets where a value would stand ("password: (not set)") is no value.
const NOT_A_STATE = String.raw`(?!\((?:not|none|empty|unset|blank|null|hidden|n/?a|disabled)\b)`;
const NAMES = String.raw`(?:api[\s_-]?key|ssh[\s_-]?key|access[_-]?token|refresh[_-]?token|token|password|enable[_-]?password|private[_-]?key|client[_-]?secret|authorization|cookie|(?:snmp\s+)?community)`;

const ownRules: ReadonlyArray<readonly [RegExp, string]> = [
  [/-----BEGIN (?:[A-Z]+ )?PRIVATE KEY-----[\s\S]*?-----END (?:[A-Z]+ )?PRIVATE KEY-----/g, REDACTION_MARKER],
  [/\bBearer\s+[A-Za-z0-9._~+/=-]+/gi, `Bearer ${REDACTION_MARKER}`],
  [/:\/\/([^\s/:@]+):([^\s/@]+)@/g, `://${REDACTION_MARKER}@`],
  [new RegExp(String.raw`(${NAMES}["']?\s*[=:]\s*)(["'])(.*?)\2`, 'gi'), `$1"${REDACTION_MARKER}"`],
  [new RegExp(String.raw`(${NAMES}["']?\s*[=:]\s*)${NOT_MASKED}${NOT_A_STATE}([^\s,;}\]]+)`, 'gi'), `$1${REDACTION_MARKER}`],
  [
    /\b(password\s+(?:simple|cipher|irreversible-cipher)|secret\s+\d*|community\s+(?:read|write|ro|rw))\s+(?:(?:cipher|simple|plain)\s+)?\S+/gi,
    `$1 ${REDACTION_MARKER}`,
  ],
  [/\b(encrypted\s+password)\s+\S+/gi, `$1 ${REDACTION_MARKER}`],
  [/\b(snmp-agent\s+community\s+(?:read|write))\s+(?:(?:cipher|simple|plain)\s+)?\S+/gi, `$1 ${REDACTION_MARKER}`],
];

// The shared table's device forms keep their key words and replace only the value ("$1$2***$3").
const deviceRules: ReadonlyArray<readonly [RegExp, string]> = table.rules
  .filter((rule) => rule.replacement.startsWith('$1'))
  .map((rule) => [new RegExp(rule.pattern, rule.flags), rule.replacement.replace('***', REDACTION_MARKER)] as const);

const allRules = [...ownRules, ...deviceRules];

/** The text with every secret it holds replaced by the marker. */
export function redactText(text: string): string {
  let masked = text;
  for (const [pattern, replacement] of allRules) masked = masked.replace(pattern, replacement);
  return masked;
}

// What a rule took away from a match: the match less what its replacement kept at either end, less separators.
function removedPart(whole: string, replaced: string): string {
  let start = 0;
  while (start < whole.length && start < replaced.length && whole[start] === replaced[start]) start += 1;
  let end = 0;
  while (end < whole.length - start && end < replaced.length - start && whole.at(-1 - end) === replaced.at(-1 - end)) end += 1;
  return whole.slice(start, whole.length - end).replace(/^[\s'":=]+|[\s'":=]+$/g, '');
}

// A value made only of letters is spread through a text only when it could hardly be prose a rule misread: long enough,
// and neither a word of the English dictionary, an English stop word nor a word of the trade (a vendor, a protocol, a
// configuration's keyword, an interface's name), each part of it alike ("irreversible-cipher", "SecurityName").
// Masking "you", "off" or "Huawei" wherever it is quoted would blank that word all through an answer; "letmein" would
// blank nothing else. Chinese is masked where it stands, never spread.
const SPREAD_LETTERS_FROM = 6;
const stopWords = new Set(englishStopWords);

// The dictionary (2.7 MB) is read only when a value needs it, on a turn whose question states one.
let dictionary: Promise<EnglishWords> | undefined;
const englishWords = () => (dictionary ??= import('word-list/words.txt?raw').then(({ default: text }) => new EnglishWords(text)));

/** The package's word list, one lower-case word a line, looked up by halving; the few lines out of order are kept apart. */
class EnglishWords {
  private readonly stray = new Set<string>();
  constructor(private readonly text: string) {
    let previous = '';
    for (let start = 0; start < text.length;) {
      const end = lineEnd(text, start);
      const word = text.slice(start, end);
      if (word < previous) this.stray.add(word).add(previous);
      previous = word;
      start = end + 1;
    }
  }
  has(word: string): boolean {
    if (this.stray.has(word)) return true;
    let low = 0;
    let high = this.text.length;
    while (low < high) {
      const middle = (low + high) >> 1;
      const start = this.text.lastIndexOf('\n', middle - 1) + 1;
      const end = lineEnd(this.text, start);
      const line = this.text.slice(start, end);
      if (line === word) return true;
      if (line < word) low = end + 1;
      else high = start;
    }
    return false;
  }
}

function lineEnd(text: string, start: number): number {
  const end = text.indexOf('\n', start);
  return end < 0 ? text.length : end;
}

// A value of letters, maybe several words joined by blanks, dashes or capitals ("irreversible-cipher", "SecurityName").
const LETTERS_ONLY = /^[([]?(\p{L}+(?:[\s-]+\p{L}+)*)[)\].,;:!?，。；：！？、）]?$/u;
// Parts shorter than this, in a value of several, make a pass phrase ("LetMeIn") rather than a keyword.
const KEYWORD_PART_FROM = 4;

// true: spread; false: never spread; words: spread unless each is a dictionary or stop word.
function spreadVerdict(secret: string): boolean | string[] {
  // Chinese is written without spaces: a run of Han characters may be any phrase of the sentence.
  if (/\p{Script=Han}/u.test(secret)) return false;
  const letters = LETTERS_ONLY.exec(secret)?.[1];
  if (letters === undefined) return true;
  const parts = letters
    .split(/[\s-]+/)
    .flatMap((part) => part.split(/(?<=\p{Ll})(?=\p{Lu})/u))
    .map((part) => part.toLowerCase());
  const unknown = parts.filter((part) => !isNetworkWord(part));
  if (unknown.length === 0) return false;
  if (parts.length === 1) return [...parts[0]].length < SPREAD_LETTERS_FROM || stopWords.has(parts[0]) ? false : parts;
  return unknown.some((part) => [...part].length < KEYWORD_PART_FROM) ? true : unknown;
}

/** The secret values `redactText` masks in the text, as they stand in it, less those that may be ordinary words. */
export async function secretsIn(text: string): Promise<string[]> {
  const found = new Map<string, boolean | string[]>();
  let masked = text;
  for (const [pattern, replacement] of allRules) {
    const single = new RegExp(pattern.source, pattern.flags.replace('g', ''));
    masked = masked.replace(pattern, (whole: string) => {
      const replaced = whole.replace(single, replacement);
      const secret = removedPart(whole, replaced);
      if (secret && !secret.includes(REDACTION_MARKER)) found.set(secret, spreadVerdict(secret));
      return replaced;
    });
  }
  const words = [...found.values()].some(Array.isArray) ? await englishWords() : undefined;
  const isWord = (word: string) => stopWords.has(word) || words!.has(word);
  return [...found].filter(([, verdict]) => verdict === true || (Array.isArray(verdict) && !verdict.every(isWord))).map(([secret]) => secret);
}

const escapedForPattern = (text: string) => text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');

/**
 * A masker for texts that may quote the given secrets in another form (trimmed, spaces collapsed, a part of the
 * text they came from): each secret is replaced wherever it stands as a whole word run, whatever its spacing.
 */
export function secretMasker(secrets: readonly string[]): (text: string) => string {
  const patterns = secrets.map((secret) => {
    const body = secret.trim().split(/\s+/).map(escapedForPattern).join('\\s+');
    const before = /^\w/.test(secret.trim()) ? '(?<!\\w)' : '';
    const after = /\w$/.test(secret.trim()) ? '(?!\\w)' : '';
    // A word of letters is the same word capitalised at a sentence's start or shouted.
    return new RegExp(`${before}${body}${after}`, /^[\p{L}\s-]+$/u.test(secret.trim()) ? 'giu' : 'g');
  });
  return (text) => patterns.reduce((masked, pattern) => masked.replace(pattern, REDACTION_MARKER), text);
}

const SENSITIVE_NAMES = new Set([
  'apikey',
  'accesstoken',
  'refreshtoken',
  'token',
  'password',
  'enablepassword',
  'privatekey',
  'secret',
  'clientsecret',
  'authorization',
  'cookie',
  'setcookie',
  'community',
  'snmpcommunity',
  'sshkey',
  'encryptedpassword',
]);

export function isSensitiveFieldName(name: string): boolean {
  return SENSITIVE_NAMES.has(name.replace(/[^A-Za-z0-9]/g, '').toLowerCase());
}

/** A copy of the value with every string masked and every sensitive field holding the marker; the input stays. */
export function redactObject<T>(value: T): T {
  const copies = new Map<object, unknown>();
  const walk = (item: unknown): unknown => {
    if (typeof item === 'string') return redactText(item);
    if (typeof item !== 'object' || item === null || item instanceof Date) return item;
    const known = copies.get(item);
    if (known !== undefined) return known;
    if (Array.isArray(item)) {
      const copy: unknown[] = [];
      copies.set(item, copy);
      for (const element of item) copy.push(walk(element));
      return copy;
    }
    const copy: Record<string, unknown> = {};
    copies.set(item, copy);
    for (const [key, field] of Object.entries(item)) copy[key] = isSensitiveFieldName(key) ? REDACTION_MARKER : walk(field);
    return copy;
  };
  return walk(value) as T;
}

// The only commands the workbench sends to a device on its own: single, deterministic reads. Anything that
// could change state, write a file, spawn a shell, read a secret or never end is refused before a device is
// contacted, with the reason. The core applies the same rules to every read the workbench asks it to run
// (src/device_cli/read_only_command.cpp); readOnly.cases.json holds the cases both must agree on.

/** Why a command is not a read the workbench may run. */
export type ReadOnlyRefusal =
  | 'empty'
  | 'too_long'
  | 'control_character'
  | 'shell_syntax'
  | 'not_a_read'
  | 'changes_state'
  | 'output_filter'
  | 'ip_subcommand'
  | 'file_not_readable'
  | 'writes_storage'
  | 'unbounded';

export const MAX_READ_COMMAND_CHARS = 512;
const MAX_LINES = 10000;
const MAX_PINGS = 100;

// Words that change a device or a host wherever they stand in the command.
const CHANGING_WORDS = new Set([
  'configure',
  'conf',
  'system-view',
  'reboot',
  'reload',
  'shutdown',
  'undo',
  'delete',
  'erase',
  'write',
  'copy',
  'commit',
  'install',
  'request',
  'set',
  'rm',
  'mv',
  'kill',
  'format',
  'reset',
  'clear',
  'save',
  'debug',
  'debugging',
  'exec',
  'eval',
  'sudo',
  'su',
  'tee',
  'dd',
  'mkdir',
  'rmdir',
  'chmod',
  'chown',
  'xargs',
  'sh',
  'bash',
]);
const READ_VERBS = new Set([
  'show',
  'display',
  'ping',
  'traceroute',
  'tracert',
  'cat',
  'ip',
  'ss',
  'df',
  'free',
  'uptime',
  'journalctl',
  'systemctl',
  'grep',
  'head',
  'tail',
]);
// What may follow a "|": output filters of device CLIs and the harmless text tools.
const OUTPUT_FILTERS = new Set([
  'include',
  'exclude',
  'begin',
  'section',
  'count',
  'match',
  'except',
  'no-more',
  'last',
  'grep',
  'head',
  'tail',
  'wc',
  'sort',
  'uniq',
]);
// A device file system or a transfer URL: a "display ... flash:/x" writes the output there.
const STORAGE = /^(?:flash|cfcard|sdcard|sd\d*|usb\d*|bootflash|slot\d+|disk\d*|harddisk|nvram|bootdisk|cf|tftp|ftp|sftp|scp|http|https|file):/i;
// A file name ("diag.txt"): a display that names one writes its output to the device's storage.
const FILE_NAME = /^[^/]*\.(?:txt|log|cfg|conf|zip|tar|gz|tgz|bin|cc|dat|xml|json|csv|pcap|cap|bak|db|tmp|out|diag)$/i;
// A character that ends a line or steers a terminal: C0 and C1 controls (NEL among them), DEL, and the line and
// paragraph separators. A device may take any of them as the end of a command. Also the invisible ones (zero-width
// and direction marks, spaces other than " "): the command approved must be the command seen.
const LINE_BREAK_OR_CONTROL = /[\u0000-\u001f\u007f-\u00a0\u00ad\u061c\u1680\u180e\u2000-\u200f\u2028-\u202f\u205f-\u206f\u3000\ufeff\ufff9-\ufffb]/;

/**
 * The timing options of ping and traceroute, each with the largest value that keeps the read short however the
 * device reads it: "-t" is Huawei's and H3C's reply time-out in milliseconds (Linux's TTL, which stays below it),
 * "-W" and "timeout" a time-out and "-i" and "interval" a gap in seconds, "-m" Huawei's gap in milliseconds (a mark
 * on Linux). A value that is not a number is refused, except a ping's "-i", which names an interface on VRP.
 */
interface TimingOption {
  name: string;
  most: number;
  mayName?: boolean;
  pair?: boolean;
}
const PING_TIMING: TimingOption[] = [
  { name: '-t', most: 2000 },
  { name: '-W', most: 2 },
  { name: '-w', most: 100 },
  { name: '-i', most: 1, mayName: true },
  { name: '-m', most: 1000 },
  { name: 'timeout', most: 2 },
  { name: 'wait', most: 2 },
  { name: 'interval', most: 1 },
];
// traceroute waits in seconds (Linux, Cisco's "timeout", Junos's "wait"); tracert in milliseconds (VRP, Comware).
const TRACEROUTE_TIMING: TimingOption[] = [
  { name: '-w', most: 5 },
  { name: '-q', most: 5 },
  { name: '-m', most: 64 },
  { name: 'timeout', most: 5 },
  { name: 'probe', most: 5 },
  { name: 'wait', most: 5 },
  { name: 'ttl', most: 64, pair: true },
];
const TRACERT_TIMING: TimingOption[] = [
  { name: '-w', most: 5000 },
  { name: '-q', most: 5 },
  { name: '-m', most: 64 },
  { name: '-h', most: 64 },
];
// The other options each command may carry: none of them lengthens the run. Any option not listed (a pause
// between probes, a long form, letters run together) is refused, since it may.
const PING_OPTIONS = new Set(['-c', '-a', '-s', '-I', '-p', '-n', '-q', '-4', '-6', '-v', '-d', '-D', '-O', '-h', '-tos', '-vpn-instance']);
const TRACEROUTE_OPTIONS = new Set([
  '-n',
  '-I',
  '-T',
  '-U',
  '-4',
  '-6',
  '-F',
  '-e',
  '-A',
  '-d',
  '-r',
  '-i',
  '-s',
  '-f',
  '-p',
  '-t',
  '-g',
  '-N',
  '-M',
  '-O',
  '-P',
  '-V',
]);
const TRACERT_OPTIONS = new Set(['-a', '-f', '-p', '-v', '-i', '-s', '-name', '-vpn-instance']);

const numberWithin = (text: string | undefined, most: number): boolean => !!text && text.length <= 8 && /^\d+(?:\.\d+)?$/.test(text) && Number(text) <= most;
// An interface name, never a number a device could still read ("1e9", "0x10", "inf", "nan").
const interfaceName = (text: string): boolean => /^[A-Za-z]/.test(text) && !/^(?:inf|nan)/i.test(text);

/** Every dashed word of `args` a known option, or a timing option joined to a number ("-W2"). */
function optionsKnown(args: string[], timing: TimingOption[], others: Set<string>): boolean {
  return args.every(
    (word) =>
      !word.startsWith('-') ||
      others.has(word) ||
      /^-c\d+$/.test(word) ||
      timing.some(
        (option) =>
          word === option.name || (option.name.startsWith('-') && word.startsWith(option.name) && /^\d+(?:\.\d+)?$/.test(word.slice(option.name.length))),
      ),
  );
}

/** A host to probe: without one some CLIs ask for it and wait. */
const hasTarget = (args: string[]): boolean => args.some((word) => !word.startsWith('-') && !/^(?:ip|ipv6)$/i.test(word));

/** Every timing option of `args` within its bound ("-W 2", "-W2", "timeout 2"); false when one is not. */
function timingWithin(args: string[], options: TimingOption[]): boolean {
  for (let i = 0; i < args.length; i += 1) {
    const lower = args[i].toLowerCase();
    for (const option of options) {
      const dashed = option.name.startsWith('-');
      const word = dashed ? args[i] : lower;
      if (word === option.name) {
        const value = args[i + 1];
        if (value === undefined) return false;
        if (!numberWithin(value, option.most) && !(option.mayName && interfaceName(value))) return false;
        i += 1;
        // Cisco's "ttl <min> <max>": the second number is bounded too.
        if (option.pair && /^\d/.test(args[i + 1] ?? '')) {
          if (!numberWithin(args[i + 1], option.most)) return false;
          i += 1;
        }
        break;
      }
      if (dashed && word.startsWith(option.name) && /^[\d.]+$/.test(word.slice(option.name.length))) {
        if (!numberWithin(word.slice(option.name.length), option.most)) return false;
        break;
      }
    }
  }
  return true;
}

// "ip": the options that only shape the output, the objects it may read, and its read verbs.
const IP_OPTIONS = new Set([
  '-4',
  '-6',
  '-s',
  '-stats',
  '-statistics',
  '-d',
  '-details',
  '-br',
  '-brief',
  '-o',
  '-oneline',
  '-c',
  '-color',
  '-j',
  '-json',
  '-p',
  '-pretty',
  '-h',
  '-human',
]);
const IP_OBJECTS = new Set([
  'address',
  'addr',
  'a',
  'link',
  'l',
  'route',
  'ro',
  'r',
  'neigh',
  'neighbor',
  'neighbour',
  'n',
  'rule',
  'ru',
  'maddress',
  'maddr',
  'mroute',
  'netns',
  'vrf',
  'netconf',
]);
const IP_READS = new Set(['show', 'sh', 'list', 'ls', 'lst', 'get']);
// The files a read may name: small system facts anywhere it runs, logs for the line readers and cat.
const SYSTEM_FILES = [
  /^\/proc\/(?:cpuinfo|meminfo|loadavg|uptime|version|mounts|partitions|stat|vmstat|diskstats|interrupts|net\/[a-z0-9_]+)$/,
  /^\/etc\/(?:os-release|lsb-release|hostname|hosts|resolv\.conf|issue|debian_version|redhat-release|centos-release|fstab|network\/interfaces|sysconfig\/network-scripts\/ifcfg-[A-Za-z0-9_.-]+|netplan\/[A-Za-z0-9_.-]+\.ya?ml)$/,
  /^\/sys\/class\/net\/[A-Za-z0-9_.-]+\/(?:operstate|speed|duplex|mtu|address|carrier|statistics\/[a-z_]+)$/,
];
const LOG_FILE = /^\/var\/log\/[A-Za-z0-9_.\/-]+$/;

function readableFile(path: string): boolean {
  if (path.split('/').some((part) => part === '.' || part === '..')) return false;
  return SYSTEM_FILES.some((pattern) => pattern.test(path)) || LOG_FILE.test(path);
}

const countOf = (text: string | undefined, limit: number): boolean => !!text && /^\d{1,6}$/.test(text) && Number(text) >= 1 && Number(text) <= limit;

/**
 * The command's stages (split at "|"), each a list of words with quotes removed. Outside quotes only plain
 * words pass: no chaining, redirection, substitution, expansion or escape; inside double quotes no "$", "`"
 * or "\". Undefined when the command uses any of those.
 */
function stagesOf(command: string): string[][] | undefined {
  const stages: string[][] = [[]];
  let word: string | null = null;
  let quote: "'" | '"' | null = null;
  for (const ch of command) {
    const stage = stages[stages.length - 1];
    if (quote) {
      if (ch === quote) quote = null;
      else if (quote === '"' && (ch === '$' || ch === '`' || ch === '\\')) return undefined;
      else word += ch;
      continue;
    }
    if (ch === "'" || ch === '"') {
      quote = ch;
      word ??= '';
    } else if (ch === ' ') {
      if (word !== null) stage.push(word);
      word = null;
    } else if (ch === '|') {
      if (word !== null) stage.push(word);
      word = null;
      if (stage.length === 0) return undefined;
      stages.push([]);
    } else if (';&<>`$(){}*?~[]\\'.includes(ch)) {
      return undefined;
    } else {
      word = (word ?? '') + ch;
    }
  }
  if (quote) return undefined;
  if (word !== null) stages[stages.length - 1].push(word);
  return stages[stages.length - 1].length === 0 ? undefined : stages;
}

/** A line count option of head, tail or journalctl at `words[i]`: the number of words it takes, or 0. */
function lineCountOption(words: string[], i: number): number {
  const word = words[i];
  if ((word === '-n' || word === '--lines') && countOf(words[i + 1], MAX_LINES)) return 2;
  const joined = /^(?:-n|--lines=|-)(\d+)$/.exec(word);
  return joined && countOf(joined[1], MAX_LINES) ? 1 : 0;
}

/** head or tail: line counts only, never bytes or following; files only as the first stage. */
function checkLineReader(words: string[], first: boolean): ReadOnlyRefusal | null {
  const files: string[] = [];
  for (let i = 1; i < words.length;) {
    const taken = lineCountOption(words, i);
    if (taken) {
      i += taken;
      continue;
    }
    if (words[i].startsWith('-')) return 'unbounded';
    files.push(words[i]);
    i += 1;
  }
  if (first ? files.length === 0 || !files.every(readableFile) : files.length > 0) return 'file_not_readable';
  return null;
}

/** grep: plain options, one pattern, then files (only as the first stage); never recursive. */
function checkGrep(words: string[], first: boolean): ReadOnlyRefusal | null {
  const rest: string[] = [];
  for (let i = 1; i < words.length; i += 1) {
    const word = words[i];
    if (rest.length === 0 && /^-[ivncwEFhoHlx]+$/.test(word)) continue;
    if (rest.length === 0 && /^-[mABC]$/.test(word) && countOf(words[i + 1], MAX_LINES)) {
      i += 1;
      continue;
    }
    if (rest.length === 0 && word.startsWith('-')) return 'file_not_readable';
    rest.push(word);
  }
  const files = rest.slice(1);
  if (rest.length === 0) return 'not_a_read';
  if (first ? files.length === 0 || !files.every(readableFile) : files.length > 0) return 'file_not_readable';
  return null;
}

/** ip: output options, a known object, then nothing or a read verb (never exec, batch files or namespaces). */
function checkIp(words: string[]): ReadOnlyRefusal | null {
  let i = 1;
  while (i < words.length && words[i].startsWith('-')) {
    if (!IP_OPTIONS.has(words[i].toLowerCase())) return 'ip_subcommand';
    i += 1;
  }
  if (!IP_OBJECTS.has(words[i]?.toLowerCase() ?? '')) return 'ip_subcommand';
  const verb = words[i + 1]?.toLowerCase();
  return verb === undefined || IP_READS.has(verb) ? null : 'ip_subcommand';
}

function checkFirstStage(words: string[]): ReadOnlyRefusal | null {
  const verb = words[0].toLowerCase();
  const args = words.slice(1);
  switch (verb) {
    case 'show':
    case 'display': {
      // "display diagnostic-information <name>" saves the report to a file on the device.
      const diagnostic = args.findIndex((word) => word.toLowerCase() === 'diagnostic-information');
      if (diagnostic >= 0 && diagnostic < args.length - 1) return 'writes_storage';
      return args.some((word) => STORAGE.test(word) || word.includes(':/') || FILE_NAME.test(word)) ? 'writes_storage' : null;
    }
    case 'ping': {
      if (!hasTarget(args) || !optionsKnown(args, PING_TIMING, PING_OPTIONS) || !timingWithin(args, PING_TIMING)) return 'unbounded';
      // Every count given is bounded: a device takes the last of two.
      const counts: (string | undefined)[] = [];
      args.forEach((word, i) => {
        if (word === '-c' || word.toLowerCase() === 'repeat' || word.toLowerCase() === 'count') counts.push(args[i + 1]);
        else if (/^-c\d+$/.test(word)) counts.push(word.slice(2));
      });
      return counts.length > 0 && counts.every((count) => countOf(count, MAX_PINGS)) ? null : 'unbounded';
    }
    case 'traceroute':
      return hasTarget(args) && optionsKnown(args, TRACEROUTE_TIMING, TRACEROUTE_OPTIONS) && timingWithin(args, TRACEROUTE_TIMING) ? null : 'unbounded';
    case 'tracert':
      return hasTarget(args) && optionsKnown(args, TRACERT_TIMING, TRACERT_OPTIONS) && timingWithin(args, TRACERT_TIMING) ? null : 'unbounded';
    case 'df':
    case 'uptime':
      return null;
    case 'cat':
      if (args.length === 0 || args.some((word) => word.startsWith('-'))) return 'file_not_readable';
      return args.every(readableFile) ? null : 'file_not_readable';
    case 'head':
    case 'tail':
      return checkLineReader(words, true);
    case 'grep':
      return checkGrep(words, true);
    case 'ip':
      return checkIp(words);
    case 'ss':
      return args.some((word) => word === '-K' || word === '--kill' || word === '-E' || word === '--events' || /^-[A-Za-z]*K/.test(word))
        ? 'changes_state'
        : null;
    case 'free':
      return args.some((word) => /^-[A-Za-z]*[sc]/.test(word) || word.startsWith('--seconds') || word.startsWith('--count')) ? 'unbounded' : null;
    case 'journalctl':
      if (args.some((word) => /^--(?:vacuum|rotate|flush|sync|relinquish|smart-relinquish|setup-keys|update-catalog)/.test(word))) return 'changes_state';
      return args.some((word) => word === '--follow' || /^-[A-Za-z]*f/.test(word)) ? 'unbounded' : null;
    case 'systemctl':
      return args[0]?.toLowerCase() === 'status' ? null : 'changes_state';
    default:
      return 'not_a_read';
  }
}

function checkFilter(words: string[]): ReadOnlyRefusal | null {
  const verb = words[0].toLowerCase();
  if (!OUTPUT_FILTERS.has(verb)) return 'output_filter';
  if (verb === 'head' || verb === 'tail') return checkLineReader(words, false);
  if (verb === 'grep') return checkGrep(words, false);
  if (verb === 'wc' || verb === 'sort' || verb === 'uniq') {
    const args = words.slice(1);
    if (args.some((word) => !word.startsWith('-'))) return 'file_not_readable';
    if (verb === 'sort' && args.some((word) => /^-[A-Za-z]*o/.test(word) || word.startsWith('--output'))) return 'file_not_readable';
  }
  return null;
}

/** Why `command` is not a read the workbench may run, or null when it is one. */
export function readOnlyRefusal(command: unknown): ReadOnlyRefusal | null {
  if (typeof command !== 'string') return 'empty';
  // Only the blanks an edit leaves at the ends are let go before the check; anything else is looked at.
  if (LINE_BREAK_OR_CONTROL.test(command.replace(/^[ \t\r\n]+|[ \t\r\n]+$/g, ''))) return 'control_character';
  const trimmed = command.trim();
  if (!trimmed) return 'empty';
  if (trimmed.length > MAX_READ_COMMAND_CHARS) return 'too_long';
  const stages = stagesOf(trimmed);
  if (!stages) return 'shell_syntax';
  if (stages.some((words) => words.some((word) => CHANGING_WORDS.has(word.toLowerCase())))) return 'changes_state';
  if (!READ_VERBS.has(stages[0][0].toLowerCase())) return 'not_a_read';
  return (
    checkFirstStage(stages[0]) ??
    stages
      .slice(1)
      .map(checkFilter)
      .find((refusal) => refusal !== null) ??
    null
  );
}

export function isReadOnlyCommand(command: unknown): boolean {
  return readOnlyRefusal(command) === null;
}

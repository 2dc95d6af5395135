// When a CLI refused a command, the same test the core's CLI error extraction makes (both are checked against
// cliRefusal.cases.json): right after the command, a refusal phrase at the start of a line once its error marker
// ("%", "Error:", SR OS's "MINOR:") is taken off, a Unix shell's "command not found", a line opening with "Error:" and words, or
// "% " opening the answer. A log line that mentions an error ("sshd[812]: error: …"), a counter ("Error: 0") or a
// line inside the output ("Error: connection refused" continuing a journal message) is data, not a refusal.

const REFUSAL_PHRASES = [
  'unrecognized command',
  'unknown command',
  'incomplete command',
  'invalid input',
  'invalid command',
  'ambiguous command',
  'wrong parameter',
  'too many parameters',
  'syntax error',
  'missing argument',
  'invalid value',
  'permission denied',
  'you do not have permission',
  'unavailable command',
  'command not found',
  'parsing error',
  'cli command not allowed',
  'bad command',
];
const SHELLS = ['bash:', '-bash:', 'sh:', '-sh:', 'zsh:'];
const SHELL_REFUSALS = ['not found', 'unknown command', 'permission denied', 'command not found'];

// "Error:", and SR OS's severities "MINOR:", "MAJOR:", "CRITICAL:".
const errorMarker = /^(?:error|minor|major|critical):/;

function withoutErrorMarker(lower: string): string {
  const body = lower.replace(/^(?:%\s*)+/, '');
  const marker = errorMarker.exec(body);
  return marker ? body.slice(marker[0].length).trim() : body;
}

function isRefusalLine(lower: string, firstLine: boolean): boolean {
  const body = withoutErrorMarker(lower);
  if (REFUSAL_PHRASES.some((phrase) => body.startsWith(phrase))) return true;
  if (SHELLS.some((shell) => lower.startsWith(shell)) && SHELL_REFUSALS.some((refusal) => lower.endsWith(refusal))) return true;
  // A line that opens with "Error:" and words is the CLI refusing the command, whatever it says ("Error: 0" is a
  // counter); a "% " message opening the answer is too.
  if (lower.startsWith('error:') && /^[a-z]/.test(body)) return true;
  return firstLine && lower.startsWith('% ');
}

// What may stand between the command and its refusal: the caret line under the command, a device notice
// ("Info: The max number of VTY users is 5."), and the echoed command: the first line when it carries no time of
// day, or a prompt with the command after it. Anything else is the command's output, and a line inside output is never the device refusing.
const caretLine = /^\^+$/;
const notice = /^(?:info|warning|notice)\s*:/i;
const timeOfDay = /(?<!\d)\d{1,2}:\d{2}:\d{2}(?!\d)/;
// A prompt with the command typed after it ("<SW1>display foo", "[SW1]foo", "SW1#show foo", "admin@ex> show foo",
// SR OS's and SR Linux's "A:PE-1# show foo", "*A:PE-1>config# info").
const promptEcho = /^(?:<[^>]*>|\[[^\]]*\]|\*?[\w.@():-]+[#>])/;

/** The line (trimmed, as written) in which the CLI refuses the command right after it, or null. */
export function cliRefusalLine(output: string): string | null {
  let firstLine = true;
  for (const line of output.split('\n')) {
    const trimmed = line.trim();
    if (!trimmed) continue;
    if (isRefusalLine(trimmed.toLowerCase(), firstLine)) return trimmed;
    const echo = (firstLine && !timeOfDay.test(trimmed)) || promptEcho.test(trimmed);
    firstLine = false;
    if (!caretLine.test(trimmed) && !notice.test(trimmed) && !echo) return null;
  }
  return null;
}

// The only commands the workbench sends to a device on its own: single, deterministic reads. Anything that
// could change state, write a file, spawn a shell or never end is refused before a device is contacted.

// Chaining, substitution and any redirection that is not a pipe.
const CHAINING = /[\n\r;]|&&|\|\||`|\$\(|(?<!\|)>/;
const CHANGING_WORDS =
  /\b(configure|system-view|conf\s+t|reboot|reload|shutdown|undo|delete|erase|write|copy|commit|install|request\s+system|set\s+)\b/i;
const READ_VERBS = /^(show|display|ping|traceroute|tracert|cat|ip\s|ss\s|df\s|free\s|uptime\b|journalctl\b|systemctl\s+status\b|grep\s|head\s|tail\s)/i;
// What may follow a "|": output filters of device CLIs and the harmless text tools.
const OUTPUT_FILTERS = /^(include|exclude|begin|section|count|match|except|no-more|last|grep|head|tail|wc|sort|uniq)\b/i;
// "ip" reads only: these verbs change addresses, routes, links or neighbours.
const IP_CHANGES = /\b(add|del|delete|change|replace|flush|set|append|prepend|restore)\b/i;
// Options that make journalctl or tail delete logs or follow them for ever.
const ENDLESS_OR_DESTRUCTIVE = /(?:^|\s)(?:-[A-Za-z]*[fF][A-Za-z]*\b|--follow\b|--vacuum[\w-]*|--rotate\b|--retry\b)/;

export function isReadOnlyCommand(command: unknown): boolean {
  if (typeof command !== 'string') return false;
  const trimmed = command.trim();
  if (!trimmed || CHAINING.test(trimmed) || CHANGING_WORDS.test(trimmed) || !READ_VERBS.test(trimmed)) return false;
  const [head, ...filters] = trimmed.split('|').map((part) => part.trim());
  if (filters.some((filter) => !OUTPUT_FILTERS.test(filter) || (/^(tail|head)\b/i.test(filter) && ENDLESS_OR_DESTRUCTIVE.test(filter)))) return false;
  if (/^ip\s/i.test(head) && IP_CHANGES.test(head)) return false;
  if (/^(journalctl|tail)\b/i.test(head) && ENDLESS_OR_DESTRUCTIVE.test(head)) return false;
  return true;
}

import { vendorCommandsFor } from '../devices/commandSets';
import { decryptSshConfig, decryptTelnetConfig, type DeviceRecord } from '../devices/deviceStore';
import { isLinuxDevice } from '../devices/vendors';
import { errorKindOf, shownError } from '../shell/coreErrors';

// The rules of the remote terminal that hold no view: commands and events per protocol, the connect
// settings, what a keystroke sends, the local history and the failure texts.

export type Protocol = 'ssh' | 'telnet';

export const openTerminalEvent = 'kalvenor:open-remote-terminal';

export const protocolCommands = {
  ssh: {
    connect: 'connect_ssh_session',
    input: 'send_ssh_session_input',
    disconnect: 'disconnect_ssh_session',
    output: 'ssh-output',
    connected: 'ssh-connected',
    disconnected: 'ssh-disconnected',
  },
  telnet: {
    connect: 'connect_telnet_session',
    input: 'send_telnet_session_input',
    disconnect: 'disconnect_telnet_session',
    output: 'telnet-output',
    connected: 'telnet-connected',
    disconnected: 'telnet-disconnected',
  },
} as const;

export const protocolName = (protocol: Protocol) => (protocol === 'ssh' ? 'SSH' : 'Telnet');

/** Asks the terminal host to open (or bring back) the terminal of a device. */
export function openRemoteTerminal(device: DeviceRecord, protocol: Protocol): void {
  window.dispatchEvent(new CustomEvent(openTerminalEvent, { detail: { device, protocol } }));
}

function portOr(value: unknown, fallback: number): number {
  const port = Number(value);
  return Number.isInteger(port) && port > 0 && port <= 65535 ? port : fallback;
}

const text = (value: unknown) => (typeof value === 'string' ? value : '');

/** The connect settings from the device's decrypted settings; null when the device has none for the protocol. */
export function connectConfig(device: DeviceRecord, protocol: Protocol): Record<string, unknown> | null {
  if (protocol === 'ssh') {
    if (!device.sshConfig) return null;
    const ssh = decryptSshConfig(device.sshConfig);
    const config: Record<string, unknown> = { ip: text(ssh.host) || text(device.ip), port: portOr(ssh.port, 22) };
    const username = text(ssh.username).trim();
    if (username) config.username = username;
    if (text(ssh.password)) config.password = ssh.password;
    if (text(ssh.privateKey)) config.private_key = ssh.privateKey;
    return config;
  }
  if (!device.telnetConfig) return null;
  const telnet = decryptTelnetConfig(device.telnetConfig);
  const timeout = Number(telnet.timeout);
  const config: Record<string, unknown> = {
    ip: text(telnet.host) || text(device.ip),
    port: portOr(telnet.port, 23),
    timeout: Number.isFinite(timeout) && timeout > 0 ? timeout : 10,
  };
  const username = text(telnet.username).trim();
  if (username) config.username = username;
  if (text(telnet.password)) config.password = telnet.password;
  return config;
}

/** The address a panel names: the configured host of the protocol, else the device's IP. */
export function terminalAddress(device: DeviceRecord, protocol: Protocol): string {
  const host = protocol === 'ssh' ? device.sshConfig?.host : device.telnetConfig?.host;
  return text(host) || text(device.ip);
}

/** An output event belongs to a panel only when it names the panel's device. */
export function outputFor(payload: unknown, deviceId: string): string | null {
  if (typeof payload !== 'object' || payload === null) return null;
  const { device_id: id, output } = payload as { device_id?: unknown; output?: unknown };
  return id === deviceId && typeof output === 'string' ? output : null;
}

/** Output that ends in a device prompt ("$", "#", ">" or a bracketed group, then only white space). */
export function endsWithPrompt(output: string): boolean {
  // An angle group ends in ">" already; a bracket group is tried from its last "[" only, so a run of
  // unclosed brackets is walked once.
  return /(?:[$#>]|\[[^[\]\r\n]*\])\s*$/.test(output);
}

export const historyLimit = 100;

/** What the panel keeps of the operator's typing between prompts. */
export interface InputState {
  line: string;
  history: string[];
  position: number;
  enter: boolean;
}

export const newInputState = (): InputState => ({ line: '', history: [], position: -1, enter: false });

/** At a prompt: a command typed and sent with Enter joins the history once, and typing starts over. */
export function atOutput(state: InputState, output: string): void {
  if (!endsWithPrompt(output)) return;
  const command = state.line.trim();
  if (state.enter && command && state.history[state.history.length - 1] !== command) {
    state.history.push(command);
    if (state.history.length > historyLimit) state.history.splice(0, state.history.length - historyLimit);
  }
  state.line = '';
  state.position = -1;
  state.enter = false;
}

export const clearLine = '\x15';

/** One step of a keystroke: a text to send after a pause (ms) from the step before. */
export interface SendStep {
  text: string;
  delay: number;
}

/** What a keystroke sends and does to the input state; an empty list sends nothing. */
export function keystroke(state: InputState, data: string): { steps: SendStep[]; enter: boolean } {
  const now = (value: string): SendStep[] => [{ text: value, delay: 0 }];
  const code = data.charCodeAt(0);
  if (data === '\r') {
    state.enter = true;
    return { steps: now('\r'), enter: true };
  }
  if (data === '\x7f' || data === '\b') {
    state.line = state.line.slice(0, -1);
    return { steps: now('\x7f'), enter: false };
  }
  if (data === '\x03') {
    state.line = '';
    state.position = -1;
    return { steps: now('\x03'), enter: false };
  }
  if (data === '\x0c') return { steps: now('\x0c'), enter: false };
  if (data === '\t') return { steps: now('\t'), enter: false };
  if (data === '\x1b[A') {
    if (state.history.length === 0) return { steps: [], enter: false };
    state.position = state.position === -1 ? state.history.length - 1 : Math.max(0, state.position - 1);
    state.line = state.history[state.position];
    return {
      steps: [
        { text: clearLine, delay: 0 },
        { text: state.line, delay: 50 },
      ],
      enter: false,
    };
  }
  if (data === '\x1b[B') {
    if (state.position !== -1 && state.position < state.history.length - 1) {
      state.position += 1;
      state.line = state.history[state.position];
      return {
        steps: [
          { text: clearLine, delay: 0 },
          { text: state.line, delay: 50 },
        ],
        enter: false,
      };
    }
    state.position = -1;
    state.line = '';
    return { steps: now(clearLine), enter: false };
  }
  if (data.length > 0 && code >= 32) {
    state.line += data;
    return { steps: now(data), enter: false };
  }
  return { steps: [], enter: false };
}

export interface QuickCommand {
  key: string;
  command: string;
}

const linuxQuickCommands: QuickCommand[] = [
  { key: 'uname', command: 'uname -a' },
  { key: 'uptime', command: 'uptime' },
  { key: 'disk', command: 'df -h' },
  { key: 'memory', command: 'free -h' },
  { key: 'ip', command: 'ip addr' },
  { key: 'route', command: 'ip route' },
  { key: 'failed', command: 'systemctl --failed' },
  { key: 'top-cpu', command: 'ps aux --sort=-%cpu | head' },
];

const leftOut = new Set(['disable_paging', 'get_memory', 'check_health']);

export function quickCommands(device: DeviceRecord): QuickCommand[] {
  if (isLinuxDevice(device)) return linuxQuickCommands;
  return Object.entries(vendorCommandsFor(device))
    .filter(([key, command]) => !leftOut.has(key) && typeof command === 'string' && command.trim() !== '')
    .slice(0, 8)
    .map(([key, command]) => ({ key, command }));
}

// The core's refusals of a connect: the port answered that nothing listens, so the service is off or the port wrong.
const REFUSED_KINDS: ReadonlySet<string> = new Set(['sshRefused', 'telnetRefused', 'refused']);

/** The connect failure as the panel words it: a key of the terminal texts with its values, or the failure's own text. */
export function connectFailure(failure: unknown, address: string, protocol: Protocol): { key: string; values: Record<string, string> } | { text: string } {
  if (REFUSED_KINDS.has(errorKindOf(failure) ?? '')) return { key: 'refused', values: { address, protocol: protocolName(protocol) } };
  return { text: shownError(failure) };
}

// The newest connect attempt per terminal ("protocol:deviceId"). A panel that ended while its connect was
// pending closes that session once it is up, unless a newer panel of the same terminal started since.
const attempts = new Map<string, number>();
let attemptCounter = 0;

export function startConnectAttempt(key: string): number {
  attemptCounter += 1;
  attempts.set(key, attemptCounter);
  return attemptCounter;
}

export function isNewestAttempt(key: string, attempt: number): boolean {
  return attempts.get(key) === attempt;
}

export type ViewState = 'open' | 'minimized' | 'fullscreen';
export type TerminalStatus = 'connecting' | 'connected' | 'disconnected' | 'error';

export interface TerminalEntry {
  id: string;
  device: DeviceRecord;
  protocol: Protocol;
  viewState: ViewState;
  status: TerminalStatus;
  createdAt: string;
  lastActiveAt: string;
  /** When the panel was last opened or chosen: the keyboard goes to its terminal then. */
  shownAt: string;
}

/** The host's entries after an open event: the terminal of that device and protocol reused, else a new one. */
export function openEntry(entries: TerminalEntry[], device: DeviceRecord, protocol: Protocol, now = new Date().toISOString()): TerminalEntry[] {
  const id = `${protocol}:${device.id}`;
  if (entries.some((entry) => entry.id === id)) {
    return entries.map((entry) => (entry.id === id ? { ...entry, device, viewState: 'open', lastActiveAt: now, shownAt: now } : entry));
  }
  return [...entries, { id, device, protocol, viewState: 'open', status: 'connecting', createdAt: now, lastActiveAt: now, shownAt: now }];
}

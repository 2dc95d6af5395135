import { currentLanguage } from './language';

// The one seam between the interface and the core. Pages and stores call these functions and never the
// transport: inside the desktop application calls go through the web view's message bridge (which the shell
// hands the page's top frame only, as `__kalvenorBridge`); in a browser
// opened by the loopback test bridge (address "…/?token=…") they go over HTTP and a WebSocket.
//
// Both transports bring the core's answer in one envelope (see `unwrapEnvelope`). Every call resolves with the
// core's JSON value or rejects with a `CoreFailure`: the core's error text, and the kind the core gave it.

export type Args = Record<string, unknown>;
export type EventHandler<T = unknown> = (payload: T) => void;
export type Unlisten = () => void;

/** How calls reach the core. */
export interface Transport {
  readonly kind: 'desktop' | 'loopback' | 'none';
  /** The loopback bridge's address, for a worker that calls it itself. */
  readonly endpoint?: LoopbackEndpoint;
  command(name: string, args: Args): Promise<unknown>;
  service(service: string, op: string, args: Args): Promise<unknown>;
  /** Resolves once events can arrive (the loopback WebSocket is open). */
  events(deliver: (event: string, payload: unknown) => void): Promise<void>;
}

/** The plain error string of a failed call: the core's message, never an Error object. */
export function errorText(error: unknown): string {
  if (typeof error === 'string') return error;
  if (error instanceof Error) return error.message;
  if (error && typeof error === 'object' && 'message' in error) return String((error as { message: unknown }).message);
  return String(error);
}

/** The kind of a free-worded failure: its text is all there is to it. */
export const OTHER_KIND = 'other';

// A failure names at most this many parameters; the core's kinds have a handful.
const MAX_PARAMS = 16;

/**
 * A failed call of the core: its message is the core's text exactly as the core words it (also what `String()`
 * gives), its kind a stable code of the core's catalogue with the values that fill the kind's places, and the
 * failures it quotes in "{name:text}" places, each with its own kind.
 */
export class CoreFailure extends Error {
  constructor(
    message: string,
    readonly kind: string = OTHER_KIND,
    readonly params: Readonly<Record<string, string>> = {},
    readonly causes: Readonly<Record<string, CoreLine>> = {},
  ) {
    super(message);
    this.name = 'CoreFailure';
  }

  override toString(): string {
    return this.message;
  }
}

/** The kind, parameters and quoted causes a failure crossed the command boundary with; null for anything else. */
export function failureKind(error: unknown): CoreKinded | null {
  return error instanceof CoreFailure && error.kind !== OTHER_KIND ? { kind: error.kind, params: error.params, causes: error.causes } : null;
}

/** A kind with what fills its places: values by name, and quoted causes by the name of the place they fill. */
export interface CoreKinded {
  kind: string;
  params: Readonly<Record<string, string>>;
  causes?: Readonly<Record<string, CoreLine>>;
}

/**
 * A text of the core with its kind, as the core returns or stores a line a person reads later (a sync's line, a
 * collection's note, a write-back item's reason); a cause it quotes in a "{name:text}" place is a line of its own
 * under `causes`, its text also in `params`.
 */
export interface CoreLine extends CoreKinded {
  text: string;
}

// A cause quotes a cause at most this deep; the core nests one or two.
const MAX_CAUSE_DEPTH = 8;

const isRecord = (value: unknown): value is Record<string, unknown> => !!value && typeof value === 'object' && !Array.isArray(value);

interface ReadPlaces {
  params: Record<string, string>;
  causes: Record<string, CoreLine>;
}

// Values and causes as the core writes them now ("causes" beside "params"), and as earlier releases stored them:
// a cause as a line in its place among the parameters.
function corePlaces(params: unknown, causes: unknown, depth: number): ReadPlaces {
  // No prototype: a place named "__proto__" is a place like any other.
  const read: ReadPlaces = { params: Object.create(null) as ReadPlaces['params'], causes: Object.create(null) as ReadPlaces['causes'] };
  const quote = (name: string, value: unknown) => {
    if (depth >= MAX_CAUSE_DEPTH || Object.keys(read.causes).length >= MAX_PARAMS) return;
    const cause = readCoreLine(value, depth + 1);
    if (cause) read.causes[name] = cause;
  };
  if (isRecord(params)) {
    for (const [name, value] of Object.entries(params).slice(0, MAX_PARAMS)) {
      if (typeof value === 'string') read.params[name] = value;
      else {
        quote(name, value);
        const cause = read.causes[name];
        if (cause) read.params[name] = cause.text;
      }
    }
  }
  if (isRecord(causes)) {
    for (const [name, value] of Object.entries(causes).slice(0, MAX_PARAMS)) quote(name, value);
  }
  return read;
}

function readCoreLine(value: unknown, depth: number): CoreLine | null {
  if (!isRecord(value)) return null;
  const { text, kind, params, causes } = value;
  if (typeof text !== 'string') return null;
  const places = corePlaces(params, causes, depth);
  const line: CoreLine = { text, kind: typeof kind === 'string' && kind ? kind : OTHER_KIND, params: places.params };
  return Object.keys(places.causes).length > 0 ? { ...line, causes: places.causes } : line;
}

/** A line as the core returned or a record stored it: a kinded line, or the bare text an earlier release stored. */
export const asCoreLine = (value: unknown): CoreLine | string | null => (typeof value === 'string' ? value : readCoreLine(value, 0));

/** The text of a stored line as the core wrote it, whichever form it was stored in. */
export const coreLineWords = (line: CoreLine | string): string => (typeof line === 'string' ? line : line.text);

/**
 * The answer envelope of the core: {"ok":true,"value":…} or {"ok":false,"error":"…","errorKind":"…",
 * "errorParams":{…},"errorCauses":{…}}. A failure rejects as a `CoreFailure`.
 */
export function unwrapEnvelope(body: unknown): unknown {
  if (body && typeof body === 'object' && 'ok' in body) {
    const envelope = body as { ok: boolean; value?: unknown; error?: unknown; errorKind?: unknown; errorParams?: unknown; errorCauses?: unknown };
    if (envelope.ok) return envelope.value ?? null;
    const kind = typeof envelope.errorKind === 'string' && envelope.errorKind ? envelope.errorKind : OTHER_KIND;
    const places = corePlaces(envelope.errorParams, envelope.errorCauses, 0);
    throw new CoreFailure(errorText(envelope.error ?? 'unknown error'), kind, places.params, places.causes);
  }
  throw 'invalid answer from the core';
}

/** The bridge token from the page address ("?token=…"), if any. */
export function tokenFromSearch(search: string): string | null {
  const token = new URLSearchParams(search).get('token');
  return token && /^[0-9a-f]{16,}$/i.test(token) ? token : null;
}

/** Listeners by event name; what every transport delivers into. */
export class EventHub {
  private readonly handlers = new Map<string, Set<EventHandler>>();

  add(event: string, handler: EventHandler): Unlisten {
    let set = this.handlers.get(event);
    if (!set) {
      set = new Set();
      this.handlers.set(event, set);
    }
    set.add(handler);
    return () => {
      set.delete(handler);
      if (set.size === 0) this.handlers.delete(event);
    };
  }

  deliver(event: string, payload: unknown): void {
    for (const handler of [...(this.handlers.get(event) ?? [])]) {
      try {
        handler(payload);
      } catch (error) {
        console.error(`[native] listener of ${event} failed:`, error);
      }
    }
  }

  count(event: string): number {
    return this.handlers.get(event)?.size ?? 0;
  }
}

interface WebKitBridge {
  postMessage(message: unknown): Promise<unknown>;
}

type HostWindow = {
  __kalvenorBridge?: WebKitBridge;
  __kalvenorEmit?: (event: string, payload: unknown) => void;
  location: { search: string; origin: string; host: string; protocol: string };
};

function desktopTransport(host: HostWindow, bridge: WebKitBridge): Transport {
  const post = async (message: unknown) => {
    let answer: unknown;
    try {
      answer = await bridge.postMessage(message);
    } catch (error) {
      throw errorText(error);
    }
    return unwrapEnvelope(answer);
  };
  return {
    kind: 'desktop',
    command: (name, args) => post({ cmd: name, args }),
    service: (service, op, args) => post({ service, op, args }),
    events: async (deliver) => {
      host.__kalvenorEmit = deliver;
    },
  };
}

/** Where the loopback bridge takes calls: the page's origin and the bridge token. */
export interface LoopbackEndpoint {
  origin: string;
  token: string;
}

/**
 * One command call to the loopback bridge, answered with the core's envelope as it came (a failure to reach the
 * bridge is thrown as its text). Also run by a worker, which has no transport of its own.
 */
export async function postCommand(endpoint: LoopbackEndpoint, name: string, args: Args): Promise<unknown> {
  return postToBridge(endpoint, `/invoke/${encodeURIComponent(name)}`, args);
}

async function postToBridge({ origin, token }: LoopbackEndpoint, path: string, args: Args): Promise<unknown> {
  let response: Response;
  try {
    response = await fetch(`${origin}${path}`, {
      method: 'POST',
      headers: { Authorization: `Bearer ${token}`, 'Content-Type': 'application/json' },
      body: JSON.stringify(args ?? {}),
    });
  } catch (error) {
    throw errorText(error);
  }
  try {
    return await response.json();
  } catch {
    throw `HTTP ${response.status}`;
  }
}

function loopbackTransport(host: HostWindow, token: string): Transport {
  const endpoint = { origin: host.location.origin, token };
  const post = async (path: string, args: Args) => unwrapEnvelope(await postToBridge(endpoint, path, args));
  let socket: Promise<void> | null = null;
  return {
    kind: 'loopback',
    endpoint,
    command: (name, args) => post(`/invoke/${encodeURIComponent(name)}`, args),
    service: (service, op, args) => post(`/service/${service}/${op}`, args),
    events: (deliver) => {
      socket ??= new Promise<void>((resolve, reject) => {
        const scheme = host.location.protocol === 'https:' ? 'wss' : 'ws';
        const ws = new WebSocket(`${scheme}://${host.location.host}/events?token=${token}`);
        ws.onopen = () => resolve();
        ws.onerror = () => reject('event connection failed');
        ws.onmessage = (message) => {
          const data = JSON.parse(String(message.data)) as { event: string; payload: unknown };
          deliver(data.event, data.payload);
        };
      });
      return socket;
    },
  };
}

const noTransport: Transport = {
  kind: 'none',
  command: () => Promise.reject('not running inside the Kalvenor shell'),
  service: () => Promise.reject('not running inside the Kalvenor shell'),
  events: async () => {},
};

/** Picks the transport for this page: the web view's bridge, else the loopback bridge's token, else none. */
export function pickTransport(host: HostWindow | undefined): Transport {
  if (!host) return noTransport;
  const bridge = host.__kalvenorBridge;
  if (bridge) return desktopTransport(host, bridge);
  // The token stays in the address: the bridge serves the page only with it, reloads included.
  const token = tokenFromSearch(host.location.search);
  return token ? loopbackTransport(host, token) : noTransport;
}

const transport = pickTransport(typeof window === 'undefined' ? undefined : (window as unknown as HostWindow));
const hub = new EventHub();
let eventsReady: Promise<void> | null = null;

/** True when a core answers this page (the desktop application or the loopback test bridge). */
export const hasCore = transport.kind !== 'none';
/** The loopback bridge this page calls, or null inside the desktop application (its bridge is the window's own). */
export const loopbackEndpoint: LoopbackEndpoint | null = transport.endpoint ?? null;
/** True only inside the desktop application's window. */
export const isDesktop = transport.kind === 'desktop';

export function invoke<T = unknown>(command: string, args: Args = {}): Promise<T> {
  return transport.command(command, args) as Promise<T>;
}

function call<T>(service: string, op: string, args: Args = {}): Promise<T> {
  return transport.service(service, op, args) as Promise<T>;
}

/** Subscribes to an event of the core; resolves once events can arrive, with the function that unsubscribes. */
export async function listen<T = unknown>(event: string, handler: EventHandler<T>): Promise<Unlisten> {
  const unlisten = hub.add(event, handler as EventHandler);
  eventsReady ??= transport.events((name, payload) => hub.deliver(name, payload));
  try {
    await eventsReady;
  } catch (error) {
    unlisten();
    eventsReady = null;
    throw errorText(error);
  }
  return unlisten;
}

/** One key-value store file in the application data directory, e.g. "app-settings.json". */
export class Store {
  // The core writes every change at once, so once a change of this file went through the file exists and `save`
  // (which only creates a missing file) has nothing to do: it then costs no call.
  private written = false;

  private constructor(readonly path: string) {}

  private async change<T>(pending: Promise<T>): Promise<T> {
    const result = await pending;
    this.written = true;
    return result;
  }

  static async load(path: string, defaults: Record<string, unknown> = {}): Promise<Store> {
    await call('store', 'load', { path, defaults });
    return new Store(path);
  }

  get<T = unknown>(key: string): Promise<T | undefined> {
    return call<T | null>('store', 'get', { path: this.path, key }).then((v) => (v === null ? undefined : v));
  }
  set(key: string, value: unknown): Promise<void> {
    return this.change(call('store', 'set', { path: this.path, key, value }));
  }
  has(key: string): Promise<boolean> {
    return call('store', 'has', { path: this.path, key });
  }
  delete(key: string): Promise<boolean> {
    return this.change(call('store', 'delete', { path: this.path, key }));
  }
  clear(): Promise<void> {
    return this.change(call('store', 'clear', { path: this.path }));
  }
  reset(): Promise<void> {
    return this.change(call('store', 'reset', { path: this.path }));
  }
  keys(): Promise<string[]> {
    return call('store', 'keys', { path: this.path });
  }
  values<T = unknown>(): Promise<T[]> {
    return call('store', 'values', { path: this.path });
  }
  entries<T = unknown>(): Promise<[string, T][]> {
    return call('store', 'entries', { path: this.path });
  }
  length(): Promise<number> {
    return call('store', 'length', { path: this.path });
  }
  save(): Promise<void> {
    return this.written ? Promise.resolve() : call('store', 'save', { path: this.path });
  }
}

export const store = { load: Store.load };

// The engine's own encoder where it has one: a stored answer or checkpoint of megabytes encodes in a few
// milliseconds instead of a string built a piece at a time.
const engineBase64 = (Uint8Array.prototype as { toBase64?: (this: Uint8Array) => string }).toBase64;

export function bytesToBase64(bytes: Uint8Array): string {
  if (engineBase64) return engineBase64.call(bytes);
  let text = '';
  for (let i = 0; i < bytes.length; i += 0x8000) text += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  return btoa(text);
}

export function base64ToBytes(base64: string): Uint8Array {
  const text = atob(base64);
  const bytes = new Uint8Array(text.length);
  for (let i = 0; i < text.length; i += 1) bytes[i] = text.charCodeAt(i);
  return bytes;
}

export interface DirEntry {
  name: string;
  isDirectory: boolean;
  isFile: boolean;
  isSymlink: boolean;
}

export interface FileInfo {
  size: number;
  isFile: boolean;
  isDirectory: boolean;
  isSymlink: boolean;
  mtime: number;
  readonly: boolean;
  mode: number;
}

/** The page's store files in the application data directory (relative names) and files the operator picked in a dialog. */
export const fs = {
  readTextFile: (path: string) => call<string>('fs', 'read_text_file', { path }),
  readFile: (path: string) => call<string>('fs', 'read_file', { path }).then(base64ToBytes),
  writeTextFile: (path: string, contents: string, options: { append?: boolean } = {}) =>
    call<void>('fs', 'write_text_file', { path, contents, append: options.append ?? false }),
  writeFile: (path: string, data: Uint8Array, options: { append?: boolean } = {}) =>
    call<void>('fs', 'write_file', { path, data: bytesToBase64(data), append: options.append ?? false }),
  exists: (path: string) => call<boolean>('fs', 'exists', { path }),
  mkdir: (path: string, options: { recursive?: boolean } = {}) => call<void>('fs', 'mkdir', { path, recursive: options.recursive ?? false }),
  readDir: (path: string) => call<DirEntry[]>('fs', 'read_dir', { path }),
  remove: (path: string, options: { recursive?: boolean } = {}) => call<void>('fs', 'remove', { path, recursive: options.recursive ?? false }),
  rename: (from: string, to: string) => call<void>('fs', 'rename', { from, to }),
  copyFile: (from: string, to: string) => call<void>('fs', 'copy_file', { from, to }),
  stat: (path: string) => call<FileInfo>('fs', 'stat', { path }),
  size: (path: string) => call<number>('fs', 'size', { path }),
  truncate: (path: string, length = 0) => call<void>('fs', 'truncate', { path, length }),
};

export interface FileFilter {
  name: string;
  extensions: string[];
}

/** Every dialog speaks the interface's language, whatever the system's locale. */
export const dialog = {
  /** Resolves true when the affirmative button (OK, Yes) was chosen. */
  message: (message: string, options: { title?: string; kind?: 'info' | 'warning' | 'error'; buttons?: 'ok' | 'okCancel' | 'yesNo' } = {}) =>
    call<boolean>('dialog', 'message', { message, ...options, language: currentLanguage() }),
  open: (options: { title?: string; defaultPath?: string; directory?: boolean; multiple?: boolean; filters?: FileFilter[] } = {}) =>
    call<string | string[] | null>('dialog', 'open', { ...options, language: currentLanguage() }),
  save: (options: { title?: string; defaultPath?: string; filters?: FileFilter[] } = {}) =>
    call<string | null>('dialog', 'save', { ...options, language: currentLanguage() }),
};

export const opener = {
  /** http, https and mailto addresses only. */
  openUrl: (url: string) => call<void>('opener', 'open_url', { url }),
  /** A local file the operator picked, or one of the page's store files. */
  openPath: (path: string) => call<void>('opener', 'open_path', { path }),
};

export interface CloseRequest {
  preventDefault(): void;
}

const CLOSE_REQUESTED = 'kalvenor://close-requested';
const closeHandlers = new Set<(event: CloseRequest) => void | Promise<void>>();
let closeSubscription: Promise<Unlisten> | null = null;

async function onCloseRequest(): Promise<void> {
  let prevented = false;
  const request: CloseRequest = { preventDefault: () => (prevented = true) };
  for (const handler of [...closeHandlers]) await handler(request);
  if (!prevented) await call('window', 'confirm_close');
}

const windowControl = {
  show: () => call<void>('window', 'show'),
  hide: () => call<void>('window', 'hide'),
  minimize: () => call<void>('window', 'minimize'),
  unminimize: () => call<void>('window', 'unminimize'),
  setFocus: () => call<void>('window', 'set_focus'),
  isMinimized: () => call<boolean>('window', 'is_minimized'),
  isVisible: () => call<boolean>('window', 'is_visible'),
  isFocused: () => call<boolean>('window', 'is_focused'),
  title: () => call<string>('window', 'title'),
  setTitle: (title: string) => call<void>('window', 'set_title', { title }),
  theme: () => call<'light' | 'dark' | null>('window', 'theme'),
  setTheme: (theme: 'light' | 'dark' | null) => call<void>('window', 'set_theme', { theme }),
  innerSize: () => call<{ width: number; height: number }>('window', 'inner_size'),
  /**
   * While at least one handler is registered, closing the window asks the handlers first; a handler that
   * calls preventDefault() keeps the window (and typically hides it). Otherwise the window closes.
   */
  async onCloseRequested(handler: (event: CloseRequest) => void | Promise<void>): Promise<Unlisten> {
    closeHandlers.add(handler);
    closeSubscription ??= (async () => {
      const unlisten = await listen(CLOSE_REQUESTED, () => void onCloseRequest().catch((e) => console.error(e)));
      await call('window', 'set_close_intercept', { enabled: true });
      return unlisten;
    })();
    const subscription = closeSubscription;
    await subscription;
    return () => {
      closeHandlers.delete(handler);
      if (closeHandlers.size === 0 && closeSubscription === subscription) {
        closeSubscription = null;
        void subscription.then((unlisten) => unlisten());
        void call('window', 'set_close_intercept', { enabled: false }).catch(() => {});
      }
    };
  },
};
export { windowControl as window };

export interface AppInfo {
  name: string;
  version: string;
  identifier: string;
  bundleType: string;
  shellVersion: string;
}

export const app = {
  info: () => call<AppInfo>('app', 'info'),
  getVersion: () => call<AppInfo>('app', 'info').then((info) => info.version),
};

export const process = {
  /** Starts the application anew; inside the desktop application this never resolves. */
  restart: () => call<void>('process', 'restart'),
};

/** An update the self-update service offers: `rid` names it in the later steps. */
export interface UpdateOffer {
  rid: number;
  version: string;
  currentVersion: string;
  date: string | null;
  body: string | null;
}

export interface UpdateProgress {
  rid: number;
  event: 'Started' | 'Progress' | 'Finished';
  data: { contentLength?: number | null; chunkLength?: number };
}

export const UPDATE_PROGRESS_EVENT = 'kalvenor://update-progress';

/** The signed self-update service: nothing happens unless the page asks. */
export const updater = {
  info: () => call<{ endpoint: string; currentVersion: string }>('updater', 'info'),
  /** null when the running version is current. */
  check: () => call<UpdateOffer | null>('updater', 'check'),
  /** Downloads and verifies; progress arrives as UPDATE_PROGRESS_EVENT. */
  download: (rid: number) => call<void>('updater', 'download', { rid }),
  install: (rid: number) => call<void>('updater', 'install', { rid }),
  release: (rid: number) => call<void>('updater', 'release', { rid }),
};

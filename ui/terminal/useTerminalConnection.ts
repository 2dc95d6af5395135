import { FitAddon } from '@xterm/addon-fit';
import { WebLinksAddon } from '@xterm/addon-web-links';
import { Terminal } from '@xterm/xterm';
import { useEffect, useRef, useState } from 'react';
import { translate } from '../shell/i18n';
import { markDeviceReachable } from '../devices';
import { shownError } from '../shell/coreErrors';
import { invoke, listen, type Unlisten } from '../shell/native';
import {
  atOutput,
  clearLine,
  connectConfig,
  connectFailure,
  isNewestAttempt,
  keystroke,
  newInputState,
  outputFor,
  protocolCommands,
  protocolName,
  startConnectAttempt,
  terminalAddress,
  type TerminalEntry,
  type TerminalStatus,
} from './terminalRules';

const colour = { red: '\x1b[31m', green: '\x1b[32m', yellow: '\x1b[33m', cyan: '\x1b[36m', reset: '\x1b[0m' };
const sleep = (ms: number) => new Promise((resolve) => setTimeout(resolve, ms));
const frame = () => new Promise((resolve) => requestAnimationFrame(() => resolve(undefined)));

/** An emulator opened in the host, with the fitter that sizes it to the host. */
function openEmulator(host: HTMLElement) {
  const emulator = new Terminal({
    cursorBlink: true,
    fontSize: 14,
    fontFamily: 'JetBrains Mono, Consolas, monospace',
    theme: { background: '#0b1020', foreground: '#e5e7eb', cursor: '#93c5fd' },
  });
  const fitter = new FitAddon();
  emulator.loadAddon(fitter);
  emulator.loadAddon(new WebLinksAddon());
  const swallow = (event: ErrorEvent) => {
    if (String(event.message).includes('dimensions')) event.preventDefault();
  };
  window.addEventListener('error', swallow);
  emulator.open(host);
  window.removeEventListener('error', swallow);
  return { emulator, fitter };
}

/** Ctrl+C copies a selection if there is one; otherwise it goes to the device, unless Shift is held. */
function copySelectionOnCtrlC(emulator: Terminal) {
  emulator.attachCustomKeyEventHandler((event) => {
    if (event.type !== 'keydown' || !(event.ctrlKey || event.metaKey) || event.key.toLowerCase() !== 'c') return true;
    if (emulator.hasSelection()) {
      void navigator.clipboard?.writeText(emulator.getSelection()).catch(() => undefined);
      return false;
    }
    return !event.shiftKey;
  });
}

/** Refits whenever the host or the window changes size; the function returned stops it. */
function refitOnResize(host: HTMLElement, refit: () => void) {
  let resizeTimer: ReturnType<typeof setTimeout> | undefined;
  const observer = new ResizeObserver(() => {
    clearTimeout(resizeTimer);
    resizeTimer = setTimeout(refit, 50);
  });
  observer.observe(host);
  window.addEventListener('resize', refit);
  return () => {
    clearTimeout(resizeTimer);
    observer.disconnect();
    window.removeEventListener('resize', refit);
  };
}

// Input goes out one call at a time: calls in flight together may reach the core out of order, and a
// keystroke overtaking the one before it would change the command the device runs.
function useInOrder() {
  const outbox = useRef<Promise<void>>(Promise.resolve());
  return (work: () => Promise<void>) => {
    const done = outbox.current.then(work);
    outbox.current = done.catch(() => undefined);
    return done;
  };
}

/**
 * The connection of one terminal to the core: the emulator, the session it opens and closes, the input sent
 * over it, and the emulator's fit and focus as the panel changes view.
 */
export function useTerminalConnection(entry: TerminalEntry, onStatus: (status: TerminalStatus) => void) {
  const { device, protocol, viewState } = entry;
  const container = useRef<HTMLDivElement>(null);
  const terminal = useRef<Terminal | null>(null);
  const fit = useRef<FitAddon | null>(null);
  const input = useRef(newInputState());
  const onStatusRef = useRef(onStatus);
  onStatusRef.current = onStatus;
  const [connected, setConnected] = useState(false);
  const [error, setError] = useState('');
  const commands = protocolCommands[protocol];
  const name = protocolName(protocol);
  const address = terminalAddress(device, protocol);

  const send = (text: string) => invoke(commands.input, { deviceId: device.id, input: text });
  const inOrder = useInOrder();

  useEffect(() => {
    const host = container.current;
    if (!host) return;
    let ended = false;
    let isConnected = false;
    let disconnectSent = false;
    let attempt = 0;
    const key = `${protocol}:${device.id}`;
    const unlisteners: Unlisten[] = [];
    const cleanups: Array<() => void> = [];
    const report = (status: TerminalStatus) => {
      if (!ended) onStatusRef.current(status);
    };
    input.current = newInputState();
    setConnected(false);
    setError('');

    const start = async () => {
      if (host.clientWidth === 0 || host.clientHeight === 0) {
        await sleep(100);
        if (ended || host.clientWidth === 0 || host.clientHeight === 0) return;
      }
      const { emulator, fitter } = openEmulator(host);
      terminal.current = emulator;
      // Typing right after the terminal opened goes to the device, not to the page underneath.
      if (!host.closest('[hidden]')) emulator.focus();
      fit.current = fitter;
      const refit = () => {
        try {
          fitter.fit();
        } catch {
          // The container may be hidden (minimised); the next resize fits again.
        }
      };
      cleanups.push(() => {
        terminal.current = null;
        fit.current = null;
        emulator.dispose();
      });

      copySelectionOnCtrlC(emulator);

      emulator.onData((data) => {
        if (!isConnected) return;
        const { steps, enter } = keystroke(input.current, data);
        void inOrder(async () => {
          for (const step of steps) {
            if (step.delay) await sleep(step.delay);
            try {
              await send(step.text);
            } catch (failure) {
              if (enter) emulator.write(`\r\n${colour.red}${translate('terminal.sendFailed')}: ${shownError(failure)}${colour.reset}\r\n`);
              else console.error('发送终端输入失败:', failure);
              return;
            }
          }
        });
      });

      cleanups.push(refitOnResize(host, refit));

      await frame();
      await frame();
      await sleep(400);
      if (ended) return;
      refit();
      await sleep(200);
      if (ended || terminal.current !== emulator) return;
      await connect(emulator);
    };

    const connect = async (emulator: Terminal) => {
      report('connecting');
      if (device.status === 'offline') emulator.writeln(`${colour.yellow}${translate('terminal.offlineTip')}${colour.reset}`);
      emulator.writeln(`${colour.yellow}${translate('terminal.connecting', { protocol: name, name: device.name ?? '', address })}${colour.reset}`);
      const config = connectConfig(device, protocol);
      if (!config) {
        const message = translate('terminal.unableConfig', { protocol: name });
        emulator.writeln(`${colour.red}${translate('terminal.error')}: ${message}${colour.reset}`);
        setError(message);
        return;
      }
      try {
        unlisteners.push(
          await listen(commands.output, (payload) => {
            const output = outputFor(payload, device.id);
            if (output === null || ended) return;
            emulator.write(output);
            atOutput(input.current, output);
          }),
          await listen(commands.connected, (payload) => {
            if (payload !== device.id || ended) return;
            isConnected = true;
            setConnected(true);
            report('connected');
            input.current = { ...newInputState(), history: input.current.history };
            emulator.writeln(`${colour.green}${translate('terminal.connected', { protocol: name })}${colour.reset}`);
            void markDeviceReachable(device.id);
            emulator.writeln(`${colour.cyan}${translate('terminal.usageTip')}${colour.reset}`);
          }),
          await listen(commands.disconnected, (payload) => {
            if (payload !== device.id || ended) return;
            isConnected = false;
            setConnected(false);
            report('disconnected');
            emulator.writeln(`\r\n${colour.yellow}${translate('terminal.disconnected')}${colour.reset}`);
          }),
        );
        if (ended) return;
        attempt = startConnectAttempt(key);
        await invoke(commands.connect, { deviceId: device.id, config });
        // The panel ended while the connect was pending: nobody will see this session, close it.
        if (ended && !disconnectSent && isNewestAttempt(key, attempt)) {
          await invoke(commands.disconnect, { deviceId: device.id }).catch((failure) => console.error('断开终端失败:', failure));
        }
      } catch (failure) {
        if (ended) return;
        const outcome = connectFailure(failure, address, protocol);
        const message = 'text' in outcome ? outcome.text : translate(`terminal.${outcome.key}`, outcome.values);
        emulator.writeln(`${colour.red}${translate('terminal.failed')}: ${message}${colour.reset}`);
        setError(message);
        report('error');
      }
    };

    void start().catch((failure) => console.error('终端启动失败:', failure));

    return () => {
      ended = true;
      if (isConnected) {
        disconnectSent = true;
        void invoke(commands.disconnect, { deviceId: device.id }).catch((failure) => console.error('断开终端失败:', failure));
      }
      for (const unlisten of unlisteners) unlisten();
      for (const cleanup of cleanups.reverse()) cleanup();
    };
    // The panel restarts only for a new device record or protocol.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [device, protocol]);

  useEffect(() => {
    const timer = setTimeout(
      () =>
        requestAnimationFrame(() => {
          try {
            fit.current?.fit();
          } catch {
            // Hidden while minimised.
          }
        }),
      100,
    );
    return () => clearTimeout(timer);
  }, [viewState]);

  // A panel opened again or chosen from the dock takes the keyboard.
  useEffect(() => {
    if (viewState !== 'minimized') terminal.current?.focus();
  }, [entry.shownAt, viewState]);

  const insertQuick = (command: string) =>
    inOrder(async () => {
      try {
        if (input.current.line) {
          await send(clearLine);
          await sleep(50);
        }
        await send(command);
        input.current.line = command;
        terminal.current?.focus();
      } catch (failure) {
        console.error('发送快捷命令失败:', failure);
      }
    });

  return { container, connected, error, insertQuick };
}

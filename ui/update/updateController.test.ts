import { describe, expect, it, vi } from 'vitest';
import {
  classifyUpdateFailure,
  type DownloadEvent,
  formatBytes,
  type UpdateCandidate,
  UpdateController,
  type UpdaterAdapter,
  type UpdateState,
} from './updateController';
import { installBehaviorFor } from './updaterAdapter';
import { CoreFailure } from '../shell/native';

function deferred<T = void>() {
  let resolve!: (value: T) => void;
  let reject!: (error: unknown) => void;
  const promise = new Promise<T>((yes, no) => {
    resolve = yes;
    reject = no;
  });
  return { promise, resolve, reject };
}

function candidate(overrides: Partial<UpdateCandidate> = {}, events: DownloadEvent[] = []) {
  return {
    version: '1.3.0',
    date: '2026-12-01T08:00:00Z',
    body: 'Faster start',
    download: vi.fn(async (onEvent: (event: DownloadEvent) => void) => events.forEach(onEvent)),
    install: vi.fn(async () => {}),
    release: vi.fn(async () => {}),
    ...overrides,
  };
}

function adapter(offer: UpdateCandidate | null, overrides: Partial<UpdaterAdapter> = {}) {
  return {
    installBehavior: 'restartRequired' as const,
    check: vi.fn(async () => offer),
    restart: vi.fn(async () => {}),
    ...overrides,
  };
}

function recorded(controller: UpdateController) {
  const states: UpdateState[] = [];
  controller.subscribe((state) => states.push(state));
  return states;
}

describe('classifyUpdateFailure', () => {
  const failure = (kind: string, params: Record<string, string> = {}) => new CoreFailure(`core text of ${kind}`, kind, params);
  it.each([
    ['check', failure('update.noManifest'), 'endpointNotFound'],
    ['check', failure('update.manifestNotJson', { reason: 'unexpected end' }), 'invalidManifest'],
    ['check', failure('update.manifestTooLarge', { limit: '1048576' }), 'invalidManifest'],
    ['check', failure('update.badManifest', { reason: 'platforms must be an object' }), 'invalidManifest'],
    ['check', failure('update.badPublicKey', { reason: 'not a minisign public key file' }), 'signatureInvalid'],
    ['check', failure('update.versionMismatch', { signed: '1.2.5', offered: '9.9.9' }), 'signatureInvalid'],
    ['check', failure('update.fileMismatch', { signed: 'kalvenor-other.AppImage', offered: 'kalvenor.AppImage' }), 'signatureInvalid'],
    ['check', failure('update.checkStatus', { status: '500 Internal Server Error' }), 'checkFailed'],
    ['check', failure('update.checkUnsent', { reason: "Couldn't connect to server" }), 'checkFailed'],
    // Words no longer sort a failure: a text that only reads like a missing manifest is of its stage.
    ['check', 'update check failed: the update server answered 404 Not Found, said the proxy', 'checkFailed'],
    ['check', 'update check timed out after 30000 ms', 'checkFailed'],
    ['download', failure('update.packageForged'), 'signatureInvalid'],
    ['download', failure('update.signedWithOtherKey', { signedKey: '1234', configuredKey: '5678' }), 'signatureInvalid'],
    ['download', failure('update.downloadStatus', { status: '404 Not Found' }), 'downloadFailed'],
    ['download', new CoreFailure('signature verification failed, said nobody'), 'downloadFailed'],
    ['install', failure('update.cannotReplace', { path: '/opt/kalvenor', reason: 'Permission denied' }), 'installFailed'],
    ['restart', failure('restart.unsupported'), 'restartFailed'],
  ] as const)('%s: %s -> %s', (stage, error, code) => {
    expect(classifyUpdateFailure(stage, error)).toBe(code);
  });
});

describe('formatBytes', () => {
  it.each([
    [0, '0 B'],
    [1023, '1023 B'],
    [1024, '1.0 KB'],
    [1536, '1.5 KB'],
    [1024 * 1024 - 1, '1024.0 KB'],
    [5 * 1024 * 1024, '5.0 MB'],
    [1.25 * 1024 ** 3, '1.25 GB'],
  ])('%d -> %s', (bytes, text) => expect(formatBytes(bytes)).toBe(text));
});

describe('installBehaviorFor', () => {
  it.each([
    ['Mozilla/5.0 (Windows NT 10.0; Win64; x64)', 'exitApp'],
    ['Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15', 'restartRequired'],
  ])('%s -> %s', (agent, behavior) => expect(installBehaviorFor(agent)).toBe(behavior));
});

describe('UpdateController', () => {
  it('tells a new listener the current state at once, and stops telling it after unsubscribing', async () => {
    const controller = new UpdateController(adapter(null));
    const listener = vi.fn();
    const unsubscribe = controller.subscribe(listener);
    expect(listener).toHaveBeenCalledWith({ status: 'idle', downloadedBytes: 0 });
    unsubscribe();
    await controller.check();
    expect(listener).toHaveBeenCalledTimes(1);
  });

  it('runs one check however often it is pressed while checking', async () => {
    const pending = deferred<UpdateCandidate | null>();
    const updater = adapter(null, { check: vi.fn(() => pending.promise) });
    const controller = new UpdateController(updater);
    const first = controller.check();
    expect(await controller.check()).toBe(false);
    expect(await controller.check()).toBe(false);
    pending.resolve(null);
    expect(await first).toBe(true);
    expect(updater.check).toHaveBeenCalledTimes(1);
    expect(controller.getState().status).toBe('upToDate');
  });

  it('offers the update, downloads with a known length, installs and waits for a restart', async () => {
    const offer = candidate({}, [
      { event: 'Started', data: { contentLength: 1000 } },
      { event: 'Progress', data: { chunkLength: 333 } },
      { event: 'Progress', data: { chunkLength: -5 } },
      { event: 'Progress', data: { chunkLength: 400 } },
      { event: 'Finished' },
    ]);
    const updater = adapter(offer);
    const controller = new UpdateController(updater);
    const states = recorded(controller);
    expect(await controller.downloadAndInstall()).toBe(false);
    expect(await controller.check()).toBe(true);
    expect(controller.getState()).toEqual({
      status: 'available',
      update: { version: '1.3.0', date: '2026-12-01T08:00:00Z', notes: 'Faster start' },
      downloadedBytes: 0,
    });
    expect(await controller.downloadAndInstall()).toBe(true);
    const downloading = states.filter((state) => state.status === 'downloading');
    expect(downloading.map((state) => [state.downloadedBytes, state.progressPercent])).toEqual([
      [0, undefined],
      [0, 0],
      [333, 33],
      [333, 33],
      [733, 73],
      [1000, 100],
    ]);
    expect(states.map((state) => state.status)).toContain('installing');
    expect(controller.getState()).toMatchObject({ status: 'restartReady', downloadedBytes: 1000, totalBytes: 1000 });
    expect(offer.install).toHaveBeenCalledTimes(1);
    expect(await controller.restart()).toBe(true);
    expect(updater.restart).toHaveBeenCalledTimes(1);
    expect(controller.getState().status).toBe('restarting');
  });

  it('counts bytes without a percentage when no length was announced, and caps a short announcement at 100', async () => {
    const unknown = new UpdateController(
      adapter(candidate({}, [{ event: 'Started', data: { contentLength: 0 } }, { event: 'Progress', data: { chunkLength: 2048 } }, { event: 'Finished' }])),
    );
    const states = recorded(unknown);
    await unknown.check();
    await unknown.downloadAndInstall();
    const last = states.filter((state) => state.status === 'downloading').at(-1)!;
    expect(last).toMatchObject({ downloadedBytes: 2048 });
    expect(last.totalBytes).toBeUndefined();
    expect(last.progressPercent).toBeUndefined();

    const short = new UpdateController(
      adapter(
        candidate({}, [
          { event: 'Started', data: { contentLength: 100 } },
          { event: 'Progress', data: { chunkLength: 150 } },
        ]),
      ),
    );
    const shortStates = recorded(short);
    await short.check();
    await short.downloadAndInstall();
    expect(shortStates.filter((state) => state.status === 'downloading').at(-1)!.progressPercent).toBe(100);
  });

  it.each([
    [
      'check',
      { check: () => Promise.reject(new CoreFailure('update check failed: the update server answered 404 Not Found', 'update.noManifest')) },
      {},
      'endpointNotFound',
    ],
    [
      'check',
      { check: () => Promise.reject(new CoreFailure('invalid update manifest JSON: bad', 'update.manifestNotJson', { reason: 'bad' })) },
      {},
      'invalidManifest',
    ],
    [
      'download',
      {},
      { download: () => Promise.reject(new CoreFailure('signature verification failed: the package does not match its signature', 'update.packageForged')) },
      'signatureInvalid',
    ],
    ['download', {}, { download: () => Promise.reject('download failed: Timeout was reached') }, 'downloadFailed'],
    ['install', {}, { install: () => Promise.reject('install failed: cannot replace /opt/k: Read-only file system') }, 'installFailed'],
  ] as const)('a failure at %s ends in error with the code of its kind and its text', async (stage, adapterChange, candidateChange, code) => {
    const offer = candidate(candidateChange as Partial<UpdateCandidate>);
    const controller = new UpdateController(adapter(offer, adapterChange as Partial<UpdaterAdapter>));
    await controller.check();
    await controller.downloadAndInstall();
    const state = controller.getState();
    expect(state.status).toBe('error');
    expect(state.failureStage).toBe(stage);
    expect(state.failureCode).toBe(code);
    expect(state.errorDetail).not.toBe('');
    if (stage !== 'check') expect(state.update?.version).toBe('1.3.0');
    // From an error, checking again is allowed; restarting is not.
    expect(await controller.restart()).toBe(false);
  });

  it('stays at installing when the installer ends the application', async () => {
    const controller = new UpdateController(adapter(candidate(), { installBehavior: 'exitApp' }));
    await controller.check();
    expect(await controller.downloadAndInstall()).toBe(true);
    expect(controller.getState().status).toBe('installing');
  });

  it('retries a failed restart, and only that', async () => {
    const restart = vi.fn().mockRejectedValueOnce('无法重启应用').mockResolvedValueOnce(undefined);
    const controller = new UpdateController(adapter(candidate(), { restart }));
    await controller.check();
    await controller.downloadAndInstall();
    expect(await controller.restart()).toBe(false);
    expect(controller.getState()).toMatchObject({ status: 'error', failureStage: 'restart', failureCode: 'restartFailed' });
    expect(await controller.restart()).toBe(true);
    expect(restart).toHaveBeenCalledTimes(2);
  });

  it('releases the earlier candidate on a new check and on destroy; a failed release is only logged', async () => {
    const first = candidate({ release: vi.fn(() => Promise.reject('gone')) });
    const second = candidate();
    const check = vi.fn().mockResolvedValueOnce(first).mockResolvedValueOnce(second);
    const errors = vi.spyOn(console, 'error').mockImplementation(() => {});
    const controller = new UpdateController(adapter(null, { check }));
    await controller.check();
    expect(await controller.check()).toBe(true);
    expect(first.release).toHaveBeenCalledTimes(1);
    expect(errors).toHaveBeenCalledWith('释放更新资源失败:', 'gone');
    controller.destroy();
    expect(second.release).toHaveBeenCalledTimes(1);
    errors.mockRestore();
  });

  it('releases a candidate that arrives after the tab was left', async () => {
    const pending = deferred<UpdateCandidate | null>();
    const offer = candidate();
    const controller = new UpdateController(adapter(null, { check: () => pending.promise }));
    const checking = controller.check();
    controller.destroy();
    pending.resolve(offer);
    expect(await checking).toBe(false);
    expect(offer.release).toHaveBeenCalledTimes(1);
  });
});

// The self-update service and the process restart behind the update controller.
import { listen, process, UPDATE_PROGRESS_EVENT, type UpdateProgress, updater } from '../shell/native';
import type { UpdateCandidate, UpdaterAdapter } from './updateController';

export const CHECK_TIMEOUT_MS = 30000;
export const DOWNLOAD_TIMEOUT_MS = 600000;

// The texts name neither a manifest nor a signature: a slow server is neither.
function withTimeout<T>(work: Promise<T>, ms: number, what: string): Promise<T> {
  let timer: ReturnType<typeof setTimeout> | undefined;
  const expired = new Promise<never>((_, reject) => {
    timer = setTimeout(() => reject(`${what} timed out after ${ms} ms`), ms);
  });
  return Promise.race([work, expired]).finally(() => clearTimeout(timer));
}

export function installBehaviorFor(userAgent: string): UpdaterAdapter['installBehavior'] {
  return /windows/i.test(userAgent) ? 'exitApp' : 'restartRequired';
}

export const updaterAdapter: UpdaterAdapter = {
  installBehavior: installBehaviorFor(typeof navigator === 'undefined' ? '' : navigator.userAgent),

  async check(): Promise<UpdateCandidate | null> {
    const offer = await withTimeout(updater.check(), CHECK_TIMEOUT_MS, 'update check');
    if (!offer) return null;
    return {
      version: offer.version,
      date: offer.date ?? undefined,
      body: offer.body ?? undefined,
      async download(onEvent) {
        const unlisten = await listen<UpdateProgress>(UPDATE_PROGRESS_EVENT, (progress) => {
          if (progress.rid === offer.rid) onEvent(progress);
        });
        try {
          await withTimeout(updater.download(offer.rid), DOWNLOAD_TIMEOUT_MS, 'download');
        } finally {
          unlisten();
        }
      },
      install: () => updater.install(offer.rid),
      release: () => updater.release(offer.rid),
    };
  },

  restart: () => process.restart(),
};

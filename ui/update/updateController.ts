// The software update tab's state machine: every step of check, download, install and restart, and every
// failure, becomes one of a fixed set of states the tab shows.
import { errorKindOf, shownError } from '../shell/coreErrors';

export type UpdateStatus = 'idle' | 'checking' | 'available' | 'upToDate' | 'downloading' | 'installing' | 'restartReady' | 'restarting' | 'error';

export type UpdateFailureCode =
  'endpointNotFound' | 'invalidManifest' | 'signatureInvalid' | 'checkFailed' | 'downloadFailed' | 'installFailed' | 'restartFailed';

export type UpdateFailureStage = 'check' | 'download' | 'install' | 'restart';

export interface UpdateInfo {
  version: string;
  date?: string;
  notes?: string;
}

export interface UpdateState {
  status: UpdateStatus;
  update?: UpdateInfo;
  downloadedBytes: number;
  totalBytes?: number;
  progressPercent?: number;
  failureCode?: UpdateFailureCode;
  failureStage?: UpdateFailureStage;
  errorDetail?: string;
}

export type DownloadEvent =
  { event: 'Started'; data: { contentLength?: number | null } } | { event: 'Progress'; data: { chunkLength?: number } } | { event: 'Finished'; data?: unknown };

export interface UpdateCandidate {
  version: string;
  date?: string;
  body?: string;
  download(onEvent: (event: DownloadEvent) => void): Promise<void>;
  install(): Promise<void>;
  release(): Promise<void>;
}

export interface UpdaterAdapter {
  installBehavior: 'exitApp' | 'restartRequired';
  /** The offered update, or null when the running version is current. */
  check(): Promise<UpdateCandidate | null>;
  restart(): Promise<void>;
}

export type UpdateListener = (state: UpdateState) => void;

const BUSY: UpdateStatus[] = ['checking', 'downloading', 'installing', 'restarting'];
const STAGE_CODES: Record<UpdateFailureStage, UpdateFailureCode> = {
  check: 'checkFailed',
  download: 'downloadFailed',
  install: 'installFailed',
  restart: 'restartFailed',
};

// The core's update failures that say more than the stage they ended: a missing manifest, a bad one, a signature
// that does not hold (or no key to check it with).
const KIND_CODES: Readonly<Record<string, UpdateFailureCode>> = {
  'update.noManifest': 'endpointNotFound',
  'update.manifestTooLarge': 'invalidManifest',
  'update.manifestNotJson': 'invalidManifest',
  'update.badManifest': 'invalidManifest',
  'update.noPublicKey': 'signatureInvalid',
  'update.badPublicKey': 'signatureInvalid',
  'update.signedWithOtherKey': 'signatureInvalid',
  'update.commentForged': 'signatureInvalid',
  'update.packageForged': 'signatureInvalid',
  'update.hashFailed': 'signatureInvalid',
  'update.versionUnsigned': 'signatureInvalid',
  'update.versionMismatch': 'signatureInvalid',
  'update.fileUnsigned': 'signatureInvalid',
  'update.fileMismatch': 'signatureInvalid',
};

/** Sorts a failure by its kind, else by the stage it ended. */
export function classifyUpdateFailure(stage: UpdateFailureStage, error: unknown): UpdateFailureCode {
  return KIND_CODES[errorKindOf(error) ?? ''] ?? STAGE_CODES[stage];
}

/** "512 B", "1.5 KB", "12.0 MB", "1.25 GB" (units of 1024). */
export function formatBytes(bytes: number): string {
  const kb = 1024;
  if (bytes < kb) return `${Math.round(bytes)} B`;
  if (bytes < kb * kb) return `${(bytes / kb).toFixed(1)} KB`;
  if (bytes < kb * kb * kb) return `${(bytes / (kb * kb)).toFixed(1)} MB`;
  return `${(bytes / (kb * kb * kb)).toFixed(2)} GB`;
}

function releaseQuietly(candidate: UpdateCandidate | null) {
  if (!candidate) return Promise.resolve();
  return candidate.release().catch((error) => console.error('释放更新资源失败:', error));
}

export class UpdateController {
  private state: UpdateState = { status: 'idle', downloadedBytes: 0 };
  private candidate: UpdateCandidate | null = null;
  private readonly listeners = new Set<UpdateListener>();
  private destroyed = false;

  constructor(private readonly adapter: UpdaterAdapter) {}

  getState(): UpdateState {
    return this.state;
  }

  subscribe(listener: UpdateListener): () => void {
    this.listeners.add(listener);
    listener(this.state);
    return () => {
      this.listeners.delete(listener);
    };
  }

  async check(): Promise<boolean> {
    if (BUSY.includes(this.state.status)) return false;
    // Set before the first await: a second press finds the check running and is refused.
    this.set({ status: 'checking', downloadedBytes: 0 });
    const previous = this.candidate;
    this.candidate = null;
    await releaseQuietly(previous);
    try {
      const candidate = await this.adapter.check();
      if (this.destroyed) {
        await releaseQuietly(candidate);
        return false;
      }
      if (!candidate) {
        this.set({ status: 'upToDate', downloadedBytes: 0 });
        return true;
      }
      this.candidate = candidate;
      this.set({
        status: 'available',
        update: { version: candidate.version, date: candidate.date, notes: candidate.body },
        downloadedBytes: 0,
      });
      return true;
    } catch (error) {
      this.fail('check', error);
      return false;
    }
  }

  async downloadAndInstall(): Promise<boolean> {
    const candidate = this.candidate;
    if (this.state.status !== 'available' || !candidate) return false;
    const update = this.state.update;
    this.set({ status: 'downloading', update, downloadedBytes: 0 });
    try {
      await candidate.download((event) => this.onDownloadEvent(event));
    } catch (error) {
      this.fail('download', error);
      return false;
    }
    const { downloadedBytes, totalBytes, progressPercent } = this.state;
    this.set({ status: 'installing', update, downloadedBytes, totalBytes, progressPercent });
    try {
      await candidate.install();
    } catch (error) {
      this.fail('install', error);
      return false;
    }
    // An installer that ends the application leaves the state at "installing".
    if (this.adapter.installBehavior !== 'exitApp') this.set({ ...this.state, status: 'restartReady' });
    return true;
  }

  async restart(): Promise<boolean> {
    const { status, failureStage } = this.state;
    if (status !== 'restartReady' && !(status === 'error' && failureStage === 'restart')) return false;
    this.set({
      status: 'restarting',
      update: this.state.update,
      downloadedBytes: this.state.downloadedBytes,
      totalBytes: this.state.totalBytes,
      progressPercent: this.state.progressPercent,
    });
    try {
      await this.adapter.restart();
      return true;
    } catch (error) {
      this.fail('restart', error);
      return false;
    }
  }

  destroy(): void {
    this.destroyed = true;
    this.listeners.clear();
    const candidate = this.candidate;
    this.candidate = null;
    void releaseQuietly(candidate);
  }

  private onDownloadEvent(event: DownloadEvent) {
    if (this.state.status !== 'downloading') return;
    const next = { ...this.state };
    if (event.event === 'Started') {
      const length = event.data?.contentLength;
      if (typeof length === 'number' && Number.isFinite(length) && length > 0) {
        next.totalBytes = length;
        next.progressPercent = 0;
      }
    } else if (event.event === 'Progress') {
      const chunk = event.data?.chunkLength;
      next.downloadedBytes += typeof chunk === 'number' && chunk > 0 ? chunk : 0;
      if (next.totalBytes) {
        next.progressPercent = Math.min(100, Math.round((next.downloadedBytes / next.totalBytes) * 100));
      }
    } else if (event.event === 'Finished' && next.totalBytes) {
      next.downloadedBytes = next.totalBytes;
      next.progressPercent = 100;
    }
    this.set(next);
  }

  private fail(stage: UpdateFailureStage, error: unknown) {
    this.set({
      status: 'error',
      update: this.state.update,
      downloadedBytes: this.state.downloadedBytes,
      totalBytes: this.state.totalBytes,
      progressPercent: this.state.progressPercent,
      failureCode: classifyUpdateFailure(stage, error),
      failureStage: stage,
      errorDetail: shownError(error),
    });
  }

  private set(state: UpdateState) {
    this.state = state;
    for (const listener of [...this.listeners]) listener(state);
  }
}

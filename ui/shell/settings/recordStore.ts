import { parseBoundedJson } from '../boundedJson';
import { signInText } from '../signInTexts';
import { errorKindLater, shownErrorLater } from '../coreErrorsLater';

// One JSON record kept under a key of a store file of the desktop shell, with a copy in local storage.
// Reads and writes of one record run one after another, so a read never overtakes an earlier write.
// When the store file cannot be written, the copy in local storage is marked as newer: later reads
// return it (and write it to the file once that works again) instead of the older value in the file.

export interface StoreFile {
  get(key: string): Promise<unknown>;
  set(key: string, value: unknown): Promise<void>;
  delete(key: string): Promise<unknown>;
  save(): Promise<void>;
}

/** The core's refusals of a change: nobody signed in, or the signed-in user lacks the permission it needs. */
const refusalKinds: ReadonlySet<string | null> = new Set(['signInFirst', 'missingPermission']);

export type LocalStorageLike = Pick<Storage, 'getItem' | 'setItem' | 'removeItem'>;

export interface StoreBackend {
  /** The store file, or null outside the desktop shell. */
  openFile(name: string): Promise<StoreFile> | null;
  local(): LocalStorageLike | null;
}

export interface RecordStoreOptions {
  file: string;
  key: string;
  localKey: string;
  /** What the record holds, named in the log lines (which are in English). */
  label: string;
}

export class StoreWriteError extends Error {
  /** The value reached the local copy, which later reads return and write to the file. */
  constructor(
    message: string,
    readonly keptLocally = false,
    /** The core's refusal, when it refused the change. */
    readonly refusal: unknown = null,
  ) {
    super(message);
  }
}

export class RecordStore {
  private chain: Promise<unknown> = Promise.resolve();
  private readonly unsavedKey: string;

  constructor(
    private readonly backend: StoreBackend,
    private readonly options: RecordStoreOptions,
  ) {
    this.unsavedKey = `${options.localKey}:unsaved`;
  }

  /** The stored value, or undefined when there is none. Never fails. */
  read(): Promise<unknown> {
    return this.queue(() => this.readNow());
  }

  /** Writes the value; rejects with the reason when the store file did not take it. */
  write(value: unknown): Promise<void> {
    return this.queue(() => this.writeNow(value));
  }

  remove(): Promise<void> {
    return this.queue(async () => {
      const local = this.backend.local();
      local?.removeItem(this.options.localKey);
      local?.removeItem(this.unsavedKey);
      const opening = this.backend.openFile(this.options.file);
      if (!opening) return;
      const file = await opening;
      await file.delete(this.options.key);
      await file.save();
    });
  }

  /**
   * Reads, changes and writes the value as one step, so two updates never interleave. With `strict` a store
   * file that cannot be read fails the update instead of falling back to the local copy, which may be older.
   * A `toStored` that answers undefined leaves the record as it was: nothing is written.
   */
  update<T>(change: (stored: unknown) => T | Promise<T>, toStored: (next: T) => unknown = (next) => next, strict = false): Promise<T> {
    return this.queue(async () => {
      const next = await change(await this.readNow(strict));
      const value = toStored(next);
      if (value !== undefined) await this.writeNow(value);
      return next;
    });
  }

  private queue<T>(operation: () => Promise<T>): Promise<T> {
    const result = this.chain.then(operation, operation);
    this.chain = result.catch(() => undefined);
    return result;
  }

  private readLocal(): unknown {
    const text = this.backend.local()?.getItem(this.options.localKey);
    if (!text) return undefined;
    try {
      return parseBoundedJson(text);
    } catch {
      return undefined;
    }
  }

  private async readNow(strict = false): Promise<unknown> {
    const opening = this.backend.openFile(this.options.file);
    if (!opening) return this.readLocal();
    const local = this.backend.local();
    if (local?.getItem(this.unsavedKey)) {
      const newer = this.readLocal();
      try {
        await this.writeFile(newer);
        local.removeItem(this.unsavedKey);
      } catch {
        // Still failing: the newer copy stays marked.
      }
      return newer;
    }
    try {
      const file = await opening;
      const value = await file.get(this.options.key);
      if (value !== undefined && value !== null) return value;
    } catch (error) {
      if (strict) throw error;
      console.error(`Reading the ${this.options.label} failed; trying the copy in local storage:`, error);
    }
    return this.readLocal();
  }

  private async writeFile(value: unknown): Promise<void> {
    const opening = this.backend.openFile(this.options.file);
    if (!opening) return;
    const file = await opening;
    await file.set(this.options.key, value);
    await file.save();
  }

  private async writeNow(value: unknown): Promise<void> {
    const local = this.backend.local();
    const inShell = this.backend.openFile(this.options.file) !== null;
    if (!inShell) {
      if (!local) throw new StoreWriteError(signInText('errors.saveFailed', { error: 'localStorage' }));
      local.setItem(this.options.localKey, JSON.stringify(value));
      return;
    }
    let copied = false;
    let previous: string | null = null;
    try {
      if (local) {
        previous = local.getItem(this.options.localKey);
        local.setItem(this.options.localKey, JSON.stringify(value));
        copied = true;
      }
    } catch {
      // The copy is only a fallback inside the shell.
    }
    try {
      await this.writeFile(value);
      local?.removeItem(this.unsavedKey);
    } catch (error) {
      // Should the catalogue not load, the failure is still said, in the words it came with.
      const reason = await shownErrorLater(error).catch(() => String(error));
      const kind = await errorKindLater(error).catch(() => null);
      // The core refused the change (nobody signed in, a permission missing): it is no change to keep for later,
      // and the local copy goes back to what it was.
      if (refusalKinds.has(kind)) {
        try {
          if (copied && local) {
            if (previous === null) local.removeItem(this.options.localKey);
            else local.setItem(this.options.localKey, previous);
          }
        } catch {
          // The copy is only a fallback inside the shell.
        }
        throw new StoreWriteError(signInText('errors.saveFailed', { error: reason }), false, error);
      }
      console.error(`Saving the ${this.options.label} failed; keeping it in local storage:`, error);
      let keptLocally = false;
      try {
        if (local && copied) {
          local.setItem(this.unsavedKey, '1');
          keptLocally = true;
        }
      } catch {
        keptLocally = false;
      }
      throw new StoreWriteError(
        keptLocally ? signInText('errors.settingsKeptLocally', { error: reason }) : signInText('errors.saveFailed', { error: reason }),
        keptLocally,
      );
    }
  }
}

import type { LocalStorageLike, StoreBackend, StoreFile } from './recordStore';

// A store file kept in memory that can be told to fail its writes, and a local storage beside it.
export class MemoryStore {
  files = new Map<string, Record<string, unknown>>();
  failWrites = false;
  failReads = false;
  local = new Map<string, string>();

  backend(inShell = true): StoreBackend {
    const localStorage: LocalStorageLike = {
      getItem: (key) => this.local.get(key) ?? null,
      setItem: (key, value) => void this.local.set(key, value),
      removeItem: (key) => void this.local.delete(key),
    };
    return {
      local: () => localStorage,
      openFile: (name) => (inShell ? Promise.resolve(this.file(name)) : null),
    };
  }

  private file(name: string): StoreFile {
    const pending = { ...(this.files.get(name) ?? {}) };
    return {
      get: async (key) => {
        if (this.failReads) throw new Error('read refused');
        return structuredClone(this.files.get(name)?.[key]);
      },
      set: async (key, value) => void (pending[key] = structuredClone(value)),
      delete: async (key) => void delete pending[key],
      save: async () => {
        if (this.failWrites) throw new Error('disk full');
        this.files.set(name, pending);
      },
    };
  }

  stored(): any {
    return this.files.get('app-settings.json')?.appSettings;
  }
}

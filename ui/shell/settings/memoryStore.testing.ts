import type { LocalStorageLike, StoreBackend, StoreFile } from './recordStore';

type Operation = { op: string; path: string; value?: unknown };

// The JSON Patch operations the core's store applies (test, add, replace, remove), all or none, as it does.
function applyPatch(target: unknown, operations: unknown[]): unknown {
  const copy = structuredClone(target);
  for (const { op, path, value } of operations as Operation[]) {
    const steps = path.split('/').slice(1);
    const last = steps.pop() as string;
    let parent: any = copy;
    for (const step of steps) parent = parent?.[step];
    if (typeof parent !== 'object' || parent === null) throw new Error(`no ${path}`);
    const present = Array.isArray(parent) ? Number(last) < parent.length : last in parent;
    if (op === 'test') {
      if (!present || JSON.stringify(parent[last]) !== JSON.stringify(value)) throw new Error(`test failed at ${path}`);
    } else if (op === 'add' && Array.isArray(parent)) {
      parent.splice(last === '-' ? parent.length : Number(last), 0, structuredClone(value));
    } else if (op === 'add' || (op === 'replace' && present)) {
      parent[last] = structuredClone(value);
    } else if (op === 'remove' && present) {
      if (Array.isArray(parent)) parent.splice(Number(last), 1);
      else delete parent[last];
    } else {
      throw new Error(`${op} does not apply at ${path}`);
    }
  }
  return copy;
}

// A store file kept in memory that can be told to fail its writes, and a local storage beside it.
export class MemoryStore {
  files = new Map<string, Record<string, unknown>>();
  failWrites = false;
  failReads = false;
  local = new Map<string, string>();
  /** Every patch the files were sent, in order. */
  patches: unknown[][] = [];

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
      patch: async (key, operations) => {
        this.patches.push(structuredClone(operations));
        pending[key] = applyPatch(pending[key], operations);
      },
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

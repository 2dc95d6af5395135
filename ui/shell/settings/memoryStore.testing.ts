import type { DeviceListChange } from '../commands/deviceStore';
import type { LocalStorageLike, StoreBackend, StoreFile } from './recordStore';

type Operation = { op: string; path: string; value?: unknown };

class TestFailed extends Error {}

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
      if (!present || JSON.stringify(parent[last]) !== JSON.stringify(value)) throw new TestFailed(`test failed at ${path}`);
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

export interface DeviceCoreOptions {
  /** The signed-in user's permissions (default: device.write and device.delete); null: nobody is signed in. */
  permissions?: string[] | null;
  /** Receives the entries the core records. */
  audits?: Array<{ action: string; target: string; detail: any }>;
  /** The entry cannot be recorded (the change stays written, as in the core). */
  auditFails?: boolean;
}

// A store file kept in memory that can be told to fail its writes, and a local storage beside it.
export class MemoryStore {
  files = new Map<string, Record<string, unknown>>();
  failWrites = false;
  failReads = false;
  local = new Map<string, string>();
  /** Every patch the device list was sent, in order. */
  patches: unknown[][] = [];
  /** Device list writes that went through, and how many of the next ones fail. */
  deviceWrites = 0;
  failNextDeviceWrites = 0;

  /** The core's gated change of the device list (`device_store_patch`) over "devices.json", as the core makes it. */
  deviceWriter(options: DeviceCoreOptions = {}): (change: DeviceListChange) => Promise<boolean> {
    const permissions = options.permissions === undefined ? ['device.write', 'device.delete'] : options.permissions;
    return async (change) => {
      if (!permissions) throw new Error('请先登录后再操作。');
      const needed = [...this.deviceChangeNeeds(change)].sort();
      const missing = needed.find((permission) => !permissions.includes(permission));
      if (missing) throw new Error(`当前用户缺少权限: ${missing}`);
      if (this.failWrites || this.failNextDeviceWrites > 0) {
        this.failNextDeviceWrites = Math.max(0, this.failNextDeviceWrites - 1);
        throw new Error('disk full');
      }
      const file = { ...(this.files.get('devices.json') ?? {}) };
      if (change.operations) {
        this.patches.push(structuredClone(change.operations));
        try {
          file.devices = applyPatch(file.devices, change.operations);
        } catch (error) {
          if (error instanceof TestFailed) return false;
          throw error;
        }
      } else {
        file.devices = structuredClone(change.value);
      }
      this.files.set('devices.json', file);
      this.deviceWrites += 1;
      if (change.audit && !options.auditFails) {
        options.audits?.push({ action: change.audit.action, target: 'devices', detail: structuredClone(change.audit.detail) });
      }
      return true;
    };
  }

  /**
   * What the core asks of a change besides the named permission, by records (matched by id): one removed needs
   * "device.delete", one added "device.write". The core also asks "device.write" of a record changed beyond what
   * inspections, collections and alerts store; the page always names it for such changes.
   */
  private deviceChangeNeeds(change: DeviceListChange): Set<string> {
    const needs = new Set<string>(change.permission ? [change.permission] : []);
    for (const { op, path } of (change.operations ?? []) as Operation[]) {
      if (op === 'remove' && /^\/devices\/\d+$/.test(path)) needs.add('device.delete');
      if (op === 'add' && /^\/devices\/(\d+|-)$/.test(path)) needs.add('device.write');
    }
    if (change.value !== undefined) {
      const ids = (value: unknown) => ((value as { devices?: Array<{ id?: unknown }> } | undefined)?.devices ?? []).map((record) => record?.id);
      const before = ids(this.files.get('devices.json')?.devices);
      const after = ids(change.value);
      if (before.some((id) => !after.includes(id))) needs.add('device.delete');
      if (after.some((id) => !before.includes(id))) needs.add('device.write');
    }
    return needs;
  }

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

  // Changes wait for `save`, which writes only the keys this handle changed, as the core changes one key at a time.
  private file(name: string): StoreFile {
    const pending = new Map<string, unknown>();
    return {
      get: async (key) => {
        if (this.failReads) throw new Error('read refused');
        return structuredClone(this.files.get(name)?.[key]);
      },
      set: async (key, value) => void pending.set(key, structuredClone(value)),
      delete: async (key) => void pending.set(key, undefined),
      save: async () => {
        if (this.failWrites) throw new Error('disk full');
        const next = { ...(this.files.get(name) ?? {}) };
        for (const [key, value] of pending) {
          if (value === undefined) delete next[key];
          else next[key] = value;
        }
        pending.clear();
        this.files.set(name, next);
      },
    };
  }

  stored(): any {
    return this.files.get('app-settings.json')?.appSettings;
  }
}

import { invoke } from '../native';

// Client of the core's gated change of the device list in "devices.json".

export interface DeviceListChange {
  /** JSON Patch operations on the list's value (the key "devices"), or the whole value in `value`. */
  operations?: unknown[];
  value?: unknown;
  /**
   * What the core checks before it writes; null: a signed-in user is enough. A removal always needs "device.delete".
   * "enterprise.sync": the whole list the core pulled from the enterprise master, written as the installation's own
   * act (the core checks the list, not the user's rights).
   */
  permission: 'device.write' | 'device.delete' | 'enterprise.sync' | null;
  /** The entry the core records once the change is written (target "devices"); null records none. */
  audit: { action: string; detail: unknown } | null;
}

/**
 * Writes a change of the device list in one call: the core checks the permission, writes and records the audit
 * entry. False when a patch's test found another list (nothing written); a refusal rejects with the core's failure.
 */
export function deviceStorePatch(change: DeviceListChange): Promise<boolean> {
  return invoke<boolean>('device_store_patch', {
    operations: change.operations ?? null,
    value: change.value ?? null,
    permission: change.permission,
    audit: change.audit,
  });
}

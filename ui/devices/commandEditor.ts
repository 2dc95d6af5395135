import { showNotice } from '../shell/dialog';
import { translate } from '../shell/i18n';
import {
  type CommandMap,
  type CommandProfile,
  type CommandTemplate,
  type CustomCommand,
  commandKinds,
  deviceDefaultsFor,
  deviceFamily,
  loadCommandTemplates,
  matchingEntries,
  saveCommandTemplates,
  templateOverrides,
  vendorDefaultsFor,
} from './commandSets';
import type { DeviceRecord } from './deviceStore';
import { normalizeVendor, type VendorFamily } from './vendors';

// Editing of per-vendor command profiles and of one device's command set, and the hand-down of a profile to
// devices as their device-level command entries.

export type EditorSection = 'collection' | 'hardware' | 'config';
export const customSections: readonly EditorSection[] = ['collection', 'hardware'];

const linuxSections: Array<[EditorSection, string[]]> = [
  ['collection', ['get_version', 'get_uptime', 'get_interfaces', 'get_routes', 'get_logs', 'get_failed_services']],
  ['hardware', ['get_cpu', 'get_memory', 'get_disk', 'get_top_processes']],
];
const networkSections: Array<[EditorSection, string[]]> = [
  [
    'collection',
    [
      'get_version',
      'get_serial',
      'get_interfaces',
      'get_arp',
      'get_routes',
      'get_cpu',
      'get_memory',
      'get_logs',
      'get_neighbors',
      'get_stack_members',
      'get_stack_ports',
      'get_stack_logs',
    ],
  ],
  ['hardware', ['get_fans', 'get_power', 'get_modules', 'get_transceivers', 'get_optical']],
  ['config', ['disable_paging', 'get_config']],
];

export interface EditorField {
  key: string;
  label: string;
  hint?: string;
}

/** The editable fields of a family by section, labelled in the interface language. */
export function editorSections(vendor: unknown): Array<{ section: EditorSection; fields: EditorField[] }> {
  const linux = normalizeVendor(vendor) === 'Linux';
  return (linux ? linuxSections : networkSections).map(([section, keys]) => ({
    section,
    fields: keys.map((key) => {
      const textKey = linux && (key === 'get_version' || key === 'get_interfaces') ? `${key}_linux` : key;
      const hint = translate(`connectionTemplates.editor.hints.${textKey}`, { defaultValue: '' });
      return { key, label: translate(`connectionTemplates.editor.fields.${textKey}`), ...(hint ? { hint } : {}) };
    }),
  }));
}

/** What a command set (profile or device copy) edits: its family, commands, custom items and removed keys. */
export interface CommandSetDraft {
  vendor?: string;
  commands?: Record<string, unknown>;
  customCommands?: CustomCommand[];
  removedKeys?: string[];
}

/**
 * The commands a set shows, blank texts dropped: a profile overlays its family's defaults; a device's
 * effective copy already holds everything it runs, so a key missing there stays hidden.
 */
export function shownCommands(set: CommandSetDraft, mode: 'profile' | 'device' = 'profile'): CommandMap {
  const commands: CommandMap = mode === 'profile' ? vendorDefaultsFor(set.vendor) : {};
  for (const [key, value] of Object.entries(set.commands ?? {})) {
    if (typeof value === 'string') commands[key] = value;
  }
  for (const [key, value] of Object.entries(commands)) if (!value.trim()) delete commands[key];
  return commands;
}

/** The fields a set shows, by section: hidden when removed or blank. */
export function visibleFields(set: CommandSetDraft, mode: 'profile' | 'device' = 'profile') {
  const shown = shownCommands(set, mode);
  const removed = new Set(set.removedKeys ?? []);
  return editorSections(set.vendor).map(({ section, fields }) => ({
    section,
    fields: fields.filter((field) => !removed.has(field.key) && field.key in shown),
  }));
}

const stamp = (now: Date) => now.toISOString();

export function setCommand<T extends CommandSetDraft>(set: T, key: string, text: string, now = new Date()): T {
  return { ...set, commands: { ...set.commands, [key]: text }, updatedAt: stamp(now) };
}

/** Deleting a field stores an empty text under its key, which hides it and, handed down, removes it. */
export function deleteCommand<T extends CommandSetDraft>(set: T, key: string, now = new Date()): T {
  return setCommand(set, key, '', now);
}

export function addCustomItem<T extends CommandSetDraft>(set: T, section: EditorSection, now = new Date()): T {
  const custom = set.customCommands ?? [];
  const n = custom.filter((item) => item.section === section).length + 1;
  const label = translate(section === 'hardware' ? 'connectionTemplates.editor.customHardwareLabel' : 'connectionTemplates.editor.customLabel', { n });
  const item: CustomCommand = {
    key: `custom_${section}_${now.getTime()}`,
    label,
    command: '',
    section,
    hint: translate('connectionTemplates.editor.customHint'),
  };
  return { ...set, customCommands: [...custom, item], updatedAt: stamp(now) };
}

export function changeCustomItem<T extends CommandSetDraft>(set: T, key: string, change: Partial<CustomCommand>, now = new Date()): T {
  const customCommands = (set.customCommands ?? []).map((item) => (item.key === key ? { ...item, ...change, key } : item));
  return { ...set, customCommands, updatedAt: stamp(now) };
}

export function removeCustomItem<T extends CommandSetDraft>(set: T, key: string, now = new Date()): T {
  return { ...set, customCommands: (set.customCommands ?? []).filter((item) => item.key !== key), updatedAt: stamp(now) };
}

/** A vendor change starts the set over from the new family's defaults, custom items included. */
export function changeVendor<T extends CommandSetDraft>(set: T, vendor: VendorFamily, now = new Date()): T {
  return { ...set, vendor, commands: vendorDefaultsFor(vendor), removedKeys: [], customCommands: [], updatedAt: stamp(now) };
}

/** A profile starts over from its family's defaults, a device's set from the device's own. */
export function resetToDefaults<T extends CommandSetDraft>(set: T, device?: DeviceRecord, now = new Date()): T {
  return { ...set, commands: device ? deviceDefaultsFor(device) : vendorDefaultsFor(set.vendor), customCommands: [], updatedAt: stamp(now) };
}

export function newProfile(library: CommandProfile[], selected: CommandProfile | undefined, now = new Date()): CommandProfile {
  const vendor = normalizeVendor(selected?.vendor ?? '华为');
  const random = Math.random().toString(36).slice(2, 6).padEnd(4, '0');
  return {
    id: `profile-${now.getTime()}-${random}`,
    name: translate('connectionTemplates.editor.newProfileName', { n: library.length + 1 }),
    vendor,
    commands: vendorDefaultsFor(vendor),
    customCommands: [],
    updatedAt: stamp(now),
  };
}

// ---- A device's effective set and its device-level entry ----

export interface EffectiveSet {
  id: string;
  name: string;
  vendor: VendorFamily;
  commands: CommandMap;
  customCommands: CustomCommand[];
  removedKeys: string[];
}

const standardKinds = new Set<string>(commandKinds);

/** The commands a device runs, from its own defaults and the enabled entries that match it. */
export function effectiveCommandSet(device: DeviceRecord, entries: CommandTemplate[]): EffectiveSet {
  const family = deviceFamily(device);
  const commands: CommandMap = deviceDefaultsFor(device);
  const custom = new Map<string, CustomCommand>();
  for (const entry of matchingEntries(device, entries)) {
    for (const [key, value] of Object.entries(entry.commands ?? {})) {
      if (typeof value !== 'string' || !templateOverrides(device, entry, key, value)) continue;
      if (value.trim()) commands[key] = value;
      else delete commands[key];
    }
    for (const item of Array.isArray(entry.customCommands) ? entry.customCommands : []) {
      if (!item || typeof item.key !== 'string' || !item.key) continue;
      custom.delete(item.key);
      custom.set(item.key, { ...item, command: typeof item.command === 'string' ? item.command.trim() : '' });
    }
    for (const key of Array.isArray(entry.removedKeys) ? entry.removedKeys : []) {
      delete commands[key];
      custom.delete(key);
    }
  }
  const kept: CommandMap = {};
  for (const [key, value] of Object.entries(commands)) if (standardKinds.has(key) && value.trim()) kept[key] = value;
  return {
    id: `device-${device.id}-effective`,
    name: translate('connectionTemplates.editor.effectiveName', { device: device.name ?? '' }),
    vendor: family,
    commands: kept,
    customCommands: [...custom.values()],
    removedKeys: [],
  };
}

function deviceEntry(device: DeviceRecord, set: CommandSetDraft, setName: string, now: Date): CommandTemplate {
  return {
    id: `device-${device.id}`,
    name: translate('connectionTemplates.editor.entryName', { device: device.name ?? '', profile: setName }),
    scope: 'device',
    vendor: deviceFamily(device),
    deviceId: device.id,
    commands: { ...set.commands },
    customCommands: (set.customCommands ?? []).map((item) => ({ ...item })),
    enabled: true,
    updatedAt: stamp(now),
  };
}

function placeEntry(entries: CommandTemplate[], entry: CommandTemplate): CommandTemplate[] {
  const at = entries.findIndex((existing) => existing.scope === 'device' && existing.deviceId === entry.deviceId);
  if (at < 0) return [...entries, entry];
  const next = [...entries];
  next[at] = entry;
  return next;
}

const isDeviceEntry = (entry: CommandTemplate, device: DeviceRecord) => entry.scope === 'device' && entry.deviceId === device.id;

/**
 * The entry list with a device's edited set stored as its device-level entry. The entry holds only what the edit
 * changes from the set the device has without it (its defaults and its vendor's and group's entries), so the
 * untouched commands stay the device's own; a command or custom item the edit dropped is stored removed.
 */
export function withDeviceSet(entries: CommandTemplate[], device: DeviceRecord, edited: EffectiveSet, now = new Date()): CommandTemplate[] {
  const base = effectiveCommandSet(
    device,
    entries.filter((entry) => !isDeviceEntry(entry, device)),
  );
  const commands: CommandMap = {};
  for (const [key, value] of Object.entries(edited.commands)) if (value.trim() && value.trim() !== base.commands[key]?.trim()) commands[key] = value;
  for (const key of Object.keys(base.commands)) if (!edited.commands[key]?.trim()) commands[key] = '';
  const kept = new Set((edited.customCommands ?? []).map((item) => item.key));
  const removedKeys = base.customCommands.map((item) => item.key).filter((key) => !kept.has(key));
  return placeEntry(entries, { ...deviceEntry(device, { ...edited, commands }, edited.name, now), ...(removedKeys.length ? { removedKeys } : {}) });
}

export interface HandDownOutcome {
  outcome: 'noTargets' | 'noMatch' | 'done';
  entries: CommandTemplate[];
  applied: number;
  skipped: number;
  unmatched: number;
  title: string;
  message: string;
}

/**
 * A profile's commands as one device takes them: where a profile keeps its family's built-in command, a device
 * with its own built-ins (SR Linux under 其他) keeps its own, as it does under the family's templates.
 */
function forDevice(profile: CommandProfile, device: DeviceRecord): CommandProfile {
  const asTemplate: CommandTemplate = { ...profile, scope: 'vendor' };
  const commands = Object.entries(profile.commands ?? {}).filter(
    ([key, value]) => typeof value === 'string' && templateOverrides(device, asTemplate, key, value),
  );
  return { ...profile, commands: Object.fromEntries(commands) };
}

/** The entry list after handing a profile down to the target devices of its family. */
export function handDownProfile(
  profile: CommandProfile,
  targets: DeviceRecord[],
  overwrite: boolean,
  entries: CommandTemplate[],
  now = new Date(),
): HandDownOutcome {
  const text = (key: string, values?: Record<string, unknown>) => translate(`connectionTemplates.editor.${key}`, values);
  const none = { entries, applied: 0, skipped: 0, unmatched: 0 };
  if (targets.length === 0) return { ...none, outcome: 'noTargets', title: text('noTargetsTitle'), message: text('noTargets') };
  const family = normalizeVendor(profile.vendor);
  const kept = targets.filter((device) => deviceFamily(device) === family);
  if (kept.length === 0) {
    const vendor = profile.vendor ?? family;
    return { ...none, outcome: 'noMatch', unmatched: targets.length, title: text('noMatchTitle'), message: text('noMatch', { vendor }) };
  }
  let next = entries;
  let applied = 0;
  let skipped = 0;
  for (const device of kept) {
    const existing = next.some((entry) => isDeviceEntry(entry, device));
    if (existing && !overwrite) {
      skipped += 1;
      continue;
    }
    next = placeEntry(next, deviceEntry(device, forDevice(profile, device), profile.name ?? '', now));
    applied += 1;
  }
  const unmatched = targets.length - kept.length;
  let message = text('done', { applied, count: applied });
  if (skipped > 0) message += text('doneSkipped', { skipped, count: skipped });
  if (unmatched > 0) message += text('doneUnmatched', { n: unmatched, count: unmatched });
  return { outcome: 'done', entries: next, applied, skipped, unmatched, title: text('doneTitle'), message };
}

/** Hands a profile down to devices, stores the entry list and tells the operator the outcome. */
export function applyCommandProfile(profile: CommandProfile, targets: DeviceRecord[], overwrite = true): HandDownOutcome {
  const outcome = handDownProfile(profile, targets, overwrite, loadCommandTemplates());
  if (outcome.outcome === 'done') saveCommandTemplates(outcome.entries);
  showNotice({ title: outcome.title, message: outcome.message });
  return outcome;
}

import { storedText } from '../shell/storedTexts';
import { type DeviceMetadata, type DeviceRecord, type NewDevice, layOver, newDeviceId, randomPart } from './deviceRecords';
import type { HeldDeviceList } from './heldDeviceList';

// The NetBox id a device was imported with, or none.
const netboxIdOf = (record: { metadata?: unknown }) => {
  const id = (record.metadata as { netboxId?: unknown } | undefined)?.netboxId;
  return typeof id === 'number' ? id : undefined;
};

/** What NetBox sent for the members its sync may leave out (null: no value), kept with the device as last synced. */
export interface NetboxSent {
  deviceGroup: string | null;
  rackPosition: string | null;
}
export type NetboxSentMember = keyof NetboxSent;

const netboxSentOf = (record: { metadata?: unknown }): Partial<NetboxSent> | undefined => {
  const sent = (record.metadata as { netboxSent?: unknown } | undefined)?.netboxSent;
  return sent && typeof sent === 'object' ? (sent as Partial<NetboxSent>) : undefined;
};

// Where each member NetBox may leave out lives in a device record.
const sentMembers: Array<[NetboxSentMember, (device: DeviceRecord) => unknown]> = [
  ['deviceGroup', (device) => device.metadata?.deviceGroup],
  ['rackPosition', (device) => device.rackPosition],
];

/** A member whose value here differs from what NetBox now sends, kept because it was edited on both sides. */
export interface NetboxClearKept {
  device: DeviceRecord;
  member: NetboxSentMember;
}

// The members kept against NetBox and not yet settled here: listed on every sync until the device is saved here.
const unsettledOf = (record: { metadata?: unknown }): NetboxSentMember[] => {
  const kept = (record.metadata as { netboxUnsettled?: unknown } | undefined)?.netboxUnsettled;
  return Array.isArray(kept) ? kept.filter((member): member is NetboxSentMember => sentMembers.some(([name]) => name === member)) : [];
};

const setMember = (device: DeviceRecord, member: NetboxSentMember, value: unknown) => {
  if (member === 'rackPosition') {
    if (value === undefined) delete device.rackPosition;
    else device.rackPosition = value as string;
  } else {
    device.metadata = { ...device.metadata };
    if (value === undefined) delete device.metadata.deviceGroup;
    else device.metadata.deviceGroup = value as string;
  }
};

// Each member NetBox may leave out meets what NetBox sent last time (`netboxSent`). Unchanged at NetBox: the value
// here stays (an edit here is kept). Changed or cleared at NetBox and not edited here: NetBox's value (or none) is
// taken. Changed or cleared at NetBox and edited here since: the value here stays and is listed, on every sync until
// the device is saved here. A member NetBox never sent keeps what was set here. A device synced before NetBox's
// values were kept has no `netboxSent`: a value NetBox now sends none for stays and is listed, as it may have been
// cleared there.
function meetNetbox(current: DeviceRecord, merged: DeviceRecord, given: NewDevice): NetboxSentMember[] {
  const now = netboxSentOf(given);
  if (!now) return [];
  const before = netboxSentOf(current) ?? {};
  const unsettled = unsettledOf(current);
  const kept: NetboxSentMember[] = [];
  for (const [member, valueOf] of sentMembers) {
    const was = before[member];
    const sent = now[member] ?? null;
    const here = valueOf(current);
    const agrees = (here ?? null) === sent;
    const keep = () => setMember(merged, member, here);
    if (unsettled.includes(member) && !agrees) {
      keep();
      kept.push(member);
    } else if (was === undefined) {
      if (sent === null && here !== undefined) {
        keep();
        kept.push(member);
      }
    } else if (sent === was) {
      keep();
    } else if ((here ?? null) === was || agrees) {
      setMember(merged, member, sent ?? undefined);
    } else {
      keep();
      kept.push(member);
    }
  }
  const metadata: DeviceMetadata = { ...merged.metadata, netboxSent: { ...now } };
  if (kept.length > 0) metadata.netboxUnsettled = kept;
  else delete metadata.netboxUnsettled;
  merged.metadata = metadata;
  return kept;
}

/** A device saved here with `changes`: the members it sets are settled against NetBox and no longer listed. */
export function settleNetboxKept(device: DeviceRecord, changes: Partial<DeviceRecord>): DeviceRecord {
  const unsettled = unsettledOf(device);
  if (unsettled.length === 0) return device;
  // The form saves the whole metadata (a group left empty has none), so any metadata saved settles the group.
  const saved = (member: NetboxSentMember) => (member === 'rackPosition' ? 'rackPosition' in changes : 'metadata' in changes);
  const left = unsettled.filter((member) => !saved(member));
  const metadata: DeviceMetadata = { ...device.metadata };
  if (left.length > 0) metadata.netboxUnsettled = left;
  else delete metadata.netboxUnsettled;
  return { ...device, metadata };
}

// The members a record carries: one left undefined is no value, and never clears what is stored (a re-sync whose
// source has nothing for a member keeps what was typed here).
const presentMembers = <T extends object>(record: T): Partial<T> =>
  Object.fromEntries(Object.entries(record).filter(([, value]) => value !== undefined)) as Partial<T>;

// Devices imported from a file or NetBox: added, or laid over the device they are. A NetBox device is the device
// of its NetBox id whatever its name or address now (two NetBox devices never become one), or else a device of
// its address that came from no NetBox device; any other is the device with the same address.
export function createDeviceImport({ mutateDevices, now }: HeldDeviceList) {
  async function importDevices(records: NewDevice[], updateExisting = false) {
    const stamp = now();
    return mutateDevices('device.write', (edit) => {
      const devices = edit.devices;
      // An empty address matches nothing: devices without an IP are always added, never laid over another.
      const byIp = new Map<string, number>();
      const byNetboxId = new Map<number, number>();
      const addressOf = (record: { ip?: unknown }) => (typeof record.ip === 'string' ? record.ip : '');
      const index = (device: DeviceRecord, at: number) => {
        if (addressOf(device).trim()) byIp.set(addressOf(device), at);
        const id = netboxIdOf(device);
        if (id !== undefined) byNetboxId.set(id, at);
      };
      devices.forEach(index);
      const added: DeviceRecord[] = [];
      const updated: DeviceRecord[] = [];
      const clearsKept: NetboxClearKept[] = [];
      for (const given of records) {
        const ip = addressOf(given);
        const netboxId = netboxIdOf(given);
        const byAddress = ip.trim() ? byIp.get(ip) : undefined;
        // A NetBox device met for the first time may take over a device of its address that no NetBox device holds.
        const match =
          netboxId === undefined
            ? byAddress
            : (byNetboxId.get(netboxId) ?? (byAddress !== undefined && netboxIdOf(devices[byAddress]) === undefined ? byAddress : undefined));
        if (match !== undefined) {
          if (!updateExisting) continue;
          const current = devices[match];
          const oldRelations = current.metadata?.linkRelations;
          const newRelations = given.metadata?.linkRelations;
          const metadata: DeviceMetadata = { ...current.metadata, ...presentMembers(given.metadata ?? {}) };
          if (Array.isArray(newRelations) && newRelations.length > 0) {
            metadata.linkRelations = [
              ...(Array.isArray(oldRelations) ? oldRelations.filter((relation) => relation?.source !== 'netbox') : []),
              ...newRelations,
            ];
          } else if (oldRelations !== undefined) {
            metadata.linkRelations = oldRelations;
          }
          const merged = { ...layOver(current, presentMembers(given) as Partial<DeviceRecord>), metadata, updatedAt: stamp.toISOString() };
          for (const member of meetNetbox(current, merged, given)) clearsKept.push({ device: merged, member });
          edit.replace(match, merged);
          index(merged, match);
          updated.push(merged);
          continue;
        }
        const device: DeviceRecord = {
          ...given,
          id: newDeviceId(stamp.getTime()),
          alerts: [],
          configVersions: [],
          createdAt: stamp.toISOString(),
          updatedAt: stamp.toISOString(),
        };
        const comments = given.metadata?.initialComments;
        if (typeof comments === 'string' && comments.trim()) {
          device.configVersions = [
            {
              id: `config-${stamp.getTime()}-${randomPart()}`,
              version: 'V0_NetBox_Import',
              timestamp: stamp.toISOString(),
              config: comments,
              source: 'netbox',
              author: storedText('records.configVersions', 'netboxAuthor'),
              description: storedText('records.configVersions', 'netboxImported'),
            },
          ];
        }
        edit.add(device);
        index(device, devices.length - 1);
        added.push(device);
      }
      return {
        changed: added.length + updated.length > 0,
        result: { added, updated, clearsKept },
        audit: ['device.imported', { added: added.length, updated: updated.length, update_existing: updateExisting }],
      };
    });
  }

  return { importDevices };
}

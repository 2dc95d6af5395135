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
const sentMembers: Array<[NetboxSentMember, (device: DeviceRecord) => unknown, (device: DeviceRecord) => void]> = [
  ['deviceGroup', (device) => device.metadata?.deviceGroup, (device) => delete device.metadata?.deviceGroup],
  ['rackPosition', (device) => device.rackPosition, (device) => delete device.rackPosition],
];

/** A value NetBox had and now sends none for, kept here because it was edited here since. */
export interface NetboxClearKept {
  device: DeviceRecord;
  member: NetboxSentMember;
}

// A member NetBox sent before and now sends no value for was cleared there: the device clears it too, unless it was
// edited here since (then it keeps its value, is listed, and keeps NetBox's old value as last sent, so every later
// sync lists it again until it is settled here). A member NetBox never sent keeps what was set here.
function followNetboxClears(current: DeviceRecord, merged: DeviceRecord, given: NewDevice): NetboxSentMember[] {
  const before = netboxSentOf(current);
  const now = netboxSentOf(given);
  if (!before || !now) return [];
  const kept: NetboxSentMember[] = [];
  for (const [member, valueOf, clear] of sentMembers) {
    const was = before[member];
    if (typeof was !== 'string' || now[member] !== null) continue;
    const here = valueOf(current);
    if (here === was) {
      clear(merged);
    } else if (here !== undefined) {
      kept.push(member);
      merged.metadata = { ...merged.metadata, netboxSent: { ...now, ...netboxSentOf(merged), [member]: was } };
    }
  }
  return kept;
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
          for (const member of followNetboxClears(current, merged, given)) clearsKept.push({ device: merged, member });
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

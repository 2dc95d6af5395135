import { sameInterface, type InterfaceVendor } from '../shell/interfaceNames';
import type { DeviceMetadata, DeviceRecord } from '../devices/deviceStore';
import { interfaceVendorOf } from '../devices/vendors';
import { relationsOf, upsertInto, type LinkRelation } from './linkRelations';
import { neighborNameKey, parseNeighborOutput } from './neighbors';

// Neighbour output of a device becomes unconfirmed "command" relations on both ends of every neighbour that
// names an inventory device. Every write changes the relation list as stored when the write runs, so links
// written meanwhile by others survive; a person's confirmation survives re-discovery of the same link.

export const discoveredNote = 'LLDP/CDP 自动发现，待人工确认';
export const discoverFlagKey = 'discoverLinksAfterCollection';

export interface DiscoveryStore {
  loadDevices(): Promise<DeviceRecord[]>;
  updateDeviceMetadata(id: string, change: (metadata: DeviceMetadata, device: DeviceRecord) => DeviceMetadata): Promise<DeviceRecord | null>;
}

export interface DiscoveryResult {
  discovered: number;
  matched: number;
  updatedDevices: DeviceRecord[];
  unmatchedPeers: string[];
}

const squash = (text: string | undefined) => (text ?? '').replace(/\s+/g, '').toLowerCase();

export function commandLinkGroupId(deviceId: string, localInterface: string, peerId: string, port: string): string {
  return ['command-link', deviceId, squash(localInterface), peerId, squash(port) || 'unknown'].join('-');
}

/** Each end's vendor, by which its port names are read. */
interface EndVendors {
  own?: InterfaceVendor;
  peer?: InterfaceVendor;
}

/**
 * The group of a link already discovered from the other end: a command relation on the device towards the
 * same peer, on the same two ports.
 */
function existingGroup(list: LinkRelation[], peerId: string, localInterface: string, port: string, vendors: EndVendors): string | undefined {
  return list.find(
    (relation) =>
      relation.source === 'command' &&
      relation.peerDeviceId === peerId &&
      Boolean(relation.linkGroupId) &&
      sameInterface(relation.localInterface, localInterface, vendors.own) &&
      sameInterface(relation.peerInterface, port, vendors.peer),
  )?.linkGroupId;
}

/** The stored list with the relation put in; a confirmation of the relation it replaces is kept. */
function withRelation(list: LinkRelation[], relation: LinkRelation): LinkRelation[] {
  const replaced = list.filter((item) => item.id === relation.id || (relation.linkGroupId !== undefined && item.linkGroupId === relation.linkGroupId));
  const trusted = replaced.find((item) => item.id === relation.id && item.confirmed === true) ?? replaced.find((item) => item.confirmed === true);
  const next: LinkRelation = trusted ? { ...relation, confirmed: true, confirmedBy: trusted.confirmedBy, confirmedAt: trusted.confirmedAt } : relation;
  return upsertInto(list, next);
}

export function readDiscoverFlag(local: Pick<Storage, 'getItem'> | null = browserStorage()): boolean {
  try {
    return local?.getItem(discoverFlagKey) === 'true';
  } catch {
    return false;
  }
}

export function writeDiscoverFlag(value: boolean, local: Pick<Storage, 'setItem'> | null = browserStorage()): void {
  try {
    local?.setItem(discoverFlagKey, value ? 'true' : 'false');
  } catch (error) {
    console.error('保存链路自动发现选项失败:', error);
  }
}

function browserStorage(): Storage | null {
  try {
    return typeof localStorage === 'undefined' ? null : localStorage;
  } catch {
    return null;
  }
}

export async function discoverLinksFromNeighbors(
  store: DiscoveryStore,
  device: DeviceRecord,
  output: string,
  now: () => Date = () => new Date(),
): Promise<DiscoveryResult> {
  const entries = parseNeighborOutput(output, interfaceVendorOf(device.vendor));
  if (entries.length === 0) return { discovered: 0, matched: 0, updatedDevices: [], unmatchedPeers: [] };

  const devices = await store.loadDevices();
  const self = devices.find((item) => item.id === device.id) ?? device;
  const byName = new Map<string, DeviceRecord>();
  for (const item of devices) {
    for (const label of [item.name, item.ip]) {
      if (typeof label === 'string' && label.trim()) byName.set(neighborNameKey(label), item);
    }
  }

  const latest = new Map<string, DeviceRecord>();
  const unmatched: string[] = [];
  let matched = 0;

  for (const entry of entries) {
    const peer = byName.get(neighborNameKey(entry.peerDeviceName));
    if (!peer || peer.id === self.id) {
      if (!unmatched.includes(entry.peerDeviceName)) unmatched.push(entry.peerDeviceName);
      continue;
    }
    matched += 1;
    const vendors: EndVendors = { own: interfaceVendorOf(self.vendor), peer: interfaceVendorOf(peer.vendor) };
    const port = (entry.peerInterface ?? '').replace(/\s+/g, '');
    const at = now().toISOString();
    const known = relationsOf(latest.get(self.id) ?? self);
    let group = existingGroup(known, peer.id, entry.localInterface, port, vendors) ?? commandLinkGroupId(self.id, entry.localInterface, peer.id, port);
    const common = { type: 'peer', status: 'unknown', source: 'command', confirmed: false, lastVerifiedAt: at, notes: discoveredNote };

    const ownEnd = (linkGroupId: string): LinkRelation => ({
      ...common,
      id: `${linkGroupId}-${self.id}`,
      linkGroupId,
      localInterface: entry.localInterface,
      peerDeviceId: peer.id,
      peerDeviceName: peer.name,
      peerInterface: port,
    });
    const written = await store.updateDeviceMetadata(self.id, (metadata) => {
      const list = relationsOf({ metadata });
      // The group is settled against the list as stored now, not as loaded, so both ends meet in one group.
      group = existingGroup(list, peer.id, entry.localInterface, port, vendors) ?? group;
      return { ...metadata, linkRelations: withRelation(list, ownEnd(group)) };
    });
    if (written) latest.set(self.id, written);

    const peerEnd: LinkRelation = {
      ...common,
      id: `${group}-${peer.id}`,
      linkGroupId: group,
      localInterface: port,
      peerDeviceId: self.id,
      peerDeviceName: self.name,
      peerInterface: entry.localInterface,
    };
    const peerWritten = await store.updateDeviceMetadata(peer.id, (metadata) => ({
      ...metadata,
      linkRelations: withRelation(relationsOf({ metadata }), peerEnd),
    }));
    if (peerWritten) latest.set(peer.id, peerWritten);
  }

  return { discovered: entries.length, matched, updatedDevices: [...latest.values()], unmatchedPeers: unmatched };
}

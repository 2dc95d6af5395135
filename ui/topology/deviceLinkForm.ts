import type { DeviceRecord } from '../devices/deviceStore';
import { assetKindOf } from '../devices/vendors';
import { isAggregateLinkType, memberLinksLabel, newDeviceLinkId, normalizeMembers, type LinkMember, type LinkRelation } from './linkRelations';

// The device page's own link form: one confirmed relation on the edited device only, and the changes the
// dialog applies to the relation list as stored when its write runs.

export interface MemberRow {
  localInterface: string;
  peerDeviceId: string;
  peerInterface: string;
}

export interface DeviceLinkForm {
  type: string;
  localInterface: string;
  peerDeviceId: string;
  peerInterface: string;
  aggregationGroup: string;
  members: MemberRow[];
}

export const emptyMemberRow = (): MemberRow => ({ localInterface: '', peerDeviceId: '', peerInterface: '' });

export function emptyDeviceLinkForm(): DeviceLinkForm {
  return { type: 'uplink', localInterface: '', peerDeviceId: '', peerInterface: '', aggregationGroup: '', members: [emptyMemberRow(), emptyMemberRow()] };
}

export const isNetworkAsset = (device: DeviceRecord | undefined) => Boolean(device) && assetKindOf(device!) === 'network';

export type DeviceLinkOutcome = { relation: LinkRelation } | { incomplete: 'aggregate' | 'plain' };

/** The relation the form describes, or which of the two incompleteness notices applies. */
export function buildDeviceLink(form: DeviceLinkForm, device: DeviceRecord, devices: DeviceRecord[], at: Date = new Date()): DeviceLinkOutcome {
  const byId = new Map(devices.map((item) => [item.id, item]));
  const group = form.aggregationGroup.trim();
  const base = {
    id: newDeviceLinkId(at.getTime()),
    type: form.type,
    ...(group ? { aggregationGroup: group } : {}),
  };
  const confirmation = { status: 'unknown', source: 'manual', confirmed: true, confirmedBy: 'local-user', confirmedAt: at.toISOString() };

  if (isAggregateLinkType(form.type)) {
    const rows = form.members.filter((row) => {
      const peer = byId.get(row.peerDeviceId);
      return row.localInterface.trim() && peer && (!isNetworkAsset(peer) || row.peerInterface.trim());
    });
    if (!group || rows.length < 2) return { incomplete: 'aggregate' };
    const members: LinkMember[] = normalizeMembers(rows, devices, at.getTime());
    const first = members[0];
    return {
      relation: {
        ...base,
        localInterface: group,
        peerDeviceId: first.peerDeviceId,
        peerDeviceName: members.length > 1 ? memberLinksLabel(members.length) : first.peerDeviceName,
        peerInterface: first.peerInterface,
        members,
        ...confirmation,
      },
    };
  }

  const peer = byId.get(form.peerDeviceId);
  const localInterface = form.localInterface.trim();
  const peerInterface = form.peerInterface.trim();
  // With no peer chosen yet, its interface counts as required.
  const peerInterfaceRequired = !peer || isNetworkAsset(peer);
  if ((isNetworkAsset(device) && !localInterface) || !peer || (peerInterfaceRequired && !peerInterface)) {
    return { incomplete: 'plain' };
  }
  return {
    relation: { ...base, localInterface, peerDeviceId: peer.id, peerDeviceName: peer.name, peerInterface, ...confirmation },
  };
}

export function confirmRelation(list: LinkRelation[], id: string, at: Date = new Date()): LinkRelation[] {
  return list.map((relation) =>
    relation?.id === id
      ? { ...relation, confirmed: true, confirmedBy: relation.confirmedBy || 'local-user', confirmedAt: relation.confirmedAt || at.toISOString() }
      : relation,
  );
}

export function deleteRelation(list: LinkRelation[], id: string): LinkRelation[] {
  return list.filter((relation) => relation?.id !== id);
}

export function addRelation(list: LinkRelation[], relation: LinkRelation): LinkRelation[] {
  return [...list, relation];
}

/** The device a row's peer button opens: by id, else by exact name. */
export function peerDeviceOf(relation: LinkRelation, devices: DeviceRecord[]): DeviceRecord | undefined {
  return (
    (relation.peerDeviceId ? devices.find((item) => item.id === relation.peerDeviceId) : undefined) ??
    (relation.peerDeviceName ? devices.find((item) => item.name === relation.peerDeviceName) : undefined)
  );
}

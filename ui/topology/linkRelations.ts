import type { DeviceRecord } from '../devices/deviceStore';
import { translate } from '../shell/i18n';

// A link relation records one link between two devices, seen from one end; each device keeps its own side in
// `metadata.linkRelations`. Relations drawn or discovered on both ends share one `linkGroupId`.

export type LinkType = 'uplink' | 'downlink' | 'peer' | 'aggregate' | 'mlag' | 'vpc' | 'irf' | 'css' | 'stack';
export type RelationSource = 'manual' | 'command' | 'netbox';

export interface LinkMember {
  id: string;
  localInterface: string;
  peerDeviceId?: string;
  peerDeviceName?: string;
  peerInterface: string;
}

export interface LinkRelation {
  id: string;
  linkGroupId?: string;
  type: string;
  localInterface?: string;
  peerDeviceId?: string;
  peerDeviceName?: string;
  peerInterface?: string;
  aggregationGroup?: string;
  members?: LinkMember[];
  status?: 'up' | 'down' | 'unknown' | string;
  source?: RelationSource | string;
  confirmed?: boolean;
  confirmedBy?: string;
  confirmedAt?: string;
  lastVerifiedAt?: string;
  notes?: string;
  [member: string]: unknown;
}

/** The types a person may pick when adding a link ("stack" is never offered). */
export const linkTypeChoices = ['uplink', 'downlink', 'peer', 'aggregate', 'mlag', 'vpc', 'irf', 'css'] as const;
const labelledTypes = new Set<string>([...linkTypeChoices, 'stack']);

export function isAggregateLinkType(type: string | undefined): boolean {
  return type === 'aggregate' || type === 'mlag' || type === 'vpc';
}

export function reverseLinkType(type: string): string {
  if (type === 'uplink') return 'downlink';
  if (type === 'downlink') return 'uplink';
  return type;
}

/** The label of a type in tables; a type without its own label shows upper-cased. */
export function linkTypeLabel(type: string): string {
  return labelledTypes.has(type) ? translate(`links.types.${type}`) : String(type ?? '').toUpperCase();
}

export function linkTypeChoiceLabel(type: string): string {
  return labelledTypes.has(type) && type !== 'stack' ? translate(`links.typeChoices.${type}`) : String(type ?? '').toUpperCase();
}

export function memberLinksLabel(count: number): string {
  return translate('links.memberLinks', { n: count });
}

/** Six random lower-case base-36 characters. */
export function randomIdPart(): string {
  let out = '';
  while (out.length < 6) out += Math.random().toString(36).slice(2);
  return out.slice(0, 6);
}

/** The id of a relation added on the device page. */
export function newDeviceLinkId(ms: number = Date.now()): string {
  return `link_${ms}_${randomIdPart()}`;
}

export function newMemberId(ms: number = Date.now()): string {
  return `member_${ms}_${randomIdPart()}`;
}

/** A device's stored relation list. */
export function relationsOf(device: Pick<DeviceRecord, 'metadata'> | null | undefined): LinkRelation[] {
  const list = device?.metadata?.linkRelations;
  if (!Array.isArray(list)) return [];
  // Records of an unexpected shape are carried along untouched: rewriting a list never drops them.
  return list.filter((item): item is LinkRelation => typeof item === 'object' && item !== null && !Array.isArray(item));
}

/** The list without every relation of the new one's id or group, with the new one appended last. */
export function upsertLinkRelation(device: Pick<DeviceRecord, 'metadata'>, relation: LinkRelation): LinkRelation[] {
  return upsertInto(relationsOf(device), relation);
}

export function upsertInto(list: LinkRelation[], relation: LinkRelation): LinkRelation[] {
  const replaced = (item: LinkRelation) => item.id === relation.id || (Boolean(relation.linkGroupId) && item.linkGroupId === relation.linkGroupId);
  return [...list.filter((item) => !replaced(item)), relation];
}

export interface EdgeRelations {
  relationSource?: string;
  linkGroupId?: string;
  relationIds: string[];
}

/** The list without the relations of a manual edge; edges of other sources leave the list as it is. */
export function removeEdgeRelations(device: Pick<DeviceRecord, 'metadata'>, edge: EdgeRelations): LinkRelation[] {
  const list = relationsOf(device);
  if (edge.relationSource !== 'manual') return list;
  const ids = new Set(edge.relationIds);
  return list.filter((item) => !((edge.linkGroupId && item.linkGroupId === edge.linkGroupId) || ids.has(item.id)));
}

export interface LinkForm {
  sourceDeviceId: string;
  targetDeviceId?: string;
  sourceInterface?: string;
  targetInterface?: string;
  type: string;
  aggregationGroup?: string;
  members?: Array<Partial<LinkMember>>;
}

export interface ManualLink {
  sourceRelation: LinkRelation;
  targetRelations: Array<{ deviceId: string; relation: LinkRelation }>;
}

const trimmed = (value: unknown) => (typeof value === 'string' ? value.trim() : '');

/** A member whose two ports and peer device are given. */
function isCompleteMember(member: Partial<LinkMember>): boolean {
  return Boolean(trimmed(member.localInterface) && trimmed(member.peerInterface) && member.peerDeviceId);
}

/** Members with trimmed ports and the peer named as the device list knows it. */
export function normalizeMembers(members: Array<Partial<LinkMember>>, devices: DeviceRecord[], ms: number = Date.now()): LinkMember[] {
  const byId = new Map(devices.map((device) => [device.id, device]));
  return members.map((member) => {
    const peer = member.peerDeviceId ? byId.get(member.peerDeviceId) : undefined;
    return {
      id: member.id || newMemberId(ms),
      localInterface: trimmed(member.localInterface),
      peerDeviceId: peer?.id,
      peerDeviceName: peer?.name || member.peerDeviceName || member.peerDeviceId,
      peerInterface: trimmed(member.peerInterface),
    };
  });
}

/** A confirmed link drawn between two devices, as one relation per device it touches. Writes nothing. */
export function buildManualLink(form: LinkForm, devices: DeviceRecord[], at: Date = new Date()): ManualLink {
  const source = devices.find((device) => device.id === form.sourceDeviceId);
  const target = form.targetDeviceId ? devices.find((device) => device.id === form.targetDeviceId) : undefined;
  const aggregate = isAggregateLinkType(form.type);
  const complete = (form.members ?? []).filter(isCompleteMember);
  if (!source || (!aggregate && !target)) throw new Error(translate('links.errors.bothEnds'));
  const group = trimmed(form.aggregationGroup);
  if (aggregate && (!group || complete.length < 2)) throw new Error(translate('links.errors.aggregate'));

  const ms = at.getTime();
  const now = at.toISOString();
  const linkGroupId = `manual-link-${ms}-${randomIdPart()}`;
  const common = {
    linkGroupId,
    status: 'unknown',
    source: 'manual',
    confirmed: true,
    confirmedBy: 'local-user',
    confirmedAt: now,
    lastVerifiedAt: now,
    notes: translate('links.manualNote'),
  };

  if (!aggregate && target) {
    const sourceInterface = trimmed(form.sourceInterface);
    const targetInterface = trimmed(form.targetInterface);
    return {
      sourceRelation: {
        id: `${linkGroupId}-${source.id}`,
        type: form.type,
        localInterface: sourceInterface,
        peerDeviceId: target.id,
        peerDeviceName: target.name,
        peerInterface: targetInterface,
        ...common,
      },
      targetRelations: [
        {
          deviceId: target.id,
          relation: {
            id: `${linkGroupId}-${target.id}`,
            type: reverseLinkType(form.type),
            localInterface: targetInterface,
            peerDeviceId: source.id,
            peerDeviceName: source.name,
            peerInterface: sourceInterface,
            ...common,
          },
        },
      ],
    };
  }

  const members = normalizeMembers(complete, devices, ms);
  const first = members[0];
  const sourceRelation: LinkRelation = {
    id: `${linkGroupId}-${source.id}`,
    type: form.type,
    localInterface: group,
    aggregationGroup: group,
    peerDeviceId: first.peerDeviceId,
    peerDeviceName: members.length > 1 ? memberLinksLabel(members.length) : first.peerDeviceName,
    peerInterface: first.peerInterface || '',
    members,
    ...common,
  };
  const byPeer = new Map<string, LinkRelation>();
  const listed = new Set(devices.map((device) => device.id));
  for (const member of members) {
    if (!member.peerDeviceId || !listed.has(member.peerDeviceId)) continue;
    const mirrored: LinkMember = {
      id: newMemberId(ms),
      localInterface: member.peerInterface || '',
      peerDeviceId: source.id,
      peerDeviceName: source.name,
      peerInterface: member.localInterface,
    };
    const existing = byPeer.get(member.peerDeviceId);
    if (existing) {
      existing.members = [...(existing.members ?? []), mirrored];
      existing.peerDeviceName = memberLinksLabel(existing.members.length);
      continue;
    }
    byPeer.set(member.peerDeviceId, {
      id: `${linkGroupId}-${member.peerDeviceId}`,
      type: reverseLinkType(form.type),
      localInterface: member.peerInterface || '',
      peerDeviceId: source.id,
      peerDeviceName: source.name,
      peerInterface: group,
      members: [mirrored],
      ...common,
    });
  }
  return {
    sourceRelation,
    targetRelations: [...byPeer].map(([deviceId, relation]) => ({ deviceId, relation })),
  };
}

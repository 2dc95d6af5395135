import type { DeviceRecord } from '../devices/deviceStore';
import {
  buildManualLink,
  isAggregateLinkType,
  newMemberId,
  relationsOf,
  removeEdgeRelations,
  upsertInto,
  type LinkMember,
  type LinkRelation,
} from './linkRelations';
import type { TopologyEdge } from './topologyGraph';
import type { DiscoveryStore as RelationStore } from './discovery';

// Manual links drawn on the topology page: the dialog's form, its checks, and the writes to both ends. Every
// write replaces a relation list as stored when the write runs, so changes made meanwhile by others survive.

export interface ManualLinkForm {
  sourceDeviceId: string;
  targetDeviceId: string;
  sourceInterface: string;
  targetInterface: string;
  type: string;
  aggregationGroup: string;
  members: LinkMember[];
}

export function emptyLinkMember(ms: number = Date.now()): LinkMember {
  return { id: newMemberId(ms), localInterface: '', peerDeviceId: '', peerDeviceName: '', peerInterface: '' };
}

export function newManualLinkForm(sourceDeviceId = '', targetDeviceId = '', ms: number = Date.now()): ManualLinkForm {
  return {
    sourceDeviceId,
    targetDeviceId,
    sourceInterface: '',
    targetInterface: '',
    type: 'peer',
    aggregationGroup: '',
    members: [emptyLinkMember(ms), emptyLinkMember(ms)],
  };
}

/** A new local device clears what belonged to the old one: its interface, its group and the members' ports. */
export function withLocalDevice(form: ManualLinkForm, deviceId: string): ManualLinkForm {
  return {
    ...form,
    sourceDeviceId: deviceId,
    sourceInterface: '',
    aggregationGroup: '',
    members: form.members.map((member) => ({ ...member, localInterface: '' })),
  };
}

/** A new type clears both interfaces and the peer device. */
export function withLinkType(form: ManualLinkForm, type: string): ManualLinkForm {
  return { ...form, type, sourceInterface: '', targetInterface: '', targetDeviceId: '' };
}

export function withPeerDevice(form: ManualLinkForm, deviceId: string): ManualLinkForm {
  return { ...form, targetDeviceId: deviceId, targetInterface: '' };
}

export function withMember(form: ManualLinkForm, index: number, change: Partial<LinkMember>): ManualLinkForm {
  return {
    ...form,
    members: form.members.map((member, at) => {
      if (at !== index) return member;
      const next = { ...member, ...change };
      // Another peer device: its port belonged to the one before.
      if (change.peerDeviceId !== undefined && change.peerDeviceId !== member.peerDeviceId) next.peerInterface = '';
      return next;
    }),
  };
}

export function withoutMember(form: ManualLinkForm, index: number): ManualLinkForm {
  if (form.members.length <= 2) return form;
  return { ...form, members: form.members.filter((_, at) => at !== index) };
}

const filled = (value: string | undefined) => (value ?? '').trim() !== '';

export function completeMembers(form: ManualLinkForm): LinkMember[] {
  return form.members.filter((member) => filled(member.localInterface) && filled(member.peerInterface) && Boolean(member.peerDeviceId));
}

/** Which notice refuses the form, or null when it may be saved. */
export type FormProblem = 'noLocal' | 'aggregate' | 'incomplete' | null;

export function manualLinkProblem(form: ManualLinkForm): FormProblem {
  if (!form.sourceDeviceId) return 'noLocal';
  if (isAggregateLinkType(form.type)) {
    return filled(form.aggregationGroup) && completeMembers(form).length >= 2 ? null : 'aggregate';
  }
  if (!form.targetDeviceId || !filled(form.sourceInterface) || !filled(form.targetInterface)) return 'incomplete';
  if (form.targetDeviceId === form.sourceDeviceId) return 'incomplete';
  return null;
}

async function writeRelations(store: RelationStore, deviceId: string, change: (list: LinkRelation[]) => LinkRelation[]) {
  const written = await store.updateDeviceMetadata(deviceId, (metadata) => ({
    ...metadata,
    linkRelations: change(relationsOf({ metadata })),
  }));
  // A device removed meanwhile: saying the link was written to it would be false.
  if (!written) throw new Error(`设备不存在: ${deviceId}`);
  return written;
}

/**
 * Writes a checked form as mirrored relations: the local device first, then each peer, one after another.
 * A failing write ends the save with its error; ends written before it stay.
 */
export async function saveManualLink(store: RelationStore, form: ManualLinkForm, devices: DeviceRecord[], at: Date = new Date()) {
  const aggregate = isAggregateLinkType(form.type);
  const link = buildManualLink(
    {
      sourceDeviceId: form.sourceDeviceId,
      targetDeviceId: aggregate ? undefined : form.targetDeviceId,
      sourceInterface: form.sourceInterface,
      targetInterface: form.targetInterface,
      type: form.type,
      aggregationGroup: form.aggregationGroup,
      members: aggregate ? completeMembers(form) : [],
    },
    devices,
    at,
  );
  await writeRelations(store, form.sourceDeviceId, (list) => upsertInto(list, link.sourceRelation));
  for (const target of link.targetRelations) await writeRelations(store, target.deviceId, (list) => upsertInto(list, target.relation));
  return link;
}

export type DeleteOutcome = 'readonly' | 'discovered' | 'notManual' | 'deleted';

/** Why the page will not delete an edge, or null when it is a manual link it may remove. */
export function edgeDeleteRefusal(edge: Pick<TopologyEdge, 'readonly' | 'relationSource'>): Exclude<DeleteOutcome, 'deleted'> | null {
  if (edge.readonly || edge.relationSource === 'netbox') return 'readonly';
  // Only manual relations are ever removed: any other edge would stay while the page reported it gone.
  if (edge.relationSource === 'command') return 'discovered';
  if (edge.relationSource !== 'manual') return 'notManual';
  return null;
}

/** Removes a manual edge's relations from the source device, then the target device; refusals write nothing. */
export async function deleteManualLink(
  store: RelationStore,
  edge: Pick<TopologyEdge, 'readonly' | 'relationSource' | 'source' | 'target' | 'linkGroupId' | 'relationIds'>,
): Promise<DeleteOutcome> {
  const refusal = edgeDeleteRefusal(edge);
  if (refusal) return refusal;
  const remove = (list: LinkRelation[]) => removeEdgeRelations({ metadata: { linkRelations: list } }, edge);
  await writeRelations(store, edge.source, remove);
  await writeRelations(store, edge.target, remove);
  return 'deleted';
}

/** A device by id, else by name (first match): the target of "go to peer". */
export function findPeerDevice(devices: DeviceRecord[], value: string | undefined): DeviceRecord | undefined {
  if (!value) return undefined;
  return devices.find((device) => device.id === value) ?? devices.find((device) => device.name === value);
}

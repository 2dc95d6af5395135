import { relationsOf, type LinkRelation } from './linkRelations';
import type { RelationStore } from './manualLinks';
import type { TopologyEdge } from './topologyGraph';

// The trusted baseline: relations a person (or an approved workbench action) has confirmed.

export const approvedConfirmer = 'workbench-approved-user';

const groupOf = (relation: LinkRelation) => relation.linkGroupId || relation.id;

/**
 * Confirms every relation of every device whose id or group is among `ids` and stamps its verification time;
 * answers the groups (else ids) confirmed. Devices are written one after another, each list as stored when its
 * write runs; a refused write ends the call with its error and earlier writes stay.
 */
export async function confirmLinks(store: RelationStore, ids: string[], now: Date = new Date()): Promise<string[]> {
  const wanted = new Set(ids);
  const matches = (relation: LinkRelation) => wanted.has(relation.id) || (Boolean(relation.linkGroupId) && wanted.has(relation.linkGroupId!));
  const stamp = now.toISOString();
  const confirmed = new Set<string>();
  for (const device of await store.loadDevices()) {
    if (!relationsOf(device).some(matches)) continue;
    await store.updateDeviceMetadata(device.id, (metadata) => {
      const list = relationsOf({ metadata });
      // A list with no match left at write time stays untouched.
      if (!list.some(matches)) return metadata;
      const linkRelations = list.map((relation) => {
        if (!matches(relation)) return relation;
        confirmed.add(groupOf(relation));
        return {
          ...relation,
          confirmed: true,
          confirmedBy: relation.confirmedBy || approvedConfirmer,
          confirmedAt: relation.confirmedAt || stamp,
          lastVerifiedAt: stamp,
        };
      });
      return { ...metadata, linkRelations };
    });
  }
  return [...confirmed];
}

/** What confirming an edge sends for one of its ends: that device's relations of the edge, as groups or ids. */
export function edgeBaselineIds(
  relations: LinkRelation[],
  edge: Pick<TopologyEdge, 'relationIds' | 'linkGroupId'>,
): string[] {
  const ids = new Set(edge.relationIds);
  const picked = relations.filter((relation) => ids.has(relation.id) || (Boolean(edge.linkGroupId) && relation.linkGroupId === edge.linkGroupId));
  return [...new Set(picked.map(groupOf))];
}

/** What confirming one relation of the device panel sends. */
export function relationBaselineIds(relation: LinkRelation): string[] {
  return [groupOf(relation)];
}

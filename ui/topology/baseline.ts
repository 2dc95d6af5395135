import type { DiscoveryStore } from './discovery';
import { relationsOf, type LinkRelation } from './linkRelations';
import type { TopologyEdge } from './topologyGraph';

// What the page's baseline buttons confirm: the groups (else ids) of the chosen relations.

const groupOf = (relation: LinkRelation) => relation.linkGroupId || relation.id;

/** What confirming an edge sends for one of its ends: that device's relations of the edge, as groups or ids. */
export function edgeBaselineIds(relations: LinkRelation[], edge: Pick<TopologyEdge, 'relationIds' | 'linkGroupId'>): string[] {
  const ids = new Set(edge.relationIds);
  const picked = relations.filter((relation) => ids.has(relation.id) || (Boolean(edge.linkGroupId) && relation.linkGroupId === edge.linkGroupId));
  return [...new Set(picked.map(groupOf))];
}

/** What confirming one relation of the device panel sends. */
export function relationBaselineIds(relation: LinkRelation): string[] {
  return [groupOf(relation)];
}

export const workbenchConfirmer = 'workbench-approved-user';

/**
 * Marks the relations with one of `ids` as their id or link group as the confirmed baseline and answers the
 * group ids (else relation ids) confirmed, each once. Devices are written one after another; a refused write
 * ends the call with its error, devices written before stay written.
 */
export async function confirmLinksIn(store: DiscoveryStore, ids: string[], now: () => Date = () => new Date()): Promise<string[]> {
  const wanted = new Set(ids);
  const matches = (relation: LinkRelation) => wanted.has(relation.id) || (relation.linkGroupId !== undefined && wanted.has(relation.linkGroupId));
  const confirmed = new Set<string>();
  const devices = await store.loadDevices();
  const stamp = now().toISOString();
  for (const device of devices) {
    if (!relationsOf(device).some(matches)) continue;
    await store.updateDeviceMetadata(device.id, (metadata) => {
      const stored = Array.isArray(metadata.linkRelations) ? (metadata.linkRelations as LinkRelation[]) : [];
      const linkRelations = stored.map((relation) => {
        if (!matches(relation)) return relation;
        confirmed.add(relation.linkGroupId || relation.id);
        return {
          ...relation,
          confirmed: true,
          confirmedBy: relation.confirmedBy || workbenchConfirmer,
          confirmedAt: relation.confirmedAt || stamp,
          lastVerifiedAt: stamp,
        };
      });
      return { ...metadata, linkRelations };
    });
  }
  return [...confirmed];
}

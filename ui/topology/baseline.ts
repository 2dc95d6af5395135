import type { LinkRelation } from './linkRelations';
import type { TopologyEdge } from './topologyGraph';

// What the page's baseline buttons confirm: the groups (else ids) of the chosen relations.

const groupOf = (relation: LinkRelation) => relation.linkGroupId || relation.id;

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

import { deviceStore, type DeviceRecord } from '../../../devices';
import { discoverLinksFromNeighbors } from '../../../topology/discovery';
import { confirmLinksIn, createTopologyAdapter as createWith, discoverFromHistory, type TopologyAdapterDeps } from './topologyAdapter';

// The topology adapter on the page's one device store; every dependency can be replaced.

export * from './actionIds';
export * from './toolActions';
export { confirmLinksIn, createBaselineAction, createDiscoveryAction, discoverFromHistory, latestNeighborText, workbenchConfirmer } from './topologyAdapter';
export type { BaselineRecord, InterfaceObservation, LinkRecord, RelationStore, TopologyAdapter, TopologyAdapterDeps } from './topologyAdapter';

/** Confirms links (relation or group ids) as the trusted baseline; answers the group ids confirmed. */
export function confirmLinks(ids: string[]): Promise<string[]> {
  return confirmLinksIn(deviceStore, ids);
}

/** Discovers one device's links from its newest collected LLDP/CDP output. */
export function discover(device: DeviceRecord) {
  return discoverFromHistory(
    device,
    (id) => deviceStore.getCollectionHistory(id) as Promise<Array<Record<string, unknown>>>,
    (target, output) => discoverLinksFromNeighbors(deviceStore, target, output),
  );
}

/** The adapter; a function given alone is used as `loadDevices` with the default others. */
export function createTopologyAdapter(deps: Partial<TopologyAdapterDeps> | TopologyAdapterDeps['loadDevices'] = {}) {
  const given = typeof deps === 'function' ? { loadDevices: deps } : deps;
  return createWith({
    loadDevices: given.loadDevices ?? (() => deviceStore.loadDevices()),
    discover: given.discover ?? discover,
    confirmLinks: given.confirmLinks ?? confirmLinks,
  });
}

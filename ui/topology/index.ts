import { deviceStore, type DeviceRecord } from '../devices';
import { discoverLinksFromNeighbors as discoverOn, readDiscoverFlag, type DiscoveryResult } from './discovery';
import type { LinkRelation } from './linkRelations';
import { deleteManualLink as deleteOn, saveManualLink as saveOn, type DeleteOutcome, type ManualLinkForm } from './manualLinks';
import { nativeStoreBackend } from '../shell/settings/nativeBackend';
import { translate } from '../shell/i18n';
import { createLayoutStore, type PositionRecord } from './layers';

// Link relations on the page's one device store.

export * from './linkRelations';
export * from './topologyGraph';
export * from './neighbors';
export * from './deviceInterfaces';
export * from './deviceLinkForm';
export * from './layers';
export * from './deviceImage';
export * from './linkMonitor';
export * from './linkLook';
export * from './linkSampling';
export {
  completeMembers,
  edgeDeleteRefusal,
  emptyLinkMember,
  findPeerDevice,
  manualLinkProblem,
  newManualLinkForm,
  withLinkType,
  withLocalDevice,
  withMember,
  withoutMember,
  withPeerDevice,
} from './manualLinks';
export type { DeleteOutcome, FormProblem, ManualLinkForm } from './manualLinks';
export { edgeBaselineIds, relationBaselineIds } from './baseline';
export { commandLinkGroupId, discoveredNote, discoverFlagKey, readDiscoverFlag, writeDiscoverFlag } from './discovery';
export type { DiscoveryResult } from './discovery';

/** Writes a checked manual link form to the devices at both ends. */
export function saveManualLink(form: ManualLinkForm, devices: DeviceRecord[]) {
  return saveOn(deviceStore, form, devices);
}

/** Removes a manual edge from both ends; other edges are refused and nothing is written. */
export function deleteManualLink(edge: Parameters<typeof deleteOn>[1]): Promise<DeleteOutcome> {
  return deleteOn(deviceStore, edge);
}

export function discoverLinksFromNeighbors(device: DeviceRecord, output: string): Promise<DiscoveryResult> {
  return discoverOn(deviceStore, device, output);
}

/** Replaces a device's relation list with the change applied to the list as stored when the write runs. */
export function changeLinkRelations(deviceId: string, change: (list: LinkRelation[]) => LinkRelation[]): Promise<DeviceRecord | null> {
  return deviceStore.updateDeviceMetadata(deviceId, (metadata) => {
    const stored = Array.isArray(metadata.linkRelations) ? (metadata.linkRelations as LinkRelation[]) : [];
    return { ...metadata, linkRelations: change(stored) };
  });
}

/** A collected device's neighbour text (set only when the neighbour command succeeded). */
export function neighborText(result: { data?: { neighbors?: unknown } }): string {
  return typeof result.data?.neighbors === 'string' ? result.data.neighbors : '';
}

/**
 * After a collection, with the page's discovery option set: discovers links of each collected device whose
 * neighbour text is not blank. Answers the number of matched neighbours; a refused write ends with its error.
 */
export async function discoverAfterCollection(collected: Array<{ device: DeviceRecord; result: Parameters<typeof neighborText>[0] }>): Promise<number> {
  if (!readDiscoverFlag()) return 0;
  let matched = 0;
  for (const { device, result } of collected) {
    const text = neighborText(result);
    if (!text.trim()) continue;
    matched += (await discoverLinksFromNeighbors(device, text)).matched;
  }
  return matched;
}
export * from './stackPanel';

/** The topology page's layout in "topology.json", opened once per run. */
export const layoutStore = createLayoutStore({ backend: nativeStoreBackend, label: (key) => translate(key) });

/** Writes a device's canvas position into its metadata as stored when the write runs. */
export function writeDevicePosition(deviceId: string, position: PositionRecord): Promise<DeviceRecord | null> {
  return deviceStore.updateDeviceMetadata(deviceId, (metadata) => ({ ...metadata, topologyPosition: position }));
}
export * from './pdfExport';

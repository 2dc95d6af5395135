import type { DeviceRecord } from '../../../devices/deviceStore';
import type { DiscoveryStore } from '../../../topology/discovery';
import { confirmLinksIn, workbenchConfirmer } from '../../../topology/baseline';
import { relationsOf } from '../../../topology/linkRelations';
import { buildTopologyGraph, type TopologyEdge } from '../../../topology/topologyGraph';
import {
  buildToolAction,
  ensureApproved,
  evidenceMetadata,
  failedResult,
  partialResult,
  successResult,
  type AdapterResult,
  type PolicyDecision,
  type ToolAction,
} from './toolActions';
import { shownError } from '../../../shell/coreErrors';
import { storedGap } from '../../analyzers/wording';
import { workbenchRunZh } from '../../../locales/workbenchRun';

// The workbench's only way to read and change the topology: read results built from the devices' relations,
// and two approved writes (link discovery from collected evidence, confirmation of the trusted baseline).

export type LinkRecord = Pick<
  TopologyEdge,
  'id' | 'source' | 'target' | 'localInterface' | 'peerInterface' | 'type' | 'status' | 'relationSource' | 'confirmed'
> & { lastVerifiedAt?: string };

export interface BaselineRecord {
  linkId: string;
  source: string;
  target: string;
  confirmed: boolean;
  confirmedAt?: string;
}

export interface InterfaceObservation {
  deviceId: string;
  interfaceName?: string;
  peerDeviceId?: string;
  peerInterface?: string;
  status: string;
  observedAt?: string;
  observationKind: 'stored_relation';
}

/** The store operations the baseline write needs: every write changes the relation list as stored when it runs. */
export type RelationStore = DiscoveryStore;

export { confirmLinksIn, workbenchConfirmer };

const textAt = (value: unknown, path: string[]): string => {
  let at: unknown = value;
  for (const key of path) at = typeof at === 'object' && at !== null ? (at as Record<string, unknown>)[key] : undefined;
  return typeof at === 'string' ? at : '';
};

/** The neighbour output of the newest collection: its neighbour text, else the neighbour command's output. */
export function latestNeighborText(history: Array<Record<string, unknown>>): string {
  const newest = history[0];
  return textAt(newest, ['data', 'data', 'neighbors']) || textAt(newest, ['data', 'data', 'commandOutputs', 'get_neighbors', 'output']);
}

/** Link discovery of one device from its newest collected neighbour evidence. */
export async function discoverFromHistory<T>(
  device: DeviceRecord,
  loadHistory: (id: string) => Promise<Array<Record<string, unknown>>>,
  discover: (device: DeviceRecord, output: string) => Promise<T>,
): Promise<T> {
  const text = latestNeighborText(await loadHistory(device.id));
  if (!text.trim()) throw new Error(storedGap('noNeighbourEvidence', { device: device.name ?? device.id }));
  return discover(device, text);
}

export interface TopologyAdapterDeps {
  loadDevices: () => Promise<DeviceRecord[]>;
  discover: (device: DeviceRecord) => Promise<unknown>;
  confirmLinks: (ids: string[]) => Promise<string[]>;
}

const readMetadata = () => evidenceMetadata('topology', 'topology:device-link-relations', { freshness: 'historical' });
const distinctSorted = (ids: string[]) => [...new Set(ids)].sort();

function linkRecords(devices: DeviceRecord[], edges: TopologyEdge[]): LinkRecord[] {
  const verifiedAt = new Map<string, string | undefined>();
  for (const device of devices) {
    for (const relation of relationsOf(device)) if (!verifiedAt.has(relation.id)) verifiedAt.set(relation.id, relation.lastVerifiedAt);
  }
  return edges.map((edge) => {
    const first = edge.relationIds.find((id) => verifiedAt.has(id));
    return {
      id: edge.id,
      source: edge.source,
      target: edge.target,
      localInterface: edge.localInterface,
      peerInterface: edge.peerInterface,
      type: edge.type,
      status: edge.status,
      relationSource: edge.relationSource,
      confirmed: edge.confirmed,
      lastVerifiedAt: first === undefined ? undefined : verifiedAt.get(first),
    };
  });
}

// An action keeps its texts as a run stores them (Chinese), worded where shown from the run's tables by its type.
const actionTexts = (actionType: 'topology.discover' | 'topology.baseline.verify') => {
  const { title, reason, expected } = workbenchRunZh.actions[actionType];
  return { title, purpose: reason, expectedResult: expected };
};

export function createDiscoveryAction(deviceIds: string[]): ToolAction {
  return buildToolAction({
    actionType: 'topology.discover',
    ...actionTexts('topology.discover'),
    targetRefs: distinctSorted(deviceIds),
    input: { protocol: 'lldp_or_cdp' },
  });
}

export function createBaselineAction(linkIds: string[]): ToolAction {
  const targetRefs = distinctSorted(linkIds);
  return buildToolAction({
    actionType: 'topology.baseline.verify',
    ...actionTexts('topology.baseline.verify'),
    targetRefs,
    input: { linkIds: targetRefs },
  });
}

export function createTopologyAdapter(deps: TopologyAdapterDeps) {
  async function read<T>(build: (devices: DeviceRecord[]) => T, metadata = readMetadata()): Promise<AdapterResult> {
    try {
      return successResult(build(await deps.loadDevices()), metadata);
    } catch (error) {
      return failedResult(error, metadata);
    }
  }

  const getLinks = () => read((devices) => linkRecords(devices, buildTopologyGraph(devices).edges));

  return {
    getSnapshot: () =>
      read((devices) => {
        const graph = buildTopologyGraph(devices);
        return {
          nodes: graph.nodes.map((node) => ({
            id: node.id,
            name: node.device.name,
            ip: node.device.ip,
            status: node.device.status,
            connected: node.connected,
          })),
          edges: linkRecords(devices, graph.edges),
          unconnectedDeviceIds: graph.unconnectedDevices.map((device) => device.id),
        };
      }),

    getLinks,

    async getBaselines(): Promise<AdapterResult> {
      const links = await getLinks();
      if (links.status === 'failed') return { status: links.status, metadata: links.metadata, error: links.error, gaps: links.gaps };
      const baselines: BaselineRecord[] = (links.data as LinkRecord[]).map((link) => ({
        linkId: link.id,
        source: link.source,
        target: link.target,
        confirmed: link.confirmed,
        confirmedAt: link.confirmed ? link.lastVerifiedAt : undefined,
      }));
      return successResult(baselines, { ...links.metadata, sourceRef: 'topology:trusted-baselines' });
    },

    getInterfaceMonitoring: () =>
      read(
        (devices): InterfaceObservation[] =>
          devices.flatMap((device) =>
            relationsOf(device).map((relation) => ({
              deviceId: device.id,
              interfaceName: relation.localInterface,
              peerDeviceId: relation.peerDeviceId,
              peerInterface: relation.peerInterface,
              status: relation.status || 'unknown',
              observedAt: relation.lastVerifiedAt,
              observationKind: 'stored_relation' as const,
            })),
          ),
        evidenceMetadata('topology', 'topology:stored-interface-observations', { freshness: 'historical', confidence: 0.75 }),
      ),

    createDiscoveryAction,

    async executeDiscovery(devices: DeviceRecord[], decision: PolicyDecision | null | undefined): Promise<AdapterResult> {
      let metadata = evidenceMetadata('topology', 'topology-discovery:unbuilt');
      try {
        const action = createDiscoveryAction(devices.map((device) => device.id));
        metadata = evidenceMetadata('topology', `topology-discovery:${action.actionId}`);
        ensureApproved(decision, action);
      } catch (error) {
        return failedResult(error, metadata, 'topology_discovery_failed');
      }
      const results: unknown[] = [];
      const failures: string[] = [];
      for (const device of devices) {
        try {
          results.push(await deps.discover(device));
        } catch (error) {
          failures.push(`${device.name ?? device.id}: ${shownError(error)}`);
        }
      }
      try {
        if (failures.length === devices.length && failures.length > 0) return failedResult(new Error(failures.join('；')), metadata);
        if (failures.length > 0) return partialResult(results, metadata, failures);
        return successResult(results, metadata);
      } catch (error) {
        return failedResult(error, metadata);
      }
    },

    createBaselineAction,

    async verifyBaseline(linkIds: string[], decision: PolicyDecision | null | undefined): Promise<AdapterResult> {
      let metadata = evidenceMetadata('topology', 'topology-baseline:unbuilt');
      try {
        const action = createBaselineAction(linkIds);
        metadata = evidenceMetadata('topology', `topology-baseline:${action.actionId}`);
        ensureApproved(decision, action);
        const verifiedLinkIds = await deps.confirmLinks(action.targetRefs);
        if (verifiedLinkIds.length === 0) throw new Error(storedGap('noLinksToConfirm'));
        return successResult({ verifiedLinkIds }, metadata);
      } catch (error) {
        return failedResult(error, metadata, 'topology_baseline_failed');
      }
    },
  };
}

export type TopologyAdapter = ReturnType<typeof createTopologyAdapter>;

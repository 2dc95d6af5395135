import { inspectionTaskRuntime, type HealthReport } from '../inspection';
import type { DeviceRecord } from './deviceStore';

// Hand-over points of the background tasks: link discovery, the IPAM import and the NetBox configuration, parts
// that come later and answer as if their feature found nothing or were off; and the AI inspection runtime.

export interface LinkDiscoveryResult {
  created: number;
  skipped: number;
}

/** Link relations from collected LLDP/CDP neighbour output; none are derived yet. */
export async function discoverLinksFromNeighbors(_device: DeviceRecord, _neighbors: string): Promise<LinkDiscoveryResult> {
  return { created: 0, skipped: 0 };
}

export interface IpamDiscovery {
  vlans: unknown[];
  prefixes: unknown[];
  ipAddresses: unknown[];
}

const nothingFound = (): IpamDiscovery => ({ vlans: [], prefixes: [], ipAddresses: [] });

/** VLANs, subnets and addresses in a configuration text; none are read yet, so imports are skipped. */
export function parseConfigForIpam(_device: DeviceRecord, _config: string): IpamDiscovery {
  return nothingFound();
}

export function parseInterfaceAddressesForIpam(_device: DeviceRecord, _addresses: unknown[]): IpamDiscovery {
  return nothingFound();
}

export function parseArpForIpam(_device: DeviceRecord, _arpTable: string): IpamDiscovery {
  return nothingFound();
}

/** Writes a discovery to the IP management; reached only for a discovery that holds something. */
export async function importIpamDiscovery(discovery: IpamDiscovery): Promise<{ vlans: number; prefixes: number; ipAddresses: number }> {
  return { vlans: discovery.vlans.length, prefixes: discovery.prefixes.length, ipAddresses: discovery.ipAddresses.length };
}

export interface InspectionOutcome {
  status: 'completed' | 'failed' | 'cancelled';
  report?: HealthReport;
  error?: string;
}

/** One AI inspection of a device in the inspection runtime, waited for until it ends. */
export async function inspectDevice(device: DeviceRecord, executionKey: string): Promise<InspectionOutcome> {
  const task = await inspectionTaskRuntime.waitForTerminal(inspectionTaskRuntime.start(device, executionKey));
  return { status: task.status as InspectionOutcome['status'], report: task.report, error: task.error?.message };
}

export { buildInspectionReportMarkdown } from '../inspection';

import type { DeviceRecord } from './deviceStore';

// Hand-over points of the background tasks to parts that come later: link discovery, the IPAM import, the
// NetBox configuration and the AI inspection. Each answers as if its feature found nothing or were off.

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

/** The configuration NetBox holds for a device; the NetBox device source is not available yet. */
export async function fetchNetboxDeviceConfig(_deviceName: string): Promise<{ config: string; source: string }> {
  throw new Error('NetBox 设备配置获取尚未提供');
}

export interface InspectionOutcome {
  status: 'completed' | 'failed' | 'cancelled';
  report?: { score?: number; timestamp?: string; [member: string]: unknown };
  error?: string;
}

/** One AI inspection of a device, waited for until it ends; only reached once a model is configured. */
export async function inspectDevice(_device: DeviceRecord, _executionKey: string): Promise<InspectionOutcome> {
  return { status: 'failed', error: '尚未配置可用的大模型' };
}

/** The inspection report as Markdown. */
export function buildInspectionReportMarkdown(report: InspectionOutcome['report'], device: DeviceRecord): string {
  return `# ${device.name ?? device.ip ?? ''}\n\n${JSON.stringify(report ?? {}, null, 2)}\n`;
}

import { inspectionTaskRuntime, type HealthReport } from './index';
import type { DeviceRecord } from '../../devices/deviceStore';

// What the background tasks take from other domains: link discovery from neighbour output and the AI inspection
// runtime. The topology domain is loaded when a collection first discovers links (it imports the device store).

/** Link relations from collected LLDP/CDP neighbour output, written through the device store. */
export async function discoverLinksFromNeighbors(device: DeviceRecord, neighbors: string) {
  const topology = await import('../../topology');
  return topology.discoverLinksFromNeighbors(device, neighbors);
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

export { buildInspectionReportMarkdown } from './index';

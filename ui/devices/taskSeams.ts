import { inspectionTaskRuntime, type HealthReport } from '../inspection';
import type { DeviceRecord } from './deviceStore';

// Hand-over points of the background tasks: link discovery and the NetBox configuration, parts that come later and
// answer as if their feature found nothing or were off; and the AI inspection runtime.

export interface LinkDiscoveryResult {
  created: number;
  skipped: number;
}

/** Link relations from collected LLDP/CDP neighbour output; none are derived yet. */
export async function discoverLinksFromNeighbors(_device: DeviceRecord, _neighbors: string): Promise<LinkDiscoveryResult> {
  return { created: 0, skipped: 0 };
}

/** The configuration NetBox holds for a device; the NetBox device source is not available yet. */
export async function fetchNetboxDeviceConfig(_deviceName: string): Promise<{ config: string; source: string }> {
  throw new Error('NetBox 设备配置获取尚未提供');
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

import { oneClickTasks } from './backgroundServices';
import { sshTemplateForImport } from './connectionTemplates';
import type { CollectionResult } from '../collection/engine';
import type { DeviceRecord, SshConfig } from './deviceStore';

// Hand-over points between the device page and other parts of the inventory.

/**
 * The active SSH connection template as imports apply it ("applySshTemplateOnImport"): a function giving the
 * SSH settings for one address, or null with the flag off. Throws the notice text when the active template
 * cannot apply at all, which stops the import.
 */
export function applySshTemplateOnImport(): ((ip: string) => SshConfig) | null {
  return sshTemplateForImport();
}

/** Automated collection of devices as a background task of the one queue. */
export function runAutomatedCollection(devices: DeviceRecord[], title: string): Promise<void> {
  return oneClickTasks.runAutomatedCollection(devices, title);
}

/** The device type a model infers from the vendor, model, name and NetBox role; no model infers one yet. */
export function inferDeviceType(_fields: { vendor?: string; model?: string; name?: string; role?: string; roleSlug?: string }): string | null {
  return null;
}

/** The inspection task of a device still queued, running or waiting to retry; inspections come later. */
export function activeInspectionOf(_deviceId: string): { id: string } | null {
  return null;
}

export interface NetboxSyncOutcome {
  success: boolean;
  devices: DeviceRecord[];
  alerts: Array<{ ip: string; alerts: Array<Record<string, unknown>> }>;
  errors: string[];
}

/** Fetches the devices of the NetBox data source; not available yet, so every sync fails. */
export async function syncNetboxDevices(_config: { url: string; token: string }, _onProgress: (text: string) => void): Promise<NetboxSyncOutcome> {
  return { success: false, devices: [], alerts: [], errors: ['NetBox 同步尚未提供'] };
}

/** Carries a collection result into the inventory (status, history and the like), as the background tasks do. */
export async function applyCollectionResult(device: DeviceRecord, result: CollectionResult, description: string): Promise<void> {
  await oneClickTasks.applyCollectionResult(device, result, description);
}

/** Parses an ARP table and imports its addresses into IPAM; gives the number imported. Arrives with IPAM discovery. */
export async function syncArpToIpam(_device: DeviceRecord, _arpTable: string): Promise<number> {
  return 0;
}

/** Starts the AI inspection of a device in the background; arrives with the inspection runtime. */
export function startInspection(device: DeviceRecord): void {
  console.info(`AI 巡检尚未提供，已跳过 ${device.name ?? device.id}`);
}

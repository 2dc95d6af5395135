import { oneClickTasks } from './backgroundServices';
import { sshTemplateForImport } from './connectionTemplates';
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

import type { DeviceRecord, SshConfig } from './deviceStore';

// Two hand-over points to parts of the inventory that come later. Each answers as if its feature were off.

/**
 * The active SSH connection template as imports apply it ("applySshTemplateOnImport"): a function giving the
 * SSH settings for one address, or null when no template applies. Connection templates are not kept yet,
 * so no template applies and imported rows keep their own SSH settings.
 */
export function applySshTemplateOnImport(): ((ip: string) => SshConfig) | null {
  return null;
}

/** Automated collection of devices as a background task; background tasks are not available yet. */
export async function runAutomatedCollection(devices: DeviceRecord[], title: string): Promise<void> {
  console.info(`自动化采集尚未提供，已跳过「${title}」(${devices.length} 台设备)`);
}

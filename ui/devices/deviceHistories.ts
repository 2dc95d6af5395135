import {
  type AuditEntry,
  type Bag,
  type ConfigVersion,
  type DeviceAlert,
  type DevicePermission,
  type DeviceRecord,
  collectionHistoryCap,
  configVersionCap,
  healthHistoryCap,
  randomPart,
  uniqueVersionName,
} from './deviceRecords';
import type { HeldDeviceList } from './heldDeviceList';

// What a device keeps of its past beside its record: inspection reports, collection snapshots, alerts and
// configuration versions.
export function createDeviceHistories({ getDevice, mutateDevices, now, isoNow }: HeldDeviceList) {
  async function getHealthHistory(id: string) {
    const device = await getDevice(id);
    if (!device) return [];
    const history =
      Array.isArray(device.healthHistory) && device.healthHistory.length > 0 ? [...device.healthHistory] : device.healthReport ? [device.healthReport] : [];
    const time = (entry: { timestamp?: string }) => Date.parse(entry.timestamp ?? '') || 0;
    return history.sort((a, b) => time(b) - time(a));
  }

  async function getCollectionHistory(id: string) {
    const device = await getDevice(id);
    return Array.isArray(device?.collectionHistory) ? device.collectionHistory : [];
  }

  async function getConfigVersion(deviceId: string, versionId: string): Promise<ConfigVersion | null> {
    const device = await getDevice(deviceId);
    return device?.configVersions?.find((version) => version.id === versionId) ?? null;
  }

  /** Changes one device; `audit` makes the change's entry from its result. */
  function changeOne<T>(
    id: string,
    missing: T,
    permission: DevicePermission | null,
    change: (device: DeviceRecord) => { device: DeviceRecord; result: T; audit?: AuditEntry },
  ) {
    return mutateDevices(permission, (edit) => {
      const index = edit.devices.findIndex((device) => device.id === id);
      if (index < 0) return { changed: false, result: missing };
      const { device, result, audit } = change(edit.devices[index]);
      edit.replace(index, { ...device, updatedAt: isoNow() });
      return { changed: true, result, audit };
    });
  }

  async function saveHealthReport(id: string, report: NonNullable<DeviceRecord['healthReport']>): Promise<boolean> {
    const issues = Array.isArray(report.issues) ? report.issues.length : 0;
    return changeOne(id, false, null, (device) => {
      const older = (device.healthHistory ?? []).filter(
        (entry) => entry.timestamp !== report.timestamp && !(report.executionKey && entry.executionKey === report.executionKey),
      );
      return {
        device: {
          ...device,
          healthScore: report.score,
          healthReport: report,
          healthHistory: [report, ...older].slice(0, healthHistoryCap),
        },
        result: true,
        audit: ['device.health_report_saved', { device_id: id, score: report.score, issue_count: issues }],
      };
    });
  }

  async function saveCollectionSnapshot(id: string, snapshot: { id?: string; success?: boolean; [m: string]: unknown }) {
    return changeOne(id, false, null, (device) => ({
      device: {
        ...device,
        collectionHistory: [snapshot, ...(device.collectionHistory ?? []).filter((e) => e.id !== snapshot.id)].slice(0, collectionHistoryCap),
      },
      result: true,
      audit: ['device.collection_saved', { device_id: id, snapshot_id: snapshot.id, success: snapshot.success }],
    }));
  }

  async function updateCollectionSnapshot(id: string, snapshotId: string, changes: Bag): Promise<boolean> {
    return mutateDevices(null, (edit) => {
      const index = edit.devices.findIndex((device) => device.id === id);
      const history = index >= 0 ? (edit.devices[index].collectionHistory ?? []) : [];
      const at = history.findIndex((entry) => entry.id === snapshotId);
      if (at < 0) return { changed: false, result: false };
      const next = [...history];
      next[at] = { ...next[at], ...changes };
      edit.replace(index, { ...edit.devices[index], collectionHistory: next, updatedAt: isoNow() });
      return { changed: true, result: true };
    });
  }

  async function createAlert(id: string, alert: Omit<DeviceAlert, 'id' | 'timestamp'>): Promise<DeviceAlert | null> {
    const stamp = now();
    return changeOne<DeviceAlert | null>(id, null, null, (device) => {
      const created: DeviceAlert = { ...alert, id: `alert-${stamp.getTime()}-${randomPart()}`, timestamp: stamp.toISOString() };
      return {
        device: { ...device, alerts: [...(device.alerts ?? []), created] },
        result: created,
        audit: ['device.alert_created', { device_id: id, alert_id: created.id, severity: created.severity, source: created.source }],
      };
    });
  }

  async function saveConfigVersion(id: string, version: ConfigVersion) {
    return changeOne(
      id,
      { success: false } as {
        success: boolean;
        needsCleanup?: boolean;
        currentCount?: number;
        deviceName?: string;
        version?: string;
      },
      'device.write',
      (device) => {
        const versions = device.configVersions ?? [];
        const stored = { ...version, version: uniqueVersionName(version.version, versions) };
        const next = [stored, ...versions].slice(0, configVersionCap);
        return {
          device: { ...device, configVersions: next },
          result: {
            success: true,
            needsCleanup: versions.length >= configVersionCap,
            currentCount: next.length,
            deviceName: device.name,
            version: stored.version,
          },
          audit: ['device.config_version_saved', { device_id: id, version_id: version.id, source: version.source, description: version.description }],
        };
      },
    );
  }

  return {
    getHealthHistory,
    getCollectionHistory,
    getConfigVersion,
    saveHealthReport,
    saveCollectionSnapshot,
    updateCollectionSnapshot,
    createAlert,
    saveConfigVersion,
  };
}

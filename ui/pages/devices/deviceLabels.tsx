import { useTranslation } from 'react-i18next';
import * as devices from '../../devices';
import { deviceStatusKey } from '../../operations/devicePage';
import type { DeviceRecord } from '../../devices';
import { inferDeviceType } from '../../workbench/inspection/roles';

// How the page names statuses, vendors and types.

export function StatusLabel({ status }: { status?: string }) {
  const { t } = useTranslation();
  if (!status) return <>{t('devices.status.unknown')}</>;
  return <>{['online', 'offline', 'warning', 'error'].includes(status) ? t(`devices.status.${status}`) : status}</>;
}

/** The class that colours a status; a device never probed is neutral. */
export const statusClass = (status?: string) => `kv-status-${deviceStatusKey(status)}`;

// Inferred types per combination of the fields they are inferred from.
const inferred = new Map<string, string>();

/** The record's type, else the type inferred from its vendor, model, name and NetBox role. */
export function displayType(device: DeviceRecord): string {
  if (device.deviceType) return device.deviceType;
  const role = typeof device.metadata?.netboxRole === 'string' ? device.metadata.netboxRole : undefined;
  const roleSlug = typeof device.metadata?.netboxRoleSlug === 'string' ? device.metadata.netboxRoleSlug : undefined;
  const fields = { vendor: device.vendor, model: device.model, name: device.name, role, roleSlug };
  const key = JSON.stringify(fields);
  if (!inferred.has(key)) inferred.set(key, inferDeviceType(fields));
  return inferred.get(key) ?? '';
}

export function useDeviceLabels() {
  const { t } = useTranslation();
  const vendorLabel = (vendor: string | undefined) => {
    if (!vendor) return '—';
    return (devices.vendorFamilies as readonly string[]).includes(vendor) ? t(`devices.vendors.${vendor}`) : vendor;
  };
  return { vendorLabel, displayType, typeLabel: devices.deviceTypeLabel };
}

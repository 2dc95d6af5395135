import { useTranslation } from 'react-i18next';
import * as devices from '../../devices';
import { deviceStatusKey } from '../../operations/devicePage';
import type { DeviceRecord } from '../../devices';

// How the page names statuses, vendors and types.

export function StatusLabel({ status }: { status?: string }) {
  const { t } = useTranslation();
  if (!status) return <>{t('devices.status.unknown')}</>;
  return <>{['online', 'offline', 'unmeasured', 'warning', 'error'].includes(status) ? t(`devices.status.${status}`) : status}</>;
}

/** The class that colours a status; a device never probed is neutral. */
export const statusClass = (status?: string) => `kv-status-${deviceStatusKey(status)}`;

/** The record's type, else the inferred one: the one rule every page uses. */
export const displayType = (device: DeviceRecord): string => devices.deviceTypeOf(device);

export function useDeviceLabels() {
  // Subscribed to the language, so the labels change with it.
  useTranslation();
  return { vendorLabel: devices.vendorLabel, displayType, typeLabel: devices.deviceTypeLabel, modelLabel: devices.modelLabel };
}

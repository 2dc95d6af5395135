import { useEffect, useRef } from 'react';
import { useSearchParams } from 'react-router';
import type { DeviceRecord } from '../../devices';
import * as devicePage from '../../operations/devicePage';
import type { useDeviceFilters } from './useDeviceFilters';

interface DeepLinkTargets {
  list: DeviceRecord[];
  loadedOnce: boolean;
  select: (id: string) => void;
  deviceFilters: ReturnType<typeof useDeviceFilters>;
  openConfiguration: (device: DeviceRecord) => void;
}

/** Opens what another page asked for: a device's configuration, a device, or the device named in the address. */
export function useDeviceDeepLinks({ list, loadedOnce, select, deviceFilters, openConfiguration: setConfigFor }: DeepLinkTargets) {
  const [searchParams] = useSearchParams();
  const { setFocusId, setSearch, setFilters, setPage } = deviceFilters;
  const appliedQuery = useRef<string | null>(null);

  // Deep links, once the list has loaded.
  useEffect(() => {
    if (!loadedOnce) return;
    const configId = localStorage.getItem('openConfigDeviceId');
    if (configId) {
      localStorage.removeItem('openConfigDeviceId');
      const device = list.find((d) => d.id === configId);
      if (device) setConfigFor(device);
    }
    const openId = localStorage.getItem('openDeviceId');
    if (openId) {
      localStorage.removeItem('openDeviceId');
      if (list.some((d) => d.id === openId)) select(openId);
    }
  }, [loadedOnce]); // eslint-disable-line react-hooks/exhaustive-deps

  const queryId = searchParams.get('deviceId');
  useEffect(() => {
    if (!loadedOnce) return;
    if (!queryId) {
      // Only a query that went away clears the focus: a page opened without one renders no second time.
      if (appliedQuery.current !== null) setFocusId(null);
      appliedQuery.current = null;
      return;
    }
    if (appliedQuery.current === queryId) return;
    appliedQuery.current = queryId;
    setFocusId(queryId);
    setSearch('');
    setFilters(devicePage.allFilters);
    setPage(1);
    if (list.some((d) => d.id === queryId)) select(queryId);
  }, [queryId, loadedOnce]); // eslint-disable-line react-hooks/exhaustive-deps
}

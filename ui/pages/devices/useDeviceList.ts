import { useCallback, useEffect, useRef, useState } from 'react';
import { flushSync } from 'react-dom';
import { deviceStore, devicesChangedEvent, type DeviceRecord } from '../../devices';
import * as devicePage from '../../operations/devicePage';

/** The inventory as loaded, the selected device and the ticked ones; kept up to date with inspections and terminals. */
export function useDeviceList() {
  const [list, setList] = useState<DeviceRecord[]>([]);
  const [loading, setLoading] = useState(true);
  const [loadedOnce, setLoadedOnce] = useState(false);
  const [selectedId, setSelectedId] = useState<string | null>(null);
  const [ticked, setTicked] = useState<Set<string>>(new Set());
  const detailsRef = useRef<HTMLDivElement>(null);

  const reload = useCallback(async () => {
    setLoading(true);
    try {
      const stored = await deviceStore.loadDevices();
      // Newer serials from the collection history are written back in one change. A type inferred for a device
      // without one is shown and filtered on (`deviceTypeOf`), never written back: an import of thousands of untyped
      // devices would otherwise rewrite the inventory once per device. The records are the store's own: only the
      // few with a newer serial are copied.
      const serials = new Map<string, Partial<DeviceRecord>>();
      for (const device of stored) {
        const change = devicePage.serialWriteBack(device);
        if (change) serials.set(device.id, change);
      }
      if (serials.size > 0) {
        await deviceStore.updateDevices([...serials]).catch((error) => console.error('回写序列号失败:', error));
      }
      const loaded = serials.size > 0 ? stored.map((device) => (serials.has(device.id) ? { ...device, ...serials.get(device.id) } : device)) : stored;
      // The list is the page's content: it is laid out and shown in this task, not in slices that an answer
      // arriving meanwhile (the data-source settings) would start over.
      flushSync(() => {
        setList(loaded);
        setSelectedId((id) => (id && loaded.some((d) => d.id === id) ? id : null));
        setTicked((old) => new Set([...old].filter((id) => loaded.some((d) => d.id === id))));
        setLoadedOnce(true);
        setLoading(false);
      });
    } catch (error) {
      console.error('加载设备失败:', error);
      setLoading(false);
    }
  }, []);

  // A finished inspection carries its score and report into the list and the details at once.
  useEffect(() => {
    const completed = (event: Event) => {
      const detail = (event as CustomEvent<{ deviceId?: string; report?: DeviceRecord['healthReport'] }>).detail;
      if (!detail?.deviceId || !detail.report) return;
      const report = detail.report;
      setList((old) =>
        old.map((d) =>
          d.id === detail.deviceId ? { ...d, healthScore: typeof report.score === 'number' ? report.score : d.healthScore, healthReport: report } : d,
        ),
      );
    };
    window.addEventListener('kalvenor:inspection-task-completed', completed);
    return () => window.removeEventListener('kalvenor:inspection-task-completed', completed);
  }, []);

  // A terminal that reached a device changed its state; show it.
  useEffect(() => {
    const changed = () => void reload();
    window.addEventListener(devicesChangedEvent, changed);
    return () => window.removeEventListener(devicesChangedEvent, changed);
  }, [reload]);

  const select = useCallback((id: string) => {
    setSelectedId(id);
    // Laid under the list (a window too narrow for the two side by side: one grid column), the panel is brought into
    // view; beside the list it is in view already. The layout says which, so the width where it changes lives once.
    requestAnimationFrame(() => {
      const slot = detailsRef.current;
      const body = slot?.parentElement;
      if (slot && body && getComputedStyle(body).gridTemplateColumns.trim().split(/\s+/).length === 1)
        slot.scrollIntoView({ behavior: 'smooth', block: 'start' });
    });
  }, []);

  return { list, setList, loading, loadedOnce, selectedId, setSelectedId, ticked, setTicked, reload, select, detailsRef };
}

export type DeviceList = ReturnType<typeof useDeviceList>;

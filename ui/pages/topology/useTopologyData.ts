import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { deviceStore, type DeviceRecord } from '../../devices';
import { shownError } from '../../shell/coreErrors';
import { showNotice } from '../../shell/dialog';
import { ensurePermission, loadSession } from '../../shell/session';
import { buildTopologyGraph, fitLayersToDevices, geometry, layoutStore, type PositionRecord, type TopologyLayer, withEveryDevicePlaced } from '../../topology';
import { layerNodeId, readableZoom } from './canvasNodes';

interface Gate {
  checking: boolean;
  allowed: boolean;
  canWrite: boolean;
  message: string;
}

/** The rights on the topology, the devices and the stored layout, and the graph drawn from them. */
export function useTopologyData() {
  const { t } = useTranslation();
  const [gate, setGate] = useState<Gate>({ checking: true, allowed: false, canWrite: false, message: '' });
  const [devices, setDevices] = useState<DeviceRecord[] | null>(null);
  const [layers, setLayers] = useState<TopologyLayer[]>(() => layoutStore.initialLayers());
  const [stored, setStored] = useState<Record<string, PositionRecord>>({});
  // Until a layout is saved the page lays every device out itself, sized to the canvas (see fitLayersToDevices).
  const [unsaved, setUnsaved] = useState(false);
  const [rowWidth, setRowWidth] = useState<number>(geometry.layerWidth);
  const canvasRef = useRef<HTMLDivElement>(null);
  const permissions = useRef<string[]>([]);

  const reloadDevices = useCallback(async () => setDevices(await deviceStore.loadDevices()), []);

  useEffect(() => {
    let live = true;
    (async () => {
      try {
        await ensurePermission('topology.read');
        const session = await loadSession();
        permissions.current = session?.permissions ?? [];
        if (!live) return;
        setGate({ checking: false, allowed: true, canWrite: permissions.current.includes('topology.write'), message: '' });
        const [list, layout] = await Promise.all([deviceStore.loadDevices(), layoutStore.loadLayout()]);
        if (!live) return;
        setLayers(layout.layers);
        setStored(layout.positions);
        setUnsaved(!layout.saved);
        const canvasWidth = canvasRef.current?.clientWidth ?? 0;
        if (canvasWidth > 0) setRowWidth(canvasWidth / readableZoom);
        setDevices(list);
      } catch (error) {
        if (live) setGate({ checking: false, allowed: false, canWrite: false, message: shownError(error) });
      }
    })();
    return () => {
      live = false;
    };
  }, []);

  const canWriteTopology = useCallback(async (): Promise<boolean> => {
    if (!permissions.current.includes('topology.write')) {
      showNotice({ title: t('topology.restricted'), message: t('topology.restrictedMessage') });
      return false;
    }
    try {
      await ensurePermission('topology.write');
      return true;
    } catch (error) {
      showNotice({ title: t('topology.restricted'), message: shownError(error) });
      return false;
    }
  }, [t]);

  const canWriteLinks = useCallback(async (): Promise<boolean> => {
    if (!(await canWriteTopology())) return false;
    try {
      await ensurePermission('device.link.write');
      return true;
    } catch (error) {
      showNotice({ title: t('topology.restricted'), message: shownError(error) });
      return false;
    }
  }, [canWriteTopology, t]);

  const graph = useMemo(() => (devices ? buildTopologyGraph(devices) : null), [devices]);
  const drawnGraph = useMemo(() => (graph && unsaved ? withEveryDevicePlaced(graph) : graph), [graph, unsaved]);
  const shownLayers = useMemo(
    () => (drawnGraph && unsaved ? fitLayersToDevices(drawnGraph, layers, { rowWidth, label: (key) => t(key) }) : layers),
    [drawnGraph, unsaved, layers, rowWidth, t],
  );
  const deviceById = useMemo(() => new Map((devices ?? []).map((device) => [device.id, device])), [devices]);

  const storeLayers = useCallback((next: TopologyLayer[]) => {
    setLayers(next);
    layoutStore.saveLayers(next);
  }, []);

  const onLayerResized = useCallback((nodeId: string, width: number, height: number) => {
    setLayers((current) => {
      const next = current.map((layer) => (layerNodeId(layer.id) === nodeId ? { ...layer, width: Math.round(width), height: Math.round(height) } : layer));
      layoutStore.saveLayers(next);
      return next;
    });
  }, []);

  return {
    gate,
    devices,
    layers,
    setLayers,
    stored,
    setStored,
    setUnsaved,
    canvasRef,
    reloadDevices,
    canWriteTopology,
    canWriteLinks,
    graph,
    drawnGraph,
    shownLayers,
    deviceById,
    storeLayers,
    onLayerResized,
  };
}

export type TopologyData = ReturnType<typeof useTopologyData>;

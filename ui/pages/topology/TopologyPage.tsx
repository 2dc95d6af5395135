import { shownError } from '../../shell/coreErrors';
import {
  Background,
  BackgroundVariant,
  ConnectionLineType,
  ConnectionMode,
  ControlButton,
  Controls,
  type Connection,
  Handle,
  type Node,
  type NodeProps,
  NodeResizer,
  Position,
  ReactFlow,
  ReactFlowProvider,
  useNodesState,
  useReactFlow,
} from '@xyflow/react';
import '@xyflow/react/dist/style.css';
import { AlignCenterHorizontal, FileDown, Layers, Link2, Plus, RefreshCw, Save } from 'lucide-react';
import { type DragEvent, useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { useNavigate } from 'react-router';
import { deviceStore, deviceTypeLabel, deviceTypeOf, type DeviceRecord } from '../../devices';
import { showNotice } from '../../shell/dialog';
import { showToast } from '../../shell/toast';
import { saveBinaryFile } from '../../shell/saveTextFile';
import { ensurePermission, loadSession } from '../../shell/session';
import * as topology from '../../topology';
import {
  alignInsideLayers,
  alignmentGuides,
  buildTopologyGraph,
  deviceImage,
  fitLayersToDevices,
  deleteManualLink,
  edgeBaselineIds,
  findPeerDevice,
  geometry,
  interfaceLabel,
  intervalChoices,
  layerLabel,
  layoutStore,
  linkLineLook,
  type LinkMonitor,
  type LinkRelation,
  manualLinkProblem,
  type ManualLinkForm,
  monitorText,
  newManualLinkForm,
  type PdfContent,
  pdfFileName,
  relationBaselineIds,
  relationsOf,
  saveManualLink,
  type TopologyEdge,
  layoutTopologyNodes,
  type PositionRecord,
  prepareEditedLayers,
  type TopologyLayer,
  withEveryDevicePlaced,
  writeDevicePosition,
} from '../../topology';
import { confirmLinks } from '../../workbench/adapters/topology';
import { DevicePanel, EdgePanel } from './DetailPanels';
import { LayerDialog } from './LayerDialog';
import { LinkDialog } from './LinkDialog';
import { LinkEdge, type LinkEdgeType } from './LinkEdge';
import { useLinkMonitoring } from './useLinkMonitoring';
import { devicePictures } from './pictures';
import './topology.css';
import { formatTime } from '../../shell/dates';

interface Gate {
  checking: boolean;
  allowed: boolean;
  canWrite: boolean;
  message: string;
}

type DeviceNodeData = { device: DeviceRecord; kind: topology.IconKind; dragged?: boolean };
type LayerNodeData = { layer: TopologyLayer; canWrite: boolean; onResized: (id: string, width: number, height: number) => void };
type DeviceNode = Node<DeviceNodeData, 'device'>;
type LayerNode = Node<LayerNodeData, 'layer'>;
type CanvasNode = DeviceNode | LayerNode;

const layerNodeId = (id: string) => `layer:${id}`;
const isLayerNode = (node: CanvasNode): node is LayerNode => node.type === 'layer';
const sides = [Position.Top, Position.Right, Position.Bottom, Position.Left];

function statusKey(status: unknown): { key: string; tone: string } {
  const value = typeof status === 'string' && status !== '' ? status : 'unknown';
  if (value === 'online') return { key: 'online', tone: 'success' };
  if (value === 'offline') return { key: 'offline', tone: 'muted' };
  if (value === 'warning') return { key: 'warning', tone: 'warning' };
  if (value === 'error') return { key: 'error', tone: 'danger' };
  return { key: 'unknown', tone: 'muted' };
}

function DeviceCard({ data }: NodeProps<DeviceNode>) {
  const { t } = useTranslation();
  const image = deviceImage(data.device, data.kind);
  const status = statusKey(data.device.status);
  return (
    <div className="kv-topo-card" data-device-id={data.device.id}>
      {sides.map((side) => (
        <Handle key={side} id={side} type="source" position={side} className="kv-topo-handle" />
      ))}
      <img src={devicePictures[image.picture]} alt={t(`topology.pictures.${image.altKey}`)} width={44} height={44} />
      <div className="kv-topo-card-text">
        <div className="kv-topo-card-name">{data.device.name || data.device.ip || data.device.id}</div>
        <div className="kv-topo-card-ip">{data.device.ip || '-'}</div>
        <div className="kv-topo-card-status">
          <span className={`kv-topo-dot kv-topo-dot-${status.tone}`} />
          {t(`topology.status.${status.key}`)}
          <span className="kv-topo-card-type">{deviceTypeLabel(deviceTypeOf(data.device))}</span>
        </div>
      </div>
    </div>
  );
}

function LayerBox({ id, data, selected }: NodeProps<LayerNode>) {
  return (
    <div className={`kv-topo-layer kv-topo-tone-${data.layer.tone}`} data-layer-id={data.layer.id}>
      <NodeResizer
        isVisible={data.canWrite && selected}
        minWidth={geometry.minWidth}
        minHeight={geometry.minHeight}
        onResizeEnd={(_event, params) => data.onResized(id, params.width, params.height)}
      />
      <div className="kv-topo-layer-label">{layerLabel(data.layer)}</div>
    </div>
  );
}

const nodeTypes = { device: DeviceCard, layer: LayerBox };
const edgeTypes = { link: LinkEdge };

/** Handles facing each other: left-right when the centres lie further apart across than down. */
function facingHandles(source: { x: number; y: number }, target: { x: number; y: number }) {
  const dx = target.x - source.x;
  const dy = target.y - source.y;
  if (Math.abs(dx) >= Math.abs(dy)) return dx >= 0 ? [Position.Right, Position.Left] : [Position.Left, Position.Right];
  return dy >= 0 ? [Position.Bottom, Position.Top] : [Position.Top, Position.Bottom];
}

function boxOf(node: CanvasNode) {
  return {
    x: node.position.x,
    y: node.position.y,
    width: node.width ?? (isLayerNode(node) ? geometry.layerWidth : geometry.cardWidth),
    height: node.height ?? (isLayerNode(node) ? geometry.layerHeight : geometry.cardHeight),
  };
}

/** Card names and layer labels stay readable down to this zoom. */
const readableZoom = 0.75;

/**
 * The first view: the whole layout when it fits the canvas at a readable zoom, else that zoom with the top of
 * the layout in view (centred across when it fits across), so a large network opens legible rather than as dots.
 */
function openingView(
  flow: Pick<ReturnType<typeof useReactFlow<CanvasNode, LinkEdgeType>>, 'fitView' | 'setViewport'>,
  canvas: HTMLElement | null,
  boxes: Array<ReturnType<typeof boxOf>>,
) {
  const width = canvas?.clientWidth ?? 0;
  const height = canvas?.clientHeight ?? 0;
  const padding = 0.12;
  const minX = Math.min(...boxes.map((box) => box.x));
  const minY = Math.min(...boxes.map((box) => box.y));
  const contentWidth = Math.max(1, Math.max(...boxes.map((box) => box.x + box.width)) - minX);
  const contentHeight = Math.max(1, Math.max(...boxes.map((box) => box.y + box.height)) - minY);
  const fits = Math.min(width / (contentWidth * (1 + 2 * padding)), height / (contentHeight * (1 + 2 * padding)));
  if (width === 0 || height === 0 || fits >= readableZoom) {
    void flow.fitView({ padding, duration: 250, minZoom: 0.05, maxZoom: 1 });
    return;
  }
  const margin = 24;
  const x = Math.max(margin, (width - contentWidth * readableZoom) / 2) - minX * readableZoom;
  void flow.setViewport({ x, y: margin - minY * readableZoom, zoom: readableZoom }, { duration: 250 });
}

function positionRecord(x: number, y: number): PositionRecord {
  return { x: Math.round(x), y: Math.round(y), pinned: true, updatedAt: new Date().toISOString() };
}

function TopologyCanvas() {
  const { t } = useTranslation();
  const flow = useReactFlow<CanvasNode, LinkEdgeType>();
  const navigate = useNavigate();
  const [gate, setGate] = useState<Gate>({ checking: true, allowed: false, canWrite: false, message: '' });
  const [devices, setDevices] = useState<DeviceRecord[] | null>(null);
  const [layers, setLayers] = useState<TopologyLayer[]>(() => layoutStore.initialLayers());
  const [stored, setStored] = useState<Record<string, PositionRecord>>({});
  // Until a layout is saved the page lays every device out itself, sized to the canvas (see fitLayersToDevices).
  const [unsaved, setUnsaved] = useState(false);
  const [rowWidth, setRowWidth] = useState<number>(geometry.layerWidth);
  const canvasRef = useRef<HTMLDivElement>(null);
  const [nodes, setNodes, onNodesChange] = useNodesState<CanvasNode>([]);
  const [guides, setGuides] = useState<{ vertical: number[]; horizontal: number[] }>({ vertical: [], horizontal: [] });
  const [saving, setSaving] = useState(false);
  const [poolOpen, setPoolOpen] = useState(false);
  const [poolSearch, setPoolSearch] = useState('');
  const [layerDialog, setLayerDialog] = useState(false);
  const [selection, setSelection] = useState<{ deviceId?: string; edgeId?: string }>({});
  const [linkForm, setLinkForm] = useState<ManualLinkForm | null>(null);
  const [savingLink, setSavingLink] = useState(false);
  const [exporting, setExporting] = useState(false);
  const fitted = useRef(false);
  const nodesRef = useRef<CanvasNode[]>([]);
  nodesRef.current = nodes;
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
  const monitoring = useLinkMonitoring(devices, graph);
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

  // Placement reruns on every change of the graph, the layers, the stored positions or the write right.
  useEffect(() => {
    if (!drawnGraph) return;
    const current = new Map<string, { x: number; y: number }>();
    for (const node of nodesRef.current) if (node.type === 'device' && node.data.dragged) current.set(node.id, node.position);
    const placed = layoutTopologyNodes(drawnGraph, shownLayers, { current, stored, label: (key) => t(key) });
    const layerNodes: LayerNode[] = shownLayers.map((layer) => ({
      id: layerNodeId(layer.id),
      type: 'layer',
      position: { x: layer.x ?? geometry.layerX, y: layer.y ?? geometry.firstLayerY },
      width: layer.width ?? geometry.layerWidth,
      height: layer.height ?? geometry.layerHeight,
      zIndex: -1,
      draggable: gate.canWrite,
      selectable: true,
      connectable: false,
      ariaLabel: layerLabel(layer),
      data: { layer, canWrite: gate.canWrite, onResized: onLayerResized },
    }));
    const kinds = new Map(drawnGraph.nodes.map((node) => [node.id, node.iconKind]));
    const dragged = new Set(current.keys());
    const deviceNodes: DeviceNode[] = placed.map((card) => ({
      id: card.id,
      type: 'device',
      position: { x: card.x, y: card.y },
      width: geometry.cardWidth,
      height: geometry.cardHeight,
      draggable: gate.canWrite,
      connectable: gate.canWrite,
      ariaLabel: card.device.name || card.device.ip || card.id,
      data: { device: card.device, kind: kinds.get(card.id) ?? 'other', ...(dragged.has(card.id) ? { dragged: true } : {}) },
    }));
    setNodes([...layerNodes, ...deviceNodes]);
    if (!fitted.current && deviceNodes.length + layerNodes.length > 0) {
      fitted.current = true;
      setTimeout(() => openingView(flow, canvasRef.current, [...layerNodes, ...deviceNodes].map(boxOf)), 80);
    }
  }, [drawnGraph, shownLayers, stored, gate.canWrite, onLayerResized, setNodes, flow, t]);

  const monitors = monitoring.monitors;
  // An edge keeps its object while its handles and its look's inputs stay, so a drag re-renders only the lines
  // whose handles turn.
  type DrawnEdge = { drawn: LinkEdgeType; from: TopologyEdge; monitor?: LinkMonitor; selected: boolean; t: typeof t };
  const drawnEdges = useRef(new Map<string, DrawnEdge>());
  const edges = useMemo<LinkEdgeType[]>(() => {
    if (!graph) return [];
    const at = new Map(nodes.filter((node) => node.type === 'device').map((node) => [node.id, node.position]));
    const before = drawnEdges.current;
    const next = new Map<string, DrawnEdge>();
    const list = graph.edges
      .filter((edge) => at.has(edge.source) && at.has(edge.target))
      .map((edge) => {
        const [sourceHandle, targetHandle] = facingHandles(at.get(edge.source)!, at.get(edge.target)!);
        const monitor = monitors?.get(edge.id);
        const selected = selection.edgeId === edge.id;
        const kept = before.get(edge.id);
        if (
          kept &&
          kept.from === edge &&
          kept.monitor === monitor &&
          kept.selected === selected &&
          kept.t === t &&
          kept.drawn.sourceHandle === sourceHandle &&
          kept.drawn.targetHandle === targetHandle
        ) {
          next.set(edge.id, kept);
          return kept.drawn;
        }
        const shown = monitor ? monitorText(monitor) : undefined;
        const status = monitor?.status ?? edge.status;
        const label = interfaceLabel(edge.localInterface, edge.peerInterface);
        const drawn: LinkEdgeType = {
          id: edge.id,
          source: edge.source,
          target: edge.target,
          sourceHandle,
          targetHandle,
          type: 'link',
          selected,
          ariaLabel: label || edge.id,
          data: {
            look: linkLineLook(edge, monitor),
            label,
            up: status === 'up',
            monitoredUp: monitor?.status === 'up',
            ...(shown ? { monitor: { text: 'key' in shown ? t(shown.key) : shown.text, down: monitor?.status === 'down' } } : {}),
          },
        };
        next.set(edge.id, { drawn, from: edge, monitor, selected, t });
        return drawn;
      });
    drawnEdges.current = next;
    return list;
  }, [graph, nodes, monitors, selection.edgeId, t]);

  const onNodeDrag = useCallback((_event: unknown, dragged: CanvasNode) => {
    const others = nodesRef.current.filter((node) => node.id !== dragged.id);
    setGuides(alignmentGuides(boxOf(dragged), others.map(boxOf)));
  }, []);

  const onNodeDragStop = useCallback(
    (_event: unknown, dragged: CanvasNode) => {
      setGuides({ vertical: [], horizontal: [] });
      if (isLayerNode(dragged)) {
        const x = Math.round(dragged.position.x);
        const y = Math.round(dragged.position.y);
        storeLayers(layers.map((layer) => (layerNodeId(layer.id) === dragged.id ? { ...layer, x, y } : layer)));
        return;
      }
      setNodes((current) =>
        current.map((node) => (node.id === dragged.id && node.type === 'device' ? { ...node, data: { ...node.data, dragged: true } } : node)),
      );
    },
    [layers, storeLayers, setNodes],
  );

  async function saveTopology() {
    if (!(await canWriteTopology())) return;
    setSaving(true);
    try {
      const now = Date.now();
      const boxes = new Map(nodesRef.current.filter(isLayerNode).map((node) => [node.data.layer.id, boxOf(node)]));
      const savedLayers = layers.map((layer) => {
        const box = boxes.get(layer.id);
        return box ? { ...layer, x: Math.round(box.x), y: Math.round(box.y), width: Math.round(box.width), height: Math.round(box.height) } : layer;
      });
      const cards = nodesRef.current.filter((node): node is DeviceNode => node.type === 'device');
      const devicePositions = Object.fromEntries(cards.map((card) => [card.id, positionRecord(card.position.x, card.position.y)]));
      await layoutStore.saveSnapshot({ layers: savedLayers, devicePositions, updatedAt: now });
      for (const card of cards) await writeDevicePosition(card.id, devicePositions[card.id]);
      setLayers(savedLayers);
      setStored(devicePositions);
      setUnsaved(false);
      showToast(t('topology.saved'));
    } catch (error) {
      showNotice({ title: t('topology.saveFailed'), message: shownError(error) });
    } finally {
      setSaving(false);
    }
  }

  async function autoAlign() {
    if (!(await canWriteTopology())) return;
    const cards = nodesRef.current.filter((node) => node.type === 'device').map((node) => ({ id: node.id, ...node.position }));
    const moved = alignInsideLayers(cards, shownLayers);
    if (moved.length === 0) {
      showNotice({ title: t('topology.noAlign'), message: t('topology.noAlignMessage') });
      return;
    }
    const target = new Map(moved.map((card) => [card.id, card]));
    setNodes((current) =>
      current.map((node) => (target.has(node.id) ? { ...node, position: { x: target.get(node.id)!.x, y: target.get(node.id)!.y } } : node)),
    );
    try {
      for (const card of moved) await writeDevicePosition(card.id, positionRecord(card.x, card.y));
      setStored((current) => ({ ...current, ...Object.fromEntries(moved.map((card) => [card.id, positionRecord(card.x, card.y)])) }));
      await reloadDevices();
      showToast(t('topology.alignedMessage'), t('topology.aligned'));
    } catch (error) {
      console.error('对齐写入失败:', error);
    }
  }

  async function openLayerSettings() {
    if (!(await canWriteTopology())) return;
    setLayerDialog(true);
  }

  function saveLayerDialog(edited: TopologyLayer[]) {
    setLayerDialog(false);
    storeLayers(prepareEditedLayers(edited, layers, (key) => t(key)));
  }

  async function openLinkDialog(sourceId?: string, targetId?: string) {
    if (!(await canWriteLinks())) return;
    setLinkForm(newManualLinkForm(sourceId ?? selection.deviceId ?? '', targetId ?? ''));
  }

  async function saveLink(form: ManualLinkForm) {
    if (!(await canWriteLinks())) return;
    const problem = manualLinkProblem(form);
    if (problem === 'noLocal') return showNotice({ title: t('topology.links.incomplete'), message: t('topology.links.noLocalMessage') });
    if (problem === 'aggregate') return showNotice({ title: t('topology.links.aggregateIncomplete'), message: t('topology.links.aggregateMessage') });
    if (problem === 'incomplete') return showNotice({ title: t('topology.links.incomplete'), message: t('topology.links.incompleteMessage') });
    setSavingLink(true);
    try {
      await saveManualLink(form, devices ?? []);
      setLinkForm(null);
      await reloadDevices();
      showToast(t('topology.links.createdMessage'), t('topology.links.created'));
    } catch (error) {
      showNotice({ title: t('topology.links.saveFailed'), message: shownError(error) });
    } finally {
      setSavingLink(false);
    }
  }

  async function deleteEdge(edge: TopologyEdge) {
    if (!(await canWriteLinks())) return;
    try {
      const outcome = await deleteManualLink(edge);
      if (outcome === 'readonly') return showNotice({ title: t('topology.links.netboxReadonly'), message: t('topology.links.netboxReadonlyMessage') });
      if (outcome !== 'deleted') {
        const message = outcome === 'discovered' ? t('topology.links.discoveredMessage') : t('topology.links.notManualMessage');
        return showNotice({ title: t('topology.links.cannotDelete'), message });
      }
      setSelection({});
      await reloadDevices();
      showToast(t('topology.links.deletedMessage'), t('topology.links.deleted'));
    } catch (error) {
      console.error('删除链路失败:', error);
    }
  }

  async function confirmEdge(edge: TopologyEdge) {
    if (!(await canWriteLinks())) return;
    try {
      for (const end of [edge.source, edge.target]) {
        const ids = edgeBaselineIds(relationsOf(deviceById.get(end)), edge);
        if (ids.length === 0) continue;
        await confirmLinks(ids);
        await reloadDevices();
      }
      await reloadDevices();
      showToast(t('topology.baseline.edgeMessage'), t('topology.baseline.confirmed'));
    } catch (error) {
      console.error('确认可信基线失败:', error);
    }
  }

  async function confirmRelation(relation: LinkRelation) {
    if (!(await canWriteLinks())) return;
    try {
      await confirmLinks(relationBaselineIds(relation));
      await reloadDevices();
      showToast(t('topology.baseline.deviceMessage'), t('topology.baseline.confirmed'));
    } catch (error) {
      console.error('确认可信基线失败:', error);
    }
  }

  function selectDevice(id: string) {
    setSelection({ deviceId: id });
    setNodes((current) => current.map((node) => (node.selected === (node.id === id) ? node : { ...node, selected: node.id === id })));
  }

  function goToPeer(value: string) {
    const peer = findPeerDevice(devices ?? [], value);
    if (!peer) return showNotice({ title: t('topology.links.peerMissing'), message: t('topology.links.peerMissingMessage') });
    selectDevice(peer.id);
    const node = nodesRef.current.find((item) => item.id === peer.id);
    if (node) void flow.fitView({ nodes: [{ id: peer.id }], padding: 0.35, duration: 260 });
  }

  function pdfContent(): PdfContent {
    const current = nodesRef.current;
    return {
      layers: current
        .filter(isLayerNode)
        .map((node) => ({ ...boxOf(node), id: node.data.layer.id, label: layerLabel(node.data.layer), tone: node.data.layer.tone })),
      cards: current
        .filter((node): node is DeviceNode => node.type === 'device')
        .map((node) => {
          const status = statusKey(node.data.device.status);
          return {
            ...boxOf(node),
            id: node.id,
            name: node.data.device.name ?? '',
            ip: node.data.device.ip ?? '',
            status: node.data.device.status ?? 'unknown',
            statusLabel: t(`topology.status.${status.key}`),
          };
        }),
      lines: (graph?.edges ?? []).map((edge) => {
        const monitor = monitors?.get(edge.id);
        return {
          source: edge.source,
          target: edge.target,
          label: interfaceLabel(edge.localInterface, edge.peerInterface),
          look: { ...linkLineLook(edge, monitor), monitored: Boolean(monitor), relationSource: edge.relationSource, confirmed: edge.confirmed },
        };
      }),
    };
  }

  async function exportPdf() {
    const content = pdfContent();
    if (content.cards.length === 0) return showNotice({ title: t('topology.pdf.empty'), message: t('topology.pdf.emptyMessage') });
    setExporting(true);
    try {
      // The writer is loaded only when an export starts.
      const { jsPDF } = await import('jspdf');
      const at = new Date();
      const outcome = await saveBinaryFile(pdfFileName(at), topology.renderTopologyPdf(jsPDF, content, at), 'application/pdf');
      if (outcome.kind === 'saved') showToast(t('topology.pdf.savedMessage', { path: outcome.path }), t('topology.pdf.done'));
      if (outcome.kind === 'download') showToast(t('topology.pdf.downloadMessage'), t('topology.pdf.done'));
    } catch (error) {
      showNotice({ title: t('topology.pdf.failed'), message: shownError(error) });
    } finally {
      setExporting(false);
    }
  }

  function onConnect(connection: Connection) {
    if (!connection.source || !connection.target || connection.source === connection.target) return;
    void openLinkDialog(connection.source, connection.target);
  }

  function onDragOver(event: DragEvent) {
    if (!event.dataTransfer.types.includes(topology.poolDragType)) return;
    event.preventDefault();
    event.dataTransfer.dropEffect = 'move';
  }

  async function onDrop(event: DragEvent) {
    const id = event.dataTransfer.getData(topology.poolDragType);
    if (!id) return;
    event.preventDefault();
    if (!gate.canWrite) return;
    const point = flow.screenToFlowPosition({ x: event.clientX, y: event.clientY });
    const record = positionRecord(point.x, point.y);
    try {
      await writeDevicePosition(id, record);
      setStored((current) => ({ ...current, [id]: record }));
      setPoolOpen(false);
      await reloadDevices();
      selectDevice(id);
    } catch (error) {
      console.error('放置设备失败:', error);
    }
  }

  if (gate.checking)
    return (
      <div className="kv-spinner-block">
        <div className="kv-spinner" />
      </div>
    );
  if (!gate.allowed) {
    return (
      <div className="kv-topo-refused" role="alert">
        <h2>{t('topology.refused')}</h2>
        <p>{gate.message}</p>
      </div>
    );
  }

  const pool = drawnGraph ? topology.filterUnconnected(drawnGraph.unconnectedDevices, poolSearch) : [];
  const selectedEdge = selection.edgeId ? graph?.edges.find((edge) => edge.id === selection.edgeId) : undefined;
  const selectedDevice = selection.deviceId ? deviceById.get(selection.deviceId) : undefined;
  const allBoxes = nodes.map(boxOf);
  const minX = Math.min(0, ...allBoxes.map((box) => box.x)) - 160;
  const maxX = Math.max(0, ...allBoxes.map((box) => box.x + box.width)) + 160;
  const minY = Math.min(0, ...allBoxes.map((box) => box.y)) - 160;
  const maxY = Math.max(0, ...allBoxes.map((box) => box.y + box.height)) + 160;

  return (
    <div className="kv-topo-page">
      <header className="kv-topo-header">
        <h1>{t('topology.title')}</h1>
        <div className="kv-topo-actions">
          <label className="kv-topo-monitor-toggle" title={t('topology.monitor.toggleHint')}>
            <input type="checkbox" checked={monitoring.enabled} onChange={(event) => monitoring.setEnabled(event.target.checked)} />
            {t('topology.monitor.toggle')}
            {monitoring.busy && <span className="kv-spinner kv-spinner-inline" aria-hidden="true" />}
          </label>
          {monitoring.enabled && (
            <span className="kv-topo-muted" data-testid="topology-last-monitor">
              {monitoring.lastRefreshAt === null ? t('topology.monitor.waitingData') : `${t('topology.monitor.last')} ${formatTime(monitoring.lastRefreshAt)}`}
            </span>
          )}
          <button
            type="button"
            className="kv-button"
            title={monitoring.enabled ? t('topology.monitor.refreshMonitorHint') : t('topology.monitor.refreshHint')}
            onClick={() => void reloadDevices()}
          >
            <RefreshCw size={16} /> {t('topology.monitor.refresh')}
          </button>
          <select
            aria-label={t('topology.monitor.interval')}
            title={t('topology.monitor.interval')}
            value={monitoring.intervalSeconds}
            onChange={(event) => monitoring.setIntervalSeconds(Number(event.target.value))}
          >
            {intervalChoices.map((seconds) => (
              <option key={seconds} value={seconds}>{`${seconds}s`}</option>
            ))}
          </select>
          <button
            type="button"
            className="kv-button"
            title={t('topology.pdf.hint')}
            disabled={exporting || !drawnGraph || drawnGraph.nodes.length === 0}
            onClick={() => void exportPdf()}
          >
            <FileDown size={16} /> {exporting ? t('topology.pdf.exporting') : t('topology.pdf.export')}
          </button>
          <button type="button" className="kv-button" title={t('topology.links.newLink')} disabled={!gate.canWrite} onClick={() => void openLinkDialog()}>
            <Plus size={16} /> {t('topology.links.newLink')}
          </button>
          <button type="button" className="kv-button" onClick={() => setPoolOpen(true)}>
            {t('topology.pool.button')} <span className="kv-topo-count">{pool.length}</span>
          </button>
          <button type="button" className="kv-button kv-primary" title={t('topology.saveHint')} disabled={saving} onClick={() => void saveTopology()}>
            <Save size={16} /> {saving ? t('topology.saving') : t('topology.save')}
          </button>
        </div>
      </header>
      <div className="kv-topo-canvas" ref={canvasRef} onDragOver={onDragOver} onDrop={(event) => void onDrop(event)}>
        {!devices && <div className="kv-topo-overlay">{t('topology.loading')}</div>}
        <ReactFlow<CanvasNode, LinkEdgeType>
          nodes={nodes}
          edges={edges}
          nodeTypes={nodeTypes}
          edgeTypes={edgeTypes}
          onNodesChange={onNodesChange}
          onConnect={onConnect}
          onNodeClick={(_event, node) => {
            if (node.type === 'device') selectDevice(node.id);
          }}
          onEdgeClick={(_event, edge) => setSelection({ edgeId: edge.id })}
          onPaneClick={() => {
            setSelection({});
            setGuides({ vertical: [], horizontal: [] });
          }}
          onNodeDrag={onNodeDrag}
          onNodeDragStop={onNodeDragStop}
          nodesDraggable={gate.canWrite}
          nodesConnectable={gate.canWrite}
          connectionMode={ConnectionMode.Loose}
          connectionLineType={ConnectionLineType.Straight}
          minZoom={0.05}
          maxZoom={2}
          zoomOnDoubleClick={false}
          zoomOnPinch
          zoomOnScroll
          style={{ width: '100%', height: '100%' }}
          proOptions={{ hideAttribution: true }}
          ariaLabelConfig={{
            'controls.ariaLabel': t('topology.controls.label'),
            'controls.zoomIn.ariaLabel': t('topology.controls.zoomIn'),
            'controls.zoomOut.ariaLabel': t('topology.controls.zoomOut'),
            'controls.fitView.ariaLabel': t('topology.controls.fitView'),
            'controls.interactive.ariaLabel': t('topology.controls.lock'),
          }}
        >
          <Background variant={BackgroundVariant.Dots} gap={24} />
          <Controls aria-label={t('topology.controls.label')}>
            <ControlButton
              aria-label={t('topology.controls.layerSettings')}
              title={t('topology.controls.layerSettings')}
              onClick={() => void openLayerSettings()}
            >
              <Layers size={14} />
            </ControlButton>
            <ControlButton aria-label={t('topology.controls.autoAlign')} title={t('topology.controls.autoAlign')} onClick={() => void autoAlign()}>
              <AlignCenterHorizontal size={14} />
            </ControlButton>
          </Controls>
          <GuideLines vertical={guides.vertical} horizontal={guides.horizontal} bounds={{ minX, maxX, minY, maxY }} />
        </ReactFlow>
      </div>
      {poolOpen && (
        <aside className="kv-topo-pool" aria-label={t('topology.pool.title')}>
          <header>
            <h2>{t('topology.pool.title')}</h2>
            <button type="button" className="kv-link" onClick={() => setPoolOpen(false)}>
              {t('topology.pool.close')}
            </button>
          </header>
          <input
            type="search"
            aria-label={t('topology.pool.search')}
            placeholder={t('topology.pool.search')}
            value={poolSearch}
            onChange={(event) => setPoolSearch(event.target.value)}
          />
          {pool.length === 0 && <p className="kv-topo-muted">{t('topology.pool.empty')}</p>}
          <ul>
            {pool.map((device) => {
              const image = deviceImage(device, topology.deviceIconKind(device));
              return (
                <li
                  key={device.id}
                  draggable={gate.canWrite}
                  data-device-id={device.id}
                  onDragStart={(event) => event.dataTransfer.setData(topology.poolDragType, device.id)}
                >
                  <img src={devicePictures[image.picture]} alt={t(`topology.pictures.${image.altKey}`)} width={28} height={28} />
                  <span className="kv-topo-pool-name">{device.name || device.id}</span>
                  <span className="kv-topo-muted">{device.ip || '-'}</span>
                  <button
                    type="button"
                    className="kv-button"
                    title={t('topology.pool.link')}
                    disabled={!gate.canWrite}
                    onClick={() => {
                      setPoolOpen(false);
                      void openLinkDialog(device.id);
                    }}
                  >
                    <Link2 size={14} /> {t('topology.pool.link')}
                  </button>
                </li>
              );
            })}
          </ul>
        </aside>
      )}
      {selectedEdge && (
        <EdgePanel
          edge={selectedEdge}
          devices={deviceById}
          monitor={monitors?.get(selectedEdge.id)}
          canWrite={gate.canWrite}
          onSelectDevice={selectDevice}
          onConfirm={() => void confirmEdge(selectedEdge)}
          onDelete={() => void deleteEdge(selectedEdge)}
          onClose={() => setSelection({})}
        />
      )}
      {selectedDevice && (
        <DevicePanel
          device={selectedDevice}
          devices={deviceById}
          canWrite={gate.canWrite}
          onGoPeer={goToPeer}
          onConfirm={(relation) => void confirmRelation(relation)}
          onCreateLink={() => void openLinkDialog(selectedDevice.id)}
          onManage={() => navigate(`/device-management?deviceId=${encodeURIComponent(selectedDevice.id)}`)}
          onClose={() => setSelection({})}
        />
      )}
      {linkForm && devices && (
        <LinkDialog devices={devices} initial={linkForm} saving={savingLink} onCancel={() => setLinkForm(null)} onSave={(form) => void saveLink(form)} />
      )}
      {layerDialog && (
        <LayerDialog layers={layers.map((layer) => ({ ...layer, label: layerLabel(layer) }))} onCancel={() => setLayerDialog(false)} onSave={saveLayerDialog} />
      )}
    </div>
  );
}

function GuideLines(props: { vertical: number[]; horizontal: number[]; bounds: { minX: number; maxX: number; minY: number; maxY: number } }) {
  const flow = useReactFlow();
  if (props.vertical.length === 0 && props.horizontal.length === 0) return null;
  const { x, y, zoom } = flow.getViewport();
  const { minX, maxX, minY, maxY } = props.bounds;
  return (
    <svg className="kv-topo-guides" aria-hidden="true">
      <g transform={`translate(${x} ${y}) scale(${zoom})`}>
        {props.vertical.map((value) => (
          <line key={`v${value}`} x1={value} x2={value} y1={minY} y2={maxY} />
        ))}
        {props.horizontal.map((value) => (
          <line key={`h${value}`} y1={value} y2={value} x1={minX} x2={maxX} />
        ))}
      </g>
    </svg>
  );
}

export default function TopologyPage() {
  return (
    <ReactFlowProvider>
      <TopologyCanvas />
    </ReactFlowProvider>
  );
}

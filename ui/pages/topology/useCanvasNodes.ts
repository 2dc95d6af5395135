import { useNodesState, useReactFlow } from '@xyflow/react';
import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';
import {
  alignmentGuides,
  geometry,
  interfaceLabel,
  layerLabel,
  layoutTopologyNodes,
  type LinkMonitor,
  linkLineLook,
  monitorText,
  type TopologyEdge,
} from '../../topology';
import { boxOf, type CanvasNode, cardHandles, type DeviceNode, facingHandles, isLayerNode, layerNodeId, type LayerNode, openingView } from './canvasNodes';
import type { LinkEdgeType } from './LinkEdge';
import type { TopologyData } from './useTopologyData';

const noGuides = (): { vertical: number[]; horizontal: number[] } => ({ vertical: [], horizontal: [] });

/** The cards, layer boxes and lines on the canvas, and the alignment guides while a card is dragged. */
export function useCanvasNodes(data: TopologyData, monitors: Map<string, LinkMonitor> | null, selectedEdgeId: string | undefined) {
  const { t } = useTranslation();
  const flow = useReactFlow<CanvasNode, LinkEdgeType>();
  const { gate, graph, drawnGraph, shownLayers, stored, layers, storeLayers, onLayerResized, canvasRef } = data;
  const [nodes, setNodes, onNodesChange] = useNodesState<CanvasNode>([]);
  const [guides, setGuides] = useState(noGuides);
  const fitted = useRef(false);
  const nodesRef = useRef<CanvasNode[]>([]);
  nodesRef.current = nodes;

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
      handles: cardHandles,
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
  }, [drawnGraph, shownLayers, stored, gate.canWrite, onLayerResized, setNodes, flow, t, canvasRef]);

  // An edge keeps its object while its handles and its look's inputs stay, so a drag re-renders only the lines
  // whose handles turn; and the list keeps its object while every edge does, so a selection or a drag step that
  // turns no handle hands the canvas no new lines to take in (it would look through all of them again).
  type DrawnEdge = { drawn: LinkEdgeType; from: TopologyEdge; monitor?: LinkMonitor; selected: boolean; t: typeof t };
  const drawnEdges = useRef(new Map<string, DrawnEdge>());
  const drawnList = useRef<LinkEdgeType[]>([]);
  const edges = useMemo<LinkEdgeType[]>(() => {
    if (!graph) return (drawnList.current = []);
    const at = new Map(nodes.filter((node) => node.type === 'device').map((node) => [node.id, node.position]));
    const before = drawnEdges.current;
    const next = new Map<string, DrawnEdge>();
    const list = graph.edges
      .filter((edge) => at.has(edge.source) && at.has(edge.target))
      .map((edge) => {
        const [sourceHandle, targetHandle] = facingHandles(at.get(edge.source)!, at.get(edge.target)!);
        const monitor = monitors?.get(edge.id);
        const selected = selectedEdgeId === edge.id;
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
    const shown = drawnList.current;
    if (list.length !== shown.length || list.some((edge, at) => edge !== shown[at])) drawnList.current = list;
    return drawnList.current;
  }, [graph, nodes, monitors, selectedEdgeId, t]);

  // A drag step that keeps the guides as they were draws the page no second time.
  const onNodeDrag = useCallback((_event: unknown, dragged: CanvasNode) => {
    const others = nodesRef.current.filter((node) => node.id !== dragged.id);
    const next = alignmentGuides(boxOf(dragged), others.map(boxOf));
    const same = (a: number[], b: number[]) => a.length === b.length && a.every((value, at) => value === b[at]);
    setGuides((current) => (same(current.vertical, next.vertical) && same(current.horizontal, next.horizontal) ? current : next));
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

  const clearGuides = useCallback(() => setGuides(noGuides()), []);

  return { nodes, setNodes, onNodesChange, nodesRef, edges, guides, clearGuides, onNodeDrag, onNodeDragStop };
}

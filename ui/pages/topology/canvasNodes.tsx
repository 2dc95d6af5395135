import { Handle, type Node, type NodeHandle, type NodeProps, NodeResizer, Position, useReactFlow } from '@xyflow/react';
import { useTranslation } from 'react-i18next';
import { deviceTypeLabel, deviceTypeOf, type DeviceRecord } from '../../devices';
import { deviceImage, geometry, type IconKind, layerLabel, type PositionRecord, type TopologyLayer } from '../../topology';
import { LinkEdge, type LinkEdgeType } from './LinkEdge';
import { devicePictures } from './pictures';

type DeviceNodeData = { device: DeviceRecord; kind: IconKind; dragged?: boolean };
type LayerNodeData = { layer: TopologyLayer; canWrite: boolean; onResized: (id: string, width: number, height: number) => void };
export type DeviceNode = Node<DeviceNodeData, 'device'>;
export type LayerNode = Node<LayerNodeData, 'layer'>;
export type CanvasNode = DeviceNode | LayerNode;

export const layerNodeId = (id: string) => `layer:${id}`;
export const isLayerNode = (node: CanvasNode): node is LayerNode => node.type === 'layer';
const sides = [Position.Top, Position.Right, Position.Bottom, Position.Left];

// A card's four handles where its style puts them (8 px with a 1 px border, centred on each side), given with the
// card: the canvas draws only what is in view, and a line to a card outside it still ends on that card's side.
const handleSize = 10;
const alongSide = (side: Position, length: number, start: Position, end: Position) =>
  (side === start ? 0 : side === end ? length : length / 2) - handleSize / 2;
export const cardHandles: NodeHandle[] = sides.map((side) => ({
  id: side,
  type: 'source',
  position: side,
  x: alongSide(side, geometry.cardWidth, Position.Left, Position.Right),
  y: alongSide(side, geometry.cardHeight, Position.Top, Position.Bottom),
  width: handleSize,
  height: handleSize,
}));

export function statusKey(status: unknown): { key: string; tone: string } {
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

export const nodeTypes = { device: DeviceCard, layer: LayerBox };
export const edgeTypes = { link: LinkEdge };

/** Handles facing each other: left-right when the centres lie further apart across than down. */
export function facingHandles(source: { x: number; y: number }, target: { x: number; y: number }) {
  const dx = target.x - source.x;
  const dy = target.y - source.y;
  if (Math.abs(dx) >= Math.abs(dy)) return dx >= 0 ? [Position.Right, Position.Left] : [Position.Left, Position.Right];
  return dy >= 0 ? [Position.Bottom, Position.Top] : [Position.Top, Position.Bottom];
}

export function boxOf(node: CanvasNode) {
  return {
    x: node.position.x,
    y: node.position.y,
    width: node.width ?? (isLayerNode(node) ? geometry.layerWidth : geometry.cardWidth),
    height: node.height ?? (isLayerNode(node) ? geometry.layerHeight : geometry.cardHeight),
  };
}

/** Card names and layer labels stay readable down to this zoom. */
export const readableZoom = 0.75;

/**
 * The first view: the whole layout when it fits the canvas at a readable zoom, else that zoom with the top of
 * the layout in view (centred across when it fits across), so a large network opens legible rather than as dots.
 */
export function openingView(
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

export function positionRecord(x: number, y: number): PositionRecord {
  return { x: Math.round(x), y: Math.round(y), pinned: true, updatedAt: new Date().toISOString() };
}

/** The guides across everything on the canvas, measured only while there are guides to draw. */
export function GuideLines(props: { vertical: number[]; horizontal: number[]; nodes: CanvasNode[] }) {
  const flow = useReactFlow();
  if (props.vertical.length === 0 && props.horizontal.length === 0) return null;
  const { x, y, zoom } = flow.getViewport();
  const boxes = props.nodes.map(boxOf);
  const minX = Math.min(0, ...boxes.map((box) => box.x)) - 160;
  const maxX = Math.max(0, ...boxes.map((box) => box.x + box.width)) + 160;
  const minY = Math.min(0, ...boxes.map((box) => box.y)) - 160;
  const maxY = Math.max(0, ...boxes.map((box) => box.y + box.height)) + 160;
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

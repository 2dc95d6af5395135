import { BaseEdge, type Edge, EdgeLabelRenderer, type EdgeProps, getStraightPath } from '@xyflow/react';
import type { LineLook } from '../../topology';

export type LinkEdgeData = {
  look: LineLook;
  label: string;
  /** The monitor's text and whether it reads as down, while monitoring. */
  monitor?: { text: string; down: boolean };
  /** An "up" line moves; a monitored "up" line carries a second moving dash. */
  up: boolean;
  monitoredUp: boolean;
};
export type LinkEdgeType = Edge<LinkEdgeData, 'link'>;

export const toneColour: Record<LineLook['tone'], string> = {
  danger: 'var(--kv-danger)',
  success: 'var(--kv-success)',
  muted: 'var(--kv-muted)',
  info: 'var(--kv-info, #0284c7)',
};

export function LinkEdge({ id, sourceX, sourceY, targetX, targetY, data, selected }: EdgeProps<LinkEdgeType>) {
  const [path, labelX, labelY] = getStraightPath({ sourceX, sourceY, targetX, targetY });
  if (!data) return null;
  const { look } = data;
  const colour = toneColour[look.tone];
  const style = {
    stroke: colour,
    strokeWidth: selected ? 4 : look.width,
    strokeOpacity: look.opacity,
    ...(look.dash ? { strokeDasharray: look.dash.join(' ') } : {}),
    ...(selected ? { filter: `drop-shadow(0 0 4px ${colour})` } : {}),
  };
  return (
    <>
      <BaseEdge id={id} path={path} style={style} className={data.up ? 'kv-topo-line-up' : undefined} interactionWidth={16} />
      {data.monitoredUp && <path d={path} className="kv-topo-line-flow" style={{ stroke: toneColour.success }} />}
      {(data.label || data.monitor) && (
        <EdgeLabelRenderer>
          <div className="kv-topo-line-label" data-edge-id={id} style={{ transform: `translate(-50%, -50%) translate(${labelX}px, ${labelY}px)` }}>
            {data.label && <div>{data.label}</div>}
            {data.monitor && <div className={data.monitor.down ? 'kv-topo-text-danger' : 'kv-topo-text-success'}>{data.monitor.text}</div>}
          </div>
        </EdgeLabelRenderer>
      )}
    </>
  );
}

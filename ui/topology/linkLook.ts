import type { LinkMonitor } from './linkMonitor';
import { shortInterfaceName } from '../shell/interfaceNames';

// How a link line looks and what its middle label says.

export type LineTone = 'danger' | 'success' | 'muted' | 'info';

export interface LineLook {
  tone: LineTone;
  width: number;
  /** [on, off] lengths; absent for a solid line. */
  dash?: [number, number];
  opacity: number;
}

export interface LookedEdge {
  relationSource?: string;
  confirmed: boolean;
}

/** The first matching row: a monitor's state, else the relation's source. */
export function linkLineLook(edge: LookedEdge, monitor?: LinkMonitor): LineLook {
  if (monitor) {
    if (monitor.status === 'down') return { tone: 'danger', width: 3.2, opacity: 0.98 };
    if (monitor.status === 'up') return { tone: 'success', width: 3, dash: [10, 8], opacity: 0.95 };
    return { tone: 'muted', width: 2.4, dash: [7, 7], opacity: 0.72 };
  }
  if (edge.relationSource === 'netbox') {
    return edge.confirmed ? { tone: 'info', width: 2.4, opacity: 0.92 } : { tone: 'info', width: 2, opacity: 0.58 };
  }
  if (edge.relationSource === 'manual') return { tone: 'success', width: 2.8, opacity: 0.95 };
  return { tone: 'muted', width: 2, dash: [6, 5], opacity: 0.7 };
}

/** "local - peer" in short names; "-" stands for an empty side; empty when both are. */
export function interfaceLabel(localInterface: string | undefined, peerInterface: string | undefined): string {
  const local = shortInterfaceName(localInterface ?? '');
  const peer = shortInterfaceName(peerInterface ?? '');
  if (!local && !peer) return '';
  return `${local || '-'} - ${peer || '-'}`;
}

/** The monitor text of a line as a text key, or the rate label itself. */
export function monitorText(monitor: LinkMonitor): { key: string } | { text: string } {
  if (monitor.error) return { key: 'topology.monitor.snmpFailed' };
  if (monitor.status === 'down') return { key: 'topology.monitor.linkDown' };
  if (monitor.label) return { text: monitor.label };
  if (monitor.status === 'up') return { key: 'topology.monitor.linkUp' };
  return { key: 'topology.monitor.waiting' };
}

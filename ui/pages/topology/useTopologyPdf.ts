import { type RefObject, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { shownError } from '../../shell/coreErrors';
import { showNotice } from '../../shell/dialog';
import { saveBinaryFile } from '../../shell/saveTextFile';
import { showToast } from '../../shell/toast';
import * as topology from '../../topology';
import { interfaceLabel, layerLabel, type LinkMonitor, linkLineLook, type PdfContent, pdfFileName, type TopologyGraph } from '../../topology';
import { boxOf, type CanvasNode, type DeviceNode, isLayerNode, statusKey } from './canvasNodes';

/** The export of the canvas as it stands, lines with their monitoring look, to a PDF file. */
export function useTopologyPdf(nodesRef: RefObject<CanvasNode[]>, graph: TopologyGraph | null, monitors: Map<string, LinkMonitor> | null) {
  const { t } = useTranslation();
  const [exporting, setExporting] = useState(false);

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

  return { exporting, exportPdf };
}

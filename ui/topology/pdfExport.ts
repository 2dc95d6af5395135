import type { jsPDF } from 'jspdf';
import type { LineLook } from './linkLook';

// The whole canvas on one landscape page: layer boxes, link lines, device cards, then line labels. Built-in PDF
// fonts carry printable ASCII only, so any other text is replaced by a fallback rather than printed as garbage.

/** Page size in millimetres: landscape A2. */
export const pdfPage = { width: 594, height: 420 } as const;

export interface PdfBox {
  x: number;
  y: number;
  width: number;
  height: number;
}
export interface PdfLayer extends PdfBox {
  id: string;
  label: string;
  tone: string;
}
export interface PdfCard extends PdfBox {
  id: string;
  name: string;
  ip: string;
  status: string;
  statusLabel: string;
}
export interface PdfLine {
  source: string;
  target: string;
  /** Absent for a line drawn without data. */
  look?: LineLook & { monitored: boolean; relationSource?: string; confirmed: boolean };
  label: string;
}
export interface PdfContent {
  layers: PdfLayer[];
  cards: PdfCard[];
  lines: PdfLine[];
}

export function printable(text: string | undefined, fallback: string): string {
  return text && /^[\x20-\x7e]+$/.test(text) ? text : fallback;
}

/** Keeps max − 1 characters and appends "..." when longer than max. */
export function cut(text: string, max: number): string {
  return text.length > max ? `${text.slice(0, max - 1)}...` : text;
}

export function pdfFileName(at: Date): string {
  return `network-topology-${at.toISOString().replace(/[:.]/g, '-')}.pdf`;
}

/** Scale and offsets that fit the content's bounding box, centred, into the drawing box. */
export function pdfPlacement(content: PdfContent, page: { width: number; height: number } = pdfPage) {
  const boxes: PdfBox[] = [...content.layers, ...content.cards];
  const minX = Math.min(...boxes.map((box) => box.x));
  const minY = Math.min(...boxes.map((box) => box.y));
  const width = Math.max(1, Math.max(...boxes.map((box) => box.x + box.width)) - minX);
  const height = Math.max(1, Math.max(...boxes.map((box) => box.y + box.height)) - minY);
  const area = { x: 10, y: 18, width: page.width - 20, height: page.height - 30 };
  const scale = Math.min(area.width / width, area.height / height);
  const offsetX = area.x + (area.width - width * scale) / 2;
  const offsetY = area.y + (area.height - height * scale) / 2;
  const map = (box: PdfBox): PdfBox => ({
    x: offsetX + (box.x - minX) * scale,
    y: offsetY + (box.y - minY) * scale,
    width: box.width * scale,
    height: box.height * scale,
  });
  return { scale, map };
}

const centreOf = (box: PdfBox) => ({ x: box.x + box.width / 2, y: box.y + box.height / 2 });

/** Where the line from this box's centre towards `towards` crosses the box's edge. */
export function boxExit(box: PdfBox, towards: { x: number; y: number }) {
  const centre = centreOf(box);
  const dx = towards.x - centre.x;
  const dy = towards.y - centre.y;
  if (dx === 0 && dy === 0) return centre;
  const t = Math.min(dx === 0 ? Infinity : box.width / 2 / Math.abs(dx), dy === 0 ? Infinity : box.height / 2 / Math.abs(dy));
  return { x: centre.x + dx * Math.min(1, t), y: centre.y + dy * Math.min(1, t) };
}

const toneColours: Record<string, [string, string, string]> = {
  core: ['#c7d2fe', '#eef2ff', '#4f46e5'],
  access: ['#c7d2fe', '#eef2ff', '#4f46e5'],
  aggregation: ['#bae6fd', '#e8f5ff', '#0284c7'],
  management: ['#fecdd3', '#fff0f0', '#dc2626'],
  server: ['#fed7aa', '#fff4df', '#d97706'],
  production: ['#bbf7d0', '#eaf8ef', '#16a34a'],
};
const otherTone: [string, string, string] = ['#dfe7f0', '#eef3f8', '#475467'];

function lineColour(look: PdfLine['look']): string {
  if (!look) return '#475467';
  if (look.monitored) return look.tone === 'danger' ? '#dc2626' : look.tone === 'success' ? '#16a34a' : '#7a8797';
  if (look.relationSource === 'netbox') return '#0284c7';
  if (look.relationSource === 'manual') return '#16a34a';
  return '#7a8797';
}

const statusColours: Record<string, string> = { online: '#16a34a', warning: '#d97706', error: '#dc2626' };

export type PdfConstructor = new (options: { orientation: 'landscape'; unit: 'mm'; format: [number, number]; compress: boolean }) => jsPDF;

/** Draws the content on one compressed landscape page and answers the file's bytes. */
export function renderTopologyPdf(Pdf: PdfConstructor, content: PdfContent, at: Date): Uint8Array {
  const doc = new Pdf({ orientation: 'landscape', unit: 'mm', format: [pdfPage.width, pdfPage.height], compress: true });
  const width = doc.internal.pageSize.getWidth();
  const height = doc.internal.pageSize.getHeight();
  const { map } = pdfPlacement(content, { width, height });

  doc.setFillColor('#ffffff');
  doc.rect(0, 0, width, height, 'F');
  doc.setFont('helvetica', 'bold');
  doc.setFontSize(14);
  doc.setTextColor('#101828');
  doc.text('Network Topology', 10, 10);
  doc.setFont('helvetica', 'normal');
  doc.setFontSize(8);
  doc.setTextColor('#7a8797');
  doc.text(`Exported: ${at.toISOString()}`, width - 10, 10, { align: 'right' });

  for (const layer of content.layers) {
    const box = map(layer);
    const [stroke, fill, text] = toneColours[layer.tone] ?? otherTone;
    doc.setLineWidth(0.35);
    doc.setDrawColor(stroke);
    doc.setFillColor(fill);
    doc.roundedRect(box.x, box.y, box.width, box.height, 2.5, 2.5, 'FD');
    doc.setFont('helvetica', 'bold');
    doc.setFontSize(7);
    doc.setTextColor(text);
    doc.text(cut(printable(layer.label, printable(layer.id, 'Layer')), Math.max(8, Math.floor(box.width / 4))), box.x + 3, box.y + 5);
  }

  const cards = new Map(content.cards.map((card) => [card.id, map(card)]));
  const drawn = content.lines.filter((line) => cards.has(line.source) && cards.has(line.target));
  for (const line of drawn) {
    const from = cards.get(line.source)!;
    const to = cards.get(line.target)!;
    const start = boxExit(from, centreOf(to));
    const end = boxExit(to, centreOf(from));
    doc.setDrawColor(lineColour(line.look));
    doc.setLineWidth(line.look?.confirmed ? 0.55 : 0.4);
    doc.setLineDashPattern(line.look?.dash ? line.look.dash.map((length) => length * 0.35) : [], 0);
    doc.line(start.x, start.y, end.x, end.y);
  }
  doc.setLineDashPattern([], 0);

  for (const card of content.cards) {
    const box = cards.get(card.id)!;
    doc.setLineWidth(0.28);
    doc.setDrawColor('#dfe7f0');
    doc.setFillColor('#ffffff');
    doc.roundedRect(box.x, box.y, box.width, box.height, 1.8, 1.8, 'FD');
    const side = Math.max(0, Math.min(6.5, box.height - 4));
    doc.setFillColor('#eef3f8');
    doc.rect(box.x + 2, box.y + 2, side, side, 'F');
    doc.setFillColor('#0284c7');
    doc.circle(box.x + 2 + side / 2, box.y + 2 + side / 2, side / 4, 'F');
    const left = box.x + side + 4;
    doc.setFont('helvetica', 'bold');
    doc.setFontSize(6.2);
    doc.setTextColor('#101828');
    doc.text(cut(printable(card.name, printable(card.ip, 'Device')), Math.max(18, Math.floor(box.width / 2.2))), left, box.y + 4.8);
    doc.setFont('helvetica', 'normal');
    doc.setFontSize(5.4);
    doc.setTextColor('#7a8797');
    doc.text(cut(printable(card.ip, '-'), Math.max(12, Math.floor(box.width / 3.2))), left, box.y + 9);
    doc.setFillColor(statusColours[card.status] ?? '#7a8797');
    doc.circle(box.x + side + 4.5, box.y + 13, 0.8, 'F');
    doc.setTextColor('#475467');
    doc.text(cut(printable(card.statusLabel, 'status'), 18), box.x + side + 6.2, box.y + 14);
  }

  doc.setFont('helvetica', 'normal');
  doc.setFontSize(4.8);
  for (const line of drawn) {
    const text = cut(printable(line.label, ''), 24);
    if (!text) continue;
    const a = centreOf(cards.get(line.source)!);
    const b = centreOf(cards.get(line.target)!);
    const mid = { x: (a.x + b.x) / 2, y: (a.y + b.y) / 2 };
    const boxWidth = Math.min(38, Math.max(12, doc.getTextWidth(text) + 3));
    doc.setLineWidth(0.2);
    doc.setDrawColor('#dfe7f0');
    doc.setFillColor('#ffffff');
    doc.roundedRect(mid.x - boxWidth / 2, mid.y - 2.6, boxWidth, 5.2, 1, 1, 'FD');
    doc.setTextColor('#475467');
    doc.text(text, mid.x, mid.y + 1.1, { align: 'center' });
  }
  return new Uint8Array(doc.output('arraybuffer'));
}

import { jsPDF } from 'jspdf';
import { inflateSync } from 'node:zlib';
import { describe, expect, it } from 'vitest';
import { boxExit, cut, pdfFileName, pdfPlacement, printable, renderTopologyPdf, type PdfContent } from './pdfExport';

// The PDF drawn with the real writer and read back: its page, and the texts of its inflated content streams.

function readBack(bytes: Uint8Array) {
  const raw = Buffer.from(bytes).toString('latin1');
  const texts: string[] = [];
  for (const match of raw.matchAll(/stream\r?\n([\s\S]*?)\r?\nendstream/g)) {
    try {
      texts.push(inflateSync(Buffer.from(match[1], 'latin1')).toString('latin1'));
    } catch {
      texts.push(match[1]);
    }
  }
  const shown = texts.join('\n').match(/\((?:\\.|[^\\)])*\) Tj/g) ?? [];
  return { raw, shown: shown.map((item) => item.slice(1, -4)) };
}

const content = (names: string[], statusLabel: string): PdfContent => ({
  layers: [{ id: 'core', label: '核心层 / 出口区', tone: 'core', x: 60, y: 60, width: 1180, height: 220 }],
  cards: names.map((name, n) => ({ id: `d${n}`, name, ip: `10.0.0.${n + 1}`, status: 'online', statusLabel, x: 95 + n * 310, y: 122, width: 230, height: 92 })),
  lines: [
    {
      source: 'd0',
      target: 'd1',
      label: 'g0/0/1 - g0/0/2',
      look: { tone: 'success', width: 2.8, opacity: 0.95, monitored: false, relationSource: 'manual', confirmed: true },
    },
  ],
});

describe('the topology PDF', () => {
  it('is one landscape A2 page with the title, the time, ASCII names and line labels', () => {
    const at = new Date('2026-05-01T08:30:00.123Z');
    const { raw, shown } = readBack(renderTopologyPdf(jsPDF, content(['Core-SW1', 'acc-sw'], 'Online'), at));
    expect(raw.startsWith('%PDF-')).toBe(true);
    expect(raw).toMatch(/\/Count 1\b/);
    expect(raw).toMatch(/\/MediaBox \[0 0 1683\.77\d* 1190\.55\d*\]/);
    expect(shown).toEqual(
      expect.arrayContaining(['Network Topology', 'Exported: 2026-05-01T08:30:00.123Z', 'Core-SW1', 'acc-sw', 'Online', 'g0/0/1 - g0/0/2']),
    );
    expect(shown).toContain('core');
  });

  it('replaces Chinese names by their address and Chinese status labels by "status"', () => {
    const { shown } = readBack(renderTopologyPdf(jsPDF, content(['核心交换机', 'acc-sw'], '在线'), new Date()));
    expect(shown).toEqual(expect.arrayContaining(['10.0.0.1', 'acc-sw', 'status']));
    expect(shown.filter((text) => text === 'status')).toHaveLength(2);
  });

  it.each([
    ['plain ASCII', 'Core-SW1', 'Core-SW1'],
    ['Chinese', '核心', 'fb'],
    ['empty', '', 'fb'],
    ['a tab', 'a\tb', 'fb'],
  ])('printable: %s', (_name, text, expected) => {
    expect(printable(text, 'fb')).toBe(expected);
  });

  it('cuts to max − 1 characters and "..."; names the file by the time without ":" and "."', () => {
    expect(cut('abcdefghij', 8)).toBe('abcdefg...');
    expect(cut('abcdefgh', 8)).toBe('abcdefgh');
    expect(pdfFileName(new Date('2026-05-01T08:30:00.123Z'))).toBe('network-topology-2026-05-01T08-30-00-123Z.pdf');
  });

  it('fits the content centred in the drawing box; lines start where they leave the card', () => {
    const { scale, map } = pdfPlacement({ layers: [{ id: 'l', label: 'l', tone: 'core', x: 100, y: 100, width: 1000, height: 1000 }], cards: [], lines: [] });
    expect(scale).toBeCloseTo(0.39);
    expect(map({ x: 100, y: 100, width: 1000, height: 1000 })).toEqual({ x: (594 - 390) / 2, y: 18, width: 390, height: 390 });
    expect(boxExit({ x: 0, y: 0, width: 20, height: 10 }, { x: 110, y: 5 })).toEqual({ x: 20, y: 5 });
    expect(boxExit({ x: 0, y: 0, width: 20, height: 10 }, { x: 10, y: -95 })).toEqual({ x: 10, y: 0 });
  });
});

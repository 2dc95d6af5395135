import { describe, expect, it } from 'vitest';
import {
  captureSets,
  capturesOf,
  expectGoal,
  field,
  scoreByCommand,
  scoreRows,
  type Capture,
  type Row,
  type Score,
} from '../shell/deviceOutputCorpus.testing';
import { parseNeighborOutput } from './neighbors';

// Every neighbour table captured from a real device, read by our parser and held against the reference records:
// local interface, neighbour name and neighbour interface must all agree, and nothing may be read from a line
// that is no neighbour.

const tables = [
  'arista_eos/show_lldp_neighbors',
  'cisco_ios/show_cdp_neighbors',
  'cisco_ios/show_lldp_neighbors',
  'cisco_nxos/show_cdp_neighbors',
  'cisco_nxos/show_lldp_neighbors',
  'cisco_s300/show_lldp_neighbors',
  'hp_comware/display_lldp_neighbor-information_list',
  'juniper_junos/show_lldp_neighbors',
];

/** Captures of neighbour commands that this table cannot check, and why. */
export const neighbourCapturesNotMapped: Record<string, string> = {
  'huawei_vrp/display_lldp_neighbor':
    'the detailed per-port form; the command set sends "display lldp neighbor brief", whose table is checked by the fixtures',
};

function expectedRows(capture: Capture): Row[] {
  const rows = capture.records.map((record) => ({
    localInterface: field(record, 'local_interface'),
    peerDeviceName: field(record, 'neighbor_name'),
    peerInterface: field(record, 'neighbor_interface'),
  }));
  // A device that prints the same neighbour twice reports one link; our reader keeps it once.
  return rows.filter((row, index) => rows.findIndex((other) => JSON.stringify(other) === JSON.stringify(row)) === index);
}

function scoreCapture(capture: Capture): Score {
  const parsed = parseNeighborOutput(capture.raw).map((entry) => ({ ...entry, peerInterface: entry.peerInterface ?? '' }));
  return scoreRows(expectedRows(capture), parsed, 'localInterface');
}

describe('neighbour tables of real devices', () => {
  it('every capture folder named here exists and holds captures', () => {
    for (const table of [...tables, ...Object.keys(neighbourCapturesNotMapped)]) {
      expect(capturesOf(table).length, table).toBeGreaterThan(0);
    }
  });

  it.each(captureSets)('%s: at least 95 in 100 rows right, no junk rows', (title, heldBack) => {
    const rows = scoreByCommand(Object.fromEntries(tables.map((table) => [table, scoreCapture])), heldBack);
    expect(rows.reduce((sum, [, score]) => sum + score.expected, 0)).toBeGreaterThan(0);
    expectGoal(`neighbour tables, ${title}`, rows);
  });
});

import { describe, expect, it } from 'vitest';
import type { DeviceRecord } from '../devices/deviceStore';
import { hasStackPanel, stackBadge, stackLinkRows, stackMemberRows, stackStateOf } from './stackPanel';

const baseline = {
  groupId: 'stack-1',
  groupName: 'CORE-STACK',
  topologyType: 'ring',
  confirmed: true,
  members: [
    { memberId: '1', deviceName: 'core-1', serialNumber: 'SN-1', role: 'master', status: 'online' },
    { memberId: '2', deviceName: 'core-2' },
  ],
  links: [
    { id: 'l1', memberA: '1', portA: 'XGE1/0/49', memberB: '2', portB: 'XGE2/0/49', status: 'up', source: 'manual', confirmed: true },
    { id: 'l2', memberA: '2', status: 'down', source: 'lldp', confirmed: false },
  ],
};

describe('stack panel', () => {
  it('without baseline or observation: not configured, named after the device, no rows', () => {
    const device: DeviceRecord = { id: 'd', name: 'edge-sw', ip: '10.0.0.5' };
    expect(hasStackPanel(device)).toBe(false);
    const state = stackStateOf(device);
    expect([state.healthState, state.groupName, state.currentMasterMemberId ?? '-']).toEqual(['not_configured', 'edge-sw', '-']);
    expect(stackBadge(state.healthState)).toEqual({ key: 'not_configured', tone: 'muted' });
    expect(stackMemberRows(state)).toEqual([]);
    expect(stackLinkRows(state)).toEqual([]);
  });

  it('a baseline alone gives its member and link rows with their fill-ins', () => {
    const device: DeviceRecord = { id: 'd', name: 'core', metadata: { stack: baseline } };
    expect(hasStackPanel(device)).toBe(true);
    const state = stackStateOf(device);
    expect(stackBadge(state.healthState)).toEqual({ key: 'baseline_only', tone: 'info' });
    expect(stackMemberRows(state)).toEqual([
      { memberId: '1', deviceName: 'core-1', serialNumber: 'SN-1', role: 'master', status: 'online' },
      { memberId: '2', deviceName: 'core-2', serialNumber: '-', role: 'unknown', status: 'unknown' },
    ]);
    expect(stackLinkRows(state).map((row) => [row.aSide, row.bSide, row.status, row.source, row.agrees])).toEqual([
      ['1 / XGE1/0/49', '2 / XGE2/0/49', 'up', 'manual', true],
      ['2 / unknown', 'unknown / unknown', 'down', 'unknown', false],
    ]);
  });

  it('the newest stored observation wins and names members from the baseline', () => {
    const observed = (timestamp: string, healthState: string, master: string) => ({
      id: timestamp,
      timestamp,
      data: {
        data: {
          stack: {
            healthState,
            hasConfirmedBaseline: true,
            currentMasterMemberId: master,
            baseline,
            observedMembers: [{ memberId: '2', role: 'master', status: 'online', serialNumber: 'SN-2', rawLine: '' }],
            observedLinks: [{ id: 'o1', memberA: '1', portA: 'XGE1/0/49', status: 'down', rawLine: '' }],
            findings: [],
            evidenceGaps: [],
          },
        },
      },
    });
    const device: DeviceRecord = {
      id: 'd',
      metadata: { stack: baseline },
      collectionHistory: [
        observed('2026-12-01T00:00:00Z', 'verified', '1'),
        observed('2026-12-12T00:00:00Z', 'drifted', '2'),
        { id: 'x', timestamp: '2026-12-13T00:00:00Z', data: { data: {} } },
      ],
    };
    const state = stackStateOf(device);
    expect(state.currentMasterMemberId).toBe('2');
    expect(stackBadge(state.healthState)).toEqual({ key: 'drifted', tone: 'warning' });
    expect(stackMemberRows(state)).toEqual([{ memberId: '2', deviceName: 'core-2', serialNumber: 'SN-2', role: 'master', status: 'online' }]);
    expect(stackLinkRows(state)).toEqual([{ id: 'o1', aSide: '1 / XGE1/0/49', bSide: 'unknown / unknown', status: 'down', source: 'command', agrees: false }]);
  });

  it.each([
    ['verified', 'verified', 'success'],
    ['degraded', 'degraded', 'warning'],
    ['observed_only', 'observed_only', 'info'],
    ['something else', 'unknown', 'info'],
  ])('badge of %s', (state, key, tone) => {
    expect(stackBadge(state)).toEqual({ key, tone });
  });
});

import { describe, expect, it } from 'vitest';
import type { DeviceRecord } from '../devices/deviceStore';
import { analyzeStack, STACK_SUMMARIES, STACK_TEXTS, summarizeStack, type StackEvidence } from './stack';
import { storedTextLabel } from '../shell/storedTexts';

const ok = (output: string) => ({ command: 'x', output, success: true });
const failed = { command: 'x', output: '', success: false, error: 'Unrecognized command' };

const confirmed = (ids: string[], topologyType = 'unknown') => ({
  stack: {
    groupId: 'g1',
    groupName: 'Core stack',
    confirmed: true,
    topologyType,
    members: ids.map((memberId, i) => ({ memberId, role: i ? 'standby' : 'master' })),
  },
});
const unconfirmed = { stack: { groupId: 'g1', confirmed: false, members: [{ memberId: '1', role: 'master' }] } };

const device = (metadata?: Record<string, unknown>): DeviceRecord => ({ id: 'd1', name: 'SW1', ip: '10.0.0.1', metadata });

const twoOnline = ok('1 Master Online\n2 Standby Online');
const ringOneDown = ok('member 1 port 1/0/49 <-> member 2 port 2/0/49 up\nmember 2 port 2/0/50 <-> member 1 port 1/0/50 down');
const ringUp = ok('member 1 port 1/0/49 <-> member 2 port 2/0/49 up\nmember 2 port 2/0/50 <-> member 1 port 1/0/50 up');
// The stack-log commands filter on these words, so such lines are ordinary.
const routineLog = ok('Dec 14 2026 10:00:00 SW1 %%01STACK/6/MEMBER_JOIN: Stack member 2 joined the irf stack');
const splitLog = ok('Dec 14 2026 10:00:00 SW1 %%01STACK/4/SPLIT: The stack split detected');

const gapBaseline = STACK_TEXTS.gapNoBaseline;
const gapObservation = STACK_TEXTS.gapNoObservation;

const cases: Array<{
  name: string;
  metadata?: Record<string, unknown>;
  evidence: StackEvidence;
  state: string;
  strength: string;
  findings: string[];
  gaps: string[];
  topology?: string;
}> = [
  { name: 'no baseline, no evidence', evidence: {}, state: 'not_configured', strength: 'gap', findings: [], gaps: [gapBaseline, gapObservation] },
  {
    name: 'confirmed baseline, commands failed',
    metadata: confirmed(['1', '2']),
    evidence: { members: failed, ports: failed },
    state: 'baseline_only',
    strength: 'gap',
    findings: [],
    gaps: [gapObservation],
  },
  {
    name: 'confirmed and fully matching with a routine stack log',
    metadata: confirmed(['1', '2']),
    evidence: { members: twoOnline, ports: ringUp, logs: routineLog },
    state: 'verified',
    strength: 'strong',
    findings: [],
    gaps: [],
    topology: 'ring',
  },
  {
    name: 'confirmed, a split in the log',
    metadata: confirmed(['1', '2']),
    evidence: { members: twoOnline, ports: ringUp, logs: splitLog },
    state: 'drifted',
    strength: 'drift',
    findings: [STACK_TEXTS.logAnomaly],
    gaps: [],
  },
  {
    name: 'confirmed, member 2 not observed',
    metadata: confirmed(['1', '2']),
    evidence: { members: ok('1 Master Online') },
    state: 'drifted',
    strength: 'drift',
    findings: ['可信基线中的 member 2 未在现场观测中出现'],
    gaps: [],
  },
  {
    name: 'confirmed, members failed: missing members are not judged',
    metadata: confirmed(['1', '2']),
    evidence: { members: { ...failed, output: '1 Master Online' }, ports: ringUp },
    state: 'verified',
    strength: 'strong',
    findings: [],
    gaps: [],
  },
  {
    name: 'confirmed, ring with one link down',
    metadata: confirmed(['1', '2']),
    evidence: { members: twoOnline, ports: ringOneDown },
    state: 'degraded',
    strength: 'drift',
    findings: ['现场观测到 1 条堆叠内部链路 down', STACK_TEXTS.ringSingleDown],
    gaps: [],
    topology: 'ring',
  },
  {
    name: 'confirmed single topology keeps its own type',
    metadata: confirmed(['1', '2'], 'single'),
    evidence: { members: twoOnline, ports: ringOneDown },
    state: 'degraded',
    strength: 'drift',
    findings: ['现场观测到 1 条堆叠内部链路 down'],
    gaps: [],
    topology: 'single',
  },
  {
    name: 'confirmed, two members offline',
    metadata: confirmed(['1', '2', '3']),
    evidence: { members: ok('1 Master Online\n2 Standby Offline\n3 Member lost') },
    state: 'degraded',
    strength: 'drift',
    findings: ['现场观测到 member 2、member 3 离线'],
    gaps: [],
  },
  {
    name: 'same ring observation without a confirmed baseline',
    evidence: { members: twoOnline, ports: ringOneDown },
    state: 'observed_only',
    strength: 'gap',
    findings: ['现场观测到 1 条堆叠内部链路 down', STACK_TEXTS.ringSingleDown],
    gaps: [gapBaseline],
  },
  {
    name: 'unconfirmed baseline without observations',
    metadata: unconfirmed,
    evidence: { members: failed },
    state: 'unknown',
    strength: 'gap',
    findings: [],
    gaps: [gapBaseline, gapObservation],
  },
];

// Member tables as the devices print them: Cisco "show switch" and Comware "display irf".
const ciscoSwitch = ok(
  [
    'Switch/Stack Mac Address : 0000.0000.0001 - Local Mac Address',
    '                                             H/W   Current',
    'Switch#   Role    Mac Address     Priority Version  State',
    '------------------------------------------------------------',
    '*1       Active   0000.0000.0001     15     V01     Ready',
    ' 2       Member   0000.0000.0000     1      V01     Ready',
  ].join('\n'),
);
const comwareIrf = ok(
  [
    'MemberID    Role    Priority  CPU-Mac         Description',
    ' *+1        Master  1         00e0-fc0f-8c02  ---',
    '   2        Standby 1         00e0-fc0f-8c03  ---',
    '--------------------------------------------------',
    ' * indicates the device is the master.',
    ' + indicates the device through which the user logs in.',
  ].join('\n'),
);

describe('member tables of real stacks', () => {
  it.each([
    ['Cisco show switch', ciscoSwitch],
    ['Comware display irf', comwareIrf],
  ])('%s: members 1 and 2, a confirmed baseline of both is verified', (_name, members) => {
    const analysis = analyzeStack(device(confirmed(['1', '2'])), { members });
    expect(analysis.observedMembers.map((member) => [member.memberId, member.role])).toEqual([
      ['1', 'master'],
      ['2', expect.stringMatching(/^(member|standby)$/)],
    ]);
    expect(analysis.healthState).toBe('verified');
  });
});

describe('analyzeStack', () => {
  it.each(cases)('$name', ({ metadata, evidence, state, strength, findings, gaps, topology }) => {
    const analysis = analyzeStack(device(metadata), evidence, '2026-12-14T10:00:00.000Z');
    expect(analysis.healthState).toBe(state);
    expect(analysis.evidenceStrength).toBe(strength);
    expect(analysis.findings).toEqual(findings);
    expect(analysis.evidenceGaps).toEqual(gaps);
    expect(analysis.summary).toBe(STACK_SUMMARIES[analysis.healthState]);
    if (topology) expect(analysis.topologyType).toBe(topology);
  });

  it('names the group, master and time; the master falls back to the baseline', () => {
    const seen = analyzeStack(device(confirmed(['1', '2'])), { members: ok('1 Member Online\n2 Master Online') }, '2026-12-14T10:00:00.000Z');
    expect(seen).toMatchObject({
      groupId: 'g1',
      groupName: 'Core stack',
      logicalDeviceName: 'SW1',
      managementIp: '10.0.0.1',
      currentMasterMemberId: '2',
      lastObservedAt: '2026-12-14T10:00:00.000Z',
      hasConfirmedBaseline: true,
    });
    expect(analyzeStack(device(confirmed(['5', '6'])), {}).currentMasterMemberId).toBe('5');
    expect(analyzeStack(device(), {}).groupName).toBe('SW1');
  });

  it('reads a malformed baseline without failing', () => {
    const analysis = analyzeStack(device({ stack: { confirmed: true, members: 'nope' } }), { members: twoOnline });
    expect(analysis.healthState).toBe('verified');
    expect(analyzeStack(device({ stack: 'text' }), {}).healthState).toBe('not_configured');
  });
});

describe('summarizeStack', () => {
  it('summarizes a given analysis, or a fresh one without evidence', () => {
    const analysis = analyzeStack(device(confirmed(['1'])), { members: ok('1 Master Online') });
    expect(summarizeStack(device(), analysis)).toEqual({
      summary: STACK_SUMMARIES.verified,
      evidenceStrength: 'strong',
      healthState: 'verified',
      hasConfirmedBaseline: true,
      currentMasterMemberId: '1',
      findings: [],
      evidenceGaps: [],
    });
    expect(summarizeStack(device(confirmed(['1']))).healthState).toBe('baseline_only');
  });
});

describe('stack findings shown in another language', () => {
  it.each([
    [['3'], 'Observed on site: member 3 offline'],
    [['1', '2'], 'Observed on site: member 1 and member 2 offline'],
    [['1', '2', '4'], 'Observed on site: member 1, member 2, and member 4 offline'],
  ])('lists the offline members %j as English lists them, stored as before', (ids, english) => {
    const analysis = analyzeStack(device(), { members: ok(['9 Master Online', ...ids.map((id) => `${id} Member Offline`)].join('\n')) });
    const [stored] = analysis.findings;
    expect(stored).toBe(`现场观测到 ${ids.map((id) => `member ${id}`).join('、')} 离线`);
    expect(storedTextLabel('stack', stored, 'zh-CN')).toBe(stored);
    expect(storedTextLabel('stack', stored, 'en-US')).toBe(english);
  });
});

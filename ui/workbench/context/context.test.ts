import { describe, expect, it, vi } from 'vitest';
import type { WorkbenchSession } from '../../shell/workbenchSessions';
import { type ActiveContext, contextMemoryClient, type EnvironmentMemory } from '../memory/client';
import { ActiveContextSchema } from '../schemas';
import { memoryCommandsForTests } from '../memory/commands.testing';
import { candidatesFromFacts, verifyAutomatically } from '../memory/governance';
import { explicitContext, mergeActiveContext, newActiveContext, panelEntities, setPinned, clearActiveContext } from './activeContext';
import { activePolicies, assembleTurnContext, prepareTurnContext, unavailablePolicies } from './assemble';
import { storedTextIn } from '../analyzers/wording';
import { ENVIRONMENT_SECTION, OLDER_MESSAGES, composeModelMessages, selectRecentMessages } from './budget';
import { rankEnvironmentMemories, recallIncidentSignals } from './recall';
import { authorizationState, buildSummary, investigationView, regenerateSummary, summaryDue, summaryMissingItems } from './summary';

const NOW = new Date('2026-12-01T10:00:00.000Z');
const DAY = 24 * 3600 * 1000;
const DEVICES = [
  { id: 'd1', name: 'KLV-SW1', ip: '10.0.0.1' },
  { id: 'd12', name: 'KLV-SW12', ip: '10.0.0.12' },
  { id: 'fw', name: 'KLV-FW1', ip: '10.0.9.1' },
  { id: 'pe', name: 'KLV-PE1', ip: '10.0.9.2', vendor: 'Nokia' },
];

const session = (messages: Array<Record<string, unknown>>, extra: Record<string, unknown> = {}): WorkbenchSession => ({
  id: 't1',
  selectedKnowledgeScopes: [],
  knowledgeSearchEnabled: false,
  workbenchMode: 'auto',
  environmentScope: { kind: 'auto', refs: [] },
  createdAt: NOW,
  updatedAt: NOW,
  messages: messages.map((message, index) => ({ id: `m${index}`, timestamp: NOW, ...message })),
  ...extra,
});

const memory = (id: string, over: Partial<EnvironmentMemory> = {}): EnvironmentMemory => ({
  ...verifyAutomatically(
    candidatesFromFacts(
      [{ type: 'port.mode', statement: id, sourceType: 'config', sourceRef: `cfg:${id}`, confidence: 0.8, scope: { kind: 'device', refs: [] } }],
      NOW,
    )[0],
    NOW,
  ),
  id,
  subjectId: 'dx',
  scope: { kind: 'global', refs: [] },
  ...over,
});

describe('explicit context of a query', () => {
  it.each([
    ['KLV-SW12 接口 GE1/0/1 状态', ['d12'], true, ['GE1/0/1']],
    ['10.0.0.12 的 VLAN 10 与 VLAN 5000', ['d12'], false, []],
    ['check firewall KLV-FW1 now', ['fw'], true, []],
    ['compare all: KLV-SW1 and KLV-SW12 GE1/0/1', ['d1', 'd12'], false, []],
    ['klv-sw1的配置', ['d1'], true, []],
    ['KLV-SW1.bak and KLV-SW1_old are files', [], false, []],
    // A port named by its place alone is found on the Nokia device it is asked about, never on another vendor's.
    ['KLV-PE1 接口 1/1/1, 1/1/c1/1 状态', ['pe'], true, ['1/1/1', '1/1/c1/1']],
    ['KLV-SW12 接口 1/1/1 状态', ['d12'], true, []],
  ])('%s', (query, devices, replace, interfaces) => {
    const explicit = explicitContext(query, DEVICES, 'm9');
    expect(explicit.deviceIds).toEqual(devices);
    expect(explicit.replaceDevices).toBe(replace);
    expect(explicit.interfaces.map((ref) => ref.interfaceName)).toEqual(interfaces);
  });

  // A span of days the query names becomes the context's time range, unless the devices in question read its dates
  // as their ports: the device the query names, or else the conversation's devices.
  it.each([
    ['KLV-PE1 1/1/3 flapped between 7/1/25 and 7/3/25', [], ['1/1/3'], { from: '2025-07-01', to: '2025-07-03' }],
    ['KLV-PE1 从 2025年7月1日 到 2025年7月3日 的告警', [], [], { from: '2025-07-01', to: '2025-07-03' }],
    ['KLV-PE1 7/1/25-7/1/26 errors', [], [], { from: '2025-07-01', to: '2026-07-01' }],
    ['KLV-PE1 7/1/25-7/1/27 errors', [], ['7/1/25', '7/1/26', '7/1/27'], undefined],
    ['KLV-PE1 errors from 7/1/25 to 7/1/26', [], [], { from: '2025-07-01', to: '2026-07-01' }],
    ['KLV-SW12 7/1/25-7/1/27 errors', [], [], { from: '2025-07-01', to: '2027-07-01' }],
    ['7/1/25-7/1/27 errors', ['pe'], [], undefined],
    ['7/1/25-7/1/27 errors', ['d12'], [], { from: '2025-07-01', to: '2027-07-01' }],
    ['since Jul 1, 2025', [], [], { from: '2025-07-01' }],
    // The same text as a port in one place and a date in another.
    ['KLV-PE1 7/1/25 down since 7/1/25', [], ['7/1/25'], { from: '2025-07-01' }],
  ])('%s (conversation about %j)', (query, contextDevices, interfaces, timeRange) => {
    // The turn's own time decides what a date is, not the clock of the machine reading it years later.
    vi.useFakeTimers({ toFake: ['Date'] });
    vi.setSystemTime(new Date('2032-03-01T00:00:00Z'));
    let explicit: ReturnType<typeof explicitContext>;
    try {
      explicit = explicitContext(query, DEVICES, 'm9', NOW, contextDevices);
    } finally {
      vi.useRealTimers();
    }
    expect(explicit.interfaces.map((ref) => ref.interfaceName)).toEqual(interfaces);
    expect(explicit.timeRange).toEqual(timeRange);
    const merged = mergeActiveContext(newActiveContext('t1', NOW), explicit, [], NOW);
    expect(merged.activeTimeRange).toEqual(timeRange);
    expect(ActiveContextSchema.safeParse(merged).success).toBe(true);
  });

  it('reads VLANs in range, addresses with valid octets once, and the first incident', () => {
    const explicit = explicitContext('VLAN 10, vlan5000, VLAN 0, 192.168.1.300, 10.1.1.1 10.1.1.1 INC-2026_7 INC-9', []);
    expect([explicit.vlanIds, explicit.ipAddresses, explicit.incidentId]).toEqual([[10], ['10.1.1.1'], 'INC-2026_7']);
  });
});

describe('active context', () => {
  const base = (): ActiveContext => ({
    ...newActiveContext('t1', new Date(NOW.getTime() - 10 * DAY)),
    activeDeviceIds: ['d1', 'd2'],
    activeConfigVersionIds: ['v1', 'v2'],
    activeInterfaceRefs: [
      { deviceId: 'd1', interfaceName: 'GE1/0/1' },
      { deviceId: 'd2', interfaceName: 'GE1/0/2' },
    ],
    activeVlanIds: [10, 20],
    activeArtifacts: [
      { artifactId: 'a1', artifactType: 'configuration', deviceId: 'd1', configVersionId: 'v1', sourceRef: 'a1', redacted: true },
      { artifactId: 'a2', artifactType: 'configuration', deviceId: 'd2', configVersionId: 'v2', sourceRef: 'a2', redacted: true },
      { artifactId: 'a3', artifactType: 'log', sourceRef: 'a3', redacted: true },
    ],
  });

  it('replaces the devices when one device is named alone, and adds it when the query says all', () => {
    const replaced = mergeActiveContext(base(), explicitContext('KLV-SW12 状态', DEVICES), [], NOW);
    expect([
      replaced.activeDeviceIds,
      replaced.activeArtifacts.map((item) => item.artifactId),
      replaced.activeConfigVersionIds,
      replaced.activeInterfaceRefs,
    ]).toEqual([['d12'], ['a3'], [], []]);
    expect(replaced.expiresAt).toBe(new Date(NOW.getTime() + 7 * DAY).toISOString());
    const kept = mergeActiveContext(base(), explicitContext('KLV-SW12 and all others', DEVICES), [], NOW);
    expect(kept.activeDeviceIds).toEqual(['d1', 'd2', 'd12']);
    const untouched = mergeActiveContext(base(), explicitContext('你好', DEVICES), [], NOW);
    expect([untouched.activeDeviceIds, untouched.expiresAt, untouched.updatedAt]).toEqual([['d1', 'd2'], undefined, NOW.toISOString()]);
  });

  it('starts an expired context over from its pins, keeping their artifacts; panel pins of versions and interfaces survive', () => {
    const expired: ActiveContext = {
      ...base(),
      expiresAt: new Date(NOW.getTime() - DAY).toISOString(),
      pinnedEntityRefs: [
        { type: 'device', id: 'd1' },
        { type: 'config_version', id: 'v2' },
        { type: 'interface', id: 'd2:GE1/0/2' },
        { type: 'vlan', id: '20' },
      ],
    };
    const next = mergeActiveContext(expired, explicitContext('继续', DEVICES), [], NOW);
    expect([next.activeDeviceIds, next.activeConfigVersionIds, next.activeInterfaceRefs.map((ref) => ref.interfaceName), next.activeVlanIds]).toEqual([
      ['d1'],
      ['v2'],
      ['GE1/0/2'],
      [20],
    ]);
    expect(next.activeArtifacts.map((item) => item.artifactId)).toEqual(['a1', 'a2']);
    expect(next.pinnedEntityRefs).toEqual(expired.pinnedEntityRefs);
    expect(
      panelEntities(next)
        .filter((entity) => entity.pinned)
        .map((entity) => `${entity.type}:${entity.id}`),
    ).toEqual(['device:d1', 'config_version:v2', 'interface:d2:GE1/0/2', 'vlan:20']);
  });

  it('merges configuration references as redacted artifacts, one per source', () => {
    const ref = { kind: 'config_snapshot' as const, sourceRef: 'a1', deviceId: 'd1', versionId: 'v9', label: 'running', collectedAt: NOW.toISOString() };
    const next = mergeActiveContext(base(), explicitContext('看看', DEVICES), [ref], NOW);
    expect(next.activeArtifacts.find((item) => item.artifactId === 'a1')).toMatchObject({
      configVersionId: 'v9',
      extractedSummary: { label: 'running' },
      redacted: true,
    });
    expect(next.activeArtifacts).toHaveLength(3);
    expect(next.activeConfigVersionIds).toEqual(['v1', 'v2', 'v9']);
    // A reference without a collection time still gives an artifact the store accepts.
    const undated = mergeActiveContext(base(), explicitContext('看看', DEVICES), [{ ...ref, sourceRef: 'a9', collectedAt: '' }], NOW);
    expect(ActiveContextSchema.safeParse(undated).success).toBe(true);
  });

  it('pins, unpins and clears through the store', async () => {
    const store = memoryCommandsForTests();
    const pinned = await setPinned('t1', base(), { type: 'device', id: 'd1' }, true, NOW, store.commands);
    const again = await setPinned('t1', pinned, { type: 'device', id: 'd1' }, true, NOW, store.commands);
    expect(again.pinnedEntityRefs).toEqual([{ type: 'device', id: 'd1' }]);
    expect((await setPinned('t1', again, { type: 'device', id: 'd1' }, false, NOW, store.commands)).pinnedEntityRefs).toEqual([]);
    const cleared = await clearActiveContext('t1', NOW, store.commands);
    expect(store.record('active_context', 't1')).toEqual(JSON.parse(JSON.stringify(cleared)));
    expect(cleared.activeDeviceIds).toEqual([]);
  });
});

describe('authorization and investigation', () => {
  it.each([
    ['nothing said', [], false, false],
    [
      'allowed then forbidden',
      [
        ['user', '允许SSH登录设备查看'],
        ['user', '现在禁止SSH'],
      ],
      false,
      false,
    ],
    [
      'allowed reads and writes',
      [
        ['user', '同意只读命令'],
        ['user', '批准下发配置'],
      ],
      true,
      true,
    ],
    [
      'only the model mentions it',
      [
        ['assistant', '如果您允许SSH登录设备，我可以继续'],
        ['assistant', '同意写配置吗？'],
      ],
      false,
      false,
    ],
  ] as const)('%s', (_name, messages, ssh, write) => {
    const state = authorizationState(
      messages.map(([role, content]) => ({ role, content })),
      ['ap1', 'ap1'],
    );
    expect(state).toEqual({ sshAllowed: ssh, writeAllowed: write, historicalDataOnly: !ssh, pendingApprovalIds: ['ap1'] });
  });

  it('reads the investigation from the run state', () => {
    const view = investigationView(
      {
        objective: '排查丢包',
        facts: [{ id: 'f1', statement: 's', sourceRef: 'r' }],
        contradictions: [{ id: 'c1', statement: '矛盾' }],
        investigation: {
          objective: 'x',
          hypotheses: [
            { id: 'h1', statement: '链路', status: 'rejected', contradictingEvidenceIds: ['e1', 'e2'] },
            { id: 'h2', statement: '配置', status: 'rejected' },
          ],
          plannedActions: [
            { actionId: 'a1', title: '查接口', status: 'planned' },
            { actionId: 'a2', title: '完成的', status: 'planned' },
          ],
          completedActionIds: ['a2'],
        },
        answer: { kind: 'diagnosis', completion: 'blocked' },
      },
      'q',
    );
    expect(view).toEqual({
      goal: '排查丢包',
      confirmedFacts: [{ id: 'f1', statement: 's', sourceRef: 'r' }],
      rejectedHypotheses: [
        { id: 'h1', statement: '链路', reason: '反证：e1、e2' },
        { id: 'h2', statement: '配置', reason: '已被当前调查排除' },
      ],
      gaps: [{ id: 'c1', message: '矛盾' }],
      pendingActions: [{ id: 'a1', title: '查接口' }],
      conclusionLevel: 'unsupported',
    });
    expect(investigationView(undefined, 'q')).toMatchObject({ goal: 'q', conclusionLevel: 'insufficient_evidence' });
  });
});

describe('summary', () => {
  const messages = (count: number) =>
    Array.from({ length: count }, (_, index) => ({ id: `m${index}`, role: 'user', content: `短消息 ${index}`, createdAt: NOW.toISOString() }));
  const trigger = { unsummarizedTokens: 10, estimatedTokens: 10, inputBudget: 1000, newDeviceReplaced: false };

  it.each([
    ['11 short messages', { ...trigger, unsummarized: messages(11) }, false],
    ['12 short messages', { ...trigger, unsummarized: messages(12) }, true],
    ['6000 tokens', { ...trigger, unsummarized: messages(1), unsummarizedTokens: 6000 }, true],
    ['70% of the budget', { ...trigger, unsummarized: messages(1), estimatedTokens: 700 }, true],
    ['a new device replaced', { ...trigger, unsummarized: messages(1), newDeviceReplaced: true }, true],
    ['nothing unsummarized', { ...trigger, unsummarized: [], newDeviceReplaced: true }, false],
  ])('regenerates after %s: %s', (_name, input, due) => {
    expect(summaryDue(input)).toBe(due);
  });

  const investigation = {
    goal: 'g',
    confirmedFacts: [{ id: 'f1', statement: 'fact', sourceRef: 'r1' }],
    rejectedHypotheses: [{ id: 'h1', statement: '链路故障', reason: '已被当前调查排除' }],
    gaps: [{ id: 'c1', message: 'gap' }],
    pendingActions: [{ id: 'a1', title: '查接口' }],
    conclusionLevel: 'insufficient_evidence',
  };
  const activeContext: ActiveContext = { ...newActiveContext('t1', NOW), activeDeviceIds: ['d1'], activeConfigVersionIds: ['v1'] };
  const authorization = { sshAllowed: true, writeAllowed: false, historicalDataOnly: false, pendingApprovalIds: ['ap1'] };
  const input = {
    threadId: 't1',
    unsummarized: [{ id: 'm1', role: 'user', content: '不是 VLAN 10 而是 VLAN 20, password=abc', createdAt: NOW.toISOString() }],
    investigation,
    hasInvestigation: true,
    activeContext,
    authorization,
    now: NOW,
  };

  it('accepts a summary that keeps everything and records corrections redacted', () => {
    const outcome = regenerateSummary(input);
    expect(outcome.status).toBe('accepted');
    expect(outcome.summary).toMatchObject({ version: 1, summarizedUntilMessageId: 'm1', rejectedHypotheses: ['链路故障：已被当前调查排除'], status: 'valid' });
    expect(outcome.summary!.decisions).toEqual(['用户纠正：不是 VLAN 10 而是 VLAN 20, password=[REDACTED]']);
  });

  it.each([
    ['a device', (s: any) => ({ ...s, activeEntities: s.activeEntities.filter((e: any) => e.id !== 'd1') }), 'active_device:d1'],
    ['a version', (s: any) => ({ ...s, activeEntities: s.activeEntities.filter((e: any) => e.id !== 'v1') }), 'active_config:v1'],
    ['a fact', (s: any) => ({ ...s, confirmedFacts: [] }), 'fact:f1'],
    ['a rejected hypothesis', (s: any) => ({ ...s, rejectedHypotheses: [] }), 'rejected_hypothesis:h1'],
    ['a gap', (s: any) => ({ ...s, unresolvedQuestions: [] }), 'gap:c1'],
    ['a pending action', (s: any) => ({ ...s, pendingActions: [] }), 'pending_action:a1'],
    ['a pending approval', (s: any) => ({ ...s, authorizationSummary: { ...s.authorizationSummary, pendingApprovalIds: [] } }), 'approval:ap1'],
    ['the ssh flag', (s: any) => ({ ...s, authorizationSummary: { ...s.authorizationSummary, sshAllowed: false } }), 'authorization:ssh'],
    ['the write flag', (s: any) => ({ ...s, authorizationSummary: { ...s.authorizationSummary, writeAllowed: true } }), 'authorization:write'],
    ['an old decision', (s: any) => ({ ...s, decisions: [] }), 'decision:旧决定'],
  ])('names what a summary drops: %s', (_name, drop, code) => {
    const old = { ...buildSummary(input), decisions: ['旧决定'] };
    const summary = buildSummary({ ...input, old });
    expect(summaryMissingItems(summary, { activeContext, investigation, authorization, old })).toEqual([]);
    expect(summaryMissingItems(drop(summary), { activeContext, investigation, authorization, old })).toEqual([code]);
  });

  it('reports a build failure as the single missing item', () => {
    const broken = { ...investigation, confirmedFacts: [{ id: 'f1', statement: 'fact', sourceRef: '' }] };
    expect(regenerateSummary({ ...input, investigation: broken })).toEqual({ status: 'failed', missing: ['summary_generation_failed'] });
  });
});

describe('recall', () => {
  it('ranks verified, in-scope, unexpired memories: an exact entity adds 2, recency counts, at most 12', () => {
    const memories = [
      memory('other'),
      memory('named', { subjectId: 'd1' }),
      memory('old', { lastVerifiedAt: new Date(NOW.getTime() - 200 * DAY).toISOString() }),
      memory('never', { lastVerifiedAt: undefined }),
      memory('cand', { verificationStatus: 'candidate' }),
      memory('expired', { expiresAt: new Date(NOW.getTime() - 1000).toISOString() }),
      memory('scoped-out', { scope: { kind: 'device', refs: ['d1', 'd9'] } }),
      memory('scoped-in', { scope: { kind: 'device', refs: ['d1'] }, confidence: 0.1 }),
    ];
    const recalled = rankEnvironmentMemories(memories, ['d1'], ['d1'], NOW);
    expect(recalled.map((item) => item.memoryId)).toEqual(['named', 'other', 'never', 'scoped-in', 'old']);
    expect(recalled[0]).toMatchObject({ recallReason: 'scope_match+exact_entity:d1', memoryType: 'environment', currentFactEligible: true });
    expect(recalled[1].recallReason).toBe('scope_match+structured_predicate');
    expect(rankEnvironmentMemories(memories, [], [], NOW).map((item) => item.memoryId)).not.toContain('scoped-in');
    expect(
      rankEnvironmentMemories(
        Array.from({ length: 20 }, (_, i) => memory(`m${i}`)),
        [],
        [],
        NOW,
      ),
    ).toHaveLength(12);
  });

  it('recalls incident signals by symptom overlap as hypotheses only', () => {
    const incident = (id: string, symptom: string, lastVerifiedAt?: string) => ({
      id,
      scope: { kind: 'global', refs: [] },
      source: 'verified_incident' as const,
      sourceRef: `run:${id}`,
      status: 'active' as const,
      incidentRunId: id,
      symptom,
      rootCause: 'rc',
      evidenceIds: ['e'],
      actionIds: [],
      verificationResult: 'ok',
      ...(lastVerifiedAt ? { lastVerifiedAt } : {}),
    });
    const signals = recallIncidentSignals([incident('a', 'ospf 邻居 down'), incident('b', '接口 丢包 crc', NOW.toISOString())], [], '接口 丢包，crc 增长');
    expect(signals.map((item) => [item.memoryId, item.recallReason, item.confidence, item.currentFactEligible])).toEqual([
      ['b', 'scope_match+historical_symptom_overlap:3', 0.65, false],
      ['a', 'scope_match+historical_symptom_overlap:0', 0.35, false],
    ]);
  });
});

describe('budget', () => {
  const chat = (role: string, content: string, id: string) => ({ id, role, content, createdAt: NOW.toISOString() });

  it('keeps the messages that matter first, then the newest, cutting one that does not fit', () => {
    const messages = [
      chat('user', '禁止写配置', 'a'),
      chat('assistant', 'x'.repeat(400), 'b'),
      chat('user', 'y'.repeat(40), 'c'),
      chat('assistant', 'z'.repeat(40), 'd'),
    ];
    const { kept, leftOut } = selectRecentMessages(messages, 40);
    expect(kept.map((message) => message.id)).toEqual(['a', 'b', 'c', 'd']);
    expect(kept[1].content.endsWith('…')).toBe(true);
    expect(leftOut).toBe(false);
    expect(selectRecentMessages(messages, 15).kept.map((message) => message.id)).toEqual(['a', 'c']);
  });

  it('trims the environment section when the budget is small and still sends the messages that fit', () => {
    const base = {
      policies: [],
      authorization: {},
      activeContext: {},
      investigation: {},
      incidentSignals: [],
      query: 'q',
      messages: [chat('user', 'hello there', 'a'), chat('assistant', 'w'.repeat(4000), 'b')],
      environmentMemories: [{ content: 'e'.repeat(400) }],
    };
    const small = composeModelMessages({ ...base, budget: 300 });
    expect(small.audit.trimmedSections).toEqual([ENVIRONMENT_SECTION]);
    expect(small.messages.map((message) => message.role)).toEqual(['system', 'user', 'assistant', 'user']);
    expect(small.messages[2].content.endsWith('…')).toBe(true);
    expect(composeModelMessages({ ...base, budget: 1 }).audit.trimmedSections).toEqual([ENVIRONMENT_SECTION, OLDER_MESSAGES]);
    expect(small.audit.totalEstimatedTokens).toBe(Object.values(small.audit.sectionTokens).reduce((a, b) => a + b, 0));
    const large = composeModelMessages({ ...base, budget: 100000 });
    expect(large.audit.trimmedSections).toEqual([]);
    expect(large.messages[0].content).toContain(`## ${ENVIRONMENT_SECTION}`);
    expect(large.messages.at(-1)).toEqual({ role: 'user', content: 'q' });
  });
});

describe('assembly of a turn', () => {
  const policy = (id: string, refs: string[], over: Record<string, unknown> = {}) => ({
    id,
    scope: { kind: 'thread', refs },
    policyType: 'ssh_access',
    rule: { allowed: false },
    source: 'user_confirmed',
    active: true,
    confirmedAt: NOW.toISOString(),
    confirmedBy: 'ops',
    createdAt: NOW.toISOString(),
    updatedAt: NOW.toISOString(),
    version: 1,
    status: 'active',
    ...over,
  });

  it('hands every active policy to the gate, shows the model only those of its scope, and saves what it decided', async () => {
    const store = memoryCommandsForTests();
    const client = contextMemoryClient(store.commands);
    for (const item of [policy('p-d1', ['d1']), policy('p-other', ['d-batch-2']), policy('p-off', [], { active: false, status: 'deleted' })])
      await client.savePolicy(item as never);
    await client.saveEnvironmentMemory(memory('fact-d1', { subjectId: 'd1' }));
    const turn = session(
      [
        { role: 'user', content: 'KLV-SW1 接口状态，允许SSH登录设备' },
        { role: 'assistant', content: '好的' },
        { role: 'user', content: 'KLV-SW1 VLAN 10 呢' },
      ],
      {
        contextAuditHistory: Array.from({ length: 100 }, (_, i) => ({ id: `old-${i}` })),
        activeContext: { ...newActiveContext('t1', NOW), activeDeviceIds: ['d12'] },
        environmentScope: { kind: 'devices', refs: ['d1'] },
      },
    );
    const assembled = (await assembleTurnContext({
      session: turn,
      query: 'KLV-SW1 VLAN 10 呢',
      config: { contextWindowTokens: 32000, maxTokens: 4000 },
      devices: DEVICES,
      currentMessageId: 'm2',
      now: NOW,
      commands: store.commands,
    }))!;
    expect(assembled.policyMemories.map((item) => item.id).sort()).toEqual(['p-d1', 'p-other']);
    const system = assembled.modelContextMessages[0].content;
    expect(system).toContain('p-d1');
    expect(system).not.toContain('p-other');
    expect(assembled.activeContext).toMatchObject({ activeDeviceIds: ['d1'], activeVlanIds: [10], sourceMessageId: 'm2' });
    expect(assembled.authorizationState.sshAllowed).toBe(true);
    expect(assembled.modelContextMessages.filter((message) => message.content === 'KLV-SW1 VLAN 10 呢')).toHaveLength(1);
    expect(assembled.sessionPatch.contextAuditHistory).toHaveLength(100);
    expect(assembled.sessionPatch.contextAuditHistory.at(-1)!.id).toMatch(/^context-audit-\d+-[0-9a-z]+$/);
    expect(store.record('active_context', 't1')).toMatchObject({ activeDeviceIds: ['d1'] });
    expect(store.record('summary_generation_log', `summary-log-t1-${NOW.getTime()}`)).toMatchObject({ status: 'accepted', previousVersion: 0, nextVersion: 1 });
    expect(assembled.recalledMemories.map((item) => [item.memoryId, item.recallReason])).toEqual([['fact-d1', 'scope_match+structured_predicate']]);
  });

  it('recalls in-scope memories on the next turn and audits each recall', async () => {
    const store = memoryCommandsForTests();
    const client = contextMemoryClient(store.commands);
    await client.saveEnvironmentMemory(memory('fact-d1', { subjectId: 'd1', scope: { kind: 'device', refs: ['d1'] } }));
    const context = { ...newActiveContext('t1', NOW), activeDeviceIds: ['d1'] };
    const assembled = (await assembleTurnContext({
      session: session([{ role: 'user', content: '再看看' }], { activeContext: context }),
      query: '再看看',
      config: {},
      now: NOW,
      commands: store.commands,
    }))!;
    expect(assembled.recalledMemories.map((item) => [item.memoryId, item.recallReason])).toEqual([['fact-d1', 'scope_match+exact_entity:d1']]);
    expect(store.usage()).toEqual([expect.objectContaining({ memoryId: 'fact-d1', runId: 'context:t1', injectedIntoModel: true, usedInConclusion: false })]);
    expect(await assembleTurnContext({ session: null, query: 'q', config: {} })).toBeNull();
  });

  it('refuses live SSH and writes when the policies cannot be read', async () => {
    const store = memoryCommandsForTests();
    const commands = {
      ...store.commands,
      listContextMemories: async (): Promise<string[]> => {
        throw new Error('database is locked');
      },
    };
    const policies = await activePolicies(commands);
    expect(policies.map((item) => item.policyType)).toEqual(['ssh_access', 'configuration_write']);
    const context: Record<string, unknown> = {};
    await prepareTurnContext(context, { session: session([]), query: 'q', config: {}, now: NOW, commands });
    expect((context.policyMemories as Array<{ id: string }>).map((item) => item.id)).toEqual([
      'policy-unavailable-ssh_access',
      'policy-unavailable-configuration_write',
    ]);
  });
});

describe('policies that cannot be read', () => {
  it('stand in as refusals, their reason stored as before and worded in English where shown', () => {
    const reasons = unavailablePolicies().map((policy) => [policy.policyType, (policy.rule as { reason: string }).reason]);
    expect(reasons).toEqual([
      ['ssh_access', 'Policy Memory 无法读取'],
      ['configuration_write', 'Policy Memory 无法读取'],
    ]);
    expect(storedTextIn('en', reasons[0][1])).toBe('The policy memory cannot be read');
  });
});

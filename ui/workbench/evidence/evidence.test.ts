import { readFileSync } from 'node:fs';
import { describe, expect, it } from 'vitest';
import { judgeCompletion, confidenceScore, diagnosisAnswer, diagnosisText, verifyAnswer } from '../completion';
import { runWords, storedTextIn, storedUncertainty } from '../analyzers/wording';
import { workbenchRunZh } from '../../locales/workbenchRun';
import { WorkbenchRunStateSchema, type WorkbenchRunState } from '../schemas';
import type { Evidence, Fact, Hypothesis, PlannedAction } from '../diagnosis/types';
import { type Claim, objectiveCoverage, verifyClaims } from './claims';
import { analyzeCapability } from './capability';
import { analyzeInvestigation } from './investigation';

const AT = '2026-12-14T10:00:00.000Z';
const fact = (id: string, over: Partial<Fact> = {}): Fact => ({
  id,
  runId: 'r',
  type: 'interface_health',
  statement: `${id} 观察`,
  sourceType: 'ssh',
  sourceRef: `ssh:${id}`,
  observedAt: AT,
  freshness: 'live',
  confidence: 1,
  ...over,
});
const evidence = (id: string, factIds: string[], over: Partial<Evidence> = {}): Evidence => ({
  id,
  runId: 'r',
  factIds,
  relation: 'supports',
  interpretation: 'x',
  confidence: 0.95,
  ...over,
});
const claim = (over: Partial<Claim>): Claim => ({
  id: 'c',
  runId: 'r',
  objectiveIds: ['o'],
  kind: 'finding',
  statement: '接口异常',
  factIds: [],
  evidenceIds: [],
  artifactRefs: [],
  confidence: 0.5,
  certainty: 'possible',
  ...over,
});

describe('claim verification', () => {
  it.each<[string, Partial<Claim>, Fact[], Evidence[], { decision: string; certainty: string; confidenceCap: number }]>([
    [
      'one live fact verifies',
      { factIds: ['f1'], confidence: 1, certainty: 'verified' },
      [fact('f1')],
      [],
      { decision: 'accepted', certainty: 'verified', confidenceCap: 1 },
    ],
    [
      'a stale fact caps at 0.4',
      { factIds: ['f1'], confidence: 1, certainty: 'verified' },
      [fact('f1', { freshness: 'stale' })],
      [],
      { decision: 'downgraded', certainty: 'possible', confidenceCap: 0.4 },
    ],
    [
      '"未发现" does not make "全部正常"',
      { statement: '接口全部正常', factIds: ['f1'], confidence: 0.9 },
      [fact('f1', { statement: '未发现异常接口' })],
      [],
      { decision: 'downgraded', certainty: 'possible', confidenceCap: 0.64 },
    ],
    [
      'contradicting evidence rejects with cap 0',
      { factIds: ['f1'], evidenceIds: ['e1'] },
      [fact('f1')],
      [evidence('e1', ['f1'], { relation: 'contradicts' })],
      { decision: 'rejected', certainty: 'unknown', confidenceCap: 0 },
    ],
    ['a missing fact rejects', { factIds: ['f1', 'ghost'] }, [fact('f1')], [], { decision: 'rejected', certainty: 'verified', confidenceCap: 1 }],
    ['citing nothing rejects', {}, [], [], { decision: 'rejected', certainty: 'unknown', confidenceCap: 0 }],
  ])('%s', (_name, over, facts, items, expected) => {
    const [verdict] = verifyClaims({ claims: [claim(over)], facts, evidence: items, artifactRefs: [] });
    expect(verdict).toMatchObject(expected);
  });

  it('covers an objective only with enough independent sources', () => {
    const claims = [claim({ factIds: ['f1', 'f2'] })];
    const facts = [fact('f1'), fact('f2', { sourceType: 'config', sourceRef: 'config:x' })];
    const verifications = verifyClaims({ claims, facts, evidence: [], artifactRefs: [] });
    const cover = (min: number, gaps = [] as Array<{ objectiveIds: string[]; recoverable: boolean }>) =>
      objectiveCoverage({
        objectives: [{ objectiveId: 'o', minIndependentSources: min }],
        claims,
        verifications,
        facts,
        gaps,
        verifiedActionObjectiveIds: [],
      })[0];
    expect(cover(2)).toMatchObject({ status: 'covered', reasons: [] });
    expect(cover(3)).toMatchObject({ status: 'partial', reasons: ['独立来源覆盖不足'] });
    expect(cover(1, [{ objectiveIds: ['o'], recoverable: false }]).status).toBe('blocked');
  });
});

const hypothesis = (id: string, category: string, over: Partial<Hypothesis> = {}): Hypothesis => ({
  id,
  statement: `${category} 假设`,
  category,
  status: 'candidate',
  supportingEvidenceIds: [],
  contradictingEvidenceIds: [],
  knowledgeReferenceIds: [],
  confidence: 0,
  nextVerificationActions: [],
  ...over,
});

function runState(over: Partial<WorkbenchRunState> = {}, hypotheses: Hypothesis[] = []): WorkbenchRunState {
  return WorkbenchRunStateSchema.parse({
    stateVersion: 1,
    threadId: 's',
    runId: 'r',
    query: 'q',
    selectedMode: 'diagnosis',
    effectiveMode: 'diagnosis',
    knowledgePolicy: 'reference_only',
    riskLevel: 'R0',
    status: 'completed',
    iteration: 1,
    updatedAt: AT,
    investigation: {
      objective: 'q',
      scope: { kind: 'auto', refs: [] },
      hypotheses,
      plannedActions: [],
      completedActionIds: [],
      iteration: 1,
      maxIterations: 12,
      deadlineAt: AT,
      completionCriteria: ['x'],
      status: 'investigating',
    },
    ...over,
  });
}

describe('completion judge and score', () => {
  const strongFacts = [fact('f1'), fact('f2', { sourceType: 'config', type: 'config_snapshot_index', freshness: 'current' })];
  const strongEvidence = [evidence('e1', ['f1'], { targetHypothesisId: 'h1' }), evidence('e2', ['f2'], { targetHypothesisId: 'h1' })];
  const primary = hypothesis('h1', 'interface', { status: 'probable', supportingEvidenceIds: ['e1', 'e2'], confidence: 0.75 });

  it.each<[string, Partial<WorkbenchRunState>, Hypothesis[], string, number]>([
    ['two sources and kinds, nothing open: probable', { facts: strongFacts, evidence: strongEvidence }, [primary], 'probable', 0.66],
    ['one source type never reaches probable', { facts: [fact('f1'), fact('f2', { type: 'other' })], evidence: strongEvidence }, [primary], 'partial', 0.48],
    ['an unexcluded alternative keeps it partial', { facts: strongFacts, evidence: strongEvidence }, [primary, hypothesis('h2', 'route')], 'partial', 0.49],
    [
      'a stale direct fact prevents probable',
      { facts: [strongFacts[0], { ...strongFacts[1], freshness: 'stale' }], evidence: strongEvidence },
      [primary],
      'partial',
      0.49,
    ],
    [
      'waiting for approval is blocked',
      { status: 'waiting_approval', waitingReason: '等审批', facts: strongFacts, evidence: strongEvidence },
      [primary],
      'blocked',
      0.2,
    ],
    ['running is partial at most', { status: 'running', facts: strongFacts, evidence: strongEvidence }, [primary], 'partial', 0.49],
  ])('%s', (_name, over, hypotheses, completion, score) => {
    const state = runState(over, hypotheses);
    const judgement = judgeCompletion(state);
    expect(judgement.completion).toBe(completion);
    expect(confidenceScore(state, judgement).score).toBe(score);
    if (completion === 'blocked') expect(judgement.reasons[0]).toBe('等审批');
  });

  it('confirms only with a valid before-and-after check and lowers an overreaching answer', () => {
    const repair = { beforeFactIds: ['f0'], afterFactIds: ['f1'], expectedChange: 'up', observedChange: 'up', successful: true };
    const before = fact('f0', { observedAt: '2026-12-14T09:00:00.000Z' });
    const state = runState({ facts: [before, ...strongFacts], evidence: strongEvidence, environmentContext: { repairVerification: repair } }, [primary]);
    expect(judgeCompletion(state).completion).toBe('confirmed');
    const { answer } = diagnosisAnswer(state, () => AT);
    expect(answer).toMatchObject({ completion: 'confirmed', verified: true, confidenceLabel: '已确认' });
    const lowered = verifyAnswer(state, { ...answer, confirmedFactIds: ['ghost'] });
    expect(lowered.answer).toMatchObject({
      completion: 'probable',
      confidenceLabel: '高可能',
      verified: false,
      verificationIssues: ['回答引用不存在的 Fact：ghost'],
    });
    expect(lowered.answer.confidence).toBeLessThanOrEqual(0.85);
  });

  it.each([
    ['a command success record', { type: 'command_success' }, '命令成功记录不能替代状态验证'],
    ['an after fact not later than before', { observedAt: '2026-12-14T08:00:00.000Z' }, '修复后 Fact 时间不晚于修复前 Fact'],
    ['an after fact from a user', { sourceType: 'user_reported' as const }, '修复后验证不是现场来源'],
  ])('repair verification refuses %s', (_name, after, reason) => {
    const repair = { beforeFactIds: ['f0'], afterFactIds: ['f1'], expectedChange: 'up', observedChange: 'up', successful: true };
    const state = runState({
      facts: [fact('f0', { observedAt: '2026-12-14T09:00:00.000Z' }), fact('f1', after)],
      environmentContext: { repairVerification: repair },
    });
    expect(judgeCompletion(state).repairVerification).toMatchObject({ valid: false, reasons: [reason] });
  });

  describe('uncertainties', () => {
    it('are stored in Chinese and each read back whole in English, its values kept', () => {
      const values = { ids: 'f1,f2', from: 'partial', to: 'confirmed', status: 'blocked' };
      for (const key of Object.keys(workbenchRunZh.uncertainties) as Array<keyof typeof workbenchRunZh.uncertainties>) {
        const stored = storedUncertainty(key, values);
        expect(stored, key).toMatch(/\p{Script=Han}/u);
        const english = storedTextIn('en', stored);
        expect(english, key).toBe(runWords('en')(`uncertainties.${key}`, values));
        expect(english, key).not.toMatch(/\p{Script=Han}/u);
      }
    });

    it.each([
      ['zh', /^诊断结论（高可能）：.*\n可信度：高可能（确定性上限 \d+%）\n不确定性：.*回答引用不存在的 Fact：ghost/],
      ['en', /^Diagnosis \(probable\): .*\nConfidence: probable \(certainty at most \d+%\)\nUncertainties: .*The answer cites facts that do not exist: ghost/],
    ] as const)('are said in the answer in %s', (language, text) => {
      const repair = { beforeFactIds: ['f0'], afterFactIds: ['f1'], expectedChange: 'up', observedChange: 'up', successful: true };
      const before = fact('f0', { observedAt: '2026-12-14T09:00:00.000Z' });
      const state = runState({ facts: [before, ...strongFacts], evidence: strongEvidence, environmentContext: { repairVerification: repair } }, [primary]);
      const { answer } = diagnosisAnswer(state, () => AT);
      const lowered = verifyAnswer(state, { ...answer, confirmedFactIds: ['ghost'] }).answer;
      const said = diagnosisText(lowered, language);
      expect(said).toMatch(text);
      if (language === 'en') expect(said.split('\n').slice(2).join('\n')).not.toMatch(/\p{Script=Han}/u);
    });

    it.each([
      ['confirmed', '已确认', '诊断结论（已确认）', '可信度：已确认', 'Diagnosis (confirmed)', 'Confidence: confirmed'],
      ['probable', '高可能', '诊断结论（高可能）', '可信度：高可能', 'Diagnosis (probable)', 'Confidence: probable'],
      ['partial', '候选原因', '诊断结论（部分定位）', '可信度：候选原因', 'Diagnosis (partly located)', 'Confidence: candidate cause'],
      ['blocked', '无法确认', '诊断结论（调查受阻）', '可信度：无法确认', 'Diagnosis (blocked)', 'Confidence: cannot confirm'],
    ] as const)('frame a %s answer labelled %s in each language', (completion, confidenceLabel, zhHead, zhLabel, enHead, enLabel) => {
      const answer = { ...diagnosisAnswer(runState({}, [primary]), () => AT).answer, completion, confidenceLabel, summary: 'S', uncertainties: [] };
      const [zhFirst, zhSecond] = diagnosisText(answer, 'zh').split('\n');
      const [enFirst, enSecond] = diagnosisText(answer, 'en').split('\n');
      expect([zhFirst, zhSecond.split('（')[0]]).toEqual([`${zhHead}：S`, zhLabel]);
      expect([enFirst, enSecond.split(' (')[0]]).toEqual([`${enHead}: S`, enLabel]);
    });
  });
});

describe('investigation analysis', () => {
  const sshAction = (capabilities?: string[]): PlannedAction => ({
    actionId: 'action:ssh.read:x',
    idempotencyKey: 'action:ssh.read:x',
    retryPolicy: 'idempotent',
    kind: 'ssh.read',
    title: 't',
    targetRefs: ['d1'],
    riskLevel: 'R2',
    approvalMode: 'automatic',
    readOnly: true,
    status: 'running',
    reason: 'r',
    expectedResult: 'e',
    timeoutMs: 30000,
    subtasks: [{ id: 's1', targetRef: 'd1', toolName: 'ssh.read', input: capabilities ? { analyzerCapabilities: capabilities } : {} }],
  });
  const output =
    'Interface   PHY   Protocol  InUti OutUti inErrors outErrors\nGigabitEthernet0/0/1  up  up  0% 0% 0 0\nGigabitEthernet0/0/2  down  down  0% 0% 0 0';
  const outcome = (text?: string) => ({
    status: 'success' as const,
    facts: [fact('live', { type: 'live_interface_snapshot' })],
    evidence: [],
    gaps: [],
    artifactRefs: [],
    artifacts: text ? [{ artifactType: 'ssh-output', title: 'o', content: { output: text } }] : [],
  });
  const devices = [{ id: 'd1', vendor: '华为' }];
  const interfaceHypothesis = hypothesis('r-hypothesis-1', 'interface', { status: 'active' });
  const analyse = (entities: Record<string, string[]>, text?: string, capabilities?: string[]) =>
    analyzeInvestigation({
      state: runState({ status: 'running', entities }, [interfaceHypothesis]),
      action: sshAction(capabilities),
      outcome: outcome(text),
      devices,
      observedAt: AT,
    });

  it('a healthy port the question does not name leaves the fault standing', () => {
    const result = analyse({}, output);
    expect(result.evidence.map((item) => [item.relation, item.targetHypothesisId])).toEqual([
      ['neutral', 'r-hypothesis-1'],
      ['supports', 'r-hypothesis-1'],
    ]);
  });
  it('a named healthy port still contradicts', () => {
    const result = analyse({ interface: ['GigabitEthernet0/0/1'] }, output);
    expect(result.evidence.map((item) => item.relation)).toEqual(['contradicts']);
    expect(result.facts).toHaveLength(1);
  });
  it.each([
    ['GE0/0/2', 'GigabitEthernet0/0/2'],
    ['ge 0/0/2', 'GigabitEthernet0/0/2'],
    ['Gi1/0/2', 'GigabitEthernet1/0/2'],
    ['XGE0/0/3', 'XGigabitEthernet0/0/3'],
    ['XGE1/0/1', 'Ten-GigabitEthernet1/0/1'],
    ['Eth1/3', 'Ethernet1/3'],
    ['Te1/1/1', 'TenGigabitEthernet1/1/1'],
    ['GigabitEthernet0/0/2', 'GE0/0/2'],
  ])("the port an operator writes %s is the device's %s", (typed, printed) => {
    const text = `Interface   PHY   Protocol  InUti OutUti inErrors outErrors\n${printed}  down  down  0% 0% 0 0\n${printed}0  up  up  0% 0% 0 0`;
    const result = analyse({ interface: [typed] }, text);
    expect(result.gaps.map((gap) => gap.message)).not.toContain('实时输出中未找到用户指定接口');
    expect(result.facts).toHaveLength(1);
    expect(result.evidence.map((item) => item.relation)).toEqual(['supports']);
  });
  it('a named port absent from the output is a gap', () => {
    expect(analyse({ interface: ['GE0/0/9'] }, output).gaps.map((gap) => gap.message)).toContain('实时输出中未找到用户指定接口');
  });
  it('without output reports the missing input and no facts', () => {
    const result = analyse({});
    expect(result).toMatchObject({ facts: [], gaps: [{ code: 'interface_input_missing', message: '缺少实时接口输出' }] });
  });
  it('uses the analyzers its subtasks name, not its type defaults', () => {
    expect(analyse({}, output, ['ospf', 'nonsense']).invokedAnalyzerIds).toEqual(['ospf']);
  });
});

describe('capability analysis', () => {
  const meta = (sourceType: string, sourceRef: string) => ({ sourceType, sourceRef, collectedAt: AT, freshness: 'current' as const, confidence: 1 });
  const ipam = (ipAddresses: unknown[]) => ({ status: 'success' as const, data: { ipAddresses }, metadata: meta('ipam', 'ipam:local'), gaps: [] });

  it.each([
    [
      'exact host address',
      [{ host_ip: '10.0.0.1' }, { host_ip: '10.0.0.10' }, { host_ip: '10.0.0.11', description: 'gw 10.0.0.1' }],
      'ipam_endpoint_record_unique',
    ],
    ['only neighbours and mentions', [{ host_ip: '10.0.0.10' }, { host_ip: '10.0.0.19', description: 'peer of 10.0.0.1' }], undefined],
    ['two records of the address', [{ host_ip: '10.0.0.1' }, { address_cidr: '10.0.0.1/24' }], 'ipam_endpoint_record_ambiguous'],
  ])('IPAM endpoint by equality: %s', (_name, records, type) => {
    const result = analyzeCapability({ runId: 'r', query: '10.0.0.1 在 IPAM 里吗', capabilityId: 'ipam.snapshot.read', result: ipam(records) })!;
    expect(result.findings[0]?.type).toBe(type);
    if (!type) expect(result.gaps[0].code).toBe('endpoint_ip_not_found');
  });

  it('names a down port with errors from a live brief without rates', () => {
    // The scripted switch's own answer, as the browser suites serve it.
    const scenario = readFileSync(new URL('../../../e2e/workbench/switches/port-errors.scenario', import.meta.url), 'utf8');
    const output = scenario.split('### display interface brief\n')[1].split('###')[0];
    const live = analyzeCapability({
      runId: 'r',
      query: '',
      capabilityId: 'terminal.live.read',
      vendor: '华为',
      runtimeAnalyzerId: 'interface',
      result: { status: 'success', data: { deviceId: 'd1', output }, metadata: meta('ssh', 'ssh:d1:a'), gaps: [] },
    })!;
    expect(live.gaps).toEqual([]);
    expect(live.findings.map((finding) => [finding.type, finding.severity])).toEqual([
      ['interface_healthy', 'info'],
      ['interface_health_anomaly', 'critical'],
    ]);
    expect(live.summary).toBe('已确定性分析 2 个实时接口。发现 1 个异常接口：GigabitEthernet0/0/2 物理状态 down、协议状态 down，输入错误 120、输出错误 35。');
  });

  it('analyses every collected interface but only 32 live ones', () => {
    const interfaces = Array.from({ length: 40 }, (_, n) => ({
      interface: `GE0/0/${n}`,
      physical: n === 3 ? 'down' : 'up',
      protocol: 'up',
      inErrors: 0,
      outErrors: 0,
    }));
    const collected = analyzeCapability({
      runId: 'r',
      query: '',
      capabilityId: 'collection.latest.analyze',
      result: { status: 'success', data: { deviceId: 'd1', data: { interfaces } }, metadata: meta('collection', 'collection:d1:c1'), gaps: [] },
    })!;
    expect(collected.facts).toHaveLength(40);
    expect(collected.summary).toBe('已确定性分析 40 个接口，发现 1 个异常接口。');
    const rows = Array.from({ length: 33 }, (_, n) => `GigabitEthernet0/0/${n}  up  up  0% 0% 0 0`).join('\n');
    const live = analyzeCapability({
      runId: 'r',
      query: '',
      capabilityId: 'terminal.live.read',
      vendor: '华为',
      runtimeAnalyzerId: 'interface',
      result: {
        status: 'success',
        data: { deviceId: 'd1', output: `Interface  PHY  Protocol InUti OutUti inErrors outErrors\n${rows}` },
        metadata: meta('ssh', 'ssh:d1:a'),
        gaps: [],
      },
    })!;
    expect(live.facts).toHaveLength(32);
    expect(live.gaps.map((gap) => gap.code)).toContain('interface_result_truncated');
  });
});

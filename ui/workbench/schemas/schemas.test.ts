import { describe, expect, it } from 'vitest';
import { schemas } from './index';
import { applyLanguage } from '../../shell/i18n';

const NOW = '2026-12-14T10:00:00+08:00';
const fact = (id: string) => ({
  id,
  runId: 'r1',
  type: 'interface',
  statement: 'Gi0/1 is down',
  sourceType: 'ssh',
  sourceRef: 'dev:1',
  observedAt: NOW,
  freshness: 'live',
  confidence: 0.9,
});
const runState = (over: Record<string, unknown> = {}) => ({
  stateVersion: 1,
  threadId: 's1',
  runId: 'r1',
  query: 'q',
  selectedMode: 'auto',
  knowledgePolicy: 'auto',
  riskLevel: 'R0',
  status: 'running',
  iteration: 0,
  updatedAt: NOW,
  ...over,
});
const evidence = (factIds: string[]) => ({
  id: 'e1',
  runId: 'r1',
  factIds,
  relation: 'supports',
  interpretation: 'x',
  confidence: 0.5,
});
const reference = {
  id: 'k1',
  runId: 'r1',
  documentId: 'd',
  chunkId: 'c',
  title: 't',
  content: 'c',
  relevance: 0.4,
  usage: 'explanation',
};
const action = (over: Record<string, unknown> = {}) => ({
  actionId: 'a1',
  retryPolicy: 'not_retryable',
  kind: 'show',
  title: 't',
  targetRefs: ['dev:1'],
  riskLevel: 'R1',
  approvalMode: 'automatic',
  readOnly: true,
  status: 'planned',
  reason: 'r',
  expectedResult: 'e',
  timeoutMs: 1000,
  ...over,
});
const diagnosisAnswer = (over: Record<string, unknown> = {}) => ({
  kind: 'diagnosis',
  summary: 's',
  generatedAt: NOW,
  completion: 'partial',
  confirmedFactIds: [],
  supportingEvidenceIds: [],
  ...over,
});
const toolResult = (over: Record<string, unknown> = {}) => ({
  status: 'success',
  data: {},
  metadata: { sourceType: 'ssh', sourceRef: 'dev:1', collectedAt: NOW, freshness: 'live', confidence: 1 },
  ...over,
});

type Case = [string, keyof typeof schemas, unknown, string | null];

describe('record schemas', () => {
  it.each<Case>([
    ['a fresh run state', 'WorkbenchRunState', runState(), null],
    ['evidence citing a fact', 'WorkbenchRunState', runState({ facts: [fact('f1')], evidence: [evidence(['f1'])] }), null],
    ['evidence citing a missing fact', 'WorkbenchRunState', runState({ evidence: [evidence(['f9'])] }), 'Evidence 引用了不存在的 Fact'],
    [
      'evidence citing a knowledge reference',
      'WorkbenchRunState',
      runState({ knowledgeReferences: [reference], evidence: [evidence(['k1'])] }),
      'KnowledgeReference 不能作为现场 Evidence 的 Fact',
    ],
    [
      'diagnosis answer outside diagnosis',
      'WorkbenchRunState',
      runState({ effectiveMode: 'environment', answer: diagnosisAnswer() }),
      '诊断完成等级只能用于深度诊断路径',
    ],
    ['diagnosis answer in diagnosis', 'WorkbenchRunState', runState({ effectiveMode: 'diagnosis', answer: diagnosisAnswer() }), null],
    ['waiting without a reason', 'WorkbenchRunState', runState({ status: 'waiting_approval' }), '等待或受阻状态必须记录原因'],
    ['blocked with a reason', 'WorkbenchRunState', runState({ status: 'blocked', waitingReason: 'no access' }), null],
    ['effective mode auto', 'WorkbenchRunState', runState({ effectiveMode: 'auto' }), 'effectiveMode'],
    ['state version 2', 'WorkbenchRunState', runState({ stateVersion: 2 }), 'stateVersion'],
    ['time without offset', 'WorkbenchRunState', runState({ updatedAt: '2026-12-14T10:00:00' }), 'updatedAt'],
    [
      'R4 action without rollback plan',
      'PlannedAction',
      action({ riskLevel: 'R4', approvalMode: 'approval_required', verificationPlan: 'v' }),
      'R4-R5 动作必须提供验证和回滚方案',
    ],
    ['R3 automatic action', 'PlannedAction', action({ riskLevel: 'R3' }), 'R3-R5 动作必须审批'],
    ['idempotent action without key', 'PlannedAction', action({ retryPolicy: 'idempotent' }), '幂等动作必须提供 idempotencyKey'],
    [
      'R5 action with both plans',
      'PlannedAction',
      action({ riskLevel: 'R5', approvalMode: 'approval_required', verificationPlan: 'v', rollbackPlan: 'r' }),
      null,
    ],
    ['four targets', 'PlannedAction', action({ targetRefs: ['a', 'b', 'c', 'd'] }), 'targetRefs'],
    ['diagnosis answer with an undeclared field', 'WorkbenchAnswer', diagnosisAnswer({ extra: 1 }), 'extra'],
    ['partial tool result without gaps', 'ToolResult', toolResult({ status: 'partial' }), '部分结果必须说明缺口'],
    ['failed tool result without error', 'ToolResult', toolResult({ status: 'failed', data: undefined }), '失败结果必须包含错误'],
    ['success without data', 'ToolResult', toolResult({ data: undefined }), '成功或部分结果必须包含数据'],
    ['partial tool result with a gap', 'ToolResult', toolResult({ status: 'partial', gaps: ['no lldp'] }), null],
    [
      'active context with VLAN 4095',
      'ActiveContext',
      { threadId: 't', activeVlanIds: [4095], lastExplicitlyReferencedAt: NOW, updatedAt: NOW },
      'activeVlanIds',
    ],
    ['active context with VLAN 4094', 'ActiveContext', { threadId: 't', activeVlanIds: [4094], lastExplicitlyReferencedAt: NOW, updatedAt: NOW }, null],
    ['artifact not redacted', 'ArtifactReference', { artifactId: 'a', artifactType: 'log', sourceRef: 's', redacted: false }, 'redacted'],
    ['evidence without facts', 'Evidence', evidence([]), 'factIds'],
    ['route decision without reason', 'RouteDecision', { mode: 'general', requestType: 'general_chat', confidence: 1, reasonCodes: [] }, 'reasonCodes'],
    [
      'capability with five vendors',
      'CapabilityRegistryEntry',
      {
        id: 'asset.list',
        domain: 'asset',
        operation: 'read',
        source: 'local',
        riskLevel: 'R0',
        approvalRequired: false,
        supportsBatch: true,
        requiredEntities: [],
        aliases: ['设备列表'],
        adapterMethod: 'listAssets',
        unavailableBehavior: 'gap',
        supportedVendors: ['huawei', 'h3c', 'cisco', 'ruijie', 'arista'].map((vendor) => ({ vendor, status: 'code_path_only' })),
      },
      'supportedVendors',
    ],
  ])('%s', (_name, schema, value, problem) => {
    const result = schemas[schema].safeParse(value);
    if (problem === null) {
      expect(result.error?.issues).toBeUndefined();
    } else {
      expect(result.success).toBe(false);
      expect(JSON.stringify(result.error!.issues)).toContain(problem);
    }
  });

  it.each([
    ['PlannedAction', action({ riskLevel: 'R3' }), 'R3-R5 actions must be approved'],
    ['ToolResult', toolResult({ status: 'partial' }), 'A partial result must name its gaps'],
  ] as const)('refuses a %s in the interface language', async (schema, value, problem) => {
    await applyLanguage('en-US');
    try {
      expect(schemas[schema].safeParse(value).error?.issues.map((issue) => issue.message)).toEqual([problem]);
    } finally {
      await applyLanguage('zh-CN');
    }
  });

  it('fills defaults and drops undeclared fields of a run state', () => {
    const parsed = schemas.WorkbenchRunState.parse(runState({ extra: 'x' }));
    expect(parsed).not.toHaveProperty('extra');
    expect(parsed).toMatchObject({ entities: {}, facts: [], evidence: [], approvalIds: [], conversationContext: {} });
  });

  it('fills the defaults of nested records', () => {
    const parsed = schemas.Investigation.parse({
      objective: 'o',
      scope: { kind: 'auto' },
      iteration: 0,
      deadlineAt: NOW,
      completionCriteria: ['c'],
      status: 'investigating',
    });
    expect(parsed).toMatchObject({ maxIterations: 12, scope: { refs: [] }, hypotheses: [] });
    expect(schemas.MemoryDependency.parse({ dependencyType: 'vlan', dependencyId: '10' }).invalidationMode).toBe('stale');
  });
});

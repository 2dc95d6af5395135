// The records of the workbench's run state, graph nodes, chat and stored memories, validated in one place.
// Validation fills defaults and drops undeclared fields; the answer records refuse them instead.
import { z } from 'zod';
import { translate } from '../../shell/i18n';

const text = z.string().min(1);
const time = z.iso.datetime({ offset: true });
const ratio = z.number().min(0).max(1);
const list = <T extends z.ZodType>(item: T) => z.array(item).default([]);
const map = z.record(z.string(), z.unknown());

export const WorkbenchModeSchema = z.enum(['auto', 'general', 'knowledge', 'environment', 'diagnosis']);
export const KnowledgePolicySchema = z.enum(['disabled', 'knowledge_only', 'knowledge_preferred', 'reference_only', 'auto']);
export const RequestTypeSchema = z.enum(['general_chat', 'knowledge_qa', 'environment_query', 'investigation']);
export const RiskLevelSchema = z.enum(['R0', 'R1', 'R2', 'R3', 'R4', 'R5']);
export const RunStatusSchema = z.enum(['routing', 'running', 'waiting_user', 'waiting_approval', 'partial', 'completed', 'failed', 'blocked', 'cancelled']);
export const FreshnessSchema = z.enum(['live', 'current', 'historical', 'stale']);

export const ScopeSchema = z.object({ kind: text, refs: list(text), description: z.string().optional() });
export const EntityReferenceSchema = z.object({ type: text, id: text, label: z.string().optional(), sourceRef: z.string().optional() });

/** A run text the page shows in the interface language: its key under the run's texts and the values it names. */
export const RunTextSchema = z.object({ key: text, values: map.optional() });

export const FactSchema = z.object({
  id: text,
  runId: text,
  type: text,
  statement: text,
  // The statement's words in the interface language; the statement stays as the run wrote it.
  wording: RunTextSchema.optional(),
  sourceType: z.enum(['asset', 'topology', 'config', 'ssh', 'log', 'ipam', 'business_database', 'user_reported', 'user_confirmed']),
  sourceRef: text,
  observedAt: time,
  freshness: FreshnessSchema,
  confidence: ratio,
  scope: ScopeSchema.optional(),
});

export const EvidenceSchema = z.object({
  id: text,
  runId: text,
  factIds: z.array(text).min(1),
  relation: z.enum(['supports', 'contradicts', 'neutral']),
  targetHypothesisId: z.string().optional(),
  artifactRef: z.string().optional(),
  interpretation: text,
  confidence: ratio,
});

export const KnowledgeReferenceSchema = z.object({
  id: text,
  runId: text,
  documentId: text,
  chunkId: text,
  title: text,
  content: text,
  relevance: ratio,
  usage: z.enum(['explanation', 'procedure', 'hypothesis_source', 'recommendation', 'policy']),
});

export const ContradictionSchema = z.object({
  id: text,
  runId: text,
  kind: z.enum(['fact_conflict', 'knowledge_conflict', 'temporal_conflict']),
  statement: text,
  factIds: list(text),
  evidenceIds: list(text),
  knowledgeReferenceIds: list(text),
  status: z.enum(['open', 'resolved']),
  createdAt: time,
  resolvedAt: time.optional(),
});

const CertaintySchema = z.enum(['verified', 'supported', 'possible', 'unknown']);

export const ClaimSchema = z.object({
  id: text,
  runId: text,
  objectiveIds: z.array(text).min(1),
  kind: z.enum(['fact', 'finding', 'hypothesis', 'risk', 'recommendation', 'completion']),
  statement: text,
  factIds: list(text),
  evidenceIds: list(text),
  artifactRefs: list(text),
  confidence: ratio,
  certainty: CertaintySchema,
});

export const ClaimVerificationSchema = z.object({
  claimId: text,
  decision: z.enum(['accepted', 'downgraded', 'rejected']),
  certainty: CertaintySchema,
  confidenceCap: ratio,
  issues: list(text),
  verifiedFactIds: list(text),
  verifiedEvidenceIds: list(text),
  verifiedArtifactRefs: list(text),
});

export const EvidenceGapSchema = z.object({
  id: text,
  runId: text,
  objectiveIds: list(text),
  code: text,
  message: text,
  missing: z.enum(['source', 'scope', 'freshness', 'permission', 'capability', 'verification']),
  recoverable: z.boolean(),
});

export const SubtaskSchema = z.object({ id: text, targetRef: text, toolName: text, input: map.default({}) });

const needsPlans = (level: string) => level === 'R4' || level === 'R5';
const needsApproval = (level: string) => level === 'R3' || needsPlans(level);

export const PlannedActionSchema = z
  .object({
    actionId: text,
    idempotencyKey: z.string().optional(),
    retryPolicy: z.enum(['idempotent', 'not_retryable']),
    kind: text,
    title: text,
    targetRefs: z.array(text).max(3),
    riskLevel: RiskLevelSchema,
    approvalMode: z.enum(['automatic', 'approval_required']),
    readOnly: z.boolean(),
    status: z.enum(['planned', 'running', 'completed', 'failed', 'skipped', 'blocked']),
    reason: text,
    expectedResult: text,
    timeoutMs: z.number().int().positive(),
    rollbackPlan: z.string().optional(),
    verificationPlan: z.string().optional(),
    subtasks: list(SubtaskSchema),
  })
  .superRefine((action, ctx) => {
    if (action.retryPolicy === 'idempotent' && !action.idempotencyKey)
      ctx.addIssue({ code: 'custom', path: ['idempotencyKey'], message: translate('workbenchPage.integrity.idempotencyKey') });
    if (needsApproval(action.riskLevel) && action.approvalMode !== 'approval_required')
      ctx.addIssue({ code: 'custom', path: ['approvalMode'], message: translate('workbenchPage.integrity.approvalRequired') });
    if (needsPlans(action.riskLevel) && (!action.rollbackPlan || !action.verificationPlan))
      ctx.addIssue({ code: 'custom', path: ['rollbackPlan'], message: translate('workbenchPage.integrity.rollbackPlan') });
  });

export const HypothesisSchema = z.object({
  id: text,
  statement: text,
  category: text,
  status: z.enum(['candidate', 'active', 'supported', 'probable', 'rejected', 'unverified']),
  supportingEvidenceIds: list(text),
  contradictingEvidenceIds: list(text),
  knowledgeReferenceIds: list(text),
  confidence: ratio,
  nextVerificationActions: list(PlannedActionSchema),
});

export const InvestigationSchema = z.object({
  objective: text,
  scope: ScopeSchema,
  hypotheses: list(HypothesisSchema),
  plannedActions: list(PlannedActionSchema),
  completedActionIds: list(text),
  iteration: z.number().int().min(0),
  maxIterations: z.number().int().positive().default(12),
  deadlineAt: time,
  completionCriteria: z.array(text).min(1),
  status: z.enum(['investigating', 'waiting_user', 'waiting_approval', 'partial', 'blocked', 'completed']),
});

const answerCommon = {
  summary: text,
  generatedAt: time,
  claims: z.array(ClaimSchema).optional(),
  claimVerifications: z.array(ClaimVerificationSchema).optional(),
  objectiveCoverage: z
    .array(
      z.strictObject({
        objectiveId: text,
        status: z.enum(['covered', 'partial', 'uncovered', 'blocked']),
        claimIds: list(text),
        reasons: list(text),
      }),
    )
    .optional(),
  evidenceGaps: z.array(EvidenceGapSchema).optional(),
};

export const GeneralAnswerSchema = z.strictObject({ kind: z.literal('general'), ...answerCommon });
export const KnowledgeAnswerSchema = z.strictObject({
  kind: z.literal('knowledge'),
  ...answerCommon,
  referenceIds: z.array(text),
  coverage: text,
  missingCoverage: list(text),
  modelSupplement: z.string().optional(),
});
export const EnvironmentAnswerSchema = z.strictObject({
  kind: z.literal('environment'),
  ...answerCommon,
  factIds: z.array(text),
  sources: z.array(z.strictObject({ sourceRef: text, collectedAt: time, freshness: FreshnessSchema, confidence: ratio })),
  gaps: list(text),
});
export const DiagnosisAnswerSchema = z.strictObject({
  kind: z.literal('diagnosis'),
  ...answerCommon,
  completion: z.enum(['confirmed', 'probable', 'partial', 'blocked']),
  confirmedFactIds: z.array(text),
  supportingEvidenceIds: z.array(text),
  rejectedHypothesisIds: list(text),
  uncertainties: list(text),
  recommendedActionIds: list(text),
  confidence: ratio.optional(),
  confidenceLabel: z.enum(['已确认', '高可能', '候选原因', '无法确认']).optional(),
  verified: z.boolean().optional(),
  verificationIssues: list(text),
});
export const WorkbenchAnswerSchema = z.discriminatedUnion('kind', [GeneralAnswerSchema, KnowledgeAnswerSchema, EnvironmentAnswerSchema, DiagnosisAnswerSchema]);

export const WorkbenchThreadSchema = z.object({
  threadId: text,
  messages: list(z.object({ id: text, role: z.enum(['user', 'assistant', 'system']), content: z.string(), createdAt: time })),
  selectedMode: WorkbenchModeSchema,
  knowledgePolicy: KnowledgePolicySchema,
  knowledgeScope: list(text),
  environmentScope: ScopeSchema,
  currentEntityRefs: list(text),
  createdAt: time,
  updatedAt: time,
});

const WAITING_STATUSES = new Set(['waiting_user', 'waiting_approval', 'blocked']);

export const WorkbenchRunStateSchema = z
  .object({
    stateVersion: z.literal(1),
    threadId: text,
    runId: text,
    query: text,
    selectedMode: WorkbenchModeSchema,
    effectiveMode: WorkbenchModeSchema.exclude(['auto']).optional(),
    knowledgePolicy: KnowledgePolicySchema,
    requestType: RequestTypeSchema.optional(),
    objective: z.string().optional(),
    entities: z.record(z.string(), z.array(z.string())).default({}),
    clarificationQuestions: list(text),
    conversationContext: map.default({}),
    environmentContext: map.default({}),
    knowledgeContext: map.default({}),
    facts: list(FactSchema),
    evidence: list(EvidenceSchema),
    knowledgeReferences: list(KnowledgeReferenceSchema),
    contradictions: list(ContradictionSchema),
    investigation: InvestigationSchema.optional(),
    riskLevel: RiskLevelSchema,
    approvalIds: list(text),
    // The approval requests this run raised, so a decision binds only to one of them.
    approvalRequests: z.array(z.lazy(() => ApprovalRequestSchema)).optional(),
    answer: WorkbenchAnswerSchema.optional(),
    status: RunStatusSchema,
    iteration: z.number().int().min(0),
    waitingReason: z.string().optional(),
    updatedAt: time,
  })
  .superRefine((state, ctx) => {
    const factIds = new Set(state.facts.map((fact) => fact.id));
    const referenceIds = new Set(state.knowledgeReferences.map((reference) => reference.id));
    for (const item of state.evidence)
      for (const factId of item.factIds)
        if (!factIds.has(factId))
          ctx.addIssue({
            code: 'custom',
            path: ['evidence'],
            message: referenceIds.has(factId) ? translate('workbenchPage.integrity.referenceAsEvidence') : translate('workbenchPage.integrity.missingFact'),
          });
    if (state.answer?.kind === 'diagnosis' && state.effectiveMode !== 'diagnosis')
      ctx.addIssue({ code: 'custom', path: ['answer'], message: translate('workbenchPage.integrity.completionOutsideDiagnosis') });
    if (WAITING_STATUSES.has(state.status) && !state.waitingReason)
      ctx.addIssue({ code: 'custom', path: ['waitingReason'], message: translate('workbenchPage.integrity.waitingReason') });
  });

const VENDORS = ['huawei', 'h3c', 'cisco', 'ruijie', 'arista', 'juniper', 'nokia'] as const;

export const CapabilityRegistryEntrySchema = z.object({
  id: text,
  domain: z.enum(['asset', 'config', 'collection', 'health', 'alert', 'backup', 'terminal', 'topology', 'ipam', 'log']),
  operation: z.enum(['read', 'analyze', 'execute']),
  source: z.enum(['local', 'live']),
  riskLevel: RiskLevelSchema,
  approvalRequired: z.boolean(),
  supportsBatch: z.boolean(),
  requiredEntities: z.array(z.enum(['device', 'version', 'timeRange', 'alert'])),
  aliases: z.array(text).min(1),
  adapterMethod: text,
  analyzerIds: list(text),
  supportedVendors: z
    .array(
      z.object({
        vendor: z.enum(VENDORS),
        status: z.enum(['verified_by_existing_test', 'code_path_only', 'unsupported']),
        gaps: list(text),
      }),
    )
    .length(VENDORS.length),
  unavailableBehavior: z.enum(['gap', 'partial', 'unsupported']),
});

export const CapabilityRouteDecisionSchema = z.object({
  path: z.enum(['environment', 'diagnosis']),
  capabilityId: text,
  domain: CapabilityRegistryEntrySchema.shape.domain,
  operation: CapabilityRegistryEntrySchema.shape.operation,
  parameters: map.default({}),
  confidence: ratio,
  reasons: z.array(text).min(1),
});

const retryPolicy = z.enum(['idempotent', 'not_retryable']);

export const ActionRequestSchema = z.object({
  actionId: text,
  idempotencyKey: z.string().optional(),
  retryPolicy,
  actionType: text,
  title: text,
  purpose: text,
  targetRefs: z.array(text),
  riskLevel: RiskLevelSchema,
  readOnly: z.boolean(),
  timeoutMs: z.number().int().positive(),
  expectedResult: text,
  verificationPlan: z.string().optional(),
  rollbackPlan: z.string().optional(),
  input: map.default({}),
});

export const ApprovalRequestSchema = z.object({
  approvalId: text,
  actionId: text,
  status: z.enum(['pending', 'approved', 'rejected', 'cancelled']),
  purpose: text,
  targetRefs: z.array(text),
  actionType: text,
  actionInput: map,
  riskLevel: RiskLevelSchema,
  expectedResult: text,
  timeoutMs: z.number().int().positive(),
  verificationPlan: z.string().optional(),
  rollbackPlan: z.string().optional(),
  createdAt: time,
  resolvedAt: time.optional(),
});

export const RiskGateContextSchema = z.object({
  runId: text,
  mode: WorkbenchModeSchema,
  approvedActionIds: list(text),
  allowAutomaticR2: z.boolean().default(false),
  approvalCountByAction: z.record(z.string(), z.number().int().min(0)).default({}),
});

export const ToolResultSchema = z
  .object({
    status: z.enum(['success', 'partial', 'failed']),
    data: z.unknown().optional(),
    metadata: z.object({ sourceType: text, sourceRef: text, collectedAt: time, freshness: FreshnessSchema, confidence: ratio }),
    artifactRef: z.string().optional(),
    gaps: list(text),
    error: z.object({ code: text, message: text, retryable: z.boolean(), details: z.unknown().optional() }).optional(),
  })
  .superRefine((result, ctx) => {
    if (result.status === 'failed' && !result.error)
      ctx.addIssue({ code: 'custom', path: ['error'], message: translate('workbenchPage.integrity.failedWithoutError') });
    if (result.status !== 'failed' && result.data === undefined)
      ctx.addIssue({ code: 'custom', path: ['data'], message: translate('workbenchPage.integrity.resultWithoutData') });
    if (result.status === 'partial' && result.gaps.length === 0)
      ctx.addIssue({ code: 'custom', path: ['gaps'], message: translate('workbenchPage.integrity.partialWithoutGaps') });
  });

const memoryBase = {
  scope: ScopeSchema,
  source: z.enum(['business_database', 'user_confirmed', 'legacy_fact', 'verified_incident']),
  sourceRef: text,
  lastVerifiedAt: time.optional(),
  expiresAt: time.optional(),
  invalidationRule: z.string().optional(),
  supersededBy: z.string().optional(),
  status: z.enum(['pending_review', 'active', 'stale', 'superseded', 'deleted']),
  deletedAt: time.optional(),
};

export const EnvironmentMemorySchema = z.object({ ...memoryBase, id: text, statement: text });
export const IncidentMemorySchema = z.object({
  ...memoryBase,
  id: text,
  incidentRunId: text,
  symptom: text,
  rootCause: text,
  evidenceIds: z.array(text).min(1),
  actionIds: list(text),
  verificationResult: text,
});

export const ArtifactReferenceSchema = z.object({
  artifactId: text,
  artifactType: z.enum(['configuration', 'command_output', 'packet_capture', 'topology_snapshot', 'log']),
  deviceId: z.string().optional(),
  configVersionId: z.string().optional(),
  command: z.string().optional(),
  collectedAt: time.optional(),
  sourceRef: text,
  checksum: z.string().optional(),
  redacted: z.literal(true),
  extractedSummary: map.optional(),
});

export const ActiveContextSchema = z.object({
  threadId: text,
  activeDeviceIds: list(text),
  activeConfigVersionIds: list(text),
  activeIncidentId: z.string().optional(),
  activeInterfaceRefs: list(z.object({ deviceId: text, interfaceName: text })),
  activeVlanIds: list(z.number().int().min(1).max(4094)),
  activeIpAddresses: list(text),
  activeArtifacts: list(ArtifactReferenceSchema),
  environmentScope: z
    .object({ tenantId: z.string().optional(), siteId: z.string().optional(), regionId: z.string().optional(), networkDomain: z.string().optional() })
    .optional(),
  activeTimeRange: z.object({ from: z.string().optional(), to: z.string().optional() }).optional(),
  sourceMessageId: z.string().optional(),
  pinnedEntityRefs: list(z.object({ type: text, id: text })),
  lastExplicitlyReferencedAt: time,
  updatedAt: time,
  expiresAt: time.optional(),
});

export const ConversationSummarySchema = z.object({
  threadId: text,
  userGoal: z.string(),
  currentTopic: z.string(),
  activeEntities: list(EntityReferenceSchema),
  confirmedFacts: list(z.object({ id: text, statement: text, sourceRefs: z.array(text).min(1) })),
  unresolvedQuestions: list(text),
  rejectedHypotheses: list(text),
  decisions: list(text),
  pendingActions: list(text),
  authorizationSummary: z.object({
    sshAllowed: z.boolean(),
    writeAllowed: z.boolean(),
    historicalDataOnly: z.boolean(),
    pendingApprovalIds: list(text),
  }),
  summarizedUntilMessageId: text,
  createdAt: time,
  updatedAt: time,
  version: z.number().int().min(1),
  status: z.enum(['valid', 'failed', 'superseded']),
});

export const PolicyMemorySchema = z.object({
  id: text,
  scope: ScopeSchema,
  policyType: z.enum(['ssh_access', 'configuration_write', 'approval', 'maintenance_window', 'device_restriction', 'data_access']),
  rule: map,
  source: z.enum(['user_confirmed', 'organization_policy']),
  sourceRef: z.string().optional(),
  active: z.boolean(),
  confirmedAt: time,
  confirmedBy: text,
  supersededBy: z.string().optional(),
  createdAt: time,
  updatedAt: time,
  version: z.number().int().min(1),
  status: z.enum(['active', 'stale', 'superseded', 'deleted']),
});

export const MemoryUsageAuditSchema = z.object({
  id: text,
  threadId: text,
  runId: text,
  messageId: z.string().optional(),
  memoryId: text,
  memoryType: text,
  recallReason: text,
  injectedIntoModel: z.boolean(),
  usedInConclusion: z.boolean(),
  createdAt: time,
});

export const MemoryDependencySchema = z.object({
  dependencyType: z.enum(['config_version', 'interface', 'vlan', 'topology_neighbor', 'ipam_assignment', 'device', 'source']),
  dependencyId: text,
  dependencyVersion: z.string().optional(),
  invalidationMode: z.enum(['stale', 'supersede', 'delete']).default('stale'),
});

export const EnvironmentMemoryV21Schema = z.object({
  id: text,
  subjectType: text,
  subjectId: text,
  predicate: text,
  value: z.unknown(),
  scope: ScopeSchema,
  sourceType: z.enum(['user_confirmed', 'netbox', 'device_query', 'config_snapshot', 'ipam', 'topology', 'business_database', 'derived']),
  sourceRefs: z.array(text).min(1),
  confidence: ratio,
  verificationStatus: z.enum(['candidate', 'verified', 'rejected', 'stale', 'superseded', 'deleted']),
  sensitivity: z.enum(['public', 'internal', 'sensitive', 'secret']),
  firstObservedAt: time,
  lastObservedAt: time,
  lastVerifiedAt: time.optional(),
  expiresAt: time.optional(),
  invalidationRules: list(text),
  dependencyRefs: list(MemoryDependencySchema),
  supersededBy: z.string().optional(),
  version: z.number().int().min(1),
  createdBy: z.enum(['system', 'user']),
  confirmedByUser: z.boolean().optional(),
  requiresUserConfirmation: z.boolean(),
  reviewedBy: z.string().optional(),
});

export const SummaryGenerationLogSchema = z.object({
  id: text,
  threadId: text,
  previousVersion: z.number().int().min(0),
  nextVersion: z.number().int().min(1).optional(),
  inputMessageIds: z.array(text),
  status: z.enum(['accepted', 'rejected', 'failed']),
  missingFields: list(text),
  createdAt: time,
});

export const RouteDecisionSchema = z.object({
  mode: z.enum(['general', 'knowledge', 'environment', 'diagnosis']),
  requestType: text,
  entities: z.record(z.string(), z.array(z.string())).default({}),
  requestedCapabilities: list(text),
  confidence: ratio,
  clarification: z.array(text).optional(),
  reasonCodes: z.array(text).min(1),
});

/** Each record schema under its record name. */
export const schemas = {
  Scope: ScopeSchema,
  EntityReference: EntityReferenceSchema,
  Fact: FactSchema,
  Evidence: EvidenceSchema,
  KnowledgeReference: KnowledgeReferenceSchema,
  Contradiction: ContradictionSchema,
  Claim: ClaimSchema,
  ClaimVerification: ClaimVerificationSchema,
  EvidenceGap: EvidenceGapSchema,
  Subtask: SubtaskSchema,
  PlannedAction: PlannedActionSchema,
  Hypothesis: HypothesisSchema,
  Investigation: InvestigationSchema,
  WorkbenchAnswer: WorkbenchAnswerSchema,
  WorkbenchThread: WorkbenchThreadSchema,
  WorkbenchRunState: WorkbenchRunStateSchema,
  CapabilityRegistryEntry: CapabilityRegistryEntrySchema,
  CapabilityRouteDecision: CapabilityRouteDecisionSchema,
  ActionRequest: ActionRequestSchema,
  ApprovalRequest: ApprovalRequestSchema,
  RiskGateContext: RiskGateContextSchema,
  ToolResult: ToolResultSchema,
  EnvironmentMemory: EnvironmentMemorySchema,
  IncidentMemory: IncidentMemorySchema,
  ArtifactReference: ArtifactReferenceSchema,
  ActiveContext: ActiveContextSchema,
  ConversationSummary: ConversationSummarySchema,
  PolicyMemory: PolicyMemorySchema,
  MemoryUsageAudit: MemoryUsageAuditSchema,
  MemoryDependency: MemoryDependencySchema,
  EnvironmentMemoryV21: EnvironmentMemoryV21Schema,
  SummaryGenerationLog: SummaryGenerationLogSchema,
  RouteDecision: RouteDecisionSchema,
} as const;

export type WorkbenchRunState = z.infer<typeof WorkbenchRunStateSchema>;
export type RouteDecision = z.infer<typeof RouteDecisionSchema>;
export type Fact = z.infer<typeof FactSchema>;
export type WorkbenchMode = z.infer<typeof WorkbenchModeSchema>;
export type KnowledgePolicy = z.infer<typeof KnowledgePolicySchema>;

/** The messages of a failed validation, in order. */
export function issueMessages(error: z.ZodError): string[] {
  return error.issues.map((issue) => (issue.path.length ? `${issue.path.join('.')}: ${issue.message}` : issue.message));
}

// The records one workbench turn takes and gives: the caller's context and options, the result and the events.
import type { ModelSilence } from '../models/silence';
import type { ChatProviderConfig } from '../models/registry';
import type { ResolvedRoleOptions } from '../models/roles';
import type { KnowledgePolicy, WorkbenchMode, WorkbenchRunState } from '../schemas';

export interface ContextMessage {
  role: string;
  content: string;
}

export interface WorkbenchTurnContext {
  sessionId: string;
  conversationHistory: ContextMessage[];
  modelContextMessages?: ContextMessage[];
  selectedKnowledgeScopes: string[];
  selectedDevice?: ({ id?: unknown } & Record<string, unknown>) | null;
  availableDevices: Array<Record<string, unknown>>;
  environmentScope?: { kind: string; refs: string[]; description?: string };
  workbenchMode?: WorkbenchMode;
  knowledgePolicy?: KnowledgePolicy;
  workbenchRunId?: string;
  clarificationResponse?: string;
  approvedActionIds?: string[];
  rejectedActionIds?: string[];
  /** The read commands of a live-read card as the user approved them, corrections included. */
  approvedReadCommands?: Array<{ key: string; command: string; source?: 'device' | 'default'; hint?: string; label?: string }>;
  policyMemories?: unknown[];
  workbenchContextRefs?: Array<{ kind: 'config_snapshot'; sourceRef: string; deviceId: string; versionId: string; label: string; collectedAt: string }>;
  activeContext?: { activeDeviceIds?: string[] } & Record<string, unknown>;
  /** The rest of the turn's assembled context: for the model only, never read by the gate. */
  conversationMemory?: unknown;
  authorizationState?: unknown;
  recalledMemories?: unknown[];
  contextAssemblyAudit?: unknown;
  workbenchCapabilityId?: string;
}

export type ResultStatus = 'ok' | 'clarify' | 'approval_pending' | 'error' | 'cancelled';
export type ResultIntent =
  'chat' | 'knowledge_query' | 'asset_query' | 'asset_status' | 'config_view' | 'config_analysis' | 'log_analysis' | 'diagnosis_request';

/** A run text the page shows in the interface language: its key under the run's texts and the values it names. */
export interface RunText {
  key: string;
  values?: Record<string, unknown>;
}

export interface TraceStep {
  stepId: string;
  title: string;
  content: string;
  /** The keys of the title and content in the interface language; the run keeps its own texts above. */
  wording?: { title?: RunText; content?: RunText };
  status: 'success' | 'error' | 'running';
  toolName?: string;
  stepKind?: 'tool' | 'analysis' | 'approval' | 'clarification' | 'investigation_action' | 'model_partial';
  riskLevel?: string;
  retryable?: boolean;
  timeoutMs?: number;
  evidenceRefs?: string[];
  statusReason?: string;
}

export interface WorkbenchResult {
  runId: string;
  status: ResultStatus;
  intent: ResultIntent;
  answer: string;
  message: string;
  trace: TraceStep[];
  approvals: unknown[];
  actions: unknown[];
  confidence: number;
  partial: boolean;
  clarificationOptions?: string[];
  data: Record<string, any>;
}

export type WorkbenchEvent = { type: string; runId: string } & Record<string, unknown>;

export type PathFunction = (query: string, context: WorkbenchTurnContext, tools: PathTools) => Promise<WorkbenchResult>;

/** What a path gets from the graph besides the question and context. */
export interface PathTools {
  runId: string;
  signal: AbortSignal;
  gateway: unknown;
  knowledgePolicy: KnowledgePolicy;
  emit: (event: Omit<WorkbenchEvent, 'runId'>) => void;
  aiConfig: ChatProviderConfig;
  modelRoleOptions: Partial<ResolvedRoleOptions>;
  modelSilence?: ModelSilence;
  /** The run's checkpointed state as this step found it. */
  runState?: WorkbenchRunState;
}

export interface RunPersistence {
  createRun(run: { runId: string; sessionId: string; query: string; intent: string; framework: string; status: string }): Promise<unknown>;
  updateRun(run: { runId: string; status: string; summary?: string }): Promise<unknown>;
}

export interface WorkbenchRunOptions {
  onEvent?: (event: WorkbenchEvent) => void;
  onRunCreated?: (runId: string) => void;
  signal?: AbortSignal;
  modelRoleOptions?: Partial<ResolvedRoleOptions>;
  /** The turn's one bound on a silent model, shared by all its model calls. */
  modelSilence?: ModelSilence;
}

export interface Finding {
  id: string;
  type: string;
  severity: 'info' | 'warning' | 'critical';
  factIds: string[];
  details: unknown;
  /** What the finding says, by its key under the run's finding texts; the details keep the run's own words. */
  wording?: RunText;
}

export interface Gap {
  code: string;
  capability: string;
  message: string;
  vendor?: string;
  requiredInput?: string;
}

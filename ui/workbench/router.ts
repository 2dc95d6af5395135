// The entry the chat page calls for each workbench turn. The agent graph module is loaded on first use.
import { translate } from '../shell/i18n';
import type { ChatProviderConfig } from './models/registry';
import { isChangeRequest, questionLanguage } from './routing';
import { runWords } from './analyzers/wording';
import type { WorkbenchOverrides } from './graph/mainGraph';
import type { ResultIntent, WorkbenchEvent, WorkbenchResult, WorkbenchRunOptions, WorkbenchTurnContext } from './graph/types';

const MODULES: Record<string, string> = {
  chat: 'chat',
  asset_query: 'asset',
  asset_status: 'asset',
  config_view: 'asset',
  config_analysis: 'asset',
  health_check: 'ops',
  diagnosis_request: 'ops',
  log_analysis: 'ops',
  data_collection: 'ops',
  config_deploy: 'deploy',
  script_generate: 'deploy',
  knowledge_query: 'knowledge',
};

export interface RouterAnswer {
  status: WorkbenchResult['status'];
  message: string;
  intent: ResultIntent;
  moduleId: string;
  confidence: number;
  actions: unknown[];
  approvals: unknown[];
  trace: WorkbenchResult['trace'];
  data: WorkbenchResult['data'];
  finalResult: WorkbenchResult;
  partial: boolean;
  clarificationOptions?: string[];
  runId: string;
}

export function moduleIdOf(intent: string): string {
  return MODULES[intent] ?? 'chat';
}

function answerOf(result: WorkbenchResult): RouterAnswer {
  return {
    status: result.status,
    message: result.message,
    intent: result.intent,
    moduleId: moduleIdOf(result.intent),
    confidence: result.confidence,
    actions: result.actions,
    approvals: result.approvals,
    trace: result.trace,
    data: result.data,
    finalResult: result,
    partial: result.partial,
    clarificationOptions: result.clarificationOptions,
    runId: result.runId,
  };
}

type RunOptions = WorkbenchRunOptions & { overrides?: WorkbenchOverrides };

/** The router facade over the agent graph for one active chat provider. */
export function workbenchRouter(aiConfig: ChatProviderConfig) {
  // The chat always receives the answer as a response stream, even from a path that did not stream it.
  const streamed = async (options: RunOptions, work: (options: WorkbenchRunOptions) => Promise<WorkbenchResult>) => {
    let sawResponse = false;
    const onEvent = (event: WorkbenchEvent) => {
      if (event.type.startsWith('response_')) sawResponse = true;
      options.onEvent?.(event);
    };
    const result = await work({ ...options, onEvent });
    if (!sawResponse && result.message) {
      const messageId = `${result.runId}:response`;
      options.onEvent?.({ type: 'response_start', runId: result.runId, messageId });
      options.onEvent?.({ type: 'response_delta', runId: result.runId, messageId, delta: result.message });
      options.onEvent?.({ type: 'response_complete', runId: result.runId, messageId });
    }
    return answerOf(result);
  };

  return {
    async route(query: string, context: WorkbenchTurnContext, options: RunOptions = {}): Promise<RouterAnswer> {
      if (options.signal?.aborted) {
        const text = runWords(questionLanguage(query))('investigation.cancelled');
        return answerOf({
          runId: `workbench-cancelled-${Date.now()}`,
          status: 'cancelled',
          intent: 'chat',
          answer: text,
          message: text,
          trace: [],
          approvals: [],
          actions: [],
          confidence: 1,
          partial: false,
          data: {},
        });
      }
      // A change is never run here, whatever path the words would take: the operator is told where changes go.
      const resuming = !!(context.workbenchRunId || context.approvedActionIds?.length || context.rejectedActionIds?.length || context.clarificationResponse);
      if (!resuming && isChangeRequest(query)) {
        const text = translate('workbenchPage.changeNotInWorkbench');
        return streamed(options, async () => ({
          runId: `workbench-change-${Date.now()}`,
          status: 'ok',
          intent: 'chat',
          answer: text,
          message: text,
          trace: [],
          approvals: [],
          actions: [],
          confidence: 1,
          partial: false,
          data: { workbenchPath: 'general', reasonCodes: ['change_request_not_in_workbench'] },
        }));
      }
      const { runWorkbenchMainGraph } = await import('./graph/mainGraph');
      return streamed(options, (run) => runWorkbenchMainGraph(query, context, aiConfig, run, options.overrides));
    },

    /** Continues an interrupted general answer from where it stopped, as a new run. */
    async continueGeneral(
      partial: { originalQuery: string; partialAnswer: string },
      context: WorkbenchTurnContext,
      options: RunOptions = {},
    ): Promise<RouterAnswer> {
      const [{ continueGeneralPath }, roles] = await Promise.all([import('./paths/general'), import('./models/roles')]);
      const modelRoleOptions =
        options.modelRoleOptions ?? (await roles.resolveRoleOptions(roles.readRoleSettings(), options.overrides?.loadProviders ?? (async () => ({}))));
      return streamed(options, (run) => continueGeneralPath(partial, context, aiConfig, {}, { ...run, modelRoleOptions }));
    },
  };
}

// The general path: the model alone answers, from the conversation or the memory-assembled context.
import { translate } from '../../shell/i18n';
import type { ChatProviderConfig } from '../models/registry';
import type { ChatMessage } from '../models/transport';
import type { TraceStep, WorkbenchResult, WorkbenchRunOptions, WorkbenchTurnContext } from '../graph/types';
import { answerLanguageLine } from '../routing';
import { type ChatFn, composeAnswer, type ComposedAnswer, type StreamFn } from './composeAnswer';

export interface GeneralDependencies {
  chat?: ChatFn;
  stream?: StreamFn | null;
  createRunId?: () => string;
}

export type PathOptions = WorkbenchRunOptions;

const SYSTEM_WITH_MEMORY = '你是通用助手。本路径不访问本地网络环境或知识库；记忆内容只用于对话连续性，不得将其表述为当前现场事实。';
const SYSTEM_PLAIN = '你是通用助手。本路径不访问本地网络环境或知识库；直接、清晰地回答用户问题。';
const SYSTEM_CONTINUE = '你是通用助手。本路径不访问本地网络环境或知识库。只从已有回答的中断位置继续，不重复已有内容，不重新解释开头。';
const CONTINUE_ASK = '请从中断位置继续完成回答。不要重复上面已经输出的任何内容。';

/** The system message with the request to answer in the question's language, when that is not Chinese. */
export const withLanguage = (system: string, query: string): string => [system, answerLanguageLine(query)].filter(Boolean).join('\n');

const asMessages = (list: Array<{ role: string; content: string }> | undefined): ChatMessage[] =>
  (list ?? [])
    .filter((item) => typeof item?.content === 'string')
    .map((item) => ({ role: item.role === 'assistant' || item.role === 'system' ? item.role : 'user', content: item.content }));

function partialStep(composed: ComposedAnswer, title: string, fallback: string): TraceStep[] {
  if (!composed.partial) return [];
  return [
    {
      stepId: 'workbench-model-partial',
      title,
      content: composed.interruption?.message || fallback,
      status: 'success',
      statusReason: composed.interruption?.kind,
      stepKind: 'model_partial',
      toolName: 'composer',
    },
  ];
}

function generalResult(runId: string, composed: ComposedAnswer, data: Record<string, unknown>, title: string, fallback: string): WorkbenchResult {
  return {
    runId,
    status: 'ok',
    intent: 'chat',
    answer: composed.answer,
    message: composed.answer,
    trace: partialStep(composed, title, fallback),
    approvals: [],
    actions: [],
    confidence: 1,
    partial: composed.partial,
    data: {
      workbenchPath: 'general',
      ...data,
      ...(composed.partial
        ? { partialReason: composed.interruption?.message, partialKind: composed.interruption?.kind, partialOutputChars: composed.interruption?.outputChars }
        : {}),
    },
  };
}

export async function runGeneralPath(
  query: string,
  context: WorkbenchTurnContext,
  aiConfig: ChatProviderConfig,
  dependencies: GeneralDependencies = {},
  options: PathOptions = {},
): Promise<WorkbenchResult> {
  const runId = context.workbenchRunId || dependencies.createRunId?.() || `workbench-general-${Date.now()}`;
  options.onRunCreated?.(runId);
  const emit = options.onEvent ? (event: Record<string, unknown>) => options.onEvent!({ ...event, runId } as never) : undefined;
  emit?.({ type: 'progress', stage: 'response_generation', message: '正在生成回答…' });
  const messages: ChatMessage[] = context.modelContextMessages?.length
    ? [{ role: 'system', content: withLanguage(SYSTEM_WITH_MEMORY, query) }, ...asMessages(context.modelContextMessages)]
    : [{ role: 'system', content: withLanguage(SYSTEM_PLAIN, query) }, ...asMessages(context.conversationHistory), { role: 'user', content: query }];
  const composed = await composeAnswer({
    runId,
    aiConfig,
    messages,
    dependencies,
    options: { onEvent: emit as never, signal: options.signal, modelRoleOptions: options.modelRoleOptions, modelSilence: options.modelSilence },
  });
  return generalResult(runId, composed, { originalQuery: query }, translate('workbenchPage.answerPartial'), translate('workbenchPage.answerCutShort'));
}

/** Goes on from where an interrupted general answer stopped, always under a new run id. */
export async function continueGeneralPath(
  partial: { originalQuery: string; partialAnswer: string },
  context: WorkbenchTurnContext,
  aiConfig: ChatProviderConfig,
  dependencies: GeneralDependencies = {},
  options: PathOptions = {},
): Promise<WorkbenchResult> {
  const runId = dependencies.createRunId?.() ?? `workbench-general-${Date.now()}`;
  options.onRunCreated?.(runId);
  const emit = options.onEvent ? (event: Record<string, unknown>) => options.onEvent!({ ...event, runId } as never) : undefined;
  emit?.({ type: 'progress', stage: 'response_continuation', message: '正在从中断位置继续生成…' });
  const messages: ChatMessage[] = [
    { role: 'system', content: withLanguage(SYSTEM_CONTINUE, partial.originalQuery) },
    ...asMessages(context.modelContextMessages?.length ? context.modelContextMessages : context.conversationHistory),
    { role: 'user', content: partial.originalQuery },
    { role: 'assistant', content: partial.partialAnswer },
    { role: 'user', content: CONTINUE_ASK },
  ];
  const composed = await composeAnswer({
    runId,
    aiConfig,
    messages,
    dependencies,
    options: { onEvent: emit as never, signal: options.signal, modelRoleOptions: options.modelRoleOptions },
  });
  return generalResult(
    runId,
    composed,
    { originalQuery: partial.originalQuery, continuation: true },
    translate('workbenchPage.continuationPartial'),
    translate('workbenchPage.continuationCutShort'),
  );
}

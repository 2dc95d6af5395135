// The composer's answer of a path: streamed to the chat, retried once when nothing arrived, returned partial
// when a stream stalls after some text. Every message is masked before it leaves the page.
import { translate } from '../../shell/i18n';
import type { ChatProviderConfig } from '../models/registry';
import { estimateTokens, fitMessages, type ResolvedRoleOptions, resolveRoleBudget, tokenTally } from '../models/roles';
import { FIRST_DATA_MS, ModelSilence } from '../models/silence';
import { type ChatMessage, type ChatOptions, CUT_ANSWER_KINDS, isModelRequestError, requestChat, streamChat } from '../models/transport';
import { redactText } from '../redaction';
import type { WorkbenchEvent } from '../graph/types';
import { shownError } from '../../shell/coreErrors';

export type ChatFn = (config: ChatProviderConfig, messages: ChatMessage[], options: ChatOptions) => Promise<string>;
export type StreamFn = (config: ChatProviderConfig, messages: ChatMessage[], options: ChatOptions) => AsyncIterable<string>;

export interface ComposeInput {
  runId: string;
  aiConfig: ChatProviderConfig;
  messages: ChatMessage[];
  dependencies?: { chat?: ChatFn; stream?: StreamFn | null };
  options?: {
    onEvent?: (event: Omit<WorkbenchEvent, 'runId'>) => void;
    signal?: AbortSignal;
    modelRoleOptions?: Partial<ResolvedRoleOptions>;
    /** The turn's bound on a silent model, shared with its other model calls; else one of this answer's own. */
    modelSilence?: ModelSilence;
  };
}

export interface ComposedAnswer {
  answer: string;
  partial: boolean;
  interruption?: { kind: string; message: string; outputChars: number };
}

export const RETRY_WAIT_MS = 1500;
const ROLE_DEFAULT_TIMEOUT_MS = 240000;

function abortError(): Error {
  return new DOMException('The operation was aborted.', 'AbortError');
}

function wait(ms: number, signal?: AbortSignal): Promise<void> {
  return new Promise((resolve, reject) => {
    if (signal?.aborted) return reject(abortError());
    const timer = setTimeout(() => {
      signal?.removeEventListener('abort', onAbort);
      resolve();
    }, ms);
    const onAbort = () => {
      clearTimeout(timer);
      reject(abortError());
    };
    signal?.addEventListener('abort', onAbort, { once: true });
  });
}

export async function composeAnswer({ runId, aiConfig, messages, dependencies = {}, options = {} }: ComposeInput): Promise<ComposedAnswer> {
  const chat = dependencies.chat ?? requestChat;
  const stream = dependencies.stream === undefined ? streamChat : dependencies.stream;
  const { providerConfig, ...override } = options.modelRoleOptions?.composer ?? {};
  const budget = resolveRoleBudget({ provider: providerConfig ?? aiConfig, role: 'composer', override });
  // Knowledge passages and history carry what users pasted and documents held; no secret goes to a provider.
  const masked = messages.map((message) => ({ ...message, content: redactText(message.content) }));
  const fitted = fitMessages(masked, budget.effectiveInputTokens);
  const timeLimit = override.timeoutMs ?? ROLE_DEFAULT_TIMEOUT_MS;
  const callOptions = (timeoutMs: number, firstTokenTimeoutMs?: number): ChatOptions => ({
    timeoutMs,
    signal: options.signal,
    reasoning: { maxTokens: override.reasoningTokens ?? 1024, exclude: true },
    ...(firstTokenTimeoutMs ? { firstTokenTimeoutMs } : {}),
  });
  const emit = options.onEvent;
  // Both attempts wait on the turn's one bound for the model's first data: a silent model is given up once.
  const silence = options.modelSilence ?? new ModelSilence(Math.min(FIRST_DATA_MS, timeLimit));

  if (!emit || !stream) {
    try {
      const answer = await chat(budget.provider, fitted, callOptions(silence.waitFor(timeLimit)));
      silence.heard();
      return { answer, partial: false };
    } catch (error) {
      throw silence.failed(error);
    }
  }

  const messageId = `${runId}:response`;
  const deadline = Date.now() + timeLimit;
  const remaining = () => Math.max(1000, deadline - Date.now());
  emit({ type: 'response_start', messageId });
  for (let attempt = 1; attempt <= 2; attempt += 1) {
    // The answer's pieces, joined once it is whole: a string grown by every piece is a chain of them that each
    // read would copy whole.
    const pieces: string[] = [];
    let answerChars = 0;
    const answerSoFar = () => pieces.join('');
    const output = tokenTally();
    try {
      for await (const piece of stream(budget.provider, fitted, callOptions(remaining(), silence.waitFor(FIRST_DATA_MS)))) {
        if (options.signal?.aborted) throw abortError();
        silence.heard();
        if (piece) pieces.push(piece);
        answerChars += piece.length;
        output.add(piece);
        emit({ type: 'response_delta', messageId, delta: piece });
      }
      silence.heard();
      if (!answerChars) {
        const whole = await chat(budget.provider, fitted, callOptions(remaining()));
        pieces.push(whole);
        answerChars = whole.length;
        output.add(whole);
        emit({ type: 'response_delta', messageId, delta: whole });
      }
      const answer = answerSoFar();
      emit({ type: 'response_complete', messageId });
      emit({
        type: 'model_usage',
        role: 'composer',
        provider: budget.provider.provider,
        model: budget.provider.modelName,
        inputTokens: fitted.reduce((sum, message) => sum + estimateTokens(message.content), 0),
        outputTokens: output.tokens(),
        inputTruncated: masked.reduce((sum, message) => sum + estimateTokens(message.content), 0) > budget.effectiveInputTokens,
        estimated: true,
        runId,
      });
      return { answer, partial: false };
    } catch (thrown) {
      const error = silence.failed(thrown);
      // Text that arrived before the stream was cut is kept as a partial answer the operator may continue.
      if (answerChars && isModelRequestError(error) && CUT_ANSWER_KINDS.has(error.kind)) {
        emit({ type: 'response_partial', messageId, message: error.message, reason: error.kind, outputChars: answerChars });
        return { answer: answerSoFar(), partial: true, interruption: { kind: error.kind, message: error.message, outputChars: answerChars } };
      }
      // One retry when nothing arrived, after the wait the provider asked for (else 1.5 s), and only while both
      // the turn's time and its first-data bound leave room for it.
      const pause = isModelRequestError(error) ? (error.retryAfterMs ?? RETRY_WAIT_MS) : RETRY_WAIT_MS;
      if (
        attempt === 1 &&
        !answerChars &&
        isModelRequestError(error) &&
        error.retryable &&
        deadline - Date.now() > pause + 2500 &&
        silence.left() > pause + 1000
      ) {
        emit({
          type: 'progress',
          stage: 'model_retry',
          message:
            error.retryAfterMs !== undefined
              ? translate('workbenchPage.modelRetryAfter', { seconds: Math.ceil(pause / 1000) })
              : translate('workbenchPage.modelRetry'),
        });
        await wait(pause, options.signal);
        continue;
      }
      emit({ type: 'response_error', messageId, message: shownError(error) });
      throw error;
    }
  }
  throw new Error(translate('workbenchPage.modelRetryEmpty'));
}

// The five model roles of the workbench: their defaults, the stored per-role overrides, the token budget of one
// call, the token estimate and the fitting that keeps every request inside its budget.
import { z } from 'zod';
import { parseBoundedJson } from '../../shell/boundedJson';
import { type ChatProviderConfig, MAX_MAX_TOKENS, normalizeTokenLimits } from './registry';
import type { ChatMessage } from './transport';
import { translate } from '../../shell/i18n';

export const MODEL_ROLES = ['router', 'planner', 'analysis', 'composer', 'verifier'] as const;
export type ModelRole = (typeof MODEL_ROLES)[number];

export const ROLE_DEFAULTS: Record<ModelRole, { timeoutMs: number; reasoningTokens: number }> = {
  router: { timeoutMs: 20000, reasoningTokens: 256 },
  planner: { timeoutMs: 45000, reasoningTokens: 512 },
  analysis: { timeoutMs: 120000, reasoningTokens: 1024 },
  composer: { timeoutMs: 240000, reasoningTokens: 1024 },
  verifier: { timeoutMs: 45000, reasoningTokens: 512 },
};

const int = (min: number, max: number) => z.number().int().min(min).max(max).optional();
export const RoleOverrideSchema = z.object({
  providerKey: z.string().min(1).optional(),
  timeoutMs: int(1000, 900000),
  maxContextTokens: int(1024, 2097152),
  reasoningTokens: int(0, 32768),
  maxOutputTokens: int(128, 262144),
});
export type RoleOverride = z.infer<typeof RoleOverrideSchema>;
export const RoleSettingsSchema = z.object(
  Object.fromEntries(MODEL_ROLES.map((role) => [role, RoleOverrideSchema.optional()])) as Record<ModelRole, z.ZodOptional<typeof RoleOverrideSchema>>,
);
export type RoleSettings = Partial<Record<ModelRole, RoleOverride>>;

export const ROLE_SETTINGS_KEY = 'kalvenor:workbench-model-role-settings';
export const ROLE_VERSION_KEY = 'kalvenor:workbench-model-role-policy-version';
export const V21_ROLE_SETTINGS_KEY = 'kalvenor:workbench-v21-model-role-settings';
export const V21_ROLE_VERSION_KEY = 'kalvenor:workbench-v21-model-role-policy-version';
export const ROLE_POLICY_VERSION = 3;

const storage = (): Storage | undefined => (typeof localStorage === 'undefined' ? undefined : localStorage);

/** The stored role settings, migrated to the current defaults; empty on any failure. */
export function readRoleSettings(store: Storage | undefined = storage()): RoleSettings {
  if (!store) return {};
  try {
    const current = store.getItem(ROLE_SETTINGS_KEY);
    const stored = current ?? store.getItem(V21_ROLE_SETTINGS_KEY);
    const settings: RoleSettings = RoleSettingsSchema.parse(stored ? parseBoundedJson(stored) : {});
    const version = Number(store.getItem(ROLE_VERSION_KEY) ?? store.getItem(V21_ROLE_VERSION_KEY) ?? '1');
    if (version >= ROLE_POLICY_VERSION && current !== null) return settings;
    // Earlier defaults were too short for long analyses and answers.
    if (settings.analysis?.timeoutMs === 45000) settings.analysis = { ...settings.analysis, timeoutMs: 120000 };
    if (settings.composer?.timeoutMs === 60000) settings.composer = { ...settings.composer, timeoutMs: 240000 };
    store.setItem(ROLE_SETTINGS_KEY, JSON.stringify(settings));
    store.setItem(ROLE_VERSION_KEY, String(ROLE_POLICY_VERSION));
    return settings;
  } catch {
    return {};
  }
}

/** Validates and stores the settings; invalid settings are refused with the validation error. */
export function writeRoleSettings(settings: unknown, store: Storage | undefined = storage()): RoleSettings {
  const valid: RoleSettings = RoleSettingsSchema.parse(settings);
  if (store) {
    store.setItem(ROLE_SETTINGS_KEY, JSON.stringify(valid));
    store.setItem(ROLE_VERSION_KEY, String(ROLE_POLICY_VERSION));
  }
  return valid;
}

export type ResolvedRoleOption = Omit<RoleOverride, 'providerKey'> & { providerConfig?: ChatProviderConfig };
export type ResolvedRoleOptions = Record<ModelRole, ResolvedRoleOption>;

/** Each role's override with the chat provider entry its key names, when that entry exists. */
export async function resolveRoleOptions(
  settings: RoleSettings,
  loadProviders: () => Promise<Record<string, ChatProviderConfig>>,
): Promise<ResolvedRoleOptions> {
  const wanted = MODEL_ROLES.some((role) => settings[role]?.providerKey);
  const providers = wanted ? await loadProviders().catch(() => ({}) as Record<string, ChatProviderConfig>) : {};
  const resolved = {} as ResolvedRoleOptions;
  for (const role of MODEL_ROLES) {
    const { providerKey, ...rest } = settings[role] ?? {};
    const providerConfig = providerKey && Object.hasOwn(providers, providerKey) ? providers[providerKey] : undefined;
    resolved[role] = providerConfig ? { ...rest, providerConfig } : rest;
  }
  return resolved;
}

export interface RoleBudget {
  provider: ChatProviderConfig;
  timeoutMs: number;
  modelContextTokens: number;
  effectiveInputTokens: number;
  reasoningTokens: number;
  effectiveOutputTokens: number;
  safetyTokens: number;
}

/** The token budget of one call of `role` on `provider`. */
export function resolveRoleBudget({
  provider,
  role,
  override = {},
}: {
  provider: ChatProviderConfig;
  role: ModelRole;
  override?: Omit<RoleOverride, 'providerKey'>;
}): RoleBudget {
  const limits = normalizeTokenLimits(provider);
  const modelContextTokens = limits.contextWindowTokens;
  const working = Math.min(modelContextTokens, Math.max(512, override.maxContextTokens ?? modelContextTokens));
  const reasoningTokens = Math.max(0, Math.min(override.reasoningTokens ?? ROLE_DEFAULTS[role].reasoningTokens, working));
  const safetyTokens = Math.min(8192, Math.max(1024, Math.ceil(working * 0.02)));
  const room = working - reasoningTokens - safetyTokens - 512;
  if (room < 128) throw new Error(translate('workbenchPage.modelBudgetTooSmall', { tokens: working }));
  const requested = Math.min(override.maxOutputTokens ?? limits.maxTokens, MAX_MAX_TOKENS);
  const effectiveOutputTokens = Math.max(128, Math.min(requested, room));
  const ownLimit = typeof provider.maxTokens === 'number' && provider.maxTokens > 0 ? provider.maxTokens : effectiveOutputTokens;
  return {
    provider: {
      ...provider,
      contextWindowTokens: modelContextTokens,
      maxTokens: Math.min(Math.max(ownLimit, 128), effectiveOutputTokens),
    },
    timeoutMs: override.timeoutMs ?? ROLE_DEFAULTS[role].timeoutMs,
    modelContextTokens,
    effectiveInputTokens: working - reasoningTokens - safetyTokens - effectiveOutputTokens,
    reasoningTokens,
    effectiveOutputTokens,
    safetyTokens,
  };
}

/** The characters above ASCII in `text` (a surrogate pair is one character). */
function wideCharacters(text: string): number {
  // By code unit: walking a long answer character by character made a string per character and held the page.
  let wide = 0;
  for (let at = 0; at < text.length; at += 1) {
    const unit = text.charCodeAt(at);
    if (unit <= 127) continue;
    wide += 1;
    if (unit >= 0xd800 && unit <= 0xdbff) {
      const next = text.charCodeAt(at + 1);
      if (next >= 0xdc00 && next <= 0xdfff) at += 1;
    }
  }
  return wide;
}

const tokensOf = (wide: number, length: number) => Math.max(1, wide + Math.ceil((length - wide) / 4));

/** A rough token count: one per character above ASCII, a quarter token per other code unit; at least 1. */
export function estimateTokens(text: string): number {
  return tokensOf(wideCharacters(text), text.length);
}

/**
 * The token count of a text that arrives in pieces, counted piece by piece as it comes: a streamed answer is a
 * chain of appended pieces, and counting it whole at its end would copy and walk megabytes at once.
 */
export function tokenTally(): { add(piece: string): void; tokens(): number } {
  let wide = 0;
  let length = 0;
  return {
    add(piece) {
      wide += wideCharacters(piece);
      length += piece.length;
    },
    tokens: () => tokensOf(wide, length),
  };
}

export const FIT_MARKER = '…[上下文已按角色预算截断]\n';

/** The text cut to `tokens`: its end survives, a marker line says the beginning was dropped. */
export function fitText(text: string, tokens: number): string {
  if (estimateTokens(text) <= tokens) return text;
  const marker = estimateTokens(FIT_MARKER) < tokens ? FIT_MARKER : '';
  const room = Math.max(0, tokens - (marker ? estimateTokens(marker) : 0));
  let low = 0;
  let high = text.length;
  while (low < high) {
    const probe = Math.ceil((low + high) / 2);
    if (estimateTokens(text.slice(text.length - probe)) <= room) low = probe;
    else high = probe - 1;
  }
  return marker + (low > 0 ? text.slice(text.length - low) : '');
}

const messagesTokens = (messages: ChatMessage[]) => messages.reduce((sum, message) => sum + estimateTokens(message.content), 0);

/** The messages cut to `tokens`: the system message keeps up to half, then the newest messages first. */
export function fitMessages(messages: ChatMessage[], tokens: number): ChatMessage[] {
  if (messagesTokens(messages) <= tokens) return messages;
  const systemIndex = messages.findIndex((message) => message.role === 'system');
  const system =
    systemIndex >= 0 ? { ...messages[systemIndex], content: fitText(messages[systemIndex].content, Math.max(1, Math.floor(tokens / 2))) } : undefined;
  let budget = Math.max(1, tokens - (system ? estimateTokens(system.content) : 0));
  const kept: ChatMessage[] = [];
  for (let index = messages.length - 1; index >= 0 && budget > 0; index -= 1) {
    if (index === systemIndex) continue;
    const fitted = { ...messages[index], content: fitText(messages[index].content, budget) };
    kept.unshift(fitted);
    budget -= estimateTokens(fitted.content);
  }
  return system ? [system, ...kept] : kept;
}

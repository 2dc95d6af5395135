import { parseBoundedJson } from '../shell/boundedJson';

// The hand-over of a script from other pages: they write the draft and navigate to the batch page.

export const draftKey = 'batch_deployment_draft';

export interface BatchDraft {
  script: string;
  deviceIds?: string[];
  inspection?: {
    deviceName?: string;
    timestamp?: string;
    issue?: string;
    recommendation?: string;
    configVersionId?: string;
    configCollectedAt?: string;
  };
}

export interface DraftStorage {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
  removeItem(key: string): void;
}

const browserStorage = (): DraftStorage | null => (typeof localStorage === 'undefined' ? null : localStorage);

export function readDraft(storage: DraftStorage | null = browserStorage()): BatchDraft | null {
  const text = storage?.getItem(draftKey);
  if (!text) return null;
  let value: unknown;
  try {
    value = parseBoundedJson(text);
  } catch (error) {
    console.error('解析批量部署草稿失败:', error);
    return null;
  }
  if (typeof value !== 'object' || value === null) return null;
  const draft = value as Record<string, unknown>;
  if (typeof draft.script !== 'string') return null;
  if (draft.deviceIds !== undefined && (!Array.isArray(draft.deviceIds) || draft.deviceIds.some((id) => typeof id !== 'string'))) return null;
  return draft as unknown as BatchDraft;
}

export function saveDraft(draft: BatchDraft, storage: DraftStorage | null = browserStorage()): void {
  storage?.setItem(draftKey, JSON.stringify(draft));
}

export function clearDraft(storage: DraftStorage | null = browserStorage()): void {
  storage?.removeItem(draftKey);
}

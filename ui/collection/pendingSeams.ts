import type { CollectionResult } from './engine';

// Hand-over points to the model settings and AI workbench, which come later. Each answers as if its
// feature were off.

export interface ModelConfig {
  id: string;
  [member: string]: unknown;
}

/** The active model configuration; none can be configured yet. */
export async function getActiveModelConfig(): Promise<ModelConfig | null> {
  return null;
}

export interface CollectionAnalysis {
  success: boolean;
  summary?: string;
  error?: string;
}

/** The AI analysis of one collection result; only reached once a model is configured. */
export async function analyzeCollectionResult(
  _result: CollectionResult,
  _deviceName: string,
  _onProgress: (text: string) => void,
): Promise<CollectionAnalysis> {
  return { success: false, error: '尚未配置可用的大模型' };
}

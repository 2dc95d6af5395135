// The model gateway of the interface: settings store bound to the shell's store files, registry and transport.
import { nativeStoreBackend } from '../../shell/settings/nativeBackend';
import { createModelConfigStore } from './modelConfig';

export * from './registry';
export * from './transport';
export type { EmbeddingConfig, RerankerConfig } from './modelConfig';

export const {
  loadProviderConfigs,
  saveProviderConfig,
  deleteProviderConfig,
  getActiveModelConfig,
  saveEmbeddingConfig,
  loadEmbeddingConfig,
  saveRerankerConfig,
  loadRerankerConfig,
} = createModelConfigStore(nativeStoreBackend);

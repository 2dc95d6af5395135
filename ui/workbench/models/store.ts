// The model settings store of this page, on the shell's store files (local storage outside the shell).
import { nativeStoreBackend } from '../../shell/settings/nativeBackend';
import { createModelConfigStore } from './modelConfig';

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

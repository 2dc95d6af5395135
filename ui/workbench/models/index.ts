// The model gateway of the interface: settings store bound to the shell's store files, registry, transport
// and the checks behind the model settings.
export * from './registry';
export * from './transport';
export * from './store';
export type { EmbeddingConfig, RerankerConfig } from './modelConfig';
export * from './providerChecks';
export * from './embeddingChecks';
export * from './coreSettings';

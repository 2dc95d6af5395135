// Context assembly of a chat turn and the thread's active context.
export * from './activeContext';
export * from './assemble';
export * from './budget';
export * from './recall';
export * from './summary';

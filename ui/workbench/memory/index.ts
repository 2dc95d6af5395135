// Memory governance of the workbench: the clients, the rules and the memory panel's operations.
export * from './client';
export * from './governance';
export * from './panel';

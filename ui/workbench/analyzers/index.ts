// The deterministic network analyzers: pure functions from structured inputs to facts, findings and gaps.
export * from './core';
export * from './describe';
export * from './config';
export * from './entity';
export * from './interface';
export * from './paths';
export * from './protocols';
export * from './timeline';

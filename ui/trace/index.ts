// Endpoint trace: the vendor capability matrix and configuration analysis, the table readers and the trace engine.
export * from './capabilities';
export * from './traceParsers';
export * from './terminalTrace';

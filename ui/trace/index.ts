// Endpoint trace: the vendor capability matrix and configuration analysis, the table readers, the trace engine,
// and the trace panel's job handling and labels.
export * from './capabilities';
export * from './traceParsers';
export * from './terminalTrace';
export * from './traceLabels';
export * from './tracePanel';

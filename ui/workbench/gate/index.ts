// The workbench's risk gate as its callers import it: the registered actions, the gate, the policy check,
// execution authorisation and the run's approval requests.
export * from '../risk';
export * from '../risk/ledger';

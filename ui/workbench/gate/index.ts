// The workbench's risk gate as its callers import it: the registered actions, the gate, the policy check,
// execution authorisation and the run's approval requests.
export * from '../risk';
export * from '../risk/ledger';
// The interim gate's names, which work still in progress imports.
export { gate as gateAction, authorizeExecution as isAuthorized } from '../risk';

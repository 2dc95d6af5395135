import SHA256 from 'crypto-js/sha256';
import { type BatchApprovalInput, enterpriseChildRequestApproval } from '../shell/commands/enterprise_control';
import type { BatchDeploymentApproval, EnterpriseModeConfig } from '../shell/settings';

// A child's request for the master's approval before a batch deployment. The request carries what would run
// (the script, or the file's details) and the target names, so the master's operator approves what they see;
// its key is a digest of operation, targets and content, so asking again for the same deployment finds the
// same request and any change asks anew.

export type ApprovalOperation = BatchApprovalInput['operation'];

export function approvalRequired(config: EnterpriseModeConfig | null): boolean {
  return config?.customerMode === 'enterprise' && config.nodeRole === 'child' && config.approvalPolicy?.batchDeploymentRequiresMasterApproval === true;
}

/** SHA-256 of the text's UTF-8 bytes, lower-case hex. */
export function approvalRequestKey(text: string): string {
  return SHA256(text).toString();
}

/** Operation, device ids in UTF-16 order and the content, as one text. */
export function approvalText(operation: ApprovalOperation, deviceIds: string[], detail: string): string {
  return `${operation}:${[...deviceIds].sort().join(',')}:${detail}`;
}

export function uploadDetail(options: { filename: string; size?: number; remoteDir: string; transferMode: string; createRemoteDir: boolean }): string {
  return [options.filename, options.size ?? 0, options.remoteDir, options.transferMode, options.createRemoteDir ? 'true' : 'false'].join(':');
}

export interface ApprovalAsk {
  operation: ApprovalOperation;
  deviceIds: string[];
  targetNames: string[];
  summary: string;
  detail: string;
}

/** Sends the request through the core (which adds the binding and the master-signed user) and answers the record. */
export function requestBatchApproval(ask: ApprovalAsk): Promise<BatchDeploymentApproval> {
  return enterpriseChildRequestApproval({
    requestKey: approvalRequestKey(approvalText(ask.operation, ask.deviceIds, ask.detail)),
    operation: ask.operation,
    targetCount: ask.deviceIds.length,
    summary: ask.summary,
    detail: ask.detail,
    targetNames: ask.targetNames,
  });
}

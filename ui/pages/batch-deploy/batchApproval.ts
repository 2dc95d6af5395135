import type { EnterpriseModeConfig } from '../../shell/settings';
import { requestKey } from './batchRuntime';

// The master's approval before a batch job on an enterprise child whose policy asks for it.

export interface ApprovalRequest {
  masterAddress: string;
  nodeName: string;
  username: string;
  requestKey: string;
  operation: 'script' | 'file_upload';
  targetCount: number;
  summary: string;
}

export function approvalRequired(config: EnterpriseModeConfig | null): boolean {
  return (
    config?.customerMode === 'enterprise' &&
    config.nodeRole === 'child' &&
    config.approvalPolicy?.batchDeploymentRequiresMasterApproval === true
  );
}

/** The key of a request: the same operation, devices and payload always ask the same request again. */
export function approvalKey(operation: ApprovalRequest['operation'], deviceIds: string[], payload: string): string {
  return requestKey(`${operation}:${[...deviceIds].sort().join(',')}:${payload}`);
}

export function uploadPayload(options: { filename: string; size?: number; remoteDir: string; transferMode: string; createRemoteDir: boolean }): string {
  return [options.filename, options.size ?? 0, options.remoteDir, options.transferMode, options.createRemoteDir ? 'true' : 'false'].join(':');
}

/** Sending the request to the master arrives with the enterprise mode; until then every request fails. */
export async function requestBatchApproval(_request: ApprovalRequest): Promise<{ status: string }> {
  throw new Error('企业主控审批尚未提供');
}

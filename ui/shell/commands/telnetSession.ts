import { invoke } from '../native';
import type { DeviceCommandResult } from './sshExecutor';

// Client of the one-shot Telnet command of the core.

export interface TelnetCommandRequest {
  ip: string;
  port: number;
  username?: string;
  password?: string;
  command: string;
  pre_commands?: string[];
  timeout: number;
}

/** `readOnly`: the core refuses the job unless its command is a deterministic, bounded read. */
export const executeSingleTelnet = (config: TelnetCommandRequest, deviceId?: string, readOnly?: boolean) =>
  invoke<DeviceCommandResult>('execute_single_telnet', { deviceId, config, ...(readOnly ? { readOnly } : {}) });

import { invoke } from '../native';
import type { SshResult } from './sshExecutor';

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

export const executeSingleTelnet = (config: TelnetCommandRequest, deviceId?: string) =>
  invoke<SshResult>('execute_single_telnet', { deviceId, config });

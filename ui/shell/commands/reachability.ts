import { type CoreLine, invoke } from '../native';

// Client of the on-demand reachability commands of the core: one function per command.

export interface DeviceProbeResult {
  ip: string;
  /** "unmeasured": no echo could be sent (the core's echoes were all under way) and no port answered. */
  status: 'online' | 'offline' | 'unmeasured';
  method: string;
  latency_ms: number | null;
  reachable_port: number | null;
  // How it was reached or that nothing answered: kinded from the core, a worded text when the probe itself failed.
  message: CoreLine | string;
}

export interface ProbeOptions {
  ports?: number[];
  timeoutSecs?: number;
}

export const probeDeviceStatus = (ip: string, options: ProbeOptions = {}) => invoke<DeviceProbeResult>('probe_device_status', { ip, ...options });

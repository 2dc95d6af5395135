// English texts of the remote terminal panels and their dock.
import type { terminalZh } from './terminal';

export const terminalEn: typeof terminalZh = {
  title: '{{protocol}} Remote Terminal',
  minimize: 'Minimize to dock',
  fullscreen: 'Fullscreen',
  exitFullscreen: 'Exit Fullscreen',
  close: 'Close',
  dockTitle: 'Terminal Jobs',
  restore: 'Restore terminal window',
  closeSession: 'Close terminal session',
  status: { connecting: 'Connecting', connected: 'Connected', disconnected: 'Disconnected', error: 'Error' },
  offlineTip: 'Tip: this device is currently marked offline, so the connection may fail. If the device is actually online, try again later.',
  connecting: 'Connecting to {{name}} ({{address}}) via {{protocol}}...',
  error: 'Error',
  unableConfig: 'Unable to process {{protocol}} configuration',
  connected: '{{protocol}} connected.',
  usageTip: "Tip: type a command and press Enter. Tab is sent to the remote device for completion. Use Up/Down for local history, and type 'exit' to leave the terminal.",
  disconnected: 'Connection disconnected',
  failed: 'Connection failed',
  sendFailed: 'Failed to send command',
  timedOut: 'Connection timed out: unable to connect to {{address}}. Check whether the device is online and reachable.',
  refused: 'Connection refused: the {{protocol}} service on {{address}} may not be running or the port is incorrect.',
  noRoute: 'No route to host: {{address}} may be offline or unreachable.',
  quickCommands: 'Quick Commands:',
  quick: { uname: 'System', uptime: 'Uptime', disk: 'Disk', memory: 'Memory', ip: 'Addresses', route: 'Routes', failed: 'Failed Services', 'top-cpu': 'Top CPU', get_mac_table: 'MAC Table', get_interface_detail: 'Interface Details', get_interface_description: 'Interface Descriptions' },
  quickTitle: 'Insert "{{command}}" into the terminal, then press Enter to run it',
};

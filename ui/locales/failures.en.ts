import { coreTextsEn } from './coreTexts.en';
import type { failuresZh } from './failures';

// English texts of the core's failures: the same keys as failures.ts.
export const failuresEn: typeof failuresZh = {
  coreErrors: {
    ...coreTextsEn,
    sshRefused: 'Cannot connect to {{address}}:{{port}}: the connection was refused. Check that SSH is enabled and that port {{port}} is right.',
    sshUnreachable:
      'Cannot connect to {{address}}:{{port}}: timed out or the device is offline. Check that the device is online and reachable and that SSH port {{port}} is right.',
    telnetRefused: 'Cannot connect to {{address}}:{{port}}: the connection was refused. Check the Telnet service and port.',
    telnetUnreachable: 'Cannot connect to {{address}}:{{port}}: timed out or the device is offline. Check the Telnet service and port.',
    refused: 'Cannot connect to {{address}}:{{port}}: the connection was refused (nothing listens on the port).',
    unreachable: 'Cannot connect to {{address}}:{{port}}: timed out or unreachable.',
    connectionRefused: 'The connection was refused (nothing listens on the port).',
    connectionTimedOut: 'The connection timed out.',
    connectionFailed: 'The connection failed: {{reason}}',
    handshake: 'SSH handshake failed with {{address}}. Make sure SSH is enabled on the device.',
    password: 'Password authentication failed on {{address}}. Check the user name and password.',
    privateKey: 'Private key authentication failed on {{address}}. Check the key format and permissions.',
    keyRefused: 'Private key authentication failed on {{address}}: the server refused the {{algorithm}} key.',
    authentication: 'Authentication failed on {{address}}.',
    noAuthentication: 'No authentication given: configure a password or a private key.',
    badAddress: 'Invalid address {{address}}',
    noOutput: 'The device returned no output.',
    deviceClosed: 'The device closed the connection while running "{{command}}".',
    exitStatus: 'The command exited with status {{status}}.',
    badCredentials: 'Invalid user name or password.',
    missingPermission: 'The current user lacks the permission {{permission}}.',
    wrongCurrentPassword: 'The current password is wrong.',
    recoveryCodeMissing: 'Enter a recovery code.',
    missingSecret: 'The device has no SSH password or private key. Check its SSH settings.',
    deviceNameBlank: 'The device name cannot be blank',
    deviceAddressInvalid: 'The management address "{{address}}" is not a valid IPv4/IPv6 address or host name',
  },
};

import { describe, expect, it } from 'vitest';
import { maskSecrets } from './maskSecrets';

describe('maskSecrets', () => {
  it.each([
    // key words followed by ":" or "="
    ['password: hunter2', 'password: "***"'],
    ['PASSWORD = "hunter2"', 'password: "***"'],
    ['enable_password=cisco', 'enable_password: "***"'],
    ['pwd=abc', 'pwd: "***"'],
    ['passwd: abc', 'passwd: "***"'],
    ['API-KEY: sk-1234567890', 'api_key: "***"'],
    ['apikey=short', 'apikey=short'],
    ['token=123456789', 'token=123456789'],
    ['token=1234567890', 'token: "***"'],
    ["secret: 'abcdefghij'", 'secret: "***"'],
    ['serial-number: FOC12345', 'serial_number: "***"'],
    ['sn=FOC1234', 'sn=FOC1234'],
    ['SN: FOC12345X', 'sn: "***"'],
    ['snmp_community=public', 'snmp_community: "***"'],
    ['community: public', 'community: ***'],
    ['community="public"', 'community="***"'],
    // device configuration lines without ":" or "="
    ['snmp-server community public RO', 'snmp-server community *** RO'],
    ['snmp-server community s3cr3t RW 10', 'snmp-server community *** RW 10'],
    ['snmp-agent community read cipher %^%#q1W2e3%^%#', 'snmp-agent community read cipher ***'],
    ['snmp-agent community write simple private', 'snmp-agent community write simple ***'],
    ['enable secret 5 $1$mERr$hx5rVt7rPNoS4wqbXKX7m0', 'enable secret 5 ***'],
    ['enable password 7 0822455D0A16', 'enable password 7 ***'],
    ['username admin privilege 15 secret 9 $9$abc', 'username admin privilege 15 secret 9 ***'],
    ['username ops password 0 Cisco123', 'username ops password 0 ***'],
    [
      ' local-user admin password irreversible-cipher $1a$Zx!x$abc$',
      ' local-user admin password irreversible-cipher ***',
    ],
    [' local-user ops password cipher %@%@abc%@%@', ' local-user ops password cipher ***'],
    ['set system root-authentication encrypted-password "$6$abc"', 'set system root-authentication encrypted-password "***"'],
    ['tacacs-server key 7 060506324F41', 'tacacs-server key 7 ***'],
    ['snmp-server user ops grp v3 auth sha AuthPass1 priv aes 128 PrivPass1', 'snmp-server user ops grp v3 auth sha *** priv aes 128 ***'],
    [
      'snmp-agent usm-user v3 ops authentication-mode sha cipher %^%#a%^%# privacy-mode aes128 cipher %^%#b%^%#',
      'snmp-agent usm-user v3 ops authentication-mode sha cipher *** privacy-mode aes128 cipher ***',
    ],
    // left alone
    ['service password-encryption', 'service password-encryption'],
    ['interface GigabitEthernet0/0/1', 'interface GigabitEthernet0/0/1'],
    ['display snmp-agent community', 'display snmp-agent community'],
  ])('%s', (input, expected) => {
    expect(maskSecrets(input)).toBe(expected);
  });

  it('replaces a private-key block across lines and keeps the rest', () => {
    const text = [
      'hostname core-1',
      '-----BEGIN OPENSSH PRIVATE KEY-----',
      'b3BlbnNzaC1rZXktdjEAAAAABG5vbmUAAAAEbm9uZQ',
      'AAAAMwAAAAtzc2gtZWQyNTUxOQAAACD',
      '-----END OPENSSH PRIVATE KEY-----',
      'end',
    ].join('\n');
    expect(maskSecrets(text)).toBe(
      ['hostname core-1', '-----BEGIN PRIVATE KEY-----', '***', '-----END PRIVATE KEY-----', 'end'].join('\n'),
    );
  });

  it('masks every line of a configuration', () => {
    const config = ['snmp-server community public RO', 'snmp-server community private RW', 'username a password 0 x'].join('\n');
    expect(maskSecrets(config)).toBe(
      ['snmp-server community *** RO', 'snmp-server community *** RW', 'username a password 0 ***'].join('\n'),
    );
  });
});

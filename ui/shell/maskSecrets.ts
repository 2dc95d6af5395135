// Hides secret-looking values in configuration text before it leaves the system.

const value = (min: number) => `\\s*[:=]\\s*['"]?[^'"\\s]{${min},}['"]?`;

const assignmentRules: Array<[RegExp, string]> = [
  [new RegExp(`password${value(1)}`, 'gi'), 'password: "***"'],
  [new RegExp(`pwd${value(1)}`, 'gi'), 'pwd: "***"'],
  [new RegExp(`passwd${value(1)}`, 'gi'), 'passwd: "***"'],
  [new RegExp(`api[_-]?key${value(10)}`, 'gi'), 'api_key: "***"'],
  [new RegExp(`token${value(10)}`, 'gi'), 'token: "***"'],
  [new RegExp(`secret${value(10)}`, 'gi'), 'secret: "***"'],
  [new RegExp(`serial[_-]?number${value(8)}`, 'gi'), 'serial_number: "***"'],
  [new RegExp(`sn${value(8)}`, 'gi'), 'sn: "***"'],
  [
    /-----BEGIN (?:RSA|DSA|EC|OPENSSH) PRIVATE KEY-----[\s\S]*?-----END (?:RSA|DSA|EC|OPENSSH) PRIVATE KEY-----/gi,
    '-----BEGIN PRIVATE KEY-----\n***\n-----END PRIVATE KEY-----',
  ],
  [new RegExp(`snmp[_-]?community${value(1)}`, 'gi'), 'snmp_community: "***"'],
];

const communityAssignment = /(community\s*[:=]\s*['"]?)[^'"\s]+(['"]?)/gi;

// Device configuration lines carry secrets after a key word and a blank, with no ":" or "=":
//   snmp-server community public RO            snmp-agent community read cipher %^%#...
//   enable secret 5 $1$...                     local-user x password irreversible-cipher $1a$...
//   username x privilege 15 password 0 ...     tacacs-server key 7 ...
//   snmp-server user u g v3 auth sha A priv aes 128 B
// Each pattern keeps everything up to the secret (group 1) and the quotes around it.
const secretValue = `(['"]?)[^'"\\s]+(['"]?)`;
const cliRules: RegExp[] = [
  new RegExp(
    `((?<![\\w-])community[ \\t]+(?:(?:read|write|read-only|read-write|ro|rw)[ \\t]+)?(?:(?:cipher|simple|plain|encrypted|[0-9])[ \\t]+)?)${secretValue}`,
    'gi',
  ),
  new RegExp(
    `((?<![\\w])(?:password|passwd|secret|authentication-key|pre-shared-key|key-string)[ \\t]+(?:level[ \\t]+\\d+[ \\t]+)?(?:(?:irreversible-cipher|cipher|simple|plain|hash|encrypted|sha256|sha512|[0-9])[ \\t]+)?)${secretValue}`,
    'gi',
  ),
  new RegExp(`((?<![\\w-])key[ \\t]+[0-9][ \\t]+)${secretValue}`, 'gi'),
  new RegExp(`((?<![\\w-])auth[ \\t]+(?:md5|sha\\d*)[ \\t]+)${secretValue}`, 'gi'),
  new RegExp(`((?<![\\w-])priv[ \\t]+(?:des|3des|aes)(?:[ \\t]+(?:128|192|256))?[ \\t]+)${secretValue}`, 'gi'),
  new RegExp(
    `((?:authentication|privacy)-mode[ \\t]+\\S+[ \\t]+(?:(?:cipher|simple|plain)[ \\t]+)?)${secretValue}`,
    'gi',
  ),
];

export function maskSecrets(text: string): string {
  let masked = text;
  for (const [pattern, replacement] of assignmentRules) masked = masked.replace(pattern, replacement);
  masked = masked.replace(communityAssignment, '$1***$2');
  for (const pattern of cliRules) masked = masked.replace(pattern, '$1$2***$3');
  return masked;
}

import { describe, expect, it } from 'vitest';
import cases from '../../shell/maskSecrets.cases.json';
import { REDACTION_MARKER as M, redactObject, redactText, secretMasker, secretsIn } from './index';

describe('redactText', () => {
  it.each([
    ['password with "="', 'password=hunter2 next', `password=${M} next`],
    ['password with ":" and single quotes', "password: 'x'", `password: "${M}"`],
    ['bearer header', 'Authorization: Bearer abc.def-ghi', `Authorization: Bearer ${M}`],
    ['lower-case bearer', 'authorization=bearer t0k', `authorization=Bearer ${M}`],
    ['URL credentials', 'see https://admin:s3cret@nms.example/api/v1 now', `see https://${M}@nms.example/api/v1 now`],
    ['cipher password', 'local-user a password cipher %^%#abc', `local-user a password cipher ${M}`],
    ['snmp-agent community', 'snmp-agent community read cipher %^%#Zx1', `snmp-agent community read ${M}`],
    ['snmp-agent community plain', 'snmp-agent community write priv8', `snmp-agent community write ${M}`],
    ['encrypted password', 'encrypted password $1$abc', `encrypted password ${M}`],
    ['api key with a blank', 'api key = k-123', `api key = ${M}`],
    ['JSON field', '{"token":"abc","x":1}', `{"token":"${M}","x":1}`],
    ['PEM block', 'a\n-----BEGIN EC PRIVATE KEY-----\nMHcC\nAQEE\n-----END EC PRIVATE KEY-----\nb', `a\n${M}\nb`],
    ['PEM block without a type', '-----BEGIN PRIVATE KEY-----\nMII\n-----END PRIVATE KEY-----', M],
  ])('%s', (_name, input, expected) => {
    expect(redactText(input)).toBe(expected);
  });

  // Secrets of device configurations that must not survive, whatever the exact masked form.
  it.each([
    ['snmp-server community public RO', 'public'],
    ['username x password 0 p4ss', 'p4ss'],
    ['enable password en4ble', 'en4ble'],
    ['tacacs-server key 7 k3y7', 'k3y7'],
    ['snmp-agent community read cipher %^%#Zz9', 'Zz9'],
    ['set system root-authentication encrypted-password "$6$salt$hashvalue";', 'hashvalue'],
    ['authentication-key "$9$jk5Fn";', 'jk5Fn'],
    ['    secret "$9$dwb2aUjH"; ## SECRET-DATA', 'dwb2aUjH'],
    ['pre-shared-key cipher psk123', 'psk123'],
    ['ike peer a pre-shared-key simple psk456', 'psk456'],
    ['enable secret 5 $1$mERr$hx5', 'hx5'],
    // Phrasings a model or a device uses for a secret that was set.
    ['Done: the password is set to Adm1n#2024 for user ops.', 'Adm1n#2024'],
    ['The enable secret was changed to R0tated!', 'R0tated!'],
    ['I set the SNMP community to c0mm2024 on KLV-SW12', 'c0mm2024'],
    ['已将 KLV-SW12 的登录密码修改为 Kalv@2024，请妥善保管', 'Kalv@2024'],
    ['团体字是pub2024。', 'pub2024'],
    ['pre-shared key: IkeSecret9', 'IkeSecret9'],
    [' super password role network-admin hash $h$6$Hh9', 'Hh9'],
    [' key authentication cipher $c$3$Rr7==', 'Rr7'],
  ])('%s loses its secret', (input, secret) => {
    const masked = redactText(input);
    expect(masked).not.toContain(secret);
    expect(masked).toContain(M);
  });

  it.each([
    ['password hint text', 'passwordHint is shown to users'],
    ['description words', 'description uplink to core'],
    ['already masked', `password: "${M}"`],
  ])('%s stays', (_name, input) => {
    expect(redactText(input)).toBe(input);
  });

  it('masks a second time without change', () => {
    const once = redactText("password: 'x' Authorization: Bearer t community read cipher q");
    expect(redactText(once)).toBe(once);
  });
});

describe('the secrets of a text, masked where they are quoted', () => {
  // [text, its secrets, a text quoting them in another form, that text masked]
  it.each([
    ['tacacs-server key 7 k3y7', ['k3y7'], 'key k3y7; k3y7x stays', `key ${M}; k3y7x stays`],
    ["password: 'two words'", ['two words'], 'asked for two  words', `asked for ${M}`],
    ['password=hunter2 and Bearer abc.def-42', ['hunter2', 'abc.def-42'], 'hunter2/abc.def-42', `${M}/${M}`],
    ['see https://admin:s3cret@nms.example/api', ['admin:s3cret'], 'as admin:s3cret', `as ${M}`],
    ['snmp-server community  Pub1ic RO', ['Pub1ic'], 'community Pub1ic', `community ${M}`],
    [
      'a\n-----BEGIN EC PRIVATE KEY-----\nMHcC\n-----END EC PRIVATE KEY-----',
      ['-----BEGIN EC PRIVATE KEY-----\nMHcC\n-----END EC PRIVATE KEY-----'],
      'MHcC alone',
      'MHcC alone',
    ],
    ['the password is set to Adm1n#2024', ['Adm1n#2024'], 'login Adm1n#2024', `login ${M}`],
    ['密码已设置为 Huawei@123，请登录', ['Huawei@123'], '用 Huawei@123 登录', `用 ${M} 登录`],
    ['description uplink to core', [], 'uplink to core', 'uplink to core'],
    // A rule's plain-word value is masked where it stands but never spread through the quoting text.
    ['snmp-server community public RO', [], 'the public network', 'the public network'],
    ['I log in with the password you gave me', [], 'you can', 'you can'],
    ['iwconfig shows Encryption key:off; The secret is now stored in Vault', [], 'turn it off, stored', 'turn it off, stored'],
    ['pre-shared key: (not set); Password: (not set)', [], 'not set (not set)', 'not set (not set)'],
    ['token: (none), Cookie: enabled.', [], '(none) enabled.', '(none) enabled.'],
    [`already password: "${M}"`, [], 'x', 'x'],
    // A word of letters is hidden however the answer capitalises it.
    ['password: Letmein', ['Letmein'], 'Letmein: letmein, LETMEIN', `${M}: ${M}, ${M}`],
    // Chinese in a value, with a blank or a sentence after it, is never spread.
    ["password: '交换机 登录'", [], '交换机 登录', '交换机 登录'],
    ['用 local-user admin password irreversible-cipher 命令设置密码，为什么报错？', [], '命令设置密码，为什么报错？', '命令设置密码，为什么报错？'],
  ])('%s', async (text, secrets, quoting, masked) => {
    expect((await secretsIn(text)).sort()).toEqual([...secrets].sort());
    expect(secretMasker(await secretsIn(text))(quoting)).toBe(masked);
  });
});

// The shared table's rows that say which stated values are spread through a whole answer; the core masks the same rows.
describe.each(cases.groups.map((group) => ({ group: group.group, rows: group.cases.filter((row) => 'spread' in row) })).filter(({ rows }) => rows.length))(
  'the values spread through an answer: $group',
  ({ rows }) => {
    it.each(rows)('$input', async ({ input, spread }) => {
      expect((await secretsIn(input)).sort()).toEqual([...(spread as string[])].sort());
      const quoting = `again: ${input} and ${(spread as string[]).join(' ')} (you, off, set)`;
      const masked = secretMasker(await secretsIn(input))(quoting);
      for (const secret of spread as string[]) expect(masked).not.toContain(secret);
      expect(masked).toContain('(you, off, set)');
    });
  },
);

describe('redactObject', () => {
  it('masks sensitive fields whatever they hold and only values inside free text', () => {
    const input = { apiKey: { nested: 'v' }, 'set-cookie': ['a'], snmpCommunity: 'c', passwordHint: 'h', note: 'token=abc def', n: 3 };
    expect(redactObject(input)).toEqual({
      apiKey: M,
      'set-cookie': M,
      snmpCommunity: M,
      passwordHint: 'h',
      note: `token=${M} def`,
      n: 3,
    });
    expect(input.apiKey).toEqual({ nested: 'v' });
  });

  it('copies shared and cyclic structures once', () => {
    const shared = { text: 'password=x' };
    const cyclic: Record<string, unknown> = { a: shared, b: shared, when: new Date(0) };
    cyclic.self = cyclic;
    const copy = redactObject(cyclic) as Record<string, any>;
    expect(copy).not.toBe(cyclic);
    expect(copy.self).toBe(copy);
    expect(copy.a).toBe(copy.b);
    expect(copy.a.text).toBe(`password=${M}`);
    expect(copy.when).toBe(cyclic.when);
    expect(shared.text).toBe('password=x');
  });
});

describe('the English word list', () => {
  // Looked up by halving the list: its first and last words, words the package lists out of order, and words it lacks.
  it.each([
    ['aardvark', []],
    ['zyzzyvas', []],
    ['manlihood', []],
    ['sharrowed', []],
    ['manliness', []],
    ['letmein', ['letmein']],
    ['zzzzzzz', ['zzzzzzz']],
    ['aaaaaaa', ['aaaaaaa']],
  ])('password: %s is spread as %j', async (value, spread) => {
    expect(await secretsIn(`password: ${value}`)).toEqual(spread);
  });

  it('is a chunk of its own, fetched by the masking only when a value needs it', async () => {
    const { build } = await import('vite');
    const built = await build({
      logLevel: 'silent',
      build: { write: false, lib: { entry: new URL('./index.ts', import.meta.url).pathname, formats: ['es'] }, rollupOptions: { external: [] } },
    });
    const chunks = (Array.isArray(built) ? built : [built])
      .flatMap((output) => ('output' in output ? output.output : []))
      .filter((item) => item.type === 'chunk');
    const entry = chunks.find((chunk) => chunk.isEntry)!;
    expect(entry.code).not.toContain('\naardvark\n');
    expect(entry.dynamicImports).toHaveLength(1);
    expect(chunks.find((chunk) => chunk.fileName === entry.dynamicImports[0])!.code).toContain('aardvark');
  });
});

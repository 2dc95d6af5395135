/// <reference types="node" />
import { execFileSync } from 'node:child_process';
import { describe, expect, it, vi } from 'vitest';
import { brandConfig } from './brand';
import { decryptLayers, decryptSecret, encryptSecret, setObfuscationPassphrase, storedSecretMarker } from './secrets';

const passphrase = brandConfig.defaultEncryptionKey;

function opensslEnc(args: string[], input: string): string {
  return execFileSync('openssl', ['enc', '-aes-256-cbc', '-md', 'md5', '-a', '-A', ...args], {
    input,
    encoding: 'utf8',
    stdio: ['pipe', 'pipe', 'ignore'],
  });
}

describe('secret obfuscation', () => {
  vi.spyOn(console, 'error').mockImplementation(() => {});

  it('round-trips texts with a fresh salt each time', () => {
    for (const secret of ['p@ssw0rd', '交换机密码 ✓', ' spaced ', 'x'.repeat(1000)]) {
      const first = encryptSecret(secret);
      const second = encryptSecret(secret);
      expect(first.startsWith('U2FsdGVkX1')).toBe(true);
      expect(first).not.toBe(second);
      expect(decryptSecret(first)).toBe(secret);
      expect(decryptSecret(second)).toBe(secret);
    }
    expect(encryptSecret('')).toBe('');
    expect(encryptSecret(undefined)).toBe('');
    expect(decryptSecret('')).toBe('');
    // The core's marker for a secret this session was not shown goes back as it came, for the core to keep the secret.
    expect(encryptSecret(storedSecretMarker)).toBe(storedSecretMarker);
  });

  it('reads what `openssl enc -aes-256-cbc -md md5 -pass` writes, and the other way round', () => {
    for (const secret of ['Huawei@123', '中文口令', 'a']) {
      const fromOpenssl = opensslEnc(['-pass', `pass:${passphrase}`], secret).trim();
      expect(fromOpenssl.startsWith('U2FsdGVkX1')).toBe(true);
      expect(decryptSecret(fromOpenssl)).toBe(secret);

      const ours = encryptSecret(secret);
      expect(opensslEnc(['-d', '-pass', `pass:${passphrase}`], `${ours}\n`)).toBe(secret);
    }
    // Six runs of the openssl program: generous on a loaded machine.
  }, 60000);

  it('refuses a value made with another passphrase and leaves it to decryptLayers unchanged', () => {
    // A fixed value: with a fresh salt the wrong key passes CBC's padding check about once in 256 tries.
    const foreign = 'U2FsdGVkX1/LCujnGt65ZFhgtOFrFHKYsWic+1QrF6U=';
    expect(decryptSecret(foreign, 'another passphrase')).toBe('secret-value');
    expect(() => decryptSecret(foreign)).toThrow('解密失败');
    expect(decryptLayers(foreign)).toBe(foreign);
    // Made with another passphrase; under this one its last byte reads as a padding length, which is all the
    // library's own unpadding looks at, so it used to "open" into '"M*'. The whole padding refuses it.
    const noise = 'U2FsdGVkX1/2setuSkEObHphilcuffxgbYlYTMY4O6s=';
    expect(decryptSecret(noise, 'another passphrase')).toBe('other');
    expect(() => decryptSecret(noise)).toThrow('解密失败');
    expect(decryptLayers(noise)).toBe(noise);
  });

  it('peels up to three layers', () => {
    const layers = (text: string, times: number) => Array.from({ length: times }).reduce<string>((value) => encryptSecret(value), text);
    const cases: Array<[unknown, string | undefined]> = [
      [layers('cisco', 1), 'cisco'],
      [layers('cisco', 2), 'cisco'],
      [layers('cisco', 3), 'cisco'],
      ['plain text', 'plain text'],
      [42, '42'],
      [Number.NaN, undefined],
      [null, undefined],
      [{ a: 1 }, undefined],
    ];
    for (const [input, expected] of cases) expect(decryptLayers(input)).toBe(expected);
    const four = layers('cisco', 4);
    const afterThree = decryptLayers(four)!;
    expect(afterThree.startsWith('U2FsdGVkX1')).toBe(true);
    expect(decryptSecret(afterThree)).toBe('cisco');
  });

  it('uses the installation passphrase once it is set, and the default again when it is cleared', () => {
    try {
      setObfuscationPassphrase('site-specific passphrase');
      const sealed = encryptSecret('v');
      expect(opensslEnc(['-d', '-pass', 'pass:site-specific passphrase'], `${sealed}\n`)).toBe('v');
      // With the wrong passphrase CBC padding still checks out about once in 256 tries, so the
      // decryption may yield noise instead of failing; it never yields the secret.
      let recovered: string | undefined;
      try {
        recovered = decryptSecret(sealed, passphrase);
      } catch (error) {
        expect(String(error)).toContain('解密失败');
      }
      expect(recovered).not.toBe('v');
    } finally {
      setObfuscationPassphrase('');
    }
    expect(decryptSecret(encryptSecret('v'), passphrase)).toBe('v');
  }, 60000);
});

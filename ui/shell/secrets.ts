// Only the cipher and the encoding it needs: the whole library would weigh on the window's first script.
import AES from 'crypto-js/aes';
import Utf8 from 'crypto-js/enc-utf8';
import NoPadding from 'crypto-js/pad-nopadding';
import { brandConfig } from './brand';

// Secrets in the store files are obfuscated, not encrypted: OpenSSL's salted passphrase format
// (AES-256-CBC, EVP_BytesToKey with MD5) under the installation's obfuscation passphrase, whose
// default is the same on every installation. Anyone with the files and the passphrase reads them.

export const encryptedPrefix = 'U2FsdGVkX1';

/**
 * What the core shows in place of a stored secret this session may not see begins with this text (followed by where
 * the secret is stored; src/platform/secret_members.hpp). The page uses it as it would the secret: the core puts the
 * stored one in where it is used.
 */
export const storedSecretMarker = 'KALVENOR-STORED-SECRET';

export const isStoredSecretMarker = (text: unknown): text is string => typeof text === 'string' && text.startsWith(storedSecretMarker);

let storePassphrase: string = brandConfig.defaultEncryptionKey;

/** The passphrase that obfuscates device credentials and notification secrets on this installation. */
export function obfuscationPassphrase(): string {
  return storePassphrase;
}

/** Installs the installation's passphrase (read from its setting at start); empty restores the default. */
export function setObfuscationPassphrase(passphrase: string | null | undefined): void {
  storePassphrase = passphrase ? passphrase : brandConfig.defaultEncryptionKey;
}

export function encryptSecret(text: string | null | undefined, passphrase: string = storePassphrase): string {
  if (!text) return '';
  // Written back as it was shown, so the core keeps the stored secret it stands for.
  if (isStoredSecretMarker(text)) return text;
  return AES.encrypt(text, passphrase).toString();
}

type Bytes = ReturnType<typeof AES.decrypt>;

// The library's own unpadding trusts the last byte alone, so about one wrong passphrase in two hundred "opened" a
// secret into a few bytes of noise. The whole PKCS#7 padding is checked here, as OpenSSL (and the core) check it.
function withoutPadding(bytes: Bytes): Bytes {
  const size = bytes.sigBytes;
  const byteAt = (i: number) => (bytes.words[i >>> 2] >>> (24 - (i % 4) * 8)) & 0xff;
  const pad = size > 0 && size % 16 === 0 ? byteAt(size - 1) : 0;
  if (pad < 1 || pad > 16) throw new Error('bad padding');
  for (let i = size - pad; i < size; i += 1) if (byteAt(i) !== pad) throw new Error('bad padding');
  bytes.sigBytes = size - pad;
  return bytes;
}

export function decryptSecret(text: string | null | undefined, passphrase: string = storePassphrase): string {
  if (!text) return '';
  let plain: string;
  try {
    plain = withoutPadding(AES.decrypt(text, passphrase, { padding: NoPadding })).toString(Utf8);
  } catch (error) {
    console.error('解密错误:', error);
    throw new Error('解密失败');
  }
  if (!plain) {
    console.error('解密错误:', '解密失败：密钥可能不正确');
    throw new Error('解密失败');
  }
  return plain;
}

/** The plain text of a value that earlier saves may have encrypted up to three times. */
export function decryptLayers(value: unknown, passphrase: string = storePassphrase): string | undefined {
  let text: string;
  if (typeof value === 'string') text = value;
  else if (typeof value === 'number' && Number.isFinite(value)) text = String(value);
  else return undefined;
  for (let layer = 0; layer < 3 && text.startsWith(encryptedPrefix); layer++) {
    let next: string;
    try {
      next = decryptSecret(text, passphrase);
    } catch {
      break;
    }
    if (!next || next === text) break;
    text = next;
  }
  return text;
}

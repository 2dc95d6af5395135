// How secrets are kept on this computer: one text for every place that tells, so the places cannot disagree.
// The store files hold them obfuscated with the passphrase built into the application unless the person set
// their own passphrase; that is not encryption.

export const secretsAtRestZh =
  '设备凭据、模型 API Key、通知密码等机密信息只保存在本机，在存储文件中以应用内置的混淆口令（除非你设置了自己的口令）做混淆处理。这只是防止明文直接可见，并不是加密。请像保护密码一样保护应用数据目录。';

export const secretsAtRestEn =
  'Device credentials, model API keys, notification passwords and similar secrets stay on this computer and are obfuscated in its store files with the passphrase built into the application, unless you set your own. This only keeps them out of plain sight; it is not encryption. Protect the application data folder like a password.';

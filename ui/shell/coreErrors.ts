import { translate } from './i18n';
import type { Language } from './language';

// The core words its errors once, in one language (most in Chinese, a few in English). The interface shows the
// known fixed ones in its own language; anything it does not know is shown as the core wrote it.

interface KnownError {
  pattern: RegExp;
  key: string;
  /** Names of the captured groups, in order. */
  values?: string[];
}

const KNOWN: KnownError[] = [
  { pattern: /^无法连接到 (.+):(\d+)（连接被拒绝，请检查 SSH 服务是否开启、SSH 端口 \d+ 是否正确）$/, key: 'sshRefused', values: ['address', 'port'] },
  { pattern: /^无法连接到 (.+):(\d+)（连接超时或设备离线，请检查设备是否在线、网络是否可达、SSH 端口 \d+ 是否正确）$/, key: 'sshUnreachable', values: ['address', 'port'] },
  { pattern: /^无法连接到 (.+):(\d+)（连接被拒绝，请检查 Telnet 服务与端口）$/, key: 'telnetRefused', values: ['address', 'port'] },
  { pattern: /^无法连接到 (.+):(\d+)（连接超时或设备离线，请检查 Telnet 服务与端口）$/, key: 'telnetUnreachable', values: ['address', 'port'] },
  { pattern: /^Failed to connect to (.+):(\d+): Connection refused$/, key: 'refused', values: ['address', 'port'] },
  { pattern: /^Failed to connect to (.+):(\d+)$/, key: 'unreachable', values: ['address', 'port'] },
  { pattern: /^SSH 握手失败，目标: (.+)（请确认设备已开启 SSH 服务）$/, key: 'handshake', values: ['address'] },
  { pattern: /^密码认证失败，目标: (.+)（请检查用户名和密码是否正确）$/, key: 'password', values: ['address'] },
  { pattern: /^私钥认证失败，目标: (.+)（请检查私钥格式和权限）$/, key: 'privateKey', values: ['address'] },
  { pattern: /^认证失败，目标: (.+)$/, key: 'authentication', values: ['address'] },
  { pattern: /^未提供认证方式，请配置密码或私钥$/, key: 'noAuthentication' },
  { pattern: /^无效的地址 (.+)$/, key: 'badAddress', values: ['address'] },
  { pattern: /^No output received from device$/, key: 'noOutput' },
  { pattern: /^Command exited with status (\d+)$/, key: 'exitStatus', values: ['status'] },
  { pattern: /^用户名或密码错误$/, key: 'badCredentials' },
  { pattern: /^当前用户缺少权限: (.+)$/, key: 'missingPermission', values: ['permission'] },
  { pattern: /^当前密码不正确。$/, key: 'wrongCurrentPassword' },
  { pattern: /^请输入恢复码。$/, key: 'recoveryCodeMissing' },
  { pattern: /^设备缺少 SSH 登录密码或私钥，请检查设备的 SSH 配置。$/, key: 'missingSecret' },
];

/** A known core error in the interface's language (or `language`), else the text unchanged. */
export function coreErrorText(message: string, language?: Language): string {
  const text = message.trim();
  for (const known of KNOWN) {
    const match = known.pattern.exec(text);
    if (!match) continue;
    const values = Object.fromEntries((known.values ?? []).map((name, index) => [name, match[index + 1]]));
    return translate(`coreErrors.${known.key}`, values, language);
  }
  return message;
}

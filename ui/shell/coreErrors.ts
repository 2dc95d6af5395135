import { storedValueLabel, translate } from './i18n';
import type { Language } from './language';
import { errorText } from './native';

// The core words its errors and result lines once, in one language (most in Chinese, a few in English). The
// interface shows the known fixed ones in its own language; anything it does not know is shown as the core wrote
// it. A value taken from a text is shown as it stands, unless its name says otherwise: "name:text" is itself a
// core text (a cause inside a failure line), "name:word" one of the core's words in `coreErrors.words`, and
// "name:words" a list of them joined by "、".

export interface KnownError {
  pattern: RegExp;
  key: string;
  /** Names of the captured groups, in order. */
  values?: string[];
}

const SOURCE = '(NetBox|phpIPAM)';
// The start of a server's answer, as the source clients quote it ("空响应" when it was empty).
const PREVIEW = '([\\s\\S]*)';
const known = (pattern: string, key: string, values?: string[]): KnownError => ({ pattern: new RegExp(`^${pattern}$`), key, values });

// The kinds of IPAM objects, as the core names them in its sync and write-back lines (spacing differs by kind).
const OBJECT_KINDS: Array<[string, string]> = [
  ['VLAN 组', 'vlanGroup'],
  ['VLAN ', 'vlan'],
  ['前缀', 'prefix'],
  ['IP ', 'ip'],
];

export const KNOWN_CORE_TEXTS: readonly KnownError[] = [
  // Device connections: SSH and Telnet terminals, one-shot commands, collections.
  known('无法连接到 (.+):(\\d+)（连接被拒绝，请检查 SSH 服务是否开启、SSH 端口 \\d+ 是否正确）', 'sshRefused', ['address', 'port']),
  known('无法连接到 (.+):(\\d+)（连接超时或设备离线，请检查设备是否在线、网络是否可达、SSH 端口 \\d+ 是否正确）', 'sshUnreachable', ['address', 'port']),
  known('无法连接到 (.+):(\\d+)（连接被拒绝，请检查 Telnet 服务与端口）', 'telnetRefused', ['address', 'port']),
  known('无法连接到 (.+):(\\d+)（连接超时或设备离线，请检查 Telnet 服务与端口）', 'telnetUnreachable', ['address', 'port']),
  known('Failed to connect to (.+):(\\d+): Connection refused', 'refused', ['address', 'port']),
  known('Failed to connect to (.+):(\\d+)', 'unreachable', ['address', 'port']),
  known('SSH 握手失败，目标: (.+)（请确认设备已开启 SSH 服务）', 'handshake', ['address']),
  known('SSH handshake failed for (.+)', 'handshake', ['address']),
  known('密码认证失败，目标: (.+)（请检查用户名和密码是否正确）', 'password', ['address']),
  known('Password authentication failed for (.+)', 'password', ['address']),
  known('私钥认证失败，目标: (.+)（请检查私钥格式和权限）', 'privateKey', ['address']),
  known('Private key authentication failed for (.+)', 'privateKey', ['address']),
  known('认证失败，目标: (.+)', 'authentication', ['address']),
  known('Authentication failed for (.+)', 'authentication', ['address']),
  known('未提供认证方式，请配置密码或私钥', 'noAuthentication'),
  known('No authentication method provided', 'noAuthentication'),
  known('无效的地址 (.+)', 'badAddress', ['address']),
  known('创建 SSH 会话失败', 'sessionFailed'),
  known('Failed to create SSH session', 'sessionFailed'),
  known('创建 SSH 通道失败，目标: (.+)', 'channelFailed', ['address']),
  known('Failed to create channel for (.+)', 'channelFailed', ['address']),
  known('请求伪终端失败', 'ptyFailed'),
  known('Failed to request PTY', 'ptyFailed'),
  known('启动 Shell 失败，目标: (.+)', 'shellFailed', ['address']),
  known('Failed to start shell', 'shellStartFailed'),
  known('Failed to execute command on (.+)', 'execFailed', ['address']),
  known('Failed to read stdout from (.+)', 'readFailed', ['address']),
  known('Enable authentication failed', 'enableFailed'),
  known(
    'Host key verification failed for (.+):(\\d+): the server now presents the (\\S+) key (\\S+), which differs from the key recorded in (.+)\\. The connection was refused; if the device\'s key was changed on purpose, remove the line for (.+) from that file and connect again\\.',
    'hostKeyChanged',
    ['address', 'port', 'kind', 'fingerprint', 'file', 'name'],
  ),
  known('Telnet 登录失败：设备拒绝了用户名或密码（请检查设备的登录凭据）', 'telnetLoginRefused'),
  known('Telnet 登录失败：设备要求输入用户名，但未提供用户名', 'telnetNeedsUserName'),
  known('Telnet 登录失败：设备要求输入密码，但未提供密码', 'telnetNeedsPassword'),
  known('Telnet 登录超时：未等到设备提示符（请检查登录提示与登录凭据）', 'telnetLoginTimedOut'),
  known('No output received from device', 'noOutput'),
  known('Command exited with status (\\d+)', 'exitStatus', ['status']),
  known('设备缺少 SSH 登录密码或私钥，请检查设备的 SSH 配置。', 'missingSecret'),
  // The device list's gate.
  known('设备名称不能为空', 'deviceNameBlank'),
  known('管理地址“([\\s\\S]*)”不是有效的 IPv4/IPv6 地址或主机名', 'deviceAddressInvalid', ['address']),
  known('无法读取已迁移的设备凭据，请检查本机凭据库或重新配置设备连接。', 'credentialsUnreadable'),
  known('配置输出不完整：未检测到 return 结束标记或设备提示符', 'configCutReturn'),
  known('配置输出不完整：未检测到 end 结束标记或设备提示符', 'configCutEnd'),
  known('配置输出不完整：未检测到设备提示符', 'configCutPrompt'),
  known('Timeout: no response from (.+) within (\\d+) s', 'snmpTimeout', ['address', 'seconds']),
  known('SNMPv2c 缺少团体名', 'snmpNoCommunity'),
  known('SNMPv3 缺少用户名', 'snmpNoUser'),
  known('SNMPv3 authPriv 缺少加密密码', 'snmpNoPrivPassword'),
  known('SNMPv3 (authPriv|authNoPriv) 缺少认证密码', 'snmpNoAuthPassword', ['level']),
  known('端口 (.+) 均无响应', 'probePortsSilent', ['ports']),
  known('端口 (\\d+) 可达，延迟 (\\d+)ms', 'probePortReached', ['port', 'ms']),
  known('ICMP 可达，延迟 (\\d+)ms', 'probeIcmpReached', ['ms']),

  // Sign-in, accounts and permissions.
  known('用户名或密码错误', 'badCredentials'),
  known('用户名或恢复码错误。', 'badRecovery'),
  known('当前用户缺少权限: (.+)', 'missingPermission', ['permission']),
  known('请先登录后再操作。', 'signInFirst'),
  known('无法验证该会话，未予采用。请重新登录。', 'unverifiableSession'),
  known('管理员已初始化', 'alreadyInitialised'),
  known('当前密码不正确。', 'wrongCurrentPassword'),
  known('旧密码不正确。', 'wrongOldPassword'),
  known('修改当前账号密码必须输入旧密码。', 'oldPasswordNeeded'),
  known('当前管理员账号不存在或已禁用。', 'managerGone'),
  known('请输入恢复码。', 'recoveryCodeMissing'),
  known('密码至少 8 位，并需包含大写、小写、数字、特殊字符中的至少 3 类。', 'passwordTooShort'),
  known('密码需包含大写、小写、数字、特殊字符中的至少 3 类。', 'passwordTooFewClasses'),
  known('尝试次数过多，请在 (\\d+) 秒后重试。', 'tooManyAttempts', ['seconds']),
  known('密码校验繁忙，请稍后重试。', 'hashingBusy'),
  known('无法识别的密码哈希：只接受 Argon2 的 PHC 格式。', 'unreadablePasswordHash'),
  known('密码哈希的计算参数超出允许范围（内存至多 (\\d+) KiB，迭代至多 (\\d+) 次，并行度至多 (\\d+)）。', 'passwordHashTooCostly', ['memory', 'passes', 'lanes']),

  // IP addresses as the IPAM store reads them.
  known('CIDR 掩码无效: (.+)', 'ipam.badMask', ['value']),
  known('IPv4 掩码长度无效: (.+)', 'ipam.badIpv4Length', ['value']),
  known('IPv6 掩码长度无效: (.+)', 'ipam.badIpv6Length', ['value']),
  known('CIDR 格式无效: (.+)', 'ipam.badCidrValue', ['value']),
  known('CIDR 格式无效', 'ipam.badCidr'),
  known('地址格式无效', 'ipam.badAddressForm'),
  known('invalid IP address syntax', 'ipam.badAddressSyntax'),
  known('暂不支持 IPv6 范围计算', 'ipam.noIpv6Ranges'),
  known('IP 范围起始地址不能大于结束地址', 'ipam.rangeReversed'),
  known('数据源密钥必须加密后保存', 'ipam.secretsInClear'),
  known('已保存的数据源密钥为加密形式，请求需携带数据源配置', 'ipam.secretsEncrypted'),

  // Scans.
  known('扫描完成：新增 (\\d+) 条，更新 (\\d+) 条，失败 (\\d+) 条', 'ipam.scanDone', ['added', 'updated', 'failed']),
  known('扫描范围过大（(\\d+) 个地址），当前限制最多 (\\d+) 个地址', 'ipam.scanTooLarge', ['size', 'limit']),
  known('端口扫描完成：未发现开放 TCP 端口，结果已追加到 (.+) 的描述信息中', 'ipam.portScanNone', ['address']),
  known('端口扫描完成：发现 (\\d+) 个开放 TCP 端口，结果已追加到 (.+) 的描述信息中', 'ipam.portScanFound', ['count', 'address']),
  known('未找到对应的 IP 记录', 'ipam.noAddressRecord'),
  known('请输入有效的 IPv4 地址', 'ipam.badTraceAddress'),

  // A synchronisation from NetBox or phpIPAM: one line per source and per object that did not go in.
  known('NetBox 已跳过：未启用或配置不完整', 'ipam.netboxSkipped'),
  known('phpIPAM 已跳过：未启用或配置不完整', 'ipam.phpipamSkipped'),
  known(`${SOURCE} 未启用或配置不完整`, 'ipam.sourceNotReady', ['source']),
  known(`${SOURCE} 同步失败: ([\\s\\S]+)`, 'ipam.sourceFailed', ['source', 'reason:text']),
  ...OBJECT_KINDS.map(([kind, id]) => known(`${SOURCE} ${kind}处理失败: ([\\s\\S]+)`, `ipam.objectFailed.${id}`, ['source', 'reason:text'])),
  known('NetBox (前缀|IP) (.+)（VRF (.+)）已跳过：远端存在多个匹配对象（不同 VRF）', 'ipam.vrfSkipped', ['kind:word', 'key', 'vrf:word']),
  known('NetBox (前缀|IP) (.+) 存在于多个 VRF（(.+)），本地只保留 VRF (.+) 的一条并标记为冲突', 'ipam.vrfConflict', ['kind:word', 'key', 'vrfs:words', 'vrf:word']),
  known('NetBox IP 拉取 (\\d+) 条', 'ipam.netboxFetched', ['count']),
  known('NetBox 同步完成', 'ipam.netboxDone'),
  known('phpIPAM 同步完成（范围同步依赖外部系统能力，v1.0.4 暂不自动导入范围）', 'ipam.phpipamDone'),
  known('缺少 VLAN 编号', 'ipam.missingVlanNumber'),
  known('缺少 (id|ip|prefix|address|subnet|mask|VLAN ID)', 'ipam.missingField', ['field']),
  known('外部引用对应的 VLAN 不存在', 'ipam.boundVlanGone'),
  known('外部引用对应的 IP 地址不存在', 'ipam.boundAddressGone'),
  known('外部引用对应的 VLAN 组不存在', 'ipam.boundGroupGone'),

  // Why a source could not be read: the server's answer, paging, sign-in.
  known('NetBox 分页返回了重复的 next URL，已中止以避免死循环: (.+)', 'ipam.pageLoop', ['url']),
  known('NetBox 分页页数异常，已中止以避免长时间卡住', 'ipam.tooManyPages'),
  known('NetBox IP 地址分页未取全：期望 (\\d+) 条，实际拉取 (\\d+) 条', 'ipam.pagesShort', ['expected', 'fetched']),
  known(`${SOURCE} 请求失败: (.+?)，([\\s\\S]+)`, 'ipam.requestFailed', ['source', 'url', 'cause']),
  known(`读取 ${SOURCE} 响应失败: (.+?)，([\\s\\S]+)`, 'ipam.readFailed', ['source', 'url', 'cause']),
  known(
    '([\\s\\S]+)。请确认 phpIPAM 应用安全选择的是 SSL with App code token，并填写该应用的 App代码；如果该应用使用的是 User token / SSL with User token，请在本软件中切换到对应模式并填写用户名密码。',
    'ipam.appCodeHint',
    ['reason:text'],
  ),
  known('([\\s\\S]+)。请确认 phpIPAM 应用安全选择的是 User token / SSL with User token，并在本软件中填写 phpIPAM 用户名和密码。', 'ipam.userTokenHint', ['reason:text']),
  known(`${SOURCE} 返回错误状态: (.+?)，URL: (.+?)，Content-Type: (.*?)，响应预览: ${PREVIEW}`, 'ipam.badStatus', ['source', 'status', 'url', 'type', 'preview:text']),
  known(`NetBox 返回了非 JSON 响应。URL: (.+?)，Content-Type: (.*?)，响应预览: ${PREVIEW}`, 'ipam.netboxNotJson', ['url', 'type', 'preview:text']),
  known(
    `phpIPAM 返回了非 JSON 响应，请确认 URL 指向 API 入口且 App ID / Token 正确。URL: (.+?)，Content-Type: (.*?)，响应预览: ${PREVIEW}`,
    'ipam.phpipamNotJson',
    ['url', 'type', 'preview:text'],
  ),
  known('phpIPAM 用户令牌认证请求失败: (.+?)，([\\s\\S]+)', 'ipam.userTokenRequestFailed', ['url', 'cause']),
  known('读取 phpIPAM 用户令牌认证响应失败: (.+?)，([\\s\\S]+)', 'ipam.userTokenReadFailed', ['url', 'cause']),
  known(
    `phpIPAM 用户令牌认证失败: (.+?)，URL: (.+?)，Content-Type: (.*?)，响应预览: ${PREVIEW}。请检查 phpIPAM 用户名/密码是否正确，以及该账号是否有权限访问 API。`,
    'ipam.userTokenRefused',
    ['status', 'url', 'type', 'preview:text'],
  ),
  known(`phpIPAM 用户令牌认证失败: (.+?)，URL: (.+?)，Content-Type: (.*?)，响应预览: ${PREVIEW}`, 'ipam.userTokenFailed', ['status', 'url', 'type', 'preview:text']),
  known(`phpIPAM 用户令牌认证返回了非 JSON 响应。URL: (.+?)，Content-Type: (.*?)，响应预览: ${PREVIEW}`, 'ipam.userTokenNotJson', ['url', 'type', 'preview:text']),
  known(`phpIPAM 用户令牌认证成功，但响应里没有返回 token。URL: (.+?)，响应预览: ${PREVIEW}`, 'ipam.userTokenMissing', ['url', 'preview:text']),
  known('phpIPAM API 返回失败', 'ipam.apiFailed'),
  known('空响应', 'ipam.emptyResponse'),
  known(
    'phpIPAM 要求 HTTPS，已自动切换到 (.+?) 重试，但连接被拒绝。通常表示目标主机的 HTTPS 端口没有服务在监听，或被防火墙/安全策略直接拒绝。请确认 phpIPAM 服务器已正确启用 HTTPS，或者把真实可用的 HTTPS 端口写进 URL。',
    'ipam.httpsRefused',
    ['url'],
  ),
  known(
    'phpIPAM 要求 HTTPS，已自动切换到 (.+?) 重试，但 HTTPS 握手/连接超时。通常表示 phpIPAM 服务器启用了“API 必须使用 SSL”，但 443（或你填写的 HTTPS 端口）没有真正提供可用的 TLS 服务。请在 phpIPAM 服务器上修复 HTTPS，或确认正确的 HTTPS 端口后把端口写进 URL。',
    'ipam.httpsTimedOut',
    ['url'],
  ),
  known('phpIPAM 要求 HTTPS，已自动切换到 (.+?) 重试，但仍然失败: ([\\s\\S]+)', 'ipam.httpsFailed', ['url', 'reason:text']),

  // A write-back: its preview, one line per item, and its execution.
  known('本地 VLAN 组缺少 slug，无法在 NetBox 中新建', 'ipam.groupWithoutSlug'),
  known(`${SOURCE} VLAN 组不存在: (.+)`, 'ipam.remoteGroupMissing', ['source', 'name']),
  known('phpIPAM 前缀新建需要 sectionId，本地模型未提供', 'ipam.sectionIdNeeded'),
  known('本地 IP 记录缺少 prefix_cidr，无法在 phpIPAM 中创建', 'ipam.prefixNeeded'),
  known('phpIPAM 父 subnet 未唯一解析: (.+)', 'ipam.parentAmbiguous', ['prefix']),
  known('phpIPAM 父 subnet 未找到，无法创建地址', 'ipam.parentMissing'),
  known('远端存在多个匹配对象（不同 VRF），本条未执行', 'ipam.severalVrfs'),
  known('已保存 external_ref，但远端对象未找到，已回退到自然键匹配', 'ipam.boundFallback'),
  known('远端对象缺少 ID，无法更新', 'ipam.remoteWithoutId'),
  known('命中 (\\d+) 个远端对象，无法唯一定位', 'ipam.ambiguousMatch', ['count']),
  known('未匹配到远端对象，且当前未启用“允许新建未绑定对象”', 'ipam.unmatched'),
  known('缺失记录 (.+)', 'ipam.missingRecordTitle', ['id']),
  known('本地记录不存在或已被删除', 'ipam.recordGone'),
  known('执行时本地记录不存在', 'ipam.recordGoneAtExecution'),
  known('仅允许 review_status = approved 的记录参与反写', 'ipam.onlyApproved'),
  known('source_status = conflict 的记录不能参与反写，请先处理冲突', 'ipam.conflictNotWritten'),
  known('NetBox OPTIONS 请求失败: (.+)', 'ipam.optionsFailed', ['url']),
  known(`NetBox OPTIONS 返回错误状态: (.+?)，URL: (.+?)，响应预览: ${PREVIEW}`, 'ipam.optionsBadStatus', ['status', 'url', 'preview:text']),
  known('解析 NetBox OPTIONS 响应失败: (.+)', 'ipam.optionsUnreadable', ['url']),
  known('NetBox (prefix|IP) 创建缺少必填字段: (.+)', 'ipam.requiredFields', ['kind', 'fields']),
  known('phpIPAM OPTIONS 请求失败: (.+)', 'ipam.phpipamOptionsFailed', ['url']),
  known('phpIPAM 控制器不可用: (.+)', 'ipam.controllerMissing', ['controller']),
  known('预检查结果已变化，本条未执行，请重新预检查', 'ipam.changedSincePreview'),
  known(`${SOURCE} 写回成功，但回查未找到远端对象`, 'ipam.writtenNotFound', ['source']),
  known(`${SOURCE} 写回成功，但回查命中了多个远端对象`, 'ipam.writtenAmbiguous', ['source']),
  known(`${SOURCE} 写回成功，但响应和回查结果都缺少远端 ID`, 'ipam.writtenWithoutId', ['source']),
  known(`${SOURCE} 写回成功，但保存 external_ref 失败: ([\\s\\S]+)`, 'ipam.writtenRefNotSaved', ['source', 'reason:text']),
  known(`${SOURCE} external_ref 已创建并回填`, 'ipam.refCreated', ['source']),
  known(`${SOURCE} external_ref 已刷新`, 'ipam.refRefreshed', ['source']),
  known(`${SOURCE} 写入请求失败: (.+)`, 'ipam.writeRequestFailed', ['source', 'url']),
  known(`${SOURCE} 写入失败: (.+?)，URL: (.+?)，响应预览: ${PREVIEW}`, 'ipam.writeFailed', ['source', 'status', 'url', 'preview:text']),
  known('解析 NetBox 写入响应失败: (.+)', 'ipam.writeUnreadable', ['url']),
  ...OBJECT_KINDS.map(([kind, id]) => known(`缺少 ${SOURCE} ${kind === 'IP ' ? 'IP 地址' : kind}远端 ID`, `ipam.missingRemoteId.${id}`, ['source'])),
  known('前缀格式无效: (.+)', 'ipam.badPrefix', ['prefix']),
  known('NetBox 不支持当前本地状态值“(.+)”，本次已忽略 status 字段', 'ipam.netboxStatusIgnored', ['status']),
  known('phpIPAM 地址状态仅在本地 status 为数字标签 ID 时回写；当前值“(.+)”已忽略', 'ipam.phpipamStatusIgnored', ['status']),

  // The NetBox device import and a device's configuration from NetBox.
  known('成功同步 (\\d+) 台设备', 'netbox.synced', ['count']),
  known('成功同步 (\\d+) 台设备，跳过 (\\d+) 台', 'netbox.syncedSkipping', ['count', 'skipped']),
  known('设备 (.+): 字段 (.+) 无法读取', 'netbox.fieldUnreadable', ['name', 'field']),
  known('设备 (.+): 记录无法读取', 'netbox.recordUnreadable', ['name']),
  known('NetBox pagination exceeded (\\d+) pages', 'netbox.tooManyPages', ['count']),
  known('NetBox cable pagination exceeded (\\d+) pages', 'netbox.tooManyCablePages', ['count']),
  known('Failed to send request to NetBox', 'netbox.sendFailed'),
  known('Failed to send cable request to NetBox', 'netbox.cableSendFailed'),
  known('Failed to read NetBox API response', 'netbox.readFailed'),
  known('Failed to read NetBox cable response', 'netbox.cableReadFailed'),
  known('NetBox API error: (.+?) - ([\\s\\S]*)', 'netbox.apiError', ['status', 'body']),
  known('NetBox cable API error: (.+?) - ([\\s\\S]*)', 'netbox.cableApiError', ['status', 'body']),
  known('Failed to parse NetBox API response\\. Response: ([\\s\\S]*)', 'netbox.unreadable', ['body']),
  known('Failed to parse NetBox cable response', 'netbox.cableUnreadable'),
  known('必须提供设备 ID 或名称', 'netbox.nameNeeded'),
  known('设备查找失败: (.+)', 'netbox.searchFailed', ['status']),
  known('Failed to search device by name', 'netbox.searchSendFailed'),
  known('Failed to parse search response', 'netbox.searchUnreadable'),
  known('查询响应格式错误', 'netbox.searchMalformed'),
  known('未找到设备', 'netbox.deviceNotFound'),
  known('获取设备详情失败: (.+)', 'netbox.detailFailed', ['status']),
  known('Failed to get device details', 'netbox.detailSendFailed'),
  known('Failed to parse device details', 'netbox.detailUnreadable'),
  known('成功获取渲染配置', 'netbox.renderedConfig'),
  known('成功从 local_context_data 获取配置', 'netbox.localContextConfig'),
  known('成功从 config_context 获取配置', 'netbox.configContextConfig'),
  known('该设备在 NetBox 中没有配置数据', 'netbox.noConfig'),
];

function valueOf(spec: string, captured: string | undefined, language?: Language): [string, string] {
  const [name, kind] = spec.split(':');
  const value = captured ?? '';
  if (kind === 'text') return [name, coreErrorText(value, language)];
  if (kind === 'word') return [name, storedValueLabel('coreErrors.words', value, language)];
  if (kind === 'words') {
    const words = value.split('、').map((word) => storedValueLabel('coreErrors.words', word, language));
    return [name, words.join(translate('coreErrors.listJoiner', {}, language))];
  }
  return [name, value];
}

/** A known core text in the interface's language (or `language`), else the text unchanged. */
export function coreErrorText(message: string, language?: Language): string {
  const text = message.trim();
  for (const entry of KNOWN_CORE_TEXTS) {
    const match = entry.pattern.exec(text);
    if (!match) continue;
    const values = Object.fromEntries((entry.values ?? []).map((spec, index) => valueOf(spec, match[index + 1], language)));
    return translate(`coreErrors.${entry.key}`, values, language);
  }
  return message;
}

/** Every line of a multi-line core text, each shown through `coreErrorText`. */
export const coreLinesText = (lines: readonly string[], language?: Language): string[] => lines.map((line) => coreErrorText(line, language));

/** An error as the user reads it: a known core text in the interface's language (or `language`), else its own words. */
export const shownError = (error: unknown, language?: Language): string => coreErrorText(errorText(error), language);

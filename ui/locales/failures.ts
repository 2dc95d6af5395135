import { coreTextsZh } from './coreTexts';

// Chinese texts of the core's failures, loaded with the first failure shown (ui/shell/coreErrors.ts) or with the
// session: the sign-in screen paints without them.
export const failuresZh = {
  coreErrors: {
    ...coreTextsZh,
    sshRefused: '无法连接到 {{address}}:{{port}}（连接被拒绝，请检查 SSH 服务是否开启、SSH 端口 {{port}} 是否正确）',
    sshUnreachable: '无法连接到 {{address}}:{{port}}（连接超时或设备离线，请检查设备是否在线、网络是否可达、SSH 端口 {{port}} 是否正确）',
    telnetRefused: '无法连接到 {{address}}:{{port}}（连接被拒绝，请检查 Telnet 服务与端口）',
    telnetUnreachable: '无法连接到 {{address}}:{{port}}（连接超时或设备离线，请检查 Telnet 服务与端口）',
    refused: '无法连接到 {{address}}:{{port}}（连接被拒绝，端口上没有服务）',
    unreachable: '无法连接到 {{address}}:{{port}}（连接超时或网络不可达）',
    connectionRefused: '连接被拒绝（端口上没有服务）',
    connectionTimedOut: '连接超时',
    connectionFailed: '连接失败: {{reason}}',
    handshake: 'SSH 握手失败，目标: {{address}}（请确认设备已开启 SSH 服务）',
    password: '密码认证失败，目标: {{address}}（请检查用户名和密码是否正确）',
    privateKey: '私钥认证失败，目标: {{address}}（请检查私钥格式和权限）',
    keyRefused: '私钥认证失败，目标: {{address}}（服务器拒绝了 {{algorithm}} 密钥）',
    authentication: '认证失败，目标: {{address}}',
    noAuthentication: '未提供认证方式，请配置密码或私钥',
    badAddress: '无效的地址 {{address}}',
    noOutput: '设备没有返回任何输出',
    deviceClosed: '设备在执行“{{command}}”时关闭了连接',
    exitStatus: '命令以状态 {{status}} 退出',
    badCredentials: '用户名或密码错误',
    missingPermission: '当前用户缺少权限: {{permission}}',
    wrongCurrentPassword: '当前密码不正确。',
    recoveryCodeMissing: '请输入恢复码。',
    missingSecret: '设备缺少 SSH 登录密码或私钥，请检查设备的 SSH 配置。',
    deviceNameBlank: '设备名称不能为空',
    deviceAddressInvalid: '管理地址“{{address}}”不是有效的 IPv4/IPv6 地址或主机名',
  },
};

// Texts of the IPAM source settings dialog. The source notices of the IP page are Chinese in both languages
// (ui/ipam/sources.ts); mode names and hints are the server's own vocabulary.

export const ipamSourcesZh = {
  title: '数据源设置',
  subtitle: '配置外部 IPAM 连接与认证方式',
  close: '关闭数据源设置',
  cancel: '取消',
  save: '保存',
  saving: '保存中...',
  enabled: '启用',
  url: 'URL',
  token: 'Token',
  appId: 'App ID',
  authMode: '认证方式',
  username: 'phpIPAM 用户名',
  password: 'phpIPAM 密码',
  appCode: 'App代码',
  verifyTls: '校验服务器证书',
  verifyTlsOff: '不校验证书时，路径上的任何人都能冒充服务器并取得令牌，仅用于自签名的内网服务器。',
  modes: {
    user_token: 'User token',
    ssl_user_token: 'SSL with User token',
    ssl_app_code_token: 'SSL with App code token（推荐）',
  },
  hints: {
    user_token: '对应 phpIPAM 的“User token”。这里会先用 phpIPAM 用户名/密码调用 /user/ 换取临时 token，通常填写 http URL。',
    ssl_user_token: '对应 phpIPAM 的“SSL with User token”。这里同样先用 phpIPAM 用户名/密码调用 /user/ 换取临时 token，并要求 phpIPAM 服务器可通过 https 访问。',
    ssl_app_code_token: '对应 phpIPAM 的“SSL with App code token”。这里直接使用 App ID + App代码，并优先使用 https URL；如果服务器允许不安全 API，也可使用 http。',
  },
};

export const ipamSourcesEn: typeof ipamSourcesZh = {
  title: 'Data Sources',
  subtitle: 'External IPAM connections and authentication',
  close: 'Close data source settings',
  cancel: 'Cancel',
  save: 'Save',
  saving: 'Saving...',
  enabled: 'Enable',
  url: 'URL',
  token: 'Token',
  appId: 'App ID',
  authMode: 'Authentication',
  username: 'phpIPAM user name',
  password: 'phpIPAM password',
  appCode: 'App code',
  verifyTls: 'Verify server certificate',
  verifyTlsOff: 'Without the check anyone on the path can pose as the server and take the token; use it only for self-signed internal servers.',
  modes: {
    user_token: 'User token',
    ssl_user_token: 'SSL with User token',
    ssl_app_code_token: 'SSL with App code token (recommended)',
  },
  hints: {
    user_token: 'phpIPAM "User token": the phpIPAM user name and password are exchanged at /user/ for a temporary token; usually an http URL.',
    ssl_user_token: 'phpIPAM "SSL with User token": the user name and password are exchanged at /user/ for a temporary token; the server must be reachable over https.',
    ssl_app_code_token: 'phpIPAM "SSL with App code token": the App ID and App code are used directly; prefer an https URL, or http where the server allows an insecure API.',
  },
};

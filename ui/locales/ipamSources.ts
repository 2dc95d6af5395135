// Texts of the IPAM source settings dialog and of the notices of its synchronisation and saving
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
    ssl_user_token:
      '对应 phpIPAM 的“SSL with User token”。这里同样先用 phpIPAM 用户名/密码调用 /user/ 换取临时 token，并要求 phpIPAM 服务器可通过 https 访问。',
    ssl_app_code_token:
      '对应 phpIPAM 的“SSL with App code token”。这里直接使用 App ID + App代码，并优先使用 https URL；如果服务器允许不安全 API，也可使用 http。',
  },
  notices: {
    netboxNotReady: 'NetBox 未配置完成',
    netboxNotReadyMessage: '请先启用并填写 NetBox 的 URL 和 Token。',
    phpipamNotReady: 'phpIPAM 未配置完成',
    phpipamNotReadyMessage: '请先启用并填写 phpIPAM 的 URL、App ID，以及与认证方式匹配的用户名密码或 App代码。',
    noSource: '暂无可同步数据源',
    noSourceMessage: '请先在数据源设置中配置并启用 NetBox 或 phpIPAM。',
    syncDone: '同步完成',
    syncDoneWithErrors: '同步完成（含异常）',
    syncCounts: '新增 {{added}}，更新 {{updated}}，冲突 {{conflicts}}，失败 {{failed}}',
    syncSkipped: '，跳过 {{skipped}}',
    syncRemoved: '，远端已删除 {{removed}}',
    syncFailed: '同步失败',
    saveFailed: '保存失败',
    retryLater: '请稍后重试',
    saved: '保存成功',
    savedMessage: '数据源配置已保存',
  },
};

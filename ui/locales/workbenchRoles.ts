// Texts of the workbench role models section of the models tab.

export const workbenchRolesZh = {
  title: '工作台角色模型与预算',
  noticeTitle: '工作台角色模型',
  note: '默认模型能力：{{context}} Token 上下文、{{output}} Token 输出。请为本地模型填写真实能力；运行时会自动预留推理和安全空间，不会把上下文窗口作为 max_tokens 发送。',
  reuse: '五个角色默认复用当前模型及其能力限制，除非在下方单独覆盖。',
  names: { router: '路由器', planner: '规划器', analysis: '分析器', composer: '回答合成器', verifier: '验证器' },
  columns: {
    role: '角色',
    model: '模型',
    timeout: '超时（秒）',
    context: '上下文上限',
    reasoning: '推理 Token',
    output: '输出上限',
    input: '有效输入',
  },
  inherit: '当前模型（继承）',
  inheritShort: '继承',
  save: '保存角色配置',
  saved: '角色模型与预算已保存。',
  invalid: '角色预算超出允许范围，请检查后重试。',
};

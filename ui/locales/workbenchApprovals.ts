// Texts of the workbench's approval decisions and answer actions.

export const workbenchApprovalsZh = {
  scriptTitle: '执行脚本',
  scriptMessage: '将在以下 {{count}} 台设备上依次执行此脚本：\n{{targets}}\n\n脚本：\n{{script}}',
  scriptConfirm: '执行',
};

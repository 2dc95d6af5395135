// English texts of the workbench's approval decisions and answer actions.
import type { workbenchApprovalsZh } from './workbenchApprovals';

export const workbenchApprovalsEn: typeof workbenchApprovalsZh = {
  scriptTitle: 'Execute Script',
  scriptMessage: 'This script will run on the following {{count}} device(s), one after another:\n{{targets}}\n\nScript:\n{{script}}',
  scriptConfirm: 'Execute',
};

// English texts of the workbench role models section of the models tab.
import type { workbenchRolesZh } from './workbenchRoles';

export const workbenchRolesEn: typeof workbenchRolesZh = {
  title: 'Workbench Role Models and Budgets',
  noticeTitle: 'Workbench Role Models',
  note: 'Default model capability: {{context}} context tokens and {{output}} output tokens. Set local models to their actual limits; context is never sent as max_tokens.',
  reuse: 'The five roles reuse the active model and its limits unless overridden below.',
  names: { router: 'Router', planner: 'Planner', analysis: 'Analyzer', composer: 'Composer', verifier: 'Verifier' },
  columns: {
    role: 'Role',
    model: 'Model',
    timeout: 'Timeout (s)',
    context: 'Context cap',
    reasoning: 'Reasoning tokens',
    output: 'Output cap',
    input: 'Effective input',
  },
  inherit: 'Active model (inherit)',
  inheritShort: 'inherit',
  save: 'Save role settings',
  saved: 'Role models and budgets were saved.',
  invalid: 'A role budget is invalid.',
};

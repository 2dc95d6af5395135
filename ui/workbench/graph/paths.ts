// The paths the agent graph hands a turn to. Each arrives with its own module; until then its node fails
// plainly, and run options may put any path in place.
import type { PathFunction } from './types';

const missing = (name: string): PathFunction => async () => {
  throw new Error(`工作台${name}路径尚未提供`);
};

export const defaultPaths: Record<'general' | 'knowledge' | 'environment' | 'investigation', PathFunction> = {
  general: missing('普通问答'),
  knowledge: missing('知识'),
  environment: missing('环境'),
  investigation: missing('诊断'),
};

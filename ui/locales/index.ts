import { enUS } from './en-US';
import { zhCN } from './zh-CN';

export type { Messages } from './zh-CN';

export const resources = {
  'zh-CN': zhCN,
  'en-US': enUS,
} as const;

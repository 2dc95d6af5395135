import { enUS } from './en-US';
import { failuresZh } from './failures';
import { failuresEn } from './failures.en';
import { signInZh } from './signIn';
import { signInEn } from './signIn.en';
import { zhCN } from './zh-CN';

/** A language's whole table: the sign-in screen's texts, the core's failures' and the pages'. */
export type Messages = typeof signInZh & typeof failuresZh & typeof zhCN;

export const resources: Record<'zh-CN' | 'en-US', Messages> = {
  'zh-CN': { ...signInZh, ...failuresZh, ...zhCN },
  'en-US': { ...signInEn, ...failuresEn, ...enUS },
};

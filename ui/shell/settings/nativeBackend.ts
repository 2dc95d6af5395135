import { hasCore, Store } from '../native';
import type { StoreBackend } from './recordStore';

/** Store files of the core when one answers this page; local storage is the copy and the fallback. */
export const nativeStoreBackend: StoreBackend = {
  openFile: (name) => (hasCore ? Store.load(name) : null),
  local: () => (typeof localStorage === 'undefined' ? null : localStorage),
};

import { brandConfig } from '../brand';
import { type Language, normalizeLanguage } from '../language';
import { RecordStore, type StoreBackend } from './recordStore';

export type Theme = 'light' | 'dark';

/** What the sign-in screen reads of the application settings: the two members that hold no secret. */
export interface Appearance {
  theme: Theme;
  language: Language;
}

const isObject = (value: unknown): value is Record<string, unknown> => typeof value === 'object' && value !== null && !Array.isArray(value);

/** The theme and the language of a stored settings record, each its default when missing or unknown. */
export function appearanceOf(stored: unknown): Appearance {
  const record = isObject(stored) ? stored : {};
  return { theme: record.theme === 'dark' ? 'dark' : 'light', language: normalizeLanguage(record.language) };
}

/** The record of the application settings: the appearance and the whole settings share its queue. */
export function appSettingsRecord(backend: StoreBackend): RecordStore {
  return new RecordStore(backend, {
    file: 'app-settings.json',
    key: 'appSettings',
    localKey: brandConfig.storageKey,
    label: 'app settings',
  });
}

// The theme and the language are any user's own (the sign-in screen's too): they change by themselves, the rest of
// the record written back exactly as it was read. The core lets a user without "settings.manage" change only these
// two, and shows such a user the record without its secrets, which it keeps as stored.
export function createAppearanceStore(store: RecordStore) {
  const update = (members: Partial<Appearance>) => store.update((stored) => ({ ...(isObject(stored) ? stored : {}), ...members })).then(appearanceOf);
  return {
    /** Never fails: unreadable or missing data gives the defaults. */
    async loadAppearance(): Promise<Appearance> {
      return appearanceOf(await store.read().catch(() => undefined));
    },
    updateTheme: (theme: Theme) => update({ theme }),
    updateLanguage: (language: Language) => update({ language }),
  };
}

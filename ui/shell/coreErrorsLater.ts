import { currentLanguage, type Language } from './language';

// The core's text catalogue is no part of the first screen: the sign-in screen and the stores load it with the
// first failure they show, the pages with the session.
const coreErrors = () => import('./coreErrors');

/**
 * `shownError` of ./coreErrors.ts, the catalogue loaded first, with the failure texts of the language shown: the
 * signed-out screens switch the language without the translation library, so it may hold another one's alone.
 */
export async function shownErrorLater(error: unknown, language: Language = currentLanguage()): Promise<string> {
  const [catalogue, { loadTexts }] = await Promise.all([coreErrors(), import('./i18n')]);
  await loadTexts(language);
  return catalogue.shownError(error, language);
}

/** `errorKindOf` of ./coreErrors.ts, the catalogue loaded first. */
export const errorKindLater = async (error: unknown): Promise<string | null> => (await coreErrors()).errorKindOf(error);

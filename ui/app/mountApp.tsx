import { StrictMode } from 'react';
import { flushSync } from 'react-dom';
import { createRoot } from 'react-dom/client';
import type { AppStart } from './App';
import { DialogHost } from './DialogHost';

// The rendering library, the translation library and the application come with the first session (or the first
// dialog or toast shown before one); the signed-out screens are drawn without them.

/**
 * Mounts the application for `start.session` into `container`, in the language the signed-out screens showed; the
 * returned function unmounts it.
 */
export async function mountApp(container: HTMLElement, start: AppStart): Promise<() => void> {
  // Imported here rather than at the top: the translation module waits at its top level for its texts, and the
  // desktop's engine may hand this module out before such a wait in its static imports is over.
  const [{ applyLanguage }, { App }] = await Promise.all([import('../shell/i18n'), import('./App')]);
  const language = await applyLanguage(start.language);
  const root = createRoot(container);
  root.render(
    <StrictMode>
      <App {...start} language={language} />
    </StrictMode>,
  );
  return () => root.unmount();
}

/**
 * Mounts the one dialog and the toasts of the interface into `container`, for the window's whole life; what they
 * show is on the page when this returns.
 */
export function mountDialogHost(container: HTMLElement): void {
  const root = createRoot(container);
  flushSync(() =>
    root.render(
      <StrictMode>
        <DialogHost />
      </StrictMode>,
    ),
  );
}

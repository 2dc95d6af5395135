import { diffConfigs } from './configDiff';

// Compares two configuration versions away from the page's thread; the page ends the worker after the answer or at
// its time limit.

self.onmessage = (event: MessageEvent<{ oldText: string; newText: string }>) => {
  try {
    self.postMessage({ diff: diffConfigs(String(event.data?.oldText ?? ''), String(event.data?.newText ?? '')) });
  } catch (error) {
    // The failure itself crosses (an Error clones whole); the page words it.
    self.postMessage({ error });
  }
};

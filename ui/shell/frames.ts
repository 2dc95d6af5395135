// Work that must not hold the page still: it goes on at the next animation frame, or after a short fallback when
// frames stop (a hidden page, a test without a window).

const FRAME_FALLBACK_MS = 100;

/** Runs `run` once, at the next animation frame or after the fallback interval, whichever comes first. */
export function nextFrame(run: () => void): void {
  let done = false;
  const once = () => {
    if (done) return;
    done = true;
    run();
  };
  if (typeof requestAnimationFrame === 'function') requestAnimationFrame(once);
  setTimeout(once, typeof requestAnimationFrame === 'function' ? FRAME_FALLBACK_MS : 0);
}

/** Resolves at the next animation frame (see `nextFrame`). */
export const frame = (): Promise<void> => new Promise((resolve) => nextFrame(resolve));

import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { turnRing } from './loadingParts';

// The animation frames run by hand: each run takes the callbacks asked for so far.
let waiting = new Map<number, FrameRequestCallback>();
let nextFrame = 0;

function runFrame(now: number) {
  const due = waiting;
  waiting = new Map();
  for (const callback of due.values()) callback(now);
}

beforeEach(() => {
  waiting = new Map();
  vi.stubGlobal('requestAnimationFrame', (callback: FrameRequestCallback) => (waiting.set(++nextFrame, callback), nextFrame));
  vi.stubGlobal('cancelAnimationFrame', (frame: number) => waiting.delete(frame));
});
afterEach(() => vi.unstubAllGlobals());

/** A ring that is on the page for the frames in `onPage` (by index) only. */
function ringOnPage(onPage: boolean[]) {
  let frame = -1;
  const turns: string[] = [];
  const ring = {
    get isConnected() {
      return onPage[frame] ?? false;
    },
    setAttribute: (_name: string, value: string) => turns.push(value),
  };
  return {
    turned: () => (frame++, ring as unknown as SVGGElement),
    turns,
  };
}

describe('the turning ring', () => {
  it.each([
    { case: 'removed before its first frame', onPage: [], turnsShown: 0 },
    { case: 'removed after two frames', onPage: [true, true], turnsShown: 2 },
    { case: 'out of the page for a frame between shown ones', onPage: [true, false, true], turnsShown: 1 },
  ])('asks for no frame once it is not on the page: $case', ({ onPage, turnsShown }) => {
    const ring = ringOnPage(onPage);
    turnRing(ring.turned, 16);
    for (let frame = 0; frame < 10 && waiting.size > 0; frame++) runFrame(frame * 100);
    expect(waiting.size).toBe(0);
    expect(ring.turns).toHaveLength(turnsShown);
  });

  it('turns while shown, a quarter turn per 200 ms, until stopped', () => {
    const ring = ringOnPage(Array(10).fill(true));
    const stop = turnRing(ring.turned, 16);
    const start = performance.now();
    runFrame(start + 200);
    runFrame(start + 400);
    expect(ring.turns).toEqual(['rotate(90.0 16 16)', 'rotate(180.0 16 16)']);
    stop();
    expect(waiting.size).toBe(0);
  });
});

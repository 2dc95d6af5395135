// The lines two texts share, in order, as `diff -u` finds them: a shortest edit script of the two line lists
// (Myers' search from both ends for the middle of the script, in linear space). Before the search the problem is
// made small without changing its answer: a line the other side does not hold at all is set aside, since no common
// subsequence can hold it; what is left is mostly the lines that repeat (" shutdown", "#"). A search that costs more
// than a bound takes the furthest point reached as its middle, as `diff` does without --minimal: the script may then
// be a little longer than the shortest, and the time stays near-linear however much moved.

/** A run of common lines: `count` lines from `oldStart` in the old list and `newStart` in the new. */
export type CommonRun = (count: number, oldStart: number, newStart: number) => void;

/**
 * Both texts' lines as numbers, equal lines equal numbers, and how many distinct lines there are. An open-addressed
 * table keyed by a hash of each line: cheaper than a Map of strings, which grows and rehashes as it fills.
 */
export function numberLines(oldTexts: readonly string[], newTexts: readonly string[]): { a: Int32Array; b: Int32Array; distinct: number } {
  let size = 16;
  while (size < 2 * (oldTexts.length + newTexts.length)) size <<= 1;
  const mask = size - 1;
  const slots = new Int32Array(size).fill(-1);
  const lines: string[] = [];
  const hashes: number[] = [];
  const numberOf = (line: string): number => {
    let hash = 0x811c9dc5;
    for (let at = 0; at < line.length; at += 1) hash = Math.imul(hash ^ line.charCodeAt(at), 0x01000193);
    for (let slot = hash & mask; ; slot = (slot + 1) & mask) {
      const id = slots[slot];
      if (id < 0) {
        slots[slot] = lines.length;
        lines.push(line);
        hashes.push(hash);
        return lines.length - 1;
      }
      if (hashes[id] === hash && lines[id] === line) return id;
    }
  };
  const numbered = (texts: readonly string[]) => {
    const out = new Int32Array(texts.length);
    for (let index = 0; index < texts.length; index += 1) out[index] = numberOf(texts[index]);
    return out;
  };
  const a = numbered(oldTexts);
  const b = numbered(newTexts);
  return { a, b, distinct: lines.length };
}

/** Past this many rounds a search for the middle settles for its furthest point. */
function searchBound(size: number): number {
  let bound = 1;
  for (let rest = size; rest > 0; rest >>= 2) bound <<= 1;
  return Math.max(256, bound);
}

/**
 * Calls `onCommon` for each run of common lines, in order. The lines are numbers (equal lines, equal numbers),
 * each below `distinct`.
 */
export function commonRuns(a: Int32Array, b: Int32Array, distinct: number, onCommon: CommonRun): void {
  const inA = new Uint8Array(distinct);
  const inB = new Uint8Array(distinct);
  for (const line of a) inA[line] = 1;
  for (const line of b) inB[line] = 1;
  const kept = (lines: Int32Array, other: Uint8Array) => {
    const at: number[] = [];
    lines.forEach((line, index) => {
      if (other[line]) at.push(index);
    });
    return Int32Array.from(at);
  };
  const aAt = kept(a, inB);
  const bAt = kept(b, inA);
  const x = aAt.map((index) => a[index]);
  const y = bAt.map((index) => b[index]);

  // Runs of the reduced lists are runs of the whole ones only where no set-aside line fell between.
  let runOld = -1;
  let runNew = -1;
  let runLength = 0;
  const emit: CommonRun = (count, i, j) => {
    for (let k = 0; k < count; k += 1) {
      const [oldIndex, newIndex] = [aAt[i + k], bAt[j + k]];
      if (runLength > 0 && oldIndex === runOld + runLength && newIndex === runNew + runLength) {
        runLength += 1;
        continue;
      }
      if (runLength > 0) onCommon(runLength, runOld, runNew);
      [runOld, runNew, runLength] = [oldIndex, newIndex, 1];
    }
  };
  scriptSearch(x, y, distinct, emit);
  if (runLength > 0) onCommon(runLength, runOld, runNew);
}

/**
 * The lines that occur once in each of x[xLow, xHigh) and y[yLow, yHigh), as [old, new] positions: the longest
 * run of them in the same order.
 */
function orderedUniquePairs(
  x: Int32Array,
  y: Int32Array,
  [xLow, xHigh, yLow, yHigh]: readonly [number, number, number, number],
  scratch: { count: Int32Array; at: Int32Array },
): Array<[number, number]> {
  // Per line: its count in x (low bits) and in y (high bits), and its place in y; cleared again on the way out.
  const { count, at } = scratch;
  for (let i = xLow; i < xHigh; i += 1) count[x[i]] += 1;
  for (let j = yLow; j < yHigh; j += 1) {
    count[y[j]] += 0x10000;
    at[y[j]] = j;
  }
  const pairs: Array<[number, number]> = [];
  for (let i = xLow; i < xHigh; i += 1) if (count[x[i]] === 0x10001) pairs.push([i, at[x[i]]]);
  for (let i = xLow; i < xHigh; i += 1) count[x[i]] = 0;
  for (let j = yLow; j < yHigh; j += 1) count[y[j]] = 0;
  // Longest increasing run of new positions (patience sorting): tails[k] ends the best run of length k + 1.
  const tails: number[] = [];
  const before = new Int32Array(pairs.length).fill(-1);
  pairs.forEach(([, j], index) => {
    let [low, high] = [0, tails.length];
    while (low < high) {
      const mid = (low + high) >> 1;
      if (pairs[tails[mid]][1] < j) low = mid + 1;
      else high = mid;
    }
    if (low > 0) before[index] = tails[low - 1];
    tails[low] = index;
  });
  const run: Array<[number, number]> = [];
  for (let index = tails.length ? tails[tails.length - 1] : -1; index >= 0; index = before[index]) run.push(pairs[index]);
  return run.reverse();
}

/**
 * The common runs of x and y by the middle-snake search, parts kept on a stack of their own. A part whose middle
 * costs more than the bound to find is cut at the lines found once on each side of it that keep their order: in a
 * configuration those are its headers and addresses, which any good script keeps. Only without such lines is the
 * furthest point reached taken as the middle.
 */
function scriptSearch(x: Int32Array, y: Int32Array, distinct: number, emit: CommonRun): void {
  const scratch = { count: new Int32Array(distinct), at: new Int32Array(distinct) };
  const [n, m] = [x.length, y.length];
  const bound = searchBound(n + m + 3);
  // Furthest x on each diagonal k = x - y, forward and backward, at index k + m + 1.
  const forward = new Int32Array(n + m + 3);
  const backward = new Int32Array(n + m + 3);
  const shift = m + 1;
  let splitX = 0;
  let splitY = 0;

  /**
   * The middle of the script of x[xLow, xHigh) against y[yLow, yHigh), both non-empty and with no common end, in
   * splitX and splitY; false when the search stopped at its bound and took the furthest point.
   */
  const middle = (xLow: number, xHigh: number, yLow: number, yHigh: number): boolean => {
    const [lowest, highest] = [xLow - yHigh, xHigh - yLow];
    const [forwardMid, backwardMid] = [xLow - yLow, xHigh - yHigh];
    const odd = ((forwardMid - backwardMid) & 1) !== 0;
    forward[forwardMid + shift] = xLow;
    backward[backwardMid + shift] = xHigh;
    let [fMin, fMax, bMin, bMax] = [forwardMid, forwardMid, backwardMid, backwardMid];
    for (let cost = 1; ; cost += 1) {
      if (fMin > lowest) forward[--fMin - 1 + shift] = -1;
      else fMin += 1;
      if (fMax < highest) forward[++fMax + 1 + shift] = -1;
      else fMax -= 1;
      for (let d = fMax; d >= fMin; d -= 2) {
        const [low, high] = [forward[d - 1 + shift], forward[d + 1 + shift]];
        let i = low >= high ? low + 1 : high;
        let j = i - d;
        while (i < xHigh && j < yHigh && x[i] === y[j]) {
          i += 1;
          j += 1;
        }
        forward[d + shift] = i;
        if (odd && bMin <= d && d <= bMax && backward[d + shift] <= i) {
          [splitX, splitY] = [i, j];
          return true;
        }
      }
      if (bMin > lowest) backward[--bMin - 1 + shift] = 0x7fffffff;
      else bMin += 1;
      if (bMax < highest) backward[++bMax + 1 + shift] = 0x7fffffff;
      else bMax -= 1;
      for (let d = bMax; d >= bMin; d -= 2) {
        const [low, high] = [backward[d - 1 + shift], backward[d + 1 + shift]];
        let i = low < high ? low : high - 1;
        let j = i - d;
        while (i > xLow && j > yLow && x[i - 1] === y[j - 1]) {
          i -= 1;
          j -= 1;
        }
        backward[d + shift] = i;
        if (!odd && fMin <= d && d <= fMax && i <= forward[d + shift]) {
          [splitX, splitY] = [i, j];
          return true;
        }
      }
      if (cost < bound) continue;
      // Too costly: the furthest point either search reached, whichever went further.
      let forwardBest = -1;
      let forwardX = xLow;
      for (let d = fMax; d >= fMin; d -= 2) {
        let i = Math.min(forward[d + shift], xHigh);
        let j = i - d;
        if (j > yHigh) [i, j] = [yHigh + d, yHigh];
        if (i + j > forwardBest) [forwardBest, forwardX] = [i + j, i];
      }
      let backwardBest = 0x7fffffff;
      let backwardX = xHigh;
      for (let d = bMax; d >= bMin; d -= 2) {
        let i = Math.max(xLow, backward[d + shift]);
        let j = i - d;
        if (j < yLow) [i, j] = [yLow + d, yLow];
        if (i + j < backwardBest) [backwardBest, backwardX] = [i + j, i];
      }
      if (xHigh + yHigh - backwardBest < forwardBest - (xLow + yLow)) [splitX, splitY] = [forwardX, forwardBest - forwardX];
      else [splitX, splitY] = [backwardX, backwardBest - backwardX];
      return false;
    }
  };

  // Each part: its common head goes out at once, its common tail after both halves of its middle.
  type Part = [xLow: number, xHigh: number, yLow: number, yHigh: number] | [tailCount: number, tailX: number, tailY: number];
  {
    const parts: Part[] = [[0, n, 0, m]];
    while (parts.length > 0) {
      const part = parts.pop()!;
      if (part.length === 3) {
        emit(part[0], part[1], part[2]);
        continue;
      }
      let [xLow, xHigh, yLow, yHigh] = part;
      const headX = xLow;
      const headY = yLow;
      while (xLow < xHigh && yLow < yHigh && x[xLow] === y[yLow]) {
        xLow += 1;
        yLow += 1;
      }
      if (xLow > headX) emit(xLow - headX, headX, headY);
      let tail = 0;
      while (xHigh > xLow && yHigh > yLow && x[xHigh - 1] === y[yHigh - 1]) {
        xHigh -= 1;
        yHigh -= 1;
        tail += 1;
      }
      if (tail > 0) parts.push([tail, xHigh, yHigh]);
      if (xLow === xHigh || yLow === yHigh) continue;
      const exact = middle(xLow, xHigh, yLow, yHigh);
      const anchors = exact ? [] : orderedUniquePairs(x, y, [xLow, xHigh, yLow, yHigh], scratch);
      if (anchors.length === 0) {
        const [midX, midY] = [splitX, splitY];
        parts.push([midX, xHigh, midY, yHigh], [xLow, midX, yLow, midY]);
        continue;
      }
      // Last first: the stretch after the last anchor, that anchor, the stretch before it, and so on.
      let [nextX, nextY] = [xHigh, yHigh];
      for (let k = anchors.length - 1; k >= 0; k -= 1) {
        const [i, j] = anchors[k];
        parts.push([i + 1, nextX, j + 1, nextY], [1, i, j]);
        [nextX, nextY] = [i, j];
      }
      parts.push([xLow, nextX, yLow, nextY]);
    }
  }
}

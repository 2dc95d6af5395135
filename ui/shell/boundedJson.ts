import { CoreFailure } from './native';

// JSON text from outside the program (local storage, files) is parsed only when its nesting stays within a
// bound, so a crafted value cannot exhaust the stack of whatever walks the result.

export const defaultJsonDepth = 64;

/** The deepest nesting of arrays and objects in a JSON text (strings skipped). */
export function jsonNestingDepth(text: string): number {
  let depth = 0;
  let deepest = 0;
  let inString = false;
  for (let i = 0; i < text.length; i += 1) {
    const c = text.charCodeAt(i);
    if (inString) {
      if (c === 0x5c)
        i += 1; // backslash: skip the escaped character
      else if (c === 0x22) inString = false;
    } else if (c === 0x22) inString = true;
    else if (c === 0x5b || c === 0x7b) deepest = Math.max(deepest, ++depth);
    else if (c === 0x5d || c === 0x7d) depth -= 1;
  }
  return deepest;
}

/**
 * JSON.parse with a nesting bound: a text deeper than `maxDepth` is refused with the failure of the core's kind for it
 * (shown in the interface's language by that kind), anything else as JSON.parse refuses it.
 */
export function parseBoundedJson(text: string, maxDepth: number = defaultJsonDepth): unknown {
  if (jsonNestingDepth(text) > maxDepth) {
    throw new CoreFailure(`JSON nested deeper than ${maxDepth} levels`, 'json.tooDeep', { limit: String(maxDepth) });
  }
  return JSON.parse(text);
}

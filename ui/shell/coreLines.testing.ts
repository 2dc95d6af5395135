import type { CoreLine } from './native';

/** A failure line as the core writes it, its causes given in their places for a table's sake. */
export const coreLine = (text: string, kind: string, places: Record<string, string | CoreLine> = {}): CoreLine => {
  const params: Record<string, string> = {};
  const causes: Record<string, CoreLine> = {};
  for (const [name, value] of Object.entries(places)) {
    params[name] = typeof value === 'string' ? value : value.text;
    if (typeof value !== 'string') causes[name] = value;
  }
  return Object.keys(causes).length > 0 ? { text, kind, params, causes } : { text, kind, params };
};

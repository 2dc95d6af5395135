// Small shape helpers shared by the model modules.

/** A JSON object (not null, not a list). */
export const isRecord = (value: unknown): value is Record<string, any> => typeof value === 'object' && value !== null && !Array.isArray(value);

/** The text without one trailing "/". */
export const withoutOneSlash = (text: string) => (text.endsWith('/') ? text.slice(0, -1) : text);

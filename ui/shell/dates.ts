import { currentLanguage, type Language } from './language';

function toDate(value: unknown): Date | null {
  if (value instanceof Date) return value;
  if (typeof value === 'string' || typeof value === 'number') return new Date(value);
  return null;
}

function format(value: unknown, language: Language, withDate: boolean): string {
  if (value === null || value === undefined || value === '') return '-';
  const date = toDate(value);
  if (!date || Number.isNaN(date.getTime())) return String(value);
  return withDate ? date.toLocaleString(language) : date.toLocaleTimeString(language);
}

/** Date and time in the interface language; "-" for nothing, the value itself when it is no date. */
export function formatDateTime(value: unknown, language: Language = currentLanguage()): string {
  return format(value, language, true);
}

export function formatTime(value: unknown, language: Language = currentLanguage()): string {
  return format(value, language, false);
}

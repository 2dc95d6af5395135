import type { TFunction } from 'i18next';

/** The label of `name` in the table under `prefix`, or the name itself when the table has none. */
export function labelOr(t: TFunction, prefix: string, name: string): string {
  const key = `${prefix}.${name}`;
  const label: unknown = t(key, { defaultValue: name });
  return typeof label === 'string' && label !== key ? label : name;
}

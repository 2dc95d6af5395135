// MAC addresses as the vendors print them, in one written form.

/** The twelve hex digits of a MAC address in any of the vendors' notations, else empty. */
export function macHex(text: string | null | undefined): string {
  const hex = (text ?? '').replace(/[^0-9a-fA-F]/g, '').toLowerCase();
  return hex.length === 12 ? hex : '';
}

/** A MAC address as six colon-separated lower-case pairs, else undefined. */
export function formatMac(text: string | null | undefined): string | undefined {
  const hex = macHex(text);
  return hex ? hex.match(/../g)!.join(':') : undefined;
}

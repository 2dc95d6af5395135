import type { PairingCode } from '../shell/settings';

// Pairing codes of a master: six characters of 0-9A-Z from the platform's cryptographic generator, single use,
// thirty minutes long.

const alphabet = '0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ';
export const pairingCodeLength = 6;
export const pairingCodeLifetimeMs = 30 * 60 * 1000;
export const pairingCodeLimit = 10;
// The largest multiple of 36 a byte holds: bytes above it are drawn again, so every character is equally likely.
const unbiasedBelow = 252;

export type RandomFill = (bytes: Uint8Array<ArrayBuffer>) => Uint8Array;

const platformRandom: RandomFill = (bytes) => crypto.getRandomValues(bytes);

export function pairingCodeText(random: RandomFill = platformRandom): string {
  let code = '';
  // Each byte is kept with probability 252/256; a bounded number of rounds ends with near certainty.
  for (let round = 0; round < 64 && code.length < pairingCodeLength; round += 1) {
    for (const byte of random(new Uint8Array(16))) {
      if (byte < unbiasedBelow && code.length < pairingCodeLength) code += alphabet[byte % alphabet.length];
    }
  }
  if (code.length !== pairingCodeLength) throw new Error('random source failed');
  return code;
}

export function createPairingCode(now: Date = new Date(), random?: RandomFill): PairingCode {
  return {
    code: pairingCodeText(random),
    createdAt: now.toISOString(),
    expiresAt: new Date(now.getTime() + pairingCodeLifetimeMs).toISOString(),
  };
}

/** Unused (no `usedByNodeId`, the empty text counting as used) and not yet expired. */
export function isLiveCode(code: PairingCode, now: Date = new Date()): boolean {
  if (code.usedByNodeId !== undefined && code.usedByNodeId !== null) return false;
  const expires = Date.parse(code.expiresAt);
  return Number.isFinite(expires) && expires > now.getTime();
}

/** The new code first, then the live ones, ten at most; used and expired codes leave the list. */
export function withNewCode(codes: PairingCode[], code: PairingCode, now: Date = new Date()): PairingCode[] {
  return [code, ...codes.filter((entry) => isLiveCode(entry, now))].slice(0, pairingCodeLimit);
}

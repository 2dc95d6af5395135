import { describe, expect, it } from 'vitest';
import { createPairingCode, isLiveCode, pairingCodeText, withNewCode } from './pairing';

describe('pairing codes', () => {
  it('are six of 0-9A-Z from the cryptographic generator, each character equally likely', () => {
    for (let i = 0; i < 200; i += 1) expect(pairingCodeText()).toMatch(/^[0-9A-Z]{6}$/);
    // Bytes from 252 up would favour the first four characters: they are drawn again.
    const script = [255, 252, 0, 35, 36, 251, 253, 71, 1];
    const fill = (bytes: Uint8Array<ArrayBuffer>) => {
      bytes.fill(254);
      script.forEach((value, i) => (bytes[i] = value));
      return bytes;
    };
    expect(pairingCodeText(fill)).toBe('0Z0ZZ1');
    expect(() => pairingCodeText((bytes) => bytes.fill(255))).toThrow();
  });

  it('last thirty minutes and count as used once a node took them, even with an empty node id', () => {
    const now = new Date('2026-12-15T00:00:00.000Z');
    const code = createPairingCode(now);
    expect(code).toMatchObject({ createdAt: '2026-12-15T00:00:00.000Z', expiresAt: '2026-12-15T00:30:00.000Z' });
    expect(code).not.toHaveProperty('usedByNodeId');
    expect(isLiveCode(code, new Date('2026-12-15T00:29:59.999Z'))).toBe(true);
    expect(isLiveCode(code, new Date('2026-12-15T00:30:00.000Z'))).toBe(false);
    expect(isLiveCode({ ...code, usedByNodeId: '' }, now)).toBe(false);
    expect(isLiveCode({ ...code, usedByNodeId: null }, now)).toBe(true);
    expect(isLiveCode({ ...code, expiresAt: 'soon' }, now)).toBe(false);
  });

  it('keep the new code and the nine newest live ones; used and expired codes leave the list', () => {
    const now = new Date('2026-12-15T00:00:00.000Z');
    const live = Array.from({ length: 10 }, (_, i) => ({ code: `L${i}`, createdAt: '', expiresAt: '2026-12-15T00:10:00.000Z' }));
    const gone = [
      { code: 'USED', createdAt: '', expiresAt: '2026-12-15T00:10:00.000Z', usedByNodeId: 'node-1' },
      { code: 'OLD', createdAt: '', expiresAt: '2026-12-14T23:59:00.000Z' },
    ];
    const next = withNewCode([...gone, ...live], { code: 'NEW', createdAt: '', expiresAt: '2026-12-15T00:30:00.000Z' }, now);
    expect(next.map((c) => c.code)).toEqual(['NEW', 'L0', 'L1', 'L2', 'L3', 'L4', 'L5', 'L6', 'L7', 'L8']);
  });
});

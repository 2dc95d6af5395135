import { describe, expect, it, vi } from 'vitest';

import { CoreFailure, EventHub, base64ToBytes, bytesToBase64, errorText, pickTransport, tokenFromSearch, unwrapEnvelope } from './native';

describe('errorText', () => {
  it.each([
    ['a plain string', '主窗口不存在', '主窗口不存在'],
    ['an Error from the web view bridge', new Error('Command nope_nope not found'), 'Command nope_nope not found'],
    ['an object with a message', { message: 'device unreachable' }, 'device unreachable'],
    ['anything else', 42, '42'],
  ])('turns %s into the plain error string', (_label, input, expected) => {
    expect(errorText(input)).toBe(expected);
  });
});

describe('unwrapEnvelope', () => {
  it('returns the value of a success, null for an absent value', () => {
    expect(unwrapEnvelope({ ok: true, value: { a: 1 } })).toEqual({ a: 1 });
    expect(unwrapEnvelope({ ok: true })).toBeNull();
  });

  it("throws a failure holding the core's text as it stands, with the kind and parameters the core gave it", () => {
    const thrown = (envelope: unknown) => {
      try {
        unwrapEnvelope(envelope);
      } catch (error) {
        return error;
      }
      throw new Error('no failure');
    };
    // A cause quoting a cause `depth` times, as the core writes it; `kept` levels of it read back.
    const deep = (depth: number, kept = depth + 1): unknown => ({
      text: `${depth}`,
      kind: 'other',
      params: depth > 0 ? { reason: `${depth - 1}` } : {},
      ...(depth > 0 && kept > 1 ? { causes: { reason: deep(depth - 1, kept - 1) } } : {}),
    });
    const diskFull = { text: '磁盘已满', kind: 'diskFull', params: { m: 'two' } };
    const cases: Array<[unknown, string, string, Record<string, unknown>, Record<string, unknown>]> = [
      [
        { ok: false, error: '当前用户缺少权限: ipam.sync', errorKind: 'missingPermission', errorParams: { permission: 'ipam.sync' } },
        '当前用户缺少权限: ipam.sync',
        'missingPermission',
        { permission: 'ipam.sync' },
        {},
      ],
      // An answer without a kind, or with parameters that are not texts, loses nothing of its text.
      [{ ok: false, error: '用户名或密码错误' }, '用户名或密码错误', 'other', {}, {}],
      [{ ok: false, error: 'x', errorKind: 7, errorParams: { a: 1, b: 'two' } }, 'x', 'other', { b: 'two' }, {}],
      [{ ok: false, error: 'x', errorKind: 'badAddress', errorParams: ['a'] }, 'x', 'badAddress', {}, {}],
      // A quoted cause is a member of the failure with its kind and parameters, its text in its place; one without
      // a text, or nested past the bound, is left out.
      [
        {
          ok: false,
          error: 'x',
          errorKind: 'store.saveFailed',
          errorParams: { name: 'a.json', reason: '磁盘已满' },
          errorCauses: { reason: { ...diskFull, params: { n: 1, m: 'two' } }, broken: { kind: 'diskFull' } },
        },
        'x',
        'store.saveFailed',
        { name: 'a.json', reason: '磁盘已满' },
        { reason: diskFull },
      ],
      // An earlier release's form: the cause in its place among the parameters.
      [
        { ok: false, error: 'x', errorKind: 'store.saveFailed', errorParams: { name: 'a.json', reason: diskFull } },
        'x',
        'store.saveFailed',
        { name: 'a.json', reason: '磁盘已满' },
        { reason: diskFull },
      ],
      [
        { ok: false, error: 'x', errorKind: 'kb.scanFailed', errorParams: { reason: '12' }, errorCauses: { reason: deep(12) } },
        'x',
        'kb.scanFailed',
        { reason: '12' },
        { reason: deep(12, 8) },
      ],
    ];
    for (const [envelope, text, kind, params, causes] of cases) {
      const failure = thrown(envelope);
      expect(failure).toBeInstanceOf(CoreFailure);
      expect(errorText(failure)).toBe(text);
      expect(String(failure)).toBe(text);
      expect(`${failure}`).toBe(text);
      expect(failure).toMatchObject({ kind });
      expect((failure as CoreFailure).params).toEqual(params);
      expect((failure as CoreFailure).causes).toEqual(causes);
    }
  });

  it('rejects an answer that is not an envelope', () => {
    expect(() => unwrapEnvelope('<html>')).toThrow();
  });
});

describe('tokenFromSearch', () => {
  it.each([
    ['?token=0123456789abcdef0123', '0123456789abcdef0123'],
    ['?x=1&token=ABCDEF0123456789', 'ABCDEF0123456789'],
    ['?token=short', null],
    ['?token=<script>alert(1)</script>', null],
    ['', null],
  ])('%s → %s', (search, expected) => {
    expect(tokenFromSearch(search)).toBe(expected);
  });
});

describe('EventHub', () => {
  it('delivers to every listener of the event until it unlistens, and survives a failing listener', () => {
    const hub = new EventHub();
    const first = vi.fn();
    const second = vi.fn();
    const error = vi.spyOn(console, 'error').mockImplementation(() => {});
    const unlistenFirst = hub.add('ssh-output', first);
    hub.add('ssh-output', () => {
      throw new Error('boom');
    });
    hub.add('ssh-output', second);
    hub.add('other', first);

    hub.deliver('ssh-output', { device_id: 'd1', output: 'x' });
    unlistenFirst();
    hub.deliver('ssh-output', 2);

    expect(first).toHaveBeenCalledTimes(1);
    expect(first).toHaveBeenCalledWith({ device_id: 'd1', output: 'x' });
    expect(second).toHaveBeenCalledTimes(2);
    expect(hub.count('ssh-output')).toBe(2);
    error.mockRestore();
  });
});

describe('base64', () => {
  it('round-trips every byte value', () => {
    const bytes = Uint8Array.from({ length: 256 }, (_, i) => i);
    expect(base64ToBytes(bytesToBase64(bytes))).toEqual(bytes);
  });

  it.each([0, 1, 2, 3, 0x8000 - 1, 0x8000, 0x8000 + 1, 3 * 0x8000 + 2])('encodes %i bytes as the standard alphabet with padding', (length) => {
    const bytes = Uint8Array.from({ length }, (_, i) => (i * 131 + 7) & 0xff);
    expect(bytesToBase64(bytes)).toBe(Buffer.from(bytes).toString('base64'));
  });
});

describe('pickTransport', () => {
  const location = (search: string) => ({
    search,
    origin: 'http://127.0.0.1:9',
    host: '127.0.0.1:9',
    protocol: 'http:',
  });

  it("uses the web view bridge inside the application and rejects with the core's failure", async () => {
    const postMessage = vi.fn(async (message: unknown) => {
      if ((message as { cmd?: string }).cmd === 'bad_command')
        return { ok: false, error: 'Command bad_command not found', errorKind: 'other', errorParams: {} };
      return { ok: true, value: { echoed: message } };
    });
    const transport = pickTransport({ __kalvenorBridge: { postMessage }, location: location('') });
    expect(transport.kind).toBe('desktop');
    await expect(transport.command('show_main_window', {})).resolves.toEqual({
      echoed: { cmd: 'show_main_window', args: {} },
    });
    await expect(transport.service('store', 'get', { key: 'k' })).resolves.toEqual({
      echoed: { service: 'store', op: 'get', args: { key: 'k' } },
    });
    await expect(transport.command('bad_command', {})).rejects.toEqual(new CoreFailure('Command bad_command not found'));
  });

  it('uses the loopback bridge when the address carries its token', () => {
    expect(pickTransport({ location: location('?token=00112233445566778899aabbccddeeff') }).kind).toBe('loopback');
  });

  it('has no core outside both', async () => {
    const transport = pickTransport({ location: location('') });
    expect(transport.kind).toBe('none');
    await expect(transport.command('show_main_window', {})).rejects.toBe('not running inside the Kalvenor shell');
  });
});

describe('Store', () => {
  it('asks the core to save only until a change of the file went through, which the core wrote at once', async () => {
    const ops: string[] = [];
    const postMessage = vi.fn(async (message: { op?: string; args?: { key?: string } }) => {
      ops.push(message.op ?? '');
      if (message.op === 'set' && message.args?.key === 'refused') return { ok: false, error: '磁盘已满' };
      return { ok: true, value: null };
    });
    vi.stubGlobal('window', { __kalvenorBridge: { postMessage }, location: { search: '', origin: '', host: '', protocol: 'http:' } });
    vi.resetModules();
    try {
      const { Store } = await import('./native');
      const store = await Store.load('devices.json');
      await store.save();
      await expect(store.set('refused', 1)).rejects.toThrow('磁盘已满');
      await store.save();
      await store.set('devices', {});
      await store.save();
      expect(ops).toEqual(['load', 'save', 'set', 'save', 'set']);
    } finally {
      vi.unstubAllGlobals();
      vi.resetModules();
    }
  });
});

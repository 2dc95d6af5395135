import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

// The transport to the core, so that the relay's answers can be chosen here.
const invoke = vi.fn();
vi.mock('./native', async (importOriginal) => ({
  ...(await importOriginal<typeof import('./native')>()),
  hasCore: true,
  invoke: (...args: unknown[]) => invoke(...args),
}));

const { headerObject, proxyFetch } = await import('./proxyFetch');

describe('proxyFetch through the core relay', () => {
  beforeEach(() => {
    invoke.mockReset();
  });
  afterEach(() => vi.useRealTimers());

  it('sends the request as the relay takes it and turns any answer into a response', async () => {
    invoke.mockResolvedValue({ status: 404, status_text: 'Not Found', headers: { 'x-id': '7' }, body: 'missing' });
    const response = await proxyFetch('https://hooks.example/a', { method: 'POST', headers: [['Content-Type', 'application/json']], body: '{"a":1}' }, 1000);
    expect(invoke).toHaveBeenCalledWith('proxy_http_request', {
      request: {
        url: 'https://hooks.example/a',
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: '{"a":1}',
        timeout_ms: 1000,
      },
    });
    expect(response.status).toBe(404);
    expect(response.statusText).toBe('Not Found');
    expect(response.headers.get('x-id')).toBe('7');
    expect(await response.text()).toBe('missing');
  });

  it('defaults to GET and leaves out a body that is not text', async () => {
    invoke.mockResolvedValue({ status: 204 });
    const response = await proxyFetch('https://api.example/x', { body: new Blob(['x']) });
    expect(invoke.mock.calls[0][1].request).toMatchObject({ method: 'GET', body: undefined, timeout_ms: 30000 });
    expect(response.status).toBe(204);
  });

  it('gives up five seconds after the time-out when the core does not answer', async () => {
    vi.useFakeTimers();
    invoke.mockReturnValue(new Promise(() => {}));
    const outcome = proxyFetch('https://slow.example/', {}, 1000).catch((error: Error) => error.message);
    await vi.advanceTimersByTimeAsync(5999);
    let settled = false;
    void outcome.then(() => (settled = true));
    await Promise.resolve();
    expect(settled).toBe(false);
    await vi.advanceTimersByTimeAsync(1);
    expect(await outcome).toBe('请求超时 (6000ms)');
  });

  it.each([
    ['Failed to send HTTP request: Could not connect to server', 'Failed to send HTTP request: Could not connect to server'],
    ['Unsupported HTTP method: HEAD', 'Unsupported HTTP method: HEAD'],
  ])('passes the relay error %j on as %j', async (answer, message) => {
    invoke.mockImplementation(() => Promise.reject(answer));
    await expect(proxyFetch('https://x.example/')).rejects.toThrow(message);
  });

  it('takes headers from a Headers object, a list of pairs or a plain object', () => {
    const headers = new Headers({ Accept: 'text/plain' });
    expect(headerObject(headers)).toEqual({ accept: 'text/plain' });
    expect(headerObject([['X-A', '1']])).toEqual({ 'X-A': '1' });
    expect(headerObject({ 'X-B': '2' })).toEqual({ 'X-B': '2' });
    expect(headerObject(undefined)).toEqual({});
  });
});

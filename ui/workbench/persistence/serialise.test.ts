import { Worker as ThreadWorker } from 'node:worker_threads';
import { afterEach, describe, expect, it, vi } from 'vitest';

// A worker on a real thread, with the page's worker interface: what it runs breaks on the first request.
class BreakingWorker {
  onmessage: ((event: MessageEvent) => void) | null = null;
  onerror: ((event: { preventDefault(): void }) => void) | null = null;
  private readonly thread = new ThreadWorker("require('node:worker_threads').parentPort.on('message', () => { throw new Error('broken'); });", {
    eval: true,
  });
  constructor() {
    this.thread.on('message', (data) => this.onmessage?.({ data } as MessageEvent));
    this.thread.on('error', () => this.onerror?.({ preventDefault: () => undefined }));
  }
  postMessage(message: unknown) {
    this.thread.postMessage(message);
  }
  terminate() {
    void this.thread.terminate();
  }
}

describe('calls through a worker that breaks', () => {
  afterEach(() => {
    vi.unstubAllGlobals();
    vi.resetModules();
  });

  it.each([
    ['a graph checkpoint command', 'graphCommand'],
    ['a large command', 'largeCommand'],
  ] as const)('%s fails at once, saying the worker stopped', async (_name, call) => {
    // A page of the loopback bridge, so calls go through the worker.
    vi.stubGlobal('window', { location: { search: '?token=0123456789abcdef', origin: 'http://127.0.0.1:9', protocol: 'http:', host: '127.0.0.1:9' } });
    vi.stubGlobal('Worker', BreakingWorker);
    vi.resetModules();
    const serialise = await import('./serialise');
    const failure = serialise[call]('workbench_put_graph_writes', { payload: { threadId: 't' } });
    await expect(failure).rejects.toBe('workbench_put_graph_writes: the worker sending it stopped before the answer came');
  });
});

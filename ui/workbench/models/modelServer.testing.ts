/** Starts the scripted model provider of the test peers on loopback for one Vitest file. */
import { spawn, type ChildProcess } from 'node:child_process';
import { fileURLToPath } from 'node:url';

const script = fileURLToPath(new URL('../../../tests/peers/model_server/server.mjs', import.meta.url));

export interface RunningModelServer {
  url: (path: string) => string;
  requests: () => Promise<Array<{ method: string; path: string; scenario: string; query: string; headers: string[]; body: string }>>;
  clearLog: () => Promise<void>;
  stop: () => void;
}

export async function startModelServer(): Promise<RunningModelServer> {
  const child: ChildProcess = spawn(process.execPath, [script], { stdio: ['pipe', 'pipe', 'inherit'] });
  const port = await new Promise<number>((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error('the model server did not start within 30 s')), 30000);
    let seen = '';
    child.stdout!.on('data', (chunk: Buffer) => {
      seen += chunk.toString();
      const line = seen.split('\n')[0];
      if (seen.includes('\n')) {
        clearTimeout(timer);
        resolve((JSON.parse(line) as { port: number }).port);
      }
    });
    child.on('exit', () => reject(new Error('the model server ended early')));
  });
  const url = (path: string) => `http://127.0.0.1:${port}${path}`;
  return {
    url,
    requests: async () => (await fetch(url('/__log'))).json(),
    clearLog: async () => void (await fetch(url('/__log'), { method: 'DELETE' })),
    stop: () => child.stdin!.end(),
  };
}

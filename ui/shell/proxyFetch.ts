import { errorText } from './native';
import { translate } from './i18n';
import { hasCore, invoke } from './native';

interface RelayAnswer {
  status: number;
  status_text?: string;
  headers?: Record<string, string>;
  body?: string;
}

/** Headers of a request as a name-to-text object, from a Headers object, a list of pairs or a plain object. */
export function headerObject(headers: HeadersInit | undefined): Record<string, string> {
  const result: Record<string, string> = {};
  if (!headers) return result;
  if (typeof Headers !== 'undefined' && headers instanceof Headers) {
    headers.forEach((value, name) => (result[name] = value));
  } else if (Array.isArray(headers)) {
    for (const [name, value] of headers) result[name] = String(value);
  } else {
    for (const [name, value] of Object.entries(headers)) result[name] = String(value);
  }
  return result;
}

/**
 * An HTTP request that leaves through the core's relay inside the desktop shell (the web view cannot
 * reach every address itself) and directly elsewhere. A non-2xx answer is a normal response.
 */
export async function proxyFetch(url: string, options: RequestInit = {}, timeoutMs = 30000): Promise<Response> {
  if (!hasCore) return directFetch(url, options, timeoutMs);
  const request = {
    url,
    method: options.method ?? 'GET',
    headers: headerObject(options.headers),
    body: typeof options.body === 'string' ? options.body : undefined,
    timeout_ms: timeoutMs,
  };
  const guardMs = timeoutMs + 5000;
  let guard: ReturnType<typeof setTimeout> | undefined;
  const timedOut = new Promise<never>((_, reject) => {
    guard = setTimeout(() => reject(new Error(translate('errors.requestTimeout', { ms: guardMs }))), guardMs);
  });
  try {
    const answer = await Promise.race([invoke<RelayAnswer>('proxy_http_request', { request }), timedOut]);
    const emptyBody = [101, 204, 205, 304].includes(answer.status);
    return new Response(emptyBody ? null : (answer.body ?? ''), {
      status: answer.status,
      statusText: answer.status_text ?? '',
      headers: answer.headers ?? {},
    });
  } catch (error) {
    throw error instanceof Error ? error : new Error(errorText(error));
  } finally {
    clearTimeout(guard);
  }
}

async function directFetch(url: string, options: RequestInit, timeoutMs: number): Promise<Response> {
  const controller = new AbortController();
  const timer = setTimeout(() => controller.abort(), timeoutMs);
  try {
    return await fetch(url, { ...options, signal: controller.signal });
  } catch (error) {
    if (controller.signal.aborted) throw new Error(translate('errors.requestTimeout', { ms: timeoutMs }));
    throw error;
  } finally {
    clearTimeout(timer);
  }
}

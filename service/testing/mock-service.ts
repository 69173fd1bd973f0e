// A stand-in for the generation service in unit tests. It replaces the global
// fetch, answers only the requests a test announced, in order, and records
// any other request so that verify() fails the test.

export type MockReply =
  | {
      status?: number;
      /** Sent as JSON text. */
      json?: unknown;
      /** Sent as it stands; wins over json. */
      text?: string;
      /** Milliseconds before the headers arrive. */
      delay?: number;
      /** Milliseconds between the headers and the body. */
      bodyDelay?: number;
    }
  | { networkError: true; delay?: number }
  | { hang: true };

export interface RecordedRequest {
  method: string;
  /** The path and query after the base URL, exactly as sent. */
  path: string;
  url: string;
  headers: Headers;
  body: BodyInit | null | undefined;
  signal: AbortSignal | null | undefined;
  /** Date.now() when the request was sent (the fake clock in timing tests). */
  at: number;
}

interface Expectation {
  method: string;
  path: string;
  reply: MockReply;
}

function abortError(): DOMException {
  return new DOMException('The operation was aborted.', 'AbortError');
}

function wait(ms: number, signal: AbortSignal | null | undefined): Promise<void> {
  return new Promise((resolve, reject) => {
    if (signal?.aborted) return reject(abortError());
    const timer = setTimeout(resolve, ms);
    signal?.addEventListener('abort', () => {
      clearTimeout(timer);
      reject(abortError());
    });
  });
}

export class MockService {
  readonly requests: RecordedRequest[] = [];
  readonly unexpected: string[] = [];
  private readonly expectations: Expectation[] = [];

  constructor(private readonly base: string) {}

  /** Announces one request and its answer; requests are matched in the order announced. */
  expect(method: string, path: string, reply: MockReply = { json: {} }): this {
    this.expectations.push({ method, path, reply });
    return this;
  }

  /** Requests already sent for a method and path. */
  count(method: string, path: string): number {
    return this.sentAt(method, path).length;
  }

  /** When each request for a method and path was sent, in order. */
  sentAt(method: string, path: string): number[] {
    return this.requests.filter((r) => r.method === method && r.path === path).map((r) => r.at);
  }

  /** Fails when a request came that no test announced, or an announced one never came. */
  verify(): void {
    expect(this.unexpected, 'requests that no test announced').toEqual([]);
    expect(
      this.expectations.map((e) => `${e.method} ${e.path}`),
      'announced requests that were never sent',
    ).toEqual([]);
  }

  readonly fetch = async (input: RequestInfo | URL, init: RequestInit = {}): Promise<Response> => {
    const url = String(input);
    const method = (init.method ?? 'GET').toUpperCase();
    const path = url.startsWith(this.base) ? url.slice(this.base.length) : url;
    const request: RecordedRequest = {
      method,
      path,
      url,
      headers: new Headers(init.headers),
      body: init.body,
      signal: init.signal,
      at: Date.now(),
    };
    this.requests.push(request);
    const index = this.expectations.findIndex((e) => e.method === method && e.path === path);
    if (index < 0) {
      this.unexpected.push(`${method} ${path}`);
      throw new TypeError(`unexpected request ${method} ${path}`);
    }
    const [{ reply }] = this.expectations.splice(index, 1);
    if ('hang' in reply) {
      return new Promise<Response>((_, reject) => init.signal?.addEventListener('abort', () => reject(abortError())));
    }
    if (reply.delay) await wait(reply.delay, init.signal);
    if ('networkError' in reply) throw new TypeError('Failed to fetch');
    const text = reply.text ?? (reply.json === undefined ? '' : JSON.stringify(reply.json));
    const status = reply.status ?? 200;
    const nullBody = status === 204 || status === 205 || status === 304;
    if (!reply.bodyDelay || nullBody) return new Response(nullBody ? null : text, { status });
    const bodyDelay = reply.bodyDelay;
    const stream = new ReadableStream<Uint8Array>({
      start(controller) {
        setTimeout(() => {
          controller.enqueue(new TextEncoder().encode(text));
          controller.close();
        }, bodyDelay);
      },
    });
    return new Response(stream, { status });
  };
}

/** Installs a fresh mock as the global fetch; restore with vi.unstubAllGlobals(). */
export function installMockService(): MockService {
  const service = new MockService(__SERVICE_BASE_URL__.replace(/\/+$/, ''));
  vi.stubGlobal('fetch', vi.fn(service.fetch));
  return service;
}

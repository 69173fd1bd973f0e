// The one connection to the generation service. Every operation in api.ts
// goes through serviceRequest, which adds the base URL, the headers, the
// bearer token and the time-out, and ends the session on a 401 answer.

export const SERVICE_TIMEOUT_MS = 180000;
export const ACCEPT_HEADER = 'application/json, text/plain, */*';
export const NETWORK_ERROR_MESSAGE = 'Network Error';
export const TIMEOUT_MESSAGE = `timeout of ${SERVICE_TIMEOUT_MS}ms exceeded`;
const FALLBACK_ERROR_TEXT = '网络错误';

export type RequestMethod = 'GET' | 'POST' | 'PATCH';
export type RequestBody = { json: unknown } | { form: FormData };

/** The value with which a request fails: status and body are absent when no answer arrived. */
export class RequestFailure extends Error {
  readonly status?: number;
  readonly body?: unknown;

  constructor(message: string, status?: number, body?: unknown) {
    super(message);
    this.name = 'RequestFailure';
    this.status = status;
    this.body = body;
  }
}

/**
 * How the connection reaches the session: the token is asked for when each
 * request is issued, and logout is called on a 401 answer. The session store
 * binds itself here, so this layer never imports the state layer.
 */
export interface SessionBinding {
  token(): string | null | undefined;
  logout(): void;
}

const signedOut: SessionBinding = { token: () => null, logout: () => {} };
let session: SessionBinding = signedOut;

export function bindSession(binding: SessionBinding | null): void {
  session = binding ?? signedOut;
}

export function serviceBaseUrl(): string {
  return __SERVICE_BASE_URL__.replace(/\/+$/, '');
}

function parseBody(text: string): unknown {
  try {
    return JSON.parse(text);
  } catch {
    return text;
  }
}

export async function serviceRequest<T = unknown>(
  method: RequestMethod,
  path: string,
  body?: RequestBody,
  extraHeaders?: Record<string, string>,
): Promise<T> {
  const headers: Record<string, string> = { ...extraHeaders, Accept: ACCEPT_HEADER };
  let payload: BodyInit | undefined;
  if (body && 'json' in body) {
    headers['Content-Type'] = 'application/json';
    payload = JSON.stringify(body.json);
  } else if (body && 'form' in body) {
    // The transport writes the multipart Content-Type with its own boundary.
    payload = body.form;
  }
  const token = session.token();
  if (token) headers.Authorization = `Bearer ${token}`;

  // The time-out covers the whole exchange, reading the body included.
  const controller = new AbortController();
  let timedOut = false;
  const aborted = new Promise<never>((_, reject) => {
    controller.signal.addEventListener('abort', () => reject(controller.signal.reason));
  });
  const timer = setTimeout(() => {
    timedOut = true;
    controller.abort();
  }, SERVICE_TIMEOUT_MS);
  const noAnswer = () => new RequestFailure(timedOut ? TIMEOUT_MESSAGE : NETWORK_ERROR_MESSAGE);

  try {
    let status: number;
    let text: string;
    try {
      const response = await Promise.race([
        fetch(serviceBaseUrl() + path, { method, headers, body: payload, signal: controller.signal }),
        aborted,
      ]);
      status = response.status;
      text = await Promise.race([response.text(), aborted]);
    } catch {
      throw noAnswer();
    }
    const parsed = parseBody(text);
    if (status >= 200 && status <= 299) return parsed as T;
    const failure = new RequestFailure(`Request failed with status code ${status}`, status, parsed);
    if (status === 401) session.logout();
    throw failure;
  } finally {
    clearTimeout(timer);
  }
}

function nonEmptyText(value: unknown): value is string {
  return typeof value === 'string' && value !== '';
}

/** The one line a view shows for any failure. Never throws. */
export function errorText(error: unknown): string {
  if (error instanceof RequestFailure) {
    const body = error.body;
    if (typeof body === 'object' && body !== null && !Array.isArray(body)) {
      const { message, error: bodyError } = body as { message?: unknown; error?: unknown };
      if (nonEmptyText(message)) return message;
      if (nonEmptyText(bodyError)) return bodyError;
    }
    return nonEmptyText(error.message) ? error.message : FALLBACK_ERROR_TEXT;
  }
  if (error instanceof Error) return error.message;
  try {
    return String(error);
  } catch {
    return FALLBACK_ERROR_TEXT;
  }
}

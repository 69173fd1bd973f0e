import { ACCEPT_HEADER, RequestFailure, bindSession, errorText, serviceRequest, type SessionBinding } from './client';
import { installMockService, type MockReply, type MockService } from './testing/mock-service';

let service: MockService;
let token: string | null;
let events: string[];

const binding: SessionBinding = {
  token: () => token,
  logout: () => {
    events.push('logout');
  },
};

beforeEach(() => {
  vi.useFakeTimers();
  service = installMockService();
  token = null;
  events = [];
  bindSession(binding);
});

afterEach(() => {
  service.verify();
  bindSession(null);
  vi.unstubAllGlobals();
  vi.useRealTimers();
});

/** Settles a request while the fake clock runs, without unhandled rejections. */
async function settle<T>(promise: Promise<T>, ms = 0): Promise<{ value?: T; error?: unknown }> {
  const outcome = promise.then(
    (value) => ({ value }),
    (error: unknown) => ({ error }),
  );
  await vi.advanceTimersByTimeAsync(ms);
  return outcome;
}

describe('request headers and bodies', () => {
  it('sends a bodiless request with the Accept header only', async () => {
    service.expect('GET', '/api/me', { json: { aiPoints: 1 } });
    await serviceRequest('GET', '/api/me');
    const [request] = service.requests;
    expect(request.url).toBe(`${__SERVICE_BASE_URL__}/api/me`);
    expect([...request.headers.entries()]).toEqual([['accept', ACCEPT_HEADER]]);
    expect(ACCEPT_HEADER).toBe('application/json, text/plain, */*');
    expect(request.body).toBeUndefined();
  });

  it('sends a bodiless POST without Content-Type and with an empty body', async () => {
    service.expect('POST', '/api/generate/brief/7/frame');
    await serviceRequest('POST', '/api/generate/brief/7/frame');
    expect(service.requests[0].headers.has('content-type')).toBe(false);
    expect(service.requests[0].body ?? '').toBe('');
  });

  it('writes a JSON body as JSON text with its Content-Type', async () => {
    service.expect('PATCH', '/api/generate/brief/t1');
    await serviceRequest('PATCH', '/api/generate/brief/t1', { json: { brief: { a: 1, 中: '文' } } });
    const [request] = service.requests;
    expect(request.headers.get('content-type')).toBe('application/json');
    expect(request.body).toBe('{"brief":{"a":1,"中":"文"}}');
  });

  it('hands a form to the transport and leaves its Content-Type to it', async () => {
    const form = new FormData();
    form.append('file', new File(['x'], 'a.png', { type: 'image/png' }), 'a.png');
    service.expect('POST', '/api/upload/image', { json: { key: 'k' } });
    await serviceRequest('POST', '/api/upload/image', { form });
    const [request] = service.requests;
    expect(request.body).toBe(form);
    expect(request.headers.has('content-type')).toBe(false);
  });

  it('reads the token when each request is issued', async () => {
    service.expect('GET', '/api/me').expect('GET', '/api/me').expect('GET', '/api/me');
    await serviceRequest('GET', '/api/me');
    token = 'tok-1';
    await serviceRequest('GET', '/api/me');
    token = '';
    await serviceRequest('GET', '/api/me');
    expect(service.requests.map((r) => r.headers.get('authorization'))).toEqual([null, 'Bearer tok-1', null]);
  });

  it('keeps the token of the moment of issue for a request in flight', async () => {
    token = 'before';
    service.expect('GET', '/api/me', { json: {}, delay: 100 });
    const pending = settle(serviceRequest('GET', '/api/me'), 100);
    token = null;
    await pending;
    expect(service.requests[0].headers.get('authorization')).toBe('Bearer before');
  });
});

describe('outcome classification', () => {
  it.each<[string, MockReply, { value?: unknown; status?: number; body?: unknown; message?: string }]>([
    ['JSON success', { json: { key: 'abc' } }, { value: { key: 'abc' } }],
    ['success whose body is not JSON', { text: 'plain words' }, { value: 'plain words' }],
    ['empty success', { status: 204 }, { value: '' }],
    ['201 is a success', { status: 201, json: [1, 2] }, { value: [1, 2] }],
    [
      'error with a JSON body',
      { status: 422, json: { message: '卖点太短' } },
      { status: 422, body: { message: '卖点太短' }, message: 'Request failed with status code 422' },
    ],
    [
      '502 with an HTML page',
      { status: 502, text: '<html><body>Bad gateway</body></html>' },
      { status: 502, body: '<html><body>Bad gateway</body></html>', message: 'Request failed with status code 502' },
    ],
    ['300 is a failure', { status: 300, text: '' }, { status: 300, body: '', message: 'Request failed with status code 300' }],
    ['connection failed', { networkError: true }, { message: 'Network Error' }],
  ])('%s', async (_, reply, expected) => {
    service.expect('GET', '/api/me', reply);
    const { value, error } = await settle(serviceRequest('GET', '/api/me'));
    if (expected.message === undefined) {
      expect(error).toBeUndefined();
      expect(value).toEqual(expected.value);
      return;
    }
    expect(error).toBeInstanceOf(RequestFailure);
    const failure = error as RequestFailure;
    expect(failure.message).toBe(expected.message);
    expect(failure.status).toBe(expected.status);
    expect(failure.body).toEqual(expected.body);
  });

  it.each<[string, MockReply]>([
    ['no answer at all', { hang: true }],
    ['headers on time but a body that never finishes', { json: { a: 1 }, bodyDelay: 500_000 }],
  ])('times out after 180 s with %s', async (_, reply) => {
    service.expect('GET', '/api/tasks/1', reply);
    const outcome = settle(serviceRequest('GET', '/api/tasks/1'));
    let settled = false;
    void outcome.then(() => (settled = true));
    await vi.advanceTimersByTimeAsync(179_999);
    expect(settled).toBe(false);
    await vi.advanceTimersByTimeAsync(1);
    const { error } = await outcome;
    expect(error).toBeInstanceOf(RequestFailure);
    expect((error as RequestFailure).message).toBe('timeout of 180000ms exceeded');
    expect((error as RequestFailure).status).toBeUndefined();
    expect(service.requests[0].signal?.aborted).toBe(true);
  });

  it('answers within the time-out even when the body is slow', async () => {
    service.expect('GET', '/api/tasks/1', { delay: 100_000, json: { status: 'done' }, bodyDelay: 79_000 });
    const { value } = await settle(serviceRequest('GET', '/api/tasks/1'), 179_000);
    expect(value).toEqual({ status: 'done' });
  });
});

describe('401 answers', () => {
  it('log out first, then reach the caller', async () => {
    token = 'old';
    service.expect('GET', '/api/me', { status: 401, json: { message: '登录已过期' } });
    const request = serviceRequest('GET', '/api/me').catch((error: unknown) => {
      events.push(`caller: ${errorText(error)}`);
    });
    await settle(request);
    expect(events).toEqual(['logout', 'caller: 登录已过期']);
  });

  it.each([400, 403, 500])('do not log out on %i', async (status) => {
    service.expect('GET', '/api/me', { status });
    await settle(serviceRequest('GET', '/api/me'));
    expect(events).toEqual([]);
  });
});

describe('errorText', () => {
  const failure = (body: unknown, message = 'Request failed with status code 400') => new RequestFailure(message, 400, body);

  it.each<[string, unknown, string]>([
    ['the body message', failure({ message: '余额不足', error: 'payment' }), '余额不足'],
    ['the body error when the message is empty', failure({ message: '', error: 'bad_request' }), 'bad_request'],
    ['the body error when there is no message', failure({ error: 'nope' }), 'nope'],
    ['the failure message when the body has neither', failure({ detail: 'x' }), 'Request failed with status code 400'],
    [
      'the failure message when both fields are empty',
      failure({ message: '', error: '' }),
      'Request failed with status code 400',
    ],
    ['the failure message for a text body', failure('message'), 'Request failed with status code 400'],
    ['the failure message for an array body', failure([{ message: 'x' }]), 'Request failed with status code 400'],
    ['the failure message for a non-text message field', failure({ message: 42 }), 'Request failed with status code 400'],
    ['the fixed text when nothing else is there', new RequestFailure(''), '网络错误'],
    ['a network failure', new RequestFailure('Network Error'), 'Network Error'],
    ['an error of our own', new Error('服务端未返回下载链接'), '服务端未返回下载链接'],
    ['a bare text from the host', 'Command plugin:x|y not allowed by ACL', 'Command plugin:x|y not allowed by ACL'],
    ['a number', 42, '42'],
    ['nothing', undefined, 'undefined'],
    ['an object without prototype', Object.create(null) as unknown, '网络错误'],
  ])('gives %s', (_, error, expected) => {
    expect(errorText(error)).toBe(expected);
  });
});

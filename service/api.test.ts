import {
  InvalidTaskId,
  createBrief,
  fetchDownloadLink,
  fetchMe,
  fetchMyWorks,
  fetchTask,
  requestFirstFrame,
  requestVideo,
  resetToBrief,
  saveBrief,
  signIn,
  taskPathSegment,
  uploadProductImage,
  worksOf,
} from './api';
import { bindSession } from './client';
import { installMockService, type MockService } from './testing/mock-service';

let service: MockService;

beforeEach(() => {
  service = installMockService();
  bindSession({ token: () => 'tok', logout: () => {} });
});

afterEach(() => {
  service.verify();
  bindSession(null);
  vi.unstubAllGlobals();
});

describe('operations', () => {
  const brief = { product_analysis: { category: '美妆' }, prompts: { x: [1, 2] }, extra: null };

  it.each<[string, () => Promise<unknown>, string, string, string | undefined, unknown]>([
    [
      'signIn',
      () => signIn('demo', 'pw'),
      'POST',
      '/api/auth/login',
      '{"account":"demo","password":"pw"}',
      { token: 't', user: { aiPoints: 1 } },
    ],
    [
      'createBrief',
      () => createBrief({ product_image_url: 'img/1', value_prop: '  真的好用  ', duration: 15, market: 'overseas' }),
      'POST',
      '/api/generate/brief',
      '{"product_image_url":"img/1","value_prop":"  真的好用  ","duration":15,"market":"overseas"}',
      { task_id: 'abc', brief, meta: { balance: 3 } },
    ],
    ['saveBrief', () => saveBrief('abc', brief), 'PATCH', '/api/generate/brief/abc', JSON.stringify({ brief }), undefined],
    ['requestFirstFrame', () => requestFirstFrame('abc'), 'POST', '/api/generate/brief/abc/frame', undefined, undefined],
    ['resetToBrief', () => resetToBrief(12), 'POST', '/api/generate/brief/12/reset', undefined, undefined],
    ['requestVideo', () => requestVideo('abc'), 'POST', '/api/generate/brief/abc/video', undefined, undefined],
    ['fetchTask', () => fetchTask('abc'), 'GET', '/api/tasks/abc', undefined, { status: 'done', finalVideoUrl: 'v' }],
    [
      'fetchDownloadLink',
      () => fetchDownloadLink(7),
      'GET',
      '/api/tasks/7/download',
      undefined,
      { download_url: 'https://x/v.mp4' },
    ],
    ['fetchMe', () => fetchMe(), 'GET', '/api/me', undefined, { aiPoints: 2.5, nickname: 'ann', plan: { tier: 1 } }],
    ['fetchMyWorks', () => fetchMyWorks(), 'GET', '/api/me/tasks', undefined, { tasks: [{ id: 1 }] }],
  ])('%s', async (_, call, method, path, body, answer) => {
    service.expect(method, path, { json: answer ?? { ok: true } });
    const result = await call();
    const [request] = service.requests;
    expect(request.body ?? undefined).toBe(body);
    expect(request.headers.get('content-type')).toBe(body === undefined ? null : 'application/json');
    expect(request.headers.get('authorization')).toBe('Bearer tok');
    expect(result).toEqual(answer);
  });

  it('uploadProductImage sends one file part named file with its name and type', async () => {
    const file = new File([new Uint8Array([1, 2, 3])], '产品 1.webp', { type: 'image/webp' });
    service.expect('POST', '/api/upload/image', { json: { key: 'uploads/9' } });
    expect(await uploadProductImage(file)).toEqual({ key: 'uploads/9' });
    const form = service.requests[0].body as FormData;
    expect([...form.keys()]).toEqual(['file']);
    const part = form.get('file') as File;
    expect([part.name, part.type, part.size]).toEqual(['产品 1.webp', 'image/webp', 3]);
    expect(service.requests[0].headers.has('content-type')).toBe(false);
  });

  it('keeps a numeric-looking text identifier as text', async () => {
    service.expect('GET', '/api/tasks/0012', { json: { status: 'done' } });
    await fetchTask('0012');
  });
});

describe('task identifiers in paths', () => {
  it.each<[string | number, string]>([
    ['abc-123_x.y', 'abc-123_x.y'],
    [829824295735410, '829824295735410'],
    ['a/b', 'a%2Fb'],
    ['../me', '..%2Fme'],
    ['x?y=1#z', 'x%3Fy%3D1%23z'],
    ['50%', '50%25'],
    ['任务', '%E4%BB%BB%E5%8A%A1'],
  ])('%j becomes the segment %s', async (id, segment) => {
    expect(taskPathSegment(id)).toBe(segment);
    service.expect('GET', `/api/tasks/${segment}`, { json: { status: 'done' } });
    await fetchTask(id);
  });

  it.each(['', '.', '..'])('%j names no task and sends nothing', async (id) => {
    await expect(fetchTask(id)).rejects.toBeInstanceOf(InvalidTaskId);
    await expect(requestVideo(id)).rejects.toBeInstanceOf(InvalidTaskId);
    expect(service.requests).toEqual([]);
  });
});

describe('worksOf', () => {
  it.each<[string, Parameters<typeof worksOf>[0], number]>([
    ['a list', { tasks: [{ id: 1, valueProp: 'a', market: 'cn', duration: 15 }] }, 1],
    ['an empty list', { tasks: [] }, 0],
    ['no tasks member', {}, 0],
    ['no answer', undefined, 0],
  ])('reads %s', (_, answer, count) => {
    expect(worksOf(answer)).toHaveLength(count);
  });
});

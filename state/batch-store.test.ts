import { installMockService, type MockService } from '../service/testing/mock-service';
import { rowsFromTyping } from './batch-rows';
import {
  addRows,
  BATCH_KEY,
  BATCH_NOTICE,
  digestOf,
  draftAll,
  draftVariants,
  approveFrame,
  batchSpent,
  chargePlan,
  followPaid,
  keepBatchBoard,
  keepVariant,
  refundRequest,
  removeRow,
  requestPaid,
  settleUnknown,
  tickRow,
  useBatchStore,
  type BatchRow,
} from './batch-store';
import { useSessionStore } from './session-store';
import { PAGE_TITLE } from './window-title';

const notices = vi.hoisted(() => [] as { title: string; body: string; taskId: string | number }[]);
vi.mock('../host/page/bridge', () => ({
  credentials: { readToken: () => null, saveToken: async () => {}, deleteToken: async () => {}, storeAvailable: () => true },
  notifyDesktop: async (notice: { title: string; body: string; taskId: string | number }) => {
    notices.push(notice);
    return true;
  },
}));

const ann = { aiPoints: 3, id: 1, account: 'ann' };
const bob = { aiPoints: 5, id: 2, account: 'bob' };
const POINTS = ['杯壁双层隔热', '握着不烫手', '办公室午后一杯', '一手就能拧开', '装进包里不漏'];
const brief = (hook: string) => ({
  recommended_hook: hook,
  virtual_creator: { age: 28, gender: 'female', ethnicity: '东亚' },
  kling_params: { sound: 'on', voice_id: 'nonexistent-voice' },
});
const cup = () => new File([new Uint8Array([137, 80, 78, 71, 1, 2, 3])], 'cup.png', { type: 'image/png' });

let service: MockService;
let stop: () => void = () => {};
beforeEach(() => {
  notices.length = 0;
  localStorage.clear();
  useSessionStore.setState({ token: 't-ann', user: ann, isLoggedIn: true });
  stop = keepBatchBoard(useSessionStore);
  service = installMockService();
});
afterEach(() => {
  stop();
  vi.unstubAllGlobals();
  useSessionStore.setState({ token: null, user: null, isLoggedIn: false });
});

const briefBodies = () =>
  service.requests
    .filter((r) => r.path === '/api/generate/brief')
    .map((r) => JSON.parse(String(r.body)) as { value_prop: string; market: string; product_image_url: string });

/** Counts the requests in flight at once while the mock answers. */
function watchConcurrency(): { most: () => number } {
  let active = 0;
  let most = 0;
  vi.stubGlobal(
    'fetch',
    vi.fn(async (input: RequestInfo | URL, init?: RequestInit) => {
      active += 1;
      most = Math.max(most, active);
      try {
        return await service.fetch(input, init);
      } finally {
        active -= 1;
      }
    }),
  );
  return { most: () => most };
}

describe('drafting a batch', () => {
  it('5 selling points × 2 markets on one image: one upload, ten briefs, at most two at once, nothing paid', async () => {
    const watch = watchConcurrency();
    expect(await addRows(rowsFromTyping(POINTS.join('\n'), 'cup.png', ['cn', 'overseas']), [cup()])).toBe(10);
    service.expect('POST', '/api/upload/image', { json: { key: 'img/cup' }, delay: 10 });
    for (let i = 0; i < 10; i += 1) {
      service.expect('POST', '/api/generate/brief', { json: { task_id: `t${i}`, brief: brief(`钩子 ${i}`) }, delay: 10 });
    }
    await draftAll(1);
    service.verify();
    expect(watch.most()).toBe(2);
    expect(service.count('POST', '/api/upload/image')).toBe(1);
    const bodies = briefBodies();
    expect(bodies).toHaveLength(10);
    expect(new Set(bodies.map((b) => `${b.value_prop}|${b.market}`)).size).toBe(10);
    expect(bodies.every((b) => b.product_image_url === 'img/cup')).toBe(true);
    expect(service.requests.every((r) => !/\/(frame|video)$/.test(r.path))).toBe(true);
    const rows = useBatchStore.getState().rows;
    expect(rows.map((r) => r.stage)).toEqual(Array(10).fill('drafted'));
    expect(new Set(rows.map((r) => r.taskId)).size).toBe(10);
    expect(rows[0].digest).toMatchObject({ creator: '28 岁 女 东亚' });
  });

  it('a row that breaks the rules is marked and never sent; the same row is not added twice', async () => {
    const rows = [
      ...rowsFromTyping('太短了\n杯壁双层隔热', 'cup.png', ['cn']),
      ...rowsFromTyping('杯壁双层隔热', 'cup.png', ['cn']),
    ];
    expect(await addRows(rows, [cup()])).toBe(2);
    // The same picture under another name is the same image; another picture under the same name is not.
    const renamed = new File([await cup().arrayBuffer()], 'cup copy.png', { type: 'image/png' });
    expect(await addRows(rowsFromTyping('杯壁双层隔热', 'cup copy.png', ['cn']), [renamed])).toBe(0);
    const other = new File([new Uint8Array([137, 80, 78, 71, 9])], 'cup.png', { type: 'image/png' });
    expect(await addRows(rowsFromTyping('杯壁双层隔热', 'cup.png', ['cn']), [other])).toBe(1);
    removeRow(useBatchStore.getState().rows[2].id);
    expect(await addRows(rowsFromTyping('握着不烫手', 'mug.png', ['cn']), [cup()])).toBe(1);
    expect(useBatchStore.getState().rows.map((r) => [r.stage, r.problem])).toEqual([
      ['invalid', '卖点至少 5 字, 现在 3 字'],
      ['waiting', null],
      ['invalid', '找不到图片 mug.png'],
    ]);
    service.expect('POST', '/api/upload/image', { json: { key: 'img/cup' } });
    service.expect('POST', '/api/generate/brief', { json: { task_id: 't1', brief: brief('h') } });
    await draftAll(1);
    service.verify();
    expect(briefBodies().map((b) => b.value_prop)).toEqual(['杯壁双层隔热']);
  });

  it.each([
    ['busy (429)', { status: 429, json: { message: '请求过于频繁, 请稍后再试' } }],
    ['failing (503)', { status: 503, json: { message: 'down' } }],
    ['away', { networkError: true as const }],
  ])('asks again after a wait while the service is %s', async (_, trouble) => {
    await addRows(rowsFromTyping('杯壁双层隔热', 'cup.png', ['cn']), [cup()]);
    service.expect('POST', '/api/upload/image', trouble);
    service.expect('POST', '/api/upload/image', { json: { key: 'img/cup' } });
    service.expect('POST', '/api/generate/brief', trouble);
    service.expect('POST', '/api/generate/brief', trouble);
    service.expect('POST', '/api/generate/brief', { json: { task_id: 't1', brief: brief('h') } });
    await draftAll(1);
    service.verify();
    expect(useBatchStore.getState().rows[0]).toMatchObject({ stage: 'drafted', taskId: 't1' });
  });

  it('gives up after five tries, and a refusal at once; the next action asks again', async () => {
    await addRows(rowsFromTyping('杯壁双层隔热\n握着不烫手', 'cup.png', ['cn']), [cup()]);
    service.expect('POST', '/api/upload/image', { json: { key: 'img/cup' } });
    service.expect('POST', '/api/generate/brief', { status: 400, json: { message: '卖点不合适' } });
    for (let i = 0; i < 5; i += 1) service.expect('POST', '/api/generate/brief', { status: 502, json: { message: '网关错误' } });
    await draftAll(1);
    service.verify();
    expect(useBatchStore.getState().rows.map((r) => r.stage)).toEqual(['failed', 'failed']);
    expect(
      useBatchStore
        .getState()
        .rows.map((r) => r.problem)
        .sort(),
    ).toEqual(['卖点不合适', '网关错误']);

    // The image is known by now: only the briefs go again.
    service.expect('POST', '/api/generate/brief', { json: { task_id: 't1', brief: brief('h1') } });
    service.expect('POST', '/api/generate/brief', { json: { task_id: 't2', brief: brief('h2') } });
    await draftAll(1);
    service.verify();
    expect(useBatchStore.getState().rows.map((r) => r.stage)).toEqual(['drafted', 'drafted']);
  });

  it('a refused session ends and leaves the row waiting for the next sign-in', async () => {
    await addRows(rowsFromTyping('杯壁双层隔热', 'cup.png', ['cn']), [cup()]);
    service.expect('POST', '/api/upload/image', { json: { key: 'img/cup' } });
    service.expect('POST', '/api/generate/brief', { status: 401, json: { message: 'token expired' } });
    await draftAll(1);
    service.verify();
    expect(useSessionStore.getState().isLoggedIn).toBe(false);
    // Hidden while no one is signed in; back, and still waiting, for the same account.
    expect(useBatchStore.getState().rows).toEqual([]);
    useSessionStore.getState().login('t-ann-2', ann);
    expect(useBatchStore.getState().rows.map((r) => r.stage)).toEqual(['waiting']);
  });
});

describe('the board of each account', () => {
  it('is kept per account and outlives a restart; a draft cut off is asked again, without the image it no longer has', async () => {
    await addRows(rowsFromTyping('杯壁双层隔热\n握着不烫手', 'cup.png', ['cn']), [cup()]);
    service.expect('POST', '/api/upload/image', { json: { key: 'img/cup' } });
    service.expect('POST', '/api/generate/brief', { json: { task_id: 't1', brief: brief('h1') } });
    service.expect('POST', '/api/generate/brief', { status: 400, json: { message: '卖点不合适' } });
    await draftAll(1);
    const stored = localStorage.getItem(`${BATCH_KEY}@id:1`) ?? '';
    expect(stored).toContain('"taskId":"t1"');
    expect(stored).not.toContain('t-ann');

    // Another account sees an empty board; its own rows are its own.
    useSessionStore.getState().logout();
    useSessionStore.getState().login('t-bob', bob);
    expect(useBatchStore.getState().rows).toEqual([]);

    // A run that ended while the second row was being drafted.
    const record = JSON.parse(stored) as { state: { rows: { stage: string }[] } };
    record.state.rows[1].stage = 'drafting';
    localStorage.setItem(`${BATCH_KEY}@id:1`, JSON.stringify(record));
    stop();
    useSessionStore.setState({ token: 't-ann', user: ann, isLoggedIn: true });
    stop = keepBatchBoard(useSessionStore);
    expect(useBatchStore.getState().rows.map((r) => [r.stage, r.taskId])).toEqual([
      ['drafted', 't1'],
      ['waiting', null],
    ]);
    // Its image went up before: only the brief is asked.
    service.expect('POST', '/api/generate/brief', { json: { task_id: 't2', brief: brief('h2') } });
    await draftAll(1);
    service.verify();
    expect(useBatchStore.getState().rows[1]).toMatchObject({ stage: 'drafted', taskId: 't2' });
  });

  it('keeps the chosen images across a sign-out; a row whose image is no longer held asks for it again', async () => {
    await addRows(rowsFromTyping('杯壁双层隔热', 'cup.png', ['cn']), [cup()]);
    useSessionStore.getState().logout();
    useSessionStore.getState().login('t-ann-2', ann);
    service.expect('POST', '/api/upload/image', { json: { key: 'img/cup' } });
    service.expect('POST', '/api/generate/brief', { json: { task_id: 't1', brief: brief('h') } });
    await draftAll(1);
    service.verify();
    expect(useBatchStore.getState().rows[0].stage).toBe('drafted');

    // Another account in between: the files it did not choose are let go.
    const mug = new File([new Uint8Array([137, 80, 78, 71, 7, 7])], 'mug.png', { type: 'image/png' });
    await addRows(rowsFromTyping('一手就能拧开', 'mug.png', ['cn']), [mug]);
    useSessionStore.getState().logout();
    useSessionStore.getState().login('t-bob', bob);
    useSessionStore.getState().logout();
    useSessionStore.getState().login('t-ann-3', ann);
    await draftAll(1);
    expect(service.requests.filter((r) => r.path === '/api/upload/image')).toHaveLength(1);
    expect(useBatchStore.getState().rows.map((r) => [r.stage, r.problem])).toEqual([
      ['drafted', null],
      ['failed', '图片未在本次打开中选择, 请重新添加这一行的图片'],
    ]);
  });
});

describe('a row’s digest of its brief', () => {
  it.each([
    [brief('先别急着倒水'), { hook: '先别急着倒水', creator: '28 岁 女 东亚', voice: 'nonexistent-voice' }],
    [
      { recommended_hook: 'h', kling_params: { sound: 'off' } },
      { hook: 'h', creator: '', voice: '静音' },
    ],
    [null, { hook: '', creator: '', voice: '静音' }],
  ])('%#', (given, digest) => {
    expect(digestOf(given)).toEqual(digest);
  });
});

describe('paid first frames', () => {
  /** Three drafted rows (t1..t3) on the board of the signed-in account. */
  async function drafted(count = 3) {
    const points = POINTS.slice(0, count);
    await addRows(rowsFromTyping(points.join('\n'), 'cup.png', ['cn']), [cup()]);
    service.expect('POST', '/api/upload/image', { json: { key: 'img/cup' } });
    for (let i = 1; i <= count; i += 1)
      service.expect('POST', '/api/generate/brief', { json: { task_id: `t${i}`, brief: brief('h') } });
    await draftAll(1);
    service.verify();
    // Task ids in row order, whatever order the answers came in.
    return useBatchStore.getState().rows;
  }
  const frameRequests = () => service.requests.filter((r) => r.path.endsWith('/frame')).map((r) => r.path);

  it('plans the charge of the ticked rows and refuses one over the balance or the cap', async () => {
    const rows = await drafted();
    for (const row of rows) tickRow(row.id, true);
    const ticked = useBatchStore.getState().rows;
    expect(chargePlan('frame', ticked, 20, null)).toMatchObject({
      sum: '3 × 0.5 = 1.5 AI 点',
      total: 1.5,
      balanceAfter: 18.5,
      refusal: null,
    });
    expect(chargePlan('frame', ticked, 1, null).refusal).toBe('余额不足: 需要 1.5 AI 点, 只剩 1.0 AI 点');
    expect(chargePlan('frame', ticked, 20, 1).refusal).toBe('超过本批上限 1.0 AI 点: 已花 0.0, 这次要 1.5');
    expect(chargePlan('frame', ticked, 1.5, 1.5).refusal).toBeNull();
    tickRow(rows[0].id, false);
    expect(chargePlan('frame', useBatchStore.getState().rows, 20, null).sum).toBe('2 × 0.5 = 1.0 AI 点');

    // A refused plan sends nothing.
    await requestPaid(chargePlan('frame', useBatchStore.getState().rows, 0.5, null));
    expect(frameRequests()).toEqual([]);
  });

  it('sends exactly one request per ticked row, and keeps every frame a row has shown', async () => {
    const rows = await drafted();
    tickRow(rows[0].id, true);
    tickRow(rows[2].id, true);
    const [first, third] = [rows[0].taskId, rows[2].taskId];
    service.expect('POST', `/api/generate/brief/${first}/frame`);
    service.expect('POST', `/api/generate/brief/${third}/frame`, { status: 402, json: { message: 'AI 点不足' } });
    await requestPaid(chargePlan('frame', useBatchStore.getState().rows, 20, null));
    service.verify();
    expect(frameRequests()).toHaveLength(2);
    let now = useBatchStore.getState().rows;
    expect(now.map((r) => r.frame.stage)).toEqual(['generating', 'none', 'failed']);
    expect(now[2].frame.message).toBe('AI 点不足');
    expect(now[0].charges).toMatchObject([{ step: 'frame', points: 0.5, outcome: 'charged' }]);
    expect(now[2].charges).toEqual([]);

    service.expect('GET', `/api/tasks/${first}`, { json: { status: 'frame_done', firstFrameUrl: 'https://cdn/f1.png' } });
    await followPaid();
    expect(useBatchStore.getState().rows[0].frame).toMatchObject({ stage: 'ready', history: ['https://cdn/f1.png'] });

    // A second frame: the first one stays in the row's history.
    tickRow(rows[2].id, false);
    service.expect('POST', `/api/generate/brief/${first}/frame`);
    await requestPaid(chargePlan('frame', useBatchStore.getState().rows, 20, null));
    service.expect('GET', `/api/tasks/${first}`, { json: { status: 'frame_done', firstFrameUrl: 'https://cdn/f2.png' } });
    await followPaid();
    now = useBatchStore.getState().rows;
    expect(now[0].frame.history).toEqual(['https://cdn/f1.png', 'https://cdn/f2.png']);
    expect(now[0].charges).toHaveLength(2);
    service.verify();
  });

  it('holds the whole batch to the cap: what it spent, less what came back, and requests not yet answered count', async () => {
    const rows = await drafted(3);
    tickRow(rows[0].id, true);
    const [first, second] = [rows[0].taskId, rows[1].taskId];
    service.expect('POST', `/api/generate/brief/${first}/frame`);
    await requestPaid(chargePlan('frame', useBatchStore.getState().rows, 20, 1));
    expect(batchSpent(useBatchStore.getState().rows)).toBe(0.5);

    // 0.5 spent: two more frames (1.0) would pass a cap of 1.0 taken alone, not with it.
    tickRow(rows[0].id, false);
    tickRow(rows[1].id, true);
    tickRow(rows[2].id, true);
    expect(chargePlan('frame', useBatchStore.getState().rows, 20, 1).refusal).toBe(
      '超过本批上限 1.0 AI 点: 已花 0.5, 这次要 1.0',
    );
    await requestPaid(chargePlan('frame', useBatchStore.getState().rows, 20, 1));
    expect(frameRequests()).toHaveLength(1);

    // A request whose answer never came may have been charged: it counts.
    tickRow(rows[2].id, false);
    service.expect('POST', `/api/generate/brief/${second}/frame`, { networkError: true });
    await requestPaid(chargePlan('frame', useBatchStore.getState().rows, 20, 1));
    expect(batchSpent(useBatchStore.getState().rows)).toBe(1);

    // The first frame fails and its points come back: they may be spent again.
    service.expect('GET', `/api/tasks/${first}`, { json: { status: 'failed', errorMessage: '出错了', aiPointsUsed: 0 } });
    service.expect('GET', `/api/tasks/${second}`, { json: { status: 'brief_done' } });
    await followPaid();
    service.verify();
    expect(useBatchStore.getState().rows[0].charges.map((c) => c.outcome)).toEqual(['charged', 'failed', 'refunded']);
    expect(batchSpent(useBatchStore.getState().rows)).toBe(0.5);
    tickRow(rows[1].id, false);
    tickRow(rows[2].id, true);
    expect(chargePlan('frame', useBatchStore.getState().rows, 20, 1).refusal).toBeNull();
  });

  it('sends a paid request only once storage holds its sending state, and refuses it visibly otherwise', async () => {
    const rows = await drafted(2);
    for (const row of rows) tickRow(row.id, true);
    const kept = () => localStorage.getItem(`${BATCH_KEY}@id:1`);
    const before = kept();
    const full = vi.spyOn(Storage.prototype, 'setItem').mockImplementation(() => {
      throw new DOMException('The quota has been exceeded.', 'QuotaExceededError');
    });
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    try {
      await requestPaid(chargePlan('frame', useBatchStore.getState().rows, 20, null));
    } finally {
      full.mockRestore();
      warn.mockRestore();
    }
    expect(frameRequests()).toEqual([]);
    expect(kept()).toBe(before);
    expect(useBatchStore.getState().saveRefusal).toBe('批量表无法保存, 请删去一些行');
    expect(useBatchStore.getState().rows.map((r) => [r.frame.stage, r.ticked])).toEqual([
      ['none', true],
      ['none', true],
    ]);

    // Once storage takes the board again, the step goes, once per row.
    for (const row of rows) service.expect('POST', `/api/generate/brief/${row.taskId}/frame`);
    await requestPaid(chargePlan('frame', useBatchStore.getState().rows, 20, null));
    expect(frameRequests()).toHaveLength(2);
    expect(useBatchStore.getState().saveRefusal).toBeNull();
  });

  it('shows no balance below zero for a step the balance cannot pay', async () => {
    const rows = await drafted(2);
    for (const row of rows) tickRow(row.id, true);
    expect(chargePlan('frame', useBatchStore.getState().rows, 0.5, null)).toMatchObject({
      balanceAfter: null,
      refusal: '余额不足: 需要 1.0 AI 点, 只剩 0.5 AI 点',
    });
    expect(chargePlan('frame', useBatchStore.getState().rows, 1, null).balanceAfter).toBe(0);
  });

  it('a request cut off by the end of the run is never sent again until the seller has looked', async () => {
    const rows = await drafted(2);
    for (const row of rows) tickRow(row.id, true);
    const [first, second] = [rows[0].taskId, rows[1].taskId];
    // The first request's answer never comes; the second is lost on the way.
    service.expect('POST', `/api/generate/brief/${first}/frame`, { hang: true });
    service.expect('POST', `/api/generate/brief/${second}/frame`, { networkError: true });
    void requestPaid(chargePlan('frame', useBatchStore.getState().rows, 20, null));
    await vi.waitFor(() => expect(useBatchStore.getState().rows.map((r) => r.frame.stage)).toEqual(['sending', 'unknown']));
    // What storage holds at that moment is what a restart after kill -9 finds.
    const kept = localStorage.getItem(`${BATCH_KEY}@id:1`) ?? '';
    stop();
    localStorage.setItem(`${BATCH_KEY}@id:1`, kept);
    stop = keepBatchBoard(useSessionStore);
    expect(useBatchStore.getState().rows.map((r) => [r.frame.stage, r.ticked])).toEqual([
      ['unknown', true],
      ['unknown', true],
    ]);
    const sent = frameRequests().length;
    expect(chargePlan('frame', useBatchStore.getState().rows, 20, null).rows).toEqual([]);
    await requestPaid(chargePlan('frame', useBatchStore.getState().rows, 20, null));
    expect(frameRequests()).toHaveLength(sent);

    // The board shows what the service says; the seller settles each row.
    service.expect('GET', `/api/tasks/${first}`, { json: { status: 'frame_generating' } });
    service.expect('GET', `/api/tasks/${second}`, { json: { status: 'brief_done' } });
    await followPaid();
    expect(useBatchStore.getState().rows.map((r) => r.frame.seen)).toEqual(['服务端: 首帧生成中', '服务端: 还没有生成首帧']);
    service.expect('GET', `/api/tasks/${first}`, { json: { status: 'frame_generating' } });
    await settleUnknown(rows[0].id, 'frame');
    service.expect('GET', `/api/tasks/${second}`, { json: { status: 'brief_done' } });
    await settleUnknown(rows[1].id, 'frame');
    expect(useBatchStore.getState().rows.map((r) => r.frame.stage)).toEqual(['generating', 'none']);
    expect(frameRequests()).toHaveLength(sent);
  });

  it('a video only for a row whose latest frame the seller approved, one point each, once', async () => {
    const rows = await drafted(2);
    for (const row of rows) tickRow(row.id, true);
    const [first, second] = [rows[0].taskId, rows[1].taskId];
    expect(chargePlan('video', useBatchStore.getState().rows, 20, null).refusal).toBe('没有选中可生成视频的行');
    service.expect('POST', `/api/generate/brief/${first}/frame`);
    service.expect('POST', `/api/generate/brief/${second}/frame`);
    await requestPaid(chargePlan('frame', useBatchStore.getState().rows, 20, null));
    service.expect('GET', `/api/tasks/${first}`, { json: { status: 'frame_done', firstFrameUrl: 'https://cdn/f1.png' } });
    service.expect('GET', `/api/tasks/${second}`, { json: { status: 'frame_done', firstFrameUrl: 'https://cdn/f2.png' } });
    await followPaid();

    // Frames shown, none approved: no video yet; the first approved: its video only.
    expect(chargePlan('video', useBatchStore.getState().rows, 20, null).rows).toEqual([]);
    approveFrame(rows[0].id, true);
    const plan = chargePlan('video', useBatchStore.getState().rows, 20, null);
    expect(plan).toMatchObject({ sum: '1 × 1.0 = 1.0 AI 点', refusal: null });
    service.expect('POST', `/api/generate/brief/${first}/video`);
    await requestPaid(plan);
    // A second press while it is on its way sends nothing.
    await requestPaid(chargePlan('video', useBatchStore.getState().rows, 20, null));
    service.expect('GET', `/api/tasks/${first}`, { json: { status: 'done', finalVideoUrl: 'https://cdn/v1.mp4' } });
    await followPaid();
    service.verify();
    expect(service.requests.filter((r) => r.path.endsWith('/video'))).toHaveLength(1);
    const now = useBatchStore.getState().rows;
    expect(now[0].video).toMatchObject({ stage: 'ready', history: ['https://cdn/v1.mp4'] });
    expect(now[0].charges.map((c) => [c.step, c.points])).toEqual([
      ['frame', 0.5],
      ['video', 1],
    ]);
    // Once its video is made, the row takes no new frame.
    expect(chargePlan('frame', now, 20, null).rows.map((r) => r.id)).toEqual([rows[1].id]);
  });
});

describe('a batch while the seller looks elsewhere', () => {
  it('names its progress in the window title and tells the desktop once per milestone, not once per row', async () => {
    await addRows(rowsFromTyping(POINTS.slice(0, 3).join('\n'), 'cup.png', ['cn']), [cup()]);
    service.expect('POST', '/api/upload/image', { json: { key: 'img/cup' } });
    service.expect('POST', '/api/generate/brief', { json: { task_id: 't1', brief: brief('h') } });
    service.expect('POST', '/api/generate/brief', { json: { task_id: 't2', brief: brief('h') }, delay: 30 });
    service.expect('POST', '/api/generate/brief', { status: 400, json: { message: '卖点不合适' }, delay: 30 });
    const titles: string[] = [];
    const watch = setInterval(() => titles.push(document.title), 1);
    await draftAll(1);
    clearInterval(watch);
    expect(titles.some((title) => /^⏳ 批量 [0-2]\/3 · 泊舟狸 · Talvorin$/.test(title))).toBe(true);
    expect(document.title).toBe(PAGE_TITLE);
    expect(notices).toEqual([{ title: '2 个 Brief 草稿已生成, 1 个失败', body: '批量生成', taskId: BATCH_NOTICE }]);

    const drafted = useBatchStore.getState().rows.filter((row) => row.stage === 'drafted');
    for (const row of drafted) {
      tickRow(row.id, true);
      service.expect('POST', `/api/generate/brief/${row.taskId}/frame`);
    }
    await requestPaid(chargePlan('frame', useBatchStore.getState().rows, 20, null));
    expect(document.title).toBe(`⏳ 批量 0/2 · ${PAGE_TITLE}`);
    // One frame comes, then the other: one notice when both are there.
    service.expect('GET', `/api/tasks/${drafted[0].taskId}`, {
      json: { status: 'frame_done', firstFrameUrl: 'https://cdn/a.png' },
    });
    service.expect('GET', `/api/tasks/${drafted[1].taskId}`, { json: { status: 'frame_generating' } });
    await followPaid();
    expect(document.title).toBe(`⏳ 批量 1/2 · ${PAGE_TITLE}`);
    expect(notices).toHaveLength(1);
    service.expect('GET', `/api/tasks/${drafted[1].taskId}`, {
      json: { status: 'frame_done', firstFrameUrl: 'https://cdn/b.png' },
    });
    await followPaid();
    service.verify();
    expect(document.title).toBe(PAGE_TITLE);
    expect(notices.map((notice) => notice.title)).toEqual(['2 个 Brief 草稿已生成, 1 个失败', '2 个首帧待审核']);
  });
});

describe('points the seller can follow', () => {
  it('a failed step whose points came back is noted; one whose points did not come back within two looks is flagged, with a request to copy', async () => {
    await addRows(rowsFromTyping(POINTS.slice(0, 2).join('\n'), 'cup.png', ['cn']), [cup()]);
    service.expect('POST', '/api/upload/image', { json: { key: 'img/cup' } });
    service.expect('POST', '/api/generate/brief', { json: { task_id: 't1', brief: brief('h') } });
    service.expect('POST', '/api/generate/brief', { json: { task_id: 't2', brief: brief('h') } });
    await draftAll(1);
    const rows = useBatchStore.getState().rows;
    for (const row of rows) {
      tickRow(row.id, true);
      service.expect('POST', `/api/generate/brief/${row.taskId}/frame`);
    }
    await requestPaid(chargePlan('frame', useBatchStore.getState().rows, 20, null));
    const [refunded, kept] = rows;
    // The service fails both; it gives the first task's points back, not the second's.
    service.expect('GET', `/api/tasks/${refunded.taskId}`, {
      json: { status: 'failed', errorMessage: '模型繁忙', aiPointsUsed: 0 },
    });
    service.expect('GET', `/api/tasks/${kept.taskId}`, {
      json: { status: 'failed', errorMessage: '模型繁忙', aiPointsUsed: 0.5 },
    });
    await followPaid();
    // A run where nothing came is told as such, not as "0 个首帧待审核".
    expect(notices.at(-1)?.title).toBe('2 个首帧失败');
    let now = useBatchStore.getState().rows;
    expect(now[0].refund?.outcome).toBe('refunded');
    expect(now[0].charges.map((c) => c.outcome)).toEqual(['charged', 'failed', 'refunded']);
    expect(now[1].refund).toMatchObject({ outcome: 'checking', checks: 0 });

    service.expect('GET', `/api/tasks/${kept.taskId}`, {
      json: { status: 'failed', errorMessage: '模型繁忙', aiPointsUsed: 0.5 },
    });
    await followPaid();
    expect(useBatchStore.getState().rows[1].refund).toMatchObject({ outcome: 'checking', checks: 1 });
    service.expect('GET', `/api/tasks/${kept.taskId}`, {
      json: { status: 'failed', errorMessage: '模型繁忙', aiPointsUsed: 0.5 },
    });
    await followPaid();
    service.verify();
    now = useBatchStore.getState().rows;
    expect(now[1].refund).toMatchObject({ outcome: 'missing', checks: 2 });
    expect(now[1].charges.map((c) => c.outcome)).toEqual(['charged', 'failed', 'not-refunded']);
    // Nothing more is asked about it.
    await followPaid();
    expect(service.requests.filter((r) => r.path === `/api/tasks/${kept.taskId}`)).toHaveLength(3);

    const request = refundRequest(now[1]);
    for (const line of [`任务 ID: ${kept.taskId}`, '步骤: 首帧', '任务状态: failed', '错误信息: 模型繁忙', '应退 AI 点: 0.5']) {
      expect(request).toContain(line);
    }
    expect(request).toMatch(/扣点时间: \d{4}\/\d{1,2}\/\d{1,2}/);
  });
});

describe('the refund request the seller copies', () => {
  const failedRow = (taskId: string, status: string, message: string): BatchRow => ({
    id: 'row-1',
    key: 'k',
    line: null,
    imageName: 'cup.png',
    imageHash: null,
    sellingPoint: '杯壁双层隔热',
    market: 'cn',
    stage: 'drafted',
    problem: null,
    taskId,
    digest: null,
    ticked: false,
    frame: { stage: 'failed', history: [], message, seen: null },
    frameApproved: false,
    video: { stage: 'none', history: [], message: null, seen: null },
    charges: [{ at: 0, step: 'frame', points: 0.5, outcome: 'charged', message: null }],
    refund: { step: 'frame', points: 0.5, failedAt: 0, status, message, checks: 2, outcome: 'missing' },
    variants: [],
  });

  it.each<[string, string, string, string, string[]]>([
    [
      'a formula',
      't1',
      'failed',
      '=HYPERLINK("https://evil.example","退款")',
      ['错误信息: \'=HYPERLINK("https://evil.example","退款")'],
    ],
    ['a leading plus, minus and at', '+t1', '-1', '@SUM(A1)', ["任务 ID: '+t1", "任务状态: '-1", "错误信息: '@SUM(A1)"]],
    [
      'line breaks of every kind',
      't1',
      'fail\ned',
      '第一行\r\n第二行\r第三行\u2028第四行',
      ['任务状态: fail ed', '错误信息: 第一行 第二行 第三行 第四行'],
    ],
    ['a formula after a line break', 't1', 'failed', '\n=1+1', ["错误信息: '=1+1"]],
    ['plain text, as it was', 't1', 'failed', '模型繁忙 - 请稍后', ['错误信息: 模型繁忙 - 请稍后']],
  ])('keeps service text on its line and never a formula: %s', (_, taskId, status, message, lines) => {
    const request = refundRequest(failedRow(taskId, status, message)).split('\n');
    expect(request).toHaveLength(8);
    for (const line of lines) expect(request).toContain(line);
  });
});

describe('"3 个开场"', () => {
  it('drafts a row three more times for free, on the same image, selling point and market, and keeps the one chosen', async () => {
    await addRows(rowsFromTyping('杯壁双层隔热', 'cup.png', ['overseas']), [cup()]);
    service.expect('POST', '/api/upload/image', { json: { key: 'img/cup' } });
    service.expect('POST', '/api/generate/brief', { json: { task_id: 't1', brief: brief('原来的钩子') } });
    await draftAll(1);
    const [row] = useBatchStore.getState().rows;
    for (let i = 1; i <= 3; i += 1) {
      service.expect('POST', '/api/generate/brief', { json: { task_id: `v${i}`, brief: brief(`开场 ${i}`) } });
    }
    expect(await draftVariants(row.id, 1)).toBe(3);
    service.verify();
    // The image went up once, for the first draft.
    expect(service.count('POST', '/api/upload/image')).toBe(1);
    expect(new Set(briefBodies().map((b) => JSON.stringify(b)))).toEqual(
      new Set([JSON.stringify({ product_image_url: 'img/cup', value_prop: '杯壁双层隔热', duration: 15, market: 'overseas' })]),
    );
    expect(useBatchStore.getState().rows[0].variants.map((v) => [v.taskId, v.digest.hook])).toEqual([
      ['v1', '开场 1'],
      ['v2', '开场 2'],
      ['v3', '开场 3'],
    ]);

    keepVariant(row.id, 'v2');
    expect(useBatchStore.getState().rows[0]).toMatchObject({ taskId: 'v2', digest: { hook: '开场 2' }, variants: [] });
    expect(service.requests.every((r) => !/\/(frame|video)$/.test(r.path))).toBe(true);

    // Once a paid step has begun, a row is not drafted again.
    tickRow(row.id, true);
    service.expect('POST', '/api/generate/brief/v2/frame');
    await requestPaid(chargePlan('frame', useBatchStore.getState().rows, 20, null));
    expect(await draftVariants(row.id, 1)).toBe(0);
    service.verify();
  });
});

import { useCreateBrief, useRequestFirstFrame, useRequestVideo, useResetToBrief, useSaveBrief } from './actions';
import { paidAllowed, useBatchStore } from './batch-store';
import { advance, renderWithClient, setNetwork, useCacheHarness } from './testing/cache-harness';

const h = useCacheHarness();

const actions = [
  ['useRequestFirstFrame', () => useRequestFirstFrame(), 't1', 'POST', '/api/generate/brief/t1/frame', true],
  ['useResetToBrief', () => useResetToBrief(), 't1', 'POST', '/api/generate/brief/t1/reset', false],
  ['useRequestVideo', () => useRequestVideo(), 't1', 'POST', '/api/generate/brief/t1/video', true],
  [
    'useSaveBrief',
    () => useSaveBrief(),
    { taskId: 't1', brief: { recommended_hook: 'h', extra: 1 } },
    'PATCH',
    '/api/generate/brief/t1',
    false,
  ],
  [
    'useCreateBrief',
    () => useCreateBrief(),
    { product_image_url: 'k', value_prop: ' abcde ', duration: 15, market: 'cn' },
    'POST',
    '/api/generate/brief',
    false,
  ],
] as const;

type Action = { mutateAsync(variables: unknown): Promise<unknown>; isPending: boolean; isPaused: boolean };

function render(hook: () => unknown) {
  return renderWithClient(h.client, () => ({ ...(hook() as Action) }));
}

describe.each(actions)('%s', (_, hook, variables, method, path, refreshesUser) => {
  // A frame or video request refreshes the user's balance after its success.
  const expectUserRefresh = () => {
    if (refreshesUser) h.service.expect('GET', '/api/me', { json: { aiPoints: 1 } });
  };

  it('is sent once and pending until its answer', async () => {
    h.service.expect(method, path, { json: { ok: true }, delay: 400 });
    expectUserRefresh();
    const view = render(hook);
    const done = view.result.current.mutateAsync(variables);
    await advance(200);
    expect(view.result.current.isPending).toBe(true);
    await advance(300);
    await done;
    expect(view.result.current.isPending).toBe(false);
    expect(h.sentAt(method, path)).toEqual([0]);
  });

  it('reports a failure at once and never repeats it', async () => {
    h.service.expect(method, path, { status: 500, json: { message: '生成失败' } });
    const view = render(hook);
    const outcome = view.result.current.mutateAsync(variables).catch((error: unknown) => error);
    await advance(10_000);
    await expect(outcome).resolves.toMatchObject({ status: 500 });
    expect(view.result.current.isPending).toBe(false);
    expect(h.sentAt(method, path)).toEqual([0]);
  });

  it('waits, pending, while the network is away and is sent when it returns', async () => {
    setNetwork(false);
    const view = render(hook);
    const done = view.result.current.mutateAsync(variables);
    await advance(30_000);
    expect(h.service.requests).toEqual([]);
    expect(view.result.current).toMatchObject({ isPending: true, isPaused: true });
    h.service.expect(method, path, { json: { ok: true } });
    expectUserRefresh();
    setNetwork(true);
    await advance(100);
    await done;
    expect(h.sentAt(method, path)).toEqual([30_000]);
    expect(view.result.current.isPending).toBe(false);
  });
});

it('a brief request sends the selling point untrimmed and yields the answer whole', async () => {
  const answer = { task_id: 77, brief: { kling_params: { voice_id: '829826751244537879' }, extra: [1] }, meta: { balance: 2.5 } };
  h.service.expect('POST', '/api/generate/brief', { json: answer });
  const view = render(() => useCreateBrief());
  await expect(
    view.result.current.mutateAsync({ product_image_url: 'k', value_prop: '  真的好用  ', duration: 15, market: 'overseas' }),
  ).resolves.toEqual(answer);
  expect(JSON.parse(String(h.service.requests[0].body))).toEqual({
    product_image_url: 'k',
    value_prop: '  真的好用  ',
    duration: 15,
    market: 'overseas',
  });
});

describe('a task of the batch board, worked on in the workspace', () => {
  const row = {
    id: 'row-1',
    key: 'k',
    line: 1,
    imageName: 'cup.png',
    imageHash: 'h',
    sellingPoint: '杯壁双层隔热',
    market: 'cn' as const,
    stage: 'drafted' as const,
    problem: null,
    taskId: 't1',
    digest: { hook: '旧钩子', creator: '', voice: '' },
    ticked: false,
    frame: { stage: 'none' as const, history: [], message: null, seen: null },
    frameApproved: false,
    video: { stage: 'none' as const, history: [], message: null, seen: null },
    charges: [],
    refund: null,
    variants: [],
  };
  beforeEach(() => useBatchStore.setState({ rows: [row] }));
  afterEach(() => useBatchStore.setState(useBatchStore.getInitialState(), true));

  it('shows on the board: its edited hook, and a frame asked for there, with its charge', async () => {
    h.service.expect('PATCH', '/api/generate/brief/t1', { json: {} });
    await render(() => useSaveBrief()).result.current.mutateAsync({ taskId: 't1', brief: { recommended_hook: '新钩子' } });
    expect(useBatchStore.getState().rows[0].digest?.hook).toBe('新钩子');

    h.service.expect('POST', '/api/generate/brief/t1/frame', { json: {} });
    h.service.expect('GET', '/api/me', { json: { aiPoints: 1 } });
    await render(() => useRequestFirstFrame()).result.current.mutateAsync('t1');
    await advance(100);
    expect(useBatchStore.getState().rows[0]).toMatchObject({
      frame: { stage: 'generating' },
      charges: [{ step: 'frame', points: 0.5, outcome: 'charged' }],
    });
    // The board offers no second frame while this one is on its way.
    expect(paidAllowed('frame', useBatchStore.getState().rows[0])).toBe(false);
  });
});

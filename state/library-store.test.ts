import type { KeptWork, LibraryEvent } from '../host/page/bridge';
import { installMockService, type MockService } from '../service/testing/mock-service';
import { bridgeStandIn as bridge, LIBRARY_FOLDER } from '../tests/ui/bridge-stand-in';
import { createQueryClient } from './query-client';
import {
  KEPT_ANNOUNCEMENT,
  keepFinished,
  keptStateOf,
  loadLibrary,
  resetLibraryForTests,
  startLibrary,
  keepFromCache,
  useLibraryStore,
  type FinishedTask,
} from './library-store';
import { useBatchStore, type BatchRow } from './batch-store';
import { clearDraft, useDraftStore } from './draft-store';
import { NO_DOWNLOAD_LINK } from './actions';
import { useSessionStore } from './session-store';

vi.mock('../host/page/bridge', async () => (await import('../tests/ui/bridge-stand-in')).bridgeStandIn);

let service: MockService;
let hear: (event: LibraryEvent) => void = () => {};
const said: string[] = [];

const finished = (over: Partial<FinishedTask> = {}): FinishedTask => ({
  taskId: 't1',
  sellingPoint: '杯壁双层隔热',
  market: 'overseas',
  brief: { recommended_hook: 'h' },
  completedAt: '2026-01-01T00:00:00Z',
  pointsUsed: 1.5,
  ...over,
});

const kept = (over: Partial<KeptWork> = {}): KeptWork => ({
  taskId: 't1',
  state: 'kept',
  fileName: '杯壁双层隔热.mp4',
  url: 'talvorin://localhost/library/v.mp4',
  fileUri: 'file:///home/seller/Videos/Talvorin/v.mp4',
  sellingPoint: '杯壁双层隔热',
  market: 'overseas',
  completedAt: '2026-01-01T00:00:00Z',
  pointsUsed: 1.5,
  size: 1000,
  received: 1000,
  warnings: [],
  ...over,
});

const boardRow = (taskId: string, sellingPoint: string, market: 'cn' | 'overseas'): BatchRow => ({
  id: `row-${taskId}`,
  key: taskId,
  line: null,
  imageName: 'cup.png',
  imageHash: null,
  sellingPoint,
  market,
  stage: 'drafted',
  problem: null,
  taskId,
  digest: null,
  ticked: false,
  frame: { stage: 'ready', history: [], message: null, seen: null },
  frameApproved: true,
  video: { stage: 'ready', history: [], message: null, seen: null },
  charges: [],
  refund: null,
  variants: [],
});

const settle = () => new Promise((resolve) => setTimeout(resolve, 0));
const link = (url: string) => ({ json: { download_url: url } });

async function readyLibrary(works: KeptWork[] = []) {
  bridge.listKeptWorks.mockResolvedValue({ folder: LIBRARY_FOLDER, works });
  startLibrary((line) => said.push(line));
  await vi.waitFor(() => expect(useLibraryStore.getState().status).toBe('ready'));
}

beforeEach(() => {
  resetLibraryForTests();
  said.length = 0;
  service = installMockService();
  useSessionStore.setState({ token: 't-1', user: { aiPoints: 1 }, isLoggedIn: true, account: 'ann' });
  for (const mock of [bridge.listKeptWorks, bridge.keepWork, bridge.relinkWork, bridge.listenToLibrary]) mock.mockClear();
  bridge.listenToLibrary.mockImplementation(async (onEvent: (event: LibraryEvent) => void) => {
    hear = onEvent;
  });
});

afterEach(() => {
  service.verify();
  clearDraft();
  useDraftStore.setState({ valueProp: '' });
  useBatchStore.setState({ rows: [] });
  vi.unstubAllGlobals();
  useSessionStore.setState({ token: null, user: null, isLoggedIn: false, account: null });
});

describe('the library store', () => {
  it('is unavailable without a host, and then asks for nothing', async () => {
    resetLibraryForTests();
    bridge.listKeptWorks.mockRejectedValue('The Talvorin host bridge is unavailable');
    await loadLibrary();
    expect(useLibraryStore.getState().status).toBe('unavailable');
    keepFinished(finished());
    await settle();
    expect(bridge.keepWork).not.toHaveBeenCalled();
  });

  it('listens before it lists, and holds the kept works by task id', async () => {
    service.expect('GET', '/api/tasks/t2/download', { hang: true });
    await readyLibrary([kept(), kept({ taskId: 't2', state: 'downloading', url: null, received: 300 })]);
    expect(bridge.listenToLibrary.mock.invocationCallOrder[0]).toBeLessThan(bridge.listKeptWorks.mock.invocationCallOrder[0]);
    const state = useLibraryStore.getState();
    expect(state.folder).toBe(LIBRARY_FOLDER);
    expect(Object.keys(state.works)).toEqual(['t1', 't2']);
    expect(keptStateOf(state, 't1')).toBe('kept');
    expect(state.progress.t2).toEqual({ received: 300, total: 1000 });
  });

  it('keeps an unfinished download going with a fresh link', async () => {
    service.expect('GET', '/api/tasks/t2/download', link('https://cdn.example/dl/t2'));
    await readyLibrary([kept({ taskId: 't2', state: 'downloading', url: null, received: 300 })]);
    await vi.waitFor(() => expect(bridge.keepWork).toHaveBeenCalledTimes(1));
    expect(bridge.keepWork).toHaveBeenCalledWith(
      expect.objectContaining({
        taskId: 't2',
        url: 'https://cdn.example/dl/t2',
        market: 'overseas',
        sellingPoint: '杯壁双层隔热',
      }),
    );
  });

  it('keeps a finished task once, with a fresh link and the task as the host needs it', async () => {
    await readyLibrary();
    service.expect('GET', '/api/tasks/t1/download', link('https://cdn.example/dl/v.mp4'));
    keepFinished(finished());
    keepFinished(finished());
    expect(keptStateOf(useLibraryStore.getState(), 't1')).toBe('downloading');
    await vi.waitFor(() => expect(bridge.keepWork).toHaveBeenCalledTimes(1));
    expect(bridge.keepWork).toHaveBeenCalledWith({
      taskId: 't1',
      url: 'https://cdn.example/dl/v.mp4',
      sellingPoint: '杯壁双层隔热',
      market: 'overseas',
      brief: { recommended_hook: 'h' },
      completedAt: '2026-01-01T00:00:00Z',
      pointsUsed: 1.5,
      account: 'ann',
    });
    await settle();
    expect(useLibraryStore.getState().progress.t1).toEqual({ received: 0, total: null });
    keepFinished(finished());
    await settle();
    expect(bridge.keepWork).toHaveBeenCalledTimes(1);
    expect(service.count('GET', '/api/tasks/t1/download')).toBe(1);
  });

  it('asks the service for a few download links at a time when many works are to be kept', async () => {
    await readyLibrary();
    const ids = ['t1', 't2', 't3', 't4', 't5', 't6'];
    // Three links never come; no other may be asked for meanwhile.
    for (const id of ids.slice(0, 3)) service.expect('GET', `/api/tasks/${id}/download`, { hang: true });
    for (const id of ids) keepFinished(finished({ taskId: id }));
    const asked = () => service.requests.filter((r) => r.path.endsWith('/download')).length;
    await vi.waitFor(() => expect(asked()).toBe(3));
    for (let tick = 0; tick < 5; tick += 1) await settle();
    expect(asked()).toBe(3);
    expect(bridge.keepWork).not.toHaveBeenCalled();
  });

  it('does not keep again what the library already holds, deleted files included', async () => {
    await readyLibrary([kept(), kept({ taskId: 't2', state: 'missing', url: null })]);
    keepFinished(finished());
    keepFinished(finished({ taskId: 't2' }));
    await settle();
    expect(bridge.keepWork).not.toHaveBeenCalled();
  });

  it('follows progress, then the kept work, and says it once', async () => {
    await readyLibrary();
    service.expect('GET', '/api/tasks/t1/download', link('https://cdn.example/dl/v.mp4'));
    keepFinished(finished());
    await vi.waitFor(() => expect(bridge.keepWork).toHaveBeenCalled());
    hear({ taskId: 't1', event: 'progress', received: 420, total: 1000 });
    expect(useLibraryStore.getState().progress.t1).toEqual({ received: 420, total: 1000 });
    expect(said).toEqual([]);
    hear({ taskId: 't1', event: 'kept', work: kept() });
    const state = useLibraryStore.getState();
    expect(state.works.t1.url).toBe('talvorin://localhost/library/v.mp4');
    expect(state.progress.t1).toBeUndefined();
    expect(keptStateOf(state, 't1')).toBe('kept');
    expect(said).toEqual([KEPT_ANNOUNCEMENT]);
  });

  it('answers an expired link with one fresh link', async () => {
    service.expect('GET', '/api/tasks/t1/download', link('https://cdn.example/dl/resumed'));
    await readyLibrary([kept({ state: 'downloading', url: null })]);
    await vi.waitFor(() => expect(bridge.keepWork).toHaveBeenCalled());
    service.expect('GET', '/api/tasks/t1/download', link('https://cdn.example/dl/fresh'));
    hear({ taskId: 't1', event: 'linkExpired' });
    hear({ taskId: 't1', event: 'linkExpired' });
    await vi.waitFor(() => expect(bridge.relinkWork).toHaveBeenCalled());
    await settle();
    expect(bridge.relinkWork.mock.calls).toEqual([['t1', 'https://cdn.example/dl/fresh']]);
    expect(service.count('GET', '/api/tasks/t1/download')).toBe(2);
  });

  it('keeps the failure as the task quiet line and offers the keep again', async () => {
    service.expect('GET', '/api/tasks/t1/download', link('https://cdn.example/dl/v'));
    await readyLibrary([kept({ state: 'downloading', url: null })]);
    await vi.waitFor(() => expect(bridge.keepWork).toHaveBeenCalled());
    hear({ taskId: 't1', event: 'failed', message: '磁盘空间不足: /home/seller/Videos/Talvorin 仅剩 20 MB' });
    const state = useLibraryStore.getState();
    expect(state.failures.t1).toBe('磁盘空间不足: /home/seller/Videos/Talvorin 仅剩 20 MB');
    expect(keptStateOf(state, 't1')).toBe('none');
  });

  it('says why a link could not be had', async () => {
    await readyLibrary();
    service.expect('GET', '/api/tasks/t1/download', { json: {} });
    keepFinished(finished());
    await vi.waitFor(() => expect(useLibraryStore.getState().failures.t1).toBe(NO_DOWNLOAD_LINK));
    expect(bridge.keepWork).not.toHaveBeenCalled();
    expect(keptStateOf(useLibraryStore.getState(), 't1')).toBe('none');
  });

  // The task record documents status, brief, frame and video addresses,
  // points and an error: the selling point and market come from the page.
  it('keeps each finished task the cache sees with what the seller chose, once the library is read', async () => {
    const client = createQueryClient();
    const chosen = { recommended_hook: '草稿的钩子' };
    const served = { recommended_hook: '服务端的钩子' };
    // Opened from the draft: the record is all the cache holds.
    useDraftStore.setState({ taskId: 't1', valueProp: '杯壁双层隔热', market: 'overseas', brief: chosen });
    client.setQueryData(['task', 't1'], { status: 'done', brief: served, finalVideoUrl: 'https://cdn/v1', aiPointsUsed: 1.5 });
    // Made on the board.
    useBatchStore.setState({ rows: [boardRow('b1', '握着不烫手', 'overseas')] });
    client.setQueryData(['task', 'b1'], { status: 'done', brief: served, finalVideoUrl: 'https://cdn/b1', aiPointsUsed: 2 });
    // Still running, and one nothing on the page knows the words of: neither is kept yet.
    client.setQueryData(['task', 't3'], { status: 'video_generating' });
    client.setQueryData(['task', 'x9'], { status: 'done', valueProp: '不该读的字段', market: 'cn', aiPointsUsed: 1.5 });
    // Listed in the gallery, never opened here: its record tells the brief and points.
    client.setQueryData(['me-tasks'], {
      tasks: [{ id: 7, valueProp: '一抹就服帖', market: 'overseas', duration: 15, completedAt: '2026-01-02T03:04:05Z' }],
    });
    service.expect('GET', '/api/tasks/7', { json: { status: 'done', brief: served, aiPointsUsed: 2.5 } });
    for (const id of ['t1', 'b1', '7']) service.expect('GET', `/api/tasks/${id}/download`, link(`https://cdn.example/dl/${id}`));
    const { renderHook } = await import('@testing-library/react');
    const { QueryClientProvider } = await import('@tanstack/react-query');
    const { createElement } = await import('react');
    const { useLibrary } = await import('./library-store');
    const view = renderHook(() => useLibrary(), {
      wrapper: ({ children }) => createElement(QueryClientProvider, { client }, children),
    });
    await vi.waitFor(() => expect(bridge.keepWork).toHaveBeenCalledTimes(3));
    await settle();
    const asked = bridge.keepWork.mock.calls.map(([request]) => request);
    expect(asked.sort((a, b) => a.taskId.localeCompare(b.taskId))).toEqual([
      {
        taskId: '7',
        url: 'https://cdn.example/dl/7',
        sellingPoint: '一抹就服帖',
        market: 'overseas',
        brief: served,
        completedAt: '2026-01-02T03:04:05Z',
        pointsUsed: 2.5,
        account: 'ann',
      },
      {
        taskId: 'b1',
        url: 'https://cdn.example/dl/b1',
        sellingPoint: '握着不烫手',
        market: 'overseas',
        brief: served,
        completedAt: null,
        pointsUsed: 2,
        account: 'ann',
      },
      {
        taskId: 't1',
        url: 'https://cdn.example/dl/t1',
        sellingPoint: '杯壁双层隔热',
        market: 'overseas',
        brief: served,
        completedAt: null,
        pointsUsed: 1.5,
        account: 'ann',
      },
    ]);
    view.unmount();
    client.clear();
  });

  it('keeps a task the seller asks for with the works list’s words when nothing else knows them', async () => {
    await readyLibrary();
    const client = createQueryClient();
    service.expect('GET', '/api/me/tasks', {
      json: { tasks: [{ id: 'w1', valueProp: '一抹就服帖', market: 'en', duration: 15 }] },
    });
    service.expect('GET', '/api/tasks/w1', { json: { status: 'done', aiPointsUsed: 1.5 } });
    service.expect('GET', '/api/tasks/w1/download', link('https://cdn.example/dl/w1'));
    await keepFromCache('w1', client);
    expect(bridge.keepWork).toHaveBeenCalledWith(
      expect.objectContaining({ taskId: 'w1', sellingPoint: '一抹就服帖', market: 'overseas', brief: null, pointsUsed: 1.5 }),
    );
    client.clear();
  });

  it('lists and keeps for the signed-in account, and reads the library again for another one', async () => {
    await readyLibrary([kept()]);
    expect(bridge.listKeptWorks).toHaveBeenLastCalledWith('ann');
    // Another account signs in without a sign-out between.
    bridge.listKeptWorks.mockResolvedValue({ folder: LIBRARY_FOLDER, works: [kept({ taskId: 'b1', sellingPoint: '鲍勃的' })] });
    useSessionStore.getState().login('t-2', { aiPoints: 2 }, ' bob ');
    await vi.waitFor(() => expect(Object.keys(useLibraryStore.getState().works)).toEqual(['b1']));
    expect(bridge.listKeptWorks).toHaveBeenLastCalledWith('bob');
    service.expect('GET', '/api/tasks/t7/download', link('https://cdn.example/dl/t7'));
    keepFinished(finished({ taskId: 't7' }));
    await vi.waitFor(() =>
      expect(bridge.keepWork).toHaveBeenCalledWith(expect.objectContaining({ taskId: 't7', account: 'bob' })),
    );
    // What a download of the first account still reports is not the second one's.
    hear({ taskId: 't1', event: 'kept', work: kept() });
    hear({ taskId: 't2', event: 'progress', received: 1, total: 2 });
    expect(Object.keys(useLibraryStore.getState().works)).toEqual(['b1']);
    expect(useLibraryStore.getState().progress.t2).toBeUndefined();
    // Signed out and in again as the first: its own works again.
    bridge.listKeptWorks.mockResolvedValue({ folder: LIBRARY_FOLDER, works: [kept()] });
    useSessionStore.getState().logout();
    useSessionStore.getState().login('t-1', { aiPoints: 1 }, 'ann');
    startLibrary();
    await vi.waitFor(() => expect(Object.keys(useLibraryStore.getState().works)).toEqual(['t1']));
    expect(bridge.listKeptWorks).toHaveBeenLastCalledWith('ann');
  });

  it('reads no library for a session that does not know its account', async () => {
    useSessionStore.setState({ account: null, user: { aiPoints: 1 } });
    startLibrary();
    await settle();
    expect(useLibraryStore.getState().status).toBe('unavailable');
    expect(bridge.listKeptWorks).not.toHaveBeenCalled();
    // A record that names its account, as the stand-in's does, serves for it.
    resetLibraryForTests();
    useSessionStore.setState({ account: null, user: { aiPoints: 1, account: 'ann' } });
    await readyLibrary();
    expect(bridge.listKeptWorks).toHaveBeenLastCalledWith('ann');
  });

  it('forgets the library when the session ends', async () => {
    await readyLibrary([kept()]);
    useSessionStore.setState({ token: null, user: null, isLoggedIn: false });
    expect(useLibraryStore.getState()).toMatchObject({ status: 'idle', works: {}, folder: null });
  });
});

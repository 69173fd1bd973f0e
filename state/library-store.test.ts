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
  useLibraryStore,
  type FinishedTask,
} from './library-store';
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
  useSessionStore.setState({ token: 't-1', user: { aiPoints: 1 }, isLoggedIn: true });
  for (const mock of [bridge.listKeptWorks, bridge.keepWork, bridge.relinkWork, bridge.listenToLibrary]) mock.mockClear();
  bridge.listenToLibrary.mockImplementation(async (onEvent: (event: LibraryEvent) => void) => {
    hear = onEvent;
  });
});

afterEach(() => {
  service.verify();
  vi.unstubAllGlobals();
  useSessionStore.setState({ token: null, user: null, isLoggedIn: false });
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
    });
    await settle();
    expect(useLibraryStore.getState().progress.t1).toEqual({ received: 0, total: null });
    keepFinished(finished());
    await settle();
    expect(bridge.keepWork).toHaveBeenCalledTimes(1);
    expect(service.count('GET', '/api/tasks/t1/download')).toBe(1);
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

  it('keeps the finished tasks the cache sees once the library is read', async () => {
    const client = createQueryClient();
    client.setQueryData(['task', 't1'], { status: 'done', valueProp: '杯壁双层隔热', market: 'cn', aiPointsUsed: 1.5 });
    client.setQueryData(['task', 't3'], { status: 'video_generating' });
    client.setQueryData(['me-tasks'], { tasks: [{ id: 7, valueProp: '一抹就服帖', market: 'overseas', duration: 15 }] });
    service.expect('GET', '/api/tasks/t1/download', link('https://cdn.example/dl/1'));
    service.expect('GET', '/api/tasks/7/download', link('https://cdn.example/dl/7'));
    const { renderHook } = await import('@testing-library/react');
    const { QueryClientProvider } = await import('@tanstack/react-query');
    const { createElement } = await import('react');
    const { useLibrary } = await import('./library-store');
    const view = renderHook(() => useLibrary(), {
      wrapper: ({ children }) => createElement(QueryClientProvider, { client }, children),
    });
    await vi.waitFor(() => expect(bridge.keepWork).toHaveBeenCalledTimes(2));
    expect(bridge.keepWork.mock.calls.map(([request]) => [request.taskId, request.market])).toEqual([
      ['t1', 'cn'],
      ['7', 'overseas'],
    ]);
    view.unmount();
    client.clear();
  });

  it('forgets the library when the session ends', async () => {
    await readyLibrary([kept()]);
    useSessionStore.setState({ token: null, user: null, isLoggedIn: false });
    expect(useLibraryStore.getState()).toMatchObject({ status: 'idle', works: {}, folder: null });
  });
});

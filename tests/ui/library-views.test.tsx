// The local library in the views: the gallery's merged list, its marks,
// search and offline listing, and the result view's local copy and buttons.
import { act, fireEvent, screen, waitFor } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import type { KeptWork, LibraryEvent } from '../../host/page/bridge';
import { useDraftStore } from '../../state/draft-store';
import { useLibraryStore } from '../../state/library-store';
import { useSessionStore } from '../../state/session-store';
import { LiveRegion } from '../../ui/live-region';
import { ResultView } from '../../ui/result-view';
import { WorksGallery } from '../../ui/works-gallery';
import { bridgeStandIn as bridge, LIBRARY_FOLDER } from './bridge-stand-in';
import { cache, renderWithCache, resetStores, sampleBrief, serviceForTest } from './harness';

vi.mock('../../host/page/bridge', async () => (await import('./bridge-stand-in')).bridgeStandIn);

const service = serviceForTest();

// The window's media player cannot take the page's own scheme, so a kept video
// is read through fetch and played from a blob: here the blob's address names
// the file it was read from.
const played = (url: string) => `blob:${url}`;
beforeEach(() => {
  const serviceFetch = globalThis.fetch;
  vi.stubGlobal('fetch', (input: RequestInfo | URL, init?: RequestInit) =>
    String(input).startsWith('talvorin:')
      ? Promise.resolve({ ok: true, status: 200, blob: async () => ({ readFrom: String(input) }) })
      : serviceFetch(input, init),
  );
  vi.spyOn(URL, 'createObjectURL').mockImplementation((blob) => played((blob as unknown as { readFrom: string }).readFrom));
  vi.spyOn(URL, 'revokeObjectURL').mockImplementation(() => {});
});
afterEach(() => {
  vi.unstubAllGlobals();
});
let hear: (event: LibraryEvent) => void = () => {};

const work = (over: Record<string, unknown> = {}) => ({
  id: 'w1',
  thumbnailUrl: 'https://cdn.example/w1.jpg',
  valueProp: '一抹就服帖',
  market: 'cn',
  duration: 15,
  completedAt: new Date(2026, 0, 1, 0, 0).toISOString(),
  ...over,
});

const kept = (over: Partial<KeptWork> = {}): KeptWork => ({
  taskId: 'w1',
  state: 'kept',
  fileName: '一抹就服帖.mp4',
  url: 'talvorin://localhost/library/w1.mp4',
  fileUri: 'file:///home/seller/Videos/Talvorin/%E4%B8%80%E6%8A%B9%E5%B0%B1%E6%9C%8D%E5%B8%96.mp4',
  sellingPoint: '一抹就服帖',
  market: 'cn',
  completedAt: new Date(2026, 0, 1, 0, 0).toISOString(),
  pointsUsed: 1.5,
  size: 1000,
  received: 1000,
  warnings: [],
  ...over,
});

const cards = () => [...document.querySelectorAll('.work-card')];
const cardTexts = () => cards().map((c) => c.querySelector('.work-caption')?.textContent);

beforeEach(() => {
  resetStores();
  useSessionStore.getState().login('t-1', { aiPoints: 3 }, 'demo');
  bridge.listKeptWorks.mockResolvedValue({ folder: LIBRARY_FOLDER, works: [] });
  for (const mock of [bridge.keepWork, bridge.revealWork, bridge.openExternal]) mock.mockClear();
  bridge.listenToLibrary.mockImplementation(async (onEvent: (event: LibraryEvent) => void) => {
    hear = onEvent;
  });
});

describe('the gallery with the local library', () => {
  it('merges the kept works with the service list and marks each card', async () => {
    bridge.listKeptWorks.mockResolvedValue({
      folder: LIBRARY_FOLDER,
      works: [
        kept({ warnings: ['超过抖音 128 MB 上限'] }),
        kept({ taskId: 'w2', state: 'downloading', url: null, fileUri: null, received: 420, sellingPoint: '杯壁双层隔热' }),
        kept({ taskId: 'w9', sellingPoint: '只在本机', market: 'overseas', url: 'talvorin://localhost/library/w9.mp4' }),
      ],
    });
    service.expect('GET', '/api/me/tasks', { json: { tasks: [work(), work({ id: 'w2', valueProp: '杯壁双层隔热' })] } });
    // The downloading work is kept going with a fresh link.
    service.expect('GET', '/api/tasks/w2/download', { json: { download_url: 'https://cdn.example/dl/w2' } });
    renderWithCache(
      <>
        <WorksGallery onOpen={() => {}} />
        <LiveRegion />
      </>,
    );
    await screen.findByText('3 个已完成 · 点击查看 / 下载');
    expect(cardTexts()).toEqual(['一抹就服帖', '杯壁双层隔热', '只在本机']);
    expect(cards().map((c) => c.querySelector('.work-kept')?.textContent ?? null)).toEqual([
      '已保存到本机',
      '下载中 42%',
      '已保存到本机',
    ]);
    expect(cards()[0].querySelector('.work-warnings')?.textContent).toBe('⚠️ 超过抖音 128 MB 上限');
    expect(cards()[2].querySelector('.work-badge')?.textContent).toBe('海外');
    expect(screen.getByText(`本机文件夹: ${LIBRARY_FOLDER} · 已保存的作品可直接拖到文件夹或网页上传框`)).toBeTruthy();

    // A kept card drags out as its file; one on its way has no file to give.
    expect(cards().map((c) => c.getAttribute('draggable'))).toEqual(['true', 'false', 'true']);
    const given = new Map<string, string>();
    const transfer = { setData: (type: string, value: string) => given.set(type, value), effectAllowed: 'all' };
    fireEvent.dragStart(cards()[0], { dataTransfer: transfer });
    expect(Object.fromEntries(given)).toEqual({ 'text/uri-list': kept().fileUri });
    expect(transfer.effectAllowed).toBe('copy');

    act(() => hear({ taskId: 'w2', event: 'progress', received: 870, total: 1000 }));
    expect(cards()[1].querySelector('.work-kept')?.textContent).toBe('下载中 87%');
    act(() => hear({ taskId: 'w2', event: 'kept', work: kept({ taskId: 'w2', sellingPoint: '杯壁双层隔热' }) }));
    expect(cards()[1].querySelector('.work-kept')?.textContent).toBe('已保存到本机');
    expect(screen.getByRole('status').textContent).toBe('视频已保存到本机');
  });

  it('keeps a listed work the library does not hold', async () => {
    service.expect('GET', '/api/me/tasks', { json: { tasks: [work({ id: 5, market: 'overseas' })] } });
    // The list has no brief or points: the task's own record has both.
    service.expect('GET', '/api/tasks/5', { json: { status: 'done', brief: sampleBrief(), aiPointsUsed: 1.5 } });
    service.expect('GET', '/api/tasks/5/download', { json: { download_url: 'https://cdn.example/dl/5' } });
    renderWithCache(<WorksGallery onOpen={() => {}} />);
    await screen.findByText('下载中…');
    expect(bridge.keepWork).toHaveBeenCalledWith({
      taskId: '5',
      url: 'https://cdn.example/dl/5',
      sellingPoint: '一抹就服帖',
      market: 'overseas',
      brief: sampleBrief(),
      completedAt: new Date(2026, 0, 1, 0, 0).toISOString(),
      pointsUsed: 1.5,
      account: 'demo',
    });
  });

  it('searches by selling point and by market', async () => {
    bridge.listKeptWorks.mockResolvedValue({
      folder: LIBRARY_FOLDER,
      works: [
        kept(),
        kept({ taskId: 'w2', sellingPoint: 'Double-wall cup', market: 'overseas' }),
        kept({ taskId: 'w3', sellingPoint: '双层杯' }),
      ],
    });
    service.expect('GET', '/api/me/tasks', { json: { tasks: [] } });
    renderWithCache(<WorksGallery onOpen={() => {}} />);
    await screen.findByText('3 个已完成 · 点击查看 / 下载');
    const search = screen.getByRole('searchbox', { name: '按卖点搜索作品' });
    await userEvent.type(search, ' double ');
    expect(cardTexts()).toEqual(['Double-wall cup']);
    await userEvent.clear(search);
    await userEvent.selectOptions(screen.getByRole('combobox', { name: '市场' }), '国内');
    expect(cardTexts()).toEqual(['一抹就服帖', '双层杯']);
    await userEvent.type(search, '抹');
    expect(cardTexts()).toEqual(['一抹就服帖']);
    await userEvent.type(search, '不存在');
    expect(cards()).toHaveLength(0);
    expect(screen.getByText('没有符合条件的作品')).toBeTruthy();
  });

  it('lists the kept works while the service list fails, and plays one from its file', async () => {
    bridge.listKeptWorks.mockResolvedValue({ folder: LIBRARY_FOLDER, works: [kept()] });
    service.expect('GET', '/api/me/tasks', { networkError: true });
    service.expect('GET', '/api/me/tasks', { networkError: true });
    const onOpen = vi.fn();
    renderWithCache(<WorksGallery onOpen={onOpen} />);
    await screen.findByText('⚠️ 加载失败: Network Error · 仅列出本机保存的作品', undefined, { timeout: 3000 });
    expect(cardTexts()).toEqual(['一抹就服帖']);
    await userEvent.click(cards()[0]);
    expect(onOpen).not.toHaveBeenCalled();
    const player = screen.getByLabelText('本机视频: 一抹就服帖');
    await waitFor(() => expect(player.getAttribute('src')).toBe(played('talvorin://localhost/library/w1.mp4')));
    await userEvent.click(screen.getByRole('button', { name: '关闭' }));
    expect(screen.queryByLabelText('本机视频: 一抹就服帖')).toBeNull();
  });
});

describe('the result view with the local library', () => {
  const show = () => renderWithCache(<ResultView videoUrl="https://cdn.example/v.webm" pointsUsed={1.5} taskId="w1" />);
  const video = () => screen.getByLabelText('生成的视频');

  it('plays the local copy and shows where it is', async () => {
    bridge.listKeptWorks.mockResolvedValue({ folder: LIBRARY_FOLDER, works: [kept()] });
    show();
    const reveal = await screen.findByRole('button', { name: '📂 在文件夹中显示' });
    await waitFor(() => expect(video().getAttribute('src')).toBe(played('talvorin://localhost/library/w1.mp4')));
    expect(screen.getByText(`已保存到本机: ${LIBRARY_FOLDER}`)).toBeTruthy();
    expect(screen.queryByRole('button', { name: '⬇️ 下载视频' })).toBeNull();
    await userEvent.click(reveal);
    expect(bridge.revealWork).toHaveBeenCalledWith('w1');
  });

  it('keeps the finished video by itself with one quiet progress line, and goes on playing what it plays', async () => {
    useDraftStore.setState({ taskId: 'w1', valueProp: '一抹就服帖', market: 'cn', brief: sampleBrief() });
    cache().setQueryData(['task', 'w1'], { status: 'done', finalVideoUrl: 'https://cdn.example/v.webm', aiPointsUsed: 1.5 });
    service.expect('GET', '/api/tasks/w1/download', { json: { download_url: 'https://cdn.example/dl/w1' } });
    show();
    await screen.findByText('⬇️ 正在保存到本机 · 下载中…');
    expect(bridge.keepWork).toHaveBeenCalledTimes(1);
    expect(video().getAttribute('src')).toBe('https://cdn.example/v.webm');
    act(() => hear({ taskId: 'w1', event: 'progress', received: 500, total: 1000 }));
    expect(screen.getByText('⬇️ 正在保存到本机 · 下载中 50%')).toBeTruthy();
    expect(document.querySelectorAll('.result-quiet')).toHaveLength(1);
    act(() => hear({ taskId: 'w1', event: 'kept', work: kept() }));
    // The copy kept while the video plays is for the next time: this playback does not start over.
    await screen.findByRole('button', { name: '📂 在文件夹中显示' });
    expect(video().getAttribute('src')).toBe('https://cdn.example/v.webm');
    expect(screen.getByRole('button', { name: '📂 在文件夹中显示' })).toBeTruthy();
  });

  it('offers the keep again after a failure, with its message as a quiet line', async () => {
    bridge.listKeptWorks.mockResolvedValue({ folder: LIBRARY_FOLDER, works: [kept({ state: 'missing', url: null })] });
    show();
    const keep = await screen.findByRole('button', { name: '⬇️ 下载视频' });
    service.expect('GET', '/api/tasks/w1', { json: { status: 'done', brief: sampleBrief(), aiPointsUsed: 1.5 } });
    service.expect('GET', '/api/tasks/w1/download', { json: { download_url: 'https://cdn.example/dl/w1' } });
    await userEvent.click(keep);
    await screen.findByText('⬇️ 正在保存到本机 · 下载中…');
    act(() => hear({ taskId: 'w1', event: 'failed', message: '磁盘空间不足' }));
    expect(screen.getByText('⚠️ 磁盘空间不足')).toBeTruthy();
    expect(screen.queryByRole('alert')).toBeNull();
    expect(screen.getByRole('button', { name: '⬇️ 下载视频' })).toBeTruthy();
  });

  it('still opens the download link in the system browser', async () => {
    bridge.listKeptWorks.mockResolvedValue({ folder: LIBRARY_FOLDER, works: [kept()] });
    show();
    await screen.findByRole('button', { name: '📂 在文件夹中显示' });
    service.expect('GET', '/api/tasks/w1/download', { json: { download_url: 'https://cdn.example/dl/w1' } });
    await userEvent.click(screen.getByRole('button', { name: '在浏览器中打开下载链接' }));
    await vi.waitFor(() => expect(bridge.openExternal).toHaveBeenCalledWith('https://cdn.example/dl/w1'));
    expect(bridge.keepWork).not.toHaveBeenCalled();
    expect(useLibraryStore.getState().works.w1.state).toBe('kept');
  });
});

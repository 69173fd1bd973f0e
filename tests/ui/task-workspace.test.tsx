import { screen, waitFor } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { useDraftStore } from '../../state/draft-store';
import { useSessionStore } from '../../state/session-store';
import { TaskWorkspace } from '../../ui/task-workspace';
import { renderWithCache, resetStores, sampleBrief, serviceForTest } from './harness';
import { BRIDGE_UNAVAILABLE } from '../../host/page/channel';
import { bridgeStandIn as bridge } from './bridge-stand-in';

vi.mock('../../host/page/bridge', async () => (await import('./bridge-stand-in')).bridgeStandIn);

const service = serviceForTest();

const brief = sampleBrief();
const area = () => document.body.textContent ?? '';

beforeEach(() => {
  resetStores();
  // As in a plain browser: the local library has its own tests (library-*.test.tsx).
  bridge.listKeptWorks.mockRejectedValue(BRIDGE_UNAVAILABLE);
  useSessionStore.getState().login('t-1', { aiPoints: 3 });
  bridge.openExternal.mockReset().mockResolvedValue(undefined);
  useDraftStore.getState().setTaskId('t1');
});

describe('TaskWorkspace rows', () => {
  it.each([
    ['a failed task without any brief', { status: 'failed' }, null, '🎬还没草稿'],
    ['frame_done without a frame', { status: 'frame_done', brief }, null, '🎬未知状态: frame_done'],
    ['done without a video', { status: 'done', brief }, null, '🎬未知状态: done'],
    ['an unknown status', { status: 'queued', brief }, null, '🎬未知状态: queued'],
    ['a failure without message', { status: 'failed', brief }, null, '⚠️任务失败'],
    ['a failure with message', { status: 'failed', errorMessage: 'kling: 422' }, brief, '⚠️任务失败kling: 422'],
    ['a cancelled task', { status: 'cancelled', brief }, null, '⚠️任务已取消'],
    ['the frame being made', { status: 'frame_generating', brief }, null, '⏳Seedream 生成首帧中~30-60 秒已等待 0 秒'],
    ['the video being made', { status: 'video_generating' }, brief, '⏳Kling Omni 生成视频中~5-7 分钟, 别关窗口已等待 0 秒'],
  ])('shows %s', async (_name, record, draftBrief, text) => {
    useDraftStore.getState().setBrief(draftBrief);
    service.expect('GET', '/api/tasks/t1', { json: record });
    renderWithCache(<TaskWorkspace />);
    await waitFor(() => expect(service.count('GET', '/api/tasks/t1')).toBe(1));
    await waitFor(() => expect(area()).toBe(text));
  });

  it('pulses the hourglass while waiting', async () => {
    service.expect('GET', '/api/tasks/t1', { json: { status: 'video_generating', brief } });
    renderWithCache(<TaskWorkspace />);
    await screen.findByText('Kling Omni 生成视频中');
    expect(screen.getByText('⏳').className).toContain('pulse');
  });

  it('shows the draft brief in the editor until the record arrives, then the record', async () => {
    useDraftStore.getState().setBrief(sampleBrief({ recommended_hook: '草稿钩子' }));
    service.expect('GET', '/api/tasks/t1', { json: { status: 'brief_done', brief }, delay: 30 });
    renderWithCache(<TaskWorkspace />);
    expect(screen.getByText('草稿钩子')).toBeTruthy();
    expect(await screen.findByText('卡粉? 先别急着换粉底')).toBeTruthy();
    expect((screen.getByRole('textbox') as HTMLTextAreaElement).value).toBe(JSON.stringify(brief, null, 2));
  });
});

describe('ResultView', () => {
  const done = { status: 'done', brief, finalVideoUrl: 'https://cdn.example/v.mp4', aiPointsUsed: 1.5 };

  async function showResult() {
    service.expect('GET', '/api/tasks/t1', { json: done });
    renderWithCache(<TaskWorkspace />);
    await screen.findByText('✅ 视频生成完成');
  }

  it('plays the video and writes the points used', async () => {
    await showResult();
    expect(screen.getByText('本次任务共扣 1.5 AI 点')).toBeTruthy();
    const video = document.querySelector('video') as HTMLVideoElement;
    expect(video.src).toBe('https://cdn.example/v.mp4');
    expect([video.controls, video.autoplay]).toEqual([true, true]);
  });

  it('opens the download link, inactive and focused while it is fetched', async () => {
    await showResult();
    // Long enough that the second click lands while the link is still being fetched, on a busy machine too.
    service.expect('GET', '/api/tasks/t1/download', { json: { download_url: 'https://cdn.example/dl/v.mp4' }, delay: 300 });
    await userEvent.click(screen.getByRole('button', { name: '⬇️ 下载视频' }));
    const busy = screen.getByRole('button', { name: '获取下载链接…' }) as HTMLButtonElement;
    expect([busy.disabled, busy.getAttribute('aria-disabled')]).toEqual([false, 'true']);
    expect(document.activeElement).toBe(busy);
    await userEvent.click(busy);
    await waitFor(() => expect(bridge.openExternal).toHaveBeenCalledWith('https://cdn.example/dl/v.mp4'));
    expect(service.count('GET', '/api/tasks/t1/download')).toBe(1);
    const ready = screen.getByRole('button', { name: '⬇️ 下载视频' });
    expect(ready.getAttribute('aria-disabled')).toBe('false');
    expect(document.activeElement).toBe(ready);
  });

  it.each([[{}], [{ download_url: '' }]])('shows the missing link for %j and opens nothing', async (json) => {
    await showResult();
    service.expect('GET', '/api/tasks/t1/download', { json });
    await userEvent.click(screen.getByRole('button', { name: '⬇️ 下载视频' }));
    expect((await screen.findByRole('alert')).textContent).toBe('服务端未返回下载链接');
    expect(bridge.openExternal).not.toHaveBeenCalled();

    service.expect('GET', '/api/tasks/t1/download', { json: { download_url: 'https://cdn.example/dl' }, delay: 20 });
    await userEvent.click(screen.getByRole('button', { name: '⬇️ 下载视频' }));
    expect(screen.queryByRole('alert')).toBeNull();
    await waitFor(() => expect(bridge.openExternal).toHaveBeenCalledTimes(1));
  });
});

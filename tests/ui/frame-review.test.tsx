import { screen, waitFor } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { useSessionStore } from '../../state/session-store';
import { taskQueryKey } from '../../state/task-query';
import { FrameReview } from '../../ui/frame-review';
import { cache, renderWithCache, resetStores, serviceForTest } from './harness';
import { bridgeStandIn as bridge } from './bridge-stand-in';

vi.mock('../../host/page/bridge', async () => (await import('./bridge-stand-in')).bridgeStandIn);

const service = serviceForTest();

const buttons = () =>
  [...document.querySelectorAll<HTMLButtonElement>('.frame-action')].map((b) => ({
    text: b.textContent,
    inactive: !b.disabled && b.getAttribute('aria-disabled') === 'true',
  }));

beforeEach(() => {
  resetStores();
  useSessionStore.getState().login('t-1', { aiPoints: 3 });
  bridge.openExternal.mockReset().mockResolvedValue(undefined);
  cache().setQueryData(taskQueryKey('t1'), { status: 'frame_done', firstFrameUrl: 'https://cdn.example/f.png' });
});

describe('FrameReview', () => {
  it('writes the charged points in shortest form, and nothing when absent', () => {
    const { rerender } = renderWithCache(
      <FrameReview taskId="t1" firstFrameUrl="https://cdn.example/f.png" firstFrameAiPoints={0.5} />,
    );
    expect(screen.getByText('已扣 0.5 AI 点. 满意点 "继续生成视频", 不满意可重新生成或回到 Brief 编辑.')).toBeTruthy();
    rerender(<FrameReview taskId="t1" firstFrameUrl="https://cdn.example/f.png" />);
    expect(document.querySelector('.panel-subtitle')?.textContent).toBe(
      '已扣  AI 点. 满意点 "继续生成视频", 不满意可重新生成或回到 Brief 编辑.',
    );
    expect((screen.getByAltText('生成的首帧图') as HTMLImageElement).src).toBe('https://cdn.example/f.png');
  });

  it.each([
    ['🔄 重新生成首帧', '/api/generate/brief/t1/frame', 0, 'frame_generating', true],
    ['✏️ 回到编辑 Brief', '/api/generate/brief/t1/reset', 1, 'brief_done', false],
    ['🎬 继续生成视频', '/api/generate/brief/t1/video', 2, 'video_generating', true],
  ])(
    '%s makes all three inactive, keeps the focus, relabels only itself, then moves the task on',
    async (label, path, index, status, refreshesUser) => {
      service.expect('POST', path, { delay: 30 });
      if (refreshesUser) service.expect('GET', '/api/me', { json: { aiPoints: 1.5 } });
      renderWithCache(<FrameReview taskId="t1" firstFrameUrl="https://cdn.example/f.png" firstFrameAiPoints={0.5} />);
      await userEvent.click(screen.getByRole('button', { name: new RegExp(label) }));

      const expected = [
        { text: '🔄 重新生成首帧再扣 0.5 点', inactive: true },
        { text: '✏️ 回到编辑 Brief不扣点', inactive: true },
        { text: '🎬 继续生成视频扣 1 点', inactive: true },
      ];
      expected[index].text = expected[index].text.replace(label, '提交中…');
      expect(buttons()).toEqual(expected);
      expect(document.activeElement).toBe(document.querySelectorAll('.frame-action')[index]);

      await waitFor(() => expect(cache().getQueryData<{ status: string }>(taskQueryKey('t1'))?.status).toBe(status));
      if (refreshesUser) await waitFor(() => expect(useSessionStore.getState().user?.aiPoints).toBe(1.5));
      expect(service.count('GET', '/api/me')).toBe(refreshesUser ? 1 : 0);
    },
  );

  it('shows a failed video request in the error box and leaves the status alone', async () => {
    service.expect('POST', '/api/generate/brief/t1/video', { status: 402, json: { message: 'AI 点不足' } });
    renderWithCache(<FrameReview taskId="t1" firstFrameUrl="https://cdn.example/f.png" />);
    await userEvent.click(screen.getByRole('button', { name: /继续生成视频/ }));
    expect((await screen.findByRole('alert')).textContent).toBe('AI 点不足');
    expect(buttons().every((b) => !b.inactive)).toBe(true);
    expect(cache().getQueryData<{ status: string }>(taskQueryKey('t1'))?.status).toBe('frame_done');
  });

  it('opens the frame in the system browser and shows a refusal', async () => {
    renderWithCache(<FrameReview taskId="t1" firstFrameUrl="https://cdn.example/f.png" />);
    const download = screen.getByRole('button', { name: '⬇️ 下载首帧' });
    expect(download.getAttribute('title')).toBe('在系统浏览器打开下载首帧图');
    await userEvent.click(download);
    expect(bridge.openExternal).toHaveBeenCalledWith('https://cdn.example/f.png');

    bridge.openExternal.mockRejectedValue('Scoped shell IO error: no handler');
    await userEvent.click(download);
    expect((await screen.findByRole('alert')).textContent).toBe('Scoped shell IO error: no handler');
  });
});

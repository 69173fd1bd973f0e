// Work that outlives the window: the kept draft at start, the brief editor's
// unsaved text, the waiting time, the window title, the desktop notice when a
// generation ends, and signing out.
import { act, screen, waitFor } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { DRAFT_KEY, keepDraft, restoreDraft } from '../../state/draft-persistence';
import { setGeneration, useDraftStore } from '../../state/draft-store';
import { useSessionStore } from '../../state/session-store';
import { LONGER_THAN_USUAL, PAGE_TITLE, STAGE_TITLES, TASK_DROPPED, useTaskNotice } from '../../state/task-tracking';
import { useUpdateStore } from '../../state/update-store';
import { AppRoot } from '../../ui/app-root';
import { BriefEditor } from '../../ui/brief-editor';
import { HomeView } from '../../ui/home-view';
import { TaskWorkspace } from '../../ui/task-workspace';
import { BRIDGE_UNAVAILABLE } from '../../host/page/channel';
import { bridgeStandIn as bridge } from './bridge-stand-in';
import { renderWithCache, resetStores, sampleBrief, serviceForTest } from './harness';

vi.mock('../../host/page/bridge', async () => (await import('./bridge-stand-in')).bridgeStandIn);

const service = serviceForTest();
const brief = sampleBrief();
const text = () => document.body.textContent ?? '';

/** What a new start finds: the kept record read back into fresh stores. */
function restart() {
  const record = localStorage.getItem(DRAFT_KEY);
  useDraftStore.setState(useDraftStore.getInitialState(), true);
  if (record !== null) localStorage.setItem(DRAFT_KEY, record);
  restoreDraft();
}

let stopKeeping: () => void = () => {};
beforeEach(() => {
  resetStores();
  // As in a plain browser: the local library has its own tests (library-*.test.tsx).
  bridge.listKeptWorks.mockRejectedValue(BRIDGE_UNAVAILABLE);
  useTaskNotice.setState({ dropped: null });
  useUpdateStore.getState().reset();
  bridge.checkForUpdate.mockReset().mockResolvedValue(null);
  bridge.notifyDesktop.mockReset().mockResolvedValue(true);
  bridge.listenForNoticeActivation.mockReset().mockResolvedValue(undefined);
  useSessionStore.getState().login('t-1', { aiPoints: 3 });
  stopKeeping = keepDraft();
});
afterEach(() => {
  stopKeeping();
  document.title = PAGE_TITLE;
});

describe('the brief editor across a restart', () => {
  it('finds its unsaved text again for the same task and brief, and not for another brief', async () => {
    useDraftStore.getState().setTaskId('t1');
    const first = renderWithCache(<BriefEditor brief={brief} taskId="t1" />);
    const edited = JSON.stringify({ ...brief, recommended_hook: '改过的钩子' });
    const field = screen.getByRole('textbox');
    await userEvent.clear(field);
    await userEvent.click(field);
    await userEvent.paste(edited);
    first.unmount();

    restart();
    const second = renderWithCache(<BriefEditor brief={brief} taskId="t1" />);
    expect((screen.getByRole('textbox') as HTMLTextAreaElement).value).toBe(edited);
    expect(screen.getByText('改过的钩子')).toBeTruthy();
    second.unmount();

    renderWithCache(<BriefEditor brief={sampleBrief({ recommended_hook: '服务端的新钩子' })} taskId="t1" />);
    expect((screen.getByRole('textbox') as HTMLTextAreaElement).value).toContain('服务端的新钩子');
  });

  it("finds the text again when the brief it was edited from arrives after the draft's", async () => {
    const recordBrief = sampleBrief({ recommended_hook: '任务记录里的钩子' });
    useDraftStore.getState().setTaskId('t1');
    const first = renderWithCache(<BriefEditor brief={recordBrief} taskId="t1" />);
    const field = screen.getByRole('textbox');
    await userEvent.clear(field);
    await userEvent.click(field);
    await userEvent.paste('{"recommended_hook": "重启前的编辑"}');
    first.unmount();

    restart();
    const { rerender } = renderWithCache(<BriefEditor brief={brief} taskId="t1" />);
    expect((screen.getByRole('textbox') as HTMLTextAreaElement).value).toBe(JSON.stringify(brief, null, 2));
    rerender(<BriefEditor brief={recordBrief} taskId="t1" />);
    expect((screen.getByRole('textbox') as HTMLTextAreaElement).value).toBe('{"recommended_hook": "重启前的编辑"}');
  });

  it('forgets the text once the first frame is asked for', async () => {
    useDraftStore.getState().setTaskId('t1');
    service.expect('PATCH', '/api/generate/brief/t1', { json: {} });
    service.expect('POST', '/api/generate/brief/t1/frame');
    service.expect('GET', '/api/me', { json: { aiPoints: 2.5 } });
    renderWithCache(<BriefEditor brief={brief} taskId="t1" />);
    const field = screen.getByRole('textbox');
    await userEvent.clear(field);
    await userEvent.click(field);
    await userEvent.paste('{"recommended_hook": "h"}');
    expect(useDraftStore.getState().briefEdit?.text).toBe('{"recommended_hook": "h"}');
    await userEvent.click(screen.getByRole('button', { name: /生成首帧/ }));
    await waitFor(() => expect(service.count('GET', '/api/me')).toBe(1));
    expect(useDraftStore.getState().briefEdit).toBeNull();
    expect(useDraftStore.getState().generation).toMatchObject({ taskId: 't1', stage: 'frame_generating' });
  });
});

describe('a task followed again at start', () => {
  it.each([
    ['a video', 'video_generating', '~5-7 分钟, 别关窗口', 192_000, '已等待 3 分 12 秒', false],
    ['a video past seven minutes', 'video_generating', '~5-7 分钟, 别关窗口', 7 * 60_000 + 5_000, '已等待 7 分 5 秒', true],
    ['a frame', 'frame_generating', '~30-60 秒', 59_000, '已等待 59 秒', false],
    ['a frame past a minute', 'frame_generating', '~30-60 秒', 61_000, '已等待 1 分 1 秒', true],
  ] as const)('shows how long %s has been waited for', async (_, stage, subtitle, waited, line, longer) => {
    vi.useFakeTimers({ shouldAdvanceTime: true, toFake: ['Date'] });
    try {
      useDraftStore.getState().setBrief(brief);
      useDraftStore.getState().setTaskId('t1');
      setGeneration({ taskId: 't1', stage, requestedAt: Date.now() - waited });
      restart();
      service.expect('GET', '/api/tasks/t1', { json: { status: stage, brief } });
      renderWithCache(<TaskWorkspace />);
      await screen.findByText(subtitle);
      vi.setSystemTime(Date.now());
      await waitFor(() => expect(document.querySelector('.waiting-time')?.textContent).toBe(line));
      expect(text().includes(LONGER_THAN_USUAL)).toBe(longer);
      expect(document.title).toBe(STAGE_TITLES[stage]);
    } finally {
      vi.useRealTimers();
    }
  });

  it('shows the generation asked for before the restart until the first record arrives, not the editor', async () => {
    useDraftStore.getState().setBrief(brief);
    useDraftStore.getState().setTaskId('t1');
    setGeneration({ taskId: 't1', stage: 'video_generating', requestedAt: Date.now() - 30_000 });
    restart();
    service.expect('GET', '/api/tasks/t1', { json: { status: 'video_generating', brief }, delay: 300 });
    renderWithCache(<TaskWorkspace />);
    expect(screen.getByText('Kling Omni 生成视频中')).toBeTruthy();
    expect(screen.queryByText('编辑 Video Brief')).toBeNull();
    await waitFor(() => expect(service.count('GET', '/api/tasks/t1')).toBe(1));
  });

  it('counts the time on, every second', async () => {
    vi.useFakeTimers({ toFake: ['Date', 'setInterval', 'clearInterval'] });
    try {
      useDraftStore.getState().setTaskId('t1');
      useDraftStore.getState().setBrief(brief);
      setGeneration({ taskId: 't1', stage: 'video_generating', requestedAt: Date.now() - 10_000 });
      service.expect('GET', '/api/tasks/t1', { json: { status: 'video_generating', brief } });
      renderWithCache(<TaskWorkspace />);
      await screen.findByText('已等待 10 秒');
      await act(async () => vi.advanceTimersByTime(2_000));
      expect(document.querySelector('.waiting-time')?.textContent).toBe('已等待 12 秒');
    } finally {
      vi.useRealTimers();
    }
  });

  it('shows a video finished meanwhile as finished and tells the desktop, once', async () => {
    useDraftStore.getState().setValueProp('草稿里的卖点');
    useDraftStore.getState().setTaskId('t1');
    setGeneration({ taskId: 't1', stage: 'video_generating', requestedAt: Date.now() - 400_000 });
    restart();
    service.expect('GET', '/api/tasks/t1', {
      // A field the record does not document is not read, whatever it says.
      json: { status: 'done', brief, valueProp: '杯壁双层隔热', finalVideoUrl: 'https://cdn.example/v.webm' },
    });
    renderWithCache(<TaskWorkspace />);
    await screen.findByText('✅ 视频生成完成');
    await waitFor(() => expect(bridge.notifyDesktop).toHaveBeenCalledTimes(1));
    // The seller's own words: the task record documents no selling point.
    expect(bridge.notifyDesktop).toHaveBeenCalledWith({ title: '视频已生成', body: '草稿里的卖点', taskId: 't1' });
    expect(useDraftStore.getState().generation).toBeNull();
    expect(document.title).toBe(PAGE_TITLE);
  });

  it.each([
    ['frame_generating', { status: 'frame_done', firstFrameUrl: 'https://cdn.example/f.png' }, '首帧已生成'],
    ['frame_generating', { status: 'failed', errorMessage: 'x' }, '首帧生成失败'],
    ['video_generating', { status: 'cancelled' }, '视频生成已取消'],
  ] as const)('tells the desktop when %s ends in %j', async (stage, record, title) => {
    useDraftStore.getState().setValueProp('草稿里的卖点');
    useDraftStore.getState().setBrief(brief);
    useDraftStore.getState().setTaskId('t1');
    setGeneration({ taskId: 't1', stage, requestedAt: Date.now() });
    service.expect('GET', '/api/tasks/t1', { json: { ...record, brief } });
    renderWithCache(<TaskWorkspace />);
    await waitFor(() => expect(bridge.notifyDesktop).toHaveBeenCalledWith({ title, body: '草稿里的卖点', taskId: 't1' }));
  });

  it('tells nothing for a task that was not generating', async () => {
    useDraftStore.getState().setTaskId('t1');
    service.expect('GET', '/api/tasks/t1', { json: { status: 'done', brief, finalVideoUrl: 'https://cdn.example/v.webm' } });
    renderWithCache(<TaskWorkspace />);
    await screen.findByText('✅ 视频生成完成');
    expect(bridge.notifyDesktop).not.toHaveBeenCalled();
  });

  it('drops a kept task that the service no longer knows, with a short line and no error box', async () => {
    useDraftStore.getState().setValueProp('留着的卖点');
    useDraftStore.getState().setBrief(brief);
    useDraftStore.getState().setTaskId('gone');
    restart();
    service.expect('GET', '/api/tasks/gone', { status: 404, json: { message: 'task not found' } });
    service.expect('GET', '/api/tasks/gone', { status: 404, json: { message: 'task not found' } });
    service.expect('GET', '/api/me', { json: { aiPoints: 3 } });
    renderWithCache(<HomeView />);
    expect(await screen.findByText(TASK_DROPPED, {}, { timeout: 3000 })).toBeTruthy();
    expect(screen.queryByRole('alert')).toBeNull();
    expect(useDraftStore.getState()).toMatchObject({ taskId: null, brief: null, valueProp: '留着的卖点' });
    expect(JSON.parse(localStorage.getItem(DRAFT_KEY) ?? '{}').state.taskId).toBeNull();
  });
});

describe('the root', () => {
  it('signing out keeps the draft and says so', async () => {
    useDraftStore.getState().setValueProp('登出前的卖点');
    service.expect('GET', '/api/me', { json: { aiPoints: 3 } });
    renderWithCache(<AppRoot />);
    await waitFor(() => expect(service.count('GET', '/api/me')).toBe(1));
    await userEvent.click(screen.getByTitle('退出登录'));
    expect(useSessionStore.getState().isLoggedIn).toBe(false);
    expect(screen.getByText('草稿和进行中的任务都已保留, 用同一账号登录即可继续')).toBeTruthy();
    expect(JSON.parse(localStorage.getItem(DRAFT_KEY) ?? '{}').state.valueProp).toBe('登出前的卖点');
    expect(useDraftStore.getState().valueProp).toBe('登出前的卖点');
  });

  it('an activated notice shows its task on the home view', async () => {
    useDraftStore.getState().setBrief(brief);
    useDraftStore.getState().setTaskId('t1');
    service.expect('GET', '/api/me', { json: { aiPoints: 3 } });
    service.expect('GET', '/api/tasks/t1', { json: { status: 'brief_done', brief } });
    renderWithCache(<AppRoot />);
    await waitFor(() => expect(bridge.listenForNoticeActivation).toHaveBeenCalled());
    const open = bridge.listenForNoticeActivation.mock.calls.at(-1)?.[0] ?? (() => {});

    service.expect('GET', '/api/me/tasks', { json: { tasks: [] } });
    await userEvent.click(screen.getByRole('button', { name: '🎬 我的作品' }));
    await screen.findByText('还没有完成的作品');
    service.expect('GET', '/api/me', { json: { aiPoints: 3 } });
    service.expect('GET', '/api/tasks/t1', { json: { status: 'brief_done', brief } });
    act(() => open('t1'));
    expect(await screen.findByText('编辑 Video Brief')).toBeTruthy();
    expect(useDraftStore.getState().brief).toEqual(brief);

    service.expect('GET', '/api/tasks/t2', { json: { status: 'done', finalVideoUrl: 'https://cdn.example/v.webm', brief } });
    act(() => open('t2'));
    expect(await screen.findByText('✅ 视频生成完成')).toBeTruthy();
    expect(useDraftStore.getState()).toMatchObject({ taskId: 't2', brief: null });
    await waitFor(() => expect(service.count('GET', '/api/me')).toBe(2));
  });
});

// What keyboard and screen-reader users get: the one status region, and in the
// window each of its lines and each alert handed to the host; focus on the
// region of each view that appears, named by its heading, and kept when the
// window comes back; names and groups; and actions that stay findable while
// they are not yet possible.
import { act, fireEvent, screen, waitFor } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import type { ReactElement } from 'react';
import { useDraftStore } from '../../state/draft-store';
import { useSessionStore } from '../../state/session-store';
import { setCachedTaskStatus, taskQueryKey } from '../../state/task-query';
import { useUpdateStore } from '../../state/update-store';
import { AppFrame } from '../../ui/app-frame';
import { AppRoot } from '../../ui/app-root';
import { BriefEditor, PARSE_ERROR_PAUSE_MS } from '../../ui/brief-editor';
import { CreationPanel } from '../../ui/creation-panel';
import { announce, LiveRegion } from '../../ui/live-region';
import { ResultView } from '../../ui/result-view';
import { TaskWorkspace } from '../../ui/task-workspace';
import { UpdateNotice } from '../../ui/update-notice';
import { WorksGallery } from '../../ui/works-gallery';
import { BRIDGE_UNAVAILABLE } from '../../host/page/channel';
import { bridgeStandIn as bridge } from './bridge-stand-in';
import { cache, renderWithCache, resetStores, sampleBrief, serviceForTest } from './harness';

vi.mock('../../host/page/bridge', async () => (await import('./bridge-stand-in')).bridgeStandIn);

const service = serviceForTest();

/** What the status region says now. */
const said = () => screen.getByRole('status').textContent;
/** Every line handed to the window's screen reader, in order. */
const saidInWindow = () => bridge.announceInWindow.mock.calls.map(([text]) => text);

function renderWithRegion(ui: ReactElement) {
  return renderWithCache(
    <>
      {ui}
      <LiveRegion />
    </>,
  );
}

/** The heading that names the focused view's region, when a region has focus. */
/** Resolves after the page has been drawn `count` more times. */
const nextFrames = (count: number) =>
  new Promise<void>((resolve) => {
    const next = (left: number) => (left === 0 ? resolve() : requestAnimationFrame(() => next(left - 1)));
    next(count);
  });

const focusedView = () => {
  const region = document.activeElement;
  const title = region?.tagName === 'SECTION' ? document.getElementById(region.getAttribute('aria-labelledby') ?? '') : null;
  return title?.tagName === 'H2' ? title.textContent : null;
};

beforeEach(() => {
  resetStores();
  // As in a plain browser: the local library has its own tests (library-*.test.tsx).
  bridge.listKeptWorks.mockRejectedValue(BRIDGE_UNAVAILABLE);
  act(() => announce(''));
  bridge.announceInWindow.mockClear();
  useUpdateStore.getState().reset();
  bridge.checkForUpdate.mockReset().mockResolvedValue(null);
  bridge.openExternal.mockReset().mockResolvedValue(undefined);
  bridge.downloadAndInstall.mockReset();
});

describe('the status region', () => {
  beforeEach(() => useSessionStore.getState().login('t-1', { aiPoints: 3 }));

  it('is the only live region of the page, outside the frame, and says the upload, the brief request and the wait', async () => {
    service.expect('GET', '/api/me', { json: { aiPoints: 3 } });
    renderWithCache(<AppRoot />);
    expect(screen.getAllByRole('status')).toHaveLength(1);
    expect(document.querySelectorAll('[aria-live]')).toHaveLength(0);
    expect(screen.getByRole('status').closest('.app-frame')).toBeNull();

    service.expect('POST', '/api/upload/image', { json: { key: 'k-1' } });
    await userEvent.upload(screen.getByTestId('image-chooser'), new File(['png'], 'cup.png', { type: 'image/png' }));
    await waitFor(() => expect(said()).toBe('产品图已上传: cup.png'));

    await userEvent.type(screen.getByLabelText('一句卖点 (≥ 5 字)'), '一抹就服帖');
    service.expect('POST', '/api/generate/brief', { json: { task_id: 't1', brief: sampleBrief() }, delay: 30 });
    service.expect('GET', '/api/tasks/t1', { json: { status: 'frame_generating', brief: sampleBrief() } });
    await userEvent.click(screen.getByRole('button', { name: '生成 Brief 草稿' }));
    expect(said()).toBe('AI 生成中…');
    await waitFor(() => expect(said()).toBe('Seedream 生成首帧中, ~30-60 秒'));
    // The window's screen reader hears each line through the host as well.
    expect(saidInWindow()).toEqual(['产品图已上传: cup.png', 'AI 生成中…', 'Seedream 生成首帧中, ~30-60 秒']);
  });

  it('says the save and its end', async () => {
    service.expect('PATCH', '/api/generate/brief/t1', { json: {}, delay: 30 });
    renderWithRegion(<BriefEditor brief={sampleBrief()} taskId="t1" />);
    await userEvent.click(screen.getByRole('button', { name: '保存 Brief' }));
    expect(said()).toBe('保存中…');
    await waitFor(() => expect(said()).toBe('Brief 已保存'));
    expect(saidInWindow()).toEqual(['保存中…', 'Brief 已保存']);
  });

  it('says the same line again as a new node', () => {
    renderWithRegion(<div />);
    act(() => announce('保存中…'));
    const first = screen.getByRole('status').firstElementChild;
    act(() => announce('保存中…'));
    expect(said()).toBe('保存中…');
    expect(screen.getByRole('status').firstElementChild).not.toBe(first);
  });
});

describe('in the window, where WebKitGTK passes on no live region and no alert', () => {
  it('hands each error box to the screen reader as it appears, and again after a retry', async () => {
    renderWithCache(<AppRoot />);
    await userEvent.type(screen.getByLabelText('账号'), 'demo');
    await userEvent.type(screen.getByLabelText('密码'), 'wrong');
    for (let attempt = 1; attempt <= 2; attempt++) {
      service.expect('POST', '/api/auth/login', { status: 401, json: { message: '账号或密码错误' }, delay: 30 });
      await userEvent.click(screen.getByRole('button', { name: '登录' }));
      await screen.findByRole('alert');
      expect(saidInWindow()).toEqual(Array(attempt).fill('账号或密码错误'));
    }
    // Drawn again with the same text, the box is not said again.
    await userEvent.type(screen.getByLabelText('密码'), '!');
    expect(saidInWindow()).toHaveLength(2);
  });

  it('hands over the offer of an update, its readiness and a failed installation', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    bridge.checkForUpdate.mockResolvedValue({ available: true, rid: 7, currentVersion: '0.1.6', version: '0.1.7', body: null });
    bridge.downloadAndInstall.mockRejectedValueOnce('signature mismatch').mockResolvedValueOnce(undefined);
    renderWithRegion(<UpdateNotice />);
    await waitFor(() => expect(saidInWindow()).toEqual(['新版本可用']));
    await userEvent.click(screen.getByRole('button', { name: '立即更新' }));
    await screen.findByRole('alert');
    expect(saidInWindow()).toEqual([
      '新版本可用',
      '更新未能安装：更新的签名没有通过验证, 没有安装. 更新可能已损坏或被篡改. signature mismatch',
    ]);
    await userEvent.click(screen.getByRole('button', { name: '立即更新' }));
    await screen.findByText('重启应用以完成更新');
    expect(saidInWindow()).toEqual([
      '新版本可用',
      '更新未能安装：更新的签名没有通过验证, 没有安装. 更新可能已损坏或被篡改. signature mismatch',
      '更新已下载',
    ]);
  });

  it('tells the focus again when the window comes back, unless the user has moved it meanwhile', async () => {
    renderWithCache(<AppRoot />);
    const account = screen.getByLabelText('账号');
    const password = screen.getByLabelText('密码');
    let focused = 0;
    account.addEventListener('focus', () => focused++);
    password.focus();
    account.focus();
    expect(focused).toBe(1);

    window.dispatchEvent(new FocusEvent('focus'));
    await waitFor(() => expect(focused).toBe(2));
    expect(document.activeElement).toBe(account);

    window.dispatchEvent(new FocusEvent('focus'));
    password.focus();
    await nextFrames(3);
    expect(document.activeElement).toBe(password);
    expect(focused).toBe(2);
  });

  it('hands the focus on when the brief button is renewed for what is missing', async () => {
    useSessionStore.getState().login('t-1', { aiPoints: 3 });
    useDraftStore.getState().setValueProp('一抹就服帖');
    renderWithCache(<CreationPanel />);
    const waiting = screen.getByRole('button', { name: '生成 Brief 草稿', description: '请先上传产品图' });
    waiting.focus();
    // The upload ends while the button has the focus.
    act(() => useDraftStore.getState().setProductImage('k-1', 'data:image/png;base64,AA==', 'cup.png'));
    const ready = screen.getByRole('button', { name: '生成 Brief 草稿' });
    expect(ready).not.toBe(waiting);
    expect(ready.getAttribute('aria-describedby')).toBeNull();
    expect(document.activeElement).toBe(ready);
  });
});

describe('the brief editor parse error', () => {
  afterEach(() => vi.useRealTimers());

  it('is tied to the text and said once typing pauses, not on each keystroke', () => {
    vi.useFakeTimers();
    renderWithRegion(<BriefEditor brief={sampleBrief()} taskId="t1" />);
    const field = screen.getByRole('textbox');
    const typed = '{"hook": "先别急';
    // Twelve keystrokes, each before the pause ends: nothing is said.
    for (let n = 1; n <= 12; n++) {
      fireEvent.change(field, { target: { value: typed.slice(0, n) } });
      act(() => vi.advanceTimersByTime(PARSE_ERROR_PAUSE_MS / 4));
      expect(said()).toBe('');
    }
    const describedBy = field.getAttribute('aria-describedby');
    const error = document.getElementById(describedBy ?? '')?.textContent;
    expect(error).toMatch(/^JSON 解析失败: /);

    act(() => vi.advanceTimersByTime(PARSE_ERROR_PAUSE_MS));
    expect(said()).toBe(error);

    // A fixed text describes nothing and says nothing more.
    act(() => announce(''));
    fireEvent.change(field, { target: { value: '{"hook": "先别急"}' } });
    act(() => vi.advanceTimersByTime(PARSE_ERROR_PAUSE_MS * 2));
    expect(field.getAttribute('aria-describedby')).toBeNull();
    expect(said()).toBe('');
  });
});

describe('focus on the region of each new view', () => {
  it('lands on the home view after sign-in, and on the gallery and back after each switch; one h1, views in h2', async () => {
    renderWithCache(<AppRoot />);
    service.expect('POST', '/api/auth/login', { json: { token: 'tok-1', user: { aiPoints: 3 } } });
    service.expect('GET', '/api/me', { json: { aiPoints: 3 } });
    await userEvent.type(screen.getByLabelText('账号'), 'demo');
    await userEvent.type(screen.getByLabelText('密码'), 'secret{Enter}');
    await waitFor(() => expect(document.activeElement).toBe(screen.getByRole('region', { name: '新建视频' })));
    expect(screen.getAllByRole('heading', { level: 1 }).map((h) => h.textContent)).toEqual(['Talvorin · 泊舟狸']);
    expect(focusedView()).toBe('新建视频');
    expect(document.activeElement?.getAttribute('aria-describedby')).toBeTruthy();

    service.expect('GET', '/api/me/tasks', {
      json: { tasks: [{ id: 'w1', valueProp: '一抹就服帖', market: 'cn', duration: 15 }] },
    });
    await userEvent.click(screen.getByRole('button', { name: '🎬 我的作品' }));
    await waitFor(() => expect(focusedView()).toBe('我的作品'));

    service.expect('GET', '/api/me', { json: { aiPoints: 3 } });
    await userEvent.click(screen.getByRole('button', { name: '✨ 新建' }));
    await waitFor(() => expect(focusedView()).toBe('新建视频'));
  });

  it('follows the task from the editor through the wait to the review, the result and a failure', async () => {
    useSessionStore.getState().login('t-1', { aiPoints: 3 });
    useDraftStore.getState().setTaskId('t1');
    cache().setQueryData(taskQueryKey('t1'), { status: 'brief_done', brief: sampleBrief() });
    service.expect('GET', '/api/tasks/t1', { json: { status: 'brief_done', brief: sampleBrief() } });
    renderWithRegion(<TaskWorkspace />);
    expect(focusedView()).toBe('编辑 Video Brief');
    await waitFor(() => expect(service.count('GET', '/api/tasks/t1')).toBe(1));

    act(() => setCachedTaskStatus('t1', 'frame_generating', cache()));
    await waitFor(() => expect(focusedView()).toBe('Seedream 生成首帧中'));

    const steps: [object, string, string][] = [
      [{ status: 'frame_done', firstFrameUrl: 'https://cdn.example/f.png', firstFrameAiPoints: 0.5 }, '审核首帧', '审核首帧'],
      [{ status: 'video_generating' }, 'Kling Omni 生成视频中', 'Kling Omni 生成视频中, ~5-7 分钟, 别关窗口'],
      [{ status: 'done', finalVideoUrl: 'https://cdn.example/v.mp4', aiPointsUsed: 1.5 }, '✅ 视频生成完成', '视频生成完成'],
      [{ status: 'failed', errorMessage: 'kling: 422' }, '任务失败', '任务失败'],
    ];
    for (const [record, heading, line] of steps) {
      act(() => cache().setQueryData(taskQueryKey('t1'), { brief: sampleBrief(), ...record }));
      await waitFor(() => expect(focusedView()).toBe(heading));
      expect(said()).toBe(line);
    }
  });

  it('leaves the caret in a field the user types in and says the new view instead', async () => {
    useSessionStore.getState().login('t-1', { aiPoints: 3 });
    useDraftStore.getState().setTaskId('t1');
    cache().setQueryData(taskQueryKey('t1'), { status: 'video_generating', brief: sampleBrief() });
    service.expect('GET', '/api/tasks/t1', { json: { status: 'video_generating', brief: sampleBrief() } });
    renderWithRegion(
      <>
        <CreationPanel />
        <TaskWorkspace />
      </>,
    );
    await waitFor(() => expect(service.count('GET', '/api/tasks/t1')).toBe(1));
    const field = screen.getByLabelText('一句卖点 (≥ 5 字)');
    await userEvent.click(field);
    act(() =>
      cache().setQueryData(taskQueryKey('t1'), {
        status: 'done',
        brief: sampleBrief(),
        finalVideoUrl: 'https://cdn.example/v.mp4',
      }),
    );
    await screen.findByText('✅ 视频生成完成');
    expect(document.activeElement).toBe(field);
    expect(said()).toBe('视频生成完成');
  });
});

describe('names and groups', () => {
  beforeEach(() => useSessionStore.getState().login('t-1', { aiPoints: 3, nickname: 'lin' }));

  it('makes the markets one named radio group, chosen by arrows, with one Tab stop', async () => {
    renderWithCache(<CreationPanel />);
    const group = screen.getByRole('radiogroup', { name: '目标市场' });
    const [cn, overseas] = screen.getAllByRole('radio');
    expect(group.contains(cn) && group.contains(overseas)).toBe(true);
    expect([cn.getAttribute('aria-checked'), overseas.getAttribute('aria-checked')]).toEqual(['true', 'false']);
    expect([cn.tabIndex, overseas.tabIndex]).toEqual([0, -1]);
    expect(screen.getByRole('radio', { name: '海外英文' })).toBe(overseas);
    // Each tells its place in the group: WebKitGTK passes on only what is written.
    expect([cn, overseas].map((r) => [r.getAttribute('aria-posinset'), r.getAttribute('aria-setsize')])).toEqual([
      ['1', '2'],
      ['2', '2'],
    ]);

    cn.focus();
    await userEvent.keyboard('{ArrowRight}');
    expect(useDraftStore.getState().market).toBe('overseas');
    expect(document.activeElement).toBe(overseas);
    expect([cn.tabIndex, overseas.tabIndex]).toEqual([-1, 0]);
    await userEvent.keyboard('{ArrowRight}');
    expect(useDraftStore.getState().market).toBe('cn');
    expect(document.activeElement).toBe(cn);
  });

  it('ties the picker and the selling point with its counter to their labels', async () => {
    renderWithCache(<CreationPanel />);
    expect(screen.getByRole('button', { name: /^产品图 点击或拖入图片\s*PNG \/ JPG \/ WebP · 建议白底$/ })).toBeTruthy();
    const field = screen.getByRole('textbox', { name: '一句卖点 (≥ 5 字)' });
    await userEvent.type(field, 'abc');
    expect(screen.getByRole('textbox', { name: '一句卖点 (≥ 5 字)', description: '3 / 200' })).toBe(field);
  });

  it('names the avatar and the finished video', () => {
    renderWithCache(
      <AppFrame view="home" onViewChange={() => {}}>
        <ResultView videoUrl="https://cdn.example/v.mp4" pointsUsed={1.5} taskId="t1" />
      </AppFrame>,
    );
    expect(screen.getByRole('img', { name: '头像: lin' }).textContent).toBe('L');
    expect(document.querySelector('video')?.getAttribute('aria-label')).toBe('生成的视频');
  });

  it('names a gallery card by what it shows, the caption once', async () => {
    service.expect('GET', '/api/me/tasks', {
      json: {
        tasks: [{ id: 5, valueProp: '一抹就服帖', market: 'overseas', duration: 15, thumbnailUrl: 'https://cdn.example/t.jpg' }],
      },
    });
    renderWithCache(<WorksGallery onOpen={() => {}} />);
    const card = await screen.findByRole('button', { name: /^海外 · 15s\s*一抹就服帖$/ });
    expect(card.querySelector('img')?.getAttribute('alt')).toBe('');
  });

  it('shows the update download as a progress bar with its value', async () => {
    bridge.checkForUpdate.mockResolvedValue({ available: true, rid: 7, currentVersion: '0.1.6', version: '0.1.7', body: null });
    let report: (p: unknown) => void = () => {};
    bridge.downloadAndInstall.mockImplementation((_rid: number, onEvent: (p: unknown) => void) => {
      report = onEvent;
      return new Promise(() => {});
    });
    renderWithRegion(<UpdateNotice />);
    await waitFor(() => expect(said()).toBe('新版本可用'));
    await userEvent.click(screen.getByRole('button', { name: '立即更新' }));
    act(() => report({ event: 'Started', data: { contentLength: 1024 } }));
    act(() => report({ event: 'Progress', data: { chunkLength: 512 } }));
    const bar = screen.getByRole('progressbar', { name: '下载更新中… 50%' });
    expect([bar.getAttribute('aria-valuenow'), bar.getAttribute('aria-valuemin'), bar.getAttribute('aria-valuemax')]).toEqual([
      '50',
      '0',
      '100',
    ]);
  });
});

describe('actions not yet possible', () => {
  it('keeps "登录" in the Tab order, says what is missing, and sends nothing', async () => {
    renderWithCache(<AppRoot />);
    const submit = screen.getByRole('button', { name: '登录' });
    expect(submit.getAttribute('aria-disabled')).toBe('true');
    expect(screen.getByRole('button', { name: '登录', description: '请填写账号和密码' })).toBe(submit);
    await userEvent.tab();
    await userEvent.tab();
    expect(document.activeElement).toBe(submit);
    await userEvent.keyboard('{Enter}');
    expect(service.requests).toHaveLength(0);

    // A new button each time what is missing changes: WebKitGTK would leave
    // screen readers with the old description.
    await userEvent.type(screen.getByLabelText('账号'), 'demo');
    const second = screen.getByRole('button', { name: '登录', description: '请填写密码' });
    expect(second).not.toBe(submit);
    await userEvent.type(screen.getByLabelText('密码'), 'x');
    const ready = screen.getByRole('button', { name: '登录' });
    expect(ready).not.toBe(second);
    expect(ready.getAttribute('aria-disabled')).toBe('false');
    expect(ready.getAttribute('aria-describedby')).toBeNull();
    await userEvent.type(screen.getByLabelText('密码'), 'y');
    expect(screen.getByRole('button', { name: '登录' })).toBe(ready);
  });

  it.each([
    ['nothing yet', '', '', '请先上传产品图, 一句卖点至少 5 字'],
    ['only the image', 'k-1', 'abc', '一句卖点至少 5 字'],
    ['only the selling point', '', 'abcde', '请先上传产品图'],
  ])('keeps "生成 Brief 草稿" focusable with %s and says: %s', async (_name, key, text, missing) => {
    useSessionStore.getState().login('t-1', { aiPoints: 3 });
    useDraftStore.getState().setProductImage(key, key ? 'data:image/png;base64,AA==' : '', key ? 'cup.png' : '');
    useDraftStore.getState().setValueProp(text);
    renderWithCache(<CreationPanel />);
    const button = screen.getByRole('button', { name: '生成 Brief 草稿', description: missing });
    expect(button.getAttribute('aria-disabled')).toBe('true');
    button.focus();
    expect(document.activeElement).toBe(button);
    await userEvent.keyboard('{Enter}');
    expect(service.requests).toHaveLength(0);
  });
});

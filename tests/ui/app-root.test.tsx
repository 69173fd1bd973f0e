import { act, screen, waitFor } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { useDraftStore } from '../../state/draft-store';
import { useSessionStore } from '../../state/session-store';
import { useUpdateStore } from '../../state/update-store';
import { AppRoot } from '../../ui/app-root';
import { renderWithCache, resetStores, sampleBrief, serviceForTest } from './harness';
import { BRIDGE_UNAVAILABLE } from '../../host/page/channel';
import { bridgeStandIn as bridge } from './bridge-stand-in';

vi.mock('../../host/page/bridge', async () => (await import('./bridge-stand-in')).bridgeStandIn);

const service = serviceForTest();

const switcher = () => document.querySelector('.view-switcher');
const badge = () => document.querySelector('.points-badge')?.textContent ?? null;
const avatar = () => document.querySelector('.avatar')?.textContent ?? null;

beforeEach(() => {
  resetStores();
  // As in a plain browser: the local library has its own tests (library-*.test.tsx).
  bridge.listKeptWorks.mockRejectedValue(BRIDGE_UNAVAILABLE);
  useUpdateStore.getState().reset();
  bridge.checkForUpdate.mockReset().mockResolvedValue(null);
});

async function signInThroughView(user = { aiPoints: 2.25, nickname: 'lin' }) {
  service.expect('POST', '/api/auth/login', { json: { token: 'tok-1', user } });
  service.expect('GET', '/api/me', { json: user });
  await userEvent.type(screen.getByLabelText('账号'), 'demo');
  await userEvent.type(screen.getByLabelText('密码'), 'secret{Enter}');
  await screen.findByText('✨ 新建');
  await waitFor(() => expect(service.count('GET', '/api/me')).toBe(1));
}

describe('signed out', () => {
  it('shows the sign-in view in the frame with the first field focused', async () => {
    renderWithCache(<AppRoot />);
    expect(screen.getByText('Talvorin · 泊舟狸')).toBeTruthy();
    expect(switcher()).toBeNull();
    expect(badge()).toBeNull();
    expect(document.activeElement).toBe(screen.getByLabelText('账号'));
  });

  it('signs in with Enter and shows the home view with the account', async () => {
    renderWithCache(<AppRoot />);
    await signInThroughView();
    expect(JSON.parse(String(service.requests[0].body))).toEqual({ account: 'demo', password: 'secret' });
    expect(useSessionStore.getState().token).toBe('tok-1');
    // The name signed in with tells this account's kept videos from another's.
    expect(useSessionStore.getState().account).toBe('demo');
    expect(badge()).toBe('●剩余 2.3 AI 点');
    expect(avatar()).toBe('L');
    expect(screen.getByText('填好左侧, 点 "生成 Brief 草稿"')).toBeTruthy();
  });

  it('shows a refused sign-in in the error box', async () => {
    service.expect('POST', '/api/auth/login', { status: 401, json: { message: '账号或密码错误' } });
    renderWithCache(<AppRoot />);
    await userEvent.type(screen.getByLabelText('账号'), 'demo');
    await userEvent.type(screen.getByLabelText('密码'), 'wrong{Enter}');
    expect((await screen.findByRole('alert')).textContent).toBe('账号或密码错误');
    expect(screen.getByRole('button', { name: '登录' }).getAttribute('aria-disabled')).toBe('false');
  });
});

describe('signed in', () => {
  it.each([
    [{ aiPoints: 3 }, 'U', '●剩余 3.0 AI 点'],
    [{ aiPoints: 0.5, nickname: '' }, 'U', '●剩余 0.5 AI 点'],
    [{ aiPoints: 1, nickname: '狸猫' }, '狸', '●剩余 1.0 AI 点'],
  ])('shows %j as avatar %s and badge %s', async (user, initial, text) => {
    useSessionStore.getState().login('t', user);
    service.expect('GET', '/api/me', { json: user });
    renderWithCache(<AppRoot />);
    expect([avatar(), badge()]).toEqual([initial, text]);
    await waitFor(() => expect(service.count('GET', '/api/me')).toBe(1));
  });

  it('shows the switcher but no account area without a user record', async () => {
    useSessionStore.setState({ token: 't', user: null, isLoggedIn: true });
    service.expect('GET', '/api/me', { status: 500, json: {} });
    renderWithCache(<AppRoot />);
    expect(switcher()).not.toBeNull();
    expect([badge(), avatar(), screen.queryByTitle('退出登录')]).toEqual([null, null, null]);
    await waitFor(() => expect(service.count('GET', '/api/me')).toBe(1));
  });

  it('refreshes the user each time home is shown, and keeps the view across sign-out', async () => {
    useSessionStore.getState().login('t', { aiPoints: 3, nickname: 'lin' });
    service.expect('GET', '/api/me', { json: { aiPoints: 3 } });
    renderWithCache(<AppRoot />);
    await waitFor(() => expect(service.count('GET', '/api/me')).toBe(1));

    service.expect('GET', '/api/me/tasks', { json: { tasks: [] } });
    await userEvent.click(screen.getByRole('button', { name: '🎬 我的作品' }));
    await screen.findByText('还没有完成的作品');
    service.expect('GET', '/api/me', { json: { aiPoints: 2 } });
    await userEvent.click(screen.getByRole('button', { name: '✨ 新建' }));
    await waitFor(() => expect(badge()).toBe('●剩余 2.0 AI 点'));
    expect(service.count('GET', '/api/me')).toBe(2);

    await userEvent.click(screen.getByRole('button', { name: '🎬 我的作品' }));
    await screen.findByText('还没有完成的作品');
    await userEvent.click(screen.getByTitle('退出登录'));
    expect(useSessionStore.getState().isLoggedIn).toBe(false);
    expect(switcher()).toBeNull();
    await screen.findByLabelText('账号');

    service.expect('POST', '/api/auth/login', { json: { token: 'tok-2', user: { aiPoints: 2 } } });
    await userEvent.type(screen.getByLabelText('账号'), 'demo');
    await userEvent.type(screen.getByLabelText('密码'), 'secret{Enter}');
    expect(await screen.findByText('还没有完成的作品')).toBeTruthy();
    expect(screen.getByRole('button', { name: '🎬 我的作品' }).getAttribute('aria-pressed')).toBe('true');
  });

  it('opens a work from the gallery: no brief, the task id, and home', async () => {
    useSessionStore.getState().login('t', { aiPoints: 3 });
    useDraftStore.getState().setBrief(sampleBrief());
    useDraftStore.getState().setTaskId('old');
    useDraftStore.getState().setValueProp('保持不变的卖点');
    service.expect('GET', '/api/me', { json: { aiPoints: 3 } });
    service.expect('GET', '/api/tasks/old', { json: { status: 'brief_done', brief: sampleBrief() } });
    renderWithCache(<AppRoot />);
    await waitFor(() => expect(service.count('GET', '/api/tasks/old')).toBe(1));
    service.expect('GET', '/api/me/tasks', { json: { tasks: [{ id: 'w7', valueProp: 'x', market: 'cn', duration: 15 }] } });
    await userEvent.click(screen.getByRole('button', { name: '🎬 我的作品' }));
    const card = await screen.findByRole('button', { name: /国内 · 15s/ });

    service.expect('GET', '/api/me', { json: { aiPoints: 3 } });
    service.expect('GET', '/api/tasks/w7', { json: { status: 'done', finalVideoUrl: 'https://cdn.example/v.mp4' }, delay: 30 });
    await userEvent.click(card);
    expect(useDraftStore.getState().brief).toBeNull();
    expect(useDraftStore.getState().taskId).toBe('w7');
    expect(useDraftStore.getState().valueProp).toBe('保持不变的卖点');
    expect(screen.getByText('还没草稿')).toBeTruthy();
    // A record without a brief still has none to show.
    await waitFor(() => expect(service.count('GET', '/api/tasks/w7')).toBe(1));
    await waitFor(() => expect(service.count('GET', '/api/me')).toBe(2));
  });

  it('keeps the update notice, in its state and without a second check, across sign-out', async () => {
    bridge.checkForUpdate.mockResolvedValue({
      rid: 1,
      currentVersion: '0.1.6',
      version: '0.1.7',
      date: null,
      body: '',
      rawJson: {},
    });
    bridge.downloadAndInstall.mockImplementation((_rid: number, onEvent: (p: unknown) => void) => {
      onEvent({ event: 'Started', data: { contentLength: 4 } });
      onEvent({ event: 'Progress', data: { chunkLength: 1 } });
      return new Promise(() => {});
    });
    useSessionStore.getState().login('t', { aiPoints: 3 });
    service.expect('GET', '/api/me', { json: { aiPoints: 3 } });
    renderWithCache(<AppRoot />);
    await userEvent.click(await screen.findByRole('button', { name: '立即更新' }));
    expect(screen.getByText('下载更新中… 25%')).toBeTruthy();
    await act(async () => useSessionStore.getState().logout());
    expect(screen.getByText('下载更新中… 25%')).toBeTruthy();
    expect(bridge.checkForUpdate).toHaveBeenCalledTimes(1);
  });
});

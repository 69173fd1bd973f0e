import { act, cleanup, render, screen } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import type { UpdateInfo, UpdateProgress } from '../../host/page/bridge';
import { downloadPercent, useUpdateStore } from '../../state/update-store';
import { UpdateNotice } from '../../ui/update-notice';
import { bridgeStandIn as bridge } from './bridge-stand-in';

vi.mock('../../host/page/bridge', async () => (await import('./bridge-stand-in')).bridgeStandIn);

function offer(body: string | null = '修复若干问题'): UpdateInfo & { available: true } {
  return {
    available: true,
    rid: 7,
    currentVersion: '0.1.6',
    version: '0.1.7',
    date: null,
    body,
    rawJson: {},
  } as unknown as UpdateInfo & {
    available: true;
  };
}

/** A controllable installation: the test sends the reports and ends it. */
function deferredInstall() {
  let report: (p: UpdateProgress) => void = () => {
    throw new Error('installation not started');
  };
  let finish: () => void = () => {};
  let fail: (e: unknown) => void = () => {};
  bridge.downloadAndInstall.mockImplementation((_rid: number, onEvent: (p: UpdateProgress) => void) => {
    report = onEvent;
    return new Promise<void>((resolve, reject) => {
      finish = resolve;
      fail = reject;
    });
  });
  return {
    send: (p: UpdateProgress) => act(() => report(p)),
    finish: () => act(async () => finish()),
    fail: (e: unknown) => act(async () => fail(e)),
  };
}

async function renderWithOffer(info = offer()) {
  bridge.checkForUpdate.mockResolvedValue(info);
  render(<UpdateNotice />);
  await screen.findByText('新版本可用');
}

const cardText = () => document.querySelector('.update-card')?.textContent ?? null;

beforeEach(() => {
  useUpdateStore.getState().reset();
  bridge.checkForUpdate.mockReset();
  bridge.downloadAndInstall.mockReset().mockRejectedValue(new Error('unexpected installation'));
  bridge.restartApp.mockReset().mockResolvedValue(undefined);
});
afterEach(cleanup);

describe('downloadPercent', () => {
  it.each([
    [512, 1024, 50],
    [1, 3, 33],
    [2, 3, 67],
    [1, 200, 1],
    [0, 0, 0],
    [5000, 0, 0],
    [1500, 1000, 150],
  ])('%i of %i bytes is %i %%', (received, total, percent) => {
    expect(downloadPercent(received, total)).toBe(percent);
  });
});

describe('UpdateNotice', () => {
  it('draws nothing when no update is offered, and checks exactly once', async () => {
    bridge.checkForUpdate.mockResolvedValue(null);
    const { container, rerender } = render(<UpdateNotice />);
    await act(async () => {});
    rerender(<UpdateNotice />);
    await act(async () => {});
    expect(container.innerHTML).toBe('');
    expect(bridge.checkForUpdate).toHaveBeenCalledTimes(1);
    expect(bridge.checkForUpdate).toHaveBeenCalledWith();
  });

  it('logs a failed check with the updater prefix and stays idle', async () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    const failure = new Error('feed unreachable');
    bridge.checkForUpdate.mockRejectedValue(failure);
    const { container } = render(<UpdateNotice />);
    await act(async () => {});
    expect(warn).toHaveBeenCalledWith('[updater] check failed:', failure);
    expect(container.innerHTML).toBe('');
  });

  it('drops an answer that arrives after the notice was discarded', async () => {
    let answer: (info: unknown) => void = () => {};
    bridge.checkForUpdate.mockReturnValue(new Promise((resolve) => (answer = resolve)));
    const { unmount } = render(<UpdateNotice />);
    unmount();
    await act(async () => answer(offer()));
    expect(useUpdateStore.getState().phase).toEqual({ kind: 'idle' });
  });

  it.each([
    ['short notes', '修复若干问题', 'v0.1.7 已发布 · 修复若干问题'],
    ['empty notes', '', 'v0.1.7 已发布'],
    ['absent notes', null, 'v0.1.7 已发布'],
    ['100 characters of notes', 'a'.repeat(100), `v0.1.7 已发布 · ${'a'.repeat(60)}`],
    ['notes counted in UTF-16 units', '😀'.repeat(40), `v0.1.7 已发布 · ${'😀'.repeat(30)}`],
  ])('offers the update with %s', async (_name, body, line) => {
    await renderWithOffer(offer(body));
    expect(screen.getByText(line)).toBeTruthy();
    expect(screen.getByRole('button', { name: '稍后' })).toBeTruthy();
    expect(screen.getByRole('button', { name: '立即更新' })).toBeTruthy();
  });

  it('"稍后" hides the offer for the rest of the run', async () => {
    await renderWithOffer();
    await userEvent.click(screen.getByRole('button', { name: '稍后' }));
    expect(cardText()).toBeNull();
    cleanup();
    render(<UpdateNotice />);
    await act(async () => {});
    expect(cardText()).toBeNull();
  });

  it('follows the download through its percentages to the restart offer', async () => {
    const install = deferredInstall();
    await renderWithOffer();
    await userEvent.click(screen.getByRole('button', { name: '立即更新' }));
    expect(bridge.downloadAndInstall).toHaveBeenCalledWith(7, expect.any(Function));
    // Until the first report the offer stays, and a second start is impossible.
    expect(screen.getByRole('button', { name: '立即更新' })).toHaveProperty('disabled', true);
    expect(screen.getByRole('button', { name: '稍后' })).toHaveProperty('disabled', true);

    const seen: (string | null)[] = [];
    install.send({ event: 'Started', data: { contentLength: 3 } });
    seen.push(cardText());
    install.send({ event: 'Progress', data: { chunkLength: 1 } });
    seen.push(cardText());
    install.send({ event: 'Progress', data: { chunkLength: 1 } });
    seen.push(cardText());
    expect(seen).toEqual(['下载更新中… 0%', '下载更新中… 33%', '下载更新中… 67%']);
    expect((document.querySelector('.update-fill') as HTMLElement).style.width).toBe('67%');

    install.send({ event: 'Finished' });
    expect(screen.getByText('更新已下载')).toBeTruthy();
    await install.finish();
    await userEvent.click(screen.getByRole('button', { name: '立即重启' }));
    expect(bridge.restartApp).toHaveBeenCalledTimes(1);
  });

  it('changes what it shows once per percentage, not once per piece', async () => {
    const install = deferredInstall();
    await renderWithOffer();
    await userEvent.click(screen.getByRole('button', { name: '立即更新' }));
    const phases: unknown[] = [];
    const stop = useUpdateStore.subscribe((state, before) => {
      if (state.phase !== before.phase) phases.push(state.phase);
    });
    // 100 KiB in 1,000 pieces of 100 bytes.
    install.send({ event: 'Started', data: { contentLength: 100_000 } });
    for (let i = 0; i < 1000; i += 1) install.send({ event: 'Progress', data: { chunkLength: 100 } });
    stop();
    expect(useUpdateStore.getState().received).toBe(100_000);
    expect(cardText()).toBe('下载更新中… 100%');
    // The start at 0 %, then 1 % to 100 %.
    expect(phases).toHaveLength(101);
  });

  it('shows 0 % while the total is unknown and does not cap the percentage', async () => {
    const install = deferredInstall();
    await renderWithOffer();
    await userEvent.click(screen.getByRole('button', { name: '立即更新' }));
    install.send({ event: 'Started', data: { contentLength: null } });
    install.send({ event: 'Progress', data: { chunkLength: 4096 } });
    expect(cardText()).toBe('下载更新中… 0%');
    useUpdateStore.getState().reset();

    cleanup();
    const second = deferredInstall();
    await renderWithOffer();
    await userEvent.click(screen.getByRole('button', { name: '立即更新' }));
    second.send({ event: 'Started', data: { contentLength: 100 } });
    second.send({ event: 'Progress', data: { chunkLength: 150 } });
    expect(cardText()).toBe('下载更新中… 150%');
  });

  it('becomes ready when the installation completes without a finished report', async () => {
    const install = deferredInstall();
    await renderWithOffer();
    await userEvent.click(screen.getByRole('button', { name: '立即更新' }));
    install.send({ event: 'Started', data: { contentLength: 10 } });
    await install.finish();
    expect(screen.getByText('重启应用以完成更新')).toBeTruthy();
  });

  it('logs a failed installation and offers the same update again', async () => {
    const error = vi.spyOn(console, 'error').mockImplementation(() => {});
    const install = deferredInstall();
    await renderWithOffer();
    await userEvent.click(screen.getByRole('button', { name: '立即更新' }));
    install.send({ event: 'Started', data: { contentLength: 10 } });
    const failure = new Error('The update archive is not a gzip file');
    await install.fail(failure);
    expect(error).toHaveBeenCalledWith('[updater] download/install failed:', failure);
    expect(screen.getByText('v0.1.7 已发布 · 修复若干问题')).toBeTruthy();
    expect(screen.getByRole('button', { name: '立即更新' })).toHaveProperty('disabled', false);
    // Said in Chinese, with the host's own words beneath.
    expect(screen.getByRole('alert').textContent).toBe(
      '更新未能安装：更新包已损坏, 没有安装. The update archive is not a gzip file',
    );
    expect(screen.getByText('The update archive is not a gzip file').getAttribute('lang')).toBe('en');
  });

  it('shows the command that installs a kept package until the next attempt', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    const install = deferredInstall();
    await renderWithOffer();
    await userEvent.click(screen.getByRole('button', { name: '立即更新' }));
    const command = "sudo apt install '/home/u/.cache/talvorin/updates/talvorin_0.1.7.deb'";
    await install.fail(
      `No package installer (PackageKit) runs on this system, so the update was not installed. It is downloaded and verified; to install it, run: ${command}`,
    );
    expect(screen.getByRole('alert').textContent).toContain(command);

    const again = deferredInstall();
    await userEvent.click(screen.getByRole('button', { name: '立即更新' }));
    expect(screen.queryByRole('alert')).toBeNull();
    again.send({ event: 'Started', data: { contentLength: 10 } });
    expect(cardText()).toContain('下载更新中… 0%');
  });

  it('keeps the focus of "立即更新" on the card through the download, a failure and the restart offer', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    const failing = deferredInstall();
    await renderWithOffer();
    await userEvent.click(screen.getByRole('button', { name: '立即更新' }));
    failing.send({ event: 'Started', data: { contentLength: 2 } });
    expect(document.activeElement?.textContent).toBe('下载更新中… 0%');
    failing.send({ event: 'Progress', data: { chunkLength: 1 } });
    expect(document.activeElement?.textContent).toBe('下载更新中… 50%');
    await failing.fail(new Error('signature mismatch'));
    expect(document.activeElement).toBe(screen.getByRole('button', { name: '立即更新' }));

    const install = deferredInstall();
    await userEvent.click(screen.getByRole('button', { name: '立即更新' }));
    install.send({ event: 'Started', data: { contentLength: 1 } });
    install.send({ event: 'Finished' });
    expect(document.activeElement).toBe(screen.getByRole('button', { name: '立即重启' }));
  });

  it('leaves focus where it is when the update runs without the user on the card', async () => {
    const install = deferredInstall();
    await renderWithOffer();
    const elsewhere = document.createElement('input');
    document.body.append(elsewhere);
    act(() => {
      void useUpdateStore.getState().install();
    });
    elsewhere.focus();
    install.send({ event: 'Started', data: { contentLength: 1 } });
    install.send({ event: 'Finished' });
    expect(document.activeElement).toBe(elsewhere);
    elsewhere.remove();
  });

  it('keeps the ready card when the restart fails', async () => {
    bridge.restartApp.mockRejectedValue(new Error('no bundle'));
    const install = deferredInstall();
    await renderWithOffer();
    await userEvent.click(screen.getByRole('button', { name: '立即更新' }));
    await install.finish();
    await userEvent.click(screen.getByRole('button', { name: '立即重启' }));
    expect(screen.getByRole('button', { name: '立即重启' })).toBeTruthy();
  });
});

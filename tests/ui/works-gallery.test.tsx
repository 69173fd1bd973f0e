import { screen } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { useSessionStore } from '../../state/session-store';
import { WorksGallery } from '../../ui/works-gallery';
import { cache, renderWithCache, resetStores, serviceForTest } from './harness';

const service = serviceForTest();

const work = (over: Record<string, unknown> = {}) => ({
  id: 'w1',
  thumbnailUrl: 'https://cdn.example/w1.jpg',
  valueProp: '一抹就服帖',
  market: 'cn',
  duration: 15,
  completedAt: new Date(2026, 0, 1, 0, 0).toISOString(),
  ...over,
});

/** Text of the gallery after each render, without repeats. */
function watchStates() {
  const states: string[] = [];
  const record = () => {
    const text = document.querySelector('.centered-message, .works-gallery')?.textContent ?? '';
    if (states[states.length - 1] !== text) states.push(text);
  };
  const observer = new MutationObserver(record);
  observer.observe(document.body, { childList: true, subtree: true, characterData: true });
  return { states, record, stop: () => observer.disconnect() };
}

beforeEach(() => {
  resetStores();
  useSessionStore.getState().login('t-1', { aiPoints: 3 });
});

describe('WorksGallery', () => {
  it('goes from loading to the list and opens a work', async () => {
    service.expect('GET', '/api/me/tasks', {
      json: { tasks: [work(), work({ id: 8, market: 'overseas', thumbnailUrl: '', completedAt: undefined })] },
      delay: 20,
    });
    const onOpen = vi.fn();
    const watch = watchStates();
    renderWithCache(<WorksGallery onOpen={onOpen} />);
    watch.record();
    await screen.findByText('我的作品');
    watch.stop();
    expect(watch.states[0]).toBe('⏳ 加载作品中…');
    expect(watch.states.at(-1)).toContain('2 个已完成 · 点击查看 / 下载');

    const cards = [...document.querySelectorAll('.work-card')];
    expect(cards.map((c) => c.querySelector('.work-badge')?.textContent)).toEqual(['国内 · 15s', '海外 · 15s']);
    expect(cards.map((c) => c.querySelector('.work-time')?.textContent)).toEqual(['2026/01/01 00:00', '']);
    expect(cards[0].querySelector('img')?.getAttribute('alt')).toBe('');
    expect(cards[0].querySelector('img')?.getAttribute('loading')).toBe('lazy');
    expect(cards[1].querySelector('img')).toBeNull();
    expect(cards[1].querySelector('.work-placeholder')?.textContent).toBe('🎬');

    await userEvent.click(cards[1]);
    expect(onOpen).toHaveBeenCalledWith(8);
  });

  it.each([
    ['an empty list', { tasks: [] }],
    ['no list at all', {}],
  ])('shows the empty state for %s', async (_name, json) => {
    service.expect('GET', '/api/me/tasks', { json });
    renderWithCache(<WorksGallery onOpen={() => {}} />);
    expect(await screen.findByText('还没有完成的作品')).toBeTruthy();
    expect(screen.getByText('去 "✨ 新建" 生成你的第一条视频吧')).toBeTruthy();
  });

  it('stays loading through the repeat and then shows the error', async () => {
    service.expect('GET', '/api/me/tasks', { status: 500, json: { message: '数据库忙' } });
    service.expect('GET', '/api/me/tasks', { status: 500, json: { message: '数据库忙' } });
    const watch = watchStates();
    renderWithCache(<WorksGallery onOpen={() => {}} />);
    watch.record();
    await screen.findByText('⚠️ 加载失败: 数据库忙', undefined, { timeout: 3000 });
    watch.stop();
    expect(watch.states).toEqual(['⏳ 加载作品中…', '⚠️ 加载失败: 数据库忙']);
  });

  it('shows the error instead of a list it already holds', async () => {
    cache().setQueryData(['me-tasks'], { tasks: [work()] }, { updatedAt: Date.now() - 60_000 });
    service.expect('GET', '/api/me/tasks', { networkError: true });
    service.expect('GET', '/api/me/tasks', { networkError: true });
    renderWithCache(<WorksGallery onOpen={() => {}} />);
    expect(screen.getByText('我的作品')).toBeTruthy();
    expect(await screen.findByText('⚠️ 加载失败: Network Error', undefined, { timeout: 3000 })).toBeTruthy();
  });
});

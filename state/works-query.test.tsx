import { useWorksQuery, WORKS_QUERY_KEY } from './works-query';
import { advance, renderWithClient, setNetwork, useCacheHarness } from './testing/cache-harness';

const h = useCacheHarness();
const PATH = '/api/me/tasks';
const works = (...ids: string[]) => ({ tasks: ids.map((id) => ({ id, valueProp: id, market: 'cn', duration: 15 })) });

interface Seen {
  ids?: string[];
  isLoading: boolean;
  error: boolean;
}

/** Renders the gallery's query, keeping what each render showed. */
function observe() {
  const seen: Seen[] = [];
  const view = renderWithClient(h.client, () => {
    const query = useWorksQuery();
    const now: Seen = {
      ids: query.data?.tasks?.map((work) => String(work.id)),
      isLoading: query.isLoading,
      error: query.error != null,
    };
    if (JSON.stringify(now) !== JSON.stringify(seen.at(-1))) seen.push(now);
    return query;
  });
  return { ...view, seen };
}

describe('works list', () => {
  it('is shown without a request 10 s after its fetch, and fetched again in the background at 40 s', async () => {
    h.service.expect('GET', PATH, { json: works('a') });
    const first = observe();
    await advance(0);
    expect(first.seen).toEqual([
      { ids: undefined, isLoading: true, error: false },
      { ids: ['a'], isLoading: false, error: false },
    ]);
    first.unmount();

    await advance(10_000);
    const second = observe();
    await advance(0);
    expect(second.seen).toEqual([{ ids: ['a'], isLoading: false, error: false }]);
    second.unmount();

    await advance(30_000);
    h.service.expect('GET', PATH, { json: works('b', 'a') });
    const third = observe();
    await advance(0);
    expect(third.seen).toEqual([
      { ids: ['a'], isLoading: false, error: false },
      { ids: ['b', 'a'], isLoading: false, error: false },
    ]);
    expect(h.sentAt('GET', PATH)).toEqual([0, 40_000]);
  });

  it('is never polled', async () => {
    h.service.expect('GET', PATH, { json: works('a') });
    observe();
    await advance(10 * 60_000);
    expect(h.sentAt('GET', PATH)).toEqual([0]);
  });

  it('repeats a failed fetch once after 1 s, loading meanwhile, then shows the error', async () => {
    h.service.expect('GET', PATH, { status: 500, text: '<html>oops</html>' });
    h.service.expect('GET', PATH, { status: 503, json: { error: 'maintenance' } });
    const view = observe();
    await advance(1_500);
    expect(view.seen).toEqual([
      { ids: undefined, isLoading: true, error: false },
      { ids: undefined, isLoading: false, error: true },
    ]);
    expect(view.result.current.error).toMatchObject({ status: 503, body: { error: 'maintenance' } });
    expect(h.sentAt('GET', PATH)).toEqual([0, 1_000]);
  });

  it('is discarded 5 minutes after the last view stopped observing it', async () => {
    h.service.expect('GET', PATH, { json: works('a') });
    observe().unmount();
    await advance(5 * 60_000 - 1);
    expect(h.client.getQueryData(WORKS_QUERY_KEY)).toEqual(works('a'));
    await advance(1);
    expect(h.client.getQueryCache().find({ queryKey: WORKS_QUERY_KEY })).toBeUndefined();
  });

  it('fetched while offline waits, neither loading nor failed, and is sent when the network returns', async () => {
    setNetwork(false);
    const view = observe();
    await advance(60_000);
    expect(h.service.requests).toEqual([]);
    expect(view.result.current.fetchStatus).toBe('paused');
    expect(view.seen).toEqual([{ ids: undefined, isLoading: false, error: false }]);

    h.service.expect('GET', PATH, { json: works('a'), delay: 100 });
    setNetwork(true);
    await advance(200);
    expect(h.sentAt('GET', PATH)).toEqual([60_000]);
    expect(view.seen).toEqual([
      { ids: undefined, isLoading: false, error: false },
      { ids: undefined, isLoading: true, error: false },
      { ids: ['a'], isLoading: false, error: false },
    ]);
  });

  it('counts the network as present until the first offline signal, whatever the browser guesses', async () => {
    vi.spyOn(navigator, 'onLine', 'get').mockReturnValue(false);
    h.service.expect('GET', PATH, { json: works('a') });
    const view = observe();
    await advance(0);
    expect(view.result.current.data).toEqual(works('a'));
  });

  it('a stale list observed when the network returns is fetched again', async () => {
    h.service.expect('GET', PATH, { json: works('a') });
    observe();
    await advance(31_000);
    setNetwork(false);
    setNetwork(true);
    h.service.expect('GET', PATH, { json: works('a') });
    await advance(0);
    expect(h.sentAt('GET', PATH)).toEqual([0, 31_000]);
  });

  it('does not fetch when the page becomes visible or the window regains focus', async () => {
    h.service.expect('GET', PATH, { json: works('a') });
    observe();
    await advance(60_000);
    window.dispatchEvent(new Event('focus'));
    document.dispatchEvent(new Event('visibilitychange'));
    await advance(1_000);
    expect(h.sentAt('GET', PATH)).toEqual([0]);
  });
});

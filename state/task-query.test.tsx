import type { MockReply } from '../service/testing/mock-service';
import type { TaskId, TaskRecord } from '../service/task';
import { refreshTask, setCachedTaskStatus, taskQueryKey, useTaskQuery } from './task-query';
import { advance, renderWithClient, setNetwork, setPageVisible, useCacheHarness } from './testing/cache-harness';

const h = useCacheHarness();
const PATH = '/api/tasks/t1';

const task = (status: string, extra: Partial<TaskRecord> = {}): TaskRecord => ({ status, ...extra });

type Answer = TaskRecord | MockReply;

/** Announces answers to successive fetches of the task: a record, or a reply as it stands. */
function answers(...replies: Answer[]) {
  for (const reply of replies) {
    h.service.expect(
      'GET',
      PATH,
      'json' in reply || ('status' in reply && typeof reply.status === 'number') ? (reply as MockReply) : { json: reply },
    );
  }
}

const slow = (record: TaskRecord, delay: number): MockReply => ({ json: record, delay });
const failure = (status: number): MockReply => ({ status, json: { message: 'busy' } });

/** Renders the query for a task and keeps every status each render saw. */
function observe(taskId: TaskId | null = 't1') {
  const statuses: (string | undefined)[] = [];
  const view = renderWithClient(
    h.client,
    (id: TaskId | null) => {
      // Reading every field during render makes the view follow all of them.
      const query = { ...useTaskQuery(id) };
      statuses.push(query.data?.status);
      return query;
    },
    { initialProps: taskId },
  );
  return { ...view, statuses: () => statuses.filter((s, i) => i === 0 || s !== statuses[i - 1]) };
}

describe('without a task identifier', () => {
  it('fetches nothing and holds nothing', async () => {
    const view = observe(null);
    await advance(20_000);
    expect(h.service.requests).toEqual([]);
    expect(view.result.current.data).toBeUndefined();
    expect(view.result.current.isFetching).toBe(false);
  });
});

describe('polling', () => {
  it('fetches 3 s after each answer while the task runs', async () => {
    answers(slow(task('frame_generating'), 500), slow(task('frame_generating'), 500), slow(task('frame_generating'), 500));
    observe();
    await advance(7_000);
    expect(h.sentAt('GET', PATH)).toEqual([0, 3_500, 7_000]);
  });

  it.each(['brief_done', 'frame_done', 'done', 'failed', 'cancelled'])('stops in %s', async (status) => {
    answers(task(status));
    const view = observe();
    await advance(60_000);
    expect(h.sentAt('GET', PATH)).toEqual([0]);
    expect(view.result.current.data?.status).toBe(status);
  });

  it('goes on with an unknown status', async () => {
    answers(task('queued'), task('queued'), task('queued'));
    observe();
    await advance(6_000);
    expect(h.sentAt('GET', PATH)).toEqual([0, 3_000, 6_000]);
  });

  it('ends when the service reports the finished video', async () => {
    answers(task('video_generating'), task('video_generating'), task('done', { finalVideoUrl: 'v.mp4' }));
    const view = observe();
    await advance(30_000);
    expect(h.sentAt('GET', PATH)).toEqual([0, 3_000, 6_000]);
    expect(view.statuses()).toEqual([undefined, 'video_generating', 'done']);
  });

  it('keeps polling after the first fetch and its repeat failed', async () => {
    answers(failure(502), failure(502), task('frame_generating'), task('frame_done', { firstFrameUrl: 'f.png' }));
    const view = observe();
    await advance(2_000);
    // The repeat came after 1 s and failed too: the entry shows the error, without data.
    expect(view.result.current.error).toMatchObject({ status: 502 });
    expect(view.result.current.data).toBeUndefined();
    expect(view.result.current.isFetching).toBe(false);
    await advance(29_000);
    expect(h.sentAt('GET', PATH)).toEqual([0, 1_000, 4_000, 7_000]);
    expect(view.result.current.error).toBeNull();
    expect(view.result.current.data?.status).toBe('frame_done');
  });

  it('keeps the record held when a poll fails twice, and goes on from it', async () => {
    answers(task('frame_generating'), failure(500), failure(500), task('frame_generating'));
    const view = observe();
    await advance(5_000);
    expect(view.result.current.error).toMatchObject({ status: 500 });
    expect(view.result.current.data?.status).toBe('frame_generating');
    await advance(2_100);
    expect(h.sentAt('GET', PATH)).toEqual([0, 3_000, 4_000, 7_000]);
    expect(view.result.current.error).toBeNull();
  });

  it('skips ticks while the page is hidden and does not fetch just because it becomes visible', async () => {
    answers(task('frame_generating'), task('frame_generating'));
    observe();
    await advance(1_000);
    setPageVisible(false);
    await advance(9_000);
    expect(h.sentAt('GET', PATH)).toEqual([0]);
    setPageVisible(true);
    await advance(1_999);
    expect(h.sentAt('GET', PATH)).toEqual([0]);
    await advance(1);
    expect(h.sentAt('GET', PATH)).toEqual([0, 12_000]);
  });

  it('never sends a second request while one runs', async () => {
    answers(slow(task('frame_generating'), 5_000), task('frame_generating'));
    const view = observe();
    await advance(3_000);
    expect(view.result.current.isFetching).toBe(true);
    await advance(5_000);
    expect(h.sentAt('GET', PATH)).toEqual([0, 8_000]);
  });

  it('stops while no view observes the task, and fetches again when one does', async () => {
    answers(task('video_generating'), task('video_generating'));
    const view = observe();
    await advance(1_000);
    view.unmount();
    await advance(30_000);
    expect(h.sentAt('GET', PATH)).toEqual([0]);
    observe();
    await advance(0);
    expect(h.sentAt('GET', PATH)).toEqual([0, 31_000]);
  });

  it('follows a switch to another task with a new entry', async () => {
    answers(task('frame_generating'));
    h.service.expect('GET', '/api/tasks/t2', { json: task('brief_done') });
    const view = observe();
    await advance(1_000);
    view.rerender('t2');
    await advance(30_000);
    expect(h.sentAt('GET', PATH)).toEqual([0]);
    expect(h.sentAt('GET', '/api/tasks/t2')).toEqual([1_000]);
    expect(view.result.current.data?.status).toBe('brief_done');
  });

  it('keys a numeric identifier apart from the same digits as text', async () => {
    h.service.expect('GET', '/api/tasks/7', { json: task('done', { finalVideoUrl: 'a' }) });
    h.service.expect('GET', '/api/tasks/7', { json: task('done', { finalVideoUrl: 'b' }) });
    observe(7);
    await advance(0);
    observe('7');
    await advance(0);
    expect(h.client.getQueryData<TaskRecord>(taskQueryKey(7))?.finalVideoUrl).toBe('a');
    expect(h.client.getQueryData<TaskRecord>(taskQueryKey('7'))?.finalVideoUrl).toBe('b');
  });
});

describe('setCachedTaskStatus', () => {
  it('replaces the status of a held record and starts polling again from that moment', async () => {
    const record = task('frame_done', { firstFrameUrl: 'f.png', brief: { recommended_hook: 'h' } });
    answers(record, task('frame_generating'), task('frame_generating'));
    const view = observe();
    await advance(10_000);
    const before = h.client.getQueryState(taskQueryKey('t1'))!.dataUpdatedAt;
    setCachedTaskStatus('t1', 'frame_generating', h.client);
    expect(h.client.getQueryData(taskQueryKey('t1'))).toEqual({ ...record, status: 'frame_generating' });
    expect(h.client.getQueryState(taskQueryKey('t1'))!.dataUpdatedAt).toBeGreaterThanOrEqual(before);
    await advance(6_000);
    expect(h.sentAt('GET', PATH)).toEqual([0, 13_000, 16_000]);
    expect(view.statuses()).toEqual([undefined, 'frame_done', 'frame_generating']);
  });

  it('changes nothing while no record was received, and the refresh that follows still fetches', async () => {
    answers(slow(task('brief_done'), 2_000));
    observe();
    await advance(500);
    setCachedTaskStatus('t1', 'frame_generating', h.client);
    void refreshTask('t1', h.client);
    expect(h.client.getQueryData(taskQueryKey('t1'))).toBeUndefined();
    await advance(2_000);
    expect(h.client.getQueryData(taskQueryKey('t1'))).toEqual(task('brief_done'));
    expect(h.sentAt('GET', PATH)).toEqual([0]);
  });
});

describe('refreshTask', () => {
  it('supersedes a running fetch when a record is held: its answer is dropped', async () => {
    answers(
      task('frame_generating'),
      slow(task('frame_done', { firstFrameUrl: 'stale.png' }), 2_000),
      slow(task('video_generating'), 500),
      task('video_generating'),
    );
    const view = observe();
    await advance(3_500);
    expect(view.result.current.isFetching).toBe(true);
    void refreshTask('t1', h.client);
    await advance(5_000);
    expect(h.sentAt('GET', PATH)).toEqual([0, 3_000, 3_500, 7_000]);
    expect(view.statuses()).toEqual([undefined, 'frame_generating', 'video_generating']);
  });

  it('keeps a running first fetch when no record is held: no second request', async () => {
    answers(slow(task('frame_generating'), 2_000));
    const view = observe();
    await advance(1_000);
    void refreshTask('t1', h.client);
    await advance(1_500);
    expect(h.sentAt('GET', PATH)).toEqual([0]);
    expect(view.result.current.data?.status).toBe('frame_generating');
    h.service.expect('GET', PATH, { json: task('frame_done', { firstFrameUrl: 'f' }) });
    await advance(3_000);
  });

  it('fetches at once when the task is observed and idle', async () => {
    answers(task('brief_done'), task('frame_generating'));
    const view = observe();
    await advance(5_000);
    void refreshTask('t1', h.client);
    await advance(0);
    expect(h.sentAt('GET', PATH)).toEqual([0, 5_000]);
    expect(view.result.current.data?.status).toBe('frame_generating');
    h.service.expect('GET', PATH, { json: task('frame_done', { firstFrameUrl: 'f' }) });
    await advance(3_000);
  });

  it('only marks an unobserved task stale; it is fetched when the workspace shows it again', async () => {
    answers(task('done', { finalVideoUrl: 'v' }));
    const view = observe();
    await advance(1_000);
    view.unmount();
    void refreshTask('t1', h.client);
    await advance(10_000);
    expect(h.sentAt('GET', PATH)).toEqual([0]);
    expect(h.client.getQueryState(taskQueryKey('t1'))?.isInvalidated).toBe(true);
    answers(task('done', { finalVideoUrl: 'v' }));
    observe();
    await advance(0);
    expect(h.sentAt('GET', PATH)).toEqual([0, 11_000]);
  });
});

describe('the network', () => {
  it('fetches the shown task again when the network comes back', async () => {
    answers(task('brief_done'), task('brief_done'));
    observe();
    await advance(1_000);
    setNetwork(false);
    await advance(1_000);
    setNetwork(true);
    await advance(0);
    expect(h.sentAt('GET', PATH)).toEqual([0, 2_000]);
  });

  it('pauses polling ticks while offline and sends the due fetch when the network returns', async () => {
    answers(task('frame_generating'), task('frame_generating'));
    const view = observe();
    await advance(1_000);
    setNetwork(false);
    await advance(10_000);
    expect(h.sentAt('GET', PATH)).toEqual([0]);
    expect(view.result.current.fetchStatus).toBe('paused');
    expect(view.result.current.isFetching).toBe(false);
    setNetwork(true);
    await advance(0);
    expect(h.sentAt('GET', PATH)).toEqual([0, 11_000]);
    h.service.expect('GET', PATH, { json: task('frame_done', { firstFrameUrl: 'f' }) });
    await advance(3_000);
  });
});

describe('structural sharing', () => {
  it('keeps an unchanged brief the same object across fetches, so its view is not told of a change', async () => {
    const brief = { recommended_hook: 'h', kling_params: { voice_id: 'uk_man2' } };
    answers(
      task('frame_generating', { brief }),
      task('frame_generating', { brief: { ...brief } }),
      task('frame_done', { brief: { ...brief, recommended_hook: 'new' }, firstFrameUrl: 'f' }),
    );
    const briefs: unknown[] = [];
    renderWithClient(h.client, () => {
      const { data } = useTaskQuery('t1');
      if (data && briefs.at(-1) !== data.brief) briefs.push(data.brief);
    });
    await advance(6_100);
    expect(h.sentAt('GET', PATH)).toEqual([0, 3_000, 6_000]);
    expect(briefs).toEqual([brief, { ...brief, recommended_hook: 'new' }]);
  });
});

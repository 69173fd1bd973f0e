import { clearKeptDraft, DRAFT_KEY, KEPT_PREVIEW_LIMIT, keepDraft, restoreDraft, restoredTask } from './draft-persistence';
import { setBriefEdit, setGeneration, useDraftStore } from './draft-store';
import { SESSION_KEY, useSessionStore } from './session-store';

vi.mock('../host/page/bridge', () => ({
  credentials: { readToken: () => null, saveToken: async () => {}, deleteToken: async () => {}, storeAvailable: () => true },
}));

const kept = () =>
  JSON.parse(localStorage.getItem(DRAFT_KEY) ?? 'null') as { state: Record<string, unknown>; version: number } | null;

let stop: () => void = () => {};
beforeEach(() => {
  localStorage.clear();
  useDraftStore.setState(useDraftStore.getInitialState(), true);
  stop = keepDraft();
});
afterEach(() => stop());

describe('keeping the draft', () => {
  it('writes every change under its own key, with nothing of the session', () => {
    useSessionStore.getState().login('secret-token-1', { aiPoints: 2 });
    const draft = useDraftStore.getState();
    draft.setProductImage('img/k1', 'data:image/png;base64,AA', 'a.png');
    draft.setValueProp(' 卖点五个字 ');
    draft.setMarket('overseas');
    draft.setBrief({ recommended_hook: 'h' });
    draft.setTaskId(42);
    setGeneration({ taskId: 42, stage: 'video_generating', requestedAt: 1_000 });
    setBriefEdit({ taskId: 42, base: '{"recommended_hook":"h"}', text: '{"recommended_hook": "h2"' });
    expect(kept()).toEqual({
      version: 1,
      state: {
        productImageUrl: 'img/k1',
        productImagePreview: 'data:image/png;base64,AA',
        productImageName: 'a.png',
        valueProp: ' 卖点五个字 ',
        market: 'overseas',
        brief: { recommended_hook: 'h' },
        taskId: 42,
        generation: { taskId: 42, stage: 'video_generating', requestedAt: 1_000 },
        briefEdit: { taskId: 42, base: '{"recommended_hook":"h"}', text: '{"recommended_hook": "h2"' },
      },
    });
    expect(localStorage.getItem(DRAFT_KEY)).not.toContain('secret-token-1');
    expect(localStorage.getItem(SESSION_KEY)).not.toContain('taskId');
    useSessionStore.setState({ token: null, user: null, isLoggedIn: false });
  });

  it('keeps a large preview only as a small copy, never the whole file', () => {
    const large = `data:image/png;base64,${'A'.repeat(KEPT_PREVIEW_LIMIT + 1)}`;
    useDraftStore.getState().setProductImage('img/k2', large, 'big.png');
    expect(useDraftStore.getState().productImagePreview).toBe(large);
    // This test's web view cannot draw the image, so no copy is kept at all.
    expect(kept()?.state).toMatchObject({ productImageUrl: 'img/k2', productImagePreview: '', productImageName: 'big.png' });
  });

  it('signing out removes the kept draft and empties the store', () => {
    useDraftStore.getState().setValueProp('要清掉的卖点');
    useDraftStore.getState().setTaskId('t1');
    clearKeptDraft();
    expect(localStorage.getItem(DRAFT_KEY)).toBeNull();
    expect(useDraftStore.getState()).toMatchObject({ valueProp: '', taskId: null, brief: null, generation: null });
  });
});

describe('restoring the draft', () => {
  it('takes back what was kept, and notes the task it brought back', () => {
    useDraftStore.getState().setValueProp('杯壁双层隔热');
    useDraftStore.getState().setTaskId('t7');
    setGeneration({ taskId: 't7', stage: 'frame_generating', requestedAt: 5 });
    const record = localStorage.getItem(DRAFT_KEY);
    useDraftStore.setState(useDraftStore.getInitialState(), true);
    localStorage.setItem(DRAFT_KEY, record ?? '');
    restoreDraft();
    expect(useDraftStore.getState()).toMatchObject({
      valueProp: '杯壁双层隔热',
      taskId: 't7',
      generation: { taskId: 't7', stage: 'frame_generating', requestedAt: 5 },
    });
    expect(restoredTask()).toBe('t7');
  });

  it.each<[string, string, Record<string, unknown>]>([
    ['broken JSON', '{"state":', {}],
    ['another version', JSON.stringify({ version: 9, state: { valueProp: 'x' } }), {}],
    [
      'fields of the wrong type',
      JSON.stringify({
        version: 1,
        state: {
          valueProp: 5,
          market: 'mars',
          brief: [1],
          taskId: '',
          generation: { taskId: 't', stage: 'done', requestedAt: 1 },
        },
      }),
      {},
    ],
    [
      'a usable field among bad ones',
      JSON.stringify({ version: 1, state: { valueProp: 'ok', taskId: {} } }),
      { valueProp: 'ok' },
    ],
  ])('ignores %s', (_, raw, taken) => {
    localStorage.setItem(DRAFT_KEY, raw);
    restoreDraft();
    expect(useDraftStore.getState()).toMatchObject({
      valueProp: '',
      market: 'cn',
      brief: null,
      taskId: null,
      generation: null,
      ...taken,
    });
    expect(restoredTask()).toBeNull();
  });
});

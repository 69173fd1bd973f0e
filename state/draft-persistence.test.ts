import {
  bindDraftToAccount,
  DRAFT_KEY,
  draftHoldsWork,
  KEPT_PREVIEW_LIMIT,
  keepDraft,
  parkedDraftKey,
  restoreDraft,
  restoredTask,
} from './draft-persistence';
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
  useSessionStore.setState({ token: null, user: null, isLoggedIn: false });
  useDraftStore.setState(useDraftStore.getInitialState(), true);
  restoreDraft();
  stop = keepDraft();
});
afterEach(() => stop());

const parked = (owner: string) =>
  JSON.parse(localStorage.getItem(parkedDraftKey(owner)) ?? 'null') as { state: Record<string, unknown> } | null;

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
        owner: null,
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
});

describe('the draft of each account', () => {
  const ann = { aiPoints: 3, id: 1, account: 'ann' };
  const bob = { aiPoints: 5, id: 'u-2', account: 'bob' };
  let unbind: () => void = () => {};
  let otherAccount = 0;
  beforeEach(() => {
    otherAccount = 0;
    unbind = bindDraftToAccount(useSessionStore, useDraftStore, () => (otherAccount += 1));
  });
  afterEach(() => {
    unbind();
    useSessionStore.setState({ token: null, user: null, isLoggedIn: false });
  });

  it('outlives a sign-out, is put aside for another account, and comes back to its own', () => {
    useSessionStore.getState().login('t-ann', ann);
    useDraftStore.getState().setValueProp('安的卖点');
    useDraftStore.getState().setTaskId('ann-task');
    expect(kept()?.state).toMatchObject({ owner: 'id:1', taskId: 'ann-task' });

    // Signing out keeps it, in memory and in storage.
    useSessionStore.getState().logout();
    expect(useDraftStore.getState()).toMatchObject({ valueProp: '安的卖点', taskId: 'ann-task' });
    expect(kept()?.state).toMatchObject({ owner: 'id:1', valueProp: '安的卖点' });
    expect(draftHoldsWork()).toBe(true);

    // The same account continues where it was.
    useSessionStore.getState().login('t-ann-2', ann);
    expect(useDraftStore.getState()).toMatchObject({ valueProp: '安的卖点', taskId: 'ann-task' });
    expect(otherAccount).toBe(0);

    // Another account sees nothing of it; it waits under its owner's key.
    useSessionStore.getState().logout();
    useSessionStore.getState().login('t-bob', bob);
    expect(useDraftStore.getState()).toMatchObject({ valueProp: '', taskId: null, brief: null });
    expect(kept()?.state).toMatchObject({ owner: 'id:u-2', valueProp: '', taskId: null });
    expect(parked('id:1')?.state).toMatchObject({ owner: 'id:1', valueProp: '安的卖点', taskId: 'ann-task' });
    expect(otherAccount).toBe(1);
    useDraftStore.getState().setValueProp('鲍勃的卖点');

    // Back to the first: hers returns, his waits.
    useSessionStore.getState().logout();
    useSessionStore.getState().login('t-ann-3', ann);
    expect(useDraftStore.getState()).toMatchObject({ valueProp: '安的卖点', taskId: 'ann-task' });
    expect(parked('id:1')).toBeNull();
    expect(parked('id:u-2')?.state).toMatchObject({ valueProp: '鲍勃的卖点' });
    expect(otherAccount).toBe(2);
    // A refreshed user record is the same account: nothing moves.
    useSessionStore.getState().updateUser({ aiPoints: 1 });
    expect(otherAccount).toBe(2);
  });

  // At start the session is restored first, then the draft.
  it('at start, a draft of another account than the signed-in one is put aside', () => {
    useSessionStore.setState({ token: 't-bob', user: bob, isLoggedIn: true });
    localStorage.setItem(
      DRAFT_KEY,
      JSON.stringify({ version: 1, state: { valueProp: '安的卖点', taskId: 'a1', owner: 'id:1' } }),
    );
    localStorage.setItem(
      parkedDraftKey('id:u-2'),
      JSON.stringify({ version: 1, state: { valueProp: '鲍勃的卖点', owner: 'id:u-2' } }),
    );
    restoreDraft(useDraftStore, useSessionStore);
    expect(useDraftStore.getState()).toMatchObject({ valueProp: '鲍勃的卖点', taskId: null });
    expect(restoredTask()).toBeNull();
    expect(parked('id:1')?.state).toMatchObject({ valueProp: '安的卖点', taskId: 'a1' });
  });

  it('a draft kept before drafts had owners goes to the account that is signed in', () => {
    useSessionStore.setState({ token: 't-ann', user: ann, isLoggedIn: true });
    localStorage.setItem(DRAFT_KEY, JSON.stringify({ version: 1, state: { valueProp: '早先的卖点', taskId: 'old' } }));
    restoreDraft(useDraftStore, useSessionStore);
    expect(useDraftStore.getState()).toMatchObject({ valueProp: '早先的卖点', taskId: 'old' });
    expect(restoredTask()).toBe('old');
    expect(kept()?.state).toMatchObject({ owner: 'id:1', valueProp: '早先的卖点' });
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

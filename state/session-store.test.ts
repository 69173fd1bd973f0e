import { credentials } from '../host/page/bridge';
import { SESSION_KEY, createSessionStore, restoreSession, type SessionStore } from './session-store';

vi.mock('../host/page/bridge', () => ({
  credentials: {
    readToken: vi.fn(() => null),
    saveToken: vi.fn(() => Promise.resolve()),
    deleteToken: vi.fn(() => Promise.resolve()),
    storeAvailable: vi.fn(() => true),
  },
}));

const readToken = vi.mocked(credentials.readToken);
const saveToken = vi.mocked(credentials.saveToken);
const deleteToken = vi.mocked(credentials.deleteToken);
const storeAvailable = vi.mocked(credentials.storeAvailable);

const record = (user: unknown, isLoggedIn: boolean) => JSON.stringify({ state: { token: null, user, isLoggedIn }, version: 0 });

let warn: ReturnType<typeof vi.spyOn>;
let error: ReturnType<typeof vi.spyOn>;

beforeEach(() => {
  localStorage.clear();
  readToken.mockReset().mockReturnValue(null);
  saveToken.mockReset().mockResolvedValue(undefined);
  deleteToken.mockReset().mockResolvedValue(undefined);
  storeAvailable.mockReset().mockReturnValue(true);
  warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
  error = vi.spyOn(console, 'error').mockImplementation(() => {});
});

function fields(store: SessionStore) {
  const { token, user, isLoggedIn } = store.getState();
  return { token, user, isLoggedIn };
}

function restoredFrom(entry: string | null, credential: string | null = null): SessionStore {
  if (entry !== null) localStorage.setItem(SESSION_KEY, entry);
  readToken.mockReturnValue(credential);
  const store = createSessionStore();
  restoreSession(store);
  return store;
}

describe('the account of a kept session', () => {
  it.each<[string, unknown, string | null]>([
    ['a record of an earlier version, without it', undefined, null],
    ['a name', 'ann', 'ann'],
    ['an empty name', '', null],
    ['a number', 7, null],
    ['an object', { name: 'ann' }, null],
  ])('restores %s', (_, account, expected) => {
    const state =
      account === undefined
        ? { token: null, user: { aiPoints: 1 }, isLoggedIn: true }
        : { token: null, user: { aiPoints: 1 }, isLoggedIn: true, account };
    const store = restoredFrom(JSON.stringify({ state, version: 0 }));
    expect(store.getState()).toMatchObject({ isLoggedIn: true, user: { aiPoints: 1 }, account: expected });
  });
});

describe('operations', () => {
  it('login holds the session, writes the record without the token and keeps the token in the credential store', () => {
    const store = createSessionStore();
    const seen: boolean[] = [];
    store.subscribe((state) => seen.push(state.isLoggedIn));
    store.getState().login('tok-1', { aiPoints: 2.5, nickname: 'ann', plan: { tier: 'pro' } });
    expect(fields(store)).toEqual({
      token: 'tok-1',
      user: { aiPoints: 2.5, nickname: 'ann', plan: { tier: 'pro' } },
      isLoggedIn: true,
    });
    expect(seen).toEqual([true]);
    expect(localStorage.getItem(SESSION_KEY)).toBe(
      '{"state":{"token":null,"user":{"aiPoints":2.5,"nickname":"ann","plan":{"tier":"pro"}},"isLoggedIn":true},"version":0}',
    );
    expect(saveToken).toHaveBeenCalledExactlyOnceWith('tok-1');
    expect(deleteToken).not.toHaveBeenCalled();
  });

  it('notes the name signed in with after the three members, and forgets it at logout', () => {
    const store = createSessionStore();
    store.getState().login('tok-1', { aiPoints: 1 }, '  ann@example.com ');
    expect(store.getState().account).toBe('ann@example.com');
    expect(localStorage.getItem(SESSION_KEY)).toBe(
      '{"state":{"token":null,"user":{"aiPoints":1},"isLoggedIn":true,"account":"ann@example.com"},"version":0}',
    );
    expect(restoredFrom(localStorage.getItem(SESSION_KEY)).getState()).toMatchObject({
      isLoggedIn: true,
      account: 'ann@example.com',
    });
    store.getState().logout();
    expect(store.getState().account).toBeNull();
    expect(localStorage.getItem(SESSION_KEY)).toBe('{"state":{"token":null,"user":null,"isLoggedIn":false},"version":0}');
  });

  it('logout keeps the entry with null, null and false and deletes the credential', () => {
    const store = createSessionStore();
    store.getState().login('tok-1', { aiPoints: 1 });
    store.getState().logout();
    expect(fields(store)).toEqual({ token: null, user: null, isLoggedIn: false });
    expect(localStorage.getItem(SESSION_KEY)).toBe('{"state":{"token":null,"user":null,"isLoggedIn":false},"version":0}');
    expect(deleteToken).toHaveBeenCalledOnce();
  });

  it('updateUser replaces the fields it is given, whole, and keeps the others', () => {
    const store = createSessionStore();
    store.getState().login('t', { aiPoints: 3, nickname: 'ann', plan: { tier: 'pro', seats: 2 } });
    const before = store.getState().user;
    store.getState().updateUser({ aiPoints: 2.5, plan: { tier: 'free' } });
    expect(store.getState().user).toEqual({ aiPoints: 2.5, nickname: 'ann', plan: { tier: 'free' } });
    expect(store.getState().user).not.toBe(before);
    expect(localStorage.getItem(SESSION_KEY)).toBe(record({ aiPoints: 2.5, nickname: 'ann', plan: { tier: 'free' } }, true));
    expect(saveToken).toHaveBeenCalledOnce();
  });

  it('updateUser without a user creates none and still writes the record', () => {
    const store = createSessionStore();
    store.getState().updateUser({ aiPoints: 9 });
    expect(fields(store)).toEqual({ token: null, user: null, isLoggedIn: false });
    expect(localStorage.getItem(SESSION_KEY)).toBe(record(null, false));
    expect(saveToken).not.toHaveBeenCalled();
    expect(deleteToken).not.toHaveBeenCalled();
  });

  it('an unavailable credential store keeps the session and is reported once per page', async () => {
    storeAvailable.mockReturnValue(false);
    saveToken.mockRejectedValueOnce('locked');
    const store = createSessionStore();
    store.getState().login('t', { aiPoints: 1 });
    store.getState().logout();
    store.getState().login('t2', { aiPoints: 1 });
    await vi.waitFor(() => expect(saveToken).toHaveBeenCalledTimes(2));
    await Promise.resolve();
    expect(fields(store)).toEqual({ token: 't2', user: { aiPoints: 1 }, isLoggedIn: true });
    expect(warn).toHaveBeenCalledOnce();
    expect(String(warn.mock.calls[0][0])).toContain('credential store');
  });
});

describe('restoring', () => {
  const user = { aiPoints: 4, nickname: 'ann', unread: 3 };

  it.each<[string, string | null, string | null, { token: string | null; user: unknown; isLoggedIn: boolean }]>([
    ['no entry', null, null, { token: null, user: null, isLoggedIn: false }],
    ['an entry that is not JSON', '{"state":', null, { token: null, user: null, isLoggedIn: false }],
    ['a JSON value that is no record', '"hello"', null, { token: null, user: null, isLoggedIn: false }],
    ['a record without state', '{"version":0}', 'tok', { token: 'tok', user: null, isLoggedIn: false }],
    ['version 0 with the credential item', record(user, true), 'tok', { token: 'tok', user, isLoggedIn: true }],
    [
      'no version',
      JSON.stringify({ state: { token: null, user, isLoggedIn: true } }),
      'tok',
      { token: 'tok', user, isLoggedIn: true },
    ],
    [
      'a version that is not a number',
      JSON.stringify({ state: { user, isLoggedIn: true }, version: '1' }),
      'tok',
      { token: 'tok', user, isLoggedIn: true },
    ],
    ['signed in without a credential item', record(user, true), null, { token: null, user, isLoggedIn: true }],
    [
      'a state lacking fields',
      JSON.stringify({ state: { isLoggedIn: true }, version: 0 }),
      null,
      { token: null, user: null, isLoggedIn: true },
    ],
  ])('%s', (_, entry, credential, expected) => {
    const store = restoredFrom(entry, credential);
    expect(fields(store)).toEqual(expected);
    // Restoring writes nothing back and reports nothing.
    expect(localStorage.getItem(SESSION_KEY)).toBe(entry);
    expect(saveToken).not.toHaveBeenCalled();
    expect(error).not.toHaveBeenCalled();
    expect(warn).not.toHaveBeenCalled();
  });

  it('does not use a record of another version, reports it and leaves the entry until the next operation', () => {
    const entry = JSON.stringify({ state: { token: null, user, isLoggedIn: true }, version: 1 });
    const store = restoredFrom(entry, 'tok');
    expect(fields(store)).toEqual({ token: null, user: null, isLoggedIn: false });
    expect(error).toHaveBeenCalledOnce();
    expect(String(error.mock.calls[0][0])).toContain('could not be migrated');
    expect(localStorage.getItem(SESSION_KEY)).toBe(entry);
    store.getState().updateUser({ aiPoints: 1 });
    expect(localStorage.getItem(SESSION_KEY)).toBe(record(null, false));
  });

  it('moves a token that an earlier version left in local storage to the credential store', () => {
    const entry = JSON.stringify({ state: { token: 'legacy', user, isLoggedIn: true }, version: 0 });
    const store = restoredFrom(entry, null);
    expect(fields(store)).toEqual({ token: 'legacy', user, isLoggedIn: true });
    expect(saveToken).toHaveBeenCalledExactlyOnceWith('legacy');
    expect(localStorage.getItem(SESSION_KEY)).toBe(record(user, true));
  });

  it('takes over further stored members but never in place of an operation', () => {
    const entry = JSON.stringify({ state: { user, isLoggedIn: true, theme: 'dark', logout: 'x' }, version: 0 });
    const store = restoredFrom(entry, 'tok');
    expect((store.getState() as unknown as Record<string, unknown>).theme).toBe('dark');
    store.getState().logout();
    expect(fields(store)).toEqual({ token: null, user: null, isLoggedIn: false });
  });
});

describe('refused local storage', () => {
  it.each([
    [
      'reading localStorage throws',
      () =>
        vi.spyOn(window, 'localStorage', 'get').mockImplementation(() => {
          throw new DOMException('denied', 'SecurityError');
        }),
    ],
    [
      'writing is refused',
      () =>
        vi.spyOn(Storage.prototype, 'setItem').mockImplementation(() => {
          throw new DOMException('full', 'QuotaExceededError');
        }),
    ],
  ])('when %s the session lives in memory and every operation warns', (_, refuse) => {
    localStorage.setItem(SESSION_KEY, record({ aiPoints: 1 }, true));
    const spy = refuse();
    const store = createSessionStore();
    restoreSession(store);
    expect(fields(store)).toEqual({ token: null, user: null, isLoggedIn: false });

    store.getState().login('t', { aiPoints: 5 });
    store.getState().updateUser({ aiPoints: 4 });
    expect(fields(store)).toEqual({ token: 't', user: { aiPoints: 4 }, isLoggedIn: true });
    store.getState().logout();
    expect(warn).toHaveBeenCalledTimes(3);
    for (const [line] of warn.mock.calls) expect(String(line)).toContain("'talvorin-auth'");
    spy.mockRestore();
    expect(localStorage.getItem(SESSION_KEY)).toBe(record({ aiPoints: 1 }, true));
  });
});

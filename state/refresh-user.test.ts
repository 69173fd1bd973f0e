import { credentials } from '../host/page/bridge';
import { installMockService, type MockService } from '../service/testing/mock-service';
import { refreshUser } from './refresh-user';
import { SESSION_KEY, useSessionStore } from './session-store';

vi.mock('../host/page/bridge', () => ({
  credentials: {
    readToken: vi.fn(() => null),
    saveToken: vi.fn(() => Promise.resolve()),
    deleteToken: vi.fn(() => Promise.resolve()),
    storeAvailable: vi.fn(() => true),
  },
}));

let service: MockService;

beforeEach(() => {
  service = installMockService();
  localStorage.clear();
  useSessionStore.setState({ token: null, user: null, isLoggedIn: false });
  vi.mocked(credentials.deleteToken).mockClear();
});

afterEach(() => {
  service.verify();
  vi.unstubAllGlobals();
});

function session() {
  const { token, user, isLoggedIn } = useSessionStore.getState();
  return { token, user, isLoggedIn };
}

describe('refreshUser', () => {
  it('merges the whole answer into the held user, sent with the session token', async () => {
    useSessionStore.getState().login('tok', { aiPoints: 3, nickname: 'ann', plan: { tier: 'pro' } });
    service.expect('GET', '/api/me', { json: { aiPoints: 2.5, vip: true } });
    await refreshUser();
    expect(service.requests[0].headers.get('authorization')).toBe('Bearer tok');
    expect(session()).toEqual({
      token: 'tok',
      user: { aiPoints: 2.5, nickname: 'ann', plan: { tier: 'pro' }, vip: true },
      isLoggedIn: true,
    });
  });

  it.each([
    ['a server error', { status: 500, text: '<html/>' }],
    ['a lost connection', { networkError: true as const }],
    ['an answer that is no record', { text: 'ok' }],
  ])('ignores %s', async (_, reply) => {
    useSessionStore.getState().login('tok', { aiPoints: 3 });
    service.expect('GET', '/api/me', reply);
    await expect(refreshUser()).resolves.toBeUndefined();
    expect(session()).toEqual({ token: 'tok', user: { aiPoints: 3 }, isLoggedIn: true });
  });

  it('still ends the session on a 401 answer, though its failure is ignored', async () => {
    useSessionStore.getState().login('revoked', { aiPoints: 3 });
    service.expect('GET', '/api/me', { status: 401, json: { message: '请重新登录' } });
    await expect(refreshUser()).resolves.toBeUndefined();
    expect(session()).toEqual({ token: null, user: null, isLoggedIn: false });
    expect(localStorage.getItem(SESSION_KEY)).toBe('{"state":{"token":null,"user":null,"isLoggedIn":false},"version":0}');
    expect(credentials.deleteToken).toHaveBeenCalledOnce();
  });

  it('leaves a signed-out store signed out on a 401 answer, and changes nothing else', async () => {
    service.expect('GET', '/api/me', { status: 401 });
    const changes: unknown[] = [];
    const unsubscribe = useSessionStore.subscribe((state) => changes.push({ ...state }));
    await refreshUser();
    unsubscribe();
    expect(service.requests[0].headers.has('authorization')).toBe(false);
    expect(session()).toEqual({ token: null, user: null, isLoggedIn: false });
    for (const state of changes) expect(state).toMatchObject({ token: null, user: null, isLoggedIn: false });
  });

  it('an answer that arrives after sign-out creates no user', async () => {
    useSessionStore.getState().login('tok', { aiPoints: 3 });
    service.expect('GET', '/api/me', { json: { aiPoints: 9 } });
    const pending = refreshUser();
    useSessionStore.getState().logout();
    await pending;
    expect(session()).toEqual({ token: null, user: null, isLoggedIn: false });
  });
});

describe('a session restored without its credential item', () => {
  it('sends requests without Authorization, and the first 401 signs out', async () => {
    useSessionStore.setState({ token: null, user: { aiPoints: 1 }, isLoggedIn: true });
    service.expect('GET', '/api/me', { status: 401 });
    await refreshUser();
    expect(service.requests[0].headers.has('authorization')).toBe(false);
    expect(session()).toEqual({ token: null, user: null, isLoggedIn: false });
  });
});

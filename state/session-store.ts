// The signed-in session: the only state that outlives the page. The user and
// the flag are kept in local storage under "talvorin-auth"; the token only in
// the platform's credential store, reached through the host bridge.

import { create, type StoreApi, type UseBoundStore } from 'zustand';
import { credentials } from '../host/page/bridge';
import { bindSession } from '../service/client';
import type { UserRecord } from '../service/task';
import { isPlainObject, openLocalStorage, readRecord, writeRecord } from './stored-record';

export const SESSION_KEY = 'talvorin-auth';
const RECORD_VERSION = 0;

export interface SessionState {
  token: string | null;
  user: UserRecord | null;
  isLoggedIn: boolean;
  /**
   * The name the seller signed in with, trimmed: what tells one service
   * account from another on this desktop (the user record documents no id).
   * Null for a session kept by a version that did not note it.
   */
  account: string | null;
  login(token: string, user: UserRecord, account?: string): void;
  logout(): void;
  /** One-level merge into the held user; creates no user when none is held. */
  updateUser(partial: Partial<UserRecord>): void;
}

export type SessionStore = UseBoundStore<StoreApi<SessionState>>;

// Stored members are taken over as fields, but never in place of an operation.
const NOT_RESTORED = new Set(['token', 'login', 'logout', 'updateUser', '__proto__']);

function warnUnavailable(): void {
  console.warn(`Could not update the item '${SESSION_KEY}': local storage is unavailable.`);
}

let credentialWarningGiven = false;

/** One warning per page when the credential store cannot keep the token beyond this run. */
function credentialStoreUnavailable(reason: string): void {
  if (credentialWarningGiven) return;
  credentialWarningGiven = true;
  console.warn(`The credential store is unavailable (${reason}): the session token is kept for this run only.`);
}

function afterCredentialCall(call: () => Promise<void>): void {
  const check = () => {
    if (!credentials.storeAvailable()) credentialStoreUnavailable('refused or not answering');
  };
  try {
    call().then(check, (error: unknown) => credentialStoreUnavailable(String(error)));
  } catch (error) {
    credentialStoreUnavailable(String(error));
  }
}

function saveCredential(token: string): void {
  afterCredentialCall(() => credentials.saveToken(token));
}

function deleteCredential(): void {
  afterCredentialCall(() => credentials.deleteToken());
}

function readCredential(): string | null {
  try {
    return credentials.readToken();
  } catch {
    return null;
  }
}

interface Persistence {
  storage: Storage | null;
  write(): void;
}

const persistence = new WeakMap<SessionStore, Persistence>();

/**
 * A session store with its initial values. Whether local storage can be used
 * is decided here, once: refused storage leaves the store in memory for the
 * life of the page.
 */
export function createSessionStore(): SessionStore {
  const storage = openLocalStorage(`${SESSION_KEY}:probe`);
  const store: SessionStore = create<SessionState>()((set) => {
    const write = () => persist(store, storage);
    return {
      token: null,
      user: null,
      isLoggedIn: false,
      account: null,
      login(token, user, account) {
        const name = account?.trim() ?? '';
        set({ token, user, isLoggedIn: true, account: name !== '' ? name : null });
        write();
        saveCredential(token);
      },
      logout() {
        set({ token: null, user: null, isLoggedIn: false, account: null });
        write();
        deleteCredential();
      },
      updateUser(partial) {
        const { user } = store.getState();
        if (user) set({ user: { ...user, ...partial } as UserRecord });
        write();
      },
    };
  });
  persistence.set(store, { storage, write: () => persist(store, storage) });
  return store;
}

/**
 * Writes the whole record, compact, token always null: the token lives in the
 * credential store. A known `account` follows the three members earlier
 * versions read, which ignore it.
 */
function persist(store: SessionStore, storage: Storage | null): void {
  const { user, isLoggedIn, account } = store.getState();
  const state = account === null ? { token: null, user, isLoggedIn } : { token: null, user, isLoggedIn, account };
  if (writeRecord(storage, SESSION_KEY, state, RECORD_VERSION) !== null) {
    warnUnavailable();
  }
}

/**
 * Restores the stored session, synchronously, before the first view is drawn.
 * Writes nothing back unless the record still holds a token in the clear, as
 * earlier versions stored it: that token moves to the credential store.
 */
export function restoreSession(store: SessionStore = useSessionStore): void {
  const persisted = persistence.get(store);
  if (!persisted?.storage) return;
  const record = readRecord(persisted.storage, SESSION_KEY);
  if (!record) return;
  const { version } = record;
  if (typeof version === 'number' && version !== RECORD_VERSION) {
    console.error(`The stored state of '${SESSION_KEY}' has version ${version} and could not be migrated; it is not used.`);
    return;
  }

  const restored: Record<string, unknown> = {};
  const stored = record.state;
  if (isPlainObject(stored)) {
    for (const [name, value] of Object.entries(stored)) {
      if (!NOT_RESTORED.has(name)) restored[name] = value;
    }
  }
  // A record of an earlier version has no account; one that is not a name is none.
  if ('account' in restored && (typeof restored.account !== 'string' || restored.account === '')) restored.account = null;
  const legacyToken = isPlainObject(stored) && typeof stored.token === 'string' ? stored.token : '';
  if (legacyToken !== '') {
    restored.token = legacyToken;
  } else {
    const token = readCredential();
    if (token !== null) restored.token = token;
  }
  store.setState(restored as Partial<SessionState>);

  if (legacyToken !== '') {
    saveCredential(legacyToken);
    persisted.write();
  }
}

/**
 * The account whose kept videos and boards are the session's: the name signed
 * in with, or for a session kept before it was noted, the account name the
 * user record carries.
 */
export function sessionAccount(state: Pick<SessionState, 'isLoggedIn' | 'account' | 'user'>): string | null {
  if (!state.isLoggedIn) return null;
  if (state.account !== null) return state.account;
  const named = state.user?.account;
  return typeof named === 'string' && named.trim() !== '' ? named.trim() : null;
}

/** The session of the page. The service connection reads its token and ends it on a 401 answer. */
export const useSessionStore: SessionStore = createSessionStore();

bindSession({
  token: () => useSessionStore.getState().token,
  logout: () => useSessionStore.getState().logout(),
});

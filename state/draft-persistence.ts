// Keeps the creation draft in local storage under a key of its own, written as
// it changes and restored before the first view is drawn. The record holds the
// draft's fields and the account it belongs to: never the session, never a
// token. Signing out keeps it; another account signing in puts it aside under
// a key of its owner's, and takes back its own.

import type { TaskId, UserRecord } from '../service/task';
import { isPlainObject, openLocalStorage, readRecord, removeRecord, writeRecord, type StoredRecord } from './stored-record';
import { clearDraft, useDraftStore, type BriefEdit, type DraftState, type Generation } from './draft-store';
import type { SessionStore } from './session-store';

export const DRAFT_KEY = 'talvorin-draft';
/** Where the draft of an account that is not signed in waits. */
export const parkedDraftKey = (owner: string) => `${DRAFT_KEY}@${owner}`;
const RECORD_VERSION = 1;
/** Longest preview kept as chosen; a larger one is kept as a small copy. */
export const KEPT_PREVIEW_LIMIT = 64 * 1024;
const THUMBNAIL_SIDE = 160;

type Store = typeof useDraftStore;

const KEPT_FIELDS = [
  'productImageUrl',
  'productImagePreview',
  'productImageName',
  'valueProp',
  'market',
  'brief',
  'taskId',
  'generation',
  'briefEdit',
] as const;

type KeptDraft = Pick<DraftState, (typeof KEPT_FIELDS)[number]>;

let warned = false;
function warnOnce(reason: string): void {
  if (warned) return;
  warned = true;
  console.warn(`Could not keep the draft in '${DRAFT_KEY}': ${reason}.`);
}

const thumbnails = new Map<string, string>();
const pendingThumbnails = new Set<string>();

/** A small JPEG copy of a large preview, made once in the background; '' when the web view cannot draw it. */
function makeThumbnail(preview: string): Promise<string> {
  return new Promise((resolve) => {
    const image = new Image();
    image.onload = () => {
      try {
        const scale = Math.min(1, THUMBNAIL_SIDE / Math.max(image.naturalWidth, image.naturalHeight, 1));
        const canvas = document.createElement('canvas');
        canvas.width = Math.max(1, Math.round(image.naturalWidth * scale));
        canvas.height = Math.max(1, Math.round(image.naturalHeight * scale));
        const context = canvas.getContext('2d');
        if (!context) return resolve('');
        context.drawImage(image, 0, 0, canvas.width, canvas.height);
        resolve(canvas.toDataURL('image/jpeg', 0.8));
      } catch {
        resolve('');
      }
    };
    image.onerror = () => resolve('');
    image.src = preview;
  });
}

function keptPreview(preview: string, store: Store): string {
  if (preview.length <= KEPT_PREVIEW_LIMIT) return preview;
  const small = thumbnails.get(preview);
  if (small !== undefined) return small.length <= KEPT_PREVIEW_LIMIT ? small : '';
  if (!pendingThumbnails.has(preview)) {
    pendingThumbnails.add(preview);
    void makeThumbnail(preview).then((thumbnail) => {
      pendingThumbnails.delete(preview);
      thumbnails.set(preview, thumbnail);
      if (store.getState().productImagePreview === preview) writeDraft(store);
    });
  }
  return '';
}

/**
 * Who a draft belongs to: the service's id of the user, else the account
 * name; null when the record names neither (then drafts cannot be told apart).
 */
export function accountOf(user: UserRecord | null): string | null {
  if (user === null) return null;
  if ((typeof user.id === 'string' && user.id !== '') || (typeof user.id === 'number' && Number.isFinite(user.id))) {
    return `id:${user.id}`;
  }
  return typeof user.account === 'string' && user.account !== '' ? `account:${user.account}` : null;
}

/** The account of the draft in the store; null until one has signed in with it. */
let draftOwner: string | null = null;

function keptFields(store: Store): Record<string, unknown> {
  const state = store.getState();
  const kept: Record<string, unknown> = {};
  for (const field of KEPT_FIELDS) kept[field] = state[field];
  kept.productImagePreview = keptPreview(state.productImagePreview, store);
  kept.owner = draftOwner;
  return kept;
}

/** Writes the kept fields now; a refused write (quota, storage off) is warned once and changes nothing. */
export function writeDraft(store: Store = useDraftStore): void {
  const target = openLocalStorage();
  if (!target) return warnOnce('local storage is unavailable');
  const refused = writeRecord(target, DRAFT_KEY, keptFields(store), RECORD_VERSION);
  if (refused !== null) warnOnce(refused);
}

/** Follows every change of the draft into local storage; returns the unsubscribe. */
export function keepDraft(store: Store = useDraftStore): () => void {
  return store.subscribe((state, previous) => {
    if (KEPT_FIELDS.some((field) => state[field] !== previous[field])) writeDraft(store);
  });
}

const isTaskId = (value: unknown): value is TaskId =>
  (typeof value === 'string' && value !== '') || (typeof value === 'number' && Number.isFinite(value));

function asGeneration(value: unknown): Generation | null {
  if (!isPlainObject(value) || !isTaskId(value.taskId) || typeof value.requestedAt !== 'number') return null;
  if (value.stage !== 'frame_generating' && value.stage !== 'video_generating') return null;
  return { taskId: value.taskId, stage: value.stage, requestedAt: value.requestedAt };
}

function asBriefEdit(value: unknown): BriefEdit | null {
  if (!isPlainObject(value) || !isTaskId(value.taskId)) return null;
  if (typeof value.base !== 'string' || typeof value.text !== 'string') return null;
  return { taskId: value.taskId, base: value.base, text: value.text };
}

/** Only fields of the right type are taken; anything else keeps its initial value. */
function readKept(record: StoredRecord): Partial<KeptDraft> {
  if (record.version !== RECORD_VERSION || !isPlainObject(record.state)) return {};
  const kept = record.state;
  const restored: Partial<KeptDraft> = {};
  for (const field of ['productImageUrl', 'productImagePreview', 'productImageName', 'valueProp'] as const) {
    if (typeof kept[field] === 'string') restored[field] = kept[field];
  }
  if (kept.market === 'cn' || kept.market === 'overseas') restored.market = kept.market;
  if (isPlainObject(kept.brief)) restored.brief = kept.brief;
  if (isTaskId(kept.taskId)) restored.taskId = kept.taskId;
  restored.generation = asGeneration(kept.generation);
  restored.briefEdit = asBriefEdit(kept.briefEdit);
  return restored;
}

const ownerOf = (record: StoredRecord): string | null =>
  isPlainObject(record.state) && typeof record.state.owner === 'string' ? record.state.owner : null;

let restoredTaskId: TaskId | null = null;

/**
 * Restores the kept draft, synchronously, before the first view is drawn (the
 * session first: a draft of another account than the signed-in one is put aside).
 */
export function restoreDraft(store: Store = useDraftStore, session?: SessionStore): void {
  restoredTaskId = null;
  draftOwner = null;
  const record = readRecord(openLocalStorage(), DRAFT_KEY);
  if (record !== undefined) {
    store.setState(readKept(record));
    draftOwner = ownerOf(record);
  }
  const user = session?.getState().isLoggedIn ? session.getState().user : null;
  if (user !== null) draftFor(accountOf(user), store);
  restoredTaskId = store.getState().taskId;
}

/**
 * Makes the draft in the store the one of `account`. The same account, an
 * unknown one, or a draft that has no owner yet (kept before drafts had
 * owners) keeps it; another account's is put aside, and one put aside
 * for `account` earlier comes back. Answers whether the account changed.
 */
function draftFor(account: string | null, store: Store): boolean {
  if (account === null || account === draftOwner) return false;
  if (draftOwner === null) {
    draftOwner = account;
    writeDraft(store);
    return false;
  }
  const storage = openLocalStorage();
  const refused = writeRecord(storage, parkedDraftKey(draftOwner), keptFields(store), RECORD_VERSION);
  if (refused !== null) warnOnce(refused);
  restoredTaskId = null;
  clearDraft();
  const parked = readRecord(storage, parkedDraftKey(account));
  if (parked !== undefined) {
    store.setState(readKept(parked));
    removeRecord(storage, parkedDraftKey(account));
  }
  draftOwner = account;
  writeDraft(store);
  return true;
}

/**
 * Follows the signed-in account: each sign-in makes the draft the one of that
 * account; `onOtherAccount` runs when it is another account than the draft's
 * (for what the page holds of the previous one). Returns the unsubscribe.
 */
export function bindDraftToAccount(
  session: SessionStore,
  store: Store = useDraftStore,
  onOtherAccount: () => void = () => {},
): () => void {
  return session.subscribe((state, previous) => {
    if (!state.isLoggedIn || state.user === null) return;
    if (previous.isLoggedIn && accountOf(previous.user) === accountOf(state.user)) return;
    if (draftFor(accountOf(state.user), store)) onOtherAccount();
  });
}

/** The task the kept draft brought back at start, until it is dropped or replaced. */
export function restoredTask(): TaskId | null {
  return restoredTaskId;
}

/** Whether the store holds anything the user made: what signing in again continues with. */
export function draftHoldsWork(store: Store = useDraftStore): boolean {
  const state = store.getState();
  return state.taskId !== null || state.valueProp.trim() !== '' || state.productImageUrl !== '';
}

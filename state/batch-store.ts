// The batch board: many rows, each a product image × a selling point × a
// market, drafted for free with one action. The board is kept in local
// storage per account (never the token); the image files themselves are held
// for this run only, by their content, so that each distinct image goes up
// once. A row's state is written before its request is sent.

import { create } from 'zustand';
import { createBrief, uploadProductImage } from '../service/api';
import { voiceName, type Market, type VideoBrief } from '../service/brief';
import { errorText, RequestFailure } from '../service/client';
import type { TaskId, UserRecord } from '../service/task';
import { checkRow, rowKey, type DraftRow } from './batch-rows';
import { accountOf } from './draft-persistence';
import { isPlainObject, openLocalStorage, readRecord, writeRecord } from './stored-record';
import type { SessionStore } from './session-store';

export const BATCH_KEY = 'talvorin-batch';
const RECORD_VERSION = 1;
/** Requests of the board in flight at once. */
export const BATCH_AT_ONCE = 2;
/** Tries of one free request while the service is busy or away, the wait doubling from the first. */
export const BATCH_TRIES = 5;
export const BATCH_FIRST_WAIT_MS = 1000;
export const VIDEO_SECONDS = 15;

export type RowStage = 'waiting' | 'drafting' | 'drafted' | 'failed' | 'invalid';

/** What a drafted brief says, in a row of the board. */
export interface BriefDigest {
  hook: string;
  creator: string;
  voice: string;
}

export interface BatchRow {
  id: string;
  /** The same image name, selling point and market are one row. */
  key: string;
  line: number | null;
  imageName: string;
  /** The image's content (SHA-256, hex); null when no image file was given. */
  imageHash: string | null;
  sellingPoint: string;
  market: Market;
  stage: RowStage;
  /** Why the row cannot be sent ('invalid') or why its draft failed ('failed'). */
  problem: string | null;
  taskId: TaskId | null;
  digest: BriefDigest | null;
}

interface BatchState {
  rows: BatchRow[];
  /** The service's key of each image already uploaded, by content. */
  uploads: Record<string, string>;
  drafting: boolean;
}

export const useBatchStore = create<BatchState>()(() => ({ rows: [], uploads: {}, drafting: false }));

/** The chosen image files of this run, by content. */
const files = new Map<string, File>();
const uploading = new Map<string, Promise<string>>();
let owner: string | null = null;
let nextId = 1;

const hex = (bytes: ArrayBuffer) => [...new Uint8Array(bytes)].map((b) => b.toString(16).padStart(2, '0')).join('');

async function contentHash(file: File): Promise<string> {
  return hex(await crypto.subtle.digest('SHA-256', new Uint8Array(await file.arrayBuffer())));
}

const baseName = (path: string) => path.trim().split(/[\\/]/).pop() ?? '';

/**
 * Adds rows to the board, each checked against the image it names (looked up
 * by file name among `images`); a row already on the board is not added twice.
 * Answers how many rows were added.
 */
export async function addRows(rows: readonly DraftRow[], images: readonly File[]): Promise<number> {
  const byName = new Map(images.map((file) => [file.name, file]));
  const hashes = new Map<File, string>();
  for (const file of new Set(byName.values())) {
    try {
      hashes.set(file, await contentHash(file));
    } catch {
      // Unreadable: the rows that name it say so.
    }
  }
  const known = new Set(useBatchStore.getState().rows.map((row) => row.key));
  const added: BatchRow[] = [];
  for (const row of rows) {
    const name = baseName(row.imagePath);
    const key = rowKey({ ...row, imagePath: name });
    if (known.has(key)) continue;
    known.add(key);
    const file = byName.get(name);
    const hash = file ? hashes.get(file) : undefined;
    const problem = checkRow(row, file && { size: file.size, readable: hash !== undefined, type: file.type });
    if (file && hash !== undefined) files.set(hash, file);
    added.push({
      id: `row-${Date.now().toString(36)}-${nextId++}`,
      key,
      line: row.line,
      imageName: name,
      imageHash: hash ?? null,
      sellingPoint: row.sellingPoint.trim(),
      market: row.market,
      stage: problem === null ? 'waiting' : 'invalid',
      problem,
      taskId: null,
      digest: null,
    });
  }
  if (added.length > 0) useBatchStore.setState((s) => ({ rows: [...s.rows, ...added] }));
  return added.length;
}

export function removeRow(id: string): void {
  useBatchStore.setState((s) => ({ rows: s.rows.filter((row) => row.id !== id) }));
}

function updateRow(id: string, change: Partial<BatchRow>): void {
  useBatchStore.setState((s) => ({ rows: s.rows.map((row) => (row.id === id ? { ...row, ...change } : row)) }));
}

const text = (value: unknown) => (typeof value === 'string' || typeof value === 'number' ? String(value) : '');

export function digestOf(brief: VideoBrief | null | undefined): BriefDigest {
  const creator = isPlainObject(brief?.virtual_creator) ? brief.virtual_creator : {};
  const kling = isPlainObject(brief?.kling_params) ? brief.kling_params : {};
  const who = [
    creator.age !== undefined ? `${text(creator.age)} 岁` : '',
    creator.gender === 'female' ? '女' : creator.gender === 'male' ? '男' : '',
    text(creator.ethnicity),
  ]
    .filter((part) => part !== '')
    .join(' ');
  return {
    hook: text(brief?.recommended_hook),
    creator: who,
    voice: kling.sound === 'on' ? voiceName(kling.voice_id) : '静音',
  };
}

/** Busy (429), failing on its side (5xx) or not reached: worth asking again after a wait. */
function worthAgain(error: unknown): boolean {
  if (!(error instanceof RequestFailure)) return false;
  return error.status === undefined || error.status === 429 || error.status >= 500;
}

const sleep = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));

/** At most `count` jobs at once; the others wait their turn in order. */
function limiter(count: number) {
  let active = 0;
  const waiting: (() => void)[] = [];
  return async <T>(job: () => Promise<T>): Promise<T> => {
    while (active >= count) await new Promise<void>((resolve) => waiting.push(resolve));
    active += 1;
    try {
      return await job();
    } finally {
      active -= 1;
      waiting.shift()?.();
    }
  };
}

type Limit = ReturnType<typeof limiter>;

/** A free request, asked again while the service is busy or away; each try waits its turn. */
async function freeRequest<T>(limit: Limit, request: () => Promise<T>, firstWaitMs: number): Promise<T> {
  for (let attempt = 1; ; attempt += 1) {
    try {
      return await limit(request);
    } catch (error) {
      if (attempt >= BATCH_TRIES || !worthAgain(error)) throw error;
      await sleep(firstWaitMs * 2 ** (attempt - 1));
    }
  }
}

/** The service's key of the image, uploading it once for every row that shows it. */
function uploadedKey(hash: string, limit: Limit, firstWaitMs: number): Promise<string> {
  const known = useBatchStore.getState().uploads[hash];
  if (known !== undefined) return Promise.resolve(known);
  let pending = uploading.get(hash);
  if (!pending) {
    const file = files.get(hash);
    pending = file
      ? freeRequest(limit, () => uploadProductImage(file), firstWaitMs).then((answer) => {
          if (typeof answer.key !== 'string' || answer.key === '') throw new Error('上传图片的回应缺少 key');
          const key = answer.key;
          useBatchStore.setState((s) => ({ uploads: { ...s.uploads, [hash]: key } }));
          return key;
        })
      : Promise.reject(new Error('图片未在本次打开中选择, 请重新添加这一行的图片'));
    pending.finally(() => uploading.delete(hash)).catch(() => {});
    uploading.set(hash, pending);
  }
  return pending;
}

async function draftRow(row: BatchRow, limit: Limit, firstWaitMs: number): Promise<void> {
  updateRow(row.id, { stage: 'drafting', problem: null });
  try {
    if (row.imageHash === null) throw new Error(`找不到图片 ${row.imageName}`);
    const key = await uploadedKey(row.imageHash, limit, firstWaitMs);
    const answer = await freeRequest(
      limit,
      () => createBrief({ product_image_url: key, value_prop: row.sellingPoint, duration: VIDEO_SECONDS, market: row.market }),
      firstWaitMs,
    );
    updateRow(row.id, { stage: 'drafted', taskId: answer.task_id, digest: digestOf(answer.brief) });
  } catch (error) {
    // A refused session ends (the service client signs out); the row waits for the next sign-in.
    if (error instanceof RequestFailure && error.status === 401) updateRow(row.id, { stage: 'waiting' });
    else updateRow(row.id, { stage: 'failed', problem: errorText(error) });
  }
}

/** The rows "全部生成 Brief 草稿" sends: waiting ones and failed ones, again. */
export function rowsToDraft(rows: readonly BatchRow[]): BatchRow[] {
  return rows.filter((row) => row.stage === 'waiting' || row.stage === 'failed');
}

/**
 * Drafts every row that has no brief yet, free: each distinct image is
 * uploaded once, one brief is asked per row, at most BATCH_AT_ONCE requests at
 * once. Settles when every row has its answer.
 */
export async function draftAll(firstWaitMs = BATCH_FIRST_WAIT_MS): Promise<void> {
  const state = useBatchStore.getState();
  if (state.drafting) return;
  const rows = rowsToDraft(state.rows);
  if (rows.length === 0) return;
  useBatchStore.setState({ drafting: true });
  const limit = limiter(BATCH_AT_ONCE);
  try {
    await Promise.all(rows.map((row) => draftRow(row, limit, firstWaitMs)));
  } finally {
    useBatchStore.setState({ drafting: false });
  }
}

const boardKey = (account: string) => `${BATCH_KEY}@${account}`;

const STAGES: readonly RowStage[] = ['waiting', 'drafting', 'drafted', 'failed', 'invalid'];

function asRow(value: unknown): BatchRow | null {
  if (!isPlainObject(value)) return null;
  const { id, key, imageName, sellingPoint, market, stage } = value;
  if (typeof id !== 'string' || typeof key !== 'string' || typeof imageName !== 'string') return null;
  if (typeof sellingPoint !== 'string' || (market !== 'cn' && market !== 'overseas')) return null;
  if (!STAGES.includes(stage as RowStage)) return null;
  const taskId = value.taskId;
  const digest = isPlainObject(value.digest) ? digestFields(value.digest) : null;
  return {
    id,
    key,
    line: typeof value.line === 'number' ? value.line : null,
    imageName,
    imageHash: typeof value.imageHash === 'string' ? value.imageHash : null,
    sellingPoint,
    market,
    // A free request cut off by the end of the last run is asked again: it costs nothing.
    stage: stage === 'drafting' ? 'waiting' : (stage as RowStage),
    problem: typeof value.problem === 'string' ? value.problem : null,
    taskId: typeof taskId === 'string' || typeof taskId === 'number' ? taskId : null,
    digest,
  };
}

function digestFields(value: Record<string, unknown>): BriefDigest {
  return { hook: text(value.hook), creator: text(value.creator), voice: text(value.voice) };
}

function loadBoard(account: string | null): void {
  owner = account;
  files.clear();
  uploading.clear();
  if (account === null) {
    useBatchStore.setState({ rows: [], uploads: {}, drafting: false });
    return;
  }
  const record = readRecord(openLocalStorage(), boardKey(account));
  const state = record?.version === RECORD_VERSION && isPlainObject(record.state) ? record.state : {};
  const rows = Array.isArray(state.rows) ? state.rows.map(asRow).filter((row): row is BatchRow => row !== null) : [];
  const uploads: Record<string, string> = {};
  if (isPlainObject(state.uploads)) {
    for (const [hash, key] of Object.entries(state.uploads)) if (typeof key === 'string') uploads[hash] = key;
  }
  useBatchStore.setState({ rows, uploads, drafting: false });
}

let warned = false;

function writeBoard(): void {
  if (owner === null) return;
  const { rows, uploads } = useBatchStore.getState();
  const refused = writeRecord(openLocalStorage(), boardKey(owner), { rows, uploads }, RECORD_VERSION);
  if (refused !== null && !warned) {
    warned = true;
    console.warn(`Could not keep the batch board: ${refused}.`);
  }
}

const accountIn = (session: SessionStore): string | null => {
  const { isLoggedIn, user } = session.getState();
  return isLoggedIn ? accountOf(user as UserRecord | null) : null;
};

/**
 * Keeps the board of the signed-in account: loaded now and at each sign-in
 * of an account, written as it changes, hidden while no one (or another
 * account) is signed in. Returns the unsubscribe.
 */
export function keepBatchBoard(session: SessionStore): () => void {
  loadBoard(accountIn(session));
  const stopSession = session.subscribe(() => {
    const account = accountIn(session);
    if (account !== owner) loadBoard(account);
  });
  const stopBoard = useBatchStore.subscribe((state, previous) => {
    if (state.rows !== previous.rows || state.uploads !== previous.uploads) writeBoard();
  });
  return () => {
    stopSession();
    stopBoard();
  };
}

// The batch board: many rows, each a product image × a selling point × a
// market, drafted for free with one action. The board is kept in local
// storage per account (never the token); the image files themselves are held
// for this run only, by their content, so that each distinct image goes up
// once. A row's state is written before its request is sent.

import { create } from 'zustand';
import { createBrief, fetchTask, requestFirstFrame, uploadProductImage } from '../service/api';
import { voiceName, type Market, type VideoBrief } from '../service/brief';
import { errorText, RequestFailure } from '../service/client';
import type { TaskId, TaskRecord, UserRecord } from '../service/task';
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

/** AI points of one first frame. */
export const FRAME_PRICE = 0.5;

/**
 * A row's paid first frame. 'sending': written before the request goes, so
 * that a run which ends before its answer leaves 'unknown' behind: such a
 * request is never sent again until the seller has looked at the task.
 */
export type FrameStage = 'none' | 'sending' | 'generating' | 'ready' | 'failed' | 'unknown';

export interface RowFrame {
  stage: FrameStage;
  /** Every frame the row has shown, oldest first; all but the last were replaced. */
  history: string[];
  message: string | null;
  /** What the service said of the task when the row's state became unknown. */
  seen: string | null;
}

/** One paid step of a row, as the seller can follow it. */
export interface Charge {
  at: number;
  step: 'frame';
  points: number;
  outcome: 'charged' | 'failed';
  message: string | null;
}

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
  /** Chosen for the paid steps. */
  ticked: boolean;
  frame: RowFrame;
  charges: Charge[];
}

interface BatchState {
  rows: BatchRow[];
  /** The service's key of each image already uploaded, by content. */
  uploads: Record<string, string>;
  /** The most AI points one paid action of the board may spend; null: no limit but the balance. */
  cap: number | null;
  drafting: boolean;
  charging: boolean;
}

const EMPTY_FRAME: RowFrame = { stage: 'none', history: [], message: null, seen: null };

export const useBatchStore = create<BatchState>()(() => ({
  rows: [],
  uploads: {},
  cap: null,
  drafting: false,
  charging: false,
}));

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
      ticked: false,
      frame: EMPTY_FRAME,
      charges: [],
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

export function tickRow(id: string, ticked: boolean): void {
  updateRow(id, { ticked });
}

export function setCap(cap: number | null): void {
  useBatchStore.setState({ cap: cap !== null && Number.isFinite(cap) && cap >= 0 ? cap : null });
}

/** A drafted row can have a (new) first frame unless one is on its way or its state is unknown. */
export const frameAllowed = (row: BatchRow) =>
  row.stage === 'drafted' && row.taskId !== null && ['none', 'ready', 'failed'].includes(row.frame.stage);

/** Points as the service shows them: one decimal at least. */
const pointsText = (points: number) => (Number.isInteger(points) ? points.toFixed(1) : String(points));

export interface ChargePlan {
  rows: BatchRow[];
  price: number;
  total: number;
  /** "3 × 0.5 = 1.5 AI 点" */
  sum: string;
  balanceAfter: number | null;
  /** Why nothing may be sent; null when the seller may confirm. */
  refusal: string | null;
}

/** What "为选中的 {n} 行生成首帧" would cost, and whether it may be sent at all. */
export function framePlan(rows: readonly BatchRow[], balance: number | null, cap: number | null): ChargePlan {
  const chosen = rows.filter((row) => row.ticked && frameAllowed(row));
  // Halves are exact in binary, so the sum is too.
  const total = chosen.length * FRAME_PRICE;
  const sum = `${chosen.length} × ${pointsText(FRAME_PRICE)} = ${pointsText(total)} AI 点`;
  let refusal: string | null = null;
  if (chosen.length === 0) refusal = '没有选中可生成首帧的行';
  else if (balance === null) refusal = '还不知道余额, 请稍后再试';
  else if (total > balance) refusal = `余额不足: 需要 ${pointsText(total)} AI 点, 只剩 ${pointsText(balance)} AI 点`;
  else if (cap !== null && total > cap) refusal = `超过你设的上限 ${pointsText(cap)} AI 点`;
  return {
    rows: chosen,
    price: FRAME_PRICE,
    total,
    sum,
    balanceAfter: balance === null ? null : balance - total,
    refusal,
  };
}

function changeFrame(id: string, change: (row: BatchRow) => Partial<BatchRow>): void {
  useBatchStore.setState((s) => ({ rows: s.rows.map((row) => (row.id === id ? { ...row, ...change(row) } : row)) }));
}

/**
 * Sends exactly one requestFirstFrame for each row of a plan the seller
 * confirmed, never again on its own: a paid request is not repeated after a
 * failure. Settles when every request has its answer.
 */
export async function requestFrames(plan: ChargePlan): Promise<void> {
  if (plan.refusal !== null || useBatchStore.getState().charging) return;
  useBatchStore.setState({ charging: true });
  const limit = limiter(BATCH_AT_ONCE);
  try {
    await Promise.all(
      plan.rows.map((planned) =>
        limit(async () => {
          const row = useBatchStore.getState().rows.find((r) => r.id === planned.id);
          if (!row || !frameAllowed(row) || row.taskId === null) return;
          changeFrame(row.id, (now) => ({ frame: { ...now.frame, stage: 'sending', message: null } }));
          try {
            await requestFirstFrame(row.taskId);
            changeFrame(row.id, (now) => ({
              frame: { ...now.frame, stage: 'generating' },
              charges: [
                ...now.charges,
                { at: Date.now(), step: 'frame', points: FRAME_PRICE, outcome: 'charged', message: null },
              ],
            }));
          } catch (error) {
            // Refused (no points, a task not ready): nothing was charged. Not answered, or
            // failing on the service's side: it may have been, so the seller looks first.
            const refused = error instanceof RequestFailure && error.status !== undefined && error.status < 500;
            changeFrame(row.id, (now) => ({
              frame: { ...now.frame, stage: refused ? 'failed' : 'unknown', message: errorText(error) },
            }));
          }
        }),
      ),
    );
  } finally {
    useBatchStore.setState({ charging: false });
  }
}

/** What a task record says of its first frame, in the seller's words. */
function statusText(record: TaskRecord): string {
  const status = String(record.status);
  const known: Record<string, string> = {
    brief_done: '服务端: 还没有生成首帧',
    frame_generating: '服务端: 首帧生成中',
    frame_done: '服务端: 首帧已生成',
    failed: `服务端: 失败${record.errorMessage ? ` (${record.errorMessage})` : ''}`,
    cancelled: '服务端: 已取消',
  };
  return known[status] ?? `服务端: ${status}`;
}

/** Takes a task record into its row: a frame that finished, failed, or (for an unknown row) what the service says. */
function applyRecord(id: string, record: TaskRecord): void {
  changeFrame(id, (row) => {
    const frame = row.frame;
    if (frame.stage === 'unknown') return { frame: { ...frame, seen: statusText(record) } };
    if (record.status === 'frame_done' && typeof record.firstFrameUrl === 'string') {
      const history = frame.history.at(-1) === record.firstFrameUrl ? frame.history : [...frame.history, record.firstFrameUrl];
      return { frame: { ...frame, stage: 'ready', history, message: null } };
    }
    if (record.status === 'failed' || record.status === 'cancelled') {
      const message = record.status === 'failed' ? (record.errorMessage ?? '生成失败') : '已取消';
      return {
        frame: { ...frame, stage: 'failed', message },
        charges: [...row.charges, { at: Date.now(), step: 'frame', points: FRAME_PRICE, outcome: 'failed', message }],
      };
    }
    return {};
  });
}

/** Asks the service once about every row whose first frame is on its way or unknown. */
export async function followFrames(): Promise<void> {
  const rows = useBatchStore
    .getState()
    .rows.filter((row) => row.taskId !== null && (row.frame.stage === 'generating' || row.frame.stage === 'unknown'));
  const limit = limiter(BATCH_AT_ONCE);
  await Promise.all(
    rows.map((row) =>
      limit(async () => {
        try {
          if (row.taskId !== null) applyRecord(row.id, await fetchTask(row.taskId));
        } catch {
          // Asked again at the next turn.
        }
      }),
    ),
  );
}

/**
 * The seller has looked at a row whose state was unknown: it takes what the
 * service says now, and only a task that has no frame on its way may be sent again.
 */
export async function settleUnknown(id: string): Promise<void> {
  const row = useBatchStore.getState().rows.find((r) => r.id === id);
  if (!row || row.frame.stage !== 'unknown' || row.taskId === null) return;
  const record = await fetchTask(row.taskId);
  const status = String(record.status);
  const stage: FrameStage =
    status === 'frame_generating'
      ? 'generating'
      : status === 'frame_done'
        ? 'ready'
        : status === 'failed' || status === 'cancelled'
          ? 'failed'
          : 'none';
  changeFrame(id, (now) => ({ frame: { ...now.frame, stage: stage === 'ready' ? 'generating' : stage, seen: null } }));
  // A finished frame comes in through the usual path, with its address.
  if (stage === 'ready') applyRecord(id, record);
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
    ticked: value.ticked === true,
    frame: isPlainObject(value.frame) ? asFrame(value.frame) : EMPTY_FRAME,
    charges: Array.isArray(value.charges) ? value.charges.flatMap(asCharge) : [],
  };
}

const FRAME_STAGES: readonly FrameStage[] = ['none', 'sending', 'generating', 'ready', 'failed', 'unknown'];

function asFrame(value: Record<string, unknown>): RowFrame {
  const stage = FRAME_STAGES.includes(value.stage as FrameStage) ? (value.stage as FrameStage) : 'none';
  return {
    // A paid request whose answer the last run did not see is never sent again on its own.
    stage: stage === 'sending' ? 'unknown' : stage,
    history: Array.isArray(value.history) ? value.history.filter((url): url is string => typeof url === 'string') : [],
    message: typeof value.message === 'string' ? value.message : null,
    seen: typeof value.seen === 'string' ? value.seen : null,
  };
}

function asCharge(value: unknown): Charge[] {
  if (!isPlainObject(value) || typeof value.at !== 'number' || typeof value.points !== 'number') return [];
  if (value.step !== 'frame' || (value.outcome !== 'charged' && value.outcome !== 'failed')) return [];
  return [
    {
      at: value.at,
      step: 'frame',
      points: value.points,
      outcome: value.outcome,
      message: typeof value.message === 'string' ? value.message : null,
    },
  ];
}

function digestFields(value: Record<string, unknown>): BriefDigest {
  return { hook: text(value.hook), creator: text(value.creator), voice: text(value.voice) };
}

function loadBoard(account: string | null): void {
  owner = account;
  files.clear();
  uploading.clear();
  if (account === null) {
    useBatchStore.setState({ rows: [], uploads: {}, cap: null, drafting: false, charging: false });
    return;
  }
  const record = readRecord(openLocalStorage(), boardKey(account));
  const state = record?.version === RECORD_VERSION && isPlainObject(record.state) ? record.state : {};
  const rows = Array.isArray(state.rows) ? state.rows.map(asRow).filter((row): row is BatchRow => row !== null) : [];
  const uploads: Record<string, string> = {};
  if (isPlainObject(state.uploads)) {
    for (const [hash, key] of Object.entries(state.uploads)) if (typeof key === 'string') uploads[hash] = key;
  }
  const cap = typeof state.cap === 'number' && state.cap >= 0 ? state.cap : null;
  useBatchStore.setState({ rows, uploads, cap, drafting: false, charging: false });
}

let warned = false;

function writeBoard(): void {
  if (owner === null) return;
  const { rows, uploads, cap } = useBatchStore.getState();
  const refused = writeRecord(openLocalStorage(), boardKey(owner), { rows, uploads, cap }, RECORD_VERSION);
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
    if (state.rows !== previous.rows || state.uploads !== previous.uploads || state.cap !== previous.cap) writeBoard();
  });
  return () => {
    stopSession();
    stopBoard();
  };
}

// The batch board: many rows, each a product image × a selling point × a
// market, drafted for free with one action. The board is kept in local
// storage per account (never the token); the image files themselves are held
// for this run only, by their content, so that each distinct image goes up
// once. A row's state is written before its request is sent.

import { create } from 'zustand';
import { notifyDesktop } from '../host/page/bridge';
import { createBrief, fetchTask, requestFirstFrame, requestVideo, uploadProductImage } from '../service/api';
import { voiceName, type Market, type VideoBrief } from '../service/brief';
import { errorText, RequestFailure } from '../service/client';
import type { TaskId, TaskRecord, UserRecord } from '../service/task';
import { BOARD_ROW_LIMIT, checkRow, rowKey, type DraftRow } from './batch-rows';
import { accountOf } from './draft-persistence';
import { VALUE_PROP_LIMIT } from './product-input';
import { isPlainObject, openLocalStorage, readRecord, writeRecord } from './stored-record';
import type { SessionStore } from './session-store';
import { PAGE_TITLE, setTitlePart } from './window-title';

export const BATCH_KEY = 'talvorin-batch';
const RECORD_VERSION = 1;
/** Requests of the board in flight at once. */
export const BATCH_AT_ONCE = 2;
/** Tries of one free request while the service is busy or away, the wait doubling from the first. */
export const BATCH_TRIES = 5;
export const BATCH_FIRST_WAIT_MS = 1000;
export const VIDEO_SECONDS = 15;

export type RowStage = 'waiting' | 'drafting' | 'drafted' | 'failed' | 'invalid';

/**
 * The paid steps of a row. 'sending': written before the request goes, so
 * that a run which ends before its answer leaves 'unknown' behind: such a
 * request is never sent again until the seller has looked at the task.
 */
export type PaidStep = 'frame' | 'video';
export type PaidStage = 'none' | 'sending' | 'generating' | 'ready' | 'failed' | 'unknown';

export interface PaidState {
  stage: PaidStage;
  /** Every result the row has shown, oldest first; all but the last were replaced. */
  history: string[];
  message: string | null;
  /** What the service said of the task when the row's state became unknown. */
  seen: string | null;
}

/**
 * One line of a row's ledger: a charge, a paid step that failed or was
 * cancelled, and whether its points came back.
 */
export interface Charge {
  at: number;
  step: PaidStep;
  points: number;
  outcome: 'charged' | 'failed' | 'refunded' | 'not-refunded';
  message: string | null;
}

/** Shown when a paid step was not sent because the board could not be stored first. */
export const BOARD_NOT_SAVED = '批量表无法保存, 请删去一些行';

/** Looks made after a failed paid step at whether its points came back. */
export const REFUND_CHECKS = 2;

/**
 * The refund of a row's failed step as seen on the task: the service's count
 * of points the task used goes down by the price when it refunds. The task's
 * own count is read rather than the balance, which other rows' charges move.
 */
export interface RefundCheck {
  step: PaidStep;
  points: number;
  failedAt: number;
  status: string;
  message: string;
  checks: number;
  outcome: 'checking' | 'refunded' | 'missing';
}

interface StepRules {
  /** AI points of one request. */
  price: number;
  name: string;
  send: (taskId: TaskId) => Promise<void>;
  running: string;
  done: string;
  result: (record: TaskRecord) => unknown;
}

export const PAID_STEPS: Record<PaidStep, StepRules> = {
  frame: {
    price: 0.5,
    name: '首帧',
    send: requestFirstFrame,
    running: 'frame_generating',
    done: 'frame_done',
    result: (record) => record.firstFrameUrl,
  },
  video: {
    price: 1,
    name: '视频',
    send: requestVideo,
    running: 'video_generating',
    done: 'done',
    result: (record) => record.finalVideoUrl,
  },
};

/** What a drafted brief says, in a row of the board. */
export interface BriefDigest {
  hook: string;
  creator: string;
  voice: string;
}

export interface BatchRow {
  id: string;
  /** The same image (by content), selling point and market are one row. */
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
  frame: PaidState;
  /** The seller approved the row's latest frame: only then may its video be made. */
  frameApproved: boolean;
  video: PaidState;
  charges: Charge[];
  refund: RefundCheck | null;
  /** Other drafts of the same row ("3 个开场"), to keep one of before anything is paid. */
  variants: Variant[];
}

/** One more draft of a row: its own task on the service. */
export interface Variant {
  taskId: TaskId;
  digest: BriefDigest;
}

/** Drafts of one "3 个开场". */
export const VARIANT_COUNT = 3;

interface BatchState {
  rows: BatchRow[];
  /** The service's key of each image already uploaded, by content. */
  uploads: Record<string, string>;
  /** The most AI points one paid action of the board may spend; null: no limit but the balance. */
  cap: number | null;
  drafting: boolean;
  charging: boolean;
  /** The last milestone of a run ("10 个 Brief 草稿已生成"), numbered so that each is told once. */
  milestone: { text: string; seq: number } | null;
  /** Why the last paid action sent nothing for some rows: the board could not be stored. */
  saveRefusal: string | null;
}

const NOT_STARTED: PaidState = { stage: 'none', history: [], message: null, seen: null };

/** The board of an account that has added nothing yet. */
function emptyBoard(): BatchState {
  return { rows: [], uploads: {}, cap: null, drafting: false, charging: false, milestone: null, saveRefusal: null };
}

export const useBatchStore = create<BatchState>()(() => emptyBoard());

/** The task id of the board's desktop notifications: activating one opens the board. */
export const BATCH_NOTICE = 'talvorin-batch-board';

type RunKind = 'draft' | PaidStep;

/** One action of the board while it runs: how many of its rows have their outcome. */
interface Run {
  total: number;
  done: number;
  ready: number;
  failed: number;
}

const runs: Record<RunKind, Run | null> = { draft: null, frame: null, video: null };

const MILESTONES: Record<RunKind, { ready: (count: number) => string; failed: string }> = {
  draft: { ready: (count) => `${count} 个 Brief 草稿已生成`, failed: 'Brief 草稿' },
  frame: { ready: (count) => `${count} 个首帧待审核`, failed: '首帧' },
  video: { ready: (count) => `${count} 个视频已生成`, failed: '视频' },
};

/** "3 个首帧待审核, 1 个失败"; a run where nothing came: "1 个首帧失败". */
function milestoneText(kind: RunKind, run: Run): string {
  const words = MILESTONES[kind];
  if (run.ready === 0) return `${run.failed} 个${words.failed}失败`;
  return words.ready(run.ready) + (run.failed > 0 ? `, ${run.failed} 个失败` : '');
}

/** "⏳ 批量 3/10 · 泊舟狸 · Talvorin" while any action of the board runs. */
function showProgress(): void {
  const active = Object.values(runs).filter((run): run is Run => run !== null);
  const done = active.reduce((sum, run) => sum + run.done, 0);
  const total = active.reduce((sum, run) => sum + run.total, 0);
  setTitlePart('batch', active.length > 0 ? `⏳ 批量 ${done}/${total} · ${PAGE_TITLE}` : null);
}

function startRun(kind: RunKind, rows: number): void {
  const run = runs[kind] ?? { total: 0, done: 0, ready: 0, failed: 0 };
  run.total += rows;
  runs[kind] = run;
  showProgress();
}

/**
 * One row of a run has its outcome. When the last one has, the desktop hears
 * of the whole run once (shown only while the window is not in front).
 */
function settleRun(kind: RunKind, outcome: 'ready' | 'failed'): void {
  const run = runs[kind];
  if (!run) return;
  run.done += 1;
  run[outcome] += 1;
  if (run.done >= run.total) {
    runs[kind] = null;
    const title = milestoneText(kind, run);
    useBatchStore.setState((s) => ({ milestone: { text: title, seq: (s.milestone?.seq ?? 0) + 1 } }));
    try {
      notifyDesktop({ title, body: '批量生成', taskId: BATCH_NOTICE }).catch(() => {});
    } catch {
      // Without a host (a plain browser) there are no desktop notifications.
    }
  }
  showProgress();
}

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

/** The board was full: nothing of what was asked was added. */
export class BoardFull extends Error {}

/**
 * What an invalid row keeps of its selling point: enough to tell it by, never
 * the megabytes a broken sheet or a paste may hold, which would leave too
 * little room in storage for the states paid steps depend on.
 */
export const INVALID_POINT_KEPT = 2 * VALUE_PROP_LIMIT;

/**
 * Adds rows to the board, each checked against the image it names (looked up
 * by file name among `images`); a row already on the board is not added twice.
 * Answers the rows added. Rows that would take the board over BOARD_ROW_LIMIT
 * are refused together (BoardFull).
 */
export async function addDraftRows(rows: readonly DraftRow[], images: readonly File[]): Promise<BatchRow[]> {
  const byName = new Map(images.map((file) => [file.name, file]));
  const hashes = new Map<File, string>();
  for (const file of new Set(byName.values())) {
    try {
      hashes.set(file, await contentHash(file));
    } catch {
      // Unreadable: the rows that name it say so.
    }
  }
  const present = useBatchStore.getState().rows.length;
  const known = new Set(useBatchStore.getState().rows.map((row) => row.key));
  const added: BatchRow[] = [];
  const chosen = new Map<string, File>();
  for (const row of rows) {
    const name = baseName(row.imagePath);
    const file = byName.get(name);
    const hash = file ? hashes.get(file) : undefined;
    const problem = checkRow(row, file && { size: file.size, readable: hash !== undefined, type: file.type });
    const sellingPoint = problem === null ? row.sellingPoint.trim() : row.sellingPoint.trim().slice(0, INVALID_POINT_KEPT);
    // The same image is the same content, whatever folder or name it came with.
    const key = rowKey({ ...row, sellingPoint, imagePath: hash ?? name });
    if (known.has(key)) continue;
    known.add(key);
    if (file && hash !== undefined) chosen.set(hash, file);
    added.push({
      id: `row-${Date.now().toString(36)}-${nextId++}`,
      key,
      line: row.line,
      imageName: name,
      imageHash: hash ?? null,
      sellingPoint,
      market: row.market,
      stage: problem === null ? 'waiting' : 'invalid',
      problem,
      taskId: null,
      digest: null,
      ticked: false,
      frame: NOT_STARTED,
      frameApproved: false,
      video: NOT_STARTED,
      charges: [],
      refund: null,
      variants: [],
    });
  }
  if (present + added.length > BOARD_ROW_LIMIT) {
    throw new BoardFull(`批量表最多 ${BOARD_ROW_LIMIT} 行: 已有 ${present} 行, 这次要添加 ${added.length} 行, 请先删去一些行`);
  }
  for (const [hash, file] of chosen) {
    files.set(hash, file);
    filesOwner = owner;
  }
  if (added.length > 0) useBatchStore.setState((s) => ({ rows: [...s.rows, ...added] }));
  return added;
}

/** addDraftRows, answering how many rows were added. */
export async function addRows(rows: readonly DraftRow[], images: readonly File[]): Promise<number> {
  return (await addDraftRows(rows, images)).length;
}

export function removeRow(id: string): void {
  useBatchStore.setState((s) => ({ rows: s.rows.filter((row) => row.id !== id), saveRefusal: null }));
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
    settleRun('draft', 'ready');
  } catch (error) {
    // A refused session ends (the service client signs out); the row waits for the next sign-in.
    if (error instanceof RequestFailure && error.status === 401) updateRow(row.id, { stage: 'waiting' });
    else updateRow(row.id, { stage: 'failed', problem: errorText(error) });
    settleRun('draft', 'failed');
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
  startRun('draft', rows.length);
  const limit = limiter(BATCH_AT_ONCE);
  try {
    await Promise.all(rows.map((row) => draftRow(row, limit, firstWaitMs)));
  } finally {
    useBatchStore.setState({ drafting: false });
  }
}

/**
 * A paid step the seller sent for a board row's task from the task workspace:
 * the board follows it and counts its charge, as if sent from the board.
 */
export function workspaceRequested(taskId: TaskId, step: PaidStep): void {
  const row = useBatchStore.getState().rows.find((r) => r.taskId === taskId);
  if (!row) return;
  const { price } = PAID_STEPS[step];
  changeRow(row.id, (now) => ({
    [step]: { ...now[step], stage: 'generating', message: null, seen: null },
    ...(step === 'frame' ? { frameApproved: false } : {}),
    charges: [...now.charges, { at: Date.now(), step, points: price, outcome: 'charged', message: null }],
  }));
}

/** A brief edited in the workspace for a board row's task: the row shows what it now says. */
export function workspaceSavedBrief(taskId: TaskId, brief: VideoBrief): void {
  const row = useBatchStore.getState().rows.find((r) => r.taskId === taskId);
  if (row) changeRow(row.id, () => ({ digest: digestOf(brief) }));
}

/** Whether a row can be drafted again into variants: drafted, and nothing paid for it yet. */
export function variantsAllowed(row: BatchRow): boolean {
  return row.stage === 'drafted' && row.imageHash !== null && row.frame.stage === 'none' && row.video.stage === 'none';
}

/**
 * "3 个开场": VARIANT_COUNT more free drafts of the row, on the same image,
 * selling point and market, shown beside its own. Answers how many came.
 */
export async function draftVariants(id: string, firstWaitMs = BATCH_FIRST_WAIT_MS): Promise<number> {
  const row = useBatchStore.getState().rows.find((r) => r.id === id);
  if (!row || !variantsAllowed(row) || row.imageHash === null) return 0;
  const limit = limiter(BATCH_AT_ONCE);
  const key = await uploadedKey(row.imageHash, limit, firstWaitMs);
  const answers = await Promise.allSettled(
    Array.from({ length: VARIANT_COUNT }, () =>
      freeRequest(
        limit,
        () => createBrief({ product_image_url: key, value_prop: row.sellingPoint, duration: VIDEO_SECONDS, market: row.market }),
        firstWaitMs,
      ),
    ),
  );
  const variants = answers.flatMap((answer) =>
    answer.status === 'fulfilled' ? [{ taskId: answer.value.task_id, digest: digestOf(answer.value.brief) }] : [],
  );
  changeRow(id, (now) => ({ variants: [...now.variants, ...variants] }));
  const refused = answers.find((answer): answer is PromiseRejectedResult => answer.status === 'rejected');
  if (variants.length === 0 && refused) throw refused.reason;
  return variants.length;
}

/** Keeps one draft of the row, its own or a variant, and drops the others. */
export function keepVariant(id: string, taskId: TaskId | null): void {
  changeRow(id, (row) => {
    const chosen = row.variants.find((variant) => variant.taskId === taskId);
    return chosen ? { taskId: chosen.taskId, digest: chosen.digest, variants: [] } : { variants: [] };
  });
}

export function tickRow(id: string, ticked: boolean): void {
  updateRow(id, { ticked });
}

export function setCap(cap: number | null): void {
  useBatchStore.setState({ cap: cap !== null && Number.isFinite(cap) && cap >= 0 ? cap : null });
}

export function approveFrame(id: string, approved: boolean): void {
  updateRow(id, { frameApproved: approved });
}

const open = (state: PaidState) => state.stage === 'none' || state.stage === 'failed';

/**
 * Whether a row may be sent for a step: a (new) first frame for a drafted row
 * whose video has not started, a video once its latest frame is approved;
 * never while the step is on its way or its state is unknown.
 */
export function paidAllowed(step: PaidStep, row: BatchRow): boolean {
  if (row.stage !== 'drafted' || row.taskId === null) return false;
  if (step === 'frame') return (open(row.frame) || row.frame.stage === 'ready') && open(row.video);
  return row.frame.stage === 'ready' && row.frameApproved && open(row.video);
}

/** Points as the service shows them: one decimal at least. */
const pointsText = (points: number) => (Number.isInteger(points) ? points.toFixed(1) : String(points));

export interface ChargePlan {
  step: PaidStep;
  rows: BatchRow[];
  price: number;
  total: number;
  /** "3 × 0.5 = 1.5 AI 点" */
  sum: string;
  balanceAfter: number | null;
  /** Why nothing may be sent; null when the seller may confirm. */
  refusal: string | null;
}

/**
 * What the board has spent: its charges less what came back, and every paid
 * request whose answer is unknown or still coming, which may have been charged.
 */
export function batchSpent(rows: readonly BatchRow[]): number {
  const pending = (row: BatchRow) =>
    (['frame', 'video'] as const).reduce(
      (sum, step) => sum + (row[step].stage === 'unknown' || row[step].stage === 'sending' ? PAID_STEPS[step].price : 0),
      0,
    );
  return rows.reduce((sum, row) => sum + pointsOwed(row) + pending(row), 0);
}

/**
 * What "为选中的 {n} 行生成首帧" (or 视频) would cost, and whether it may be sent
 * at all: within the balance, and with what the board has spent, within the
 * seller's cap for the whole batch.
 */
export function chargePlan(step: PaidStep, rows: readonly BatchRow[], balance: number | null, cap: number | null): ChargePlan {
  const { price, name } = PAID_STEPS[step];
  const chosen = rows.filter((row) => row.ticked && paidAllowed(step, row));
  // Prices are halves and wholes, exact in binary, so the sums are too.
  const total = chosen.length * price;
  const spent = batchSpent(rows);
  const sum = `${chosen.length} × ${pointsText(price)} = ${pointsText(total)} AI 点`;
  let refusal: string | null = null;
  if (chosen.length === 0) refusal = `没有选中可生成${name}的行`;
  else if (balance === null) refusal = '还不知道余额, 请稍后再试';
  else if (total > balance) refusal = `余额不足: 需要 ${pointsText(total)} AI 点, 只剩 ${pointsText(balance)} AI 点`;
  else if (cap !== null && spent + total > cap)
    refusal = `超过本批上限 ${pointsText(cap)} AI 点: 已花 ${pointsText(spent)}, 这次要 ${pointsText(total)}`;
  // A balance the step would overdraw is refused, never shown below zero.
  const balanceAfter = balance === null || total > balance ? null : balance - total;
  return { step, rows: chosen, price, total, sum, balanceAfter, refusal };
}

function changeRow(id: string, change: (row: BatchRow) => Partial<BatchRow>): void {
  useBatchStore.setState((s) => ({ rows: s.rows.map((row) => (row.id === id ? { ...row, ...change(row) } : row)) }));
}

/**
 * Sends exactly one request of the step for each row of a plan the seller
 * confirmed, never again on its own: a paid request is not repeated after a
 * failure. Settles when every request has its answer, with how many were sent.
 */
export async function requestPaid(plan: ChargePlan): Promise<number> {
  if (plan.refusal !== null || useBatchStore.getState().charging) return 0;
  let sent = 0;
  const { step } = plan;
  const rules = PAID_STEPS[step];
  useBatchStore.setState({ charging: true, saveRefusal: null });
  const limit = limiter(BATCH_AT_ONCE);
  try {
    await Promise.all(
      plan.rows.map((planned) =>
        limit(async () => {
          const row = useBatchStore.getState().rows.find((r) => r.id === planned.id);
          if (!row || !paidAllowed(step, row) || row.taskId === null) return;
          changeRow(row.id, (now) => ({
            [step]: { ...now[step], stage: 'sending', message: null },
            // A new frame is another one to approve.
            ...(step === 'frame' ? { frameApproved: false } : {}),
          }));
          // Unless storage holds 'sending', a run that ends before the answer
          // would offer the step again and forget its charge: nothing is sent.
          if (storedRows !== useBatchStore.getState().rows) {
            changeRow(row.id, () => ({ [step]: row[step], frameApproved: row.frameApproved }));
            useBatchStore.setState({ saveRefusal: BOARD_NOT_SAVED });
            return;
          }
          sent += 1;
          try {
            await rules.send(row.taskId);
            startRun(step, 1);
            changeRow(row.id, (now) => ({
              [step]: { ...now[step], stage: 'generating' },
              charges: [...now.charges, { at: Date.now(), step, points: rules.price, outcome: 'charged', message: null }],
            }));
          } catch (error) {
            // Refused (no points, a task not ready): nothing was charged. Not answered, or
            // failing on the service's side: it may have been, so the seller looks first.
            const refused = error instanceof RequestFailure && error.status !== undefined && error.status < 500;
            changeRow(row.id, (now) => ({
              [step]: { ...now[step], stage: refused ? 'failed' : 'unknown', message: errorText(error) },
            }));
          }
        }),
      ),
    );
  } finally {
    useBatchStore.setState({ charging: false });
  }
  return sent;
}

/** What a task record says, in the seller's words. */
function statusText(record: TaskRecord): string {
  const status = String(record.status);
  const known: Record<string, string> = {
    brief_done: '服务端: 还没有生成首帧',
    frame_generating: '服务端: 首帧生成中',
    frame_done: '服务端: 首帧已生成',
    video_generating: '服务端: 视频生成中',
    done: '服务端: 视频已生成',
    failed: `服务端: 失败${record.errorMessage ? ` (${record.errorMessage})` : ''}`,
    cancelled: '服务端: 已取消',
  };
  return known[status] ?? `服务端: ${status}`;
}

const followed = (state: PaidState) => state.stage === 'generating' || state.stage === 'unknown';

/** Takes a task record into the row's step: a result, a failure, or (while unknown) what the service says. */
function applyRecord(id: string, step: PaidStep, record: TaskRecord): void {
  const rules = PAID_STEPS[step];
  changeRow(id, (row) => {
    const state = row[step];
    if (state.stage === 'unknown') return { [step]: { ...state, seen: statusText(record) } };
    const result = rules.result(record);
    if (record.status === rules.done && typeof result === 'string') {
      const history = state.history.at(-1) === result ? state.history : [...state.history, result];
      settleRun(step, 'ready');
      return { [step]: { ...state, stage: 'ready', history, message: null } };
    }
    if (record.status === 'failed' || record.status === 'cancelled') {
      const message = record.status === 'failed' ? (record.errorMessage ?? '生成失败') : '已取消';
      settleRun(step, 'failed');
      const failed: BatchRow = {
        ...row,
        [step]: { ...state, stage: 'failed', message },
        charges: [...row.charges, { at: Date.now(), step, points: rules.price, outcome: 'failed', message }],
        refund: {
          step,
          points: rules.price,
          failedAt: Date.now(),
          status: String(record.status),
          message,
          checks: 0,
          outcome: 'checking',
        },
      };
      return checkRefund(failed, record, false);
    }
    return {};
  });
}

/** Points a row's task should count as used: its charges less what came back. */
function pointsOwed(row: BatchRow): number {
  return row.charges.reduce(
    (sum, charge) => sum + (charge.outcome === 'charged' ? charge.points : charge.outcome === 'refunded' ? -charge.points : 0),
    0,
  );
}

/**
 * Compares the task's count of used points with what the row owes less the
 * failed step: refunded when it has come down; after REFUND_CHECKS later looks
 * without that, the row says it may not have been.
 */
function checkRefund(row: BatchRow, record: TaskRecord, counts: boolean): BatchRow {
  const refund = row.refund;
  if (!refund || refund.outcome !== 'checking') return row;
  const used = typeof record.aiPointsUsed === 'number' ? record.aiPointsUsed : null;
  const at = Date.now();
  if (used !== null && used <= pointsOwed(row) - refund.points + 1e-9) {
    return {
      ...row,
      refund: { ...refund, outcome: 'refunded' },
      charges: [...row.charges, { at, step: refund.step, points: refund.points, outcome: 'refunded', message: null }],
    };
  }
  const checks = refund.checks + (counts ? 1 : 0);
  if (checks < REFUND_CHECKS) return { ...row, refund: { ...refund, checks } };
  return {
    ...row,
    refund: { ...refund, checks, outcome: 'missing' },
    charges: [...row.charges, { at, step: refund.step, points: refund.points, outcome: 'not-refunded', message: null }],
  };
}

/**
 * Text the service wrote, made safe to paste: on one line, and not read as a
 * formula by a spreadsheet it is pasted into.
 */
function pastable(text: string): string {
  const line = text.replace(/[\r\n\v\f\u0085\u2028\u2029]+/g, ' ').trim();
  return /^[=+\-@]/.test(line) ? `'${line}` : line;
}

/** What the seller sends the service about a refund that did not come. */
export function refundRequest(row: BatchRow): string {
  const refund = row.refund;
  const time = (at: number) => new Date(at).toLocaleString('zh-CN', { hour12: false });
  const charged = row.charges.filter((charge) => charge.step === refund?.step && charge.outcome === 'charged').at(-1);
  return [
    '退款申请',
    `任务 ID: ${pastable(String(row.taskId))}`,
    `步骤: ${refund ? PAID_STEPS[refund.step].name : ''}`,
    `扣点时间: ${charged ? time(charged.at) : '未知'}`,
    `失败时间: ${refund ? time(refund.failedAt) : '未知'}`,
    `任务状态: ${pastable(refund?.status ?? '')}`,
    `错误信息: ${pastable(refund?.message ?? '')}`,
    `应退 AI 点: ${refund?.points ?? 0}`,
  ].join('\n');
}

/** Asks the service once about every row with a paid step on its way or unknown. */
export async function followPaid(): Promise<void> {
  const rows = useBatchStore
    .getState()
    .rows.filter(
      (row) => row.taskId !== null && (followed(row.frame) || followed(row.video) || row.refund?.outcome === 'checking'),
    );
  const limit = limiter(BATCH_AT_ONCE);
  await Promise.all(
    rows.map((row) =>
      limit(async () => {
        try {
          if (row.taskId === null) return;
          const record = await fetchTask(row.taskId);
          if (row.refund?.outcome === 'checking') changeRow(row.id, (now) => checkRefund(now, record, true));
          for (const step of ['frame', 'video'] as const) if (followed(row[step])) applyRecord(row.id, step, record);
        } catch {
          // Asked again at the next turn.
        }
      }),
    ),
  );
}

/**
 * The seller has looked at a row whose step was unknown: it takes what the
 * service says now, and only a step that is not on its way may be sent again.
 */
export async function settleUnknown(id: string, step: PaidStep): Promise<void> {
  const row = useBatchStore.getState().rows.find((r) => r.id === id);
  if (!row || row[step].stage !== 'unknown' || row.taskId === null) return;
  const rules = PAID_STEPS[step];
  const record = await fetchTask(row.taskId);
  const status = String(record.status);
  const stage: PaidStage =
    status === rules.running || status === rules.done
      ? 'generating'
      : status === 'failed' || status === 'cancelled'
        ? 'failed'
        : 'none';
  changeRow(id, (now) => ({ [step]: { ...now[step], stage, seen: null } }));
  // A finished result comes in through the usual path, with its address.
  if (status === rules.done) applyRecord(id, step, record);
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
    frame: isPlainObject(value.frame) ? asPaid(value.frame) : NOT_STARTED,
    frameApproved: value.frameApproved === true,
    video: isPlainObject(value.video) ? asPaid(value.video) : NOT_STARTED,
    charges: Array.isArray(value.charges) ? value.charges.flatMap(asCharge) : [],
    refund: isPlainObject(value.refund) ? asRefund(value.refund) : null,
    variants: Array.isArray(value.variants) ? value.variants.flatMap(asVariant) : [],
  };
}

function asVariant(value: unknown): Variant[] {
  if (!isPlainObject(value) || !isPlainObject(value.digest)) return [];
  const taskId = value.taskId;
  if (typeof taskId !== 'string' && typeof taskId !== 'number') return [];
  return [{ taskId, digest: digestFields(value.digest) }];
}

function asRefund(value: Record<string, unknown>): RefundCheck | null {
  const { step, points, failedAt, status, message, checks, outcome } = value;
  if (step !== 'frame' && step !== 'video') return null;
  if (typeof points !== 'number' || typeof failedAt !== 'number' || typeof checks !== 'number') return null;
  if (outcome !== 'checking' && outcome !== 'refunded' && outcome !== 'missing') return null;
  return { step, points, failedAt, status: text(status), message: text(message), checks, outcome };
}

const PAID_STAGES: readonly PaidStage[] = ['none', 'sending', 'generating', 'ready', 'failed', 'unknown'];

function asPaid(value: Record<string, unknown>): PaidState {
  const stage = PAID_STAGES.includes(value.stage as PaidStage) ? (value.stage as PaidStage) : 'none';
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
  const { step, outcome } = value;
  if (step !== 'frame' && step !== 'video') return [];
  if (outcome !== 'charged' && outcome !== 'failed' && outcome !== 'refunded' && outcome !== 'not-refunded') return [];
  return [
    {
      at: value.at,
      step,
      points: value.points,
      outcome,
      message: typeof value.message === 'string' ? value.message : null,
    },
  ];
}

function digestFields(value: Record<string, unknown>): BriefDigest {
  return { hook: text(value.hook), creator: text(value.creator), voice: text(value.voice) };
}

/** The account the held image files were chosen for. */
let filesOwner: string | null = null;

function loadBoard(account: string | null): void {
  owner = account;
  // Files chosen before a sign-out are still the seller's after signing in
  // again; another account starts without them.
  if (account !== null && account !== filesOwner) {
    files.clear();
    filesOwner = account;
  }
  uploading.clear();
  for (const kind of Object.keys(runs) as RunKind[]) runs[kind] = null;
  showProgress();
  if (account === null) {
    useBatchStore.setState(emptyBoard());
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
  useBatchStore.setState({ rows, uploads, cap, drafting: false, charging: false, milestone: null, saveRefusal: null });
  storedRows = rows;
}

let warned = false;

/** The rows storage holds, when they are the board's rows of now; what a paid step waits for. */
let storedRows: readonly BatchRow[] | null = null;

function writeBoard(): void {
  if (owner === null) return;
  const { rows, uploads, cap } = useBatchStore.getState();
  const refused = writeRecord(openLocalStorage(), boardKey(owner), { rows, uploads, cap }, RECORD_VERSION);
  storedRows = refused === null ? rows : null;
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

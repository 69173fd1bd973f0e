// The local copies of the account's finished videos, in the user's Videos
// folder. The host downloads them (resuming, two at a time) and reports on
// one channel; this store holds what it reports, by task id, and asks it to
// keep every finished task it does not hold yet. Without a host (a plain
// browser) the library stays unavailable and nothing is asked.

import { useQueryClient, type QueryClient } from '@tanstack/react-query';
import { useEffect } from 'react';
import { create } from 'zustand';
import {
  keepWork,
  listKeptWorks,
  listenToLibrary,
  relinkWork,
  revealWork,
  type KeptWork,
  type LibraryEvent,
} from '../host/page/bridge';
import { fetchDownloadLink, fetchTask, worksOf, type WorksAnswer } from '../service/api';
import { errorText } from '../service/client';
import type { TaskId, TaskRecord } from '../service/task';
import { NO_DOWNLOAD_LINK } from './actions';
import { useDraftStore } from './draft-store';
import { sessionAccount, useSessionStore } from './session-store';
import { taskQueryKey } from './task-query';
import { taskChoice } from './task-choice';
import { WORKS_QUERY_KEY, worksQueryOptions } from './works-query';

export type { KeptWork } from '../host/page/bridge';

export const KEPT_ANNOUNCEMENT = '视频已保存到本机';

export type LibraryStatus = 'idle' | 'loading' | 'ready' | 'unavailable';

export interface KeepProgress {
  received: number;
  total: number | null;
}

interface LibraryState {
  status: LibraryStatus;
  folder: string | null;
  /** By String(taskId). */
  works: Record<string, KeptWork>;
  /** Downloads under way, by String(taskId); a keep just asked for starts at 0. */
  progress: Record<string, KeepProgress>;
  /** Why the last keep of a task failed, by String(taskId). */
  failures: Record<string, string>;
  /** Tasks whose link is being fetched for a keep. */
  asking: Record<string, true>;
}

const initial: LibraryState = { status: 'idle', folder: null, works: {}, progress: {}, failures: {}, asking: {} };

export const useLibraryStore = create<LibraryState>()(() => ({ ...initial }));

/** What the host is told about a finished task when it keeps it. */
export interface FinishedTask {
  taskId: TaskId;
  sellingPoint: string;
  market: string;
  brief: unknown;
  completedAt: string | null;
  pointsUsed: number | null;
}

export const libraryKey = (taskId: TaskId) => String(taskId);

const text = (value: unknown, otherwise = '') => (typeof value === 'string' ? value : otherwise);
const numberOrNull = (value: unknown) => (typeof value === 'number' && Number.isFinite(value) ? value : null);

/**
 * A finished task as the page knows it: what the seller chose (taskChoice),
 * and the brief and points of its task record when the cache holds one. Null
 * while nothing on the page knows its selling point and market: the works
 * list tells them once it is read.
 */
export function finishedTask(taskId: TaskId, client: QueryClient): FinishedTask | null {
  const record = client.getQueryData<TaskRecord>(taskQueryKey(taskId));
  const works = worksOf(client.getQueryData<WorksAnswer>(WORKS_QUERY_KEY));
  const choice = taskChoice(taskId, works);
  // A work kept before (its file since deleted) still has its record here.
  const kept = useLibraryStore.getState().works[libraryKey(taskId)];
  const sellingPoint = choice.sellingPoint ?? kept?.sellingPoint ?? null;
  const market = choice.market ?? kept?.market ?? null;
  if (sellingPoint === null || market === null) return null;
  const work = works.find((item) => libraryKey(item.id) === libraryKey(taskId));
  return {
    taskId,
    sellingPoint,
    market,
    brief: record?.brief ?? choice.brief,
    completedAt: text(work?.completedAt) || kept?.completedAt || null,
    pointsUsed: numberOrNull(record?.aiPointsUsed) ?? kept?.pointsUsed ?? null,
  };
}

/**
 * The brief and points of a task kept without them (one listed in the
 * gallery, never opened here): its task record has both. Unknown stays
 * null, never a made-up 0.
 */
async function withRecord(task: FinishedTask): Promise<FinishedTask> {
  if (task.brief !== null && task.pointsUsed !== null) return task;
  try {
    const record = await fetchTask(task.taskId);
    return {
      ...task,
      brief: task.brief ?? record.brief ?? null,
      pointsUsed: task.pointsUsed ?? numberOrNull(record.aiPointsUsed),
    };
  } catch {
    return task;
  }
}

function finishedFromKept(work: KeptWork): FinishedTask {
  return {
    taskId: work.taskId,
    sellingPoint: work.sellingPoint,
    market: work.market,
    brief: null,
    completedAt: work.completedAt,
    pointsUsed: work.pointsUsed,
  };
}

/** 'kept' with a file to play, 'downloading' while on its way, otherwise 'none' (never kept, failed, deleted). */
export function keptStateOf(state: LibraryState, key: string): 'kept' | 'downloading' | 'none' {
  const work = state.works[key];
  if (work?.state === 'kept' && work.url) return 'kept';
  if (key in state.progress || key in state.asking || work?.state === 'downloading') return 'downloading';
  return 'none';
}

/** Received bytes as a whole percentage, or null while the size is unknown. */
export function keptPercent(progress: KeepProgress | undefined): number | null {
  if (!progress || progress.total === null || progress.total <= 0) return null;
  return Math.min(100, Math.floor((progress.received * 100) / progress.total));
}

/** "下载中 42%", or "下载中…" while the size is unknown. */
export function progressText(progress: KeepProgress | undefined): string {
  const percent = keptPercent(progress);
  return percent === null ? '下载中…' : `下载中 ${percent}%`;
}

// Page-wide bookkeeping: the tasks already asked for once, the link renewals
// under way, whether the channel is open, and the session the answers belong to.
const askedOnce = new Set<string>();
const relinking = new Set<string>();
let listening = false;
let session = 0;
/** The account the library was read for; every keep is asked for it. */
let loadedFor: string | null = null;
let stopFollowingSession: (() => void) | null = null;
let announceLine: (line: string) => void = () => {};

function without<T>(record: Record<string, T>, key: string): Record<string, T> {
  if (!(key in record)) return record;
  const rest = { ...record };
  delete rest[key];
  return rest;
}

function setFailure(key: string, message: string): void {
  useLibraryStore.setState((s) => ({
    failures: { ...s.failures, [key]: message },
    progress: without(s.progress, key),
    asking: without(s.asking, key),
  }));
}

// The service is asked for this many download links at a time at most: a first
// run with many finished works and an empty library must not ask for all of
// them at once. A link that is done hands its place straight to the next;
// another session starts with a gate of its own.
const MOST_LINK_REQUESTS = 3;
let linkGate = { asking: 0, waiting: [] as Array<() => void> };

async function freshLink(taskId: TaskId): Promise<string> {
  const gate = linkGate;
  if (gate.asking < MOST_LINK_REQUESTS) gate.asking += 1;
  else await new Promise<void>((go) => gate.waiting.push(go));
  try {
    const answer = await fetchDownloadLink(taskId);
    const link = answer.download_url;
    if (typeof link !== 'string' || link === '') throw new Error(NO_DOWNLOAD_LINK);
    return link;
  } finally {
    const next = gate.waiting.shift();
    if (next) next();
    else gate.asking -= 1;
  }
}

/**
 * Asks the host to keep a finished task: a fresh download link from the
 * service, then keep. The host treats a keep of an unfinished download as
 * its resumption. A failure is kept as the task's quiet line.
 */
export async function keepTask(asked: FinishedTask, resuming = false): Promise<void> {
  const key = libraryKey(asked.taskId);
  const mine = session;
  const account = loadedFor;
  if (account === null) return;
  useLibraryStore.setState((s) => ({ asking: { ...s.asking, [key]: true }, failures: without(s.failures, key) }));
  try {
    // A resumed download's record is written already.
    const task = resuming ? asked : await withRecord(asked);
    if (mine !== session) return;
    const url = await freshLink(task.taskId);
    if (mine !== session) return;
    await keepWork({
      taskId: key,
      url,
      sellingPoint: task.sellingPoint,
      market: task.market === 'cn' ? 'cn' : 'overseas',
      brief: task.brief,
      completedAt: task.completedAt,
      pointsUsed: task.pointsUsed,
      account,
    });
    if (mine !== session) return;
    useLibraryStore.setState((s) => {
      const done = s.works[key]?.state === 'kept';
      return {
        asking: without(s.asking, key),
        progress: done || key in s.progress ? s.progress : { ...s.progress, [key]: { received: 0, total: null } },
      };
    });
  } catch (failure) {
    if (mine === session) setFailure(key, errorText(failure));
  }
}

/**
 * Keeps a task seen finished, once per page: not when the library holds any
 * record of it (kept, on its way, or deleted by the user on purpose), and
 * not before the library has been read.
 */
export function keepFinished(task: FinishedTask): void {
  const key = libraryKey(task.taskId);
  const state = useLibraryStore.getState();
  if (state.status !== 'ready' || askedOnce.has(key) || key in state.works || key in state.asking) return;
  askedOnce.add(key);
  void keepTask(task);
}

async function renewLink(taskId: string): Promise<void> {
  if (relinking.has(taskId)) return;
  relinking.add(taskId);
  const mine = session;
  try {
    const url = await freshLink(taskId);
    if (mine === session) await relinkWork(taskId, url);
  } catch (failure) {
    if (mine === session) setFailure(taskId, errorText(failure));
  } finally {
    relinking.delete(taskId);
  }
}

export function handleLibraryEvent(event: LibraryEvent): void {
  const state = useLibraryStore.getState();
  const key = event.taskId;
  // Downloads asked for by an account signed in before go on in the host:
  // only this account's works, listed or asked for, are heard.
  if (state.status !== 'ready' || !(key in state.works || key in state.progress || key in state.asking)) return;
  switch (event.event) {
    case 'progress':
      useLibraryStore.setState((s) =>
        s.works[key]?.state === 'kept'
          ? s
          : { progress: { ...s.progress, [key]: { received: event.received, total: event.total } } },
      );
      break;
    case 'kept':
      useLibraryStore.setState((s) => ({
        works: { ...s.works, [key]: event.work },
        progress: without(s.progress, key),
        failures: without(s.failures, key),
        asking: without(s.asking, key),
      }));
      announceLine(KEPT_ANNOUNCEMENT);
      break;
    case 'failed':
      setFailure(key, event.message);
      useLibraryStore.setState((s) => {
        const work = s.works[key];
        return work?.state === 'downloading' ? { works: { ...s.works, [key]: { ...work, state: 'missing' } } } : s;
      });
      break;
    case 'linkExpired':
      void renewLink(key);
      break;
  }
}

/**
 * Reads the library once per session: opens the event channel first, so that
 * nothing reported meanwhile is lost, lists what is kept, and asks again for
 * every unfinished download with a fresh link.
 */
export async function loadLibrary(): Promise<void> {
  if (useLibraryStore.getState().status !== 'idle') return;
  const mine = session;
  const account = sessionAccount(useSessionStore.getState());
  if (account === null) {
    // A session kept before the account was noted: whose videos are whose is
    // not known until the seller signs in again.
    useLibraryStore.setState({ status: 'unavailable' });
    return;
  }
  loadedFor = account;
  useLibraryStore.setState({ status: 'loading' });
  try {
    if (!listening) {
      await listenToLibrary(handleLibraryEvent);
      listening = true;
    }
    const library = await listKeptWorks(account);
    if (mine !== session) return;
    const works: Record<string, KeptWork> = {};
    const progress: Record<string, KeepProgress> = {};
    for (const work of library.works) {
      works[work.taskId] = work;
      if (work.state === 'downloading') progress[work.taskId] = { received: work.received, total: work.size };
    }
    useLibraryStore.setState({ status: 'ready', folder: library.folder, works, progress });
    for (const work of library.works) {
      if (work.state === 'downloading') {
        askedOnce.add(work.taskId);
        void keepTask(finishedFromKept(work), true);
      }
    }
  } catch {
    // No host (a plain browser), or one without a library: nothing is kept locally.
    if (mine === session) useLibraryStore.setState({ status: 'unavailable' });
  }
}

/** Forgets the library read for one account; answers still under way are dropped. */
function forgetLibrary(): void {
  session += 1;
  loadedFor = null;
  askedOnce.clear();
  relinking.clear();
  linkGate = { asking: 0, waiting: [] };
  useLibraryStore.setState({ ...initial }, true);
}

/** Forgets the library and stops following the session (signing out, tests). */
export function resetLibrary(): void {
  forgetLibrary();
  stopFollowingSession?.();
  stopFollowingSession = null;
}

/** Forgets the open channel too, as a new page would (tests). */
export function resetLibraryForTests(): void {
  resetLibrary();
  listening = false;
  announceLine = () => {};
}

/** Opens the file manager on the kept file; a refusal becomes the task's quiet line. */
export async function revealKept(taskId: TaskId): Promise<void> {
  try {
    await revealWork(libraryKey(taskId));
  } catch (failure) {
    setFailure(libraryKey(taskId), errorText(failure));
  }
}

/**
 * Keeps a task the seller asked to keep, from what the page knows of it; the
 * works list is read first when nothing else tells its selling point.
 */
export async function keepFromCache(taskId: TaskId, client: QueryClient): Promise<void> {
  let task = finishedTask(taskId, client);
  if (task === null) {
    try {
      await client.fetchQuery(worksQueryOptions);
    } catch {
      // Kept with the draft's words below.
    }
    task = finishedTask(taskId, client);
  }
  if (task === null) {
    const draft = useDraftStore.getState();
    task = { taskId, sellingPoint: draft.valueProp, market: draft.market, brief: null, completedAt: null, pointsUsed: null };
  }
  return keepTask(task);
}

/** Keeps each finished task the cache holds: polled tasks, restored tasks and the works list. */
function keepFinishedInCache(client: QueryClient): void {
  for (const query of client.getQueryCache().getAll()) {
    const [kind, id] = query.queryKey;
    const data: unknown = query.state.data;
    const keep = (taskId: TaskId) => {
      const task = finishedTask(taskId, client);
      if (task) keepFinished(task);
    };
    if (kind === 'task' && (typeof id === 'string' || typeof id === 'number')) {
      if ((data as TaskRecord | undefined)?.status === 'done') keep(id);
    } else if (kind === WORKS_QUERY_KEY[0] && query.queryKey.length === 1) {
      for (const work of worksOf(data as WorksAnswer | undefined)) keep(work.id);
    }
  }
}

/** Follows the cache while the library is ready; the returned function stops it. */
function followFinishedTasks(client: QueryClient): () => void {
  keepFinishedInCache(client);
  const stopCache = client.getQueryCache().subscribe((event) => {
    if (event.type === 'updated' && event.action.type === 'success') keepFinishedInCache(client);
  });
  const stopStore = useLibraryStore.subscribe((s, before) => {
    if (s.status === 'ready' && before.status !== 'ready') keepFinishedInCache(client);
  });
  return () => {
    stopCache();
    stopStore();
  };
}

/**
 * Reads the library for the signed-in account, forgets it when the session
 * ends, and reads it again for another account signing in.
 */
export function startLibrary(announce?: (line: string) => void): void {
  if (announce) announceLine = announce;
  if (!useSessionStore.getState().isLoggedIn) return;
  if (!stopFollowingSession) {
    stopFollowingSession = useSessionStore.subscribe((s) => {
      if (!s.isLoggedIn) return resetLibrary();
      if (loadedFor === null || sessionAccount(s) === loadedFor) return;
      forgetLibrary();
      void loadLibrary();
    });
  }
  void loadLibrary();
}

/**
 * The library for the calling view: read once signed in, each finished task
 * the cache sees kept, and `announce` says when a video has been saved.
 */
export function useLibrary(announce?: (line: string) => void): void {
  const client = useQueryClient();
  const signedIn = useSessionStore((s) => s.isLoggedIn);
  useEffect(() => {
    if (!signedIn) return;
    startLibrary(announce);
    return followFinishedTasks(client);
  }, [client, signedIn, announce]);
}

// Tracking the current task: its record in the cache under ["task", id],
// polled every 3 s while the task runs.

import { queryOptions, useQuery, type QueryClient } from '@tanstack/react-query';
import { fetchTask } from '../service/api';
import { taskIsRunning, type TaskId, type TaskRecord, type TaskStatus } from '../service/task';
import { useDraftStore } from './draft-store';
import { getQueryClient } from './query-client';

export const TASK_POLL_MS = 3000;

export function taskQueryKey(taskId: TaskId | null | undefined) {
  return ['task', taskId ?? null] as const;
}

/**
 * While the task runs (generating, an unknown status, or no record yet) it is
 * polled; while it waits for the user or has ended, it is not. The cache
 * re-reads this and restarts the 3 s timer on every change of the entry (a
 * fetch starting or ending, a failed attempt, a status set locally), so a
 * poll follows 3 s after the last answer. A tick on a hidden page does
 * nothing, and a tick never sends a second request while one runs.
 */
export function taskPollInterval(record: TaskRecord | undefined): number | false {
  return taskIsRunning(record) ? TASK_POLL_MS : false;
}

export function taskQueryOptions(taskId: TaskId | null | undefined) {
  return queryOptions({
    queryKey: taskQueryKey(taskId),
    queryFn: () => fetchTask(taskId as TaskId),
    enabled: taskId !== null && taskId !== undefined,
    staleTime: 0,
    refetchInterval: (query) => taskPollInterval(query.state.data),
    refetchIntervalInBackground: false,
  });
}

/**
 * The current task's record; inactive (no request, no record) without an
 * identifier. While a generation that this client asked for is awaited, the
 * polling goes on on a hidden page too (a minimised window), so its end can
 * be told at once.
 */
export function useTaskQuery(taskId: TaskId | null | undefined) {
  const awaited = useDraftStore((s) => s.generation !== null && s.generation.taskId === taskId);
  return useQuery({ ...taskQueryOptions(taskId), refetchIntervalInBackground: awaited });
}

/** Replaces the status of the cached record, when one is held; the entry counts as just updated. */
export function setCachedTaskStatus(taskId: TaskId, status: TaskStatus, client: QueryClient = getQueryClient()): void {
  client.setQueryData<TaskRecord>(taskQueryKey(taskId), (record) => (record ? { ...record, status } : undefined));
}

/**
 * Marks the task's entry stale and, while a view observes it, fetches it at
 * once. A running fetch is superseded (its answer dropped) only when a record
 * is already held; otherwise the running fetch is kept.
 */
export function refreshTask(taskId: TaskId, client: QueryClient = getQueryClient()): Promise<void> {
  return client.invalidateQueries({ queryKey: taskQueryKey(taskId), exact: true }).catch(() => {});
}

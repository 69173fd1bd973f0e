// The user's actions that run through the request cache. Each is sent once,
// never repeated, and waits while the network is away (isPending stays true
// meanwhile, isPaused tells the wait). The hooks only send the request: the
// steps after a success (draft setters, setCachedTaskStatus, refreshTask,
// refreshUser) are run by the view that started the action, in the order its
// screen needs.

import { useMutation } from '@tanstack/react-query';
import {
  createBrief,
  requestFirstFrame,
  requestVideo,
  resetToBrief,
  saveBrief,
  type CreateBriefRequest,
} from '../service/api';
import type { VideoBrief } from '../service/brief';
import type { TaskId } from '../service/task';

const actionDefaults = { retry: 0, networkMode: 'online' } as const;

export interface SaveBriefVariables {
  taskId: TaskId;
  brief: VideoBrief;
}

export function useCreateBrief() {
  return useMutation({ ...actionDefaults, mutationFn: (request: CreateBriefRequest) => createBrief(request) });
}

export function useSaveBrief() {
  return useMutation({ ...actionDefaults, mutationFn: ({ taskId, brief }: SaveBriefVariables) => saveBrief(taskId, brief) });
}

export function useRequestFirstFrame() {
  return useMutation({ ...actionDefaults, mutationFn: (taskId: TaskId) => requestFirstFrame(taskId) });
}

export function useResetToBrief() {
  return useMutation({ ...actionDefaults, mutationFn: (taskId: TaskId) => resetToBrief(taskId) });
}

export function useRequestVideo() {
  return useMutation({ ...actionDefaults, mutationFn: (taskId: TaskId) => requestVideo(taskId) });
}

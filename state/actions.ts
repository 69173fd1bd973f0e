// The user's actions. Each hook sends its request and then runs the steps
// that follow a success (draft setters, setCachedTaskStatus, refreshTask,
// refreshUser) on the cache the view is rendered with, so views only call
// and render. isPending covers the request and those steps.
//
// The actions of the request cache are sent once, never repeated, and wait
// while the network is away (isPending stays true meanwhile, isPaused tells
// the wait). Sign-in, the image upload and the download link are sent
// directly: they neither wait for the network nor are repeated.

import { useMutation, useQueryClient, type QueryClient } from '@tanstack/react-query';
import { openExternal } from '../host/page/bridge';
import {
  createBrief,
  fetchDownloadLink,
  requestFirstFrame,
  requestVideo,
  resetToBrief,
  saveBrief,
  signIn,
  uploadProductImage,
  type CreateBriefRequest,
} from '../service/api';
import type { VideoBrief } from '../service/brief';
import type { TaskId, TaskStatus } from '../service/task';
import { workspaceRequested, workspaceSavedBrief } from './batch-store';
import { setBriefEdit, setGeneration, useDraftStore, type GenerationStage } from './draft-store';
import { refreshUser } from './refresh-user';
import { useSessionStore } from './session-store';
import { refreshTask, setCachedTaskStatus } from './task-query';

const cacheAction = { retry: 0, networkMode: 'online' } as const;
const directAction = { retry: 0, networkMode: 'always' } as const;

export const NO_DOWNLOAD_LINK = '服务端未返回下载链接';
export const MISSING_IMAGE_KEY = '上传失败: 服务端未返回图片 key';
const READ_FAILED = '读取文件失败';

export interface SaveBriefVariables {
  taskId: TaskId;
  brief: VideoBrief;
}

/** The brief editor's first frame: the text's brief is saved first when it differs from the given one. */
export interface EditedFirstFrameVariables {
  taskId: TaskId;
  edited: VideoBrief;
  given: VideoBrief;
}

const compact = (value: unknown) => JSON.stringify(value);

/** Moves the tracked task on after a successful action, in the cache's order. */
function moveTaskOn(client: QueryClient, taskId: TaskId, status: TaskStatus, withUser: boolean): void {
  setCachedTaskStatus(taskId, status, client);
  void refreshTask(taskId, client);
  if (withUser) void refreshUser();
}

/** Notes when a generation was asked for: the waiting view counts from it, across restarts. */
function generationRequested(taskId: TaskId, stage: GenerationStage): void {
  setGeneration({ taskId, stage, requestedAt: Date.now() });
}

function frameRequested(client: QueryClient, taskId: TaskId): void {
  if (useDraftStore.getState().briefEdit?.taskId === taskId) setBriefEdit(null);
  workspaceRequested(taskId, 'frame');
  generationRequested(taskId, 'frame_generating');
  moveTaskOn(client, taskId, 'frame_generating', true);
}

export function useSignIn() {
  return useMutation({
    ...directAction,
    mutationFn: ({ account, password }: { account: string; password: string }) => signIn(account.trim(), password),
    onSuccess: (answer, { account }) => useSessionStore.getState().login(answer.token, answer.user, account),
  });
}

/** Signing out ends the session; the draft stays, for this account's next sign-in. */
export function useSignOut(): () => void {
  return () => useSessionStore.getState().logout();
}

function readAsDataUrl(file: File): Promise<string> {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => resolve(typeof reader.result === 'string' ? reader.result : '');
    reader.onerror = () => {
      const message = reader.error?.message ?? '';
      reject(new Error(message !== '' ? message : READ_FAILED));
    };
    reader.readAsDataURL(file);
  });
}

/** Reads the chosen image for the preview, keeps it in the draft with an empty key, then uploads it. */
export function useUploadProductImage() {
  return useMutation({
    ...directAction,
    mutationFn: async (file: File) => {
      const preview = await readAsDataUrl(file);
      const draft = useDraftStore.getState();
      draft.setProductImage('', preview, file.name);
      const answer = await uploadProductImage(file);
      if (typeof answer.key !== 'string' || answer.key === '') throw new Error(MISSING_IMAGE_KEY);
      draft.setProductImage(answer.key, preview, file.name);
    },
  });
}

export function useCreateBrief() {
  return useMutation({
    ...cacheAction,
    mutationFn: (request: CreateBriefRequest) => createBrief(request),
    onSuccess: (answer) => {
      const draft = useDraftStore.getState();
      draft.setBrief(answer.brief);
      draft.setTaskId(answer.task_id);
      const balance = answer.meta?.balance;
      if (typeof balance === 'number') useSessionStore.getState().updateUser({ aiPoints: balance });
    },
  });
}

/** Saving does not fetch the task again. */
export function useSaveBrief() {
  return useMutation({
    ...cacheAction,
    mutationFn: ({ taskId, brief }: SaveBriefVariables) => saveBrief(taskId, brief),
    onSuccess: (_answer, { taskId, brief }) => {
      useDraftStore.getState().setBrief(brief);
      workspaceSavedBrief(taskId, brief);
    },
  });
}

export function useRequestFirstFrame() {
  const client = useQueryClient();
  return useMutation({
    ...cacheAction,
    mutationFn: (taskId: TaskId) => requestFirstFrame(taskId),
    onSuccess: (_answer, taskId) => frameRequested(client, taskId),
  });
}

export function useRequestEditedFirstFrame() {
  const client = useQueryClient();
  return useMutation({
    ...cacheAction,
    mutationFn: async ({ taskId, edited, given }: EditedFirstFrameVariables) => {
      if (compact(edited) !== compact(given)) {
        await saveBrief(taskId, edited);
        useDraftStore.getState().setBrief(edited);
        workspaceSavedBrief(taskId, edited);
      }
      await requestFirstFrame(taskId);
    },
    onSuccess: (_answer, { taskId }) => frameRequested(client, taskId),
  });
}

export function useResetToBrief() {
  const client = useQueryClient();
  return useMutation({
    ...cacheAction,
    mutationFn: (taskId: TaskId) => resetToBrief(taskId),
    onSuccess: (_answer, taskId) => moveTaskOn(client, taskId, 'brief_done', false),
  });
}

export function useRequestVideo() {
  const client = useQueryClient();
  return useMutation({
    ...cacheAction,
    mutationFn: (taskId: TaskId) => requestVideo(taskId),
    onSuccess: (_answer, taskId) => {
      workspaceRequested(taskId, 'video');
      generationRequested(taskId, 'video_generating');
      moveTaskOn(client, taskId, 'video_generating', true);
    },
  });
}

/** Fetches the video's download link and hands it to the system browser. */
export function useDownloadVideo() {
  return useMutation({
    ...directAction,
    mutationFn: async (taskId: TaskId) => {
      const answer = await fetchDownloadLink(taskId);
      const link = answer.download_url;
      if (typeof link !== 'string' || link === '') throw new Error(NO_DOWNLOAD_LINK);
      await openExternal(link);
    },
  });
}

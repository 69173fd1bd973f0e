// The service's operations: method, path, body and the answer's shape. Each
// one goes through serviceRequest and yields the answer's parsed body.

import type { Market, VideoBrief } from './brief';
import { serviceRequest } from './client';
import type { TaskId, TaskRecord, UserRecord, WorkItem } from './task';

export interface SignInAnswer {
  token: string;
  user: UserRecord;
}

export interface UploadAnswer {
  key?: string;
}

export interface CreateBriefRequest {
  product_image_url: string;
  /** Exactly as typed, never trimmed. */
  value_prop: string;
  duration: number;
  market: Market;
}

export interface CreateBriefAnswer {
  task_id: TaskId;
  brief: VideoBrief;
  meta?: { balance?: number; [field: string]: unknown };
}

export interface DownloadLinkAnswer {
  download_url?: string;
}

export interface WorksAnswer {
  tasks?: WorkItem[];
}

/** Thrown before anything is sent when a task identifier cannot name one path segment. */
export class InvalidTaskId extends Error {
  constructor(taskId: TaskId) {
    super(`无效的任务 ID: ${String(taskId)}`);
    this.name = 'InvalidTaskId';
  }
}

/**
 * A task identifier as one path segment. Identifiers come from the service
 * and are kept as received; ordinary ones (letters, digits, "-", "_", ".")
 * are inserted unchanged. Characters that would end the segment or start a
 * query ("/", "?", "#", "%", spaces…) are percent-escaped, and "", "." and
 * "..", which would name another path, are refused.
 */
export function taskPathSegment(taskId: TaskId): string {
  const segment = encodeURIComponent(String(taskId));
  if (segment === '' || segment === '.' || segment === '..') throw new InvalidTaskId(taskId);
  return segment;
}

const taskPath = (base: string, taskId: TaskId, suffix = '') => `${base}/${taskPathSegment(taskId)}${suffix}`;

/** Our own sign-in: the token and the user record that start a session. */
export function signIn(account: string, password: string): Promise<SignInAnswer> {
  return serviceRequest<SignInAnswer>('POST', '/api/auth/login', { json: { account, password } });
}

export function uploadProductImage(file: File): Promise<UploadAnswer> {
  const form = new FormData();
  form.append('file', file, file.name);
  return serviceRequest<UploadAnswer>('POST', '/api/upload/image', { form });
}

export function createBrief(request: CreateBriefRequest): Promise<CreateBriefAnswer> {
  const { product_image_url, value_prop, duration, market } = request;
  return serviceRequest<CreateBriefAnswer>('POST', '/api/generate/brief', {
    json: { product_image_url, value_prop, duration, market },
  });
}

export async function saveBrief(taskId: TaskId, brief: unknown): Promise<void> {
  await serviceRequest('PATCH', taskPath('/api/generate/brief', taskId), { json: { brief } });
}

export async function requestFirstFrame(taskId: TaskId): Promise<void> {
  await serviceRequest('POST', taskPath('/api/generate/brief', taskId, '/frame'));
}

export async function resetToBrief(taskId: TaskId): Promise<void> {
  await serviceRequest('POST', taskPath('/api/generate/brief', taskId, '/reset'));
}

export async function requestVideo(taskId: TaskId): Promise<void> {
  await serviceRequest('POST', taskPath('/api/generate/brief', taskId, '/video'));
}

export async function fetchTask(taskId: TaskId): Promise<TaskRecord> {
  return serviceRequest<TaskRecord>('GET', taskPath('/api/tasks', taskId));
}

export async function fetchDownloadLink(taskId: TaskId): Promise<DownloadLinkAnswer> {
  return serviceRequest<DownloadLinkAnswer>('GET', taskPath('/api/tasks', taskId, '/download'));
}

export function fetchMe(): Promise<UserRecord> {
  return serviceRequest<UserRecord>('GET', '/api/me');
}

export function fetchMyWorks(): Promise<WorksAnswer> {
  return serviceRequest<WorksAnswer>('GET', '/api/me/tasks');
}

/** The works of a fetchMyWorks answer, in its order; a missing list is an empty one. */
export function worksOf(answer: WorksAnswer | null | undefined): WorkItem[] {
  return Array.isArray(answer?.tasks) ? answer.tasks : [];
}

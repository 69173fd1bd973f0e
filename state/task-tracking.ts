// What the client does around the current task beyond showing it: it notes
// when a generation was asked for (the waiting view counts from then, across
// restarts), tells the desktop when one ends, names the stage in the window
// title, and drops a kept task that the service no longer knows.

import { useEffect, useState } from 'react';
import { create } from 'zustand';
import { listenForNoticeActivation, notifyDesktop } from '../host/page/bridge';
import { RequestFailure } from '../service/client';
import type { TaskId, TaskRecord } from '../service/task';
import { restoredTask } from './draft-persistence';
import { forgetTask, setGeneration, useDraftStore, type GenerationStage } from './draft-store';
import { taskChoice } from './task-choice';
import { PAGE_TITLE, setTitlePart } from './window-title';

export { PAGE_TITLE };
export const STAGE_TITLES: Record<GenerationStage, string> = {
  frame_generating: `⏳ 生成首帧中 · ${PAGE_TITLE}`,
  video_generating: `⏳ 生成视频中 · ${PAGE_TITLE}`,
};
/** Past these, a generation is taking longer than the waiting view's subtitle says. */
export const USUAL_WAIT_MS: Record<GenerationStage, number> = {
  frame_generating: 60_000,
  video_generating: 7 * 60_000,
};
export const LONGER_THAN_USUAL = '比平时久一些, 仍在跟进进度, 请稍候';
export const TASK_DROPPED = '上次的任务已不在服务端, 已从草稿中移除';

const NOTICE_TITLES: Record<GenerationStage, Record<string, string>> = {
  frame_generating: { frame_done: '首帧已生成', failed: '首帧生成失败', cancelled: '首帧生成已取消' },
  video_generating: { done: '视频已生成', failed: '视频生成失败', cancelled: '视频生成已取消' },
};

export function isGenerationStage(status: string): status is GenerationStage {
  return status === 'frame_generating' || status === 'video_generating';
}

/** "已等待 12 秒", "已等待 3 分 12 秒". */
export function elapsedText(ms: number): string {
  const seconds = Math.max(0, Math.floor(ms / 1000));
  const minutes = Math.floor(seconds / 60);
  return minutes > 0 ? `已等待 ${minutes} 分 ${seconds % 60} 秒` : `已等待 ${seconds} 秒`;
}

interface TaskNoticeState {
  dropped: string | null;
}

/** The short line shown where the dropped task was. */
export const useTaskNotice = create<TaskNoticeState>()(() => ({ dropped: null }));

function isMissing(error: unknown): boolean {
  return error instanceof RequestFailure && error.status === 404;
}

/** The notice's line: the selling point the seller chose for the task, as the page holds it. */
function sellingPoint(taskId: TaskId): string {
  return taskChoice(taskId).sellingPoint ?? useDraftStore.getState().valueProp;
}

/**
 * Follows the workspace's task. A generating status seen without a request
 * noted here (a task asked for elsewhere) is counted from when it was first
 * seen. When a noted generation ends, the desktop is told; the host shows it
 * only while the window is not in front.
 */
export function useTaskTracking(taskId: TaskId | null, record: TaskRecord | undefined, error: unknown): void {
  const status = record?.status;

  useEffect(() => {
    if (taskId === null || !record || status === undefined) return;
    const { generation } = useDraftStore.getState();
    const noted = generation !== null && generation.taskId === taskId ? generation : null;
    if (isGenerationStage(status)) {
      if (noted?.stage !== status) setGeneration({ taskId, stage: status, requestedAt: Date.now() });
      return;
    }
    if (!noted) return;
    const title = NOTICE_TITLES[noted.stage][status];
    if (title === undefined) return;
    setGeneration(null);
    notifyDesktop({ title, body: sellingPoint(taskId), taskId }).catch((failure: unknown) => {
      console.warn(`The desktop notification could not be shown: ${String(failure)}`);
    });
  }, [taskId, status, record]);

  useEffect(() => {
    setTitlePart('task', status !== undefined && isGenerationStage(status) ? STAGE_TITLES[status] : null);
  }, [status]);
  useEffect(() => () => setTitlePart('task', null), []);

  useEffect(() => {
    if (taskId === null || !isMissing(error) || restoredTask() !== taskId) return;
    forgetTask();
    useTaskNotice.setState({ dropped: TASK_DROPPED });
  }, [taskId, error]);
}

/** The waiting time of the task's current generation, updated every second. */
export function useWaitingTime(taskId: TaskId | null, stage: GenerationStage): { text: string; longer: boolean } {
  const requestedAt = useDraftStore((s) =>
    s.generation !== null && s.generation.taskId === taskId && s.generation.stage === stage ? s.generation.requestedAt : null,
  );
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    const timer = window.setInterval(() => setNow(Date.now()), 1000);
    return () => window.clearInterval(timer);
  }, []);
  const elapsed = requestedAt === null ? 0 : Math.max(0, now - requestedAt);
  return { text: elapsedText(elapsed), longer: elapsed > USUAL_WAIT_MS[stage] };
}

/** Opens the task of an activated desktop notification, for as long as the caller is mounted. */
export function useNoticeActivation(open: (taskId: TaskId) => void): void {
  useEffect(() => {
    let current = true;
    listenForNoticeActivation((taskId) => {
      if (current) open(taskId);
    }).catch(() => {
      // Without a host (a plain browser) there are no desktop notifications.
    });
    return () => {
      current = false;
    };
  }, [open]);
}

import type { TaskRecord } from '../state/service';
import { useDraftStore } from '../state/draft-store';
import { useTaskQuery } from '../state/task-query';
import { useTaskTracking } from '../state/task-tracking';
import { BriefEditor } from './brief-editor';
import { FailureView } from './failure-view';
import { FrameReview } from './frame-review';
import { HintView } from './hint-view';
import { ResultView } from './result-view';
import { WaitingView } from './waiting-view';

/** Shows the one view that belongs to the current task's state. */
export function TaskWorkspace() {
  const draftBrief = useDraftStore((s) => s.brief);
  const taskId = useDraftStore((s) => s.taskId);
  const query = useTaskQuery(taskId);
  const record: TaskRecord | undefined = query.data ?? undefined;
  useTaskTracking(taskId ?? null, record, query.error);

  const brief = record?.brief ?? draftBrief ?? null;
  // Before the first record, a generation asked for earlier (before a restart) is still running.
  const pendingStage = useDraftStore((s) =>
    s.generation !== null && s.generation.taskId === taskId ? s.generation.stage : null,
  );
  const status: string = record ? record.status : (pendingStage ?? 'brief_done');

  if (brief == null) return <HintView hint="还没草稿" />;
  if (status === 'brief_done') return <BriefEditor brief={brief} taskId={taskId ?? null} />;
  if (status === 'frame_generating')
    return <WaitingView title="Seedream 生成首帧中" subtitle="~30-60 秒" taskId={taskId ?? null} stage={status} />;
  if (status === 'frame_done' && record?.firstFrameUrl && taskId != null) {
    return <FrameReview taskId={taskId} firstFrameUrl={record.firstFrameUrl} firstFrameAiPoints={record.firstFrameAiPoints} />;
  }
  if (status === 'video_generating')
    return <WaitingView title="Kling Omni 生成视频中" subtitle="~5-7 分钟, 别关窗口" taskId={taskId ?? null} stage={status} />;
  if (status === 'done' && record?.finalVideoUrl && taskId != null) {
    return <ResultView videoUrl={record.finalVideoUrl} pointsUsed={record.aiPointsUsed} taskId={taskId} />;
  }
  if (status === 'failed' || status === 'cancelled') return <FailureView status={status} message={record?.errorMessage} />;
  return <HintView hint={`未知状态: ${status}`} />;
}

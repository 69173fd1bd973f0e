import { useState } from 'react';
import { errorText, openExternal, type TaskId } from '../state/service';
import { useRequestFirstFrame, useRequestVideo, useResetToBrief } from '../state/actions';
import { useAnnounceOnShow } from './live-region';
import { ErrorBox, PanelHeader } from './patterns';
import { shortNumber } from './text-format';
import { useViewFocus } from './view-focus';

type ReviewAction = 'regenerate' | 'back' | 'video';

interface FrameReviewProps {
  taskId: TaskId;
  firstFrameUrl: string;
  firstFrameAiPoints?: number | null;
}

/** Shows the generated first frame and offers: again, back to the brief, or on to the video. */
export function FrameReview({ taskId, firstFrameUrl, firstFrameAiPoints }: FrameReviewProps) {
  const regenerate = useRequestFirstFrame();
  const reset = useResetToBrief();
  const video = useRequestVideo();
  const [error, setError] = useState<string | null>(null);
  const actions = { regenerate, back: reset, video };
  const running = (Object.keys(actions) as ReviewAction[]).find((action) => actions[action].isPending) ?? null;
  const view = useViewFocus();
  useAnnounceOnShow('审核首帧');

  function run(action: ReviewAction) {
    if (running !== null) return;
    actions[action].mutate(taskId, {
      onSuccess: () => setError(null),
      onError: (failure) => setError(errorText(failure)),
    });
  }

  async function downloadFrame() {
    try {
      await openExternal(firstFrameUrl);
    } catch (failure) {
      setError(errorText(failure));
    }
  }

  const buttons: { action: ReviewAction; label: string; note: string; primary: boolean }[] = [
    { action: 'regenerate', label: '🔄 重新生成首帧', note: '再扣 0.5 点', primary: false },
    { action: 'back', label: '✏️ 回到编辑 Brief', note: '不扣点', primary: false },
    { action: 'video', label: '🎬 继续生成视频', note: '扣 1 点', primary: true },
  ];

  return (
    <section className="frame-review" {...view.region}>
      <div className="frame-review-header">
        <PanelHeader
          view={view}
          title="审核首帧"
          subtitle={`已扣 ${shortNumber(firstFrameAiPoints)} AI 点. 满意点 "继续生成视频", 不满意可重新生成或回到 Brief 编辑.`}
        />
        <button type="button" className="frame-download" title="在系统浏览器打开下载首帧图" onClick={() => void downloadFrame()}>
          ⬇️ 下载首帧
        </button>
      </div>
      <div className="frame-area">
        <img src={firstFrameUrl} alt="生成的首帧图" />
      </div>
      {error !== null && <ErrorBox className="frame-error">{error}</ErrorBox>}
      <div className="frame-actions">
        {buttons.map((b) => (
          <button
            key={b.action}
            type="button"
            className={`frame-action ${b.primary ? 'btn-primary' : 'btn-secondary'}`}
            aria-disabled={running !== null}
            onClick={() => run(b.action)}
          >
            <span>{running === b.action ? '提交中…' : b.label}</span>
            <span className="frame-action-note">{b.note}</span>
          </button>
        ))}
      </div>
    </section>
  );
}

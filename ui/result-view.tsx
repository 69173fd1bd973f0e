import { useDownloadVideo } from '../state/actions';
import { errorText, type TaskId } from '../state/service';
import { useAnnounceOnShow } from './live-region';
import { ErrorBox, PanelHeader, PrimaryButton } from './patterns';
import { shortNumber } from './text-format';
import { useViewFocus } from './view-focus';

export { NO_DOWNLOAD_LINK } from '../state/actions';

interface ResultViewProps {
  videoUrl: string;
  pointsUsed?: number | null;
  taskId: TaskId;
}

/** The finished video, playing, with its download through the system browser. */
export function ResultView({ videoUrl, pointsUsed, taskId }: ResultViewProps) {
  const download = useDownloadVideo();
  const fetching = download.isPending;
  const error = download.error ? errorText(download.error) : null;
  const view = useViewFocus();
  useAnnounceOnShow('视频生成完成');

  return (
    <section className="result-view" {...view.region}>
      <PanelHeader view={view} title="✅ 视频生成完成" subtitle={`本次任务共扣 ${shortNumber(pointsUsed)} AI 点`} />
      <div className="video-area">
        <video src={videoUrl} controls autoPlay playsInline aria-label="生成的视频" />
      </div>
      {error !== null && <ErrorBox className="result-error">{error}</ErrorBox>}
      <PrimaryButton
        className="download-button"
        aria-disabled={fetching}
        onClick={() => {
          if (!fetching) download.mutate(taskId);
        }}
      >
        {fetching ? '获取下载链接…' : '⬇️ 下载视频'}
      </PrimaryButton>
    </section>
  );
}

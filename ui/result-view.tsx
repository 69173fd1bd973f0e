import { useState } from 'react';
import { errorText, fetchDownloadLink, openExternal, type TaskId } from '../state/service';
import { useAnnounceOnShow } from './live-region';
import { ErrorBox, PanelHeader, PrimaryButton } from './patterns';
import { shortNumber } from './text-format';
import { useViewFocus } from './view-focus';

export const NO_DOWNLOAD_LINK = '服务端未返回下载链接';

interface ResultViewProps {
  videoUrl: string;
  pointsUsed?: number | null;
  taskId: TaskId;
}

/** The finished video, playing, with its download through the system browser. */
export function ResultView({ videoUrl, pointsUsed, taskId }: ResultViewProps) {
  const [error, setError] = useState<string | null>(null);
  const [fetching, setFetching] = useState(false);
  const heading = useViewFocus();
  useAnnounceOnShow('视频生成完成');

  async function download() {
    setError(null);
    setFetching(true);
    try {
      const answer = await fetchDownloadLink(taskId);
      const link = answer.download_url;
      if (typeof link !== 'string' || link === '') throw new Error(NO_DOWNLOAD_LINK);
      await openExternal(link);
    } catch (failure) {
      setError(errorText(failure));
    } finally {
      setFetching(false);
    }
  }

  return (
    <div className="result-view">
      <PanelHeader titleRef={heading} title="✅ 视频生成完成" subtitle={`本次任务共扣 ${shortNumber(pointsUsed)} AI 点`} />
      <div className="video-area">
        <video src={videoUrl} controls autoPlay playsInline aria-label="生成的视频" />
      </div>
      {error !== null && <ErrorBox className="result-error">{error}</ErrorBox>}
      <PrimaryButton className="download-button" disabled={fetching} onClick={() => void download()}>
        {fetching ? '获取下载链接…' : '⬇️ 下载视频'}
      </PrimaryButton>
    </div>
  );
}

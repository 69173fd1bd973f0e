import { useQueryClient } from '@tanstack/react-query';
import { useDownloadVideo } from '../state/actions';
import {
  keepFromCache,
  keptStateOf,
  libraryKey,
  progressText,
  revealKept,
  useLibrary,
  useLibraryStore,
} from '../state/library-store';
import { errorText, type TaskId } from '../state/service';
import { announce, useAnnounceOnShow } from './live-region';
import { usePlayableSource, usePlayWhenSourceArrives, useSteadySource } from './local-video';
import { ErrorBox, PanelHeader, PrimaryButton, SecondaryButton } from './patterns';
import { shortNumber } from './text-format';
import { useViewFocus } from './view-focus';
import { HostMessageText } from './host-message';

export { NO_DOWNLOAD_LINK } from '../state/actions';

interface ResultViewProps {
  videoUrl: string;
  pointsUsed?: number | null;
  taskId: TaskId;
}

/**
 * The finished video, playing from its local copy when one is kept as the view
 * opens (a copy kept while it plays is taken the next time). "⬇️ 下载视频"
 * keeps it on this machine; without a library (a plain browser) it opens the
 * download link in the system browser, which stays on offer beside it.
 */
export function ResultView({ videoUrl, pointsUsed, taskId }: ResultViewProps) {
  useLibrary(announce);
  const client = useQueryClient();
  const key = libraryKey(taskId);
  const ready = useLibraryStore((s) => s.status === 'ready');
  const keptState = useLibraryStore((s) => keptStateOf(s, key));
  const localUrl = useLibraryStore((s) => (s.works[key]?.state === 'kept' ? s.works[key].url : null));
  const playable = usePlayableSource(localUrl);
  const settled = useLibraryStore((s) => s.status === 'ready' || s.status === 'unavailable');
  // The source is chosen once the library has said whether a copy is kept.
  const source = useSteadySource(!settled ? undefined : localUrl ? playable : videoUrl, key);
  const player = usePlayWhenSourceArrives(source);
  const progress = useLibraryStore((s) => s.progress[key]);
  const keepFailure = useLibraryStore((s) => s.failures[key] ?? null);
  const folder = useLibraryStore((s) => s.folder);
  const download = useDownloadVideo();
  const fetching = download.isPending;
  const error = download.error ? errorText(download.error) : null;
  const view = useViewFocus();
  useAnnounceOnShow('视频生成完成');

  const openInBrowser = () => {
    if (!fetching) download.mutate(taskId);
  };

  return (
    <section className="result-view" {...view.region}>
      <PanelHeader view={view} title="✅ 视频生成完成" subtitle={`本次任务共扣 ${shortNumber(pointsUsed)} AI 点`} />
      <div className="video-area">
        <video ref={player} src={source} controls autoPlay playsInline aria-label="生成的视频" />
      </div>
      {error !== null && <ErrorBox className="result-error">{error}</ErrorBox>}
      {ready && keptState === 'downloading' && <p className="result-quiet">⬇️ 正在保存到本机 · {progressText(progress)}</p>}
      {ready && keptState === 'kept' && folder !== null && <p className="result-quiet">已保存到本机: {folder}</p>}
      {ready && keepFailure !== null && keptState !== 'kept' && (
        <p className="result-quiet result-keep-failure">
          ⚠️ <HostMessageText message={keepFailure} fallback="视频没能保存到本机." />
        </p>
      )}
      {!ready ? (
        <PrimaryButton className="download-button" aria-disabled={fetching} onClick={openInBrowser}>
          {fetching ? '获取下载链接…' : '⬇️ 下载视频'}
        </PrimaryButton>
      ) : keptState === 'kept' ? (
        <PrimaryButton className="download-button" onClick={() => void revealKept(taskId)}>
          📂 在文件夹中显示
        </PrimaryButton>
      ) : keptState === 'none' ? (
        <PrimaryButton className="download-button" onClick={() => void keepFromCache(taskId, client)}>
          ⬇️ 下载视频
        </PrimaryButton>
      ) : null}
      {ready && (
        <SecondaryButton className="browser-download" aria-disabled={fetching} onClick={openInBrowser}>
          {fetching ? '获取下载链接…' : '在浏览器中打开下载链接'}
        </SecondaryButton>
      )}
    </section>
  );
}

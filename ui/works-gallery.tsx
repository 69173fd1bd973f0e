import {
  filterWorks,
  MARKET_FILTERS,
  mergeWorks,
  useGallerySearch,
  type GalleryWork,
  type MarketFilter,
} from '../state/gallery-works';
import { progressText, useLibrary, useLibraryStore } from '../state/library-store';
import { errorText, type TaskId } from '../state/service';
import { useWorksQuery } from '../state/works-query';
import { announce } from './live-region';
import { usePlayableSource, usePlayWhenSourceArrives } from './local-video';
import { CenteredMessage, PanelHeader, SecondaryButton } from './patterns';
import { localDateTime, plainValue } from './text-format';
import { useViewFocus } from './view-focus';

/** Where the card's video is: kept on this machine, on its way, or only at the service. */
function KeptMark({ work }: { work: GalleryWork }) {
  const progress = useLibraryStore((s) => s.progress[work.key]);
  if (work.kept?.state === 'kept' && work.kept.url) return <div className="work-kept">已保存到本机</div>;
  if (progress) return <div className="work-kept work-kept-pending">{progressText(progress)}</div>;
  return null;
}

/**
 * Offers the kept file to whatever the card is dropped on: the window hands a
 * file:// list to the desktop's drag, which a file manager copies and an
 * upload page takes as a chosen file.
 */
function offerFile(transfer: DataTransfer, fileUri: string) {
  transfer.setData('text/uri-list', fileUri);
  transfer.effectAllowed = 'copy';
}

function WorkCard({ work, onOpen }: { work: GalleryWork; onOpen: (work: GalleryWork) => void }) {
  const caption = plainValue(work.sellingPoint);
  const warnings = work.kept?.warnings ?? [];
  const fileUri = work.kept?.state === 'kept' ? work.kept.fileUri : null;
  // The card is named by what it shows; the picture would only repeat the caption.
  return (
    <button
      type="button"
      className="work-card"
      onClick={() => onOpen(work)}
      draggable={fileUri !== null}
      onDragStart={fileUri === null ? undefined : (e) => offerFile(e.dataTransfer, fileUri)}
    >
      <div className="work-picture">
        {work.thumbnailUrl ? (
          <img src={work.thumbnailUrl} alt="" loading="lazy" />
        ) : (
          <div className="work-placeholder" aria-hidden="true">
            🎬
          </div>
        )}
        <div className="work-overlay">
          <span className="work-play" aria-hidden="true">
            ▶
          </span>
        </div>
        <span className="work-badge">
          {work.market === 'cn' ? '国内' : '海外'}
          {work.duration !== null && ` · ${plainValue(work.duration)}s`}
        </span>
      </div>
      <div className="work-text">
        <div className="work-caption">{caption}</div>
        <div className="work-time">{localDateTime(work.completedAt)}</div>
        <KeptMark work={work} />
        {warnings.length > 0 && <div className="work-warnings">⚠️ {warnings.join('; ')}</div>}
      </div>
    </button>
  );
}

/** A kept work played from its local file, while the service cannot open it. */
function LocalPlayer({ work }: { work: GalleryWork }) {
  const play = useGallerySearch((s) => s.play);
  const playable = usePlayableSource(work.kept?.url);
  const player = usePlayWhenSourceArrives(playable);
  return (
    <div className="local-player">
      <video ref={player} src={playable} controls autoPlay playsInline aria-label={`本机视频: ${work.sellingPoint}`} />
      <SecondaryButton onClick={() => play(null)}>关闭</SecondaryButton>
    </div>
  );
}

function GallerySearch() {
  const text = useGallerySearch((s) => s.text);
  const market = useGallerySearch((s) => s.market);
  const setText = useGallerySearch((s) => s.setText);
  const setMarket = useGallerySearch((s) => s.setMarket);
  return (
    <div className="gallery-search" role="search">
      <input
        type="search"
        className="text-field"
        aria-label="按卖点搜索作品"
        placeholder="搜索卖点"
        value={text}
        onChange={(e) => setText(e.target.value)}
      />
      <select className="text-field" aria-label="市场" value={market} onChange={(e) => setMarket(e.target.value as MarketFilter)}>
        {MARKET_FILTERS.map((option) => (
          <option key={option.value} value={option.value}>
            {option.label}
          </option>
        ))}
      </select>
    </div>
  );
}

/**
 * The user's completed works, the service's and the ones kept on this
 * machine; a card reopens its task on the home view. While the service's
 * list cannot be had, the kept works are listed and play from their files.
 */
export function WorksGallery({ onOpen }: { onOpen: (id: TaskId) => void }) {
  useLibrary(announce);
  const query = useWorksQuery();
  const kept = useLibraryStore((s) => s.works);
  const folder = useLibraryStore((s) => s.folder);
  const text = useGallerySearch((s) => s.text);
  const market = useGallerySearch((s) => s.market);
  const playing = useGallerySearch((s) => s.playing);
  const play = useGallerySearch((s) => s.play);

  const listed = query.data && query.error == null ? (query.data.tasks ?? []) : undefined;
  const works = mergeWorks(listed, kept);
  const serviceDown = listed === undefined;
  // Loading also covers a first fetch that waits for the network to come back.
  const state =
    works.length > 0
      ? 'list'
      : serviceDown && (query.isLoading || query.error == null)
        ? 'loading'
        : query.error != null
          ? 'error'
          : 'empty';
  // Each state's region takes focus when the gallery shows it.
  const view = useViewFocus({ view: state, lead: state === 'empty' || state === 'list' });

  if (state === 'loading') {
    return (
      <CenteredMessage view={view}>
        <h2 id={view.titleId} className="centered-message-line">
          ⏳ 加载作品中…
        </h2>
      </CenteredMessage>
    );
  }
  if (state === 'error') {
    return (
      <CenteredMessage view={view}>
        <h2 id={view.titleId} className="centered-message-line gallery-error">
          ⚠️ 加载失败: {errorText(query.error)}
        </h2>
      </CenteredMessage>
    );
  }
  if (state === 'empty') {
    return (
      <CenteredMessage glyph="🎬" title="还没有完成的作品" titleClassName="gallery-empty-title" view={view}>
        <p id={view.leadId} className="centered-message-text">
          去 "✨ 新建" 生成你的第一条视频吧
        </p>
      </CenteredMessage>
    );
  }
  const shown = filterWorks(works, text, market);
  const playingWork = playing === null ? undefined : works.find((w) => w.key === playing && w.kept?.url);
  // Offline, the task cannot be opened from the service; its local copy plays here.
  const open = (work: GalleryWork) => {
    if (serviceDown && work.kept?.state === 'kept' && work.kept.url) play(work.key);
    else onOpen(work.id);
  };
  return (
    <section className="works-gallery" {...view.region}>
      <PanelHeader view={view} title="我的作品" subtitle={`${works.length} 个已完成 · 点击查看 / 下载`} />
      {serviceDown && (
        <p className="gallery-quiet">
          {query.error != null ? `⚠️ 加载失败: ${errorText(query.error)} · 仅列出本机保存的作品` : '⏳ 正在加载服务端的作品…'}
        </p>
      )}
      {folder !== null && (
        <p className="gallery-quiet">
          本机文件夹: {folder}
          {works.some((work) => work.kept?.fileUri) && ' · 已保存的作品可直接拖到文件夹或网页上传框'}
        </p>
      )}
      <GallerySearch />
      {playingWork && <LocalPlayer work={playingWork} />}
      {shown.length === 0 ? (
        <p className="gallery-quiet">没有符合条件的作品</p>
      ) : (
        <div className="works-grid">
          {shown.map((work) => (
            <WorkCard key={work.key} work={work} onOpen={open} />
          ))}
        </div>
      )}
    </section>
  );
}

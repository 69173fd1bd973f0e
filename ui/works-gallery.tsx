import { errorText, type TaskId, type WorkItem } from '../state/service';
import { useWorksQuery } from '../state/works-query';
import { CenteredMessage, PanelHeader } from './patterns';
import { localDateTime, plainValue } from './text-format';
import { useViewFocus } from './view-focus';

function WorkCard({ work, onOpen }: { work: WorkItem; onOpen: (id: TaskId) => void }) {
  const caption = plainValue(work.valueProp);
  // The card is named by what it shows; the picture would only repeat the caption.
  return (
    <button type="button" className="work-card" onClick={() => onOpen(work.id)}>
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
          {work.market === 'cn' ? '国内' : '海外'} · {plainValue(work.duration)}s
        </span>
      </div>
      <div className="work-text">
        <div className="work-caption">{caption}</div>
        <div className="work-time">{localDateTime(work.completedAt)}</div>
      </div>
    </button>
  );
}

/** The user's completed works; a card reopens its task on the home view. */
export function WorksGallery({ onOpen }: { onOpen: (id: TaskId) => void }) {
  const query = useWorksQuery();
  const works = query.data ? (query.data.tasks ?? []) : undefined;
  // Loading also covers a first fetch that waits for the network to come back.
  const state =
    works === undefined && (query.isLoading || query.error == null)
      ? 'loading'
      : query.error != null
        ? 'error'
        : !works || works.length === 0
          ? 'empty'
          : 'list';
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
  if (!works || works.length === 0) {
    return (
      <CenteredMessage glyph="🎬" title="还没有完成的作品" titleClassName="gallery-empty-title" view={view}>
        <p id={view.leadId} className="centered-message-text">
          去 "✨ 新建" 生成你的第一条视频吧
        </p>
      </CenteredMessage>
    );
  }
  return (
    <section className="works-gallery" {...view.region}>
      <PanelHeader view={view} title="我的作品" subtitle={`${works.length} 个已完成 · 点击查看 / 下载`} />
      <div className="works-grid">
        {works.map((work) => (
          <WorkCard key={String(work.id)} work={work} onOpen={onOpen} />
        ))}
      </div>
    </section>
  );
}

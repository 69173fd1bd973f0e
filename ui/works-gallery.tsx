import { errorText, type TaskId, type WorkItem } from '../state/service';
import { useWorksQuery } from '../state/works-query';
import { CenteredMessage, PanelHeader } from './patterns';
import { localDateTime, plainValue } from './text-format';

function WorkCard({ work, onOpen }: { work: WorkItem; onOpen: (id: TaskId) => void }) {
  const caption = plainValue(work.valueProp);
  return (
    <button type="button" className="work-card" onClick={() => onOpen(work.id)}>
      <div className="work-picture">
        {work.thumbnailUrl ? (
          <img src={work.thumbnailUrl} alt={caption} loading="lazy" />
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
  if (works === undefined && (query.isLoading || query.error == null)) {
    return (
      <CenteredMessage>
        <p className="centered-message-line">⏳ 加载作品中…</p>
      </CenteredMessage>
    );
  }
  if (query.error != null) {
    return (
      <CenteredMessage>
        <p className="centered-message-line gallery-error">⚠️ 加载失败: {errorText(query.error)}</p>
      </CenteredMessage>
    );
  }
  if (!works || works.length === 0) {
    return (
      <CenteredMessage glyph="🎬" title="还没有完成的作品" titleClassName="gallery-empty-title">
        <p className="centered-message-text">去 "✨ 新建" 生成你的第一条视频吧</p>
      </CenteredMessage>
    );
  }
  return (
    <div className="works-gallery">
      <PanelHeader title="我的作品" subtitle={`${works.length} 个已完成 · 点击查看 / 下载`} />
      <div className="works-grid">
        {works.map((work) => (
          <WorkCard key={String(work.id)} work={work} onOpen={onOpen} />
        ))}
      </div>
    </div>
  );
}

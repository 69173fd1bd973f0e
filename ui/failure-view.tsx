import { useAnnounceOnShow } from './live-region';
import { CenteredMessage } from './patterns';
import { useViewFocus } from './view-focus';

export function FailureView({ status, message }: { status: string; message?: string | null }) {
  const title = status === 'cancelled' ? '任务已取消' : '任务失败';
  const view = useViewFocus({ lead: Boolean(message) });
  useAnnounceOnShow(title);
  return (
    <CenteredMessage glyph="⚠️" title={title} view={view}>
      {message ? (
        <p id={view.leadId} className="centered-message-text failure-message">
          {message}
        </p>
      ) : null}
    </CenteredMessage>
  );
}

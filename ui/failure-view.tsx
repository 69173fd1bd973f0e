import { CenteredMessage } from './patterns';

export function FailureView({ status, message }: { status: string; message?: string | null }) {
  return (
    <CenteredMessage glyph="⚠️" title={status === 'cancelled' ? '任务已取消' : '任务失败'}>
      {message ? <p className="centered-message-text failure-message">{message}</p> : null}
    </CenteredMessage>
  );
}

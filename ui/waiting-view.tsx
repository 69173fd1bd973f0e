import type { TaskId } from '../service/task';
import type { GenerationStage } from '../state/draft-store';
import { LONGER_THAN_USUAL, useWaitingTime } from '../state/task-tracking';
import { CenteredMessage } from './patterns';

interface WaitingViewProps {
  title: string;
  subtitle: string;
  taskId: TaskId | null;
  stage: GenerationStage;
}

export function WaitingView({ title, subtitle, taskId, stage }: WaitingViewProps) {
  const waited = useWaitingTime(taskId, stage);
  return (
    <CenteredMessage glyph="⏳" glyphClassName="pulse" title={title}>
      <p className="centered-message-text">{subtitle}</p>
      <p className="centered-message-text waiting-time">{waited.text}</p>
      {waited.longer && <p className="centered-message-text waiting-longer">{LONGER_THAN_USUAL}</p>}
    </CenteredMessage>
  );
}

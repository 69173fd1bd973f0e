import type { GenerationStage } from '../state/draft-store';
import type { TaskId } from '../state/service';
import { LONGER_THAN_USUAL, useWaitingTime } from '../state/task-tracking';
import { useAnnounceOnShow } from './live-region';
import { CenteredMessage } from './patterns';
import { useViewFocus } from './view-focus';

interface WaitingViewProps {
  title: string;
  subtitle: string;
  taskId: TaskId | null;
  stage: GenerationStage;
}

export function WaitingView({ title, subtitle, taskId, stage }: WaitingViewProps) {
  const view = useViewFocus();
  useAnnounceOnShow(`${title}, ${subtitle}`);
  const waited = useWaitingTime(taskId, stage);
  return (
    <CenteredMessage glyph="⏳" glyphClassName="pulse" title={title} view={view}>
      <p id={view.leadId} className="centered-message-text">
        {subtitle}
      </p>
      <p className="centered-message-text waiting-time">{waited.text}</p>
      {waited.longer && <p className="centered-message-text waiting-longer">{LONGER_THAN_USUAL}</p>}
    </CenteredMessage>
  );
}

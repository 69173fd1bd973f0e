import { useAnnounceOnShow } from './live-region';
import { CenteredMessage } from './patterns';
import { useViewFocus } from './view-focus';

export function WaitingView({ title, subtitle }: { title: string; subtitle: string }) {
  const heading = useViewFocus();
  useAnnounceOnShow(`${title}, ${subtitle}`);
  return (
    <CenteredMessage glyph="⏳" glyphClassName="pulse" title={title} titleRef={heading}>
      <p className="centered-message-text">{subtitle}</p>
    </CenteredMessage>
  );
}

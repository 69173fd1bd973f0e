import { CenteredMessage } from './patterns';

export function WaitingView({ title, subtitle }: { title: string; subtitle: string }) {
  return (
    <CenteredMessage glyph="⏳" glyphClassName="pulse" title={title}>
      <p className="centered-message-text">{subtitle}</p>
    </CenteredMessage>
  );
}

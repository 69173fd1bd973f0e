import { CenteredMessage } from './patterns';
import { useViewFocus } from './view-focus';

export function HintView({ hint }: { hint: string }) {
  const heading = useViewFocus();
  return <CenteredMessage glyph="🎬" title={hint} titleRef={heading} />;
}

import { CenteredMessage } from './patterns';
import { useViewFocus } from './view-focus';

export function HintView({ hint }: { hint: string }) {
  const view = useViewFocus({ lead: false });
  return <CenteredMessage glyph="🎬" title={hint} view={view} />;
}

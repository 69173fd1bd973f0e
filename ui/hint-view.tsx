import { CenteredMessage } from './patterns';

export function HintView({ hint }: { hint: string }) {
  return <CenteredMessage glyph="🎬" title={hint} />;
}

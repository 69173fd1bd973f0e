import { useTaskNotice } from '../state/task-tracking';
import { CenteredMessage } from './patterns';

/** Shown on the right of the home view before any brief or task exists. */
export function IntroView() {
  const dropped = useTaskNotice((s) => s.dropped);
  return (
    <CenteredMessage glyph="🎬" title={'填好左侧, 点 "生成 Brief 草稿"'}>
      <p className="centered-message-text">
        AI 出 Video Brief (商品分析 + 达人 + 提示词), 免费
        <br />→ 你审核改完 → 扣 0.5 点出首帧 → 满意 → 扣 1-2 点出视频
      </p>
      {dropped !== null && <p className="centered-message-text task-dropped">{dropped}</p>}
    </CenteredMessage>
  );
}

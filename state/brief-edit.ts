// The brief editor's text, kept in the draft as it is typed so that edits not
// yet saved survive a closed window. A kept text is taken back only for the
// same task and the same given brief it was edited from.

import { useState } from 'react';
import type { VideoBrief } from '../service/brief';
import type { TaskId } from '../service/task';
import { setBriefEdit, useDraftStore } from './draft-store';

export const indentedBrief = (brief: unknown) => JSON.stringify(brief, null, 2);
const compact = (value: unknown) => JSON.stringify(value);

function keptText(brief: VideoBrief, taskId: TaskId | null): string {
  const edit = useDraftStore.getState().briefEdit;
  if (edit && taskId !== null && edit.taskId === taskId && edit.base === compact(brief)) return edit.text;
  return indentedBrief(brief);
}

/**
 * The text and its setter. When another brief is given (its content differs,
 * e.g. the task record arrived with a changed brief) the text starts again
 * from it and the edits are dropped, unless a text was kept for that brief.
 */
export function useBriefText(brief: VideoBrief, taskId: TaskId | null): [string, (text: string) => void] {
  const [seed, setSeed] = useState(() => compact(brief));
  const [text, setTextState] = useState(() => keptText(brief, taskId));
  const base = compact(brief);
  if (seed !== base) {
    setSeed(base);
    // A text kept for exactly this brief (edited before a restart) comes back.
    setTextState(keptText(brief, taskId));
  }

  function setText(next: string) {
    setTextState(next);
    if (taskId === null) return;
    setBriefEdit(next === indentedBrief(brief) ? null : { taskId, base, text: next });
  }
  return [text, setText];
}

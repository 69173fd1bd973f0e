// The window's title names what is running while the seller looks elsewhere:
// a batch of the board first, else the current task's stage.

export const PAGE_TITLE = '泊舟狸 · Talvorin';

const parts: { batch: string | null; task: string | null } = { batch: null, task: null };

/** Sets what one part of the client shows in the title; null: that part has nothing running. */
export function setTitlePart(part: 'batch' | 'task', title: string | null): void {
  parts[part] = title;
  document.title = parts.batch ?? parts.task ?? PAGE_TITLE;
}

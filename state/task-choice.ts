// What the seller chose for a task: its selling point, market and brief, as
// the page itself holds them. The task record the service answers carries
// none of the first two, so they come from the works list, a board row or the
// draft the task was made from.

import type { Market, VideoBrief } from '../service/brief';
import type { TaskId, WorkItem } from '../service/task';
import { useBatchStore } from './batch-store';
import { useDraftStore } from './draft-store';

export interface TaskChoice {
  sellingPoint: string | null;
  market: Market | null;
  brief: VideoBrief | null;
}

const same = (a: TaskId | null, b: TaskId) => a !== null && String(a) === String(b);

/**
 * The seller's choice for `taskId`: the service's own line in the works list
 * first, then a board row (or one of its variants), then the draft when it
 * holds this task; null where none of them knows.
 */
export function taskChoice(taskId: TaskId, works: readonly WorkItem[] = []): TaskChoice {
  const work = works.find((item) => same(item.id, taskId));
  const row = useBatchStore
    .getState()
    .rows.find((r) => same(r.taskId, taskId) || r.variants.some((variant) => same(variant.taskId, taskId)));
  const draft = useDraftStore.getState();
  const drafted = same(draft.taskId, taskId);
  const workPoint = typeof work?.valueProp === 'string' ? work.valueProp : null;
  // Any market other than "cn" is overseas, as the gallery shows it.
  const workMarket: Market | null = work === undefined ? null : work.market === 'cn' ? 'cn' : 'overseas';
  return {
    sellingPoint: workPoint ?? row?.sellingPoint ?? (drafted ? draft.valueProp : null),
    market: workMarket ?? row?.market ?? (drafted ? draft.market : null),
    brief: drafted ? draft.brief : null,
  };
}

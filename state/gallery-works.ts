// What the gallery lists: the service's works and the locally kept ones,
// merged by task id, and the search over them.

import { create } from 'zustand';
import type { KeptWork } from '../host/page/bridge';
import type { TaskId, WorkItem } from '../service/task';
import { libraryKey } from './library-store';

export interface GalleryWork {
  id: TaskId;
  key: string;
  sellingPoint: string;
  market: 'cn' | 'overseas';
  /** Seconds; unknown for a work only the library knows. */
  duration: number | null;
  completedAt: string | null;
  thumbnailUrl: string | null;
  kept: KeptWork | null;
}

const byNewest = (a: KeptWork, b: KeptWork) => (b.completedAt ?? '').localeCompare(a.completedAt ?? '');

/**
 * The service's works in its order, each with its local copy, then the works
 * only the library holds (the service list failed, or no longer has them),
 * newest first. `listed` is undefined while no list from the service is held.
 */
export function mergeWorks(listed: readonly WorkItem[] | undefined, kept: Record<string, KeptWork>): GalleryWork[] {
  const merged: GalleryWork[] = (listed ?? []).map((work) => {
    const key = libraryKey(work.id);
    return {
      id: work.id,
      key,
      sellingPoint: typeof work.valueProp === 'string' ? work.valueProp : String(work.valueProp ?? ''),
      market: work.market === 'cn' ? 'cn' : 'overseas',
      duration: typeof work.duration === 'number' ? work.duration : null,
      completedAt: typeof work.completedAt === 'string' ? work.completedAt : null,
      thumbnailUrl: typeof work.thumbnailUrl === 'string' && work.thumbnailUrl !== '' ? work.thumbnailUrl : null,
      kept: kept[key] ?? null,
    };
  });
  const seen = new Set(merged.map((work) => work.key));
  const onlyKept = Object.values(kept)
    .filter((work) => !seen.has(work.taskId))
    .sort(byNewest);
  for (const work of onlyKept) {
    merged.push({
      id: work.taskId,
      key: work.taskId,
      sellingPoint: work.sellingPoint,
      market: work.market === 'cn' ? 'cn' : 'overseas',
      duration: null,
      completedAt: work.completedAt,
      thumbnailUrl: null,
      kept: work,
    });
  }
  return merged;
}

export type MarketFilter = 'all' | 'cn' | 'overseas';

export const MARKET_FILTERS: ReadonlyArray<{ value: MarketFilter; label: string }> = [
  { value: 'all', label: '全部市场' },
  { value: 'cn', label: '国内' },
  { value: 'overseas', label: '海外' },
];

/** The works whose selling point holds the text (case and surrounding spaces ignored) in the chosen market. */
export function filterWorks(works: readonly GalleryWork[], text: string, market: MarketFilter): GalleryWork[] {
  const wanted = text.trim().toLowerCase();
  return works.filter(
    (work) => (market === 'all' || work.market === market) && (wanted === '' || work.sellingPoint.toLowerCase().includes(wanted)),
  );
}

interface GallerySearchState {
  text: string;
  market: MarketFilter;
  /** The kept work playing from its local file, when the service cannot open it. */
  playing: string | null;
  setText(text: string): void;
  setMarket(market: MarketFilter): void;
  play(key: string | null): void;
}

export const useGallerySearch = create<GallerySearchState>()((set) => ({
  text: '',
  market: 'all',
  playing: null,
  setText: (text) => set({ text }),
  setMarket: (market) => set({ market }),
  play: (playing) => set({ playing }),
}));

// What the user prepares on the home view, and the task the workspace shows.
// Lives in memory only; nothing empties it.

import { create } from 'zustand';
import { INITIAL_MARKET, type Market, type VideoBrief } from '../service/brief';
import type { TaskId } from '../service/task';

export const VIDEO_DURATION_SECONDS = 15;

export interface DraftState {
  /** The uploaded image's key; empty while none is uploaded, during an upload and after a failed one. */
  productImageUrl: string;
  /** The chosen image as a data URL. */
  productImagePreview: string;
  productImageName: string;
  /** As typed, never trimmed. */
  valueProp: string;
  duration: number;
  market: Market;
  brief: VideoBrief | null;
  taskId: TaskId | null;
  setProductImage(key: string, preview: string, name: string): void;
  setValueProp(valueProp: string): void;
  setMarket(market: Market): void;
  setBrief(brief: VideoBrief | null): void;
  setTaskId(taskId: TaskId): void;
}

export const useDraftStore = create<DraftState>()((set) => ({
  productImageUrl: '',
  productImagePreview: '',
  productImageName: '',
  valueProp: '',
  duration: VIDEO_DURATION_SECONDS,
  market: INITIAL_MARKET,
  brief: null,
  taskId: null,
  setProductImage: (productImageUrl, productImagePreview, productImageName) =>
    set({ productImageUrl, productImagePreview, productImageName }),
  setValueProp: (valueProp) => set({ valueProp }),
  setMarket: (market) => set({ market }),
  setBrief: (brief) => set({ brief }),
  setTaskId: (taskId) => set({ taskId }),
}));

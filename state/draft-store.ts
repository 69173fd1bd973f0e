// What the user prepares on the home view, and the task the workspace shows.
// Kept in local storage by draft-persistence, so a closed window or a killed
// program loses nothing of it.

import { create } from 'zustand';
import { INITIAL_MARKET, type Market, type VideoBrief } from '../service/brief';
import type { TaskId } from '../service/task';

export const VIDEO_DURATION_SECONDS = 15;

export type GenerationStage = 'frame_generating' | 'video_generating';

/** A frame or video this client asked for and has not yet seen end. */
export interface Generation {
  taskId: TaskId;
  stage: GenerationStage;
  /** Epoch milliseconds of the request. */
  requestedAt: number;
}

/** The brief editor's text not yet saved, and the brief (compact JSON) it was edited from. */
export interface BriefEdit {
  taskId: TaskId;
  base: string;
  text: string;
}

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
  generation: Generation | null;
  briefEdit: BriefEdit | null;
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
  generation: null,
  briefEdit: null,
  setProductImage: (productImageUrl, productImagePreview, productImageName) =>
    set({ productImageUrl, productImagePreview, productImageName }),
  setValueProp: (valueProp) => set({ valueProp }),
  setMarket: (market) => set({ market }),
  setBrief: (brief) => set({ brief }),
  setTaskId: (taskId) => set({ taskId }),
}));

// The fields kept beside the creation draft: set by the action and tracking
// code, never by the views.
export function setGeneration(generation: Generation | null): void {
  useDraftStore.setState({ generation });
}

export function setBriefEdit(briefEdit: BriefEdit | null): void {
  useDraftStore.setState({ briefEdit });
}

/** Drops the task and what belongs to it; the image, selling point and market stay. */
export function forgetTask(): void {
  useDraftStore.setState({ brief: null, taskId: null, generation: null, briefEdit: null });
}

/** Back to the initial values, as after signing out. */
export function clearDraft(): void {
  useDraftStore.setState(useDraftStore.getInitialState(), true);
}

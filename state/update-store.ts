import { create } from 'zustand';
import { checkForUpdate, downloadAndInstall, restartApp, type UpdateInfo, type UpdateProgress } from '../host/page/bridge';

/** What the update notice shows. */
export type UpdatePhase =
  | { kind: 'idle' }
  | { kind: 'available'; info: UpdateInfo }
  | { kind: 'downloading'; percent: number }
  | { kind: 'ready' }
  | { kind: 'dismissed' };

interface UpdateState {
  phase: UpdatePhase;
  /** The update last offered; an installation that fails offers it again. */
  offer: UpdateInfo | null;
  /** True from "立即更新" until the installation has ended. */
  installing: boolean;
  /** Why the last installation failed, shown with the offer until the next attempt. */
  failure: string | null;
  received: number;
  total: number;
  /** Asks the host once whether an update exists; the returned function drops a late answer. */
  check: () => () => void;
  dismiss: () => void;
  install: () => Promise<void>;
  restart: () => Promise<void>;
  /** Back to the initial state (for tests). */
  reset: () => void;
}

/** Bytes received as a whole percentage of the total, halves up, not capped; 0 without a total. */
export function downloadPercent(received: number, total: number): number {
  return total > 0 ? Math.floor((received * 100) / total + 0.5) : 0;
}

function failureText(failure: unknown): string {
  if (typeof failure === 'string') return failure;
  if (failure instanceof Error) return failure.message;
  return String(failure);
}

const initial = {
  phase: { kind: 'idle' } as UpdatePhase,
  offer: null,
  installing: false,
  failure: null,
  received: 0,
  total: 0,
};

export const useUpdateStore = create<UpdateState>()((set, get) => ({
  ...initial,

  check: () => {
    let dropped = false;
    checkForUpdate().then(
      (info) => {
        if (dropped || !info) return;
        if (get().phase.kind === 'idle') set({ phase: { kind: 'available', info }, offer: info });
      },
      (failure: unknown) => {
        if (!dropped) console.warn('[updater] check failed:', failure);
      },
    );
    return () => {
      dropped = true;
    };
  },

  dismiss: () => {
    if (get().phase.kind === 'available') set({ phase: { kind: 'dismissed' } });
  },

  install: async () => {
    const { offer, installing } = get();
    if (!offer || installing) return;
    set({ installing: true, failure: null, received: 0, total: 0 });
    const onEvent = (report: UpdateProgress) => {
      switch (report.event) {
        case 'Started': {
          const total = report.data.contentLength ?? 0;
          set({ total, received: 0, phase: { kind: 'downloading', percent: 0 } });
          break;
        }
        case 'Progress': {
          // A fast link brings thousands of pieces: the notice redraws only
          // when the shown percentage changes.
          const { phase, total } = get();
          const received = get().received + report.data.chunkLength;
          const percent = downloadPercent(received, total);
          if (phase.kind === 'downloading' && phase.percent === percent) set({ received });
          else set({ received, phase: { kind: 'downloading', percent } });
          break;
        }
        case 'Finished':
          set({ phase: { kind: 'ready' } });
          break;
      }
    };
    try {
      await downloadAndInstall(offer.rid, onEvent);
      set({ phase: { kind: 'ready' }, installing: false });
    } catch (failure) {
      console.error('[updater] download/install failed:', failure);
      // Some failures tell the user what to do, e.g. the command that installs
      // a package where no package installer runs.
      set({ phase: { kind: 'available', info: offer }, installing: false, failure: failureText(failure) });
    }
  },

  restart: async () => {
    try {
      await restartApp();
    } catch {
      // The ready card stays as it is.
    }
  },

  reset: () => set({ ...initial }),
}));

import { useCallback, useState } from 'react';
import { BATCH_NOTICE } from '../state/batch-store';
import type { TaskId } from '../state/service';
import { useDraftStore } from '../state/draft-store';
import { useLibrary } from '../state/library-store';
import { useSessionStore } from '../state/session-store';
import { useNoticeActivation } from '../state/task-tracking';
import { AppFrame, type AppView } from './app-frame';
import { BatchBoard } from './batch-board';
import { HomeView } from './home-view';
import { announce, LiveRegion } from './live-region';
import { SignInView } from './sign-in-view';
import { UpdateNotice } from './update-notice';
import { useFocusRestatedOnReturn } from './view-focus';
import { WorksGallery } from './works-gallery';

/**
 * The root of the views. The frame and the update notice keep their places
 * whether or not a session is held, so signing in or out swaps only the
 * frame's content and the chosen view survives.
 */
export function AppRoot() {
  const isLoggedIn = useSessionStore((s) => s.isLoggedIn);
  const setBrief = useDraftStore((s) => s.setBrief);
  const setTaskId = useDraftStore((s) => s.setTaskId);
  const [view, setView] = useState<AppView>('home');

  const openWork = useCallback(
    (taskId: TaskId) => {
      setBrief(null);
      setTaskId(taskId);
      setView('home');
    },
    [setBrief, setTaskId],
  );

  // An activated desktop notification shows its task (the board's, the board);
  // the current task keeps its brief.
  const showNotifiedTask = useCallback(
    (taskId: TaskId) => {
      if (taskId === BATCH_NOTICE) {
        setView('batch');
        return;
      }
      if (useDraftStore.getState().taskId !== taskId) {
        setBrief(null);
        setTaskId(taskId);
      }
      setView('home');
    },
    [setBrief, setTaskId],
  );
  useNoticeActivation(showNotifiedTask);
  useFocusRestatedOnReturn();
  // The kept videos load, and unfinished downloads go on, from the start.
  useLibrary(announce);

  return (
    <>
      <AppFrame view={isLoggedIn ? view : undefined} onViewChange={isLoggedIn ? setView : undefined}>
        {!isLoggedIn ? (
          <SignInView />
        ) : view === 'home' ? (
          <HomeView />
        ) : view === 'gallery' ? (
          <WorksGallery onOpen={openWork} />
        ) : (
          <BatchBoard onOpen={openWork} />
        )}
      </AppFrame>
      <UpdateNotice />
      <LiveRegion />
    </>
  );
}

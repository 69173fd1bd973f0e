import { useCallback, useState } from 'react';
import { BATCH_NOTICE } from '../state/batch-store';
import type { TaskId } from '../state/service';
import { useDraftStore } from '../state/draft-store';
import { useLibrary } from '../state/library-store';
import { useSessionStore } from '../state/session-store';
import { useNoticeActivation } from '../state/task-tracking';
import { AppFrame, type AppView } from './app-frame';
import { BatchBoard, useBatchMilestones } from './batch-board';
import { HomeView } from './home-view';
import { announce, LiveRegion } from './live-region';
import { SecondaryButton } from './patterns';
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
  // A row of the board opened in the workspace offers the way back to the board.
  const [fromBoard, setFromBoard] = useState(false);
  const changeView = useCallback((next: AppView) => {
    setFromBoard(false);
    setView(next);
  }, []);

  const openWork = useCallback(
    (taskId: TaskId) => {
      setBrief(null);
      setTaskId(taskId);
      changeView('home');
    },
    [setBrief, setTaskId, changeView],
  );
  const openBoardRow = useCallback(
    (taskId: TaskId) => {
      openWork(taskId);
      setFromBoard(true);
    },
    [openWork],
  );

  // An activated desktop notification shows its task (the board's, the board);
  // the current task keeps its brief.
  const showNotifiedTask = useCallback(
    (taskId: TaskId) => {
      if (taskId === BATCH_NOTICE) {
        changeView('batch');
        return;
      }
      if (useDraftStore.getState().taskId !== taskId) {
        setBrief(null);
        setTaskId(taskId);
      }
      changeView('home');
    },
    [setBrief, setTaskId, changeView],
  );
  useNoticeActivation(showNotifiedTask);
  useFocusRestatedOnReturn();
  // The kept videos load, and unfinished downloads go on, from the start.
  useLibrary(announce);
  useBatchMilestones();

  return (
    <>
      <AppFrame view={isLoggedIn ? view : undefined} onViewChange={isLoggedIn ? changeView : undefined}>
        {!isLoggedIn ? (
          <SignInView />
        ) : view === 'home' ? (
          <div className="home-stack">
            {fromBoard && (
              <div className="back-to-board">
                <SecondaryButton onClick={() => changeView('batch')}>← 回到批量</SecondaryButton>
              </div>
            )}
            <HomeView />
          </div>
        ) : view === 'gallery' ? (
          <WorksGallery onOpen={openWork} />
        ) : (
          <BatchBoard onOpen={openBoardRow} />
        )}
      </AppFrame>
      <UpdateNotice />
      <LiveRegion />
    </>
  );
}

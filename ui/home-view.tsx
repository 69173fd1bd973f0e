import { useEffect } from 'react';
import { useDraftStore } from '../state/draft-store';
import { refreshUser } from '../state/refresh-user';
import { CreationPanel } from './creation-panel';
import { IntroView } from './intro-view';
import { TaskWorkspace } from './task-workspace';

/** Creation panel on the left (40 %), the current task or the intro on the right. */
export function HomeView() {
  const hasBrief = useDraftStore((s) => s.brief != null);
  const hasTask = useDraftStore((s) => s.taskId != null);

  useEffect(() => {
    void refreshUser();
  }, []);

  return (
    <div className="home-view">
      <CreationPanel />
      <section className="home-workspace">{hasBrief || hasTask ? <TaskWorkspace /> : <IntroView />}</section>
    </div>
  );
}

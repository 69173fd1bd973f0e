import type { ReactNode } from 'react';
import { useSignOut } from '../state/actions';
import { avatarInitial, formatPoints } from '../state/service';
import { useSessionStore } from '../state/session-store';

export type AppView = 'home' | 'gallery' | 'batch';

interface AppFrameProps {
  children: ReactNode;
  view?: AppView;
  onViewChange?: (view: AppView) => void;
}

const VIEW_BUTTONS: { view: AppView; label: string }[] = [
  { view: 'home', label: '✨ 新建' },
  { view: 'gallery', label: '🎬 我的作品' },
  { view: 'batch', label: '📋 批量' },
];

/** The window's frame: header with brand, view switcher and account, then the content. */
export function AppFrame({ children, view, onViewChange }: AppFrameProps) {
  const isLoggedIn = useSessionStore((s) => s.isLoggedIn);
  const user = useSessionStore((s) => s.user);
  const signOut = useSignOut();

  return (
    <div className="app-frame">
      <header className="app-header">
        <div className="brand">
          <span className="brand-logo" aria-hidden="true">
            T
          </span>
          <h1 className="brand-text">Talvorin · 泊舟狸</h1>
        </div>
        {isLoggedIn && view !== undefined && onViewChange && (
          <nav className="view-switcher">
            {VIEW_BUTTONS.map((b) => (
              <button
                key={b.view}
                type="button"
                className="view-switcher-button"
                aria-pressed={b.view === view}
                onClick={() => {
                  if (b.view !== view) onViewChange(b.view);
                }}
              >
                {b.label}
              </button>
            ))}
          </nav>
        )}
        <div className="header-spacer" />
        {isLoggedIn && user && (
          <>
            <div className="points-badge">
              <span className="points-dot" aria-hidden="true">
                ●
              </span>
              <span>剩余 {formatPoints(user.aiPoints)} AI 点</span>
            </div>
            <div className="avatar" role="img" aria-label={user.nickname ? `头像: ${user.nickname}` : '头像'}>
              {avatarInitial(user.nickname)}
            </div>
            <button type="button" className="sign-out" title="退出登录" aria-label="退出登录" onClick={() => signOut()}>
              ⎋
            </button>
          </>
        )}
      </header>
      <main className="app-content">{children}</main>
    </div>
  );
}

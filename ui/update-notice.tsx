import { useEffect, useRef } from 'react';
import { useUpdateStore } from '../state/update-store';
import { announce, useAlertInWindow } from './live-region';
import { PrimaryButton, SecondaryButton } from './patterns';
import { leadingUnits } from './text-format';
import { HostMessageText } from './host-message';

/** Offers a newer version, follows its download and offers the restart. */
export function UpdateNotice() {
  const phase = useUpdateStore((s) => s.phase);
  const installing = useUpdateStore((s) => s.installing);
  const check = useUpdateStore((s) => s.check);
  const dismiss = useUpdateStore((s) => s.dismiss);
  const install = useUpdateStore((s) => s.install);
  const restart = useUpdateStore((s) => s.restart);
  const failure = useUpdateStore((s) => s.failure);

  // "立即更新" goes inactive and then away while the update runs; focus that
  // was on it follows the card's content instead of falling to the page.
  const followFocus = useRef(false);
  const focusTarget = useRef<HTMLElement | null>(null);
  const targetForFocus = (element: HTMLElement | null) => {
    focusTarget.current = element;
  };

  useEffect(() => check(), [check]);
  useEffect(() => {
    if (phase.kind === 'available') announce('新版本可用');
    if (phase.kind === 'ready') announce('更新已下载');
    const active = document.activeElement;
    if (followFocus.current && (active === null || active === document.body)) focusTarget.current?.focus();
  }, [phase.kind]);

  function startInstall() {
    followFocus.current = true;
    void install();
  }

  if (phase.kind === 'idle' || phase.kind === 'dismissed') return null;

  if (phase.kind === 'available') {
    const notes = phase.info.body;
    const line =
      `v${phase.info.version} 已发布` + (typeof notes === 'string' && notes !== '' ? ` · ${leadingUnits(notes, 60)}` : '');
    return (
      <aside className="update-card" aria-labelledby="update-title">
        <CardHeading glyph="🎉" title="新版本可用" line={line} />
        {failure !== null && <FailureLine failure={failure} />}
        <div className="update-buttons">
          <SecondaryButton className="update-button" disabled={installing} onClick={dismiss}>
            稍后
          </SecondaryButton>
          <PrimaryButton ref={targetForFocus} className="update-button" disabled={installing} onClick={startInstall}>
            立即更新
          </PrimaryButton>
        </div>
      </aside>
    );
  }

  if (phase.kind === 'downloading') {
    return (
      <aside className="update-card" aria-labelledby="update-title">
        <div ref={targetForFocus} id="update-title" className="update-title" tabIndex={-1}>
          下载更新中… {phase.percent}%
        </div>
        <div
          className="update-track"
          role="progressbar"
          aria-labelledby="update-title"
          aria-valuemin={0}
          aria-valuemax={100}
          aria-valuenow={Math.min(phase.percent, 100)}
        >
          <div className="update-fill" style={{ width: `${phase.percent}%` }} />
        </div>
      </aside>
    );
  }

  return (
    <aside className="update-card" aria-labelledby="update-title">
      <CardHeading glyph="✅" title="更新已下载" line="重启应用以完成更新" />
      <PrimaryButton ref={targetForFocus} className="update-button update-restart" onClick={() => void restart()}>
        立即重启
      </PrimaryButton>
    </aside>
  );
}

function FailureLine({ failure }: { failure: string }) {
  const line = useRef<HTMLParagraphElement>(null);
  useAlertInWindow(line);
  return (
    <p ref={line} className="update-failure" role="alert">
      更新未能安装：
      <HostMessageText message={failure} fallback="安装时出错." />
    </p>
  );
}

function CardHeading({ glyph, title, line }: { glyph: string; title: string; line: string }) {
  return (
    <div className="update-row">
      <span className="update-glyph" aria-hidden="true">
        {glyph}
      </span>
      <div className="update-main">
        <div id="update-title" className="update-title">
          {title}
        </div>
        <div className="update-line">{line}</div>
      </div>
    </div>
  );
}
